// The archive read thread "CdThreadProc": a queue of reads served a chunk at
// a time, in urgency order (synchronous reads first, oldest first) and
// otherwise in elevator order over each archive.
#pragma once

#include "Win32/WinTypes.h"

struct ArchiveFile;

inline constexpr DWORD READ_CHUNK_SIZE = 0x20000;

// Starts the thread once; later calls do nothing. FALSE when it cannot start
// (also while it is being stopped).
BOOL ReadThreadStart();
// Stops the thread and fails every read still queued: each waiting reader
// wakes with what it got, each completion event is signalled. Returns false
// when the thread or a woken reader did not let go in time; everything they
// may touch must then stay alive.
bool ReadThreadStop();

// Queues a read of length bytes at position of file into destination. With
// completion, returns at once and its hEvent is signalled when the read is
// done. Without, waits (releasing the file's lock meanwhile, which the caller
// holds) and stores the bytes delivered in order from the start in
// *transferred. FALSE when the read cannot be queued.
BOOL ReadThreadSubmit(ArchiveFile* file, DWORD position, BYTE* destination, DWORD length,
                      OVERLAPPED* completion, DWORD* transferred);

// The same for a read with completion whose reference on file the caller
// has taken: it becomes the queued read's. FALSE (the reference still the
// caller's) when the read cannot be queued. The caller needs no file lock.
BOOL ReadThreadSubmitHeld(ArchiveFile* file, DWORD position, BYTE* destination, DWORD length,
                          OVERLAPPED* completion);

// A synchronous reader brackets its whole use of the file with these, so that
// a shutdown waits for it before freeing the file.
void ReadThreadWaiterEnter();
void ReadThreadWaiterLeave();
