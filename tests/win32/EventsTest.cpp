// Events and waits across threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/win32/Win32TestSupport.h"

namespace win32_test {
namespace {

// The second argument of CreateEvent picks manual reset and the third the starting state. A
// timeout of 0 only polls, so each result shows the event's state at that moment.
TEST_F(Win32Layer, ZeroTimeoutWaits) {
    HANDLE autoReset = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE manual = CreateEvent(nullptr, TRUE, TRUE, "named");
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(autoReset));
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT) << "a successful wait clears it";
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "created signalled and stays so";
    CloseHandle(autoReset);
    CloseHandle(manual);
}

// An expected error of kSentinel stands for a last error the call left alone. Refused security
// attributes therefore give handle 0 without any error code, while a successful create sets the
// last error to 0.
TEST_F(Win32Layer, CreateEventRulesAndStaleHandles) {
    SECURITY_ATTRIBUTES security{};
    EXPECT_OUTCOME(Call([&] { return CreateEvent(&security, FALSE, FALSE, nullptr); }), 0, kSentinel);
    Outcome made = Call([&] { return CreateEvent(nullptr, FALSE, FALSE, nullptr); });
    EXPECT_NE(made.result, 0u);
    EXPECT_EQ(made.error, 0u) << "success clears the last error";
    HANDLE event = HANDLE(made.result);
    CloseHandle(event);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_FALSE(SetEvent(0));
    // INFINITE is used on purpose: if a closed handle were waited on instead of counting as
    // signalled, this line would hang.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0) << "no object counts as signalled";
}

TEST_F(Win32Layer, TimedWaitTimesOut) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 120), WAIT_TIMEOUT);
    // The lower bound is 10 ms under the requested 120 to allow for timer granularity. There is no
    // upper bound, because a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(110));
    CloseHandle(event);
}

TEST_F(Win32Layer, AutoResetWakesOneWaiterPerSet) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // The 10 second limit lets a waiter that is never woken end by itself. It then leaves
            // woken alone, so only satisfied waits are counted.
            if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0) ++woken;
        });
    }
    // On pass i the loop first waits until i threads have woken, then gives a wrongly released
    // extra thread 30 ms to show itself. After the second set, for example, woken has to be 2 and
    // still be 2 after the pause.
    for (int i = 1; i <= 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(event);
        while (woken.load() < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(woken.load(), i) << "one set, one waiter";
    }
    for (auto& waiter : waiters) waiter.join();
    // Three sets were used up by three waiters, so no signal may be left over.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// With manual reset, a single SetEvent has to let all four threads through, and the event stays
// set afterwards, since no wait consumes it.
TEST_F(Win32Layer, ManualResetReleasesEveryWaiter) {
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++woken;
        });
    }
    // The pause gives the threads time to reach the wait, so that the count of 0 shows they are
    // blocked and not merely late to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken.load(), 0);
    EXPECT_TRUE(SetEvent(event));
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "stays signalled";
    CloseHandle(event);
}

// Creation holds one reference and HandleAddRef adds a second, so each thread closes exactly one.
// Whichever comes last does the teardown, both closes succeed, and the handle then looks up to
// nothing. Fifty rounds vary the interleaving.
TEST_F(Win32Layer, LastReferencesClosedFromTwoThreads) {
    for (int round = 0; round < 50; ++round) {
        HANDLE event = CreateEvent(nullptr, FALSE, FALSE, "teardown once");
        HandleAddRef(event);
        std::atomic<int> ok{0};
        std::thread a([&] { ok += CloseHandle(event); });
        std::thread b([&] { ok += CloseHandle(event); });
        a.join();
        b.join();
        EXPECT_EQ(ok.load(), 2);
        EXPECT_EQ(HandleLookup(event), nullptr);
    }
}

// Closing an event the moment its wait is satisfied is sound Win32 usage (a
// synchronous read closes its completion event as soon as it wakes): the
// other side may still be inside SetEvent or the wait, and must find the
// event alive. The sanitizers see a use of the freed event otherwise.
TEST_F(Win32Layer, EventClosedAsSoonAsTheWaitIsSatisfied) {
    // The enumerator names the side that this thread plays, and this thread is also the one that
    // closes. As Setter it closes while the other thread may still be leaving its wait; as Waiter,
    // while the other may still be inside SetEvent.
    enum class Closer { Setter, Waiter };
    for (Closer closer : {Closer::Setter, Closer::Waiter}) {
        for (int round = 0; round < 300; ++round) {
            // Odd rounds make a manual-reset event and even rounds an auto-reset one, so both
            // kinds go through the race.
            HANDLE event = CreateEvent(nullptr, round % 2, FALSE, nullptr);
            std::atomic<bool> started{false};
            DWORD result = kSentinel;
            std::thread other([&] {
                started = true;
                if (closer == Closer::Setter) {
                    result = WaitForSingleObject(event, INFINITE);
                } else {
                    SetEvent(event);
                }
            });
            while (!started.load()) std::this_thread::yield();
            if (closer == Closer::Setter) {
                // The started flag only says that the thread is running. The short sleep gives it
                // time to get inside the wait; otherwise the event could be closed before the wait
                // begins, and the overlap under test would not happen.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                SetEvent(event);
            } else {
                result = WaitForSingleObject(event, INFINITE);
            }
            // The close has to come before the join. Joining first would let the other thread
            // leave its call, and nothing would overlap.
            EXPECT_TRUE(CloseHandle(event));
            other.join();
            // result is a plain variable that the other thread writes in the Setter case, so it is
            // read only after the join.
            ASSERT_EQ(result, WAIT_OBJECT_0) << "round " << round;
        }
    }
}

// A new thread starts with a last error of 0, not its creator's 1234, and the 5678 it sets does
// not come back. The join makes it valid to read seen.
TEST_F(Win32Layer, LastErrorIsPerThread) {
    SetLastError(1234);
    DWORD seen = 99;
    std::thread([&] {
        seen = GetLastError();
        SetLastError(5678);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
}  // namespace win32_test
