// The layer's path forms. A directory-token path names an entry of the
// directory registry: "\{MacPathNN}\rest" with NN the entry number in
// hexadecimal; slashes are accepted in place of the two backslashes.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "Win32/WinTypes.h"

inline constexpr DWORD MACPATH_TOKEN_LENGTH = 13;  // "\{MacPathNN}\"

// Both separators are accepted wherever the layer's paths are taken apart.
inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// The 13-character prefix test; the two digits are not checked.
bool IsMacPathForm(LPCSTR path);
// The POSIX path of a layer path; the folder must exist, the final item need
// not. False when it cannot be converted or does not fit.
bool PathToPosix(LPCSTR path, LPSTR out, DWORD size);
// fopen / stat after converting a directory-token path.
FILE* OpenStream(LPCSTR path, LPCSTR mode);
int StatPath(LPCSTR path, struct stat* info);
// The item's path through the registry entry of its own parent folder
// (current directory first for text without a leading backslash). Returns out.
LPSTR FullPathName(LPSTR out, LPCSTR path, DWORD size);
// The token of the current directory (the folder holding the application
// bundle); the length written, or 0.
DWORD CurrentDirectoryPath(DWORD size, LPSTR out);
