// The Win32-style compatibility layer: everything the runtime, the archive
// reader and the engine call. A failing call sets the calling thread's last
// error (SetLastError) where its contract gives a code, translating File
// Manager results in one place (MacErrorToWin32); it never writes the
// library's last-error word.
#pragma once

#include "Win32/WinTypes.h"
#include "Win32/LastError.h"
#include "Win32/Handles.h"
#include "Win32/Files.h"
#include "Win32/Paths.h"
#include "Win32/MacPaths.h"
#include "Win32/ProcessInfo.h"
#include "Win32/Modules.h"
#include "Win32/Events.h"
#include "Win32/Threads.h"
#include "Win32/CriticalSection.h"
#include "Win32/Tls.h"
#include "Win32/Time.h"
#include "Win32/Layer.h"
