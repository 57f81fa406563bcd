#include <gtest/gtest.h>

#include <vector>

#include "runtime/archive/ReadSchedule.h"

namespace {

const int kA = 0, kB = 0;
const void* const A = &kA;
const void* const B = &kB;
constexpr DWORD kNow = 100000;

ReadCandidate Async(const void* archive, uint64_t key, bool eligible = true) {
    return {archive, 512, key, kNow + 0x7FFFFFFF, false, eligible};
}

ReadCandidate Sync(const void* archive, uint64_t key, DWORD queuedAgo) {
    return {archive, 512, key, kNow - queuedAgo, true, true};
}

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
        for (ReadCandidate& r : c.queue)
            if (r.archive == nullptr) r.sectorSize = 0;
        EXPECT_EQ(ReadScheduleChoose(c.queue.data(), DWORD(c.queue.size()), c.last, kNow), c.expected) << c.what;
    }
}

TEST(ReadSchedule, AsynchronousReadNearItsDeadlineIsUrgent) {
    std::vector<ReadCandidate> queue = {Async(A, 1500), Async(A, 99999)};
    queue[1].deadline = kNow + 500;
    EXPECT_EQ(ReadScheduleChoose(queue.data(), 2, {A, 1000}, kNow), 1);
    queue[1].deadline = kNow + 5000;
    EXPECT_EQ(ReadScheduleChoose(queue.data(), 2, {A, 1000}, kNow), 0);
}

}  // namespace
