#include "extractor/zip.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "extractor/file_utils.h"
#include "extractor/string.h"
#include "platform/common/FileOps.h"

namespace {

// The launcher forms its paths in 1024-byte buffers. Longer names would also
// build trees too deep to be deleted by path again.
constexpr size_t kPathLimit = 1023;
// Even an archive without entries has its 22-byte end record.
constexpr size_t kEndRecordSize = 22;
// Entries up to this size are decoded whole, in memory, by libdeflate, which
// is much faster than zlib's stream; larger ones stream through libzip, so a
// thread never holds more than twice this.
constexpr zip_uint64_t kWholeEntryLimit = 8u << 20;

// One entry as the unpacker will write it.
struct PlannedEntry {
    zip_uint64_t index = 0;
    std::vector<std::string> parts;  // path components below the output folder
    bool folder = false;
    time_t mtime = 0;
    // For the whole-entry decoder; `whole` is false when any of them is missing.
    bool whole = false;
    zip_uint16_t method = 0;
    zip_uint64_t size = 0;
    zip_uint64_t compressed_size = 0;
    zip_uint32_t crc = 0;
};

std::vector<std::string> split_name(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// `system` and `attributes` are the entry's made-by system and external attributes.
bool is_folder_entry(const std::string& name, zip_uint8_t system, zip_uint32_t attributes) {
    if (!name.empty() && name.back() == '/') return true;
    if (attributes & 0x10) return true;  // the DOS folder attribute
    return system == ZIP_OPSYS_UNIX && S_ISDIR(attributes >> 16);
}

// Links, devices and fifos, which the unpacker never makes.
bool is_special_entry(zip_uint8_t system, zip_uint32_t attributes) {
    mode_t type = (attributes >> 16) & S_IFMT;
    return system == ZIP_OPSYS_UNIX && type != 0 && type != S_IFREG && type != S_IFDIR;
}

// A relative name of plain components: nothing absolute, no "\", no "." or
// ".." and no empty component (a folder's trailing "/" aside), short enough
// that "<output>/<name>" fits the path limit.
bool plan_entry(zip_t* archive, zip_uint64_t index, size_t output_length, PlannedEntry& planned) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) return false;
    std::string name = st.name;
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
    if (output_length + 1 + name.size() > kPathLimit) return false;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 ||
        is_special_entry(system, attributes))
        return false;
    planned.index = index;
    planned.folder = is_folder_entry(name, system, attributes);
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                                ZIP_STAT_ENCRYPTION_METHOD;
    planned.whole = (st.valid & needed) == needed && st.encryption_method == ZIP_EM_NONE &&
                    (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE) &&
                    st.size <= kWholeEntryLimit && st.comp_size <= kWholeEntryLimit;
    planned.method = st.comp_method;
    planned.size = st.size;
    planned.compressed_size = st.comp_size;
    planned.crc = st.crc;
    planned.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    if (name.back() == '/') name.pop_back();
    planned.parts = split_name(name);
    for (const auto& part : planned.parts)
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// One component of the archive's names, with the components below it.
struct NameNode {
    std::map<std::string, NameNode> children;
    bool named = false;  // an entry has exactly this name
    bool file = false;   // and it is a file
};

// Every name once; no file where another entry needs a folder. One walk over
// a tree of components, so the cost grows with the names' length, not its square.
bool names_are_consistent(const std::vector<PlannedEntry>& entries) {
    NameNode root;
    for (const auto& entry : entries) {
        NameNode* node = &root;
        for (const auto& part : entry.parts) {
            if (node->file) return false;
            node = &node->children[part];
        }
        if (node->named || (!entry.folder && !node->children.empty())) return false;
        node->named = true;
        node->file = !entry.folder;
    }
    return true;
}

// Opens (creating as needed) the first `count` components below `root`,
// never following a symbolic link. -1 on failure.
int open_folders(int root, const std::vector<std::string>& parts, size_t count) {
    int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
        const char* part = parts[i].c_str();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // Mostly the folder is there already: one call instead of two. Another
        // thread may make it between the two calls; EEXIST covers that.
        int next = openat(fd, part, flags);
        if (next < 0 && errno == ENOENT && (mkdirat(fd, part, 0777) == 0 || errno == EEXIST))
            next = openat(fd, part, flags);
        close(fd);
        fd = next;
    }
    return fd;
}

// The folder of the last file written, kept open: entries come grouped by
// folder, so most files need no walk from the root.
class FolderCache {
public:
    FolderCache() = default;
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;
    ~FolderCache() { forget(); }

    // The folder holding the entry's file; owned by the cache. -1 on failure.
    int parent_of(int root, const std::vector<std::string>& parts) {
        const size_t count = parts.size() - 1;
        if (fd_ >= 0 && parts_.size() == count && std::equal(parts_.begin(), parts_.end(), parts.begin()))
            return fd_;
        forget();
        fd_ = open_folders(root, parts, count);
        if (fd_ >= 0) parts_.assign(parts.begin(), parts.begin() + std::ptrdiff_t(count));
        return fd_;
    }

private:
    void forget() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        parts_.clear();
    }
    int fd_ = -1;
    std::vector<std::string> parts_;
};

// What one unpacking thread owns: its zip handle, decoder, buffers and open folder.
struct Writer {
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        if (decoder) libdeflate_free_decompressor(decoder);
    }
    zip_t* archive = nullptr;
    libdeflate_decompressor* decoder = nullptr;
    std::vector<char> buffer = std::vector<char>(1 << 16);
    std::vector<char> compressed;
    FolderCache folders;
};

// The entry's stored bytes as they lie in the archive, read at once.
bool read_raw_entry(Writer& writer, const PlannedEntry& entry, std::vector<char>& into) {
    into.resize(size_t(entry.compressed_size));
    zip_file_t* file = zip_fopen_index(writer.archive, entry.index, ZIP_FL_COMPRESSED);
    if (!file) return false;
    zip_int64_t got = zip_fread(file, into.data(), into.size());
    bool ok = got >= 0 && zip_uint64_t(got) == entry.compressed_size;
    return zip_fclose(file) == 0 && ok;
}

// The whole entry decoded in memory; the same checks as the stream: the
// data must decode to exactly the stored size and CRC-32.
bool copy_whole_entry(Writer& writer, const PlannedEntry& entry, int fd) {
    if (!read_raw_entry(writer, entry, writer.compressed)) return false;
    const char* data = writer.compressed.data();
    if (entry.method == ZIP_CM_DEFLATE) {
        if (!writer.decoder && !(writer.decoder = libdeflate_alloc_decompressor())) return false;
        writer.buffer.resize(std::max<size_t>(writer.buffer.size(), size_t(entry.size)));
        size_t produced = 0;
        if (libdeflate_deflate_decompress(writer.decoder, writer.compressed.data(), writer.compressed.size(),
                                          writer.buffer.data(), size_t(entry.size), &produced) != LIBDEFLATE_SUCCESS ||
            produced != entry.size)
            return false;
        data = writer.buffer.data();
    } else if (entry.compressed_size != entry.size) {
        return false;
    }
    if (libdeflate_crc32(0, data, size_t(entry.size)) != entry.crc) return false;
    return platform_internal::WriteAll(fd, data, size_t(entry.size));
}

// Streams the entry through libzip, which checks the CRC once the last byte
// has been read.
bool copy_entry_data(Writer& writer, zip_uint64_t index, int fd) {
    zip_file_t* file = zip_fopen_index(writer.archive, index, 0);
    if (!file) return false;
    std::vector<char>& buffer = writer.buffer;
    bool ok = true;
    for (;;) {
        zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = platform_internal::WriteAll(fd, buffer.data(), size_t(got));
        if (!ok) break;
    }
    return zip_fclose(file) == 0 && ok;
}

bool write_file_entry(Writer& writer, int root, const PlannedEntry& entry, mode_t mode) {
    int folder = writer.folders.parent_of(root, entry.parts);
    if (folder < 0) return false;
    // Something else put there (a fifo) must not stall the unpacking.
    struct stat st;
    int fd = platform_internal::OpenRegularFile(folder, entry.parts.back().c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777, &st);
    if (fd < 0) return false;
    bool ok = entry.whole ? copy_whole_entry(writer, entry, fd) : copy_entry_data(writer, entry.index, fd);
    if (ok) {
        // A new file has its mode from the creation already.
        if ((st.st_mode & 07777) != mode) fchmod(fd, mode);
        struct timespec times[2] = {{entry.mtime, 0}, {entry.mtime, 0}};
        futimens(fd, times);
    }
    return close(fd) == 0 && ok;
}

bool write_entry(Writer& writer, int root, const PlannedEntry& entry, mode_t mode) {
    if (!entry.folder) return write_file_entry(writer, root, entry, mode);
    int fd = open_folders(root, entry.parts, entry.parts.size());
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The entries, handed out in archive order to whichever thread is free. After
// a failure no further entry is started; those handed out before are
// finished, so every entry before the damaged one is written.
struct WorkQueue {
    const std::vector<PlannedEntry>& entries;
    int root;
    mode_t mode;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

void write_entries(WorkQueue& queue, Writer& writer) {
    while (!queue.failed.load(std::memory_order_relaxed)) {
        const size_t i = queue.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= queue.entries.size()) return;
        if (!write_entry(writer, queue.root, queue.entries[i], queue.mode))
            queue.failed.store(true, std::memory_order_relaxed);
    }
}

unsigned usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Enough entries for a thread to be worth its start and its own zip handle.
constexpr size_t kEntriesPerThread = 16;

unsigned thread_count(unsigned asked, size_t entries) {
    unsigned cores = usable_cores();
    unsigned wanted = asked == 0 ? cores : std::min(asked, cores);
    return unsigned(std::clamp<size_t>(entries / kEntriesPerThread, 1, wanted));
}

// Its own handle over the same bytes; nothing is copied. Already checked by
// the first open, so not checked again.
zip_t* open_archive(const void* data, size_t size, int flags) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, flags, &error) : nullptr;
    if (source && !archive) zip_source_free(source);
    zip_error_fini(&error);
    return archive;
}

// Writes every planned entry, on `threads` threads. The first thread uses
// the planning handle; a helper whose handle or thread cannot be had simply
// takes no entries.
bool write_all(zip_t* archive, const void* data, size_t size, WorkQueue& queue, unsigned threads) {
    std::vector<std::unique_ptr<Writer>> writers;
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
        auto writer = std::make_unique<Writer>();
        writer->archive = open_archive(data, size, ZIP_RDONLY);
        if (!writer->archive) break;
        try {
            helpers.emplace_back(write_entries, std::ref(queue), std::ref(*writer));
        } catch (const std::system_error&) {
            zip_discard(writer->archive);
            break;
        }
        writers.push_back(std::move(writer));
    }
    Writer first;
    first.archive = archive;
    write_entries(queue, first);
    for (auto& helper : helpers) helper.join();
    for (auto& writer : writers) zip_discard(writer->archive);
    return !queue.failed.load();
}

bool extract_all(zip_t* archive, const void* data, size_t size, int root, size_t output_length,
                 unsigned threads) {
    zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) return false;
    std::vector<PlannedEntry> entries(static_cast<size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i)
        if (!plan_entry(archive, zip_uint64_t(i), output_length, entries[size_t(i)])) return false;
    if (!names_are_consistent(entries)) return false;
    // The archive carries no permission bits and the bundle's executable must
    // be runnable: every file gets rwx for all, less the file-creation mask,
    // so that other users cannot change a program that is about to run.
    mode_t mask = umask(0);
    umask(mask);
    WorkQueue queue{entries, root, mode_t(0777 & ~mask)};
    return write_all(archive, data, size, queue, thread_count(threads, entries.size()));
}

}  // namespace

bool zip_archive_extract(const void* data, size_t size, const char* output) {
    return zip_archive_extract(data, size, output, 0);
}

bool zip_archive_extract(const void* data, size_t size, const char* output, unsigned threads) {
    // libzip takes empty data for an empty archive; an empty payload is damage.
    if (!data || !output || size < kEndRecordSize) return false;
    zip_t* archive = open_archive(data, size, ZIP_RDONLY | ZIP_CHECKCONS);
    if (!archive) return false;
    int root = open(output, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = root >= 0 && extract_all(archive, data, size, root, strlen(output), threads);
    if (root >= 0) close(root);
    zip_discard(archive);
    return ok;
}
