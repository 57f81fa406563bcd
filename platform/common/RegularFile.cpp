/*
 * Reads a file into a string chunk by chunk, holding it to the limit both by its status and by the
 * bytes that really arrive.
 */
#include "platform/common/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/FileOps.h"
#include "platform/common/SystemCalls.h"

namespace platform_internal {

RegularFileRead ReadRegularFile(const std::string& path, size_t limit, std::string* bytes, struct stat* described) {
    bytes->clear();
    struct stat info {};
    const int fd = OpenRegularFile(path.c_str(), O_RDONLY | O_CLOEXEC, &info);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? RegularFileRead::Missing : RegularFileRead::Refused;
    RegularFileRead outcome = size_t(info.st_size) > limit ? RegularFileRead::Refused : RegularFileRead::Read;
    char chunk[65536];
    while (outcome == RegularFileRead::Read) {
        const ssize_t n = platform_sys::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The file can grow after its status was taken, so the sum is checked before each append:
        // with limit 10 and 8 bytes held, a chunk of 3 refuses the file.
        if (n < 0 || bytes->size() + size_t(n > 0 ? n : 0) > limit) outcome = RegularFileRead::Refused;
        if (n <= 0) break;
        bytes->append(chunk, size_t(n));
    }
    close(fd);
    // A refused read hands back no partial content.
    if (outcome != RegularFileRead::Read) bytes->clear();
    if (outcome == RegularFileRead::Read && described != nullptr) *described = info;
    return outcome;
}

}  // namespace platform_internal
