// Damaged units of every method: each decode ends with the intact unit's
// bytes or a failure where the damage can be told, and always within the
// room it was given (the sanitizers watch every access).
#include <gtest/gtest.h>

#include <random>

#include "runtime/archive/decompress/Compression.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"

namespace {

enum class Damage { FlipBits, CutTail, Noise, AppendNoise };
constexpr Damage kDamages[] = {Damage::FlipBits, Damage::CutTail, Damage::Noise, Damage::AppendNoise};
constexpr size_t kAppended = 16;

Bytes Mutate(const Bytes& unit, Damage damage, std::mt19937& random) {
    Bytes out = unit;
    switch (damage) {
        case Damage::FlipBits:
            for (int i = 0, n = 1 + int(random() % 4); i < n; ++i) out[random() % out.size()] ^= BYTE(1u << (random() % 8));
            break;
        case Damage::CutTail:  // always shorter, never empty
            out.resize(1 + random() % (out.size() - 1));
            break;
        case Damage::Noise:  // a span overwritten
            for (size_t i = random() % out.size(), n = 1 + random() % 16; i < out.size() && n > 0; ++i, --n)
                out[i] = BYTE(random());
            break;
        case Damage::AppendNoise:
            for (size_t i = 0; i < kAppended; ++i) out.push_back(BYTE(random()));
    }
    return out;
}

// What a damaged unit may decode to.
enum class Outcome {
    Intact,          // exactly what the intact unit gives
    Refused,         // FALSE
    IntactOrRefused,
    PrefixOrRefused,  // TRUE with fewer bytes, the start of the intact ones; or FALSE
    WithinRoom,       // anything that fits: the method carries no check of its own
};

Outcome Expected(BYTE mask, Damage damage) {
    // Every stream ends before what follows it, and ADPCM stops at the room.
    if (damage == Damage::AppendNoise) return Outcome::Intact;
    // ADPCM alone has no end of its own: a shorter unit is fewer samples.
    const bool adpcmAlone = mask == COMPRESSION_ADPCM_MONO || mask == COMPRESSION_ADPCM_STEREO;
    if (damage == Damage::CutTail) return adpcmAlone ? Outcome::PrefixOrRefused : Outcome::Refused;
    // zlib's checksum covers the other layers' input too.
    return (mask & COMPRESSION_ZLIB) ? Outcome::IntactOrRefused : Outcome::WithinRoom;
}

void ExpectOutcome(Outcome expected, BOOL ok, const Bytes& intact, const std::vector<BYTE>& out, DWORD length) {
    ASSERT_LE(length, out.size());
    const bool refused = !ok;
    const bool same = ok && length == intact.size() && std::equal(intact.begin(), intact.end(), out.begin());
    const bool prefix = ok && length < intact.size() && std::equal(out.begin(), out.begin() + length, intact.begin());
    switch (expected) {
        case Outcome::Intact: EXPECT_TRUE(same); break;
        case Outcome::Refused: EXPECT_TRUE(refused); break;
        case Outcome::IntactOrRefused: EXPECT_TRUE(same || refused); break;
        case Outcome::PrefixOrRefused: EXPECT_TRUE(prefix || refused); break;
        case Outcome::WithinRoom: break;
    }
}

}  // namespace

TEST(HostileInput, MutatedUnitsOfEveryMethodGiveTheIntactBytesOrFail) {
    std::mt19937 random(1234);
    const BYTE masks[] = {0x01, 0x02, 0x08, 0x40, 0x80, 0x41, 0x81, 0x03, 0x0B, 0x49};
    for (BYTE mask : masks) {
        Bytes data = (mask & 0xC0) ? AudioData(2048, mask) : TextData(2048, mask);
        Bytes unit, decoded;
        std::string error;
        UnitOptions options;
        options.huffmanType = mask == 0x0B ? 2 : 0;  // static type 2 suits text under zlib
        ASSERT_TRUE(EncodeUnit(mask, data.data(), data.size(), options, unit, &decoded, &error));
        // Room for the appended noise too: output buffers are never smaller than their input.
        ASSERT_LT(unit.size() + kAppended, data.size()) << "mask " << int(mask);
        for (Damage damage : kDamages) {
            for (int i = 0; i < 250; ++i) {
                SCOPED_TRACE(testing::Message() << "mask " << int(mask) << ", damage " << int(damage) << ", try " << i);
                Bytes bad = Mutate(unit, damage, random);
                // Exactly the room: output buffers are never larger than the room.
                std::vector<BYTE> out(data.size());
                DWORD length = DWORD(out.size());
                BOOL ok = Decompress(out.data(), &length, bad.data(), DWORD(bad.size()), "bad");
                ExpectOutcome(Expected(mask, damage), ok, decoded, out, length);
            }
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
