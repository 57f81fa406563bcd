/*
 * Packs a file or a folder tree into a new zip archive with libzip. zip_archive_write opens the
 * archive, add_entry walks the folders, and add_file queues each regular file; the data is read
 * and compressed only in zip_close, so the source files must stay in place until then. gReason is
 * shared by all of it, so only one archive can be written at a time.
 */
#include "tools/common/ZipWriter.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "extractor/file_utils.h"
#include "extractor/string.h"
#include "platform/common/SystemCalls.h"

namespace {

constexpr int kDeflateLevel = 6;

std::string* gReason = nullptr;  // of the writing in progress

// Returns false in every case, so that a failing step can record its reason and return in one
// statement.
bool failed(const std::string& why) {
    if (gReason) *gReason = why;
    return false;
}

bool add_file(zip_t* archive, const char* entry_name, const char* source) {
    struct stat st;
    if (platform_sys::stat(source, &st) != 0) return failed(std::string(source) + ": " + strerror(errno));
    // A socket or a FIFO in the tree fails the whole archive rather than being left out.
    if (!S_ISREG(st.st_mode)) return failed(std::string(source) + ": not a regular file");
    zip_source_t* data = zip_source_file(archive, source, 0, -1);
    if (!data) return false;
    zip_int64_t index = zip_file_add(archive, entry_name, data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive takes over the source only when the add succeeds; after a failure it still
        // has to be freed here.
        zip_source_free(data);
        return false;
    }
    auto entry = static_cast<zip_uint64_t>(index);
    // The Unix mode as Info-ZIP stores it, so that other unzip tools restore
    // it; "made by Unix" also makes them take the UTF-8 flag of a non-ASCII
    // name (libzip sets it for such names) instead of a DOS code page.
    const zip_uint32_t attributes = zip_uint32_t(S_IFREG | (st.st_mode & 07777)) << 16;
    // A file of mode 0755 gets octal 100755 in the upper 16 bits of its attributes.
    return zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, kDeflateLevel) == 0 &&
           zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, attributes) == 0 &&
           zip_file_set_mtime(archive, entry, st.st_mtime, 0) == 0;
}

// A listing may not tell an entry's type (DT_UNKNOWN); a link to a folder is
// no folder here, so that links cannot lead the packing round in circles.
bool is_folder_itself(const DirEntry& entry, const char* path) {
    struct stat st;
    return entry.is_directory || (lstat(path, &st) == 0 && S_ISDIR(st.st_mode));
}

bool add_entry(zip_t* archive, const char* entry_name, const char* source) {
    // The starting path is judged by is_directory, the entries below it by is_folder_itself, which
    // does not follow links.
    if (!is_directory(source)) return add_file(archive, entry_name, source);
    DirScan* scan = nullptr;
    if (!OpenDir(source, &scan)) return failed(std::string(source) + ": cannot read the folder: " + strerror(errno));
    DirEntry entry;
    std::string child_source, child_name;
    bool ok = true;
    // The first failure ends the loop and is passed up through every level, while the scan is
    // closed either way.
    while (ok && NextDirEntry(scan, &entry)) {
        ok = string_format(child_source, "%s/%s", source, entry.name) &&
             string_format(child_name, "%s/%s", entry_name, entry.name) &&
             (is_folder_itself(entry, child_source.c_str())
                  ? add_entry(archive, child_name.c_str(), child_source.c_str())
                  : add_file(archive, child_name.c_str(), child_source.c_str()));
    }
    CloseDir(scan);
    return ok;
}

struct WriteProgress {
    zip_write_progress report;
    void* context;
    bool (*cancelled)();
};

void forward_progress(zip_t*, double done, void* state) {
    auto* progress = static_cast<WriteProgress*>(state);
    progress->report(done, progress->context);
}

// A result other than 0 makes libzip give up the writing in zip_close.
int forward_cancel(zip_t*, void* state) { return static_cast<WriteProgress*>(state)->cancelled() ? 1 : 0; }

}  // namespace

bool zip_archive_write(const char* zip_path, const char* entry_name, const char* source,
                       zip_write_progress progress, void* context, bool (*cancelled)(), std::string* reason) {
    if (!zip_path || !entry_name || !source) return false;
    gReason = reason;
    int error = 0;
    // ZIP_TRUNCATE drops the entries of an archive already at this path, so old and new ones do
    // not mix.
    zip_t* archive = zip_open(zip_path, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_error_t why;
        zip_error_init_with_code(&why, error);
        failed(std::string(zip_path) + ": " + zip_error_strerror(&why));
        zip_error_fini(&why);
        return false;
    }
    // libzip keeps a pointer to this, so it has to live until the archive is closed or discarded.
    WriteProgress state{progress, context, cancelled};
    // Reports arrive in steps of at least 0.001, a tenth of a percent, not for each block written.
    if (progress) zip_register_progress_callback_with_state(archive, 0.001, forward_progress, nullptr, &state);
    if (cancelled) zip_register_cancel_callback_with_state(archive, forward_cancel, nullptr, &state);
    bool ok = add_entry(archive, entry_name, source);
    // A successful zip_close frees the archive, hence the null below. After a failed one the
    // handle is still valid: its error text is read first, then zip_discard frees it.
    if (ok && zip_close(archive) != 0) {
        ok = failed(cancelled && cancelled() ? std::string("interrupted") : std::string(zip_path) + ": " + zip_strerror(archive));
    } else if (ok) {
        archive = nullptr;
    }
    if (archive) zip_discard(archive);
    // The string belongs to the caller and may be gone after the return.
    gReason = nullptr;
    return ok;
}
