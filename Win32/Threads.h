// Threads over POSIX threads, registered from creation until their start
// function returns; the handle stays valid until it is closed.
#pragma once

#include "Win32/WinTypes.h"

inline constexpr INT THREAD_PRIORITY_IDLE = -15;
inline constexpr INT THREAD_PRIORITY_LOWEST = -2;
inline constexpr INT THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr INT THREAD_PRIORITY_NORMAL = 0;
inline constexpr INT THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr INT THREAD_PRIORITY_HIGHEST = 2;
inline constexpr INT THREAD_PRIORITY_TIME_CRITICAL = 15;

inline constexpr DWORD THREAD_STACK_DEFAULT = 65536;  // for a requested size of 0
inline constexpr DWORD THREAD_STACK_MINIMUM = 16384;

// A handle or 0. Security attributes and creation flags are refused; the name
// is informational.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES securityAttributes, DWORD stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    THREADID* threadId, LPCSTR name);
// Relative to the normal priority taken at creation; TRUE whether or not the
// platform accepts it. An unknown priority is fatal.
BOOL SetThreadPriority(HANDLE thread, INT priority);
// Ends the calling thread's registration; the caller then returns from its
// start function.
void ExitThread(DWORD code);
THREADID GetCurrentThreadId();

// The stack a thread gets for a requested size.
DWORD ThreadStackSize(DWORD requested);
// The POSIX priority for a Win32 priority given the policy's range and the
// normal priority; false for an unknown priority.
bool ThreadPriorityValue(INT priority, int minimum, int maximum, int normal, int* value);

// Layer start-up and shutdown steps: the registry and the main thread's handle.
void ThreadRegistryStartup();
void ThreadRegistryShutdown();
