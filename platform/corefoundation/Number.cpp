/*
 * Holds a number as either a 64-bit integer or a double and converts it to the type a caller asks
 * for. KindOf reduces a type code to a family and a byte width, and both creation and reading are
 * driven by that pair. Reading reports whether the value survived unchanged, and on a loss it
 * still stores the nearest fit. The two boolean constants live here as static objects that are
 * compared by identity.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/corefoundation/Object.h"

using namespace cf_internal;

namespace {

struct Kind {
    bool known;
    bool isFloat;
    size_t size;  // bytes
};

// Types of the same width share one entry, so the rest of the code handles four integer widths and
// two real ones. An unknown code gives known = false, which callers must test before using size.
Kind KindOf(CFNumberType type) {
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return {true, false, 1};
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return {true, false, 2};
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return {true, false, 4};
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType: return {true, false, 8};
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return {true, true, 4};
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return {true, true, 8};
    default: return {false, false, 0};
    }
}

int64_t ReadInteger(const void* p, size_t size) {
    switch (size) {
    // Copying with memcpy puts no alignment demand on the caller's pointer, and the signed local
    // extends the sign: the byte 0xFF becomes -1.
    case 1: { int8_t v; memcpy(&v, p, 1); return v; }
    case 2: { int16_t v; memcpy(&v, p, 2); return v; }
    case 4: { int32_t v; memcpy(&v, p, 4); return v; }
    default: { int64_t v; memcpy(&v, p, 8); return v; }
    }
}

void WriteInteger(void* p, size_t size, int64_t value) {
    switch (size) {
    case 1: { int8_t v = int8_t(value); memcpy(p, &v, 1); break; }
    case 2: { int16_t v = int16_t(value); memcpy(p, &v, 2); break; }
    case 4: { int32_t v = int32_t(value); memcpy(p, &v, 4); break; }
    default: memcpy(p, &value, 8); break;
    }
}

// The width of 8 is split off because shifting a signed 1 by 63 and subtracting would leave the
// int64_t range. For size 1 the pair gives -128 and 127.
int64_t MinimumOf(size_t size) { return size >= 8 ? INT64_MIN : -(int64_t(1) << (size * 8 - 1)); }
int64_t MaximumOf(size_t size) { return size >= 8 ? INT64_MAX : (int64_t(1) << (size * 8 - 1)) - 1; }

// The real cut to an integer of size bytes, clamped; exact tells whether nothing was lost.
int64_t IntegerFromReal(double real, size_t size, bool* exact) {
    if (std::isnan(real)) {
        *exact = false;
        return 0;
    }
    const double low = double(MinimumOf(size));
    const double high = double(MaximumOf(size));
    int64_t value;
    // Clamping comes before the cast because casting a double outside the int64_t range is
    // undefined. With size 1, 300.7 gives 127 and 2.9 gives 2, both inexact. For size 8, high
    // rounds up to 2^63, so whatever reaches the cast fits.
    if (real <= low) value = MinimumOf(size);
    else if (real >= high) value = MaximumOf(size);
    else value = int64_t(std::trunc(real));
    *exact = double(value) == real && !(size >= 8 && real >= 9223372036854775807.0);
    return value;
}

// Numbers compare by value; an integer and a real with the same value are equal.
int CompareValues(const __CFNumber& a, const __CFNumber& b) {
    if (!a.isFloat && !b.isFloat) return a.integer < b.integer ? -1 : a.integer > b.integer;
    // Where long double has a 64-bit mantissa, the integer 2^53 + 1 stays distinct from the real
    // 2^53; a plain double would merge them.
    const long double x = a.isFloat ? a.real : (long double)a.integer;
    const long double y = b.isFloat ? b.real : (long double)b.integer;
    return x < y ? -1 : x > y;
}

__CFBoolean g_true(true);
__CFBoolean g_false(false);

}  // namespace

const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

bool __CFNumber::Equals(const Object& other) const {
    const auto& o = static_cast<const __CFNumber&>(other);
    // NaN never equals itself under ==, so it is handled apart: two NaN objects count as equal,
    // and NaN equals no other number.
    if ((isFloat && std::isnan(real)) || (o.isFloat && std::isnan(o.real))) return isFloat && o.isFloat && std::isnan(real) && std::isnan(o.real);
    return CompareValues(*this, o) == 0;
}

CFHashCode __CFNumber::Hash() const {
    if (!isFloat) return CFHashCode(integer);
    bool exact = false;
    // A real with a whole value must hash like the integer it equals, so 3.0 and 3 both hash to 3.
    // Only reals without an exact 64-bit integer form are hashed by their bytes.
    const int64_t whole = IntegerFromReal(real, 8, &exact);
    return exact ? CFHashCode(whole) : HashBytes(&real, sizeof real);
}

CFTypeID CFNumberGetTypeID() { return kNumberTypeID; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    const Kind kind = KindOf(theType);
    if (!kind.known || valuePtr == nullptr) return nullptr;
    auto* n = new __CFNumber;
    n->type = theType;
    n->isFloat = kind.isFloat;
    if (kind.isFloat && kind.size == 4) {
        float v;
        memcpy(&v, valuePtr, 4);
        n->real = v;
    } else if (kind.isFloat) {
        memcpy(&n->real, valuePtr, 8);
    } else {
        n->integer = ReadInteger(valuePtr, kind.size);
    }
    return n;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    const __CFNumber* n = As<__CFNumber>(number, kNumberTypeID);
    const Kind kind = KindOf(theType);
    // A result of 0 covers two cases: bad arguments, where nothing is written, and a lossy
    // conversion, where valuePtr is still filled.
    if (n == nullptr || !kind.known || valuePtr == nullptr) return 0;
    bool exact = true;
    if (kind.isFloat) {
        const double value = n->isFloat ? n->real : double(n->integer);
        // INT64_MAX turns into 2^63 as a double, and casting that back would overflow, so the
        // range test must come before the round trip.
        if (!n->isFloat) exact = value < 9223372036854775807.0 && int64_t(value) == n->integer;
        if (kind.size == 4) {
            const float f = float(value);
            // A stored 0.1 read as a float returns 0 because widening the float does not restore
            // the double. NaN is let through since it fails any equality test.
            exact = exact && (double(f) == value || std::isnan(value));
            memcpy(valuePtr, &f, 4);
        } else {
            memcpy(valuePtr, &value, 8);
        }
        return exact ? 1 : 0;
    }
    int64_t value;
    if (n->isFloat) {
        value = IntegerFromReal(n->real, kind.size, &exact);
    } else {
        value = n->integer;
        // Reading 300 as an 8-bit integer stores 127 and returns 0, so WriteInteger never has to
        // narrow a value that does not fit.
        if (value < MinimumOf(kind.size)) value = MinimumOf(kind.size), exact = false;
        if (value > MaximumOf(kind.size)) value = MaximumOf(kind.size), exact = false;
    }
    WriteInteger(valuePtr, kind.size, value);
    return exact ? 1 : 0;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
    const __CFNumber* n = As<__CFNumber>(number, kNumberTypeID);
    return n != nullptr && n->isFloat ? 1 : 0;
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    const __CFNumber* n = As<__CFNumber>(number, kNumberTypeID);
    return n == nullptr ? 0 : n->type;
}

CFTypeID CFBooleanGetTypeID() { return kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    const __CFBoolean* b = As<__CFBoolean>(boolean, kBooleanTypeID);
    return b != nullptr && b->value ? 1 : 0;
}
