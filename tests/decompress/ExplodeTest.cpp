/*
 * Checks the explode decoder, its code tables and the encoder that feeds it. Whole streams go
 * through ExplodeAll, which drives ExplodeBuffer, while the block test calls Explode itself with
 * read and write callbacks to see how input and output are cut up. Streams are either fixed bytes,
 * whose status or output is known beforehand, or come from Implode, whose result must explode back
 * to the data it was given.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/archive/decompress/Compression.h"
#include "runtime/archive/decompress/Explode.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/BitWriter.h"
#include "tools/encoders/Encoders.h"

namespace {

struct Result {
    DecodeStatus status;
    Bytes out;
};

// length goes in as the room and comes back as the number of bytes produced, so trimming the
// vector to it shows exactly what the decoder reported. On failure the size is whatever length was
// left at, which OutputBeyondRoomIsRefused relies on to see 0.
Result ExplodeAll(const Bytes& input, DWORD room = 1 << 20) {
    Result result{0, Bytes(room)};
    DWORD length = room;
    result.status = ExplodeBuffer(result.out.data(), &length, input.data(), DWORD(input.size()));
    result.out.resize(length);
    return result;
}

// A code table must be complete (Kraft sum exactly 1) with codes of 1..13 bits.
void ExpectComplete(const ImplodeCode* codes, DWORD count, const char* name) {
    uint64_t sum = 0;
    // The range checks must come before the sum, because a length above 13 would make the shift
    // count negative. A 2-bit code adds 2048 and a 13-bit code adds 1; a complete table reaches
    // 8192.
    for (DWORD i = 0; i < count; ++i) {
        ASSERT_GE(codes[i].length, 1) << name << " symbol " << i;
        ASSERT_LE(codes[i].length, 13) << name << " symbol " << i;
        sum += uint64_t(1) << (13 - codes[i].length);
    }
    EXPECT_EQ(sum, uint64_t(1) << 13) << name;
}

}  // namespace

TEST(Explode, PublishedVector) {
    Result r = ExplodeAll(B({0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f}));
    EXPECT_EQ(r.status, DWORD(DECODE_OK));
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "AIAIAIAIAIAIA");
}

TEST(Explode, CodeTablesAreComplete) {
    const ImplodeTables& tables = ImplodeCodeTables();
    ExpectComplete(tables.literal, IMPLODE_LITERAL_SYMBOLS, "literal");
    ExpectComplete(tables.length, IMPLODE_LENGTH_SYMBOLS, "length");
    ExpectComplete(tables.distance, IMPLODE_DISTANCE_SYMBOLS, "distance");
    // The shortest length code is the most frequent length, 3.
    EXPECT_EQ(tables.length[0].length, 2);
    EXPECT_EQ(tables.distance[0].length, 2);
}

TEST(Explode, CodeBuildRefusesRunsThatLeaveASymbolWithoutACode) {
    const struct {
        const char* what;
        // A run byte holds the repeat count less one in its high half and the code length in its
        // low half: 0x32 is four symbols of length 2, 0x0E is one symbol of length 14. The rows
        // with a bad length still cover exactly four symbols, so only the length can cause the
        // refusal.
        std::vector<BYTE> runs;
        DWORD count;
        bool built;
    } rows[] = {
        {"four symbols of length 2", {0x32}, 4, true},
        {"a zero length", {0x22, 0x00}, 4, false},
        {"a length above 13", {0x0E, 0x21}, 4, false},
        {"too few symbols", {0x22}, 4, false},
        {"too many symbols", {0x42}, 4, false},
    };
    for (const auto& row : rows) {
        ImplodeCode codes[4] = {};
        EXPECT_EQ(ImplodeBuildCodes(row.runs.data(), DWORD(row.runs.size()), codes, row.count), row.built)
            << row.what;
        if (row.built) {
            EXPECT_EQ(codes[3].length, 2) << row.what;
        }
    }
}

TEST(Explode, StatusOfBadStreams) {
    Bytes vector = B({0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f});
    Bytes truncated(vector.begin(), vector.end() - 1);
    // A match of length 3 at distance 1 before any output.
    Bytes early = {0x00, 0x04};
    BitWriter w(early);
    const ImplodeTables& tables = ImplodeCodeTables();
    // The set bit announces a match, and symbol 0 of the length table is length 3. Symbol 0 of the
    // distance table with four zero low bits gives 0 * 16 + 0 + 1 = 1. Header byte 4 is what makes
    // the low part four bits wide.
    w.Put(1, 1);
    w.Put(tables.length[0].bits, tables.length[0].length);
    w.Put(tables.distance[0].bits, tables.distance[0].length);
    w.Put(0, 4);
    // Must come before the cases below are built, since they take a copy of early.
    w.Flush();
    struct Case {
        const char* name;
        Bytes input;
        DecodeStatus status;
    } cases[] = {
        {"literal mode 2", B({0x02, 0x04, 0x00}), EXPLODE_BAD_LITERAL_MODE},
        {"dictionary 7", B({0x00, 0x07, 0x00}), EXPLODE_BAD_DICTIONARY},
        {"dictionary 3", B({0x01, 0x03, 0x00}), EXPLODE_BAD_DICTIONARY},
        {"empty", Bytes(), EXPLODE_INPUT_ENDED},
        {"header only", B({0x00, 0x06}), EXPLODE_INPUT_ENDED},
        {"no end code", truncated, EXPLODE_INPUT_ENDED},
        {"distance before start", early, EXPLODE_BAD_DISTANCE},
    };
    for (const Case& c : cases) EXPECT_EQ(ExplodeAll(c.input).status, c.status) << c.name;
}

TEST(Explode, OutputBeyondRoomIsRefused) {
    // The vector explodes to 13 bytes, so a room of 12 is one short and 13 is an exact fit. A
    // refused write reports a length of 0, not the 12 bytes that would have fitted.
    Result r = ExplodeAll(B({0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f}), 12);
    EXPECT_EQ(r.status, DWORD(EXPLODE_WRITE_REFUSED));
    EXPECT_EQ(r.out.size(), 0u);
    EXPECT_EQ(ExplodeAll(B({0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f}), 13).status,
              DWORD(DECODE_OK));
}

TEST(Explode, WritesBlocksOf4096AndMatchesReachIntoEarlierBlocks) {
    Bytes data = BinaryData(3 * 4096 + 100);
    Bytes stream;
    ASSERT_TRUE(Implode(1, 4096, data.data(), data.size(), stream));
    struct Sink {
        Bytes out;
        std::vector<DWORD> blocks;
    } sink;
    struct Source {
        const Bytes* data;
        size_t pos;
    } source{&stream, 0};
    // Input in small pieces, to cross piece boundaries inside codes.
    auto read = [](void* context, const BYTE** data) -> DWORD {
        Source* s = static_cast<Source*>(context);
        // At the end of the stream this gives 0, which tells the decoder that there is no more
        // input.
        DWORD n = DWORD(std::min<size_t>(7, s->data->size() - s->pos));
        *data = s->data->data() + s->pos;
        s->pos += n;
        return n;
    };
    auto write = [](void* context, const BYTE* data, DWORD size) -> BOOL {
        Sink* s = static_cast<Sink*>(context);
        s->out.insert(s->out.end(), data, data + size);
        s->blocks.push_back(size);
        return TRUE;
    };
    EXPECT_EQ(Explode(read, &source, write, &sink), DWORD(DECODE_OK));
    EXPECT_EQ(sink.out, data);
    EXPECT_EQ(sink.blocks, (std::vector<DWORD>{4096, 4096, 4096, 100}));
}

TEST(Explode, RoundTripsEveryModeAndDictionary) {
    for (const DataKind& kind : kDataKinds) {
        Bytes data = kind.make(20000, 7);
        for (int mode : {0, 1}) {
            for (unsigned dictionary : {1024u, 2048u, 4096u}) {
                Bytes stream;
                ASSERT_TRUE(Implode(mode, dictionary, data.data(), data.size(), stream));
                EXPECT_EQ(stream[0], mode);
                // The header stores the dictionary size as a shift of 64: 64 << 4 is 1024, 64 << 5
                // is 2048 and 64 << 6 is 4096.
                EXPECT_EQ(stream[1], dictionary == 1024 ? 4 : dictionary == 2048 ? 5 : 6);
                Result r = ExplodeAll(stream);
                EXPECT_EQ(r.status, DWORD(DECODE_OK)) << kind.name << " " << mode << " " << dictionary;
                EXPECT_EQ(r.out, data) << kind.name << " " << mode << " " << dictionary;
                if (kind.make == TextData || kind.make == BinaryData || kind.make == RunData) {
                    EXPECT_LT(stream.size(), data.size() / 2) << kind.name;
                }
            }
        }
    }
}

TEST(Explode, EncoderRefusesBadParameters) {
    Bytes data = TextData(100), out;
    EXPECT_FALSE(Implode(2, 4096, data.data(), data.size(), out));
    EXPECT_FALSE(Implode(0, 8192, data.data(), data.size(), out));
    // Empty input is valid, unlike the two bad parameters above, and yields a stream that explodes
    // to nothing.
    EXPECT_TRUE(Implode(0, 1024, data.data(), 0, out));
    EXPECT_EQ(ExplodeAll(out).out.size(), 0u);
}
