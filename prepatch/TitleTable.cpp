/*
 * Defines the constant tables that the other steps walk in order or index by number, so the
 * position of a row is part of its meaning.
 */
#include "prepatch/TitleTable.h"

#include "prepatch/LocaleCarryOver.h"

const char* const TitleExecutableTable[TITLE_EXECUTABLE_COUNT] = {
    "Grimward III.app/Contents/MacOS/Grim3",
    "Ashfell II.app/Contents/MacOS/Ashfell II",
};

const char* const TitleAlternativeExecutableName = "Grimward III";

// Earlier names win, so bundles are tried before bare executables. Keep LAUNCHER_NAME_COUNT in
// step: a missing row would be a null name.
const char* const LauncherNameTable[LAUNCHER_NAME_COUNT] = {
    "Grimward III Launcher.app",
    "Ashfell II Launcher.app",
    "VoidRift Launcher.app",
    "Grimward II Launcher.app",
    "Ashfell Launcher.app",
    "Grimward III Launcher",
    "Ashfell II Launcher",
    "VoidRift Launcher",
    "Grimward II Launcher",
    "Ashfell Launcher",
};

const char* const LauncherSignerOrganization = "Vantrell Entertainment, Inc.";

// The reader is called for every row, so a title without a locale source needs ReadNoLocale, not
// null.
const LocaleSource LocaleSourceTable[LOCALE_SOURCE_COUNT] = {
    {"Grimward III", "Grim3.kvx", ReadConfigLocale, "config.txt"},
    {"Ashfell II", "a2data.kvx", ReadLocaleIndexFile, "data\\local\\use"},
    {"Voidrift", nullptr, ReadNoLocale, nullptr},
    {"Grimward II QNE", nullptr, ReadNoLocale, nullptr},
    {"Ashfell", nullptr, ReadNoLocale, nullptr},
};

const char* const LocaleCodeTable[LOCALE_CODE_COUNT] = {
    "enUS", "esES", "deDE", "frFR", "ptBR", "itIT", "jaJA",
    "koKR", "zhCN", "zhTW", "plPL", "ruRU", "enKR", "Unknown",
};
