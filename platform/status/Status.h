// Status texts for platform result codes.
#pragma once

#include <cstdint>

typedef int32_t OSStatus;

// Codes 100000 + errno are POSIX errors.
inline constexpr OSStatus kPOSIXErrorBase = 100000;
inline constexpr OSStatus kPOSIXErrorENOMEM = kPOSIXErrorBase + 12;

// A short, fixed English comment for the status; a POSIX error gives the C
// library's text ("Cannot allocate memory" for kPOSIXErrorENOMEM), an unknown
// status "Unknown error". Never null; the text is static.
const char* GetMacOSStatusCommentString(OSStatus status);
