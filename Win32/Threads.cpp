// Threads over POSIX threads and the registry of live threads.
#include "Win32/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "Win32/CriticalSection.h"
#include "Win32/Events.h"
#include "Win32/HandleObject.h"
#include "Win32/Handles.h"
#include "Win32/ThreadWait.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"

namespace {

// Runs Win32-style threads on POSIX threads and keeps a table of the handles whose threads have
// not ended. CreateThread starts ThreadEntry and registers the handle under one lock; ThreadEnd
// later finds the calling thread by its POSIX value and removes it. The flags running, owned and
// joinClaimed, changed under that lock, settle whether WaitForThread joins a thread or
// ThreadTeardown detaches it. ThreadRegistryStartup registers the calling thread as the main one
// and does not mark it owned.
constexpr DWORD kRegistrySize = 64;

// Ready from process start, so threads made before start-up or after
// shutdown are still registered and removed under the lock.
CRITICAL_SECTION gRegistryLock = {0, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, 1};
// The first gRegistryCount entries are in use, in no particular order.
HANDLE gRegistry[kRegistrySize];
DWORD gRegistryCount = 0;
// 0 before start-up and again after shutdown, which makes a repeated call of either step harmless.
HANDLE gMainThread = 0;

// Holds the registry lock for a scope, early returns included. Copying is deleted because a copy's
// destructor would leave the section a second time.
class RegistryLock {
public:
    RegistryLock() { EnterCriticalSection(&gRegistryLock); }
    ~RegistryLock() { LeaveCriticalSection(&gRegistryLock); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// Carries two values through the single argument of pthread_create. The new thread frees it;
// CreateThread does so when no thread was started.
struct StartRecord {
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

// Both called under the registry lock.
bool RegistryAdd(HANDLE handle) {
    if (gRegistryCount >= kRegistrySize) return false;
    gRegistry[gRegistryCount++] = handle;
    return true;
}

// Fills the gap with the last entry: removing index 0 from A, B, C leaves C, B. A loop that goes
// on after a removal would have to look at the same index again.
void RegistryRemoveAt(DWORD index) {
    gRegistry[index] = gRegistry[--gRegistryCount];
}

// Does nothing for an absent handle, the normal case when a thread ended before its handle was
// closed.
void RegistryRemove(HANDLE handle) {
    for (DWORD i = 0; i < gRegistryCount; ++i) {
        if (gRegistry[i] == handle) return RegistryRemoveAt(i);
    }
}

// The calling thread's registration ends; its handle stays until closed.
void ThreadEnd() {
    RegistryLock lock;
    pthread_t self = pthread_self();
    for (DWORD i = 0; i < gRegistryCount; ++i) {
        HandleObject* object = HandleLookupKind(gRegistry[i], HANDLE_KIND_THREAD);
        // The running test matters because POSIX may give an ended thread's value to a new one.
        if (object && object->thread.running && pthread_equal(object->thread.thread, self)) {
            object->thread.running = 0;
            RegistryRemoveAt(i);
            return;
        }
    }
}

void* ThreadEntry(void* argument) {
    StartRecord record = *static_cast<StartRecord*>(argument);
    LayerFree(argument);
    record.start(record.parameter);
    // After ExitThread the entry is already gone, so this second call finds nothing and changes
    // nothing.
    ThreadEnd();
    return nullptr;
}

// Keeps the priority found at registration as the baseline, so repeated SetThreadPriority calls do
// not build on each other.
void TakePriorities(ThreadObject& thread) {
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(thread.thread, &policy, &param);
    thread.minPriority = sched_get_priority_min(policy);
    thread.maxPriority = sched_get_priority_max(policy);
    thread.normalPriority = param.sched_priority;
}

// Starts the POSIX thread into object; called under the registry lock so the
// new thread cannot end before its handle knows it.
bool StartThread(ThreadObject& thread, DWORD stackSize, StartRecord* record) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool started = pthread_attr_setstacksize(&attributes, ThreadStackSize(stackSize)) == 0 &&
                   pthread_create(&thread.thread, &attributes, ThreadEntry, record) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// Whether the POSIX thread value may still be used; under the registry lock.
bool ThreadValueValid(const ThreadObject& thread) {
    // An ended thread that nobody has joined or detached still holds its POSIX value, so owned and
    // unclaimed is enough once running is 0.
    return thread.running || (thread.owned && !thread.joinClaimed);
}

}  // namespace

DWORD ThreadStackSize(DWORD requested) {
    // 0 becomes 65536, 1000 is raised to 16384 and 100000 stays as it is.
    if (requested == 0) return THREAD_STACK_DEFAULT;
    return requested < THREAD_STACK_MINIMUM ? THREAD_STACK_MINIMUM : requested;
}

bool ThreadPriorityValue(INT priority, int minimum, int maximum, int normal, int* value) {
    // With a range of 15 to 47 and a normal of 31, HIGHEST gives 31 + 16 / 2 = 39, LOWEST gives 15
    // + 16 / 2 = 23 and ABOVE_NORMAL gives 32.
    switch (priority) {
        case THREAD_PRIORITY_NORMAL: *value = normal; return true;
        case THREAD_PRIORITY_ABOVE_NORMAL: *value = normal + 1; return true;
        case THREAD_PRIORITY_HIGHEST: *value = normal + (maximum - normal) / 2; return true;
        case THREAD_PRIORITY_BELOW_NORMAL: *value = normal - 1; return true;
        case THREAD_PRIORITY_LOWEST: *value = minimum + (normal - minimum) / 2; return true;
        case THREAD_PRIORITY_TIME_CRITICAL: *value = maximum; return true;
        case THREAD_PRIORITY_IDLE: *value = minimum; return true;
        default: return false;
    }
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES securityAttributes, DWORD stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    THREADID* threadId, LPCSTR /*name*/) {
    if (securityAttributes || creationFlags || !start) return 0;
    // Held until the return, so the room checked next is still there for RegistryAdd, whose result
    // is not tested.
    RegistryLock lock;
    // More than the registry holds is refused rather than left untracked.
    if (gRegistryCount >= kRegistrySize) return 0;
    HANDLE handle = HandleAlloc();
    HandleObject* object = HandleLookup(handle);
    object->kind = HANDLE_KIND_THREAD;
    auto* record = static_cast<StartRecord*>(LayerAlloc(sizeof(StartRecord)));
    *record = {start, parameter};
    if (!StartThread(object->thread, stackSize, record)) {
        // ThreadEntry never ran, so the record still belongs to this call.
        LayerFree(record);
        HandleRelease(handle);
        return 0;
    }
    object->thread.running = 1;
    object->thread.owned = 1;
    TakePriorities(object->thread);
    RegistryAdd(handle);
    if (threadId) *threadId = THREADID(object->thread.thread);
    return handle;
}

BOOL SetThreadPriority(HANDLE handle, INT priority) {
    HandleUse use(handle);
    HandleObject* object = use.Of(HANDLE_KIND_THREAD);
    if (!object) return FALSE;
    ThreadObject& thread = object->thread;
    int value = 0;
    if (!ThreadPriorityValue(priority, thread.minPriority, thread.maxPriority,
                             thread.normalPriority, &value)) {
        FatalError("unknown win32 thread priority");
    }
    RegistryLock lock;
    int policy = SCHED_OTHER;
    sched_param param{};
    // The current policy is read back so that just the priority changes. A thread already joined
    // or detached is skipped, and the call still returns TRUE.
    if (ThreadValueValid(thread) && pthread_getschedparam(thread.thread, &policy, &param) == 0) {
        param.sched_priority = value;
        pthread_setschedparam(thread.thread, policy, &param);  // refusal is not an error
    }
    return TRUE;
}

// Returns to its caller and drops the code. Waiters see the thread as ended from here on, although
// it runs until its start function returns.
void ExitThread(DWORD /*code*/) { ThreadEnd(); }

THREADID GetCurrentThreadId() { return THREADID(pthread_self()); }

DWORD WaitForThread(HandleObject* object) {
    ThreadObject& thread = object->thread;
    pthread_t value{};
    bool joinHere = false;
    {
        RegistryLock lock;
        // Ended (or ExitThread called): nothing to wait for; CloseHandle reaps it.
        if (!thread.running) return WAIT_OBJECT_0;
        // An unowned thread waiting for itself would poll forever in the loop below.
        if (!thread.owned && pthread_equal(thread.thread, pthread_self())) return WAIT_OBJECT_0;
        joinHere = thread.owned && !thread.joinClaimed;
        if (joinHere) {
            thread.joinClaimed = 1;
            // Copied under the lock, because the join happens after it is released.
            value = thread.thread;
        }
    }
    if (!joinHere) {
        // Another waiter joins it (or it is not ours to join): wait for its end.
        for (;;) {
            {
                RegistryLock lock;
                if (!thread.running) return WAIT_OBJECT_0;
            }
            // Sleeps a millisecond with the lock released, so the thread being waited for can
            // enter ThreadEnd.
            usleep(1000);
        }
    }
    // Joined outside the lock: the ending thread needs it in ThreadEnd, and holding it here would
    // deadlock both.
    int error = pthread_join(value, nullptr);
    if (error == 0) return WAIT_OBJECT_0;
    if (error == EDEADLK) {
        RegistryLock lock;
        thread.joinClaimed = 0;  // still ours to join or detach later
    }
    return WaitResultForError(error);
}

void ThreadTeardown(HANDLE handle, HandleObject* object) {
    RegistryLock lock;
    RegistryRemove(handle);
    ThreadObject& thread = object->thread;
    // Uses the same claim as WaitForThread, so a thread being joined is not detached as well.
    if (thread.owned && !thread.joinClaimed) {
        thread.joinClaimed = 1;
        pthread_detach(thread.thread);  // nobody joins it any more
    }
}

void ThreadRegistryStartup() {
    RegistryLock lock;
    if (gMainThread) return;
    HANDLE handle = HandleAlloc();
    HandleObject* object = HandleLookup(handle);
    object->kind = HANDLE_KIND_THREAD;
    object->thread.thread = pthread_self();
    object->thread.running = 1;
    TakePriorities(object->thread);
    RegistryAdd(handle);
    gMainThread = handle;
}

void ThreadRegistryShutdown() {
    HANDLE handle;
    {
        RegistryLock lock;
        handle = gMainThread;
        if (!handle) return;
        RegistryRemove(handle);
        gMainThread = 0;
    }
    CloseHandle(handle);
}
