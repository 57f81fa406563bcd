// Module handles: the running application is the one module of this system.
#pragma once

#include "Win32/WinTypes.h"

// The module's path text (the directory-token path of the application bundle);
// a handle that is no module means the running application. 0 when there is
// no text or it does not fit with its NUL.
DWORD GetModuleFileName(HMODULE module, LPSTR buffer, DWORD size);
// Null name: the running application; otherwise the first module whose path
// text equals name exactly; else 0.
HMODULE GetModuleHandle(LPCSTR name);

// Layer start-up and shutdown steps: the last-error key and the running
// application's module handle.
void ModuleTableStartup();
void ModuleTableShutdown();
