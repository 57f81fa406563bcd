// The read thread's choice of the next request: urgent synchronous reads
// first, oldest first; otherwise elevator order over the archive served last.
#pragma once

#include <set>

#include "Win32/WinTypes.h"
#include "runtime/archive/IntrusiveList.h"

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

// A queued read as the schedule sees it; the read thread embeds one in each
// of its read records. Only a read's next chunk is ever a candidate, so a
// read is one slot however many chunks it has.
struct ReadSlot {
    ReadCandidate candidate;  // eligible is always true
    uint64_t sequence;        // queue order
    ReadSlot* prev;
    ReadSlot* next;  // in queue order among the reads of its kind
};

// The queued reads, kept so that a pick costs O(log n) instead of a walk of
// the whole queue: synchronous and asynchronous reads each in queue order,
// and the asynchronous ones also by archive and key for the elevator. Picks
// are the ones ReadScheduleChoose makes over the same reads.
class ReadQueue {
public:
    void Add(ReadSlot* slot);  // at the end of the queue
    void Remove(ReadSlot* slot);
    // The read's next chunk lies elsewhere; its place in the queue stays.
    void Rekey(ReadSlot* slot, uint64_t sortKey);
    ReadSlot* Choose(const ReadPosition& last, DWORD now) const;
    // Any queued read, for draining the queue; null when empty.
    ReadSlot* Any() const { return sync_.head ? sync_.head : async_.head; }

private:
    struct ByKey {
        bool operator()(const ReadSlot* a, const ReadSlot* b) const;
    };
    ReadSlot* Elevator(const ReadPosition& last) const;
    ReadSlot* LatestOfOtherArchives(const void* archive) const;

    IntrusiveList<ReadSlot> sync_, async_;
    std::set<ReadSlot*, ByKey> byKey_;  // asynchronous reads
    uint64_t nextSequence_ = 0;
};
