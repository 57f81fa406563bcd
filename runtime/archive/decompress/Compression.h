// Decoding of the compressed units of archive files.
//
// A file flagged multi-method stores, in front of each compressed unit, a mask
// byte naming the methods that were applied; Decompress undoes them in a fixed
// order (implode, zlib, Huffman, ADPCM stereo, ADPCM mono), passing the data
// through a shared work buffer. A file flagged DCL implode is decoded by
// Explode alone (ExplodeBuffer for a unit held in memory).
#pragma once

#include "Win32/WinTypes.h"
#include "runtime/archive/decompress/DecodeStatus.h"

// Method bits of a multi-method unit's mask byte.
#define COMPRESSION_HUFFMAN 0x01
#define COMPRESSION_ZLIB 0x02
#define COMPRESSION_IMPLODE 0x08
#define COMPRESSION_ADPCM_MONO 0x40
#define COMPRESSION_ADPCM_STEREO 0x80
#define COMPRESSION_KNOWN_METHODS 0xCB

// Undoes one multi-method unit.
//   output/outputLength: on entry *outputLength is the room; on return the
//     number of bytes produced.
//   input/inputLength: the stored unit, mask byte first.
//   fileName: names the file in reports; may be null.
// Returns TRUE on success. FALSE with last error 87 for missing arguments, an
// empty input or a room smaller than the input; FALSE without a last error for
// a mask with unknown bits or a method that failed on damaged data (then
// *outputLength is what that method produced). A unit whose length equals the
// room is stored: it is copied unchanged.
BOOL Decompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                const char* fileName);

// Frees the shared work buffer (library shutdown). A buffer still in use is
// freed when its holder gives it back.
void CompressionShutdown();

// What the shared work buffer has done since start-up; for diagnostics and tests.
struct CompressionStats {
    DWORD workBufferSize;  // bytes of the shared buffer now allocated (0 while one holds it)
    DWORD sharedUses;      // decodes that used the shared buffer
    DWORD privateUses;     // decodes that found it held and used a private one
};
void CompressionGetStats(CompressionStats* stats);

// Hands the decoder its next piece of input: sets *data and returns its length;
// 0 means the input is used up.
typedef DWORD (*ExplodeReadCallback)(void* context, const BYTE** data);
// Takes size bytes of output; FALSE refuses them and stops the decoder.
typedef BOOL (*ExplodeWriteCallback)(void* context, const BYTE* data, DWORD size);

// The DCL implode decoder. Output goes to the write callback in blocks of 4096
// bytes and the rest at the end. Returns one of the EXPLODE_ codes.
DecodeStatus Explode(ExplodeReadCallback read, void* readContext, ExplodeWriteCallback write,
              void* writeContext);

// Explodes one stored unit held in memory into output, whose room is
// *outputLength on entry; on return *outputLength is the number of bytes
// written. Runs under the process-wide implode lock. Returns an EXPLODE_ code;
// output that would exceed the room gives EXPLODE_WRITE_REFUSED.
DecodeStatus ExplodeBuffer(void* output, DWORD* outputLength, const void* input, DWORD inputLength);
