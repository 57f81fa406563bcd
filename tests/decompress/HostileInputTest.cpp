// Damaged units of every method: each decode ends with a status or a result
// within the room it was given (the sanitizers watch every access).
#include <gtest/gtest.h>

#include <random>

#include "runtime/archive/decompress/Compression.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"

namespace {

Bytes Mutate(const Bytes& unit, std::mt19937& random) {
    Bytes out = unit;
    switch (random() % 4) {
        case 0:  // flip a few bits
            for (int i = 0, n = 1 + int(random() % 4); i < n; ++i) out[random() % out.size()] ^= BYTE(1u << (random() % 8));
            break;
        case 1:  // cut the tail
            out.resize(1 + random() % out.size());
            break;
        case 2:  // overwrite a span with noise
            for (size_t i = random() % out.size(), n = 1 + random() % 16; i < out.size() && n > 0; ++i, --n)
                out[i] = BYTE(random());
            break;
        default:  // append noise
            for (int i = 0; i < 16; ++i) out.push_back(BYTE(random()));
    }
    return out;
}

}  // namespace

TEST(HostileInput, MutatedUnitsOfEveryMethodStayInBounds) {
    std::mt19937 random(1234);
    const BYTE masks[] = {0x01, 0x02, 0x08, 0x40, 0x80, 0x41, 0x81, 0x03, 0x0B, 0x49};
    for (BYTE mask : masks) {
        Bytes data = (mask & 0xC0) ? AudioData(2048, mask) : TextData(2048, mask);
        Bytes unit, decoded;
        std::string error;
        UnitOptions options;
        options.huffmanType = mask == 0x0B ? 2 : 0;  // static type 2 suits text under zlib
        ASSERT_TRUE(EncodeUnit(mask, data.data(), data.size(), options, unit, &decoded, &error));
        ASSERT_LT(unit.size(), data.size()) << "mask " << int(mask);
        for (int i = 0; i < 1000; ++i) {
            Bytes bad = Mutate(unit, random);
            if (bad.size() > data.size()) bad.resize(data.size() - 1);
            // Exactly the room: output buffers are never larger than the room.
            std::vector<BYTE> out(data.size());
            DWORD length = DWORD(out.size());
            BOOL ok = Decompress(out.data(), &length, bad.data(), DWORD(bad.size()), "bad");
            EXPECT_LE(length, data.size());
            (void)ok;
        }
    }
}

TEST(HostileInput, RandomStreamsForEveryDecoder) {
    std::mt19937 random(99);
    for (int i = 0; i < 3000; ++i) {
        Bytes noise = RandomData(1 + random() % 300, random());
        // Steer the first bytes towards valid headers so decoding gets past them.
        BYTE masks[] = {0x01, 0x02, 0x08, 0x40, 0x80};
        noise[0] = masks[i % 5];
        if (noise.size() > 1 && noise[0] == 0x01) noise[1] %= 9;
        if (noise.size() > 2 && noise[0] == 0x08) {
            noise[1] %= 2;
            noise[2] = BYTE(4 + noise[2] % 3);
        }
        Bytes out(512);
        DWORD length = 512;
        Decompress(out.data(), &length, noise.data(), DWORD(noise.size()), "noise");
        EXPECT_LE(length, 512u);
        // The explode decoder directly, with its header right at the start.
        Bytes stream(noise.begin() + 1, noise.end());
        length = 512;
        if (!stream.empty()) ExplodeBuffer(out.data(), &length, stream.data(), DWORD(stream.size()));
        EXPECT_LE(length, 512u);
    }
}

TEST(HostileInput, AbsurdHuffmanStreamsEnd) {
    // Endless escapes of new bytes, then of known ones, and long runs of one bit.
    for (BYTE fill : {0x00, 0xFF, 0x55, 0xAA}) {
        for (BYTE type = 0; type < 9; ++type) {
            Bytes stream(5000, fill);
            stream[0] = 0x01;
            stream[1] = type;
            Bytes out(4096);
            DWORD length = 4096;
            Decompress(out.data(), &length, stream.data(), DWORD(stream.size()), "h");
            EXPECT_LE(length, 4096u);
        }
    }
}
