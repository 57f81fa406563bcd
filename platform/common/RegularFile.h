// Reading a whole small file without the traps of special files: a FIFO or a
// device at the path must not block the caller or feed it without end.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace platform_internal {

enum class RegularFileRead { Read, Missing, Refused };

// The file's bytes when it is a regular file of at most limit bytes. Missing:
// nothing there; Refused: anything else (no permission, another kind of file,
// too large, an I/O error). info, when given, describes the file that was read.
RegularFileRead ReadRegularFile(const std::string& path, size_t limit, std::string* bytes, struct stat* info = nullptr);

}  // namespace platform_internal
