#include "extractor/zip.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "extractor/file_utils.h"
#include "extractor/string.h"
#include "extractor/zip_threads.h"
#include "platform/common/ByteOrder.h"
#include "platform/common/FileOps.h"
#include "platform/common/SystemCalls.h"

namespace {

// The launcher forms its paths in 1024-byte buffers. Longer names would also
// build trees too deep to be deleted by path again.
constexpr size_t kPathLimit = 1023;
// Even an archive without entries has its 22-byte end record.
constexpr size_t kEndRecordSize = 22;
// Entries up to this size are decoded whole by libdeflate, straight from the
// archive's bytes, which is much faster than zlib's stream; larger ones stream
// through zlib, so a thread never holds more than this.
constexpr uint64_t kWholeEntryLimit = 8u << 20;
// A central directory record is at least this long: an upper bound on the
// entry count that a damaged end record cannot lift.
constexpr uint64_t kCentralRecordSize = 46;
constexpr size_t kNameBufferSize = 1u << 16;  // a name's length is a 16-bit field
constexpr uLong kUnixSystem = 3;             // "made by" a Unix tool: the mode is in the attributes
constexpr uLong kStored = 0;
constexpr uLong kDeflated = Z_DEFLATED;
constexpr uLong kEncryptedFlag = 0x1;

// One entry as the unpacker will write it.
struct PlannedEntry {
    unz64_file_pos position{};  // of its central directory record
    std::vector<std::string> parts;  // path components below the output folder
    bool folder = false;
    time_t mtime = 0;
    bool whole = false;  // small enough for the whole-entry decoder
    uLong method = 0;
    uint64_t size = 0;
    uint64_t compressed_size = 0;
    uLong crc = 0;
};

// The archive as minizip reads it: one block of memory that every handle
// shares, each handle with a position of its own.
struct MemoryBlock {
    const unsigned char* data;
    uint64_t size;
};

struct MemoryCursor {
    const MemoryBlock* block;
    uint64_t position;
};

voidpf ZCALLBACK memory_open(voidpf opaque, const void*, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    return new (std::nothrow) MemoryCursor{static_cast<const MemoryBlock*>(opaque), 0};
}

uLong ZCALLBACK memory_read(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* cursor = static_cast<MemoryCursor*>(stream);
    const uint64_t count = std::min<uint64_t>(size, cursor->block->size - cursor->position);
    memcpy(buffer, cursor->block->data + cursor->position, size_t(count));
    cursor->position += count;
    return uLong(count);
}

uLong ZCALLBACK memory_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK memory_tell(voidpf, voidpf stream) { return static_cast<MemoryCursor*>(stream)->position; }

long ZCALLBACK memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* cursor = static_cast<MemoryCursor*>(stream);
    const uint64_t size = cursor->block->size;
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = cursor->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = size; break;
    default: return -1;
    }
    if (offset > size - base) return -1;
    cursor->position = base + offset;
    return 0;
}

int ZCALLBACK memory_close(voidpf, voidpf stream) {
    delete static_cast<MemoryCursor*>(stream);
    return 0;
}

int ZCALLBACK memory_error(voidpf, voidpf) { return 0; }

// Its own handle over the block; nothing is copied. Null when the block
// holds no zip archive.
unzFile open_archive(const MemoryBlock& block) {
    zlib_filefunc64_def calls{memory_open,  memory_read,  memory_write, memory_tell,
                              memory_seek,  memory_close, memory_error, const_cast<MemoryBlock*>(&block)};
    return unzOpen2_64("", &calls);  // the name is not used: the calls know the block
}

// An archive of no entries is its end record alone, at the start of the
// data, which minizip does not look for there (it takes a record found at
// offset 0 for none found).
bool is_empty_archive(const MemoryBlock& block) {
    const uint8_t* end = block.data;
    return block.size >= kEndRecordSize && ReadLE32(end) == 0x06054b50 && ReadLE16(end + 8) == 0 &&
           ReadLE16(end + 10) == 0 && ReadLE32(end + 12) == 0 && ReadLE32(end + 16) == 0 &&
           kEndRecordSize + ReadLE16(end + 20) == block.size;
}

// The DOS time as local time, as the packing tools write it.
time_t entry_time(const tm_unz& date) {
    struct tm when {};
    when.tm_year = int(date.tm_year) - 1900;
    when.tm_mon = int(date.tm_mon);
    when.tm_mday = int(date.tm_mday);
    when.tm_hour = int(date.tm_hour);
    when.tm_min = int(date.tm_min);
    when.tm_sec = int(date.tm_sec);
    when.tm_isdst = -1;
    const time_t seconds = mktime(&when);
    return seconds == time_t(-1) ? 0 : seconds;
}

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
bool is_folder_entry(const std::string& name, uLong system, uLong attributes) {
    if (!name.empty() && name.back() == '/') return true;
    if (attributes & 0x10) return true;  // the DOS folder attribute
    return system == kUnixSystem && S_ISDIR(attributes >> 16);
}

// Links, devices and fifos, which the unpacker never makes.
bool is_special_entry(uLong system, uLong attributes) {
    mode_t type = mode_t(attributes >> 16) & S_IFMT;
    return system == kUnixSystem && type != 0 && type != S_IFREG && type != S_IFDIR;
}

// A relative name of plain components: nothing absolute, no "\", no "." or
// ".." and no empty component (a folder's trailing "/" aside), short enough
// that "<output>/<name>" fits the path limit.
// Encrypted entries and methods other than stored and deflated are refused.
bool plan_entry(unzFile archive, size_t output_length, std::vector<char>& name_buffer, PlannedEntry& planned) {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive, &info, name_buffer.data(), uLong(name_buffer.size()), nullptr, 0, nullptr,
                                0) != UNZ_OK ||
        unzGetFilePos64(archive, &planned.position) != UNZ_OK || info.size_filename >= name_buffer.size())
        return false;
    std::string name(name_buffer.data(), info.size_filename);
    // A control character (a NUL among them) in a name is refused like "\\".
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
        std::any_of(name.begin(), name.end(), control))
        return false;
    if (output_length + 1 + name.size() > kPathLimit) return false;
    const uLong system = info.version >> 8;
    if (is_special_entry(system, info.external_fa) || (info.flag & kEncryptedFlag) ||
        (info.compression_method != kStored && info.compression_method != kDeflated))
        return false;
    planned.folder = is_folder_entry(name, system, info.external_fa);
    planned.method = info.compression_method;
    planned.size = info.uncompressed_size;
    planned.compressed_size = info.compressed_size;
    planned.crc = info.crc;
    planned.whole = info.uncompressed_size <= kWholeEntryLimit && info.compressed_size <= kWholeEntryLimit;
    planned.mtime = entry_time(info.tmu_date);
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
        int next = platform_sys::openat(fd, part, flags);
        if (next < 0 && errno == ENOENT && (platform_sys::mkdirat(fd, part, 0777) == 0 || errno == EEXIST))
            next = platform_sys::openat(fd, part, flags);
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

// What one unpacking thread owns: its zip handle, decoder, buffer and open folder.
struct Writer {
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        if (decoder) libdeflate_free_decompressor(decoder);
        if (archive) unzClose(archive);
    }
    const MemoryBlock* block = nullptr;
    unzFile archive = nullptr;
    libdeflate_decompressor* decoder = nullptr;
    std::vector<char> buffer = std::vector<char>(1 << 16);
    FolderCache folders;
};

// Where the entry's stored bytes lie in the block; minizip checks its local
// header against the central directory on the way.
const unsigned char* raw_entry_bytes(Writer& writer, PlannedEntry entry) {
    int method = 0, level = 0;
    if (unzGoToFilePos64(writer.archive, &entry.position) != UNZ_OK ||
        unzOpenCurrentFile2(writer.archive, &method, &level, 1) != UNZ_OK)
        return nullptr;
    const ZPOS64_T at = unzGetCurrentFileZStreamPos64(writer.archive);
    unzCloseCurrentFile(writer.archive);
    const uint64_t size = writer.block->size;
    if (at > size || size - at < entry.compressed_size) return nullptr;
    return writer.block->data + at;
}

// The whole entry decoded in memory; the same checks as the stream: the
// data must decode to exactly the stored size and CRC-32.
bool copy_whole_entry(Writer& writer, const PlannedEntry& entry, int fd) {
    const unsigned char* raw = raw_entry_bytes(writer, entry);
    if (!raw) return false;
    const void* data = raw;
    if (entry.method == kDeflated) {
        if (!writer.decoder && !(writer.decoder = libdeflate_alloc_decompressor())) return false;
        writer.buffer.resize(std::max<size_t>(writer.buffer.size(), size_t(entry.size)));
        size_t produced = 0;
        if (libdeflate_deflate_decompress(writer.decoder, raw, size_t(entry.compressed_size), writer.buffer.data(),
                                          size_t(entry.size), &produced) != LIBDEFLATE_SUCCESS ||
            produced != entry.size)
            return false;
        data = writer.buffer.data();
    } else if (entry.compressed_size != entry.size) {
        return false;
    }
    if (libdeflate_crc32(0, data, size_t(entry.size)) != entry.crc) return false;
    return platform_internal::WriteAll(fd, data, size_t(entry.size));
}

// Streams the entry through minizip, which checks the CRC once the last byte
// has been read; a stream that ends early is refused here.
bool copy_entry_data(Writer& writer, PlannedEntry entry, int fd) {
    if (unzGoToFilePos64(writer.archive, &entry.position) != UNZ_OK || unzOpenCurrentFile(writer.archive) != UNZ_OK)
        return false;
    std::vector<char>& buffer = writer.buffer;
    uint64_t written = 0;
    bool ok = true;
    for (;;) {
        int got = unzReadCurrentFile(writer.archive, buffer.data(), unsigned(std::min<size_t>(buffer.size(), 1u << 20)));
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = platform_internal::WriteAll(fd, buffer.data(), size_t(got));
        written += uint64_t(got);
        if (!ok) break;
    }
    return unzCloseCurrentFile(writer.archive) == UNZ_OK && ok && written == entry.size;
}

bool write_file_entry(Writer& writer, int root, const PlannedEntry& entry, mode_t mode) {
    int folder = writer.folders.parent_of(root, entry.parts);
    if (folder < 0) return false;
    // Something else put there (a fifo) must not stall the unpacking.
    struct stat st;
    int fd = platform_internal::OpenRegularFile(folder, entry.parts.back().c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777, &st);
    if (fd < 0) return false;
    bool ok = entry.whole ? copy_whole_entry(writer, entry, fd) : copy_entry_data(writer, entry, fd);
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

// The entries in batches, handed out in archive order to whichever thread is
// free. A batch is a run of entries in one folder (a large folder is cut into
// several), so that two threads rarely create files in the same folder at once,
// which the file system serializes. After a failure no entry behind the
// damaged one is started; those before it are all written.
struct WorkQueue {
    const std::vector<PlannedEntry>& entries;
    std::vector<size_t> batches;  // first entry of each batch; entries.size() ends the last
    int root;
    mode_t mode;
    std::atomic<size_t> next{0};
    std::atomic<size_t> failure{SIZE_MAX};  // the lowest entry that failed
    std::mutex lock;
    std::exception_ptr error;  // the first exception of any thread, for the caller
};

constexpr size_t kBatchEntries = 64;
constexpr uint64_t kBatchBytes = 8u << 20;

// The folder an entry's file goes into, or the folder it makes.
bool same_folder(const PlannedEntry& a, const PlannedEntry& b) {
    size_t na = a.parts.size() - (a.folder ? 0 : 1), nb = b.parts.size() - (b.folder ? 0 : 1);
    return na == nb && std::equal(a.parts.begin(), a.parts.begin() + std::ptrdiff_t(na), b.parts.begin());
}

std::vector<size_t> plan_batches(const std::vector<PlannedEntry>& entries) {
    std::vector<size_t> starts;
    size_t count = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        bool fresh = starts.empty() || count >= kBatchEntries || bytes >= kBatchBytes ||
                     !same_folder(entries[i - 1], entries[i]);
        if (fresh) {
            starts.push_back(i);
            count = 0;
            bytes = 0;
        }
        ++count;
        bytes += entries[i].size;
    }
    starts.push_back(entries.size());
    return starts;
}

void note_failure(WorkQueue& queue, size_t i) {
    size_t seen = queue.failure.load();
    while (i < seen && !queue.failure.compare_exchange_weak(seen, i)) {
    }
}

// An exception (no memory, mostly) stops the whole queue and goes to the caller.
void note_exception(WorkQueue& queue, std::exception_ptr thrown) {
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        if (!queue.error) queue.error = thrown;
    }
    note_failure(queue, 0);
}

void write_batches(WorkQueue& queue, Writer& writer) {
    for (;;) {
        const size_t b = queue.next.fetch_add(1, std::memory_order_relaxed);
        if (b + 1 >= queue.batches.size()) return;
        for (size_t i = queue.batches[b]; i < queue.batches[b + 1]; ++i) {
            if (i > queue.failure.load(std::memory_order_relaxed)) return;
            if (!write_entry(writer, queue.root, queue.entries[i], queue.mode)) note_failure(queue, i);
        }
    }
}

// No exception leaves a thread.
void write_entries(WorkQueue& queue, Writer& writer) {
    try {
        write_batches(queue, writer);
    } catch (...) {
        note_exception(queue, std::current_exception());
    }
}

unsigned usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Enough work for a thread to be worth its start and its own archive handle.
constexpr size_t kEntriesPerThread = 256;
constexpr uint64_t kBytesPerThread = 4u << 20;

unsigned thread_count(unsigned asked, const WorkQueue& queue) {
    unsigned cores = usable_cores();
    unsigned wanted = zip_threads_for_descriptors(asked == 0 ? cores : std::min(asked, cores));
    uint64_t bytes = 0;
    for (const PlannedEntry& entry : queue.entries) bytes += entry.size;
    size_t work = std::max<size_t>(queue.entries.size() / kEntriesPerThread, size_t(bytes / kBytesPerThread));
    size_t batches = queue.batches.size() - 1;
    return unsigned(std::clamp<size_t>(std::min(work, batches), 1, wanted));
}

// Writes every planned entry, on `threads` threads. The first thread uses
// the planning handle; a helper whose handle or thread cannot be had simply
// takes no entries. Every helper is joined before anything leaves, also an
// exception, which is thrown again here.
bool write_all(unzFile archive, const MemoryBlock& block, WorkQueue& queue, unsigned threads) {
    std::vector<std::unique_ptr<Writer>> writers;
    std::vector<std::thread> helpers;
    try {
        writers.reserve(threads);
        helpers.reserve(threads);
        for (unsigned i = 1; i < threads; ++i) {
            writers.push_back(std::make_unique<Writer>());
            Writer& writer = *writers.back();
            writer.block = &block;
            writer.archive = open_archive(block);
            if (!writer.archive) break;
            helpers.emplace_back(write_entries, std::ref(queue), std::ref(writer));
        }
    } catch (const std::system_error&) {
        // no further thread: the ones there do the work
    } catch (...) {
        note_exception(queue, std::current_exception());
    }
    try {
        Writer first;
        first.block = &block;
        first.archive = archive;
        write_entries(queue, first);
        first.archive = nullptr;  // the caller's
    } catch (...) {
        note_exception(queue, std::current_exception());
    }
    for (auto& helper : helpers) helper.join();
    if (queue.error) std::rethrow_exception(queue.error);
    return queue.failure.load() == SIZE_MAX;
}

// Every entry in central directory order; their number must be what the end
// record says.
bool plan_entries(unzFile archive, uint64_t block_size, size_t output_length, std::vector<PlannedEntry>& entries) {
    unz_global_info64 global;
    if (unzGetGlobalInfo64(archive, &global) != UNZ_OK || global.number_entry > block_size / kCentralRecordSize)
        return false;
    entries.resize(size_t(global.number_entry));
    if (entries.empty()) return true;
    std::vector<char> name_buffer(kNameBufferSize);
    int status = unzGoToFirstFile(archive);
    for (auto& entry : entries) {
        if (status != UNZ_OK || !plan_entry(archive, output_length, name_buffer, entry)) return false;
        status = unzGoToNextFile(archive);
    }
    return status == UNZ_END_OF_LIST_OF_FILE;
}

bool extract_all(unzFile archive, const MemoryBlock& block, int root, size_t output_length, unsigned threads) {
    std::vector<PlannedEntry> entries;
    if (!plan_entries(archive, block.size, output_length, entries) || !names_are_consistent(entries)) return false;
    // The archive carries no permission bits and the bundle's executable must
    // be runnable: every file gets rwx for all, less the file-creation mask,
    // so that other users cannot change a program that is about to run.
    mode_t mask = umask(0);
    umask(mask);
    WorkQueue queue{entries, plan_batches(entries), root, mode_t(0777 & ~mask), {0}, {SIZE_MAX}, {}, {}};
    return write_all(archive, block, queue, thread_count(threads, queue));
}

// The entries' DOS times are local times, each turned into a time_t by
// mktime. With TZ unset the C library looks at /etc/localtime again at every
// call; with the zone named it reads it once. Named only while an unpacking
// runs, so the program it starts sees the environment as it was.
class PinnedZone {
public:
    PinnedZone() {
        std::lock_guard<std::mutex> guard(lock_);
        if (users_++ == 0 && std::getenv("TZ") == nullptr) pinned_ = setenv("TZ", ":/etc/localtime", 0) == 0;
    }
    ~PinnedZone() {
        std::lock_guard<std::mutex> guard(lock_);
        if (--users_ == 0 && pinned_) {
            unsetenv("TZ");
            tzset();
            pinned_ = false;
        }
    }
    PinnedZone(const PinnedZone&) = delete;
    PinnedZone& operator=(const PinnedZone&) = delete;

private:
    static inline std::mutex lock_;
    static inline int users_ = 0;
    static inline bool pinned_ = false;
};

}  // namespace

bool zip_archive_extract(const void* data, size_t size, const char* output) {
    return zip_archive_extract(data, size, output, 0);
}

bool zip_archive_extract(const void* data, size_t size, const char* output, unsigned threads) {
    if (!data || !output || size < kEndRecordSize) return false;
    PinnedZone zone;
    const MemoryBlock block{static_cast<const unsigned char*>(data), size};
    int root = platform_sys::open(output, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    unzFile archive = open_archive(block);
    bool ok = false;
    try {
        ok = archive ? extract_all(archive, block, root, strlen(output), threads) : is_empty_archive(block);
    } catch (...) {
        if (archive) unzClose(archive);
        close(root);
        throw;
    }
    if (archive) unzClose(archive);
    close(root);
    return ok;
}
