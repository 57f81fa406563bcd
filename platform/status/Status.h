// Status texts for platform result codes.
#pragma once

#include <cstdint>

typedef int32_t OSStatus;

// Codes 100000 + errno are POSIX errors.
inline constexpr OSStatus kPOSIXErrorBase = 100000;
inline constexpr OSStatus kPOSIXErrorENOMEM = kPOSIXErrorBase + 12;

// A short, fixed English comment for the status ("Cannot allocate memory" for
// kPOSIXErrorENOMEM); "Unknown error: <code>" style text is never built, an
// unknown status gives "Unknown error". Never null; the text is static.
const char* GetMacOSStatusCommentString(OSStatus status);
