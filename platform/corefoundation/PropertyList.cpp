// Property lists: XML through pugixml, binary in BinaryPropertyList.cpp.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <plist version="1.0">
//   <dict><key>name</key><string>value</string> ... </dict>
//   </plist>
//
// Values: string, integer (64-bit decimal), real, true, false, data (base64),
// date (YYYY-MM-DDTHH:MM:SSZ), array, dict. Anything else makes the whole
// list unreadable rather than silently dropped.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/corefoundation/BinaryPropertyList.h"
#include "platform/corefoundation/Object.h"

using namespace cf_internal;

namespace {

constexpr int kMaxDepth = 256;  // hostile nesting ends here instead of the stack

// Whether XML 1.0 can carry the code point at all, raw or as a reference.
bool IsXmlCharacter(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// U+20AC becomes E2 82 AC. The range is not checked here; DecodeCharacterData passes only code
// points that ReferencedCharacter has accepted.
void AppendUtf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
        *out += char(c);
    } else if (c < 0x800) {
        *out += char(0xC0 | (c >> 6));
        *out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += char(0xE0 | (c >> 12));
        *out += char(0x80 | ((c >> 6) & 0x3F));
        *out += char(0x80 | (c & 0x3F));
    } else {
        *out += char(0xF0 | (c >> 18));
        *out += char(0x80 | ((c >> 12) & 0x3F));
        *out += char(0x80 | ((c >> 6) & 0x3F));
        *out += char(0x80 | (c & 0x3F));
    }
}

// The code point of a character reference's digits ("#65", "#x41"); false
// for anything that names no character XML can hold ("#0" among them).
bool ReferencedCharacter(const std::string& name, uint32_t* c) {
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    const size_t first = hex ? 2 : 1;
    // At least one digit is required, and eight at most keep the value inside 32 bits: the largest
    // are 0xFFFFFFFF in hex and 99999999 in decimal.
    if (first >= name.size() || name.size() - first > 8) return false;
    uint32_t value = 0;
    for (size_t i = first; i < name.size(); ++i) {
        const char d = name[i];
        int digit = d >= '0' && d <= '9' ? d - '0' : -1;
        if (hex && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
        if (hex && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
        if (digit < 0) return false;
        // For "#x41" the value goes from 4 to 4 * 16 + 1 = 65, the letter A.
        value = value * (hex ? 16 : 10) + uint32_t(digit);
    }
    *c = value;
    return IsXmlCharacter(value);
}

// Character data with its references resolved; false for a reference that
// is unknown or names a character XML cannot hold.
bool DecodeCharacterData(const char* raw, std::string* out) {
    // Appends without clearing, because ElementText calls this once for each run of text. It
    // expects references still in their raw form, which is why the document is parsed without
    // parse_escapes.
    for (const char* p = raw; *p != '\0'; ++p) {
        if (*p != '&') {
            *out += *p;
            continue;
        }
        const char* end = strchr(p, ';');
        // A bare ampersand with no semicolon after it is malformed XML, so the text is refused
        // instead of being taken literally.
        if (end == nullptr) return false;
        const std::string name(p + 1, size_t(end - p - 1));
        uint32_t c = 0;
        if (name == "lt") *out += '<';
        else if (name == "gt") *out += '>';
        else if (name == "amp") *out += '&';
        else if (name == "apos") *out += '\'';
        else if (name == "quot") *out += '"';
        else if (ReferencedCharacter(name, &c)) AppendUtf8(out, c);
        else return false;
        // Leaves p on the semicolon; the loop's own increment then steps past it.
        p = end;
    }
    return true;
}

// Whether XML 1.0 can hold the UTF-8 text: no control character but tab,
// line feed and carriage return, no U+FFFE or U+FFFF (surrogates never pass
// the strict UTF-8 of the strings).
bool XmlCanHold(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        // U+FFFE is EF BF BE and U+FFFF is EF BF BF in UTF-8. Masking off the last bit matches
        // both with one comparison.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
            return false;
    }
    return true;
}

// The text of an element: its character data with references resolved, and
// CDATA sections as they are; comments ignored. False for text that is no
// XML 1.0 (a reference such as "&#0;", a raw control character): a damaged
// list, not a value to cut short.
bool ElementText(const pugi::xml_node& node, std::string* text) {
    text->clear();
    // A comment or a CDATA section splits the text into several nodes, so the pieces are joined:
    // "ab", a comment and "cd" give "abcd".
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata && !DecodeCharacterData(child.value(), text)) return false;
        if (child.type() == pugi::node_cdata) *text += child.value();
    }
    // Checked on the joined result, so raw control characters are caught in CDATA as well as in
    // ordinary text.
    return XmlCanHold(*text);
}

bool HasElementChildren(const pugi::xml_node& node) {
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_element) return true;
    }
    return false;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Blank text must end here, since the substr arithmetic below needs a first and a last visible
    // character.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool ParseInteger(const std::string& raw, int64_t* value) {
    const std::string text = Trimmed(raw);
    if (text.empty()) return false;
    // strtoll reports overflow only through errno and never resets it, so a stale value would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    // The whole text must be consumed: "12abc" stops at the a, and "0x10" stops at the x because
    // the base is fixed at ten.
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

bool ParseReal(const std::string& raw, double* value) {
    const std::string text = Trimmed(raw);
    if (text.empty()) return false;
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    // strtod also understands the words nan and infinity with a sign, so the special values
    // FormatReal writes can be read back.
    return end != text.c_str() && *end == '\0';
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects six bits per character and emits a byte whenever eight are ready. "TWE=" gives 19, 22
// and 4: after two characters 12 bits yield 77, after the third 10 bits yield 97, and the two bits
// left over are dropped. The output is appended to, so the caller passes an empty vector.
bool DecodeBase64(const std::string& text, std::vector<UInt8>* out) {
    uint32_t bits = 0;
    int count = 0;
    bool padding = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const int v = Base64Value(c);
        // Once an equals sign has been seen, only more of them or white space may follow.
        if (v < 0 || padding) return false;
        bits = bits << 6 | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Old bits remain above the new byte; the cast to UInt8 cuts them off, so bits never
            // needs masking.
            out->push_back(UInt8(bits >> count));
        }
    }
    return true;
}

std::string EncodeBase64(const std::vector<UInt8>& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Packs up to three bytes into 24 bits, with zeros for the missing ones. The bytes 77 and
        // 97 give "TWE=", where the equals sign marks the one missing byte.
        const uint32_t n = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// A date the writer could not write again (year 0 or below, or past 9999 once
// the fields are normalized) makes the list unreadable, as any other bad value:
// read, it would make every later write of the list fail.
bool ParseDate(const std::string& raw, CFAbsoluteTime* at) {
    const std::string text = Trimmed(raw);
    int y, mo, d, h, mi, s;
    char zone = 0;
    // All seven conversions must succeed and the last character read must be Z, so a date with a
    // numeric offset or without a zone is refused.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &zone) != 7 || zone != 'Z') {
        return false;
    }
    // tm counts years from 1900 and months from 0. "2001-01-01T00:00:00Z" becomes year 101, month
    // 0, day 1; timegm reads it as UTC whatever the local zone is, and the result is 0.
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    *at = double(timegm(&t)) - kCFAbsoluteTimeIntervalSince1970;
    return DateIsWritable(*at);
}

// False for an instant outside the years 1 to 9999, which the four-digit
// year of the format cannot hold (and a list that cannot be read back).
bool FormatDate(CFAbsoluteTime at, std::string* text) {
    // Must come before the cast to time_t, because a NaN or a huge double has no defined integer
    // value.
    if (!DateIsWritable(at)) return false;
    // The format has no fractions of a second. floor moves to the start of the second on both
    // sides of the epoch, so 1.9 and 1.0 are written alike and -0.5 goes to the second before.
    const double unixSeconds = std::floor(at + kCFAbsoluteTimeIntervalSince1970);
    const time_t t = time_t(unixSeconds);
    tm u{};
    if (gmtime_r(&t, &u) == nullptr) return false;
    char buffer[80];  // room for any int the compiler cannot rule out
    snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
             u.tm_hour, u.tm_min, u.tm_sec);
    *text = buffer;
    return true;
}

// Declared ahead because arrays and dictionaries recurse through it. The result is a reference the
// caller owns, or null when the element or anything inside it is bad.
CFTypeRef ParseValue(const pugi::xml_node& node, bool mutableContainers, int depth);

CFTypeRef ParseArray(const pugi::xml_node& node, bool mutableContainers, int depth) {
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        // On failure AppendOrRelease has already released the array, so returning null leaks
        // nothing and must not release it again.
        if (!AppendOrRelease(array, ParseValue(child, mutableContainers, depth + 1))) return nullptr;
    }
    return Sealed(array, mutableContainers);
}

CFTypeRef ParseDictionary(const pugi::xml_node& node, bool mutableContainers, int depth) {
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Doubles as the parser's state: null means a key element must come next, and non-null means
    // its value must. The reference is owned here until the pair is stored.
    CFStringRef key = nullptr;
    bool failed = false;
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (key == nullptr) {
            if (strcmp(child.name(), "key") != 0 || HasElementChildren(child)) {
                // Failures leave the loop with break, so that the code after it can release the
                // pending key and the dictionary in one place.
                failed = true;
                break;
            }
            std::string text;
            key = ElementText(child, &text) ? CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8)
                                            : nullptr;
            if (key == nullptr) {
                failed = true;
                break;
            }
            continue;
        }
        CFTypeRef value = ParseValue(child, mutableContainers, depth + 1);
        if (value == nullptr) {
            failed = true;
            break;
        }
        // The dictionary was created with the CFType callbacks, which retain both parts, so the
        // local references are released right after. A repeated key replaces the earlier value.
        CFDictionarySetValue(dict, key, value);
        CFRelease(value);
        CFRelease(key);
        key = nullptr;
    }
    // Also reached when a value failed to parse, since key is still held at that point.
    if (key != nullptr) {  // a key without a value
        CFRelease(key);
        failed = true;
    }
    if (failed) {
        CFRelease(dict);
        return nullptr;
    }
    return Sealed(dict, mutableContainers);
}

CFTypeRef ParseValue(const pugi::xml_node& node, bool mutableContainers, int depth) {
    // The top value has depth 0 and each container adds one, so a value at depth 256 is read and
    // one at 257 makes the whole list fail.
    if (depth > kMaxDepth) return nullptr;
    const std::string name = node.name();
    // Containers are handled before the text is collected, because the check below refuses element
    // children. Stray text between their items is skipped.
    if (name == "dict") return ParseDictionary(node, mutableContainers, depth);
    if (name == "array") return ParseArray(node, mutableContainers, depth);
    std::string text;
    if (HasElementChildren(node) || !ElementText(node, &text)) return nullptr;
    // Passing a C string cuts nothing off, because ElementText has refused any text that could
    // hold a zero character.
    if (name == "string") return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    // The boolean constants are immortal, so they can be returned without a retain; the caller's
    // later release has no effect on them.
    if (name == "true") return kCFBooleanTrue;
    if (name == "false") return kCFBooleanFalse;
    if (name == "integer") {
        int64_t v = 0;
        return ParseInteger(text, &v) ? CFNumberCreate(nullptr, kCFNumberSInt64Type, &v) : nullptr;
    }
    if (name == "real") {
        double v = 0;
        return ParseReal(text, &v) ? CFNumberCreate(nullptr, kCFNumberFloat64Type, &v) : nullptr;
    }
    if (name == "data") {
        std::vector<UInt8> bytes;
        // An empty element gives an empty vector whose pointer may be null, which CFDataCreate
        // accepts for length 0.
        return DecodeBase64(text, &bytes) ? CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size())) : nullptr;
    }
    if (name == "date") {
        CFAbsoluteTime at = 0;
        return ParseDate(text, &at) ? CFDateCreate(nullptr, at) : nullptr;
    }
    return nullptr;
}

std::string FormatReal(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
    char text[40];
    // Seventeen significant digits are enough for a double to read back as the same value; 0.1 is
    // written as 0.10000000000000001.
    snprintf(text, sizeof text, "%.17g", v);
    return text;
}

bool WriteValue(pugi::xml_node parent, CFTypeRef value, int depth);

bool WriteDictionary(pugi::xml_node node, const __CFDictionary* dict, int depth) {
    // Holds copies of the key text but only borrowed values, which the dictionary keeps alive
    // during the write.
    std::vector<std::pair<std::string, CFTypeRef>> entries;
    for (const auto& [key, value] : dict->entries) {
        const __CFString* k = As<__CFString>(key, kStringTypeID);
        // The order matters: utf8 may be read only once StringIsWritable has confirmed that it is
        // valid. A key that is no string fails the whole write.
        if (k == nullptr || !StringIsWritable(k) || !XmlCanHold(k->utf8)) return false;
        entries.emplace_back(k->utf8, value);
    }
    // Sorting makes the output independent of insertion order. The comparison is by byte, so "Z"
    // comes before "a".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : entries) {
        node.append_child("key").text().set(key.c_str());
        // A failure leaves a half-built tree behind; CFPropertyListCreateData then returns null
        // and discards the document without saving it.
        if (!WriteValue(node, value, depth + 1)) return false;
    }
    return true;
}

bool WriteValue(pugi::xml_node parent, CFTypeRef value, int depth) {
    // Uses the same limit and count as ParseValue, so nesting accepted here can also be read back.
    if (value == nullptr || depth > kMaxDepth) return false;
    switch (CFGetTypeID(value)) {
    case kStringTypeID: {
        const __CFString* s = As<__CFString>(value, kStringTypeID);
        if (!StringIsWritable(s) || !XmlCanHold(s->utf8)) return false;
        parent.append_child("string").append_child(pugi::node_pcdata).set_value(s->utf8.c_str());
        return true;
    }
    case kNumberTypeID: {
        // The switch has already matched the type ID, so As cannot return null in these cases.
        const __CFNumber* n = As<__CFNumber>(value, kNumberTypeID);
        const std::string text = n->isFloat ? FormatReal(n->real) : std::to_string(n->integer);
        parent.append_child(n->isFloat ? "real" : "integer").text().set(text.c_str());
        return true;
    }
    case kBooleanTypeID:
        parent.append_child(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false");
        return true;
    case kDataTypeID:
        parent.append_child("data").text().set(EncodeBase64(As<__CFData>(value, kDataTypeID)->bytes).c_str());
        return true;
    case kDateTypeID: {
        std::string text;
        if (!FormatDate(As<__CFDate>(value, kDateTypeID)->at, &text)) return false;
        parent.append_child("date").text().set(text.c_str());
        return true;
    }
    case kArrayTypeID: {
        pugi::xml_node node = parent.append_child("array");
        for (const void* item : As<__CFArray>(value, kArrayTypeID)->values) {
            if (!WriteValue(node, item, depth + 1)) return false;
        }
        return true;
    }
    case kDictionaryTypeID:
        return WriteDictionary(parent.append_child("dict"), As<__CFDictionary>(value, kDictionaryTypeID), depth);
    // Other object types, such as URLs or time zones, have no property list form and fail the
    // write.
    default: return false;
    }
}

struct StringWriter : pugi::xml_writer {
    std::string text;
    // pugixml may hand over its output in several chunks, so each call appends.
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

}  // namespace

namespace cf_internal {

// Shared by reading and writing so that both accept the same range. Flooring first keeps the last
// fraction of a second of year 9999 inside, and the end is exclusive. NaN fails both comparisons
// and is refused.
bool DateIsWritable(CFAbsoluteTime at) {
    const double unixSeconds = std::floor(at + kCFAbsoluteTimeIntervalSince1970);
    constexpr double kFirst = -62135596800.0;  // 0001-01-01T00:00:00Z
    constexpr double kEnd = 253402300800.0;    // 10000-01-01T00:00:00Z
    return unixSeconds >= kFirst && unixSeconds < kEnd;
}

bool StringIsWritable(const __CFString* string) {
    // An embedded zero character would end the text early where it is passed on as a C string.
    // Callers also rely on the utf8Valid test before they touch utf8.
    return string->utf8Valid && string->units.find(u'\0') == std::u16string::npos;
}

// Takes over the caller's reference to value. On success the array's own retain keeps the value
// alive; on a null value the array itself is released, and the caller must not use it again.
bool AppendOrRelease(CFMutableArrayRef array, CFTypeRef value) {
    if (value == nullptr) {
        CFRelease(array);
        return false;
    }
    CFArrayAppendValue(array, value);
    CFRelease(value);
    return true;
}

// Call it once the container is filled. It clears the flag in place and returns the same
// reference, with no copy and no change of ownership. Nested containers are not visited, as the
// XML parser seals each one when it completes it.
CFTypeRef Sealed(CFTypeRef container, bool mutableContainers) {
    if (mutableContainers) return container;
    if (auto* array = const_cast<__CFArray*>(As<__CFArray>(container, kArrayTypeID))) array->isMutable = false;
    if (auto* dict = const_cast<__CFDictionary*>(As<__CFDictionary>(container, kDictionaryTypeID)))
        dict->isMutable = false;
    return container;
}

}  // namespace cf_internal

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFPropertyListMutabilityOptions options,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
    // Cleared at the start so the caller never sees a stale pointer; failure itself shows in the
    // null return.
    if (error != nullptr) *error = nullptr;
    const __CFData* d = As<__CFData>(data, kDataTypeID);
    if (d == nullptr) return nullptr;
    // The bytes decide between the two formats, so the caller need not know which one it has. Any
    // option other than immutable gives mutable containers on either path.
    if (IsBinaryPropertyList(d->bytes.data(), d->bytes.size())) {
        CFPropertyListRef list =
            ReadBinaryPropertyList(d->bytes.data(), d->bytes.size(), options != kCFPropertyListImmutable);
        // The format is reported only for a list that was read, so on failure the caller's
        // variable keeps its old value.
        if (list != nullptr && format != nullptr) *format = kCFPropertyListBinaryFormat_v1_0;
        return list;
    }
    pugi::xml_document document;
    // References are resolved by ElementText, which refuses those XML forbids
    // (pugixml would cut a value at "&#0;"). Line ends are read as XML reads
    // them; the writer keeps a carriage return as a reference.
    const unsigned parseOptions = (pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_doctype) &
                                  ~pugi::parse_escapes;
    if (!document.load_buffer(d->bytes.data(), d->bytes.size(), parseOptions, pugi::encoding_auto)) return nullptr;
    pugi::xml_node root = document.document_element();
    // With no root element pugixml returns an empty node whose name is "", so this comparison also
    // covers an empty document.
    if (strcmp(root.name(), "plist") != 0) return nullptr;
    pugi::xml_node value;
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        if (value) return nullptr;  // one value only
        value = child;
    }
    if (!value) return nullptr;
    // Parsing copies the text into new objects, so the list does not depend on the document that
    // is destroyed on return.
    CFPropertyListRef list = ParseValue(value, options != kCFPropertyListImmutable, 0);
    if (list != nullptr && format != nullptr) *format = kCFPropertyListXMLFormat_v1_0;
    return list;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList, CFPropertyListFormat format,
                                   CFOptionFlags, CFErrorRef* error) {
    if (error != nullptr) *error = nullptr;
    if (format == kCFPropertyListBinaryFormat_v1_0) {
        std::vector<UInt8> bytes;
        if (!WriteBinaryPropertyList(propertyList, &bytes)) return nullptr;
        return CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
    }
    // Only the binary and XML forms can be written; any other format gives null.
    if (format != kCFPropertyListXMLFormat_v1_0) return nullptr;
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = document.append_child("plist");
    root.append_attribute("version") = "1.0";
    // The tree is completed before anything is serialized, so a value that cannot be written never
    // yields partial data.
    if (!WriteValue(root, propertyList, 0)) return nullptr;
    StringWriter writer;
    document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
    // Raw carriage returns come only from values (the layout uses line feeds
    // and tabs); as references they survive every reader's line-end handling.
    std::string text;
    for (char c : writer.text) {
        // A value "a\rb" is stored as "a&#13;b", and DecodeCharacterData turns the reference back
        // into character 13. Left raw, it would be read as a line feed.
        if (c == '\r') text += "&#13;";
        else text += c;
    }
    writer.text.swap(text);
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(writer.text.data()), CFIndex(writer.text.size()));
}
