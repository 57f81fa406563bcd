// Carries each title's language setting out of its game archive into the
// user's preferences, as a four-letter locale code.
#pragma once

#include <cstdint>

// Reads section "QuellorNet", key "LANGID" (a four-character code) of the
// configuration file `configName` inside the archive at `archivePath`.
// On success `out` holds the four characters and a NUL; size must be >= 5.
bool ReadConfigLocale(const char* archivePath, const char* configName, char* out, uint32_t size);

// Reads the first byte of `innerName` inside the archive and maps it through
// LocaleCodeTable; bytes above 13, an empty file or a failed read give false
// and leave `out` untouched.
bool ReadLocaleIndexFile(const char* archivePath, const char* innerName, char* out, uint32_t size);

// The reader of a title without a locale source: always false, touches nothing.
bool ReadNoLocale(const char* archivePath, const char* innerName, char* out, uint32_t size);

// For every row of LocaleSourceTable, in order: read the code from the row's
// archive in the application folder and write it as "Locale" under the row's
// preference domain. `localeText` is the caller's 260-byte buffer, zeroed once.
void CarryOverLocales(char* localeText, uint32_t size);
