// The constant per-title data: which executables identify an installed title,
// the launcher names to look for, where each title keeps its language setting,
// and the language codes themselves.
#pragma once

#include <cstdint>

// Reads one title's language code out of its game archive into `out`.
// All readers share this shape so the carry-over can walk one table.
typedef bool (*LocaleReader)(const char* archivePath, const char* innerName, char* out, uint32_t size);

enum {
    TITLE_EXECUTABLE_COUNT = 2,
    LAUNCHER_NAME_COUNT = 10,
    LOCALE_SOURCE_COUNT = 5,
    LOCALE_CODE_COUNT = 14,
};

struct LocaleSource {
    const char* preferenceDomain;  // key name under which "Locale" is written
    const char* archiveName;       // in the application folder, or null
    LocaleReader reader;
    const char* innerName;  // file inside the archive, or null
};

// Row number = title index; each path is relative to the folder holding the bundle.
extern const char* const TitleExecutableTable[TITLE_EXECUTABLE_COUNT];
// Tried for title index 0 only, in the same MacOS folder as row 0's executable.
extern const char* const TitleAlternativeExecutableName;
// Names ending in ".app" are bundles; the others are bare executables.
extern const char* const LauncherNameTable[LAUNCHER_NAME_COUNT];
extern const LocaleSource LocaleSourceTable[LOCALE_SOURCE_COUNT];
// The organization a launcher's signing certificate must name (letter case aside).
extern const char* const LauncherSignerOrganization;
// Index = the byte stored in a title's locale index file; 14 and up have no code.
extern const char* const LocaleCodeTable[LOCALE_CODE_COUNT];
