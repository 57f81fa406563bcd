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

KvxDestination::~KvxDestination() {
    Abandon();
    if (parentFd_ >= 0 && parentFd_ != rootFd_) close(parentFd_);
    if (rootFd_ >= 0) close(rootFd_);
}

bool KvxDestination::Open(std::string* error) {
    std::string made;
    // mkdir -p of the folder the user named; links in it are the user's own.
    for (size_t at = 0; at != std::string::npos;) {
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

bool KvxDestination::Begin(const std::vector<std::string>& parts, bool keepExisting, bool* skip, std::string* error) {
    *skip = false;
    keepExisting_ = keepExisting;
    if (!EnterParent(parts, error)) return false;
    final_ = parts.back();
    struct stat info;
    if (keepExisting && fstatat(parentFd_, final_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        *skip = true;
        return true;
    }
    char name[64];
    std::snprintf(name, sizeof name, ".kvx-%d-%u.tmp", int(getpid()), counter_++);
    temporary_ = name;
    temporaryPath_ = Shown(parts, parts.size() - 1) + "/" + temporary_;
    ToolSetTemporary(temporaryPath_);
    fd_ = openat(parentFd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        ToolSetTemporary("");
        return FailWithMessage(error, "cannot create " + Shown(parts, parts.size()) + ": " + std::strerror(errno));
    }
    return true;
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

bool KvxDestination::Commit(uint64_t timeStamp, std::string* error) {
    std::string reason;
    if (timeStamp != 0) {
        int64_t seconds = 0, nanoseconds = 0;
        KvxUnixTimeOf(timeStamp, &seconds, &nanoseconds);
        const timespec times[2] = {{time_t(seconds), long(nanoseconds)}, {time_t(seconds), long(nanoseconds)}};
        if (futimens(fd_, times) != 0) reason = std::strerror(errno);
    }
    if (close(fd_) != 0 && reason.empty()) reason = std::strerror(errno);
    fd_ = -1;
    // A file that came meanwhile is kept as well with -k.
    unsigned flags = keepExisting_ ? RENAME_NOREPLACE : 0;
    if (reason.empty() && renameat2(parentFd_, temporary_.c_str(), parentFd_, final_.c_str(), flags) != 0 &&
        !(keepExisting_ && errno == EEXIST))
        reason = std::strerror(errno);
    if (!reason.empty() || keepExisting_) unlinkat(parentFd_, temporary_.c_str(), 0);
    temporary_.clear();
    ToolSetTemporary("");
    return reason.empty() || FailWithMessage(error, reason);
}

void KvxDestination::Abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlinkat(parentFd_, temporary_.c_str(), 0);
    temporary_.clear();
    ToolSetTemporary("");
}
