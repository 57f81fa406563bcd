// Configuration profiles: a title's "config.txt" (and files of its form) read
// into memory, answering the n-th value of a key in a section as text, as an
// integer or as a four-character code. Section and key names match ignoring
// letter case.
//
// Format: CR and LF line breaks in any mix; "[name]" starts a section (the
// rest of that line is ignored); "key=value" lines belong to the last complete
// section; lines starting with "//" are comments; values split at commas, and
// an item that begins with a double quote runs to the next double quote.
// Nothing is trimmed. The text ends at its length or its first NUL byte.
#pragma once

#include "Engine/Source/Base/RefObject.h"
#include "Win32/WinTypes.h"

class CProfile;
typedef CProfile* HPROFILE;

// A new empty profile holding one reference; release it with ObjectRelease.
HPROFILE ProfileCreate();
// ObjectAddRef and ObjectRelease for callers that see the profile only as a
// handle; the last release destroys it and gives null.
HPROFILE ObjectAddRef(HPROFILE profile);
HPROFILE ObjectRelease(HPROFILE profile);
// Loads the named file and merges it into the profile: sections and keys of
// equal names are shared and values appended. With `direct` the file comes
// straight from the open archives, otherwise through the file cache. FALSE
// when it cannot be obtained; the profile is then unchanged. A name of 260
// bytes or more sets last-error 206 and fails.
BOOL ProfileLoad(HPROFILE profile, const char* fileName, BOOL direct);
// Parses `length` bytes of text into the profile, as ProfileLoad does.
BOOL ProfileParseText(HPROFILE profile, const char* text, DWORD length);
// Adds the items of one value text (split at commas, quoted items kept
// whole) as new last values of the key; the texts are copied.
BOOL ProfileAddValue(HPROFILE profile, const char* section, const char* key, const char* value);
// The index-th value (0 = first) of the key, or null. Valid while the
// profile lives.
const char* ProfileGetString(HPROFILE profile, const char* section, const char* key, DWORD index);
// Stores 0 first, then the value: a text beginning with a single quote packs
// up to four characters big-endian ('enUS' is 0x656E5553); anything else is
// read as strtol does in base 0, saturated to 32 bits. FALSE when the value
// does not exist.
BOOL ProfileReadInt(HPROFILE profile, const char* section, const char* key, int32_t* value,
                    DWORD index);
