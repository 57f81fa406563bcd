// Path tests and path cutting that understand the layer's directory-token
// paths ("\{MacPathNN}\rest") as well as POSIX paths.
#pragma once

#include <cstddef>

// False for a null or empty path; otherwise whether the item exists and is
// not / is a folder.
bool PathIsFile(const char* path);
bool PathIsDirectory(const char* path);

// The position at which a path is cut back to its folder: 13 for a token
// path, the last "/" otherwise, else the length of the path's root.
size_t PathSplitIndex(const char* path);
// Cuts the final component off in place, keeping its separator; a text
// without a separator stays as it is.
void PathRemoveFileName(char* path);
