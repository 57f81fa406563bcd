#include "prepatch/UserDataMigration.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "Engine/Source/Base/OsPath.h"
#include "platform/files/Files.h"
#include "prepatch/ChildProcess.h"
#include "runtime/Preferences.h"
#include "runtime/String.h"

namespace {

const char* const kMarkerKey = "VantrellPrepatch";
const char* const kMarkerValue = "Grim3-128aMacBadUserDataMigrationComplete";
const char* const kSourceFolder = "Grimward III/";
const char* const kMakerFolder = "Vantrell/";
const char* const kDestinationFolder = "Vantrell/Grimward III/";
// The copy is made here first and moved into place only when it is whole.
const char* const kStagingFolder = "Vantrell/.Grimward III.migrating";
const char* const kCopyTool = "/bin/cp";
const char* const kRemoveTool = "/bin/rm";
constexpr int32_t kMarkerDone = 1;
constexpr int32_t kMarkerStarted = 2;  // any value but 1 counts as not done
constexpr DWORD kPathSize = 1024;

bool MigrationDone() {
    int32_t marker = 0;
    PrefReadNumber(kMarkerKey, kMarkerValue, PREF_FLAG_SERVICE, &marker);
    return marker == kMarkerDone;
}

// True only when the marker is stored in the user's preferences.
bool SetMarker(int32_t value) {
    return PrefWriteNumber(kMarkerKey, kMarkerValue, PREF_FLAG_SERVICE, value) &&
           PrefCommit(kMarkerKey, kMarkerValue, PREF_FLAG_SERVICE);
}

// The user's Application Support folder as a POSIX path ending in "/".
bool ApplicationSupportFolder(char* path, DWORD size) {
    FSRef folder;
    if (FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &folder) != noErr) {
        return false;
    }
    if (FSRefMakePath(&folder, reinterpret_cast<UInt8*>(path), size) != noErr) return false;
    return StringAppend(path, "/", size) < size - 1;
}

// A path that did not fit would name another folder; such a path is not used.
bool JoinPath(char* out, const char* folder, const char* name) {
    return StringFormat(out, kPathSize, "%s%s", folder, name) < kPathSize;
}

void RemoveTree(const char* path) {
    const char* const argv[] = {kRemoveTool, "-rf", path, nullptr};
    RunToolAndWait(argv);
}

bool IsFolder(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Moves everything in `from` into the folder `to` by renames, merging folders
// that both hold: each file arrives whole and takes no further room.
bool MoveContents(const char* from, const char* to) {
    DIR* dir = opendir(from);
    if (dir == nullptr) return false;
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char source[kPathSize], target[kPathSize];
        if (StringFormat(source, kPathSize, "%s/%s", from, entry->d_name) >= kPathSize - 1 ||
            StringFormat(target, kPathSize, "%s/%s", to, entry->d_name) >= kPathSize - 1) {
            ok = false;
            continue;
        }
        if (IsFolder(source) && IsFolder(target)) {
            ok = MoveContents(source, target) && ok;
        } else if (rename(source, target) != 0) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

// Copies the source's contents into the staging folder, then moves them into
// the destination (made when missing). False, with nothing of a failed copy
// left, when any step fails.
bool CopyIntoPlace(const char* source, const char* staging, const char* destination) {
    RemoveTree(staging);  // what an interrupted run left
    // "<source>/." copies the folder's contents, also into an existing folder.
    char sourceContents[kPathSize + 1];
    StringFormat(sourceContents, sizeof sourceContents, "%s.", source);
    const char* const argv[] = {kCopyTool, "-R", sourceContents, staging, nullptr};
    bool ok = RunToolForExitStatus(argv) == 0;
    if (ok && !IsFolder(destination)) {
        ok = rename(staging, destination) == 0;
    } else if (ok) {
        ok = MoveContents(staging, destination);
    }
    RemoveTree(staging);
    return ok;
}

}  // namespace

void MigrateUserDataOnce() {
    if (MigrationDone()) return;

    char support[kPathSize] = {};
    char source[kPathSize] = {};
    char makerFolder[kPathSize] = {};
    char staging[kPathSize] = {};
    char destination[kPathSize] = {};
    if (!ApplicationSupportFolder(support, kPathSize) || !JoinPath(source, support, kSourceFolder) ||
        !JoinPath(makerFolder, support, kMakerFolder) || !JoinPath(staging, support, kStagingFolder) ||
        !JoinPath(destination, support, kDestinationFolder) || !PathIsDirectory(source)) {
        SetMarker(kMarkerDone);  // nothing to migrate
        return;
    }
    // A copy that could not be recorded would run again at every start and
    // overwrite what the new launcher has written since.
    if (!SetMarker(kMarkerStarted)) return;
    // The copy tool makes the destination but not its parent.
    mkdir(makerFolder, 0755);
    // A failed copy leaves the destination as it was and the marker unset, so
    // that the next run tries again.
    if (CopyIntoPlace(source, staging, destination)) SetMarker(kMarkerDone);
}
