/*
 * Implements reference counting, type lookup, equality and hashing over the common Object base,
 * together with the byte hash and the UTF-8 and UTF-16 conversions. The public functions test for
 * null, view the reference as an Object and dispatch to its virtual methods. Immortal objects
 * bypass counting, so retain and release leave them unchanged.
 */
#include "platform/corefoundation/Object.h"

#include "platform/common/Utf8.h"

using namespace cf_internal;

namespace cf_internal {

CFHashCode HashBytes(const void* bytes, size_t length) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    return CFHashCode(hash);
}

bool DecodeUtf8(const std::string& text, std::u16string* out) {
    out->clear();
    // UTF-16 never needs more units than UTF-8 has bytes, so one reservation is enough.
    out->reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t length = platform_internal::Utf8Decode(text, i, &cp);
        if (length == 0) return false;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits give 0xD83D and whose low ten bits give
            // 0xDE00.
            cp -= 0x10000;
            out->push_back(char16_t(0xD800 | (cp >> 10)));
            out->push_back(char16_t(0xDC00 | (cp & 0x3FF)));
        } else {
            out->push_back(char16_t(cp));
        }
        i += length;
    }
    return true;
}

bool EncodeUtf8(const std::u16string& text, std::string* out) {
    out->clear();
    bool clean = true;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // A high surrogate counts as paired only if a low one follows directly; the index test
        // keeps a high surrogate at the end of the text from reading past it. 0xD83D 0xDE00 joins
        // to U+1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
            clean = false;
        }
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return clean;
}

}  // namespace cf_internal

CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf == nullptr) return nullptr;
    const Object* object = AsObject(cf);
    // Relaxed order is enough because the caller already holds a reference, so the object cannot
    // vanish during the increment.
    if (!object->immortal) const_cast<Object*>(object)->retainCount.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (cf == nullptr) return;
    Object* object = const_cast<Object*>(AsObject(cf));
    if (object->immortal) return;
    // The release half publishes this thread's writes, and the acquire half lets the last owner
    // see those of the others before it deletes.
    if (object->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    if (cf == nullptr) return 0;
    const Object* object = AsObject(cf);
    return object->immortal ? CFIndex(0x7FFFFFFF) : object->retainCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? 0 : AsObject(cf)->typeID; }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    if (cf1 == cf2) return 1;
    if (cf1 == nullptr || cf2 == nullptr) return 0;
    const Object* a = AsObject(cf1);
    const Object* b = AsObject(cf2);
    // The type IDs must match first, since the Equals overrides cast the other object without
    // checking it.
    return a->typeID == b->typeID && a->Equals(*b) ? 1 : 0;
}

CFHashCode CFHash(CFTypeRef cf) { return cf == nullptr ? 0 : AsObject(cf)->Hash(); }
