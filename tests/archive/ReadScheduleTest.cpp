/*
 * Checks the rule that picks the next archive read, and the queue that must give the same picks
 * faster or slower but identically. ReadScheduleChoose takes a plain array and returns an index,
 * or -1 for no pick, so its answers are fixed here by small hand-made queues. ReadQueue returns a
 * slot pointer instead, and a long random run compares it with the rule step by step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "runtime/archive/ReadSchedule.h"

namespace {

// Only the two addresses matter. They are distinct objects, so A and B compare unequal although
// both hold 0.
const int kA = 0, kB = 0;
const void* const A = &kA;
const void* const B = &kB;
constexpr DWORD kNow = 100000;

// The deadline is 0x7FFFFFFF ahead, the furthest that still reads as future in a signed 32-bit
// difference, so such a read is not urgent by itself.
ReadCandidate Async(const void* archive, uint64_t key, bool eligible = true) {
    return {archive, 512, key, kNow + 0x7FFFFFFF, false, eligible};
}

// The deadline is the moment of queuing, so an older read has the smaller one: queuedAgo 50 gives
// 99950, 5 gives 99995.
ReadCandidate Sync(const void* archive, uint64_t key, DWORD queuedAgo) {
    return {archive, 512, key, kNow - queuedAgo, true, true};
}

// With the last key at 1000 and sectors of 512, key 600 still counts as ahead (600 + 512 = 1112)
// while 300 does not (812), so 600 wins over 2000.
TEST(ReadSchedule, Choices) {
    struct Case {
        const char* what;
        std::vector<ReadCandidate> queue;
        ReadPosition last;
        int32_t expected;
    } cases[] = {
        {"empty", {}, {A, 0}, -1},
        {"synchronous reads first, oldest first",
         {Async(A, 600), Sync(A, 90000, 5), Sync(B, 5, 50), Sync(A, 700, 50)}, {A, 1000}, 2},
        {"elevator: ahead of the last key, a sector of slack",
         {Async(A, 300), Async(A, 2000), Async(A, 600)}, {A, 1000}, 2},
        {"elevator wraps to keys behind", {Async(A, 300), Async(A, 100)}, {A, 1000}, 1},
        {"another archive comes after the sweep", {Async(B, 0), Async(A, 5000)}, {A, 1000}, 1},
        {"the later one on equal distance", {Async(B, 7), Async(B, 9)}, {A, 1000}, 1},
        {"a chunk behind its own read waits", {Async(A, 9000), Async(A, 600, false)}, {A, 1000}, 0},
        {"nothing eligible", {Async(A, 1, false)}, {A, 0}, -1},
        {"disk files sweep by position", {Async(nullptr, 50), Async(nullptr, 20)}, {nullptr, 30}, 0},
    };
    for (Case& c : cases) {
        // Disk files have no sector and so no slack: after position 30, 20 is behind and 50 is
        // picked.
        for (ReadCandidate& r : c.queue)
            if (r.archive == nullptr) r.sectorSize = 0;
        EXPECT_EQ(ReadScheduleChoose(c.queue.data(), DWORD(c.queue.size()), c.last, kNow), c.expected) << c.what;
    }
}

// A deadline 500 away beats the nearer key 1500, and one 5000 away does not, so the limit for
// urgency lies between them.
TEST(ReadSchedule, AsynchronousReadNearItsDeadlineIsUrgent) {
    std::vector<ReadCandidate> queue = {Async(A, 1500), Async(A, 99999)};
    queue[1].deadline = kNow + 500;
    EXPECT_EQ(ReadScheduleChoose(queue.data(), 2, {A, 1000}, kNow), 1);
    queue[1].deadline = kNow + 5000;
    EXPECT_EQ(ReadScheduleChoose(queue.data(), 2, {A, 1000}, kNow), 0);
}

// The queue picks what the rule picks over the same reads in queue order,
// through adds, chunks served (a new key) and reads ending.
TEST(ReadSchedule, QueuePicksAsTheRuleDoes) {
    std::mt19937 random(7);
    const void* archives[] = {A, B, nullptr};
    ReadQueue queue;
    // The queue is handed raw pointers. Owning the slots through unique_ptr keeps their addresses
    // fixed while this vector grows and shifts.
    std::vector<std::unique_ptr<ReadSlot>> queued;  // in queue order
    ReadPosition last = {A, 0};
    DWORD now = 5000;
    int picks = 0;
    for (int step = 0; step < 4000; ++step) {
        now += random() % 3;
        if (queued.size() < 40 && random() % 3 != 0) {
            auto slot = std::make_unique<ReadSlot>();
            const void* archive = archives[random() % 3];
            bool synchronous = random() % 8 == 0;
            // Few distinct keys, so that ties are common; some far beyond the sweep's wrap.
            uint64_t key = (random() % 6) * 512 + (random() % 16 == 0 ? 0x100000000ull : 0);
            slot->candidate = {archive, archive ? 512u : 0u, key, synchronous ? now : now + 0x7FFFFFFF, synchronous, true};
            queue.Add(slot.get());
            queued.push_back(std::move(slot));
            continue;
        }
        std::vector<ReadCandidate> candidates;
        for (const auto& slot : queued) candidates.push_back(slot->candidate);
        int32_t expected = ReadScheduleChoose(candidates.data(), DWORD(candidates.size()), last, now);
        ReadSlot* chosen = queue.Choose(last, now);
        ASSERT_EQ(chosen, expected < 0 ? nullptr : queued[expected].get()) << "step " << step;
        if (chosen == nullptr) continue;
        ++picks;
        last = {chosen->candidate.archive, chosen->candidate.sortKey};
        // A rekeyed slot keeps its place in queue order, so the vector is left as it is.
        if (random() % 2) {
            queue.Rekey(chosen, chosen->candidate.sortKey + 256 * (random() % 3));
        } else {
            // Remove comes before erase, which destroys the slot.
            queue.Remove(chosen);
            queued.erase(queued.begin() + expected);
        }
    }
    // Guards against a run that leaves the queue mostly empty and compares little.
    EXPECT_GT(picks, 1000);
}

}  // namespace
