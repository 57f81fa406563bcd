// Private to CoreFoundation: the object every reference points at, and the
// concrete records behind the opaque reference types.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/corefoundation/CoreFoundation.h"

namespace cf_internal {

enum TypeID : CFTypeID {
    kStringTypeID = 1,
    kNumberTypeID,
    kBooleanTypeID,
    kDataTypeID,
    kDateTypeID,
    kURLTypeID,
    kArrayTypeID,
    kDictionaryTypeID,
    kBundleTypeID,
    kTimeZoneTypeID,
};

struct Object {
    explicit Object(CFTypeID id) : typeID(id) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Called only with an object of the same type.
    virtual bool Equals(const Object& other) const { return this == &other; }
    virtual CFHashCode Hash() const { return CFHashCode(reinterpret_cast<uintptr_t>(this)); }

    const CFTypeID typeID;
    std::atomic<CFIndex> retainCount{1};
    bool immortal = false;  // constants: never counted, never freed
};

inline const Object* AsObject(CFTypeRef cf) { return static_cast<const Object*>(cf); }

// The object when cf is of type id, else null.
template <class T>
const T* As(CFTypeRef cf, CFTypeID id) {
    if (cf == nullptr || AsObject(cf)->typeID != id) return nullptr;
    return static_cast<const T*>(AsObject(cf));
}

CFHashCode HashBytes(const void* bytes, size_t length);

// Strict UTF-8 to UTF-16; false for malformed input (overlong forms,
// surrogates, values above U+10FFFF, cut sequences).
bool DecodeUtf8(const std::string& text, std::u16string* out);
// UTF-16 to UTF-8; false when an unpaired surrogate occurs (it becomes U+FFFD).
bool EncodeUtf8(const std::u16string& text, std::string* out);

}  // namespace cf_internal

struct __CFString : cf_internal::Object {
    __CFString() : Object(cf_internal::kStringTypeID) {}
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;
    std::u16string units;  // the characters
    std::string utf8;      // the same text; valid only when utf8Valid
    bool utf8Valid = true; // no unpaired surrogate
};

struct __CFNumber : cf_internal::Object {
    __CFNumber() : Object(cf_internal::kNumberTypeID) {}
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;
    CFNumberType type = kCFNumberSInt32Type;
    bool isFloat = false;
    int64_t integer = 0;
    double real = 0;
};

struct __CFBoolean : cf_internal::Object {
    explicit __CFBoolean(bool v) : Object(cf_internal::kBooleanTypeID), value(v) { immortal = true; }
    const bool value;
};

struct __CFData : cf_internal::Object {
    __CFData() : Object(cf_internal::kDataTypeID) {}
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;
    std::vector<UInt8> bytes;
};

struct __CFDate : cf_internal::Object {
    __CFDate() : Object(cf_internal::kDateTypeID) {}
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;
    CFAbsoluteTime at = 0;
};

struct __CFURL : cf_internal::Object {
    __CFURL() : Object(cf_internal::kURLTypeID) {}
    ~__CFURL() override;
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;
    std::string base;      // the folder a relative path was taken against; empty for an absolute path
    std::string relative;  // the path as given, no trailing "/"
    bool directory = false;
    CFStringRef string = nullptr;  // "file://..." form, owned
    std::string Absolute() const;
};

struct __CFArray : cf_internal::Object {
    __CFArray() : Object(cf_internal::kArrayTypeID) {}
    ~__CFArray() override;
    bool Equals(const Object& other) const override;
    CFArrayCallBacks callBacks{};
    bool isMutable = false;
    std::vector<const void*> values;
    const void* Keep(const void* value) const;
    void Drop(const void* value) const;
};

struct __CFDictionary : cf_internal::Object {
    __CFDictionary() : Object(cf_internal::kDictionaryTypeID) {}
    ~__CFDictionary() override;
    bool Equals(const Object& other) const override;
    CFDictionaryKeyCallBacks keyCallBacks{};
    CFDictionaryValueCallBacks valueCallBacks{};
    bool isMutable = false;
    std::vector<std::pair<const void*, const void*>> entries;  // in insertion order
    // Positions in entries by key hash, so a lookup does not walk every key
    // (a list of many keys would otherwise take quadratic time to read).
    std::unordered_map<CFHashCode, std::vector<size_t>> byHash;
    // Index of the key, or -1.
    CFIndex Find(const void* key) const;
    bool ValuesEqual(const void* a, const void* b) const;
    void Set(const void* key, const void* value);
    void RemoveAt(size_t index);
};

struct __CFBundle : cf_internal::Object {
    __CFBundle() : Object(cf_internal::kBundleTypeID) {}
    ~__CFBundle() override;
    std::string path;        // the bundle folder
    std::string executable;  // empty: look symbols up in the whole process
    bool wholeProcess = false;
    CFMutableDictionaryRef info = nullptr;
    std::mutex loadLock;
    void* handle = nullptr;
    bool loadTried = false;
};

struct __CFTimeZone : cf_internal::Object {
    __CFTimeZone() : Object(cf_internal::kTimeZoneTypeID) {}
    ~__CFTimeZone() override;
    CFStringRef name = nullptr;
};
