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
