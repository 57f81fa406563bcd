// The archive read thread "CdThreadProc": a queue of chunk requests served in
// urgency order (synchronous reads first, oldest first) and otherwise in
// elevator order over each archive.
#pragma once

#include "Win32/WinTypes.h"

struct ArchiveFile;

inline constexpr DWORD READ_CHUNK_SIZE = 0x20000;

// Starts the thread once; later calls do nothing. FALSE when it cannot start.
BOOL ReadThreadStart();
// Stops the thread and frees every request still queued (library shutdown).
void ReadThreadStop();
bool ReadThreadRunning();

// Queues a read of length bytes at position of file into destination, in
// chunks. With completion, returns at once and its hEvent is signalled when
// the last chunk is done. Without, waits (releasing the file's lock meanwhile,
// which the caller holds) and stores the bytes delivered in order from the
// start in *transferred. FALSE when the requests cannot be made.
BOOL ReadThreadSubmit(ArchiveFile* file, DWORD position, BYTE* destination, DWORD length,
                      OVERLAPPED* completion, DWORD* transferred);
