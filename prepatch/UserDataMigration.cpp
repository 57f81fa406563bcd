#include "prepatch/UserDataMigration.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/common/FileOps.h"
#include "platform/common/SystemCalls.h"
#include "platform/files/Files.h"
#include "runtime/Preferences.h"
#include "runtime/String.h"

namespace {

const char* const kMarkerKey = "VantrellPrepatch";
const char* const kMarkerValue = "Grim3-128aMacBadUserDataMigrationComplete";
const char* const kSourceFolder = "Grimward III/";
const char* const kMakerFolder = "Vantrell/";
const char* const kDestinationFolder = "Vantrell/Grimward III/";
// In the maker folder: the lock every run holds for the whole migration, and
// the prefix of each run's own staging folder.
const char* const kLockFile = ".Grimward III.migration.lock";
const char* const kStagingPrefix = ".Grimward III.migrating";
constexpr int32_t kMarkerDone = 1;
constexpr int32_t kMarkerStarted = 2;  // any value but 1 counts as not done
constexpr DWORD kPathSize = 1024;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// The names in an open folder, "." and ".." left out.
bool ListFolder(int folder, std::vector<std::string>* names) {
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0) close(copy);
        return false;
    }
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
    }
    const bool listed = errno == 0;
    closedir(dir);
    return listed;
}

// Removes name below folder with everything in it; a name already gone counts
// as removed.
bool RemoveTreeAt(int folder, const std::string& name) {
    struct stat info;
    if (platform_sys::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return platform_sys::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    Descriptor inner(platform_sys::openat(folder, name.c_str(), kFolderFlags));
    std::vector<std::string> names;
    if (!inner.valid() || !ListFolder(inner.get(), &names)) return false;
    bool removed = true;
    for (const std::string& child : names) removed = RemoveTreeAt(inner.get(), child) && removed;
    return platform_sys::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && removed;
}

// What a copy met: a failure that may pass (no room, an I/O error, too many
// open files) spoils the copy; unreadable items are only left out.
struct CopyRun {
    bool failed = false;
    int skipped = 0;

    // Sorts out a failed step on `shown`: the source's refusals are skipped.
    void Met(int error, const std::string& shown, bool fromSource) {
        if (fromSource && (error == EACCES || error == EPERM)) {
            fprintf(stderr, "migration: %s could not be read (%s); not copied\n", shown.c_str(), strerror(error));
            ++skipped;
        } else if (!(fromSource && error == ENOENT)) {  // gone meanwhile: nothing to copy
            failed = true;
        }
    }
};

bool CopyBytes(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = platform_sys::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!platform_internal::WriteAll(to, buffer, size_t(got))) return false;
    }
}

void CopyFile(int fromFolder, int toFolder, const std::string& name, mode_t mode, const std::string& shown,
              CopyRun& run) {
    Descriptor from(platform_sys::openat(fromFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.valid()) return run.Met(errno, shown, true);
    const int to = platform_sys::openat(toFolder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                        mode & 07777);
    if (to < 0) return run.Met(errno, shown, false);
    bool copied = CopyBytes(from.get(), to);
    int error = errno;
    if (close(to) != 0 && copied) {
        copied = false;
        error = errno;
    }
    if (copied) return;
    platform_sys::unlinkat(toFolder, name.c_str(), 0);  // never a cut copy in place of the file
    run.Met(error, shown, error == EACCES || error == EPERM);
}

void CopyLink(int fromFolder, int toFolder, const std::string& name, const std::string& shown, CopyRun& run) {
    char target[4096];
    const ssize_t length = readlinkat(fromFolder, name.c_str(), target, sizeof target - 1);
    if (length < 0) return run.Met(errno, shown, true);
    target[length] = '\0';
    if (symlinkat(target, toFolder, name.c_str()) != 0) run.Met(errno, shown, false);
}

void CopyFolder(int from, int to, const std::string& shown, CopyRun& run);

void CopyEntry(int from, int to, const std::string& name, const std::string& shown, CopyRun& run) {
    struct stat info;
    if (platform_sys::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return run.Met(errno, shown, true);
    if (S_ISREG(info.st_mode)) return CopyFile(from, to, name, info.st_mode, shown, run);
    if (S_ISLNK(info.st_mode)) return CopyLink(from, to, name, shown, run);
    if (!S_ISDIR(info.st_mode)) {
        fprintf(stderr, "migration: %s is neither file nor folder; not copied\n", shown.c_str());
        ++run.skipped;
        return;
    }
    Descriptor source(platform_sys::openat(from, name.c_str(), kFolderFlags));
    if (!source.valid()) return run.Met(errno, shown, true);
    if (platform_sys::mkdirat(to, name.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0)
        return run.Met(errno, shown, false);
    Descriptor target(platform_sys::openat(to, name.c_str(), kFolderFlags));
    if (!target.valid()) return run.Met(errno, shown, false);
    CopyFolder(source.get(), target.get(), shown, run);
}

void CopyFolder(int from, int to, const std::string& shown, CopyRun& run) {
    std::vector<std::string> names;
    if (!ListFolder(from, &names)) return run.Met(errno, shown, true);
    for (const std::string& name : names) {
        if (run.failed) return;
        CopyEntry(from, to, name, shown + "/" + name, run);
    }
}

bool IsFolder(const std::string& path) {
    struct stat info;
    return platform_sys::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Moves everything in `from` into the folder `to` by renames, merging folders
// that both hold: each file arrives whole and takes no further room. An item
// whose kind differs from what the destination holds there (a file where a
// folder is) stays out: what the new launcher keeps there wins.
bool MoveContents(const std::string& from, const std::string& to) {
    Descriptor folder(platform_sys::open(from.c_str(), kFolderFlags));
    std::vector<std::string> names;
    if (!folder.valid() || !ListFolder(folder.get(), &names)) return false;
    bool moved = true;
    for (const std::string& name : names) {
        const std::string source = from + "/" + name, target = to + "/" + name;
        if (IsFolder(source) && IsFolder(target)) {
            moved = MoveContents(source, target) && moved;
        } else if (platform_sys::rename(source.c_str(), target.c_str()) != 0) {
            if (errno != EISDIR && errno != ENOTDIR && errno != EEXIST && errno != ENOTEMPTY) {
                moved = false;
                continue;
            }
            fprintf(stderr, "migration: %s differs in kind from what is already there; not copied\n", target.c_str());
        }
    }
    return moved;
}

// Removes what runs that were stopped before the end left in the maker
// folder; the caller holds the lock, so no other run is staging.
void RemoveLeftoverStaging(int makerFolder) {
    std::vector<std::string> names;
    if (!ListFolder(makerFolder, &names)) return;
    for (const std::string& name : names) {
        if (name.rfind(kStagingPrefix, 0) == 0) RemoveTreeAt(makerFolder, name);
    }
}

// A new, empty staging folder of this run; "" when none can be made.
std::string MakeStaging(int makerFolder) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            std::string(kStagingPrefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (platform_sys::mkdirat(makerFolder, name.c_str(), 0700) == 0) return name;
        if (errno != EEXIST) return "";
    }
    return "";
}

// Copies the source's contents into a staging folder of this run, then moves
// them into the destination (made when missing). False, with nothing of the
// copy left, when a step fails in a way that may pass next time.
bool CopyIntoPlace(const std::string& source, const std::string& makerPath, int makerFolder,
                   const std::string& destination) {
    RemoveLeftoverStaging(makerFolder);
    const std::string staging = MakeStaging(makerFolder);
    if (staging.empty()) return false;
    CopyRun run;
    {
        Descriptor from(platform_sys::open(source.c_str(), kFolderFlags));
        Descriptor to(platform_sys::openat(makerFolder, staging.c_str(), kFolderFlags));
        if (!to.valid()) run.failed = true;
        else if (!from.valid()) run.Met(errno, source, true);
        else CopyFolder(from.get(), to.get(), source, run);
    }
    const std::string stagingPath = makerPath + staging;
    bool placed = !run.failed;
    if (placed && !IsFolder(destination)) {
        placed = platform_sys::rename(stagingPath.c_str(), destination.c_str()) == 0;
    } else if (placed) {
        placed = MoveContents(stagingPath, destination);
    }
    // A staging folder that stays would never be removed once the marker is
    // set; the next run, which removes it, copies again instead.
    return RemoveTreeAt(makerFolder, staging) && placed;
}

// The migration proper, under the lock. Runs that meet wait for each other,
// and the one that finds the marker set by another is done.
void MigrateLocked(const std::string& source, const std::string& makerPath, int makerFolder,
                   const std::string& destination) {
    if (MigrationDone()) return;
    // A copy that could not be recorded would run again at every start and
    // overwrite what the new launcher has written since.
    if (!SetMarker(kMarkerStarted)) return;
    // A failed copy leaves the destination as it was and the marker unset, so
    // that the next run tries again.
    if (CopyIntoPlace(source, makerPath, makerFolder, destination)) SetMarker(kMarkerDone);
}

}  // namespace

void MigrateUserDataOnce() {
    if (MigrationDone()) return;

    char support[kPathSize] = {};
    char source[kPathSize] = {};
    char makerFolder[kPathSize] = {};
    char destination[kPathSize] = {};
    if (!ApplicationSupportFolder(support, kPathSize) || !JoinPath(source, support, kSourceFolder) ||
        !JoinPath(makerFolder, support, kMakerFolder) || !JoinPath(destination, support, kDestinationFolder)) {
        SetMarker(kMarkerDone);  // nothing to migrate
        return;
    }
    // Only an old folder that is not there means nothing to migrate; one that
    // cannot be looked at now may be migrated by the next run.
    struct stat info;
    if (platform_sys::stat(source, &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) SetMarker(kMarkerDone);
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        SetMarker(kMarkerDone);
        return;
    }
    // The folders themselves, for renames and messages.
    std::string from = source, target = destination;
    from.pop_back();
    target.pop_back();
    if (platform_sys::mkdir(makerFolder, 0755) != 0 && errno != EEXIST) return;
    Descriptor maker(platform_sys::open(makerFolder, kFolderFlags));
    if (!maker.valid()) return;
    Descriptor lock(platform_sys::openat(maker.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return;
    int locked;
    while ((locked = platform_sys::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return;
    MigrateLocked(from, makerFolder, maker.get(), target);
}
