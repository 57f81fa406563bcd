/*
 * Tests Decompress, which reads a mask byte naming the methods used on a unit and undoes them.
 * Most units come from the encoder, which also reports the bytes that decoding must give. The
 * counters and work buffer size from CompressionGetStats show which path a decode took. These and
 * the last error outlive a single test, so tests clear them or compare with an earlier reading.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include "runtime/Error.h"
#include "runtime/archive/decompress/Compression.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"

namespace {

// Fills the output before a decode, so that bytes left unwritten can be recognised.
constexpr BYTE kSentinel = 0xA5;

struct Decoded {
    BOOL ok;
    DWORD length;
    Bytes out;
};

// The length enters as the room and returns as the bytes written. The output keeps its full size,
// so a test can also look past the end of what was decoded.
Decoded DecodeUnit(const Bytes& unit, DWORD room) {
    Decoded d{FALSE, room, Bytes(room, kSentinel)};
    d.ok = Decompress(d.out.data(), &d.length, unit.data(), DWORD(unit.size()), "unit.bin");
    return d;
}

Bytes Unit(BYTE mask, const Bytes& payload) {
    Bytes unit{mask};
    unit.insert(unit.end(), payload.begin(), payload.end());
    return unit;
}

// When given, decoded receives what a decoder must produce. That differs from data when the mask
// includes lossy ADPCM.
Bytes Encoded(BYTE mask, const Bytes& data, Bytes* decoded = nullptr, UnitOptions options = {}) {
    Bytes stored;
    std::string error;
    EXPECT_TRUE(EncodeUnit(mask, data.data(), data.size(), options, stored, decoded, &error)) << error;
    return stored;
}

// Returns a copy, so a reading taken before a decode stays unchanged for comparison.
CompressionStats Stats() {
    CompressionStats stats;
    CompressionGetStats(&stats);
    return stats;
}

}  // namespace

// A unit as long as its room is stored data with no mask byte. So even 0x04, which is refused as a
// mask, is plain content here.
TEST(Decompress, StoredUnitIsCopiedWhateverItsFirstByte) {
    for (BYTE first : {0x00, 0x02, 0x04, 0xFF}) {
        Bytes unit = RandomData(64);
        unit[0] = first;
        Decoded d = DecodeUnit(unit, 64);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.length, 64u);
        EXPECT_EQ(d.out, unit);
    }
}

TEST(Decompress, BadArgumentsSetLastError87) {
    Bytes unit = Unit(0x02, Bytes(10)), out(100);
    struct Case {
        const char* name;
        void* output;
        const void* input;
        DWORD inputLength;
        DWORD room;
    } cases[] = {
        {"empty input", out.data(), unit.data(), 0, 100},
        {"no output", nullptr, unit.data(), 11, 100},
        {"no input", out.data(), nullptr, 11, 100},
        {"room below input", out.data(), unit.data(), 11, 10},
    };
    for (const Case& c : cases) {
        // Clears the error left by the case before, which would otherwise satisfy the check below.
        ErrorSetLast(0);
        DWORD room = c.room;
        EXPECT_FALSE(Decompress(c.output, &room, c.input, c.inputLength, "x")) << c.name;
        EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER) << c.name;
    }
    // The table always passes the address of room, so a null length needs a call of its own.
    ErrorSetLast(0);
    EXPECT_FALSE(Decompress(out.data(), nullptr, unit.data(), 11, "x"));
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
}

// The zlib bit and payload stay valid, so only the extra bit can cause the refusal. Nothing may be
// written before the mask is checked, and the last error stays 0, unlike with bad arguments.
TEST(Decompress, UnknownMaskBitsAreRefusedAndLeaveTheOutput) {
    Bytes zlibUnit = Encoded(0x02, TextData(4096));
    for (BYTE extra : {0x04, 0x10, 0x20}) {
        Bytes unit = zlibUnit;
        unit[0] |= extra;
        ErrorSetLast(0);
        Decoded d = DecodeUnit(unit, 4096);
        EXPECT_FALSE(d.ok) << int(extra);
        EXPECT_EQ(ErrorGetLast(), 0u);
        EXPECT_EQ(d.out, Bytes(4096, kSentinel));
    }
}

// A single method needs no space between stages, so neither counter of work buffer uses may move.
TEST(Decompress, ZlibAloneInflatesStraightIntoTheOutput) {
    Bytes data = TextData(4096);
    Bytes unit = Encoded(0x02, data);
    CompressionStats before = Stats();
    Decoded d = DecodeUnit(unit, 4096);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.out, data);
    EXPECT_EQ(Stats().sharedUses, before.sharedUses);
    EXPECT_EQ(Stats().privateUses, before.privateUses);
}

// Mask 0x41 names two methods, so the result of the first needs somewhere to stay before the
// second reads it.
TEST(Decompress, HuffmanThenAdpcmGoesThroughTheWorkBuffer) {
    Bytes data = AudioData(4096), expected;
    Bytes unit = Encoded(0x41, data, &expected);
    ASSERT_EQ(unit[0], 0x41);
    // Drops any buffer kept from earlier decodes, so the size read below comes from this one. The
    // counter is read only after this call.
    CompressionShutdown();
    DWORD usesBefore = Stats().sharedUses;
    Decoded d = DecodeUnit(unit, 4096);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.out, expected);
    EXPECT_EQ(Stats().sharedUses, usesBefore + 1);
    EXPECT_EQ(Stats().workBufferSize, 4096u);
    // A bigger room enlarges it.
    Bytes bigger = AudioData(8192);
    DecodeUnit(Encoded(0x41, bigger), 8192);
    EXPECT_EQ(Stats().workBufferSize, 8192u);
    CompressionShutdown();
    EXPECT_EQ(Stats().workBufferSize, 0u);
    EXPECT_TRUE(DecodeUnit(unit, 4096).ok);  // usable again after shutdown
}

// A stage's buffer is sized by what its own input can give, not by the room
// the unit claims: a unit of a few bytes claiming a gigabyte takes a few
// kilobytes (it once asked for the whole claim, from a 4,579-byte archive).
TEST(Decompress, StageBuffersAreSizedByTheirInput) {
    Bytes data(300, 'a'), expected;
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('a' + i % 7);
    Bytes unit = Encoded(0x03, data, &expected);  // zlib over Huffman
    ASSERT_EQ(unit[0], 0x03);
    // A larger buffer kept from an earlier test would break the upper limit below.
    CompressionShutdown();
    // The real output is 300 bytes, so 4096 are enough although the length passed claims 1 GiB.
    Bytes out(4096, 0);
    DWORD length = 1u << 30;  // what a damaged block could claim
    EXPECT_TRUE(Decompress(out.data(), &length, unit.data(), DWORD(unit.size()), "claims.bin"));
    EXPECT_EQ(length, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    // Deflate expands its input by at most about 1032 to 1, which bounds what the zlib stage can
    // give.
    EXPECT_LE(Stats().workBufferSize, unit.size() * 1032);
    CompressionShutdown();
}

// The unit sits at the end of the buffer it decodes into. Output growing from the front could
// reach input not yet read, so the decoder must cope with the overlap for any number of stages.
TEST(Decompress, UnitOverlappingItsOutputDecodesInPlace) {
    Bytes data = TextData(4096);
    for (BYTE mask : {0x01, 0x02, 0x08, 0x03, 0x0B}) {  // one, two and three methods
        Bytes unit = Encoded(mask, data);
        Bytes buffer(4096, 0);
        std::memcpy(buffer.data() + 4096 - unit.size(), unit.data(), unit.size());
        DWORD length = 4096;
        EXPECT_TRUE(Decompress(buffer.data(), &length, buffer.data() + 4096 - unit.size(),
                               DWORD(unit.size()), "x"));
        EXPECT_EQ(buffer, data) << int(mask);
    }
}

// The 4 bytes are fewer than the room of 10, so the first is taken as a mask and the other 3 are
// the output.
TEST(Decompress, MaskWithoutMethodsCopiesThePayload) {
    Decoded d = DecodeUnit(Unit(0x00, B({1, 2, 3})), 10);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.length, 3u);
    EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + 3), B({1, 2, 3}));
}

TEST(Decompress, FailingMethodIsReported) {
    Bytes data = TextData(4096);
    Bytes unit = Encoded(0x02, data);
    // Damages the middle and also cuts 4 bytes, the size of the checksum that ends a zlib stream,
    // so the stream can no longer finish.
    unit[unit.size() / 2] ^= 0xFF;
    unit.resize(unit.size() - 4);
    EXPECT_FALSE(DecodeUnit(unit, 4096).ok);
    Bytes twoMethods = Encoded(0x03, data);
    twoMethods.resize(twoMethods.size() / 2);
    EXPECT_FALSE(DecodeUnit(twoMethods, 4096).ok);
    // Three bytes are too few for an ADPCM header.
    EXPECT_FALSE(DecodeUnit(Unit(0x40, B({0, 2, 1})), 4096).ok);
    // The length handed back is what the failing method wrote, not the room.
    Bytes cut = Encoded(0x02, data);
    cut.resize(cut.size() / 2);
    Decoded d = DecodeUnit(cut, 4096);
    EXPECT_FALSE(d.ok);
    EXPECT_LT(d.length, 4096u);
    // What was written before the failure must still be the true start of the data.
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.begin() + d.length, data.begin()));
}

TEST(Decompress, EveryMaskRoundTripsOnEveryKindOfData) {
    for (const DataKind& kind : kDataKinds) {
        for (size_t size : {size_t(4096), size_t(1001)}) {
            Bytes data = kind.make(size, 9);
            for (int mask = 0; mask < 256; ++mask) {
                // Skips masks with unknown bits and those with both ADPCM bits, which the encoder
                // refuses.
                if ((mask & ~COMPRESSION_KNOWN_METHODS) || (mask & 0xC0) == 0xC0) continue;
                UnitOptions options;
                // Spreads the Huffman types 0 to 8 over the masks; 9 is already out of range.
                options.huffmanType = mask % 9;
                options.implodeLiteralMode = mask % 2;
                Bytes decoded;
                Bytes unit = Encoded(BYTE(mask), data, &decoded, options);
                ASSERT_FALSE(unit.empty()) << kind.name << " " << size << " mask " << mask;
                if (unit.size() < data.size()) {
                    // Odd lengths drop ADPCM; the mask byte says what was done.
                    BYTE applied = size % 2 ? BYTE(mask & 0x0B) : BYTE(mask);
                    EXPECT_EQ(unit[0], applied) << kind.name << " mask " << mask;
                } else {
                    // Mask 0 ends here too: a mask byte plus the whole payload would be one byte
                    // longer than the data. So do ADPCM masks at size 1001, once ADPCM is dropped
                    // and no other method is left.
                    EXPECT_EQ(unit, data) << "stored raw";
                }
                // Without ADPCM the result must be exact. The size is tested as well because the
                // first byte of a raw unit is data and may have those bits set by chance.
                if (!(unit[0] & 0xC0) || unit.size() == data.size()) {
                    EXPECT_EQ(decoded, data);
                }
                Decoded d = DecodeUnit(unit, DWORD(size));
                EXPECT_TRUE(d.ok) << kind.name << " mask " << mask;
                EXPECT_EQ(d.length, size);
                EXPECT_EQ(d.out, decoded) << kind.name << " mask " << mask;
            }
        }
    }
}

// Random bytes do not shrink, so the unit must be the data itself with no mask byte in front.
// Implode units have their own encoder call and must fall back in the same way.
TEST(Decompress, IncompressibleDataIsStoredRaw) {
    Bytes data = RandomData(4096), decoded;
    for (BYTE mask : {0x01, 0x02, 0x08, 0x0B}) {
        Bytes unit = Encoded(mask, data, &decoded);
        EXPECT_EQ(unit, data) << int(mask);
        EXPECT_EQ(decoded, data);
    }
    Bytes stored;
    std::string error;
    ASSERT_TRUE(EncodeImplodeUnit(data.data(), data.size(), UnitOptions{}, stored, &error));
    EXPECT_EQ(stored, data);
}

TEST(Decompress, EncoderRefusesBadMasksAndOptions) {
    Bytes data = TextData(100), stored;
    std::string error;
    EXPECT_FALSE(EncodeUnit(0x04, data.data(), data.size(), UnitOptions{}, stored, nullptr, &error));
    EXPECT_FALSE(EncodeUnit(0xC0, data.data(), data.size(), UnitOptions{}, stored, nullptr, &error));
    UnitOptions options;
    options.huffmanType = 9;
    EXPECT_FALSE(EncodeUnit(0x01, data.data(), data.size(), options, stored, nullptr, &error));
    // Resets the options, so that the next refusal is due to the dictionary size and not the
    // Huffman type.
    options = UnitOptions{};
    options.implodeDictionary = 512;
    EXPECT_FALSE(EncodeImplodeUnit(data.data(), data.size(), options, stored, &error));
    EXPECT_FALSE(error.empty());
}
