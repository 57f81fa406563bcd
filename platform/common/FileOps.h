// File-system steps that several services and the extractor take the same way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform_internal {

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
