// The per-thread last error of the layer. Independent of the library's
// process-wide error word (runtime/Error.h): nothing copies one into the other.
#pragma once

#include "Win32/ErrorCodes.h"
#include "Win32/WinTypes.h"
#include "platform/common/MacTypes.h"

// Stores code for the calling thread.
void SetLastError(DWORD code);
// The calling thread's code; 0 when none was set.
DWORD GetLastError();

// The layer's one translation of a File Manager result into a Win32 code.
DWORD MacErrorToWin32(OSErr error);

// Sets the layer's per-thread last error and gives back the failure value;
// the library's word (runtime/Error.h, FailLibrary) stays as it was.
template <typename T>
T FailLastError(DWORD code, T result) {
    SetLastError(code);
    return result;
}
