// Registry-style preferences: (key name, value name, flags) addresses one
// value in the user's application preferences. The key name's first component
// (slash or backslash ends it) names the application id under the prefix, the
// rest joined with the value name is the preference key:
//   ("Patch", "Launcher", PREF_FLAG_SERVICE) -> net.quellor.Patch, "Launcher"
//   ("A\B", "C", 0)                          -> com.vantrell.A, "B/C"
// Every operation returns false and sets last error 87 for a missing or empty
// argument (or a buffer size of 0).
#pragma once

#include "Win32/WinTypes.h"

inline constexpr DWORD PREF_FLAG_SERVICE = 2;  // prefix "net.quellor" instead of "com.vantrell"

// True when a string value exists; its UTF-8 text is stored NUL-terminated.
// A text that does not fit is cut after the last whole character that does.
BOOL PrefReadString(const char* keyName, const char* valueName, DWORD flags, char* buffer, DWORD bufferSize);
// True when a value exists and is exactly a 32-bit integer; a number that is
// not is still stored, converted, and the call answers false.
BOOL PrefReadNumber(const char* keyName, const char* valueName, DWORD flags, int32_t* value);
// False for text that is not valid UTF-8; nothing is stored then.
BOOL PrefWriteString(const char* keyName, const char* valueName, DWORD flags, const char* text);
BOOL PrefWriteNumber(const char* keyName, const char* valueName, DWORD flags, int32_t value);
// Whether every value written to the mapped application id is stored in the
// user's preferences (a write the store could not make is still pending).
BOOL PrefCommit(const char* keyName, const char* valueName, DWORD flags);
