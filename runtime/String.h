// The library's 8-bit string functions. Every function that writes takes the
// destination's full size in bytes (terminator included) and always leaves a
// terminated string that fits; a null pointer argument sets the library
// last-error code 87 and gives the documented null result instead of crashing.
#pragma once

#include <cstdarg>

#include "Win32/WinTypes.h"

// Pass as size when the destination's room is guaranteed by the caller: no
// terminator is forced at the end of the (unknown) buffer.
inline constexpr DWORD STRING_UNBOUNDED = 0x7FFFFFFF;

// Copies src into dst; returns the length of dst afterwards (size - 1 when cut).
DWORD StringCopy(char* dst, const char* src, DWORD size);
// Appends src to the text in dst; returns the length of dst afterwards.
DWORD StringAppend(char* dst, const char* src, DWORD size);
// printf into dst; returns the length the complete output has (larger than
// size - 1 when the output was cut), or size - 1 when the formatter failed.
DWORD StringFormat(char* dst, DWORD size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
DWORD StringFormatV(char* dst, DWORD size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

DWORD StringLength(const char* s);
// A copy in a block from MemoryAlloc; free it with MemoryFree.
char* StringDuplicate(const char* src);

// The terminator is never found: searching for 0 gives null.
const char* StringFindChar(const char* s, int c);
char* StringFindChar(char* s, int c);
const char* StringFindLastChar(const char* s, int c);
char* StringFindLastChar(char* s, int c);
// An empty sub matches at the start of a non-empty s; an empty s gives null.
const char* StringFindSubstring(const char* s, const char* sub);
char* StringFindSubstring(char* s, const char* sub);

// Bounded byte comparison of at most count characters (< 0, 0, > 0). A null
// argument sorts first (both null: 0). A count of 0 or below compares nothing.
int StringCompare(const char* a, const char* b, int32_t count);
// Case-insensitive bounded comparison; -1, 0 or 1. Bytes from 0x80 up sort
// before ASCII (they compare as signed characters).
int StringCompareNoCase(const char* a, const char* b, int32_t count);

// Hash of a name that ignores letter case and '/' versus '\\' separators; only
// the first 1023 characters count. s must not be null.
DWORD StringHash(const char* s);
