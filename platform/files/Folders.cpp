#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files/Catalog.h"
#include "platform/files/Files.h"

using namespace files_internal;

namespace {

std::string Setting(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

std::string HomeFolder() {
    std::string home = Setting("HOME");
    if (!home.empty()) return home;
    char buffer[4096];
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_dir) {
        return found->pw_dir;
    }
    return "";
}

// An XDG folder: the variable when it holds an absolute path, else home + fallback.
std::string UserFolder(const char* variable, const char* fallback) {
    const std::string value = Setting(variable);
    if (!value.empty() && value[0] == '/') return value;
    const std::string home = HomeFolder();
    return home.empty() ? "" : home + "/" + fallback;
}

// The folder that holds the C library.
std::string LibraryFolder() {
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&getpid), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string canonical;
    if (CanonicalPath(info.dli_fname, &canonical) != noErr) return "";
    return ParentOf(canonical);
}

std::string FolderFor(FSVolumeRefNum domain, OSType type, mode_t* mode) {
    const bool user = domain == kUserDomain;
    *mode = user ? 0700 : 0755;
    switch (type) {
    case kApplicationSupportFolderType:
        return user ? UserFolder("XDG_DATA_HOME", ".local/share") : domain == kLocalDomain ? "/usr/local/share" : "/usr/share";
    case kPreferencesFolderType: return user ? UserFolder("XDG_CONFIG_HOME", ".config") : "/etc";
    case kCachedDataFolderType: return user ? UserFolder("XDG_CACHE_HOME", ".cache") : "/var/cache";
    case kTemporaryFolderType: {
        const std::string tmp = Setting("TMPDIR");
        return tmp.empty() ? "/tmp" : tmp;
    }
    case kFrameworksFolderType: {
        const std::string frameworks = Setting("MACPLATFORM_FRAMEWORKS");
        return frameworks.empty() ? LibraryFolder() : frameworks;
    }
    default: return "";
    }
}

// Like mkdir -p.
OSErr MakeFolders(const std::string& path, mode_t mode) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? noErr : dupFNErr;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const OSErr err = MakeFolders(path.substr(0, slash), mode);
        if (err != noErr) return err;
    }
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoToOSErr(errno);
    return noErr;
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
        const OSErr err = MakeFolders(folder, mode);
        if (err != noErr) return err;
    } else if (!S_ISDIR(info.st_mode)) {
        return fnfErr;
    }
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), foundRef, nullptr);
}
