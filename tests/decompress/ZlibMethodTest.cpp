/*
 * Feeds zlib streams to ZlibDecompress through one helper that sets the output room and keeps the
 * status, the reported length and the bytes. One test covers streams that must succeed, the other
 * a table of streams that must fail at different points. The streams are built by ZlibCompress and
 * then damaged where needed, except for the one that asks for a preset dictionary, which is made
 * with zlib directly.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "runtime/archive/decompress/ZlibMethod.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"

namespace {

struct Decoded {
    DecodeStatus status;
    DWORD length;
    Bytes out;
};

// The room goes in through d.length and comes back as the count of bytes produced, while out keeps
// its full size; callers must look only at the first length bytes.
Decoded Inflate(const Bytes& stream, DWORD room) {
    Decoded d{0, room, Bytes(room)};
    d.status = ZlibDecompress(d.out.data(), &d.length, stream.data(), DWORD(stream.size()), "t");
    return d;
}

// The stream's header says that a preset dictionary is needed, so a decoder that has none stops
// before the first output byte. The dictionary has to be set between deflateInit and the first
// deflate call. Its size counts the closing zero, 11 bytes in all.
Bytes WithDictionary(const Bytes& data) {
    z_stream s{};
    deflateInit(&s, 9);
    const Bytef dictionary[] = "dictionary";
    deflateSetDictionary(&s, dictionary, sizeof dictionary);
    Bytes out(compressBound(uLong(data.size())));
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = uInt(data.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

}  // namespace

// A whole stream fills the room with the data, whatever lies after its end.
TEST(ZlibMethod, InflatesWholeStreamsIntoTheRoom) {
    Bytes data = TextData(5000), stream;
    ASSERT_TRUE(ZlibCompress(data.data(), data.size(), 6, stream));
    Bytes trailing = stream;
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    const struct {
        const char* name;
        const Bytes& stream;
    } cases[] = {{"the stream alone", stream}, {"trailing bytes after the stream", trailing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = Inflate(c.stream, 8000);
        EXPECT_EQ(d.status, Z_OK);
        ASSERT_EQ(d.length, 5000u);
        EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + 5000), data);
    }
}

// A failure reports what was written before it, never the whole room.
TEST(ZlibMethod, FailuresReportTheBytesProduced) {
    Bytes data = TextData(5000), stream;
    ASSERT_TRUE(ZlibCompress(data.data(), data.size(), 6, stream));
    // Ten bytes reach past the 4-byte Adler-32 trailer into the compressed data, so decoding stops
    // partway.
    Bytes cut(stream.begin(), stream.end() - 10);
    Bytes badChecksum = stream;
    // The last byte belongs to the Adler-32 trailer, so all 5000 bytes are written before the
    // mismatch shows.
    badChecksum.back() ^= 0x55;
    Bytes garbage = RandomData(200);
    Bytes raw = data;  // no zlib header
    struct Case {
        const char* name;
        Bytes stream;
        DWORD room;
        DecodeStatus status;
        DWORD produced;  // kSome: some bytes, fewer than the data
    };
    // A marker no real length can equal here, as the largest room is 8000.
    constexpr DWORD kSome = 0xFFFFFFFF;
    Case cases[] = {
        {"truncated", cut, 8000, Z_DATA_ERROR, kSome},
        {"bad checksum", badChecksum, 8000, Z_DATA_ERROR, 5000},
        {"needs a dictionary", WithDictionary(data), 8000, Z_DATA_ERROR, 0},
        {"output larger than the room", stream, 4000, Z_BUF_ERROR, 4000},
        {"garbage", garbage, 8000, Z_DATA_ERROR, 0},
        {"no header", raw, 8000, Z_DATA_ERROR, 0},
    };
    for (const Case& c : cases) {
        Decoded d = Inflate(c.stream, c.room);
        EXPECT_EQ(d.status, c.status) << c.name;
        if (c.produced == kSome) {
            EXPECT_GT(d.length, 0u) << c.name;
            EXPECT_LT(d.length, 5000u) << c.name;
        } else {
            EXPECT_EQ(d.length, c.produced) << c.name;
        }
        // What was produced is the start of the data (the garbage cases produce nothing).
        size_t n = std::min<size_t>(d.length, data.size());
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.begin() + n, data.begin())) << c.name;
    }
}
