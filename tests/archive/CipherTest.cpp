/*
 * Pins the name hash, the cipher and the file key to fixed values and rules. Fixed answers are
 * needed besides the round trip, because a wrong table used for both directions could still
 * restore the plain bytes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/archive/ArchiveFormat.h"
#include "runtime/archive/Cipher.h"
#include "tests/archive/ArchiveTestSupport.h"

namespace {

TEST(Cipher, KnownAnswers) {
    struct Case {
        const char* name;
        DWORD type;
        DWORD expected;
    } cases[] = {
        {"(hash table)", 3, 0xBFF64AE7},
        {"(block table)", 3, 0xC5A070CF},
        {"config.txt", 0, 0xD357DA7B},
        {"data\\local\\use", 1, 0x1D4E00B4},
    };
    for (const Case& c : cases) EXPECT_EQ(NameHash(c.name, c.type), c.expected) << c.name;
    EXPECT_EQ(CipherTable()[0], 0xF1A5F7D0u);
    EXPECT_EQ(CipherTable()[1024], 0x4AF80AFAu);
}

TEST(Cipher, NameHashFoldsCaseAndSeparators) {
    EXPECT_EQ(NameHash("data/local/use", 1), NameHash("DATA\\LOCAL\\USE", 1));
    EXPECT_NE(NameHash("data/local/use", 1), NameHash("data/local/usf", 1));
    EXPECT_EQ(NameHash(nullptr, 0), NameHash("", 0));
}

// 1023 bytes are 255 words of 4 and a rest of 3: bytes 1020 to 1022 must stay as they are, and an
// input shorter than one word is not touched at all.
TEST(Cipher, DeciphersWholeWordsOnly) {
    std::vector<uint8_t> plain = archive_test::Noise(1023, 5);
    std::vector<uint8_t> data = plain;
    Encipher(data.data(), DWORD(data.size()), 0x12345678);
    EXPECT_NE(std::vector<uint8_t>(data.begin(), data.begin() + 1020),
              std::vector<uint8_t>(plain.begin(), plain.begin() + 1020));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 1020, data.end()),
              std::vector<uint8_t>(plain.begin() + 1020, plain.end()));
    Decipher(data.data(), DWORD(data.size()), 0x12345678);
    EXPECT_EQ(data, plain);

    uint8_t tiny[3] = {1, 2, 3};
    Decipher(tiny, 3, 99);
    EXPECT_EQ(tiny[0], 1);
    EXPECT_EQ(tiny[2], 3);
}

TEST(Cipher, FileKeyUsesTheBaseName) {
    DWORD key = NameHash("USE.TXT", 3);
    EXPECT_EQ(ArchiveFileKey("data\\local\\use.txt", 0, 100, 7), key);
    EXPECT_EQ(ArchiveFileKey("c:data/use.txt", 0, 100, 7), key);
    // Here 100 is added to the key first and 7 is combined by exclusive or afterwards; without the
    // flag neither number changes the key.
    EXPECT_EQ(ArchiveFileKey("use.txt", ARCHIVE_BLOCK_KEY_ADJUSTED, 100, 7), (key + 100) ^ 7);
}

}  // namespace
