#include "extractor/zip_threads.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>

namespace {

// Descriptors each unpacking thread may hold at once: its cached folder, the
// file being written, and one more while it walks to another folder.
constexpr unsigned kDescriptorsPerThread = 3;
// Kept free for the run around the unpacking (locks, the launch, stray library opens).
constexpr unsigned kDescriptorsSpare = 8;

unsigned descriptors_in_use() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 64;  // unknown: assume a busy process
    unsigned count = 0;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count > 3 ? count - 3 : 0;  // ".", ".." and the listing's own
}

}  // namespace

unsigned zip_threads_for_descriptors(unsigned wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const uint64_t used = uint64_t(descriptors_in_use()) + kDescriptorsSpare;
    const uint64_t room = limit.rlim_cur > used ? (limit.rlim_cur - used) / kDescriptorsPerThread : 0;
    if (room < 1) return 1;
    return room < wanted ? unsigned(room) : wanted;
}
