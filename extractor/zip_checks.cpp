#include "extractor/zip_checks.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>

#include "platform/common/ByteOrder.h"

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kEnd64Signature = 0x06064B50;
constexpr uint32_t kLocator64Signature = 0x07064B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocator64Size = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLongestComment = 0xFFFF;

struct Directory {
    uint64_t start = 0;  // where the central directory lies in the data
    uint64_t size = 0;
    uint64_t entries = 0;
};

// The end record nearest the end of the data, or npos.
size_t find_end_record(const uint8_t* bytes, size_t size) {
    if (size < kEndSize) return SIZE_MAX;
    const size_t lowest = size - kEndSize > kLongestComment ? size - kEndSize - kLongestComment : 0;
    for (size_t at = size - kEndSize + 1; at-- > lowest;)
        if (ReadLE32(bytes + at) == kEndSignature) return at;
    return SIZE_MAX;
}

// The directory lies just before the record that ends it, which also holds
// for data put in front of the archive.
bool locate_directory(const uint8_t* bytes, size_t size, Directory* directory) {
    const size_t end = find_end_record(bytes, size);
    if (end == SIZE_MAX) return false;
    uint64_t entries = ReadLE16(bytes + end + 10), length = ReadLE32(bytes + end + 12);
    uint64_t ends_at = end;
    if (end >= kLocator64Size && ReadLE32(bytes + end - kLocator64Size) == kLocator64Signature) {
        const uint64_t record = ReadLE64(bytes + end - kLocator64Size + 8);
        const uint64_t shift = end - kLocator64Size >= kEnd64Size ? end - kLocator64Size - kEnd64Size : UINT64_MAX;
        // The record's stored offset may not count data in front; it stands just before the locator.
        const uint64_t at = record + kEnd64Size <= end - kLocator64Size && ReadLE32(bytes + record) == kEnd64Signature
                                ? record
                                : shift;
        if (at == UINT64_MAX || ReadLE32(bytes + at) != kEnd64Signature) return false;
        entries = ReadLE64(bytes + at + 32);
        length = ReadLE64(bytes + at + 40);
        ends_at = at;
    }
    if (length > ends_at) return false;
    *directory = Directory{ends_at - length, length, entries};
    return true;
}

bool is_plain(const uint8_t* name, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (name[i] < 0x20 || name[i] == 0x7F) return false;
    return true;
}

}  // namespace

bool zip_names_are_plain(const void* data, size_t size) {
    if (!data) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    Directory directory;
    if (!locate_directory(bytes, size, &directory)) return false;
    const uint8_t* at = bytes + directory.start;
    uint64_t left = directory.size;
    for (uint64_t i = 0; i < directory.entries; ++i) {
        if (left < kCentralSize || ReadLE32(at) != kCentralSignature) return false;
        const uint64_t name = ReadLE16(at + 28), extra = ReadLE16(at + 30), comment = ReadLE16(at + 32);
        const uint64_t record = kCentralSize + name + extra + comment;
        if (record > left || !is_plain(at + kCentralSize, size_t(name))) return false;
        at += record;
        left -= record;
    }
    return true;
}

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
