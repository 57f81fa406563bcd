// The zlib method (mask bit 0x02): one inflate of a zlib-wrapped stream with
// its allocation routed to the memory service.
#pragma once

#include "Win32/WinTypes.h"
#include "runtime/archive/decompress/DecodeStatus.h"

// 0 on success. Otherwise a zlib code (Z_DATA_ERROR for a stream that needs a
// dictionary or more input, Z_BUF_ERROR for one that needs more room). Either
// way *outputLength becomes the bytes produced.
DecodeStatus ZlibDecompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                   const char* fileName);
