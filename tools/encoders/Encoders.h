// Encoders for every compression method the archive reader decodes, and the
// builder of one stored unit the way the reader undoes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> ByteVector;

struct UnitOptions {
    int huffmanType = 0;              // 0..8: weight row of the adaptive Huffman method
    int adpcmShift = 2;               // shift byte of ADPCM units
    int implodeLiteralMode = 0;       // 0: raw 8-bit literals, 1: coded literals
    unsigned implodeDictionary = 4096;  // 1024, 2048 or 4096
    int zlibLevel = 9;                // 0..9
};

// Stored form of one sector (or single unit) of a file flagged multi-method:
// the mask byte followed by the data of the last method applied, or the data
// itself when that would not be smaller. Methods are applied in the order
// ADPCM mono/stereo, Huffman, zlib, implode; ADPCM is left out of a unit whose
// length it cannot represent (odd length), and the mask byte then tells.
// `decoded` (optional) receives what the reader gets back, which differs from
// `data` only where ADPCM (lossy) was applied. Every unit is checked by
// decoding it before it is returned.
// false with `error` set for a mask with unknown bits, both ADPCM bits, or
// options out of range.
bool EncodeUnit(uint8_t mask, const uint8_t* data, size_t size, const UnitOptions& options,
                ByteVector& stored, ByteVector* decoded, std::string* error);

// Stored form of one sector (or single unit) of a file flagged DCL implode: the
// implode stream, or the data itself when that would not be smaller.
bool EncodeImplodeUnit(const uint8_t* data, size_t size, const UnitOptions& options,
                       ByteVector& stored, std::string* error);

// The single methods. Each appends its stream to `out`.

// zlib stream (RFC 1950) through zlib's deflate.
bool ZlibCompress(const uint8_t* data, size_t size, int level, ByteVector& out);

// Adaptive Huffman stream of type 0..8, end symbol included.
bool HuffmanCompress(int type, const uint8_t* data, size_t size, ByteVector& out);

// ADPCM unit of 16-bit little-endian samples (size must be even), one or two
// channels interleaved. `reconstructed` (optional) receives the samples the
// decoder will produce.
bool AdpcmCompress(int channels, int shift, const uint8_t* data, size_t size, ByteVector& out,
                   ByteVector* reconstructed);

// DCL implode stream: literal mode 0 or 1, dictionary 1024, 2048 or 4096 bytes.
bool Implode(int literalMode, unsigned dictionarySize, const uint8_t* data, size_t size,
             ByteVector& out);
