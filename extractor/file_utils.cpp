/*
 * Reads, maps, creates, moves and removes file-system entries and takes path names apart as plain
 * text. A directory scan runs OpenDir, NextDirEntry until false, then CloseDir; a mapping runs
 * file_open_memmap, then file_close_memmap, while the stream stays the caller's. Recursive
 * deletion is built on the scan, and temporary names on a base folder plus one exclusive creation
 * per candidate. The functions share no state but errno, which make_directory and directory_delete
 * read right after a failed call, so nothing may be put between the two.
 */
#include "extractor/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "extractor/string.h"
#include "platform/common/SystemCalls.h"
#include "platform/system/System.h"

struct DirScan {
    DIR* dir = nullptr;
};

// On success the caller owns the scan and ends it with CloseDir. O_DIRECTORY refuses anything but
// a folder, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
bool OpenDir(const char* path, DirScan** scan) {
    if (!path || !scan) return false;
    const int fd = platform_sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        // fdopendir takes the descriptor over only when it succeeds, so after its failure the
        // descriptor is still ours to close.
        if (fd >= 0) close(fd);
        return false;
    }
    *scan = new DirScan{dir};
    return true;
}

bool NextDirEntry(DirScan* scan, DirEntry* entry) {
    if (!scan || !entry) return false;
    while (dirent* d = readdir(scan->dir)) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        entry->name = d->d_name;
        // Some file systems list entries as DT_UNKNOWN, and a folder then reads as false here. A
        // caller that must know asks lstat, as directory_delete does.
        entry->is_directory = d->d_type == DT_DIR;
        return true;
    }
    return false;
}

void CloseDir(DirScan* scan) {
    if (!scan) return;
    closedir(scan->dir);
    delete scan;
}

FILE* fopen_utf8(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    return fopen(path, mode);
}

// The record is cleared before any later check can fail, so file_close_memmap may follow whatever
// the outcome.
void* file_open_memmap(FILE* stream, memmap_t* map) {
    if (!map) return nullptr;
    *map = memmap_t{};
    // Data still buffered in the stream is written out first; otherwise fstat would report a size
    // without it and the mapping would miss the tail.
    if (!stream || fflush(stream) != 0) return nullptr;
    int fd = fileno(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return nullptr;
    int access = flags & O_ACCMODE;
    int protection = access == O_RDONLY ? PROT_READ : access == O_WRONLY ? PROT_WRITE : PROT_READ | PROT_WRITE;
    size_t length = static_cast<size_t>(st.st_size);
    void* address = mmap(nullptr, length, protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return nullptr;
    *map = memmap_t{stream, length, address};
    return address;
}

// The stream is left open for its owner. Clearing the record makes a second call do nothing.
void file_close_memmap(memmap_t* map) {
    if (!map) return;
    if (map->address) munmap(map->address, map->length);
    *map = memmap_t{};
}

bool file_exists(const char* path) {
    struct stat st;
    return path && platform_sys::stat(path, &st) == 0;
}

// An empty file gives 0 as well, so 0 alone does not prove a failure.
uint64_t file_size(const char* path) {
    struct stat st;
    if (!path || platform_sys::stat(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool is_file(const char* path) {
    struct stat st;
    return path && platform_sys::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char* path) {
    struct stat st;
    return path && platform_sys::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_delete(const char* path) { return path && platform_sys::unlink(path) == 0; }

bool file_chmod(const char* path, uint16_t mode) { return path && chmod(path, mode) == 0; }

bool file_move(const char* source, const char* destination, bool overwrite) {
    if (!source || !destination) return false;
    // A rename replaces an existing destination, so this check is what spares it.
    if (!overwrite && file_exists(destination)) return false;
    return platform_sys::rename(source, destination) == 0;
}

namespace {

// One mkdir; an entry already there counts as made.
bool create_folder(const std::string& path) { return platform_sys::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST; }

}  // namespace

// For "/x/a/b/c" where only "/x" exists, "/x/a/b" fails with ENOENT and "/x/a" succeeds, leaving
// the cuts 6 and 4. The second loop then makes "/x/a/b", and the last line makes the whole path.
bool make_directory(const char* path, bool recursive) {
    if (!path) return false;
    std::string full(path);
    if (create_folder(full)) return true;
    // ENOENT means that a parent is missing, the one failure that making parents can cure.
    if (!recursive || errno != ENOENT) return false;

    // Cut back at each "/" until a prefix can be made, then grow it again.
    std::vector<size_t> cuts;
    bool made = false;
    for (size_t end = full.size(); !made && end > 0;) {
        size_t slash = full.rfind('/', end - 1);
        if (slash == std::string::npos) break;
        cuts.push_back(slash);
        if (create_folder(full.substr(0, slash))) made = true;
        else if (errno != ENOENT) return false;
        end = slash;
    }
    // A prefix was made, so there is at least one cut and size() - 1 cannot wrap. The last cut is
    // that prefix itself, so the loop starts with the one before it.
    if (made) {
        for (size_t i = cuts.size() - 1; i-- > 0;)
            if (!create_folder(full.substr(0, cuts[i]))) return false;
    }
    return create_folder(full);
}

// Goes on past an entry that cannot be removed, so that as little as
// possible is left; false when anything stays.
bool directory_delete(const char* path) {
    if (!path) return false;
    struct stat st;
    // lstat looks at a link itself, not its target, so the walk never leaves the tree through a
    // link. A path that is already gone counts as deleted.
    if (platform_sys::lstat(path, &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return platform_sys::unlink(path) == 0 || errno == ENOENT;

    DirScan* scan = nullptr;
    if (!OpenDir(path, &scan)) return false;
    DirEntry entry;
    std::string child;
    // The flag stands last in the && chain below: were it first, one failure would skip the
    // deletion of all later entries.
    bool removed = true;
    while (NextDirEntry(scan, &entry)) {
        // The recursion looks at each entry itself, so an entry of unknown
        // type in the listing is still handled by what it is.
        removed = string_format(child, "%s/%s", path, entry.name) && directory_delete(child.c_str()) && removed;
    }
    CloseDir(scan);
    return platform_sys::rmdir(path) == 0 && removed;
}

namespace {

// A per-user folder from the platform's configuration strings.
bool user_folder(int name, std::string& out) {
    out.clear();
    // The size counts the closing NUL: "/tmp/x/" gives 8, and 7 characters are kept. 0 means no
    // value and 1 an empty one; both are refused.
    size_t needed = MacConfstr(name, nullptr, 0);
    if (needed <= 1) return false;
    std::vector<char> buffer(needed);
    // A different size now means that the value changed between the calls and the buffer may hold
    // a cut string.
    if (MacConfstr(name, buffer.data(), buffer.size()) != needed) return false;
    out.assign(buffer.data(), needed - 1);
    return true;
}

}  // namespace

bool get_user_temp_dir(std::string& out) { return user_folder(_CS_DARWIN_USER_TEMP_DIR, out); }

bool get_user_cache_dir(std::string& out) { return user_folder(_CS_DARWIN_USER_CACHE_DIR, out); }

namespace {

constexpr int kTempAttempts = 1000;
constexpr size_t kTempPathLimit = 1023;

// Tries names "<base><separator><prefix><N><suffix>" with N counting up from
// the clock until `create` succeeds.
template <typename Create>
bool make_unique_name(const char* base, const char* separator, const char* prefix, const char* suffix,
                      std::string& out, Create create) {
    // The clock only picks a starting point that is unlikely to be taken. With base "/t",
    // separator "/", prefix "a", suffix ".d" and N at 500, the tries are "/t/a500.d", "/t/a501.d"
    // and so on.
    unsigned long long n = mach_absolute_time();
    std::string candidate;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt, ++n) {
        if (!string_format(candidate, "%s%s%s%llu%s", base, separator, prefix ? prefix : "", n, suffix ? suffix : ""))
            return false;
        if (candidate.size() > kTempPathLimit) return false;
        // The creation is itself the test for a free name. Whatever makes it fail, the next number
        // is tried, and `out` is written only after a success.
        if (create(candidate)) {
            out = candidate;
            return true;
        }
    }
    return false;
}

// A given base is created with its parents when missing; null selects the per-user folder.
bool temp_base(const char* base, std::string& out) {
    if (base) {
        out = base;
        return make_directory(base, true);
    }
    return get_user_temp_dir(out);
}

}  // namespace

bool get_temp_dir(const char* base, const char* prefix, const char* suffix, std::string& out) {
    std::string folder;
    if (!temp_base(base, folder)) return false;
    // This calls mkdir directly because create_folder takes an existing entry as success, which
    // would hand out a folder that someone else already uses.
    return make_unique_name(folder.c_str(), "/", prefix, suffix, out,
                            [](const std::string& path) { return platform_sys::mkdir(path.c_str(), 0777) == 0; });
}

bool get_temp_file(const char* base, const char* prefix, const char* suffix, std::string& out) {
    std::string folder;
    if (!temp_base(base, folder)) return false;
    return make_unique_name(folder.c_str(), "", prefix, suffix, out, [](const std::string& path) {
        // O_EXCL makes the open fail when the name exists, so the file is new. It stays behind
        // empty, readable and writable by its owner only, for the caller to fill.
        int fd = platform_sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        close(fd);
        return true;
    });
}

bool get_current_directory(std::string& out) {
    char buffer[1024];
    if (!getcwd(buffer, sizeof buffer)) return false;
    out = buffer;
    return true;
}

bool is_absolute_path(const char* path) { return path && path[0] == '/'; }

// The work is on the text alone, and links are not resolved. In "/home/u", the path "../a/./b//c"
// becomes "/home/a/b/c": empty and "." parts are dropped, and ".." removes the part before it.
bool get_absolute_path(std::string& path) {
    std::string joined;
    if (is_absolute_path(path.c_str())) {
        joined = path;
    } else {
        std::string current;
        if (!get_current_directory(current)) return false;
        joined = current == "/" ? "/" + path : current + "/" + path;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        std::string part = joined.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." above the root is an error here, not the root again; `path` has not been
            // touched yet.
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string result;
    for (const auto& part : parts) result += "/" + part;
    path = result.empty() ? "/" : result;
    return true;
}

// Trailing slashes do not count: "/a/b/" gives "/a". "/a" gives "/", a bare "a" gives ".", and
// null, "" or "//" give "/".
void file_dirname(const char* path, std::string& out) {
    std::string p = path ? path : "";
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) {
        out = "/";
        return;
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        out = ".";
        return;
    }
    p.resize(slash);
    while (!p.empty() && p.back() == '/') p.pop_back();
    out = p.empty() ? "/" : p;
}

// Unlike file_dirname, this keeps trailing slashes in play, so "/a/b/" gives an empty name.
void file_basename(const char* path, std::string& out) {
    std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    out = slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

// Position of the first "." of the last component, or npos.
size_t extension_start(const std::string& p) {
    // The search starts after the last "/", so a dot in a folder's name is passed over:
    // "/a.b/c.tar.gz" gives 6, which makes the extension ".tar.gz".
    size_t slash = p.rfind('/');
    size_t component = slash == std::string::npos ? 0 : slash + 1;
    return p.find('.', component);
}

}  // namespace

bool file_extension(const char* path, std::string& out) {
    out.clear();
    std::string p = path ? path : "";
    size_t dot = extension_start(p);
    if (dot == std::string::npos) return false;
    out = p.substr(dot);
    return true;
}

void file_remove_extension(const char* path, std::string& out) {
    std::string p = path ? path : "";
    size_t dot = extension_start(p);
    out = dot == std::string::npos ? p : p.substr(0, dot);
}
