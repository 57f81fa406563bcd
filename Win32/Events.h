// Events and waits. Events live in the handle pool; each guards its state with
// its own mutex and wakes its waiters through a condition variable.
#pragma once

#include "Win32/WinTypes.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// A handle or 0; security attributes are refused. The name is only stored.
HANDLE CreateEvent(LPSECURITY_ATTRIBUTES securityAttributes, BOOL manualReset,
                   BOOL initialState, LPCSTR name);
// Auto-reset events wake one waiter, manual-reset ones all of them.
BOOL SetEvent(HANDLE event);
// Events honour the time-out; a thread handle is joined without limit. A
// handle without an object counts as signalled.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
