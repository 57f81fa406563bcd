// The running application's module path, cached on first use, and the folder
// that holds the application bundle.
#pragma once

#include <cstddef>

inline constexpr size_t MODULE_PATH_SIZE = 260;

// Copies the cached module path (the bundle's directory-token path) into
// buffer, cut to size - 1 bytes and terminated.
void GetModulePathCached(char* buffer, size_t size);
// The token of the folder holding the bundle, with its trailing separator.
void GetAppFolder(char* buffer, size_t size);
