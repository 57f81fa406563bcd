/*
 * Implements arrays and dictionaries of raw pointers whose ownership and comparison are decided by
 * callbacks stored in each container. An array is a plain vector. A dictionary keeps its pairs in
 * insertion order in entries, while byHash maps a key's hash to positions in that vector, so the
 * two must change together. Reads go through a type check, and changes through a further check
 * that turns an immutable container into null, so that the change is silently dropped. Key
 * lookups, replacements and removals all depend on Find.
 */
#include "platform/corefoundation/Object.h"

using namespace cf_internal;

namespace {

const void* RetainValue(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseValue(CFAllocatorRef, const void* value) { CFRelease(value); }
Boolean EqualValues(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode HashValue(const void* value) { return CFHash(value); }

// Keys of a string-copying dictionary are immutable strings, so a retain is a copy.
const void* CopyStringKey(CFAllocatorRef, const void* value) { return CFRetain(value); }

// The callback struct is copied, so the caller's need not outlive the array. Without one, values
// are plain pointers that are neither retained nor released.
__CFArray* MakeArray(const CFArrayCallBacks* callBacks, bool isMutable) {
    auto* a = new __CFArray;
    if (callBacks != nullptr) a->callBacks = *callBacks;
    a->isMutable = isMutable;
    return a;
}

__CFDictionary* MakeDictionary(const CFDictionaryKeyCallBacks* keys, const CFDictionaryValueCallBacks* values,
                               bool isMutable) {
    auto* d = new __CFDictionary;
    if (keys != nullptr) d->keyCallBacks = *keys;
    if (values != nullptr) d->valueCallBacks = *values;
    d->isMutable = isMutable;
    return d;
}

// Null for an immutable array as well as for a wrong object, so one null test in each mutator
// covers both. The const_cast is valid because MakeArray creates the objects non-const.
__CFArray* MutableArray(CFMutableArrayRef theArray) {
    const __CFArray* a = As<__CFArray>(theArray, kArrayTypeID);
    return a != nullptr && a->isMutable ? const_cast<__CFArray*>(a) : nullptr;
}

__CFDictionary* MutableDictionary(CFMutableDictionaryRef theDict) {
    const __CFDictionary* d = As<__CFDictionary>(theDict, kDictionaryTypeID);
    return d != nullptr && d->isMutable ? const_cast<__CFDictionary*>(d) : nullptr;
}

}  // namespace

// Initialized by position, in the order of the struct's fields; the nullptr is copyDescription.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainValue, ReleaseValue, nullptr, EqualValues};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, RetainValue, ReleaseValue, nullptr, EqualValues,
                                                                HashValue};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0, CopyStringKey, ReleaseValue, nullptr,
                                                                      EqualValues, HashValue};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainValue, ReleaseValue, nullptr,
                                                                    EqualValues};

// --- Arrays ----------------------------------------------------------------

const void* __CFArray::Keep(const void* value) const {
    return callBacks.retain != nullptr ? callBacks.retain(nullptr, value) : value;
}

void __CFArray::Drop(const void* value) const {
    if (callBacks.release != nullptr) callBacks.release(nullptr, value);
}

__CFArray::~__CFArray() {
    for (const void* value : values) Drop(value);
}

// Order counts, and this array's equal callback decides for both sides. The cast is unchecked, so
// the types must have been matched beforehand.
bool __CFArray::Equals(const Object& other) const {
    const auto& o = static_cast<const __CFArray&>(other);
    if (values.size() != o.values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) {
        const bool same = callBacks.equal != nullptr ? callBacks.equal(values[i], o.values[i]) != 0
                                                     : values[i] == o.values[i];
        if (!same) return false;
    }
    return true;
}

CFTypeID CFArrayGetTypeID() { return kArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
    // A null values pointer is accepted with a count of 0 and gives an empty array.
    if (numValues < 0 || (values == nullptr && numValues > 0)) return nullptr;
    __CFArray* a = MakeArray(callBacks, false);
    a->values.reserve(size_t(numValues));
    for (CFIndex i = 0; i < numValues; ++i) a->values.push_back(a->Keep(values[i]));
    return a;
}

// The capacity is ignored; the array grows as needed.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
    return MakeArray(callBacks, true);
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
    const __CFArray* a = As<__CFArray>(theArray, kArrayTypeID);
    return a == nullptr ? 0 : CFIndex(a->values.size());
}

// The result is borrowed: it stays valid only while the array, or the caller after a retain, holds
// it.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
    const __CFArray* a = As<__CFArray>(theArray, kArrayTypeID);
    if (a == nullptr || idx < 0 || size_t(idx) >= a->values.size()) return nullptr;
    return a->values[size_t(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
    __CFArray* a = MutableArray(theArray);
    if (a != nullptr) a->values.push_back(a->Keep(value));
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
    __CFArray* a = MutableArray(theArray);
    if (a == nullptr || idx < 0 || size_t(idx) >= a->values.size()) return;
    const void* value = a->values[size_t(idx)];
    // Taken out before it is released, because the release may destroy the value and run other
    // code, which must not find it in the array. Later values move down: removing index 1 of [a,
    // b, c] leaves c at index 1.
    a->values.erase(a->values.begin() + idx);
    a->Drop(value);
}

// --- Dictionaries --------------------------------------------------------------

__CFDictionary::~__CFDictionary() {
    for (const auto& [key, value] : entries) {
        if (valueCallBacks.release != nullptr) valueCallBacks.release(nullptr, value);
        if (keyCallBacks.release != nullptr) keyCallBacks.release(nullptr, key);
    }
}

// Returns the position in entries, or -1. Only keys with the same hash are compared, so keys that
// are equal must also hash equally or they are missed. Without a hash callback every key lands in
// bucket 0 and the search is linear: three such entries give {0: [0, 1, 2]}. The position is good
// until the next removal.
CFIndex __CFDictionary::Find(const void* key) const {
    const CFHashCode hash = keyCallBacks.hash != nullptr ? keyCallBacks.hash(key) : 0;
    const auto bucket = byHash.find(hash);
    if (bucket == byHash.end()) return -1;
    for (const size_t i : bucket->second) {
        const void* candidate = entries[i].first;
        // Identity comes first: it saves the callback, and it is the whole comparison when there
        // is no equal callback.
        if (candidate == key) return CFIndex(i);
        if (keyCallBacks.equal != nullptr && keyCallBacks.equal(candidate, key)) return CFIndex(i);
    }
    return -1;
}

bool __CFDictionary::ValuesEqual(const void* a, const void* b) const {
    return valueCallBacks.equal != nullptr ? valueCallBacks.equal(a, b) != 0 : a == b;
}

void __CFDictionary::Set(const void* key, const void* value) {
    // Retained before the old value is released. If the same object is set again and the
    // dictionary holds its only reference, the count goes 1, 2, 1; in the other order it would be
    // destroyed.
    const void* kept = valueCallBacks.retain != nullptr ? valueCallBacks.retain(nullptr, value) : value;
    const CFIndex index = Find(key);
    // For a key already present only the value changes: the stored key and its place in the order
    // stay, and the new key is not retained.
    if (index >= 0) {
        const void* old = entries[size_t(index)].second;
        entries[size_t(index)].second = kept;
        if (valueCallBacks.release != nullptr) valueCallBacks.release(nullptr, old);
        return;
    }
    const void* keptKey = keyCallBacks.retain != nullptr ? keyCallBacks.retain(nullptr, key) : key;
    // Must run before the pair is appended: with two entries the size is 2, which is the index the
    // new pair gets.
    byHash[keyCallBacks.hash != nullptr ? keyCallBacks.hash(keptKey) : 0].push_back(entries.size());
    entries.emplace_back(keptKey, kept);
}

void __CFDictionary::RemoveAt(size_t index) {
    // Copies both pointers, since erase overwrites or destroys the pair.
    const auto [key, value] = entries[index];
    entries.erase(entries.begin() + CFIndex(index));
    byHash.clear();  // later positions moved down by one
    // Rebuilding makes each removal cost time in proportion to the number of entries. With A, B, C
    // at 0, 1, 2, removing A puts B at 0 and C at 1.
    for (size_t i = 0; i < entries.size(); ++i) {
        byHash[keyCallBacks.hash != nullptr ? keyCallBacks.hash(entries[i].first) : 0].push_back(i);
    }
    // Released last, when entries and byHash agree again, so code run by a callback sees a
    // consistent dictionary.
    if (valueCallBacks.release != nullptr) valueCallBacks.release(nullptr, value);
    if (keyCallBacks.release != nullptr) keyCallBacks.release(nullptr, key);
}

// Insertion order does not matter. Set keeps keys unique, so with equal sizes it is enough to look
// up this side's keys in the other. Keys are matched by the other dictionary's callbacks, values
// by this one's.
bool __CFDictionary::Equals(const Object& other) const {
    const auto& o = static_cast<const __CFDictionary&>(other);
    if (entries.size() != o.entries.size()) return false;
    for (const auto& [key, value] : entries) {
        const CFIndex index = o.Find(key);
        if (index < 0 || !ValuesEqual(value, o.entries[size_t(index)].second)) return false;
    }
    return true;
}

CFTypeID CFDictionaryGetTypeID() { return kDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr))) return nullptr;
    __CFDictionary* d = MakeDictionary(keyCallBacks, valueCallBacks, false);
    // A repeated key keeps its first place and takes its last value: keys a, b, a with values 1,
    // 2, 3 give a = 3, b = 2 and a count of 2.
    for (CFIndex i = 0; i < numValues; ++i) d->Set(keys[i], values[i]);
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    return MakeDictionary(keyCallBacks, valueCallBacks, true);
}

// The copy is mutable even when the source is not, and it takes over the source's callbacks. It is
// shallow: with the standard callbacks both dictionaries hold the same value objects, so a change
// inside a nested mutable container shows in both.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef theDict) {
    const __CFDictionary* source = As<__CFDictionary>(theDict, kDictionaryTypeID);
    if (source == nullptr) return nullptr;
    __CFDictionary* d = MakeDictionary(&source->keyCallBacks, &source->valueCallBacks, true);
    for (const auto& [key, value] : source->entries) d->Set(key, value);
    return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
    const __CFDictionary* d = As<__CFDictionary>(theDict, kDictionaryTypeID);
    return d == nullptr ? 0 : CFIndex(d->entries.size());
}

// A stored null value looks the same as an absent key here; CFDictionaryGetValueIfPresent tells
// them apart.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
    const void* value = nullptr;
    return CFDictionaryGetValueIfPresent(theDict, key, &value) ? value : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value) {
    const __CFDictionary* d = As<__CFDictionary>(theDict, kDictionaryTypeID);
    if (d == nullptr) return 0;
    const CFIndex index = d->Find(key);
    if (index < 0) return 0;
    // Written only when the key is found; otherwise the caller's variable keeps its content.
    if (value != nullptr) *value = d->entries[size_t(index)].second;
    return 1;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
    return CFDictionaryGetValueIfPresent(theDict, key, nullptr);
}

// Each array given must have room for CFDictionaryGetCount pointers, as no size is passed. Index i
// of both belongs to the same pair, and the pointers are borrowed.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values) {
    const __CFDictionary* d = As<__CFDictionary>(theDict, kDictionaryTypeID);
    if (d == nullptr) return;
    for (size_t i = 0; i < d->entries.size(); ++i) {
        if (keys != nullptr) keys[i] = d->entries[i].first;
        if (values != nullptr) values[i] = d->entries[i].second;
    }
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    __CFDictionary* d = MutableDictionary(theDict);
    if (d != nullptr) d->Set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
    __CFDictionary* d = MutableDictionary(theDict);
    if (d == nullptr) return;
    // An equal key is enough to find the entry; the references released are those of the stored
    // key and value, not of the argument. An absent key changes nothing.
    const CFIndex index = d->Find(key);
    if (index >= 0) d->RemoveAt(size_t(index));
}
