#include "runtime/archive/ReadSchedule.h"

namespace {
constexpr uint64_t kWrapDistance = 0x8000000;
constexpr uint64_t kOtherArchive = 0xFFFFFFFE;
}  // namespace

uint64_t ReadElevatorDistance(const ReadCandidate& c, const ReadPosition& last) {
    if (c.archive != last.archive) return kOtherArchive;
    uint64_t s = c.sectorSize;
    uint64_t t = last.key > s ? last.key - s : 0;
    return c.sortKey >= t ? c.sortKey - t : c.sortKey + kWrapDistance;
}

int32_t ReadScheduleChoose(const ReadCandidate* candidates, DWORD count, const ReadPosition& last, DWORD now) {
    int32_t elevator = -1;
    uint64_t bestDistance = 0;
    int32_t urgent = -1;
    int64_t bestUrgency = 0;
    for (DWORD i = 0; i < count; ++i) {
        const ReadCandidate& c = candidates[i];
        if (!c.eligible) continue;
        uint64_t distance = ReadElevatorDistance(c, last);
        if (elevator < 0 || distance <= bestDistance) {  // the later one on ties
            elevator = int32_t(i);
            bestDistance = distance;
        }
        int64_t urgency = int32_t(c.deadline - now);
        if (c.synchronous && urgency > int64_t(READ_URGENT_MS)) urgency = READ_URGENT_MS;
        if (urgent < 0 || urgency < bestUrgency) {  // the first one on ties
            urgent = int32_t(i);
            bestUrgency = urgency;
        }
    }
    if (urgent >= 0 && bestUrgency <= int64_t(READ_URGENT_MS)) return urgent;
    return elevator;
}

namespace {

int64_t Urgency(const ReadCandidate& c, DWORD now) {
    int64_t urgency = int32_t(c.deadline - now);
    return c.synchronous && urgency > int64_t(READ_URGENT_MS) ? int64_t(READ_URGENT_MS) : urgency;
}

// A key to search byKey_ with: it sorts before every read of that archive and key.
ReadSlot Probe(const void* archive, uint64_t key) {
    ReadSlot probe{};
    probe.candidate.archive = archive;
    probe.candidate.sortKey = key;
    probe.sequence = UINT64_MAX;
    return probe;
}

}  // namespace

// By archive, then key; among equal keys the later read first, as the
// elevator takes the later one on ties.
bool ReadQueue::ByKey::operator()(const ReadSlot* a, const ReadSlot* b) const {
    auto archiveA = reinterpret_cast<uintptr_t>(a->candidate.archive);
    auto archiveB = reinterpret_cast<uintptr_t>(b->candidate.archive);
    if (archiveA != archiveB) return archiveA < archiveB;
    if (a->candidate.sortKey != b->candidate.sortKey) return a->candidate.sortKey < b->candidate.sortKey;
    return a->sequence > b->sequence;
}

void ReadQueue::Add(ReadSlot* slot) {
    slot->sequence = nextSequence_++;
    slot->candidate.eligible = true;
    if (slot->candidate.synchronous) {
        sync_.PushBack(slot);
    } else {
        async_.PushBack(slot);
        byKey_.insert(slot);
    }
}

void ReadQueue::Remove(ReadSlot* slot) {
    if (slot->candidate.synchronous) {
        sync_.Remove(slot);
    } else {
        async_.Remove(slot);
        byKey_.erase(slot);
    }
}

void ReadQueue::Rekey(ReadSlot* slot, uint64_t sortKey) {
    if (slot->candidate.synchronous) {
        slot->candidate.sortKey = sortKey;
        return;
    }
    byKey_.erase(slot);
    slot->candidate.sortKey = sortKey;
    byKey_.insert(slot);
}

// Deadlines grow in queue order within each kind, so the most urgent read is
// the first of one of the two lists.
ReadSlot* ReadQueue::Choose(const ReadPosition& last, DWORD now) const {
    ReadSlot* urgent = nullptr;
    int64_t best = 0;
    for (ReadSlot* first : {sync_.head, async_.head}) {
        if (first == nullptr) continue;
        int64_t urgency = Urgency(first->candidate, now);
        if (urgent == nullptr || urgency < best || (urgency == best && first->sequence < urgent->sequence)) {
            urgent = first;
            best = urgency;
        }
    }
    if (urgent != nullptr && best <= int64_t(READ_URGENT_MS)) return urgent;
    // Synchronous reads are always urgent, so only asynchronous ones are left.
    return Elevator(last);
}

ReadSlot* ReadQueue::Elevator(const ReadPosition& last) const {
    if (async_.head == nullptr) return nullptr;
    ReadSlot* same = nullptr;
    uint64_t distance = 0;
    ReadSlot probe = Probe(last.archive, 0);
    auto first = byKey_.lower_bound(&probe);
    if (first != byKey_.end() && (*first)->candidate.archive == last.archive) {
        // The nearest key at or after the sweep's position, or else the lowest key.
        DWORD s = (*first)->candidate.sectorSize;
        uint64_t t = last.key > s ? last.key - s : 0;
        probe = Probe(last.archive, t);
        auto ahead = byKey_.lower_bound(&probe);
        if (ahead != byKey_.end() && (*ahead)->candidate.archive == last.archive) {
            same = *ahead;
            distance = ReadElevatorDistance(same->candidate, last);
        }
        uint64_t wrapped = ReadElevatorDistance((*first)->candidate, last);
        if (same == nullptr || wrapped < distance || (wrapped == distance && (*first)->sequence > same->sequence)) {
            same = *first;
            distance = wrapped;
        }
    }
    ReadCandidate other{};
    other.archive = &other;  // never an archive of the queue
    uint64_t otherDistance = ReadElevatorDistance(other, last);
    if (same != nullptr && distance < otherDistance) return same;
    // Reads of other archives are all equally far; the one queued last wins.
    ReadSlot* latest = LatestOfOtherArchives(last.archive);
    if (same == nullptr) return latest;
    if (latest == nullptr) return same;
    if (distance > otherDistance) return latest;
    return latest->sequence > same->sequence ? latest : same;
}

ReadSlot* ReadQueue::LatestOfOtherArchives(const void* archive) const {
    for (ReadSlot* slot = async_.tail; slot != nullptr; slot = slot->prev)
        if (slot->candidate.archive != archive) return slot;
    return nullptr;
}
