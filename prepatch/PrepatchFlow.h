// The whole pre-patch sequence of VantrellPrepatch, run once on the main thread.
#pragma once

#include <cstdint>

// Returns the process exit status: 0 once a launcher was started, -1 after a
// fatal alert.
int PrepatchMain();

// The folder that holds the title's bundle, ending in "/": the executable path
// cut back while any ".app" remains in it, so folders whose names hold ".app"
// are cut off too. /A/T.app/Contents/MacOS/T gives /A/.
void TitleFolderFromExecutable(const char* executablePath, char* titleFolder, uint32_t size);
