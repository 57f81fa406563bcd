// The status codes of the decoders, one type for all. DECODE_OK is success
// for every one; the failures of each decoder lie in a range of their own, so
// that a code names the decoder it came from. The zlib method returns zlib's
// own codes, which are negative.
#pragma once

#include <cstdint>

typedef int32_t DecodeStatus;

inline constexpr DecodeStatus DECODE_OK = 0;

// Explode (1 to 255; the values are the format's own).
inline constexpr DecodeStatus EXPLODE_WRITE_REFUSED = 1;      // the write callback refused the output
inline constexpr DecodeStatus EXPLODE_INPUT_ENDED = 2;        // the stream ended before its end code
inline constexpr DecodeStatus EXPLODE_BAD_DISTANCE = 253;     // a match reaching before the start of the output
inline constexpr DecodeStatus EXPLODE_BAD_DICTIONARY = 254;   // dictionary byte not 4, 5 or 6
inline constexpr DecodeStatus EXPLODE_BAD_LITERAL_MODE = 255; // literal mode byte above 1

// Huffman (0x100 to 0x1FF).
inline constexpr DecodeStatus HUFFMAN_INPUT_ENDED = 0x101;  // the bit stream ended inside a symbol
inline constexpr DecodeStatus HUFFMAN_BAD_TYPE = 0x102;     // compression type above 8
inline constexpr DecodeStatus HUFFMAN_BAD_SYMBOL = 0x103;   // an escape of a byte already in the tree, or an unsound tree

// ADPCM (0x200 to 0x2FF).
inline constexpr DecodeStatus ADPCM_TRUNCATED = 0x201;  // the unit ends inside its header
