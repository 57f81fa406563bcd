#include "platform/common/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/SystemCalls.h"

namespace platform_internal {

RegularFileRead ReadRegularFile(const std::string& path, size_t limit, std::string* bytes, struct stat* described) {
    bytes->clear();
    // Non-blocking, so that opening a FIFO returns at once; fstat then refuses it.
    const int fd = platform_sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? RegularFileRead::Missing : RegularFileRead::Refused;
    struct stat info {};
    RegularFileRead outcome = RegularFileRead::Read;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || size_t(info.st_size) > limit) outcome = RegularFileRead::Refused;
    char chunk[65536];
    while (outcome == RegularFileRead::Read) {
        const ssize_t n = platform_sys::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || bytes->size() + size_t(n > 0 ? n : 0) > limit) outcome = RegularFileRead::Refused;
        if (n <= 0) break;
        bytes->append(chunk, size_t(n));
    }
    close(fd);
    if (outcome != RegularFileRead::Read) bytes->clear();
    if (outcome == RegularFileRead::Read && described != nullptr) *described = info;
    return outcome;
}

}  // namespace platform_internal
