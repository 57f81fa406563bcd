/*
 * Bounded copying, appending, formatting, searching, comparing and hashing of 8-bit strings, with
 * null arguments reported through the library's last error instead of being dereferenced. The
 * functions keep no state of their own; beyond that error code, results travel in return values
 * and the caller's buffers. Writers reserve one byte of the given size for the terminator. Hashing
 * first normalizes the name into a local buffer, then runs the byte hash over it.
 */
#include "runtime/String.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/common/ByteOrder.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"

namespace {

const char kStringSource[] = "String.cpp";
constexpr int32_t kDuplicateLine = 537;
constexpr DWORD kHashNameLimit = 1023;  // characters of a name that count for its hash

// FALSE is 0, so functions returning DWORD can pass this result straight on as their null result.
BOOL NullArgument() {
    ErrorSetLast(KERR_INVALID_PARAMETER);
    return FALSE;
}

// Relies on unsigned wraparound. Each line uses values the line before has just changed, so
// reordering steps or altering a shift changes every hash.
void Mix(DWORD& a, DWORD& b, DWORD& c) {
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

// The 1996 lookup2 hash of n bytes with initial value 0.
DWORD Lookup2(const unsigned char* k, DWORD n) {
    DWORD a = 0x9E3779B9, b = 0x9E3779B9, c = 0;
    DWORD left = n;
    for (; left >= 12; k += 12, left -= 12) {
        a += ReadLE32(k);
        b += ReadLE32(k + 4);
        c += ReadLE32(k + 8);
        Mix(a, b, c);
    }
    // Adding the length separates inputs whose tails differ only in trailing zero bytes. With n =
    // 14, one 12-byte block is mixed, c gains 14, and the switch enters at case 2 to add k[1] and
    // k[0] to a.
    c += n;
    // The tail: the low byte of c is taken by the length, so c's bytes start at 8.
    switch (left) {
    case 11: c += DWORD(k[10]) << 24; [[fallthrough]];
    case 10: c += DWORD(k[9]) << 16; [[fallthrough]];
    case 9: c += DWORD(k[8]) << 8; [[fallthrough]];
    case 8: b += DWORD(k[7]) << 24; [[fallthrough]];
    case 7: b += DWORD(k[6]) << 16; [[fallthrough]];
    case 6: b += DWORD(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += DWORD(k[3]) << 24; [[fallthrough]];
    case 3: a += DWORD(k[2]) << 16; [[fallthrough]];
    case 2: a += DWORD(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
    }
    Mix(a, b, c);
    return c;
}

// tolower needs an unsigned char value, as a negative char other than EOF is undefined there.
// Converting back to signed makes bytes from 0x80 up negative.
signed char LowerSigned(char c) {
    return static_cast<signed char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

DWORD StringCopy(char* dst, const char* src, DWORD size) {
    if (!dst || !src) return NullArgument();
    // Must come before the loop, where size - 1 would wrap for 0. Copying "hello" with size 4
    // stores "hel" and returns 3.
    if (size == 0) return 0;
    DWORD n = 0;
    while (n < size - 1 && src[n] != '\0') {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
    return n;
}

DWORD StringAppend(char* dst, const char* src, DWORD size) {
    if (!dst || !src) return NullArgument();
    if (size == 0) return 0;
    // Bounds the length scan below even if dst arrived without a terminator. Appending "def" to
    // "abc" with size 5 gives "abcd" and returns 4.
    if (size != STRING_UNBOUNDED) dst[size - 1] = '\0';
    DWORD length = StringLength(dst);
    if (length >= size - 1) return size - 1;
    for (; length < size - 1 && *src != '\0'; ++src) dst[length++] = *src;
    dst[length] = '\0';
    return length;
}

DWORD StringFormatV(char* dst, DWORD size, const char* format, va_list args) {
    if (!dst || !format) return NullArgument();
    if (size == 0) return 0;
    int written = std::vsnprintf(dst, size, format, args);
    if (written < 0) {
        dst[size - 1] = '\0';
        return size - 1;
    }
    // Formatting "12345" with size 4 stores "123" but returns 5, so a result of size or more means
    // the output was cut.
    return DWORD(written);
}

DWORD StringFormat(char* dst, DWORD size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    DWORD result = StringFormatV(dst, size, format, args);
    va_end(args);
    return result;
}

DWORD StringLength(const char* s) {
    if (!s) return NullArgument();
    return DWORD(std::strlen(s));
}

char* StringDuplicate(const char* src) {
    if (!src) {
        NullArgument();
        return nullptr;
    }
    size_t length = std::strlen(src);
    // The allocator takes 32-bit sizes; a longer text cannot be copied whole.
    if (length >= 0xFFFFFFFFu) {
        NullArgument();
        return nullptr;
    }
    char* copy = static_cast<char*>(MemoryAlloc(DWORD(length + 1), kStringSource, kDuplicateLine, 0));
    std::memcpy(copy, src, length + 1);
    return copy;
}

const char* StringFindChar(const char* s, int c) {
    if (!s) {
        NullArgument();
        return nullptr;
    }
    // Narrowed before the test, so 256 also counts as the terminator, which strchr would otherwise
    // find.
    char wanted = static_cast<char>(c);
    if (wanted == '\0') return nullptr;
    return std::strchr(s, wanted);
}

char* StringFindChar(char* s, int c) {
    return const_cast<char*>(StringFindChar(static_cast<const char*>(s), c));
}

const char* StringFindLastChar(const char* s, int c) {
    if (!s) {
        NullArgument();
        return nullptr;
    }
    char wanted = static_cast<char>(c);
    if (wanted == '\0') return nullptr;
    return std::strrchr(s, wanted);
}

char* StringFindLastChar(char* s, int c) {
    return const_cast<char*>(StringFindLastChar(static_cast<const char*>(s), c));
}

const char* StringFindSubstring(const char* s, const char* sub) {
    if (!s || !sub) {
        NullArgument();
        return nullptr;
    }
    // Without this, strstr would return s when both strings are empty.
    if (*s == '\0') return nullptr;
    return std::strstr(s, sub);
}

char* StringFindSubstring(char* s, const char* sub) {
    return const_cast<char*>(StringFindSubstring(static_cast<const char*>(s), sub));
}

int StringCompare(const char* a, const char* b, int32_t count) {
    if (!a || !b) {
        NullArgument();
        return (a ? 1 : 0) - (b ? 1 : 0);
    }
    // A negative count would become a huge size_t and lift the bound.
    if (count <= 0) return 0;
    return std::strncmp(a, b, size_t(count));
}

int StringCompareNoCase(const char* a, const char* b, int32_t count) {
    if (!a || !b) {
        NullArgument();
        return (a ? 1 : 0) - (b ? 1 : 0);
    }
    for (int32_t i = 0; i < count; ++i) {
        signed char x = LowerSigned(a[i]);
        signed char y = LowerSigned(b[i]);
        if (x < y) return -1;
        if (x > y) return 1;
        // x equals y here, so 0 means both strings ended together; going on would read past their
        // terminators.
        if (x == 0) return 0;
    }
    return 0;
}

DWORD StringHash(const char* s) {
    if (!s) {
        NullArgument();
        return 0;
    }
    unsigned char normalized[kHashNameLimit];
    DWORD n = 0;
    for (; n < kHashNameLimit && s[n] != '\0'; ++n) {
        unsigned char c = static_cast<unsigned char>(s[n]);
        if (c == '/') c = '\\';
        else if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        normalized[n] = c;
    }
    return Lookup2(normalized, n);
}
