/*
 * Writes extracted files below one root folder, working relative to open folder descriptors
 * instead of full paths. Open must succeed first; then each file goes through Begin, Write and
 * either Commit or Abandon, one file at a time. Begin picks a new file under its final name, an
 * unnamed file or a named temporary one, and direct_, anonymous_ and temporary_ record the choice
 * for Place and Abandon. The parent folder stays open between files, so neighbours in one folder
 * share it.
 */
#include "tools/common/ToolFailure.h"
#include "tools/kvx/KvxDestination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/Interrupts.h"
#include "tools/kvx/KvxWriter.h"

namespace {

// A sub-folder of dir, made when missing; never a symbolic link.
int EnterFolder(int dir, const std::string& name, int* savedErrno) {
    // Two rounds are enough: the first finds the folder missing and makes it, the second opens it.
    // EEXIST from mkdirat means the name appeared in between, and the second open judges it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || attempt == 1) {
            *savedErrno = errno;
            // O_DIRECTORY says ENOTDIR for a link as well; a link is told apart.
            struct stat info;
            if (fd < 0 && fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                *savedErrno = ELOOP;
            return fd;
        }
        if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) break;
    }
    *savedErrno = errno;
    return -1;
}

}  // namespace

// Abandon comes first because it unlinks relative to parentFd_. For a file directly in the root,
// parentFd_ is the same descriptor as rootFd_ and must be closed only once.
KvxDestination::~KvxDestination() {
    Abandon();
    if (parentFd_ >= 0 && parentFd_ != rootFd_) close(parentFd_);
    if (rootFd_ >= 0) close(rootFd_);
}

bool KvxDestination::Open(std::string* error) {
    std::string made;
    // mkdir -p of the folder the user named; links in it are the user's own.
    for (size_t at = 0; at != std::string::npos;) {
        // The search starts one past the last slash, so a leading slash is not tried as a folder.
        // For "/a/b" the rounds make "/a" and then "/a/b", the latter when find returns npos and
        // substr takes the whole string.
        at = root_.find('/', at + 1);
        made = root_.substr(0, at);
        if (!made.empty() && mkdir(made.c_str(), 0777) != 0 && errno != EEXIST)
            return FailWithMessage(error, "cannot create " + made + ": " + std::strerror(errno));
    }
    rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) return FailWithMessage(error, "cannot open " + root_ + ": " + std::strerror(errno));
    parentFd_ = rootFd_;
    return true;
}

std::string KvxDestination::Shown(const std::vector<std::string>& parts, size_t count) const {
    std::string shown = root_;
    for (size_t i = 0; i < count; ++i) shown += "/" + parts[i];
    return shown;
}

// parts needs at least one component, the file name, which is left off here: {"a", "b", "f"} leads
// to the folder a/b. parent_ grows together with parentFd_, so even after a failure halfway both
// describe the same open folder and the next call can compare against it.
bool KvxDestination::EnterParent(const std::vector<std::string>& parts, std::string* error) {
    std::vector<std::string> wanted(parts.begin(), parts.end() - 1);
    if (wanted == parent_ && parentFd_ >= 0) return true;
    if (parentFd_ != rootFd_) close(parentFd_);
    parentFd_ = rootFd_;
    parent_.clear();
    for (size_t i = 0; i < wanted.size(); ++i) {
        int saved = 0;
        int fd = EnterFolder(parentFd_, wanted[i], &saved);
        if (fd < 0) {
            const std::string shown = Shown(parts, i + 1);
            return FailWithMessage(error, saved == ELOOP ? "refused: " + shown + " is a symbolic link"
                                              : saved == ENOTDIR ? shown + ": not a folder"
                                                                 : "cannot create " + shown + ": " + std::strerror(saved));
        }
        if (parentFd_ != rootFd_) close(parentFd_);
        parentFd_ = fd;
        parent_.push_back(wanted[i]);
    }
    return true;
}

bool KvxDestination::OpenNamed(const std::string& shownFolder, std::string* error) {
    if (pid_ == 0) pid_ = int(getpid());
    char name[64];
    std::snprintf(name, sizeof name, ".kvx-%d-%u.tmp", pid_, counter_++);
    temporary_ = name;
    temporaryPath_ = shownFolder + "/" + temporary_;
    // The path is announced before the file is made, so an interrupt between the two steps already
    // has the name.
    ToolSetTemporary(temporaryPath_);
    fd_ = openat(parentFd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return true;
    temporary_.clear();
    ToolSetTemporary("");
    return FailWithMessage(error, "cannot create " + shownFolder + "/" + final_ + ": " + std::strerror(errno));
}

// The previous file must be committed or abandoned by now, since fd_ is overwritten here. When
// *skip comes back true no file is open, so neither Write nor Commit may follow.
bool KvxDestination::Begin(const std::vector<std::string>& parts, bool keepExisting, bool* skip, std::string* error) {
    *skip = false;
    keepExisting_ = keepExisting;
    if (!EnterParent(parts, error)) return false;
    final_ = parts.back();
    // O_EXCL: a file (or link) that is there is never opened, let alone followed.
    fd_ = openat(parentFd_, final_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        direct_ = true;
        temporaryPath_ = Shown(parts, parts.size());
        ToolSetTemporary(temporaryPath_);
        return true;
    }
    if (errno != EEXIST)
        return FailWithMessage(error, "cannot create " + Shown(parts, parts.size()) + ": " + std::strerror(errno));
    if (keepExisting) {
        *skip = true;
        return true;
    }
    // The final name is taken. The new file is made in the same folder because links and renames
    // cannot cross file systems; where an unnamed file cannot be made, a named temporary one takes
    // over.
    fd_ = openat(parentFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    anonymous_ = fd_ >= 0;
    return anonymous_ || OpenNamed(Shown(parts, parts.size() - 1), error);
}

bool KvxDestination::Write(const uint8_t* data, size_t size, std::string* error) {
    while (size > 0) {
        ssize_t n = write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FailWithMessage(error, n < 0 ? std::strerror(errno) : "nothing written");
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Gives the written file its final name; the error text, or empty.
std::string KvxDestination::Place() {
    if (direct_) return "";
    if (anonymous_) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (linkat(AT_FDCWD, self, parentFd_, final_.c_str(), AT_SYMLINK_FOLLOW) == 0) return "";
        // A file that came meanwhile is kept as well with -k.
        if (errno == EEXIST && keepExisting_) return "";
        if (errno != EEXIST) return std::strerror(errno);
        // Replacing: under a temporary name first, then renamed over it.
        if (pid_ == 0) pid_ = int(getpid());
        char name[64];
        std::snprintf(name, sizeof name, ".kvx-%d-%u.tmp", pid_, counter_++);
        if (linkat(AT_FDCWD, self, parentFd_, name, AT_SYMLINK_FOLLOW) != 0) return std::strerror(errno);
        temporary_ = name;
    }
    unsigned flags = keepExisting_ ? RENAME_NOREPLACE : 0;
    if (renameat2(parentFd_, temporary_.c_str(), parentFd_, final_.c_str(), flags) == 0 ||
        (keepExisting_ && errno == EEXIST))
        return "";
    return std::strerror(errno);
}

bool KvxDestination::Commit(uint64_t timeStamp, std::string* error) {
    std::string reason;
    // The time is set after the last write, which would change it again, and before a replacement
    // gets its final name.
    if (timeStamp != 0) {
        int64_t seconds = 0, nanoseconds = 0;
        KvxUnixTimeOf(timeStamp, &seconds, &nanoseconds);
        const timespec times[2] = {{time_t(seconds), long(nanoseconds)}, {time_t(seconds), long(nanoseconds)}};
        if (futimens(fd_, times) != 0) reason = std::strerror(errno);
    }
    if (reason.empty()) reason = Place();
    // The descriptor stays open until Place is done, because an unnamed file vanishes with its
    // last descriptor. A close error is reported only when no earlier step failed.
    if (close(fd_) != 0 && reason.empty()) reason = std::strerror(errno);
    fd_ = -1;
    if (reason.empty()) direct_ = false;  // in place: not to be removed
    Abandon();
    return reason.empty() || FailWithMessage(error, reason);
}

// Commit ends here too and the destructor calls it again, so each step checks its own state and a
// repeated call does nothing.
void KvxDestination::Abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    anonymous_ = false;
    if (direct_) unlinkat(parentFd_, final_.c_str(), 0);
    if (direct_) ToolSetTemporary("");
    direct_ = false;
    if (temporary_.empty()) return;
    // Gone already when it was renamed into place.
    unlinkat(parentFd_, temporary_.c_str(), 0);
    temporary_.clear();
    ToolSetTemporary("");
}
