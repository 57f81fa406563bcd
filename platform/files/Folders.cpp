/*
 * Turns a domain and folder type into a POSIX path and hands that folder back as an FSRef.
 * FSFindFolder gets the path and a creation mode from FolderFor, makes the folder if it is missing
 * and the caller asked for it, then lets FSPathMakeRef fill the result. An empty string from the
 * helpers means there is no such folder and becomes fnfErr.
 */
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/common/FileOps.h"
#include "platform/common/UserFolders.h"
#include "platform/files/Catalog.h"
#include "platform/files/Files.h"

using namespace files_internal;
using platform_internal::MakeFolders;
using platform_internal::TemporaryFolder;
using platform_internal::XdgFolder;

namespace {

// An unset variable and one set to nothing both give "", so either one sends the frameworks lookup
// to the C library's folder.
std::string Setting(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

// The folder that holds the C library.
std::string LibraryFolder() {
    Dl_info info {};
    // dladdr names the loaded object that contains getpid, which is how the library's file is
    // found without a fixed path.
    if (dladdr(reinterpret_cast<void*>(&getpid), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string canonical;
    if (CanonicalPath(info.dli_fname, &canonical) != noErr) return "";
    return ParentOf(canonical);
}

std::string FolderFor(FSVolumeRefNum domain, OSType type, mode_t* mode) {
    // Every domain other than kUserDomain gets mode 0755. Of those only kLocalDomain is told
    // apart, and only for application support: it gives /usr/local/share, the others /usr/share.
    const bool user = domain == kUserDomain;
    *mode = user ? 0700 : 0755;
    switch (type) {
    case kApplicationSupportFolderType:
        return user ? XdgFolder("XDG_DATA_HOME", ".local/share") : domain == kLocalDomain ? "/usr/local/share" : "/usr/share";
    case kPreferencesFolderType: return user ? XdgFolder("XDG_CONFIG_HOME", ".config") : "/etc";
    case kCachedDataFolderType: return user ? XdgFolder("XDG_CACHE_HOME", ".cache") : "/var/cache";
    case kTemporaryFolderType: return TemporaryFolder();
    case kFrameworksFolderType: {
        const std::string frameworks = Setting("MACPLATFORM_FRAMEWORKS");
        return frameworks.empty() ? LibraryFolder() : frameworks;
    }
    default: return "";
    }
}

}  // namespace

OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef) {
    if (foundRef == nullptr) return paramErr;
    mode_t mode = 0;
    const std::string folder = FolderFor(vRefNum, folderType, &mode);
    if (folder.empty()) return fnfErr;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        if (!createFolder) return fnfErr;
        const int err = MakeFolders(folder, mode);
        if (err != 0) return ErrnoToOSErr(err);
    } else if (!S_ISDIR(info.st_mode)) {
        // Something that is not a folder holds the path, so fnfErr is the answer even with
        // createFolder set.
        return fnfErr;
    }
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), foundRef, nullptr);
}
