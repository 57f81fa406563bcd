// Threads, the registry, critical sections, thread-local slots and reads
// from several threads at once.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/win32/Win32TestSupport.h"

namespace win32_test {
namespace {

// Shared by a test and its thread, and it must outlive the thread's last access. id and stack are
// plain fields, so a test may read them only after it has waited for the thread to end.
struct Probe {
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
    THREADID id = 0;
    size_t stack = 0;
};

DWORD RunProbe(LPVOID parameter) {
    auto* probe = static_cast<Probe*>(parameter);
    pthread_attr_t attributes;
    // Asks for the attributes of the running thread, a GNU extension, so stack is the size the
    // thread really got and not the one requested. If the call fails, stack stays 0.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &probe->stack);
        pthread_attr_destroy(&attributes);
    }
    probe->id = GetCurrentThreadId();
    while (!probe->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set last, so a test that sees ran knows that the thread has left the loop and will not touch
    // the probe again.
    probe->ran = true;
    return 0;
}

TEST_F(Win32Layer, WaitOnAThreadIgnoresItsTimeout) {
    Probe probe;
    THREADID id = 0;
    HANDLE thread = CreateThread(nullptr, 0, RunProbe, &probe, 0, &id, "probe");
    ASSERT_NE(thread, 0u);
    // The test thread is blocked in the wait below, so the release has to come from another
    // thread.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        probe.release = true;
    });
    // The probe is held for about 100 ms, so a wait that honoured its timeout of 0 would answer
    // WAIT_TIMEOUT here.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(probe.ran.load()) << "the wait returned only once the thread had ended";
    EXPECT_EQ(probe.id, id);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread answers at once";
    releaser.join();
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(Win32Layer, StackSizeRule) {
    for (DWORD requested : {DWORD(0), DWORD(4096), DWORD(1 << 20)}) {
        Probe probe;
        // Released before it starts, so the thread runs straight through to its end.
        probe.release = true;
        HANDLE thread = CreateThread(nullptr, requested, RunProbe, &probe, 0, nullptr, nullptr);
        ASSERT_NE(thread, 0u);
        WaitForSingleObject(thread, INFINITE);
        // At least the computed size is asked for, not exactly it, since the system may give a
        // thread more.
        EXPECT_GE(probe.stack, ThreadStackSize(requested)) << "requested " << requested;
        CloseHandle(thread);
    }
}

// Each call departs from an accepted one in a single argument: security attributes, creation flags
// or a null function. No thread may start, because the probe is never released.
TEST_F(Win32Layer, CreateThreadRefusals) {
    SECURITY_ATTRIBUTES security{};
    Probe probe;
    EXPECT_EQ(CreateThread(&security, 0, RunProbe, &probe, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(CreateThread(nullptr, 0, RunProbe, &probe, 4 /* suspended */, nullptr, nullptr), 0u);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, &probe, 0, nullptr, nullptr), 0u);
}

TEST_F(Win32Layer, ClosingARunningThreadsHandleLetsItFinish) {
    Probe probe;
    HANDLE thread = CreateThread(nullptr, 0, RunProbe, &probe, 0, nullptr, nullptr);
    ASSERT_NE(thread, 0u);
    EXPECT_TRUE(CloseHandle(thread));
    // Released only after the close, so the thread is certain to be running when its handle goes.
    probe.release = true;
    while (!probe.ran.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A fresh handle may take the slot; the ended thread must not disturb it.
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // Leaves the thread time to finish its own ending, which comes after it has set ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Nobody has set the event, so it must time out; WAIT_OBJECT_0 would mean that the ending
    // thread had signalled the new owner of the slot.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// One waiter joins, the other watches for the end; the owner's close must not
// free the handle under either of them.
TEST_F(Win32Layer, ThreadHandleClosedWhileOthersWaitOnIt) {
    Probe probe;
    HANDLE thread = CreateThread(nullptr, 0, RunProbe, &probe, 0, nullptr, nullptr);
    ASSERT_NE(thread, 0u);
    std::atomic<int> answered{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0) ++answered;
        });
    }
    // Gives both waiters time to get into their wait before the handle is closed; it makes that
    // likely, not certain.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(CloseHandle(thread));
    probe.release = true;
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(answered.load(), 2);
    EXPECT_TRUE(probe.ran.load());
}

TEST_F(Win32Layer, ExitThreadEndsTheRegistration) {
    struct Shared {
        HANDLE done;
        HANDLE proceed;
        std::atomic<bool> finished{false};  // the thread's last touch of this record
    } shared;
    // Both events are manual-reset, so once set they stay set, and it does not matter whether the
    // other side is waiting yet.
    shared.done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    shared.proceed = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* s = static_cast<Shared*>(parameter);
            // The call returns and the code after it goes on: it ends the layer's registration of
            // the thread, not the POSIX thread.
            ExitThread(0);
            SetEvent(s->done);
            // Bounded, so a wait that joins instead of answering fails below rather than hangs.
            WaitForSingleObject(s->proceed, 10000);
            s->finished = true;
            return 0;
        },
        &shared, 0, nullptr, nullptr);
    ASSERT_NE(thread, 0u);
    ASSERT_EQ(WaitForSingleObject(shared.done, 5000), WAIT_OBJECT_0);
    // Registration over: the wait answers although the POSIX thread still runs.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // proceed has not been set yet, so the thread cannot be finished; the wait above has answered
    // without joining it.
    EXPECT_FALSE(shared.finished.load());
    // The thread still uses shared and its events, so they may go only once finished is seen.
    SetEvent(shared.proceed);
    while (!shared.finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CloseHandle(thread);
    CloseHandle(shared.done);
    CloseHandle(shared.proceed);
}

TEST_F(Win32Layer, CriticalSectionExcludesAndRecurses) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    ASSERT_EQ(section.ready, 1);
    int counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                EnterCriticalSection(&section);
                // The second entry by the same thread would block for good if the section did not
                // recurse. Each entry needs its own leave before another worker gets in.
                EnterCriticalSection(&section);
                // A plain int, so updates lost between workers would show as a total below 4 *
                // 2000.
                ++counter;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(counter, 8000);
    DeleteCriticalSection(&section);
    EXPECT_EQ(section.ready, 0);
}

TEST_F(Win32Layer, TlsValuesArePerThread) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 1;
    int theirs = 2;
    TlsSetValue(slot, &mine);
    // Starts as a pointer that is not null, so the null expected below must come from TlsGetValue
    // in the new thread.
    void* seen = &mine;
    std::thread([&] {
        seen = TlsGetValue(slot);
        TlsSetValue(slot, &theirs);
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(TlsGetValue(slot), &mine);
    TlsFree(slot);
}

TEST_F(Win32Layer, ReadsFromSeveralThreads) {
    std::string folder = SandboxFolder("reads");
    std::string content(100000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the read size: 7000 % 251 is 223,
    // so a block read from the offset of its neighbour would not match.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i % 251);
    suite_test::WriteFile(folder + "/data", content);
    std::string path = TokenFor(folder) + "data";
    std::atomic<int> good{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // Each reader opens the file itself, so it also has a file position of its own.
            HANDLE file = CreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
            // 100000 bytes are 14 reads of 7000 and one of 2000. The read after that returns 0 and
            // ends the loop, but it is still offered 7000 bytes at offset 100000, which the extra
            // room covers.
            std::string got(content.size() + 7000, '\0');
            DWORD total = 0;
            DWORD count = 1;
            while (file && count > 0 && ReadFile(file, got.data() + total, 7000, &count, nullptr)) total += count;
            if (total == content.size() && got.compare(0, total, content) == 0) ++good;
            CloseHandle(file);
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(good.load(), 3);
}

}  // namespace
}  // namespace win32_test
