/*
 * Copies each title's language setting from its archive into the preferences. CarryOverLocales
 * walks LocaleSourceTable and calls each row's reader through a function pointer; a reader fills
 * the one shared text buffer, and only a true result leads to a preference write. The readers that
 * open an archive close it again before they return, so none stays open from one row to the next.
 */
#include "prepatch/LocaleCarryOver.h"

#include <cstring>

#include "Engine/Source/Base/Engine.h"
#include "Engine/Source/Base/OsModule.h"
#include "Engine/Source/Services/Profile.h"
#include "prepatch/TitleTable.h"
#include "runtime/Preferences.h"
#include "runtime/String.h"
#include "runtime/archive/Archive.h"

namespace {

constexpr uint32_t kMinimumLocaleSize = 5;  // four characters and a NUL
constexpr int32_t kDefaultLocale = 0x656E5553;  // 'enUS'
constexpr DWORD kArchiveOpenFlags = ARCHIVE_OPEN_READ_THREAD;
constexpr DWORD kArchivePathSize = 260;

// Four bytes, most significant first, then a NUL.
void WriteFourCharCode(int32_t code, char* out) {
    // Shifted as unsigned so that a set top bit cannot smear: 0x656E5553 gives 65, 6E, 55, 53, the
    // text "enUS".
    uint32_t bits = static_cast<uint32_t>(code);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(bits >> (24 - 8 * i));
    out[4] = '\0';
}

// Loads the configuration file from the open archives through the engine's
// file cache and reads its LANGID code.
bool ReadLangId(const char* configName, int32_t* code) {
    bool result = false;
    HPROFILE profile = ProfileCreate();
    if (ProfileLoad(profile, configName, FALSE)) {
        result = ProfileReadInt(profile, "QuellorNet", "LANGID", code, 0);
    }
    ObjectRelease(profile);
    return result;
}

}  // namespace

bool ReadConfigLocale(const char* archivePath, const char* configName, char* out, uint32_t size) {
    if (!archivePath || !configName || !out || size < kMinimumLocaleSize) return false;
    HKARCHIVE archive = nullptr;
    if (!ArchiveOpen(archivePath, 0, kArchiveOpenFlags, &archive, nullptr, 0)) return false;

    // ReadLangId passes no archive handle and finds the file by name, so the archive must stay
    // open until the engine is shut down.
    EngineStartup();
    int32_t code = kDefaultLocale;
    bool result = ReadLangId(configName, &code);
    EngineShutdown();
    ArchiveClose(archive);

    // After a failed read this is 'enUS' or four zero bytes; callers ignore it then.
    WriteFourCharCode(code, out);
    return result;
}

bool ReadLocaleIndexFile(const char* archivePath, const char* innerName, char* out, uint32_t size) {
    if (!archivePath || !innerName || !out || size < kMinimumLocaleSize) return false;
    HKARCHIVE archive = nullptr;
    if (!ArchiveOpen(archivePath, 0, kArchiveOpenFlags, &archive, nullptr, 0)) return false;
    HKFILE file = nullptr;
    if (!ArchiveFileOpen(innerName, &file)) {
        ArchiveClose(archive);
        return false;
    }

    BYTE index = 0;
    DWORD bytesRead = 0;
    // The count matters: an empty file would leave index at 0, which maps to "enUS".
    bool counted = ArchiveFileRead(file, &index, 1, &bytesRead, nullptr) && bytesRead == 1;
    ArchiveFileClose(file);

    // Byte 2 gives "deDE", 13 still succeeds with "Unknown", and 14 fails.
    bool result = counted && index < LOCALE_CODE_COUNT;
    if (result) StringCopy(out, LocaleCodeTable[index], size);
    ArchiveClose(archive);
    return result;
}

bool ReadNoLocale(const char*, const char*, char*, uint32_t) { return false; }

void CarryOverLocales(char* localeText, uint32_t size) {
    std::memset(localeText, 0, size);
    char appFolder[kArchivePathSize] = {};
    GetAppFolder(appFolder, kArchivePathSize);
    for (const LocaleSource& source : LocaleSourceTable) {
        char archivePath[kArchivePathSize] = {};
        // A null name becomes "" because %s must not get a null pointer; ReadNoLocale ignores the
        // resulting path.
        StringFormat(archivePath, kArchivePathSize, "%s%s", appFolder, source.archiveName ? source.archiveName : "");
        if (source.reader(archivePath, source.innerName, localeText, size)) {
            // A write that fails leaves the old value; nothing to report.
            PrefWriteString(source.preferenceDomain, "Locale", 1, localeText);
        }
    }
}
