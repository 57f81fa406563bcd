// The ADPCM encoder. It follows the decoder's state exactly, so it knows the
// samples the decoder will produce. Besides sample codes it uses the control
// codes: a repeat for an unchanged sample and a step up or down by 8 when the
// current step is far off.
#include <cstdlib>

#include "runtime/archive/decompress/Adpcm.h"
#include "tools/encoders/Encoders.h"

namespace {

constexpr int kMaxStepMoves = 2;  // control codes before one sample at most

struct Channel {
    int32_t predictor;
    int32_t index;
};

struct Choice {
    uint8_t code;
    int32_t sample;  // what the decoder will produce
    int32_t error;
};

int32_t Clamp(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : value > high ? high : value;
}

Choice Apply(int32_t predictor, int32_t index, int shift, uint8_t code, int32_t target) {
    int32_t sample = AdpcmNextSample(predictor, ADPCM_STEPS[index], DWORD(shift), code);
    return Choice{code, sample, std::abs(target - sample)};
}

int32_t MaximumDelta(int32_t index, int shift) {
    return AdpcmDelta(ADPCM_STEPS[index], DWORD(shift), 0x3F);
}

// Greedy magnitude bits for a remainder, step, step/2, ... step/32.
uint8_t MagnitudeBits(int32_t remainder, DWORD step) {
    uint8_t bits = 0;
    for (int bit = 0; bit < 6; ++bit) {
        int32_t part = int32_t(step >> bit);
        if (part > 0 && remainder >= part) {
            bits |= uint8_t(1u << bit);
            remainder -= part;
        }
    }
    return bits;
}

// The best sample code at this index: the greedy magnitude, rounded down or up.
Choice BestSampleCode(int32_t predictor, int32_t index, int shift, int32_t target) {
    DWORD step = ADPCM_STEPS[index];
    int32_t difference = target - predictor;
    uint8_t sign = difference < 0 ? 0x40 : 0;
    int32_t base = shift < 32 ? int32_t(step >> shift) : 0;
    int32_t remainder = std::abs(difference) - base;
    if (remainder < 0) remainder = 0;
    Choice down = Apply(predictor, index, shift, uint8_t(sign | MagnitudeBits(remainder, step)), target);
    int32_t roundUp = remainder + int32_t(step >> 6);
    Choice up = Apply(predictor, index, shift, uint8_t(sign | MagnitudeBits(roundUp, step)), target);
    return up.error < down.error ? up : down;
}

// Emits the codes for one sample of a channel and returns the decoded sample.
int32_t EncodeSample(Channel& channel, int shift, int32_t target, ByteVector& out) {
    if (target == channel.predictor) {
        out.push_back(ADPCM_REPEAT);
        channel.index = Clamp(channel.index - 1, 0, 88);
        return channel.predictor;
    }
    Choice best = BestSampleCode(channel.predictor, channel.index, shift, target);
    // A control code costs a byte: step up while the target is out of reach,
    // step down when that cuts the error by a quarter.
    for (int moves = 0; moves < kMaxStepMoves && best.error > 0; ++moves) {
        int32_t index = channel.index;
        if (std::abs(target - channel.predictor) > MaximumDelta(index, shift) && index + 8 <= 88) {
            index += 8;
        } else if (index >= 8) {
            Choice lowered = BestSampleCode(channel.predictor, index - 8, shift, target);
            if (lowered.error * 4 < best.error * 3) index -= 8;
        }
        if (index == channel.index) break;
        out.push_back(index > channel.index ? ADPCM_STEP_UP : ADPCM_STEP_DOWN);
        channel.index = index;
        best = BestSampleCode(channel.predictor, index, shift, target);
    }
    out.push_back(best.code);
    channel.predictor = best.sample;
    channel.index = Clamp(channel.index + ADPCM_INDEX_ADJUST[best.code & 0x1F], 0, 88);
    return best.sample;
}

int32_t SampleAt(const uint8_t* data, size_t i) {
    return int16_t(uint16_t(data[2 * i] | (data[2 * i + 1] << 8)));
}

void PutSample(ByteVector* out, int32_t sample) {
    if (!out) return;
    out->push_back(uint8_t(sample));
    out->push_back(uint8_t(uint32_t(sample) >> 8));
}

}  // namespace

bool AdpcmCompress(int channels, int shift, const uint8_t* data, size_t size, ByteVector& out,
                   ByteVector* reconstructed) {
    if ((channels != 1 && channels != 2) || shift < 0 || shift > 255 || !data || size < 2 ||
        size % 2 != 0)
        return false;
    size_t samples = size / 2;
    out.push_back(0);
    out.push_back(uint8_t(shift));
    Channel state[2];
    for (int c = 0; c < channels; ++c) {
        // A lone sample of a two-channel unit still needs both initial samples.
        int32_t initial = size_t(c) < samples ? SampleAt(data, size_t(c)) : 0;
        state[c] = Channel{initial, int32_t(ADPCM_INITIAL_INDEX)};
        out.push_back(uint8_t(initial));
        out.push_back(uint8_t(uint32_t(initial) >> 8));
        if (size_t(c) < samples) PutSample(reconstructed, initial);
    }
    for (size_t i = size_t(channels); i < samples; ++i) {
        int32_t decoded = EncodeSample(state[i % size_t(channels)], shift, SampleAt(data, i), out);
        PutSample(reconstructed, decoded);
    }
    return true;
}
