// File-system steps that several services and the extractor take the same way.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform_internal {

// Opens path (relative to folder; AT_FDCWD for none) with flags and
// O_NONBLOCK, so that a FIFO or a device there cannot hold the caller, and
// keeps the descriptor only for a regular file: the descriptor, or -1 with
// errno set (EINVAL for another kind of file). info, when given, gets the
// file's status. O_NONBLOCK stays set; it changes nothing for regular files.
int OpenRegularFile(int folder, const char* path, int flags, mode_t mode = 0, struct stat* info = nullptr);
inline int OpenRegularFile(const char* path, int flags, struct stat* info = nullptr) {
    return OpenRegularFile(AT_FDCWD, path, flags, 0, info);
}

// What must reach the disk before a replacement counts as done.
enum class Flush {
    None,           // the rename alone: fine for output that is made again
    File,           // the new bytes, before the rename
    FileAndFolder,  // the bytes, then the folder entry: survives a crash
};

// A new version of a file that takes the old one's place whole or not at
// all: written to a temporary beside target (pattern, ending in "XXXXXX", names
// it), flushed, closed, then renamed over target. Until Commit succeeds target
// stays as it was, and every way out removes the temporary. Each step is
// false at the first failure, with errno saying why.
class FileReplacement {
public:
    FileReplacement(std::string target, std::string pattern, mode_t mode, Flush flush);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Whether the temporary was made (errno says why not).
    bool Created() const { return fd_ >= 0 || closed_; }
    int Descriptor() const { return fd_; }
    // The temporary's name (for a signal handler that must remove it).
    const std::string& Temporary() const { return temporary_; }
    bool Write(const void* bytes, size_t length);
    // Flushes and closes the temporary; Commit does it when not done before.
    bool Finish();
    // Renames the finished temporary over target (and flushes the folder when asked).
    bool Commit();

private:
    std::string target_, temporary_;
    Flush flush_;
    int fd_ = -1;
    bool ok_ = true, closed_ = false, committed_ = false;
};

// The whole of bytes as the new target, through a FileReplacement.
bool ReplaceFile(const std::string& target, const std::string& pattern, mode_t mode, Flush flush,
                 const void* bytes, size_t length);

// Writes all `length` bytes, going on after interruptions and short writes;
// false at the first failure (errno says why).
bool WriteAll(int fd, const void* bytes, size_t length);

// rename(2) that never replaces what is at `to`: 0, or the errno (EEXIST when
// something is there). A file system without RENAME_NOREPLACE gets a test, then
// a rename: the caller keeps its own writers out meanwhile.
int RenameNoReplace(const std::string& from, const std::string& to);

// Like mkdir -p: makes each missing folder of `path` with `mode`. 0, or the
// errno (EEXIST when something other than a folder is in the way).
int MakeFolders(const std::string& path, mode_t mode);

}  // namespace platform_internal
