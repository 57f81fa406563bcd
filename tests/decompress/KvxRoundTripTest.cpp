// Archives written by `kvx create` in every method and mask combination read
// back through `kvx cat`, i.e. through the reader's sector decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/decompress/DecompressTestSupport.h"
#include "tests/support/sandbox.h"
#include "tools/encoders/Encoders.h"

using suite_test::BinaryPath;

using suite_test::RunResult;

namespace {

// Expected cuts the data at this size, so it must equal the writer's sector size or the foreseen
// ADPCM results will differ from what the reader delivers.
constexpr size_t kSectorSize = 4096;  // the writer's default sector shift 3

struct Source {
    const char* file;
    Bytes data;
};

// One line of the manifest together with what is needed to predict its result. options is the text
// kvx reads, while unit, mask and singleUnit repeat the same choices for Expected; the two sides
// must be kept in step by hand.
struct Entry {
    const char* source;
    std::string options;
    UnitOptions unit;  // what the options ask for, to foresee lossy results
    uint8_t mask;         // 0 for no multi-method compression
    bool singleUnit;
};

std::string Kvx() { return BinaryPath("tools/kvx/kvx"); }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What the reader must deliver: the data, with ADPCM sectors as the decoder
// reconstructs them.
Bytes Expected(const Entry& e, const Bytes& data) {
    // 0x40 and 0x80 are the ADPCM bits, the only lossy methods here. Entries without them must
    // come back byte for byte.
    if (!(e.mask & 0xC0)) return data;
    size_t unit = e.singleUnit ? data.size() : kSectorSize;
    Bytes out;
    // Each sector is encoded by itself, so the prediction has to be cut the same way. audio.raw
    // with 21480 bytes gives five units of 4096 and one of 1000; as a single unit it is encoded in
    // one go.
    for (size_t start = 0; start < data.size(); start += unit) {
        size_t length = std::min(unit, data.size() - start);
        Bytes stored, decoded;
        std::string error;
        // decoded receives what the decoder makes of the unit, and that is the expected content.
        // An ASSERT cannot be used here because the function returns a value.
        EXPECT_TRUE(EncodeUnit(e.mask, data.data() + start, length, e.unit, stored, &decoded, &error));
        out.insert(out.end(), decoded.begin(), decoded.end());
    }
    return out;
}

UnitOptions Options(int huffmanType = 0, int literal = 0, unsigned dictionary = 4096) {
    UnitOptions o;
    o.huffmanType = huffmanType;
    o.implodeLiteralMode = literal;
    o.implodeDictionary = dictionary;
    return o;
}

// Writes the source files before each test and offers CreateAndCat, which takes a list of entries
// through create, cat and verify.
class KvxRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("kvx-roundtrip");
        suite_test::MakeDirs(folder_);
        // No size is a multiple of the sector size, so every file ends in a short sector. The last
        // one of odd.raw has 999 bytes, an odd count.
        sources_ = {{"text.txt", TextData(3 * kSectorSize + 777)},
                    {"binary.bin", BinaryData(2 * kSectorSize + 11)},
                    {"audio.raw", AudioData(5 * kSectorSize + 1000)},
                    {"odd.raw", AudioData(kSectorSize + 999)},
                    {"random.bin", RandomData(2 * kSectorSize + 5)}};
        for (const Source& s : sources_) suite_test::WriteFile(folder_ + "/" + s.file, Text(s.data));
    }

    // The reference points into sources_ and stays valid as long as that vector is unchanged. An
    // unknown name yields an empty buffer, which is static so that it outlives the call.
    const Bytes& DataOf(const char* file) const {
        for (const Source& s : sources_)
            if (std::string(s.file) == file) return s.data;
        static Bytes none;
        return none;
    }

    // Writes the manifest, creates the archive and checks every entry with cat.
    void CreateAndCat(const std::vector<Entry>& entries) {
        std::string manifest;
        // Entries are named by position, so one source can appear many times without a clash. The
        // first line may read "file text.txt entry0 compress=zlib".
        for (size_t i = 0; i < entries.size(); ++i)
            manifest += "file " + std::string(entries[i].source) + " entry" + std::to_string(i) + " " +
                        entries[i].options + "\n";
        suite_test::WriteFile(folder_ + "/manifest", manifest);
        std::string archive = folder_ + "/test.kvx";
        RunResult created = suite_test::Run({Kvx(), "create", archive, "--manifest", folder_ + "/manifest"});
        // Without an archive the checks below mean nothing, so this one ends the helper, while a
        // failing entry later on does not keep the rest from being checked.
        ASSERT_EQ(created.status, 0) << created.err;
        for (size_t i = 0; i < entries.size(); ++i) {
            RunResult cat = suite_test::Run({Kvx(), "cat", archive, "entry" + std::to_string(i)});
            EXPECT_EQ(cat.status, 0) << entries[i].options << ": " << cat.err;
            Bytes expected = Expected(entries[i], DataOf(entries[i].source));
            // Compared as a plain condition, so a mismatch prints the two sizes instead of
            // kilobytes of binary data.
            EXPECT_TRUE(cat.out == Text(expected))
                << entries[i].source << " " << entries[i].options << ": " << cat.out.size()
                << " bytes, expected " << expected.size();
        }
        RunResult verified = suite_test::Run({Kvx(), "verify", archive});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }

    std::string folder_;
    std::vector<Source> sources_;
};

}  // namespace

TEST_F(KvxRoundTrip, EverySingleMethod) {
    std::vector<Entry> entries;
    // Each of these sources gets 24 entries: two for zlib, nine Huffman types, twelve for implode
    // and one enciphered single unit.
    for (const char* source : {"text.txt", "binary.bin", "random.bin"}) {
        entries.push_back({source, "compress=zlib", Options(), 0x02, false});
        entries.push_back({source, "compress=zlib single-unit", Options(), 0x02, true});
        for (int type = 0; type < 9; ++type)
            entries.push_back({source, "compress=huffman huffman-type=" + std::to_string(type),
                               Options(type), 0x01, false});
        for (int literal : {0, 1})
            for (unsigned dictionary : {1024u, 2048u, 4096u}) {
                std::string o = "implode-literal=" + std::to_string(literal) +
                                " implode-dict=" + std::to_string(dictionary);
                // The same implode settings are written twice: as a method of its own, where mask
                // is 0, and as bit 0x08 of the multi-method mask.
                entries.push_back({source, "compress=implode " + o, Options(0, literal, dictionary), 0, false});
                entries.push_back({source, "mask=0x08 " + o, Options(0, literal, dictionary), 0x08, false});
            }
        entries.push_back({source, "compress=implode single-unit encipher", Options(), 0, true});
    }
    for (const char* source : {"audio.raw", "odd.raw"}) {
        entries.push_back({source, "compress=adpcm-mono", Options(), 0x40, false});
        entries.push_back({source, "compress=adpcm-stereo", Options(), 0x80, false});
        entries.push_back({source, "compress=adpcm-stereo single-unit", Options(), 0x80, true});
    }
    CreateAndCat(entries);
}

TEST_F(KvxRoundTrip, MaskCombinations) {
    std::vector<Entry> entries;
    struct Combination {
        const char* mask;
        uint8_t bits;
        // The bits are 0x01 Huffman, 0x02 zlib, 0x08 implode, 0x40 ADPCM mono and 0x80 ADPCM
        // stereo, so 0x4B joins all but stereo. Mask 0x00 asks for no method at all.
        int huffmanType;
    } combinations[] = {{"0x41", 0x41, 0}, {"0x81", 0x81, 0}, {"0x03", 0x03, 2}, {"0x0A", 0x0A, 0},
                        {"0x09", 0x09, 0}, {"0x0B", 0x0B, 0}, {"0x42", 0x42, 0}, {"0x4B", 0x4B, 0},
                        {"0x8B", 0x8B, 4}, {"0x00", 0x00, 0}};
    for (const Combination& c : combinations)
        for (const char* source : {"text.txt", "audio.raw", "odd.raw", "random.bin"}) {
            std::string o = std::string("mask=") + c.mask + " huffman-type=" + std::to_string(c.huffmanType);
            entries.push_back({source, o, Options(c.huffmanType), c.bits, false});
            // Enciphering must not alter the content, so this entry has the same expectation as
            // the plain one before it.
            entries.push_back({source, o + " encipher key-adjusted", Options(c.huffmanType), c.bits, false});
        }
    CreateAndCat(entries);
}

TEST_F(KvxRoundTrip, RefusedMaskIsReportedAndDeliversNothing) {
    // A zlib unit is found in the archive by its bytes and given the unknown bit 0x04.
    const Bytes& text = DataOf("text.txt");
    Bytes unit;
    std::string error;
    // Encodes the first sector with the settings the manifest line below leads to. The search for
    // it works only while kvx writes the very same bytes and leaves them unenciphered.
    ASSERT_TRUE(EncodeUnit(0x02, text.data(), kSectorSize, UnitOptions{}, unit, nullptr, &error));
    std::string manifest = "file text.txt text compress=zlib\n";
    suite_test::WriteFile(folder_ + "/manifest", manifest);
    std::string archive = folder_ + "/refused.kvx";
    ASSERT_EQ(suite_test::Run({Kvx(), "create", archive, "--manifest", folder_ + "/manifest"}).status, 0);
    std::string image = suite_test::ReadFile(archive);
    size_t at = image.find(Text(unit));
    ASSERT_NE(at, std::string::npos);
    // The first byte of a unit is its mask: 0x02 for zlib with 0x04 added is 0x06. Replacing it in
    // place keeps the archive's length and all offsets as they were.
    image[at] = char(0x06);
    suite_test::WriteFile(archive, image);
    RunResult cat = suite_test::Run({Kvx(), "--debug", "cat", archive, "text"});
    EXPECT_NE(cat.status, 0);
    EXPECT_NE(cat.err.find("0x85100083"), std::string::npos) << cat.err;
    // The start of the text must not show up anywhere in the output, so a failed sector may not be
    // passed on in part.
    EXPECT_EQ(cat.out.find(Text(Bytes(text.begin(), text.begin() + 16))), std::string::npos);
}
