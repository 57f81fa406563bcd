/*
 * Creates byte-buffer and date objects, reads their contents back and supplies the Equals and Hash
 * that CFEqual and CFHash dispatch to. A created object starts with a retain count of one, which
 * belongs to the caller. The getters check the type ID first, so null or an object of another type
 * yields zero or a null pointer.
 */
#include <sys/time.h>

#include <cstring>

#include "platform/corefoundation/Object.h"

using namespace cf_internal;

bool __CFData::Equals(const Object& other) const { return bytes == static_cast<const __CFData&>(other).bytes; }
CFHashCode __CFData::Hash() const { return HashBytes(bytes.data(), bytes.size()); }

bool __CFDate::Equals(const Object& other) const { return at == static_cast<const __CFDate&>(other).at; }
CFHashCode __CFDate::Hash() const { return HashBytes(&at, sizeof at); }

CFTypeID CFDataGetTypeID() { return kDataTypeID; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    // A null pointer is accepted with length 0 and gives an empty object, which is still distinct
    // from the null returned on failure.
    if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
    auto* d = new __CFData;
    d->bytes.assign(bytes, bytes + length);
    return d;
}

CFIndex CFDataGetLength(CFDataRef theData) {
    const __CFData* d = As<__CFData>(theData, kDataTypeID);
    return d == nullptr ? 0 : CFIndex(d->bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef theData) {
    const __CFData* d = As<__CFData>(theData, kDataTypeID);
    return d == nullptr ? nullptr : d->bytes.data();
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
    timeval now {};
    gettimeofday(&now, nullptr);
    // Moves Unix seconds to the epoch of 2001-01-01 UTC; 250000 microseconds add 0.25.
    return double(now.tv_sec) - kCFAbsoluteTimeIntervalSince1970 + double(now.tv_usec) / 1e6;
}

CFTypeID CFDateGetTypeID() { return kDateTypeID; }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
    auto* d = new __CFDate;
    d->at = at;
    return d;
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) {
    const __CFDate* d = As<__CFDate>(theDate, kDateTypeID);
    return d == nullptr ? 0 : d->at;
}
