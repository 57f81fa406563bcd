// Private to CoreFoundation: binary property lists ("bplist00"), the Mac's
// own format for preferences.
#pragma once

#include <vector>

#include "platform/corefoundation/CoreFoundation.h"

struct __CFString;

namespace cf_internal {

bool IsBinaryPropertyList(const UInt8* bytes, size_t length);

// The list's top object (a new reference), or null for anything malformed:
// offsets outside the file, references to missing objects, cycles, nesting
// deeper than 256, object kinds this layer has no type for (sets, UIDs) and
// integers that do not fit 64 signed bits, and values the writers could not
// write back (a date the XML form cannot hold, a string with an unpaired
// surrogate or U+0000, an ASCII string with a byte above 0x7F).
CFPropertyListRef ReadBinaryPropertyList(const UInt8* bytes, size_t length, bool mutableContainers);

// False for values a property list cannot hold (a dictionary key that is no
// string, a URL, nesting deeper than 256).
bool WriteBinaryPropertyList(CFPropertyListRef list, std::vector<UInt8>* out);

// Shared by both readers: appends a value the caller owns and gives it up;
// false, with the array released, for a value that could not be read.
bool AppendOrRelease(CFMutableArrayRef array, CFTypeRef value);
// Whether the instant lies in the years 1 to 9999 that the XML form can hold.
bool DateIsWritable(CFAbsoluteTime at);
// Whether both forms can write the string: no unpaired surrogate, no U+0000.
bool StringIsWritable(const __CFString* string);
// Marks a freshly read array or dictionary immutable unless asked otherwise.
CFTypeRef Sealed(CFTypeRef container, bool mutableContainers);

}  // namespace cf_internal
