// The handle pool that every kernel object of the layer lives in. A handle is
// a slot index + 1; 0 is no handle. Freed slots are reused last-in first-out
// and the pool never shrinks.
#pragma once

#include "Win32/WinTypes.h"

struct HandleObject;  // Win32/HandleObject.h, private to the layer

// Handle kinds; no other kind is ever created.
inline constexpr DWORD HANDLE_KIND_EVENT = 1;
inline constexpr DWORD HANDLE_KIND_FILE = 2;
inline constexpr DWORD HANDLE_KIND_MODULE = 4;
inline constexpr DWORD HANDLE_KIND_THREAD = 7;

// A zero-filled object with reference count 1 in a free slot; the caller sets
// the kind and its part. Failing to grow the pool is fatal.
HANDLE HandleAlloc();
// The slot's object, or null for 0, a freed slot or a value beyond the pool.
HandleObject* HandleLookup(HANDLE handle);
// Frees the object and puts its slot on the free list.
void HandleRelease(HANDLE handle);
// Adds one reference; the matching CloseHandle drops it. FALSE for no object.
BOOL HandleAddRef(HANDLE handle);
// The object with one more reference, so a CloseHandle on another thread
// cannot free it while the caller works on it; null when the handle names no
// live object. HandleDrop gives the reference back.
HandleObject* HandleAcquire(HANDLE handle);
// Drops one reference; the last one tears the object down by its kind.
BOOL HandleDrop(HANDLE handle);
// Number of slots the pool has grown to (a multiple of 64).
DWORD HandlePoolCapacity();

// Drops one reference; the last one tears the object down by its kind.
// FALSE (last error 6) for 0 or a handle without an object.
BOOL CloseHandle(HANDLE handle);

// The layer's last shutdown step: frees the slot array (live objects are freed
// without a report). The pool needs no start-up: its lock is static and it
// grows on first use.
void HandlePoolShutdown();
