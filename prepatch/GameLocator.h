// Which supported title is installed and where, and whether it is running.
#pragma once

#include <cstdint>

// Phase 1 tries the folder of the recorded launcher location, phase 2 the
// folder that holds the running application bundle. On success `path` gets the
// title executable's full POSIX path and `titleIndex` (when not null) its row
// of TitleExecutableTable; on failure neither is written.
bool FindInstalledTitle(char* path, uint32_t size, int32_t* titleIndex);

// True when a running process was started from exactly this executable (same
// volume, directory and name). The path may be POSIX or a directory-token path.
bool IsApplicationRunning(const char* executablePath);
