// The read thread's choice of the next request: urgent synchronous reads
// first, oldest first; otherwise elevator order over the archive served last.
#pragma once

#include "Win32/WinTypes.h"

struct ReadCandidate {
    const void* archive;  // null for a file on disk
    DWORD sectorSize;     // of that archive; 0 for a disk file
    uint64_t sortKey;
    DWORD deadline;  // tick count
    bool synchronous;
    bool eligible;  // false for a chunk queued right behind a chunk of the same read
};

struct ReadPosition {
    const void* archive;  // of the request served last
    uint64_t key;
};

inline constexpr DWORD READ_URGENT_MS = 1000;

// Distance of a candidate from the elevator's position: a little behind the
// last key counts as ahead, keys further back wrap to the end of the sweep,
// other archives come last.
uint64_t ReadElevatorDistance(const ReadCandidate& candidate, const ReadPosition& last);

// The index of the request to serve next, or -1 when none is eligible.
int32_t ReadScheduleChoose(const ReadCandidate* candidates, DWORD count, const ReadPosition& last, DWORD now);
