#include "platform/common/FileOps.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/common/SystemCalls.h"

namespace platform_internal {

bool WriteAll(int fd, const void* bytes, size_t length) {
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = platform_sys::write(fd, next, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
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
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat info {};
    if (platform_sys::lstat(to.c_str(), &info) == 0) return EEXIST;
    return platform_sys::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int MakeFolders(const std::string& path, mode_t mode) {
    struct stat info {};
    if (path.empty()) return ENOENT;
    if (platform_sys::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : EEXIST;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const int err = MakeFolders(path.substr(0, slash), mode);
        if (err != 0) return err;
    }
    return platform_sys::mkdir(path.c_str(), mode) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace platform_internal
