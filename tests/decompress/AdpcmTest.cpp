/*
 * Decodes ADPCM units and compares the samples, first with units written by hand, then with units
 * from the encoder. A unit holds a zero byte, a shift, one 16-bit starting sample for each
 * channel, then code and control bytes. The coding loses detail, so the encoder tests compare
 * against the reconstruction that the encoder reports, or measure how far it strays from the
 * input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "runtime/archive/decompress/Adpcm.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"

namespace {

// Joins bytes low first, and the int16_t cast restores the sign: 0x00, 0x80 becomes -32768. An odd
// last byte is dropped.
std::vector<int> Samples(const Bytes& bytes) {
    std::vector<int> out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(int16_t(bytes[i] | (bytes[i + 1] << 8)));
    return out;
}

struct Decoded {
    DecodeStatus status;
    DWORD length;
    std::vector<int> samples;
};

// The length goes in as the room and comes back as the bytes written, and the output is cut to
// that before it is read as samples.
Decoded Decode(DWORD channels, const Bytes& unit, DWORD room = 4096) {
    Bytes out(room);
    DWORD length = room;
    DecodeStatus status = AdpcmDecompress(channels, out.data(), &length, unit.data(), DWORD(unit.size()));
    out.resize(length);
    return Decoded{status, length, Samples(out)};
}

}  // namespace

// Code 0x01 adds the whole step, so 100 + 494 + 123 = 717; bit 0x40 subtracts instead, giving 100
// - 617 = -517. Each higher magnitude bit adds half as much as the one below it. A shift of 16
// makes the constant part 494 >> 16 = 0, which keeps the later sums plain: code 0x03 gives 494 +
// 247 = 741. Control 0x80 repeats the sample and lowers the index by one, so the next step is 449
// and 10 + 449 = 459.
TEST(Adpcm, DecodesKnownUnits) {
    // Step 494 at index 44; shift 2 adds 494 >> 2 = 123.
    struct Case {
        const char* name;
        DWORD channels;
        Bytes unit;
        DWORD room;
        std::vector<int> samples;
    } cases[] = {
        {"code 0x01", 1, B({0, 2, 100, 0, 0x01}), 64, {100, 717}},
        // adjust[1] = 0 keeps index 44: the next code adds 123 again.
        {"index stays at 44", 1, B({0, 2, 100, 0, 0x01, 0x00}), 64, {100, 717, 840}},
        {"sign bit", 1, B({0, 2, 100, 0, 0x41}), 64, {100, -517}},
        {"all magnitude bits", 1, B({0, 0, 0, 0, 0x3F}), 64, {0, 494 + 494 + 247 + 123 + 61 + 30 + 15}},
        {"clamped high", 1, B({0, 0, 0x00, 0x7F, 0x3F}), 64, {32512, 32767}},
        {"clamped low", 1, B({0, 0, 0x00, 0x80, 0x7F}), 64, {-32768, -32768}},
        {"shift beyond 31", 1, B({0, 200, 0, 0, 0x01}), 64, {0, 494}},
        // adjust[3] = 4: index 48 (step 724) for the next code.
        {"index moves", 1, B({0, 16, 0, 0, 0x03, 0x01}), 64, {0, 741, 1465}},
        {"repeat lowers the index", 1, B({0, 16, 10, 0, 0x80, 0x01}), 64, {10, 10, 459}},
        {"other control bytes write nothing", 1, B({0, 16, 10, 0, 0x90, 0xFF, 0x01}), 64, {10, 504}},
        // Step up: index 52 (1060); step down: index 36 (230).
        {"step up keeps the channel", 2, B({0, 16, 0, 0, 0, 0, 0x81, 0x01, 0x01}), 64, {0, 0, 1060, 494}},
        {"step down keeps the channel", 2, B({0, 16, 0, 0, 0, 0, 0x82, 0x01, 0x01}), 64, {0, 0, 230, 494}},
        {"stereo alternates", 2, B({0, 16, 1, 0, 2, 0, 0x01, 0x41, 0x80, 0x80}), 64,
         {1, 2, 495, -492, 495, -492}},
        {"other control byte alternates", 2, B({0, 16, 0, 0, 0, 0, 0x90, 0x01}), 64, {0, 0, 494}},
        {"room cuts the initial samples", 2, B({0, 0, 1, 0, 2, 0, 0x01}), 3, {1}},
        {"room cuts the codes", 1, B({0, 16, 0, 0, 0x01, 0x01, 0x01}), 5, {0, 494}},
    };
    // Running out of room is not an error. Only whole samples are written, so a room of 3 gives
    // one sample and a room of 5 gives two, still with DECODE_OK.
    for (const Case& c : cases) {
        Decoded d = Decode(c.channels, c.unit, c.room);
        EXPECT_EQ(d.status, DECODE_OK) << c.name;
        EXPECT_EQ(d.samples, c.samples) << c.name;
    }
}

// The 4 bytes are the two starting samples, which are written before any code is read.
TEST(Adpcm, StepControlProducesNoOutput) {
    Decoded plain = Decode(2, B({0, 2, 0, 0, 0, 0}));
    Decoded stepped = Decode(2, B({0, 2, 0, 0, 0, 0, 0x81, 0x81, 0x82}));
    EXPECT_EQ(plain.length, 4u);
    EXPECT_EQ(stepped.length, 4u);
}

// The header takes 2 bytes plus 2 for each channel, so 4 for mono and 6 for stereo. These units
// have 3, 5 and 0 bytes.
TEST(Adpcm, TruncatedHeaderFails) {
    EXPECT_EQ(Decode(1, B({0, 2, 100})).status, ADPCM_TRUNCATED);
    EXPECT_EQ(Decode(2, B({0, 2, 100, 0, 5})).status, ADPCM_TRUNCATED);
    EXPECT_EQ(Decode(1, Bytes()).status, ADPCM_TRUNCATED);
}

TEST(Adpcm, EncoderReconstructionIsWhatTheDecoderProduces) {
    for (int channels : {1, 2}) {
        for (const DataKind& kind : kDataKinds) {
            Bytes data = kind.make(8192, 21), unit, reconstructed;
            ASSERT_TRUE(AdpcmCompress(channels, 2, data.data(), data.size(), unit, &reconstructed));
            // One code byte stands for a two-byte sample, so the unit is about half the data plus
            // control bytes. The limit of 6144 out of 8192 leaves space for those.
            if (kind.make == AudioData) {
                EXPECT_LT(unit.size(), data.size() * 3 / 4);
            }
            Bytes out(data.size());
            DWORD length = DWORD(out.size());
            ASSERT_EQ(AdpcmDecompress(DWORD(channels), out.data(), &length, unit.data(), DWORD(unit.size())),
                      DECODE_OK);
            EXPECT_EQ(length, data.size());
            EXPECT_EQ(out, reconstructed) << kind.name << " " << channels;
        }
    }
}

TEST(Adpcm, EncoderFollowsAToneClosely) {
    Bytes tone;
    for (int i = 0; i < 8192; ++i) {
        // The peak is at most 9000 + 3000 = 12000, so the sample fits 16 bits without clipping.
        int sample = int(9000 * std::sin(i * 0.05) + 3000 * std::sin(i * 0.31));
        tone.push_back(uint8_t(sample));
        // Converting to unsigned first makes the shift yield the high byte of the two's complement
        // value for negative samples too.
        tone.push_back(uint8_t(uint32_t(sample) >> 8));
    }
    Bytes unit, reconstructed;
    ASSERT_TRUE(AdpcmCompress(1, 2, tone.data(), tone.size(), unit, &reconstructed));
    std::vector<int> in = Samples(tone), out = Samples(reconstructed);
    // Both sums are energies, squared error and squared signal, so their ratio does not depend on
    // the length of the tone.
    double error = 0, signal = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        error += double(in[i] - out[i]) * (in[i] - out[i]);
        signal += double(in[i]) * in[i];
    }
    EXPECT_LT(error, signal / 300);  // about 25 dB
}

// The scan starts at 6, past the stereo header, where a byte of a starting sample could look like
// a control code.
TEST(Adpcm, EncoderUsesEveryControlCodeOnAudio) {
    Bytes data = AudioData(16384), unit;
    ASSERT_TRUE(AdpcmCompress(2, 2, data.data(), data.size(), unit, nullptr));
    bool used[3] = {false, false, false};
    for (size_t i = 6; i < unit.size(); ++i)
        if (unit[i] >= 0x80 && unit[i] <= 0x82) used[unit[i] - 0x80] = true;
    EXPECT_TRUE(used[0] && used[1] && used[2]);
}

// Refused are 99 bytes, which end in half a sample, a third channel, and empty data.
TEST(Adpcm, EncoderRefusesWhatItCannotRepresent) {
    Bytes data = AudioData(100), unit;
    EXPECT_FALSE(AdpcmCompress(1, 2, data.data(), 99, unit, nullptr));
    EXPECT_FALSE(AdpcmCompress(3, 2, data.data(), 100, unit, nullptr));
    EXPECT_FALSE(AdpcmCompress(1, 2, data.data(), 0, unit, nullptr));
}
