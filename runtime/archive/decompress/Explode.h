// The fixed code tables of the DCL implode format, shared by the explode
// decoder (Explode.cpp) and the implode encoder in tools/encoders. The
// decoder's entry points are declared in Compression.h.
#pragma once

#include "Win32/WinTypes.h"

inline constexpr DWORD IMPLODE_LITERAL_SYMBOLS = 256;
inline constexpr DWORD IMPLODE_LENGTH_SYMBOLS = 16;
inline constexpr DWORD IMPLODE_DISTANCE_SYMBOLS = 64;
inline constexpr DWORD IMPLODE_END_LENGTH = 519;    // the length that ends the data
inline constexpr DWORD IMPLODE_WINDOW_SIZE = 4096;  // output block and match window

// One code of a table: `length` bits to be read least significant bit first,
// already in stream order (the format sends canonical codes inverted, first
// bit = most significant bit of the code).
struct ImplodeCode {
    WORD bits;
    BYTE length;
};

struct ImplodeTables {
    ImplodeCode literal[IMPLODE_LITERAL_SYMBOLS];
    ImplodeCode length[IMPLODE_LENGTH_SYMBOLS];
    ImplodeCode distance[IMPLODE_DISTANCE_SYMBOLS];
};

// Built once, on first use, from the published code lengths; thread-safe. A
// table that cannot be built is a fatal error.
const ImplodeTables& ImplodeCodeTables();

// Builds the codes of `count` symbols from run-length coded code lengths (each
// byte (repeat - 1) << 4 | length). False, leaving codes alone, when the runs
// do not give exactly `count` symbols or give one a length of 0 or above 13.
bool ImplodeBuildCodes(const BYTE* runs, DWORD runCount, ImplodeCode* codes, DWORD count);

// Match length of symbol i: base[i] + the next extra[i] raw bits.
extern const WORD IMPLODE_LENGTH_BASE[IMPLODE_LENGTH_SYMBOLS];
extern const BYTE IMPLODE_LENGTH_EXTRA[IMPLODE_LENGTH_SYMBOLS];
