/*
 * Builds immutable string objects from encoded bytes or UTF-16 units, and reads, converts and
 * compares them. Each string holds its text as UTF-16 units, which lengths, indexes, comparison
 * and hashing work on, plus a UTF-8 form made once at creation. Input goes through DecodeBytes or
 * straight into units and ends in MakeString; output goes through CFStringGetBytes, which asks
 * EncodeCharacter for one character at a time. The only shared state is the table of constant
 * strings, guarded by its own lock.
 */
#include <cstring>
#include <map>
#include <mutex>

#include "platform/corefoundation/Object.h"

using namespace cf_internal;

namespace {

const __CFString* AsString(CFStringRef s) { return As<__CFString>(s, kStringTypeID); }

// The UTF-8 form is made here, after the move, because EncodeUtf8 reads s->units. utf8Valid
// records whether that worked, and CFStringGetCStringPtr hands out the cached text only when it
// did. A later change to units would leave utf8 and the hash out of step.
CFStringRef MakeString(std::u16string units) {
    auto* s = new __CFString;
    s->units = std::move(units);
    s->utf8Valid = EncodeUtf8(s->units, &s->utf8);
    return s;
}

// The characters of bytes in a single-byte encoding; false when one does not
// belong to it.
bool DecodeSingleByte(const UInt8* bytes, size_t length, CFStringEncoding encoding, std::u16string* out) {
    // Latin-1 takes every byte value, as byte and unit number are the same there. The other
    // encodings sent here, Mac Roman included, take only 0x00 to 0x7F: byte 0xE9 becomes unit
    // 0x00E9 in Latin-1 and makes the call fail otherwise.
    const unsigned limit = encoding == kCFStringEncodingISOLatin1 ? 0x100 : 0x80;
    out->clear();
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] >= limit) return false;
        out->push_back(char16_t(bytes[i]));
    }
    return true;
}

// Fills out with the UTF-16 units of the bytes, or returns false for an encoding not listed or
// bytes that do not fit it. A leading byte order mark is dropped only when external is set;
// otherwise it stays part of the text.
bool DecodeBytes(const UInt8* bytes, size_t length, CFStringEncoding encoding, Boolean external,
                 std::u16string* out) {
    switch (encoding) {
    case kCFStringEncodingUTF8: {
        std::string text(reinterpret_cast<const char*>(bytes), length);
        if (external && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
        return DecodeUtf8(text, out);
    }
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
    case kCFStringEncodingISOLatin1: return DecodeSingleByte(bytes, length, encoding, out);
    case kCFStringEncodingUTF16: {
        // A unit is two bytes, so an odd count cannot be whole UTF-16. The bytes are copied in the
        // machine's own byte order, with memcpy because the source need not be aligned for
        // char16_t.
        if (length % 2 != 0) return false;
        out->resize(length / 2);
        if (length > 0) memcpy(out->data(), bytes, length);
        if (external && !out->empty() && (*out)[0] == 0xFEFF) out->erase(0, 1);
        return true;
    }
    default: return false;
    }
}

// The bytes of one character (one or two units at units[i]) in the encoding;
// false when the encoding cannot hold it.
bool EncodeCharacter(const std::u16string& units, size_t i, size_t end, CFStringEncoding encoding,
                     std::string* bytes, size_t* consumed) {
    *consumed = 1;
    const char16_t u = units[i];
    // A high surrogate counts as a pair only with a low one right after it and still inside the
    // range. With the range ending between the two halves, the high half stands alone.
    const bool pair = u >= 0xD800 && u <= 0xDBFF && i + 1 < end && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    switch (encoding) {
    case kCFStringEncodingUTF8: {
        // Half a pair is no character and has no UTF-8 form. A whole pair is encoded at once and
        // reports two units consumed, so the caller steps over both.
        if (u >= 0xD800 && u <= 0xDFFF && !pair) return false;
        std::u16string one(units, i, pair ? 2 : 1);
        *consumed = one.size();
        EncodeUtf8(one, bytes);
        return true;
    }
    // Units go out one by one, so both halves of a pair pass through on successive calls and no
    // unit is refused.
    case kCFStringEncodingUTF16:
        bytes->assign(reinterpret_cast<const char*>(&u), 2);
        return true;
    case kCFStringEncodingISOLatin1:
        if (u >= 0x100) return false;
        bytes->assign(1, char(u));
        return true;
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
        if (u >= 0x80) return false;
        bytes->assign(1, char(u));
        return true;
    default: return false;
    }
}

// Constant strings by the bytes of their C text. Entries are not removed, so equal text gives the
// same object for the life of the process.
struct ConstantStrings {
    std::mutex lock;
    std::map<std::string, __CFString*> byText;
};

}  // namespace

// The cast is unchecked: the caller must have made sure that other is a string too.
bool __CFString::Equals(const Object& other) const {
    return units == static_cast<const __CFString&>(other).units;
}

// Covers the same units that Equals compares, so equal strings have equal hashes.
CFHashCode __CFString::Hash() const { return HashBytes(units.data(), units.size() * sizeof(char16_t)); }

CFTypeID CFStringGetTypeID() { return kStringTypeID; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    if (cStr == nullptr) return nullptr;
    std::u16string units;
    if (!DecodeBytes(reinterpret_cast<const UInt8*>(cStr), strlen(cStr), encoding, 0, &units)) return nullptr;
    return MakeString(std::move(units));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
    // A null pointer is accepted with a count of zero, which gives an empty string.
    if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
    std::u16string units;
    if (!DecodeBytes(bytes, size_t(numBytes), encoding, isExternalRepresentation, &units)) return nullptr;
    return MakeString(std::move(units));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
    if (numChars < 0 || (chars == nullptr && numChars > 0)) return nullptr;
    std::u16string units;
    if (numChars > 0) units.assign(reinterpret_cast<const char16_t*>(chars), size_t(numChars));
    return MakeString(std::move(units));
}

// Strings do not change after creation, so a copy is the same object with one more reference,
// which the caller has to release.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
    return AsString(string) == nullptr ? nullptr : static_cast<CFStringRef>(CFRetain(string));
}

CFStringRef CFStringMakeConstantString(const char* cStr) {
    static ConstantStrings* constants = new ConstantStrings;
    if (cStr == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(constants->lock);
    // Looks up by content, not by address. A new key gets a null entry, which marks the text as
    // not yet built, and the reference lets the assignment below fill the table in place.
    __CFString*& entry = constants->byText[cStr];
    if (entry == nullptr) {
        std::u16string units;
        // Text that is not UTF-8 is read as Latin-1, which cannot fail, so every non-null cStr
        // yields a string.
        if (!DecodeUtf8(cStr, &units)) DecodeSingleByte(reinterpret_cast<const UInt8*>(cStr), strlen(cStr),
                                                        kCFStringEncodingISOLatin1, &units);
        entry = const_cast<__CFString*>(static_cast<const __CFString*>(MakeString(std::move(units))));
        // Set while the lock is held, so no other caller can take the entry from the table before
        // it is marked.
        entry->immortal = true;
    }
    return entry;
}

CFIndex CFStringGetLength(CFStringRef string) {
    const __CFString* s = AsString(string);
    return s == nullptr ? 0 : CFIndex(s->units.size());
}

UniChar CFStringGetCharacterAtIndex(CFStringRef string, CFIndex idx) {
    const __CFString* s = AsString(string);
    if (s == nullptr || idx < 0 || size_t(idx) >= s->units.size()) return 0;
    return s->units[size_t(idx)];
}

// Gives the whole string or nothing: on failure a usable buffer holds an empty C string. One byte
// is kept back for the terminator, so "abc" needs a bufferSize of 4; with 3, only two units
// convert and the call returns 0.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    const __CFString* s = AsString(string);
    if (buffer == nullptr || bufferSize <= 0) return 0;
    buffer[0] = '\0';
    if (s == nullptr) return 0;
    CFIndex used = 0;
    const CFIndex length = CFIndex(s->units.size());
    const CFIndex converted = CFStringGetBytes(string, CFRangeMake(0, length), encoding, 0, 0,
                                               reinterpret_cast<UInt8*>(buffer), bufferSize - 1, &used);
    if (converted != length) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[used] = '\0';
    return 1;
}

// The pointer belongs to the string and lasts only as long as it does. A null result is normal for
// other encodings, and the caller then has to convert with CFStringGetCString.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
    const __CFString* s = AsString(string);
    if (s == nullptr || encoding != kCFStringEncodingUTF8 || !s->utf8Valid) return nullptr;
    return s->utf8.c_str();
}

// Returns the number of units converted, not bytes; the byte count goes to usedBufLen. A null
// buffer only measures, and maxBufLen is then ignored. For the units of "aé" in UTF-8 the result
// is 2 and usedBufLen is 3.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding, UInt8 lossByte, Boolean,
                         UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
    const __CFString* s = AsString(string);
    if (usedBufLen != nullptr) *usedBufLen = 0;
    // The length is checked against what remains after location, so that adding two huge values
    // cannot overflow.
    if (s == nullptr || range.location < 0 || range.length < 0 ||
        size_t(range.location) > s->units.size() || size_t(range.length) > s->units.size() - size_t(range.location)) {
        return 0;
    }
    const size_t end = size_t(range.location + range.length);
    size_t i = size_t(range.location);
    CFIndex used = 0;
    std::string bytes;
    while (i < end) {
        size_t consumed = 1;
        if (!EncodeCharacter(s->units, i, end, encoding, &bytes, &consumed)) {
            // Without a loss byte, conversion stops at the first character that does not fit the
            // encoding. With one, that byte replaces a single unit, since consumed is still 1
            // after a refusal.
            if (lossByte == 0) break;
            bytes.assign(1, char(lossByte));
        }
        // Checked before copying, so a multi-byte character is written whole or not at all.
        if (buffer != nullptr && used + CFIndex(bytes.size()) > maxBufLen) break;
        if (buffer != nullptr) memcpy(buffer + used, bytes.data(), bytes.size());
        used += CFIndex(bytes.size());
        i += consumed;
    }
    if (usedBufLen != nullptr) *usedBufLen = used;
    return CFIndex(i - size_t(range.location));
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (length < 0) return kCFNotFound;
    // One unit needs at most three bytes. A surrogate pair takes four for its two units, which is
    // below the six allowed here.
    if (encoding == kCFStringEncodingUTF8) return length * 3;
    if (encoding == kCFStringEncodingUTF16) return length * 2;
    return length;
}

// Orders by unit value, with a null string before any other and two nulls equal. Folding covers
// only A to Z: "a" (97) sorts after "B" (66) as it stands, but before it once "B" is folded to 98.
// When one string begins the other, the shorter comes first.
CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2, CFOptionFlags compareOptions) {
    const __CFString* a = AsString(theString1);
    const __CFString* b = AsString(theString2);
    if (a == nullptr || b == nullptr) return a == b ? kCFCompareEqualTo : (a == nullptr ? kCFCompareLessThan : kCFCompareGreaterThan);
    const bool fold = (compareOptions & kCFCompareCaseInsensitive) != 0;
    const size_t n = std::min(a->units.size(), b->units.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = a->units[i], y = b->units[i];
        if (fold) {
            if (x >= 'A' && x <= 'Z') x = char16_t(x + 32);
            if (y >= 'A' && y <= 'Z') y = char16_t(y + 32);
        }
        if (x != y) return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    if (a->units.size() == b->units.size()) return kCFCompareEqualTo;
    return a->units.size() < b->units.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix) {
    const __CFString* s = AsString(theString);
    const __CFString* t = AsString(suffix);
    // The size check must come first, or the subtraction below would wrap around. An empty suffix
    // matches every string.
    if (s == nullptr || t == nullptr || t->units.size() > s->units.size()) return 0;
    return s->units.compare(s->units.size() - t->units.size(), t->units.size(), t->units) == 0 ? 1 : 0;
}
