// Listing, stopping and restarting the process's threads, and reading a
// stopped thread's registers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/mach/Backtrace.h"
#include "platform/mach/MachThreads.h"

namespace {

using namespace std::chrono_literals;

// Returns a copy, because the array from task_threads belongs to the caller and is given back here
// by its size in bytes.
std::vector<thread_act_t> ListThreads() {
    thread_act_array_t list = nullptr;
    mach_msg_type_number_t count = 0;
    EXPECT_EQ(task_threads(mach_task_self(), &list, &count), KERN_SUCCESS);
    std::vector<thread_act_t> threads(list, list + count);
    EXPECT_EQ(vm_deallocate(mach_task_self(), vm_address_t(list), count * sizeof(thread_act_t)), KERN_SUCCESS);
    return threads;
}

// A thread that counts while it runs, passing through the C library often.
struct CountingThread {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> count{0};
    std::atomic<thread_act_t> id{0};
    // Declared last on purpose: members are initialized in order, and the new thread uses the
    // three above at once.
    std::thread thread{[this] {
        id = mach_thread_self();
        while (!stop) {
            ++count;
            std::this_thread::sleep_for(100us);
        }
    }};
    // Returns only when the thread has published its id, so tests can use id straight away; 0
    // means it has not run yet.
    CountingThread() {
        while (id == 0) std::this_thread::sleep_for(1ms);
    }
    // A thread that is still suspended never sees stop, and join would wait for ever. Resume it as
    // often as it was suspended before this runs.
    ~CountingThread() {
        stop = true;
        thread.join();
    }
};

TEST(MachThreads, ListsTheProcessThreads) {
    CountingThread other;
    std::vector<thread_act_t> threads = ListThreads();
    // The main thread's id equals the process id.
    EXPECT_EQ(threads.front(), thread_act_t(getpid())) << "the main thread comes first";
    EXPECT_NE(std::find(threads.begin(), threads.end(), mach_thread_self()), threads.end());
    EXPECT_NE(std::find(threads.begin(), threads.end(), other.id.load()), threads.end());
    thread_act_array_t list = nullptr;
    mach_msg_type_number_t count = 0;
    // Any task other than the caller's own is refused.
    EXPECT_EQ(task_threads(mach_task_self() + 1, &list, &count), KERN_INVALID_ARGUMENT);
}

TEST(MachThreads, SuspendedThreadStandsStillUntilResumed) {
    CountingThread other;
    ASSERT_EQ(thread_suspend(other.id), KERN_SUCCESS);
    ASSERT_EQ(thread_suspend(other.id), KERN_SUCCESS);  // nested
    x86_thread_state64_t state{};
    // Goes in as the room in state, counted in units of the state array and not in bytes.
    mach_msg_type_number_t stateCount = x86_THREAD_STATE64_COUNT;
    ASSERT_EQ(thread_get_state(other.id, x86_THREAD_STATE64, reinterpret_cast<thread_state_t>(&state), &stateCount),
              KERN_SUCCESS);
    EXPECT_NE(state.__rip, 0u);
    EXPECT_NE(state.__rsp, 0u);
    uint64_t addresses[64];
    EXPECT_GT(BacktraceFromThreadState(state, addresses, 64), 2u) << "walks out of the C library's sleep";

    // The thread sleeps 100 microseconds a round, so if it ran it would add many counts in the 20
    // ms below.
    uint64_t stopped = other.count;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(other.count, stopped);
    ASSERT_EQ(thread_resume(other.id), KERN_SUCCESS);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(other.count, stopped) << "one suspension is still in force";
    ASSERT_EQ(thread_resume(other.id), KERN_SUCCESS);
    // Waits up to a deadline instead of a fixed time, so a slow machine does not fail the test.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (other.count == stopped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_GT(other.count, stopped);
}

TEST(MachThreads, ThreadsThatCannotStopAreNotWaitedForWithoutEnd) {
    // One thread blocks every signal, so it never answers; one has ended.
    std::atomic<bool> stop{false};
    std::atomic<thread_act_t> deaf{0};
    std::thread blocking([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        // Published only after the signals are blocked, so whoever sees a nonzero id knows that
        // the thread can no longer answer.
        deaf = mach_thread_self();
        while (!stop) std::this_thread::sleep_for(1ms);
    });
    while (deaf == 0) std::this_thread::sleep_for(1ms);
    thread_act_t ended = 0;
    // The join ends the thread within this statement and makes the plain variable readable
    // afterwards.
    std::thread([&] { ended = mach_thread_self(); }).join();

    EXPECT_EQ(thread_suspend(ended), KERN_TERMINATED);
    // Suspending reports success although the thread has not stopped; reading its registers is
    // what waits, and gives up.
    ASSERT_EQ(thread_suspend(deaf), KERN_SUCCESS);
    x86_thread_state64_t state{};
    mach_msg_type_number_t stateCount = x86_THREAD_STATE64_COUNT;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(thread_get_state(deaf, x86_THREAD_STATE64, reinterpret_cast<thread_state_t>(&state), &stateCount),
              KERN_OPERATION_TIMED_OUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Takes the suspension back before the thread is allowed to end.
    EXPECT_EQ(thread_resume(deaf), KERN_SUCCESS);
    stop = true;
    blocking.join();  // it still runs: the late signal finds nothing to stop for
    EXPECT_EQ(thread_suspend(mach_thread_self()), KERN_INVALID_ARGUMENT);
}

}  // namespace
