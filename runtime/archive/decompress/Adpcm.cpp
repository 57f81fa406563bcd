// The ADPCM decoder.
#include "runtime/archive/decompress/Adpcm.h"

// Expands a unit of ADPCM code bytes into 16-bit samples, for one channel or two interleaved. The
// decoder writes each channel's initial sample, then takes the code bytes in turn. A sample code
// moves the channel's predictor by an amount scaled from this step table, then shifts the
// channel's index into it; the three special codes change the index alone. The mono and stereo
// entry points only fix the channel count.
const WORD ADPCM_STEPS[ADPCM_STEP_COUNT] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Indexed by the low five bits of a code, so the sign bit 0x40 has no effect on the step. Code
// 0x1F adds 8: index 44 (step 494) becomes 52 (step 1060).
const int8_t ADPCM_INDEX_ADJUST[32] = {-1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
                                       -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8};

namespace {

// The index stays within 0 to 88, which keeps every step lookup inside the table.
struct AdpcmChannel {
    int32_t predictor;
    int32_t index;
};

int32_t Clamp(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : value > high ? high : value;
}

// Writes one sample; false when fewer than 2 bytes of room remain.
bool PutSample(BYTE* out, DWORD room, DWORD* written, int32_t sample) {
    // written never passes room, so the unsigned subtraction cannot wrap.
    if (room - *written < 2) return false;
    out[*written] = BYTE(sample);
    out[*written + 1] = BYTE(uint32_t(sample) >> 8);
    *written += 2;
    return true;
}

}  // namespace

DecodeStatus AdpcmDecompress(DWORD channels, void* output, DWORD* outputLength, const void* input,
                    DWORD inputLength) {
    if (!output || !outputLength || !input || channels < 1 || channels > 2) return ADPCM_TRUNCATED;
    const BYTE* in = static_cast<const BYTE*>(input);
    BYTE* out = static_cast<BYTE*>(output);
    DWORD room = *outputLength, written = 0;
    *outputLength = 0;
    if (inputLength < 2 + 2 * channels) return ADPCM_TRUNCATED;
    DWORD shift = in[1];
    DWORD pos = 2;
    AdpcmChannel state[2];
    for (DWORD c = 0; c < channels; ++c, pos += 2) {
        // The int16_t cast restores the sign: bytes 00 80 give -32768.
        state[c] = AdpcmChannel{int16_t(in[pos] | (in[pos + 1] << 8)), int32_t(ADPCM_INITIAL_INDEX)};
        if (!PutSample(out, room, &written, state[c].predictor)) break;
    }
    DWORD current = 0;
    DWORD alternate = channels - 1;  // 1 flips between the two channels, 0 keeps channel 0
    // False when the header samples did not all fit; the loop must then not run, as state[1] may
    // be unset.
    bool roomLeft = written == 2 * channels;
    for (; roomLeft && pos < inputLength; ++pos) {
        BYTE code = in[pos];
        AdpcmChannel& channel = state[current];
        if (code < 0x80) {
            DWORD step = ADPCM_STEPS[channel.index];
            // With predictor 1000, step 494 and shift 1, code 0x41 gives 1000 - (247 + 494) = 259.
            channel.predictor = AdpcmNextSample(channel.predictor, step, shift, code);
            roomLeft = PutSample(out, room, &written, channel.predictor);
            channel.index = Clamp(channel.index + ADPCM_INDEX_ADJUST[code & 0x1F], 0, 88);
        } else if (code == ADPCM_REPEAT) {
            channel.index = Clamp(channel.index - 1, 0, 88);
            roomLeft = PutSample(out, room, &written, channel.predictor);
        } else if (code == ADPCM_STEP_UP) {
            channel.index = Clamp(channel.index + 8, 0, 88);
            continue;
        } else if (code == ADPCM_STEP_DOWN) {
            channel.index = Clamp(channel.index - 8, 0, 88);
            continue;
        }
        // Codes above 0x82 write nothing but still pass the turn.
        current ^= alternate;
    }
    *outputLength = written;
    // Running out of room also ends here, with the samples that fitted.
    return DECODE_OK;
}

DecodeStatus AdpcmDecompressMono(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                        const char*) {
    return AdpcmDecompress(1, output, outputLength, input, inputLength);
}

DecodeStatus AdpcmDecompressStereo(void* output, DWORD* outputLength, const void* input,
                          DWORD inputLength, const char*) {
    return AdpcmDecompress(2, output, outputLength, input, inputLength);
}
