// The engine's front for loading whole files by name from the open archives.
// It keeps no files between calls: every load goes to the archive reader and
// every buffer belongs to the caller until it is given back.
#pragma once

#include "Win32/WinTypes.h"

// Loads the whole file with one zero byte after its data. On failure the
// outputs stay null and 0. Loads are serialized on the cache lock.
BOOL FileCacheLoad(const char* name, void** buffer, DWORD* size, BOOL takeOwnership);
// Gives a buffer from FileCacheLoad back; a null buffer sets 87 and fails.
BOOL FileCacheRelease(void* buffer, BOOL owned);
// Drops the cache's bookkeeping under the cache lock.
void FileCacheFlush();
