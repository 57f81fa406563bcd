#include "prepatch/UserDataMigration.h"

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
const char* const kCopyTool = "/bin/cp";
constexpr DWORD kPathSize = 1024;

bool MigrationDone() {
    int32_t marker = 0;
    PrefReadNumber(kMarkerKey, kMarkerValue, PREF_FLAG_SERVICE, &marker);
    return marker == 1;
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

}  // namespace

void MigrateUserDataOnce() {
    if (MigrationDone()) return;
    // Set before copying: a failed or interrupted migration is not retried.
    PrefWriteNumber(kMarkerKey, kMarkerValue, PREF_FLAG_SERVICE, 1);

    char support[kPathSize] = {};
    char source[kPathSize] = {};
    char makerFolder[kPathSize] = {};
    char destination[kPathSize] = {};
    if (!ApplicationSupportFolder(support, kPathSize)) return;
    if (!JoinPath(source, support, kSourceFolder) || !JoinPath(makerFolder, support, kMakerFolder) ||
        !JoinPath(destination, support, kDestinationFolder)) {
        return;
    }
    if (!PathIsDirectory(source)) return;

    // The copy tool creates the destination but not its parent, and the marker
    // is already set, so a missing maker folder would lose the migration.
    mkdir(makerFolder, 0755);
    // "<source>/." copies the folder's contents into the destination, also when
    // the destination already exists (a bare folder would land inside it).
    char sourceContents[kPathSize + 1];
    StringFormat(sourceContents, sizeof sourceContents, "%s.", source);
    const char* const argv[] = {kCopyTool, "-R", sourceContents, destination, nullptr};
    RunToolAndWait(argv);
}
