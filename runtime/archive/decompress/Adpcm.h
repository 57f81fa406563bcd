// The ADPCM methods (mask bits 0x40 one channel, 0x80 two channels): a variant
// of IMA ADPCM producing 16-bit little-endian samples. The tables and the
// sample step are shared with the encoder in tools/encoders.
#pragma once

#include "Win32/WinTypes.h"
#include "runtime/archive/decompress/DecodeStatus.h"

inline constexpr DWORD ADPCM_STEP_COUNT = 89;
inline constexpr DWORD ADPCM_INITIAL_INDEX = 44;
inline constexpr BYTE ADPCM_REPEAT = 0x80;      // index - 1, the predictor again
inline constexpr BYTE ADPCM_STEP_UP = 0x81;     // index + 8, no sample, same channel next
inline constexpr BYTE ADPCM_STEP_DOWN = 0x82;   // index - 8, no sample, same channel next

extern const WORD ADPCM_STEPS[ADPCM_STEP_COUNT];
extern const int8_t ADPCM_INDEX_ADJUST[32];

// The magnitude a sample code (below 0x80) adds to or takes from the predictor.
inline int32_t AdpcmDelta(DWORD step, DWORD shift, BYTE code) {
    int32_t delta = shift < 32 ? int32_t(step >> shift) : 0;
    for (int bit = 0; bit < 6; ++bit)
        if (code & (1u << bit)) delta += int32_t(step >> bit);
    return delta;
}

// The predictor after a sample code: moved by the delta, held to 16 bits.
inline int32_t AdpcmNextSample(int32_t predictor, DWORD step, DWORD shift, BYTE code) {
    int32_t delta = AdpcmDelta(step, shift, code);
    int32_t sample = (code & 0x40) ? predictor - delta : predictor + delta;
    return sample < -32768 ? -32768 : sample > 32767 ? 32767 : sample;
}

/*  Unit layout:
 *    0  u8   not interpreted
 *    1  u8   shift
 *    2  i16  initial sample of each channel, channel 0 first
 *    then    one code byte per step
 */
// *outputLength: the room on entry, the bytes written on return. Returns an
// ADPCM_ status of DecodeStatus.h.
DecodeStatus AdpcmDecompress(DWORD channels, void* output, DWORD* outputLength, const void* input,
                    DWORD inputLength);
DecodeStatus AdpcmDecompressMono(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                        const char* fileName);
DecodeStatus AdpcmDecompressStereo(void* output, DWORD* outputLength, const void* input,
                          DWORD inputLength, const char* fileName);
