#include "prepatch/GameLocator.h"

#include <cstring>

#include "Engine/Source/Base/OsModule.h"
#include "Engine/Source/Base/OsPath.h"
#include "Win32/MacPaths.h"
#include "Win32/Paths.h"
#include "platform/files/Files.h"
#include "platform/process/Processes.h"
#include "prepatch/TitleTable.h"
#include "runtime/Preferences.h"
#include "runtime/String.h"

namespace {

constexpr DWORD kCandidateSize = 4096;
constexpr DWORD kAppFolderSize = 260;

struct TitleHit {
    char path[kCandidateSize];
    int32_t titleIndex;
};

// Swaps the candidate's final component for the alternative executable name.
void UseAlternativeName(char* candidate) {
    PathRemoveFileName(candidate);
    StringAppend(candidate, TitleAlternativeExecutableName, kCandidateSize);
}

// Phase 1: the folder of the launcher location that was recorded in the
// preferences. Only files count here.
bool FindInRecordedFolder(TitleHit& hit) {
    char folder[kCandidateSize] = {};
    if (!PrefReadString("Patch", "Launcher", PREF_FLAG_SERVICE, folder, kCandidateSize)) return false;
    folder[kCandidateSize - 1] = '\0';  // a value too long for the buffer may come back unterminated
    PathRemoveFileName(folder);

    StringFormat(hit.path, kCandidateSize, "%s%s", folder, TitleExecutableTable[0]);
    hit.titleIndex = 0;
    if (PathIsFile(hit.path)) return true;
    UseAlternativeName(hit.path);
    if (PathIsFile(hit.path)) return true;
    StringFormat(hit.path, kCandidateSize, "%s%s", folder, TitleExecutableTable[1]);
    hit.titleIndex = 1;
    return PathIsFile(hit.path);
}

// The POSIX path of the folder that holds the running application bundle,
// with its trailing separator.
bool ApplicationFolderPosix(char* out) {
    char token[kAppFolderSize] = {};
    GetAppFolder(token, kAppFolderSize);
    out[0] = '\0';
    return PathToPosix(token, out, kCandidateSize) && out[0] != '\0';
}

// Phase 2: beside the running application bundle. A table row may be a file
// or a folder here; the alternative name must be a file.
bool FindBesideApplication(TitleHit& hit) {
    char folder[kCandidateSize];
    // Without the folder there is nothing to look at.
    if (!ApplicationFolderPosix(folder)) return false;
    for (int32_t row = 0; row < TITLE_EXECUTABLE_COUNT; ++row) {
        StringFormat(hit.path, kCandidateSize, "%s%s", folder, TitleExecutableTable[row]);
        hit.titleIndex = row;
        if (PathIsFile(hit.path) || PathIsDirectory(hit.path)) return true;
        if (row == 0) {
            UseAlternativeName(hit.path);
            if (PathIsFile(hit.path)) return true;
        }
    }
    return false;
}

// The FSSpec of the executable at path.
bool ExecutableSpec(const char* path, FSSpec* spec) {
    if (IsMacPathForm(path)) return PathToFSSpec(spec, path, 0) == noErr;
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &ref, nullptr) != noErr) return false;
    return FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, spec, nullptr) == noErr;
}

bool SameSpec(const FSSpec& process, const FSSpec& executable) {
    if (process.name[0] >= sizeof process.name) return false;
    return process.vRefNum == executable.vRefNum && process.parID == executable.parID &&
           std::memcmp(process.name, executable.name, process.name[0] + 1u) == 0;
}

}  // namespace

bool FindInstalledTitle(char* path, uint32_t size, int32_t* titleIndex) {
    if (!path || size == 0) return false;
    TitleHit hit = {};
    if (!FindInRecordedFolder(hit) && !FindBesideApplication(hit)) return false;
    StringCopy(path, hit.path, size);
    if (titleIndex) *titleIndex = hit.titleIndex;
    return true;
}

bool IsApplicationRunning(const char* executablePath) {
    if (!executablePath || executablePath[0] == '\0') return false;
    FSSpec executable = {};
    if (!ExecutableSpec(executablePath, &executable)) return false;

    ProcessSerialNumber process = {0, kNoProcess};
    while (GetNextProcess(&process) == noErr) {
        FSSpec processSpec = {};
        ProcessInfoRec info = {};
        info.processInfoLength = 60;
        info.processName = nullptr;
        info.processAppSpec = &processSpec;
        // A process that ended meanwhile, or one of another user that cannot
        // be inspected, is no match; the rest of the list is still looked at.
        if (GetProcessInformation(&process, &info) != noErr) continue;
        if (SameSpec(processSpec, executable)) return true;
    }
    return false;
}
