// The main event loop: timers installed from any thread run on the main
// thread while it runs the loop, in the order they are due.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/alerts/EventLoop.h"

namespace {

// Shared by all timers of a test. It has no lock: the installing thread never touches it, and the
// handlers run on one thread.
struct Record {
    std::vector<int> fired;
    bool allOnMain = true;
};

// The data pointer of one timer; it must outlive the timer, as the handler reads through it.
struct Tagged {
    Record* record;
    int tag;
};

void RecordFiring(EventLoopTimerRef, void* data) {
    Tagged* tagged = static_cast<Tagged*>(data);
    tagged->record->fired.push_back(tagged->tag);
    if (!pthread_main_np()) tagged->record->allOnMain = false;
}

TEST(EventLoop, TimersFromAnotherThreadFireOnTheMainThreadWhenDue) {
    ASSERT_TRUE(pthread_main_np());
    Record record;
    // Each tag is also the delay in milliseconds (30 becomes 0.03 s). They are installed longest
    // first, so firing in order of installation would give 30, 10, 0 and fail.
    Tagged tags[] = {{&record, 30}, {&record, 10}, {&record, 0}};
    EventLoopTimerRef timers[3] = {};
    std::thread installer([&] {
        EXPECT_FALSE(pthread_main_np());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), tags[i].tag / 1000.0, 0, RecordFiring, &tags[i],
                                            &timers[i]), noErr);
    });
    // Joining first makes sure that all three are installed before the loop starts, and that the
    // refs can be read here.
    installer.join();
    EXPECT_TRUE(record.fired.empty());  // nothing runs them before the loop does
    EXPECT_EQ(RunCurrentEventLoop(0.1), eventLoopTimedOutErr);
    EXPECT_EQ(record.fired, (std::vector<int>{0, 10, 30}));  // each once, by due time
    EXPECT_TRUE(record.allOnMain);
    // A one-shot timer that has fired still exists until it is removed, so the first removal
    // succeeds.
    for (EventLoopTimerRef timer : timers) EXPECT_EQ(RemoveEventLoopTimer(timer), noErr);
    EXPECT_EQ(RemoveEventLoopTimer(timers[0]), paramErr);  // already gone
}

struct Repeating {
    int count = 0;
};

// Removal from inside the handler must not wait for that handler to end, or the loop would hang
// here.
void CountAndStopAtThree(EventLoopTimerRef timer, void* data) {
    if (++static_cast<Repeating*>(data)->count == 3) RemoveEventLoopTimer(timer);
}

TEST(EventLoop, RepeatingTimerCanRemoveItselfFromItsHandler) {
    Repeating repeating;
    EventLoopTimerRef timer = nullptr;
    ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0, 0.002, CountAndStopAtThree, &repeating, &timer), noErr);
    // At one firing every 2 ms, 0.1 s leaves room for far more than three, so a count of exactly 3
    // shows that the removal took effect.
    RunCurrentEventLoop(0.1);
    EXPECT_EQ(repeating.count, 3);
}

TEST(EventLoop, QuitEndsAnEndlessRunAndOnlyTheMainThreadRunsIt) {
    std::atomic<bool> sawRunning{false};
    std::thread other([&] {
        EXPECT_EQ(RunCurrentEventLoop(0.01), paramErr);
        while (!EventLoopIsRunning(GetMainEventLoop())) usleep(1000);
        // Set before the quit, so that it is already true when the endless run returns.
        sawRunning = true;
        QuitEventLoop(GetMainEventLoop());
    });
    EXPECT_EQ(RunCurrentEventLoop(kEventDurationForever), eventLoopQuitErr);
    other.join();
    EXPECT_TRUE(sawRunning);
    EXPECT_FALSE(EventLoopIsRunning(GetMainEventLoop()));
}

// Atomic because the handler writes these on the main thread while the remover reads them on its
// own.
struct Slow {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

void SlowHandler(EventLoopTimerRef, void* data) {
    Slow* slow = static_cast<Slow*>(data);
    slow->started = true;
    // Long enough for the remover, which polls every 0.5 ms, to call the removal while the handler
    // is still in here.
    usleep(50 * 1000);
    slow->finished = true;
}

TEST(EventLoop, RemovingWaitsForTheHandlerThatRuns) {
    Slow slow;
    EventLoopTimerRef timer = nullptr;
    ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0, 0, SlowHandler, &slow, &timer), noErr);
    std::thread remover([&] {
        while (!slow.started) usleep(500);
        // Had this returned without waiting, the next check would find the handler still asleep
        // and `finished` false.
        EXPECT_EQ(RemoveEventLoopTimer(timer), noErr);
        EXPECT_TRUE(slow.finished);  // its data may go now
    });
    RunCurrentEventLoop(0.2);
    // The remover uses `slow` and `timer`, so it has to end before they leave scope.
    remover.join();
}

TEST(EventLoop, BadArguments) {
    EventLoopTimerRef timer = nullptr;
    // Each call spoils one argument and leaves the others usable: the loop, the handler, then the
    // place for the ref.
    EXPECT_EQ(InstallEventLoopTimer(nullptr, 0, 0, RecordFiring, nullptr, &timer), paramErr);
    EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0, 0, nullptr, nullptr, &timer), paramErr);
    EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0, 0, RecordFiring, nullptr, nullptr), paramErr);
    EXPECT_EQ(RemoveEventLoopTimer(nullptr), paramErr);
    EXPECT_EQ(QuitEventLoop(nullptr), paramErr);
    EXPECT_EQ(RunCurrentEventLoop(0), eventLoopTimedOutErr);  // nothing due: returns at once
}

}  // namespace
