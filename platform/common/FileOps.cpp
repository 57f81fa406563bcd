/*
 * Opens, writes, replaces and renames files and creates folders, with most system calls going
 * through the platform_sys table. A replacement is written to a temporary file first and takes the
 * target's name by a rename, so the target keeps its old content until then. The order is
 * construct, Write, Commit, where Commit runs Finish itself; ok_ carries a failure through these
 * steps, and the destructor removes a temporary that was not committed. Some functions report
 * through errno, while RenameNoReplace and MakeFolders return the error number, 0 for success.
 */
#include "platform/common/FileOps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/common/SystemCalls.h"

namespace platform_internal {

int OpenRegularFile(int folder, const char* path, int flags, mode_t mode, struct stat* info) {
    // Without O_NONBLOCK, opening a FIFO could wait for its other end before the type check gets
    // to refuse it.
    const int all = flags | O_NONBLOCK;
    const int fd = folder == AT_FDCWD ? platform_sys::open(path, all, mode) : platform_sys::openat(folder, path, all, mode);
    if (fd < 0) return -1;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = S_ISREG(status.st_mode) ? errno : EINVAL;
        close(fd);
        // Set after close, which may change errno itself.
        errno = error;
        return -1;
    }
    if (info != nullptr) *info = status;
    return fd;
}

namespace {

// mkostemp through the system-call table: the pattern's "XXXXXX" becomes six
// letters or digits of a name nothing has yet.
int CreateTemporary(std::string& pattern) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // A pattern shorter than six characters is compared from 0 and so fails the test below.
    const size_t tail = pattern.size() >= 6 ? pattern.size() - 6 : 0;
    if (pattern.compare(tail, std::string::npos, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    // Shared by all threads, so two calls in the same instant still get different seeds.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t seed = uint64_t(getpid()) * 1000003u + uint64_t(++counter) * 7919u + uint64_t(time(nullptr)) +
                        uint64_t(clock());
        // The seed is written as base-62 digits, lowest first: 125 gives remainder 1, then 2, then
        // zeros, hence "BCAAAA".
        for (size_t i = tail; i < pattern.size(); ++i, seed /= 62) pattern[i] = letters[seed % 62];
        // O_EXCL makes an existing name fail with EEXIST, which alone leads to another attempt.
        const int fd = platform_sys::open(pattern.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

FileReplacement::FileReplacement(std::string target, std::string pattern, mode_t mode, Flush flush)
    : target_(std::move(target)), temporary_(std::move(pattern)), flush_(flush) {
    fd_ = CreateTemporary(temporary_);
    // fchmod sets the mode exactly, whereas a mode given to open is reduced by the umask.
    if (fd_ >= 0 && fchmod(fd_, mode) != 0) ok_ = false;
}

FileReplacement::~FileReplacement() {
    // Cleaning up must not hide the error that made the caller give up.
    const int saved = errno;
    if (fd_ >= 0) close(fd_);
    if (Created() && !committed_) platform_sys::unlink(temporary_.c_str());
    errno = saved;
}

bool FileReplacement::Write(const void* bytes, size_t length) {
    ok_ = ok_ && fd_ >= 0 && WriteAll(fd_, bytes, length);
    return ok_;
}

bool FileReplacement::Finish() {
    // A repeated call returns the first outcome; a file that was not created gives false.
    if (closed_ || fd_ < 0) return ok_ && closed_;
    // Flushing comes before the rename in Commit, so the target's name does not move to data still
    // unwritten.
    ok_ = ok_ && (flush_ == Flush::None || platform_sys::fsync(fd_) == 0);
    const int saved = errno;
    const bool closedWell = close(fd_) == 0;
    fd_ = -1;
    closed_ = true;
    if (!ok_) errno = saved;
    ok_ = ok_ && closedWell;
    return ok_;
}

bool FileReplacement::Commit() {
    if (!Finish() || platform_sys::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    if (flush_ == Flush::FileAndFolder) {
        const size_t slash = target_.find_last_of('/');
        // "conf" gives ".", "/conf" gives "/", and "/etc/conf" gives "/etc".
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
        const int fd = platform_sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            platform_sys::fsync(fd);  // the rename is done; a failure here loses nothing more
            close(fd);
        }
    }
    return true;
}

bool ReplaceFile(const std::string& target, const std::string& pattern, mode_t mode, Flush flush, const void* bytes,
                 size_t length) {
    FileReplacement file(target, pattern, mode, flush);
    return file.Created() && file.Write(bytes, length) && file.Commit();
}

bool WriteAll(int fd, const void* bytes, size_t length) {
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = platform_sys::write(fd, next, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, and repeating it could loop forever, so it
            // is reported as EIO.
            if (n == 0) errno = EIO;
            return false;
        }
        next += n;
        length -= size_t(n);
    }
    return true;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    if (platform_sys::renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
    // These two errors can mean that the system or file system lacks the no-replace rename; others
    // are final. lstat below lets a dangling link count as existing.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat info {};
    if (platform_sys::lstat(to.c_str(), &info) == 0) return EEXIST;
    return platform_sys::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Parents come first: for "a/b/c" the calls descend to "a", then create "a", "a/b" and "a/b/c" on
// the way back.
int MakeFolders(const std::string& path, mode_t mode) {
    struct stat info {};
    if (path.empty()) return ENOENT;
    if (platform_sys::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : EEXIST;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const int err = MakeFolders(path.substr(0, slash), mode);
        if (err != 0) return err;
    }
    // EEXIST counts as success because the folder may have appeared meanwhile, as with "a/", where
    // the inner call has just made "a".
    return platform_sys::mkdir(path.c_str(), mode) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace platform_internal
