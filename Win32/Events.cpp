// Events: a signalled flag under the event's own mutex, waiters on its
// condition variable. Waits on thread handles live in Threads.cpp.
#include "Win32/Events.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Win32/HandleObject.h"
#include "Win32/Handles.h"
#include "Win32/LastError.h"
#include "Win32/ThreadWait.h"

namespace {

// Deadlines run on the monotonic clock, so a change of the wall clock neither
// stretches nor cuts a timed wait.
bool InitCondition(pthread_cond_t* condition) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    bool made = pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return made;
}

timespec DeadlineAfter(DWORD milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    // pthread_cond_timedwait rejects a nanosecond part of a full second or more. For 1500 ms added
    // to 10 s and 700000000 ns, the sums are 11 s and 1200000000 ns, which the carry turns into 12
    // s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Called with the event's mutex held.
DWORD WaitLocked(HandleObject* object, DWORD milliseconds) {
    EventObject& event = object->event;
    // An event that is already signalled passes this test even with a zero timeout, and is then
    // consumed below like any other.
    if (!object->signalled && milliseconds == 0) return WAIT_TIMEOUT;
    // An infinite wait does not use the deadline; 0 merely gives the call a harmless argument.
    timespec deadline = DeadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);
    // The flag is tested again after each wake-up, because a condition variable can wake without
    // cause and another waiter may already have taken an auto-reset signal. The deadline is an
    // absolute time, so repeated rounds do not lengthen the wait.
    while (!object->signalled) {
        int error = milliseconds == INFINITE
                        ? pthread_cond_wait(&event.condition, &event.mutex)
                        : pthread_cond_timedwait(&event.condition, &event.mutex, &deadline);
        if (error != 0) return WaitResultForError(error);
    }
    // Cleared while the mutex is still held, so one signal of an auto-reset event releases a
    // single waiter. A manual-reset event stays signalled for those that follow.
    if (!event.manualReset) object->signalled = 0;
    return WAIT_OBJECT_0;
}

DWORD WaitForEvent(HandleObject* object, DWORD milliseconds) {
    pthread_mutex_t* mutex = &object->event.mutex;
    // A zero timeout must not block even on the mutex, so the lock is only tried and a busy mutex
    // counts as a timeout.
    int locked = milliseconds == 0 ? pthread_mutex_trylock(mutex) : pthread_mutex_lock(mutex);
    if (locked == EBUSY) return WAIT_TIMEOUT;
    if (locked != 0) return WAIT_FAILED;
    DWORD result = WaitLocked(object, milliseconds);
    pthread_mutex_unlock(mutex);
    return result;
}

}  // namespace

DWORD WaitResultForError(int error) {
    if (error == ETIMEDOUT || error == EBUSY) return WAIT_TIMEOUT;
    if (error == EDEADLK) return WAIT_OBJECT_0;
    return WAIT_FAILED;
}

HANDLE CreateEvent(LPSECURITY_ATTRIBUTES securityAttributes, BOOL manualReset,
                   BOOL initialState, LPCSTR name) {
    if (securityAttributes) return 0;
    MOVABLE nameBlock = nullptr;
    if (name) {
        size_t length = std::strlen(name);
        // The size must fit a DWORD: a length of 0xFFFFFFFF plus the NUL would wrap to 0. Such a
        // name is reported as lack of memory.
        nameBlock = length < 0xFFFFFFFFu ? MovableAlloc(DWORD(length + 1)) : nullptr;
        if (!nameBlock) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(*nameBlock, name, length + 1);
    }
    HANDLE handle = HandleAlloc();
    HandleObject* object = HandleLookup(handle);
    object->kind = HANDLE_KIND_EVENT;
    object->event.manualReset = manualReset ? 1 : 0;
    object->event.name = nameBlock;
    pthread_mutex_init(&object->event.mutex, nullptr);
    InitCondition(&object->event.condition);
    SetLastError(ERROR_SUCCESS);
    // SetEvent locks the mutex and signals the condition, so it may be called only after the kind
    // is set and both are initialized.
    if (initialState) SetEvent(handle);
    return handle;
}

BOOL SetEvent(HANDLE handle) {
    HandleUse use(handle);
    HandleObject* object = use.Of(HANDLE_KIND_EVENT);
    if (!object) return FALSE;
    if (pthread_mutex_lock(&object->event.mutex) != 0) return FALSE;
    // Set under the mutex, so a waiter cannot test the flag, miss this change and then go to
    // sleep.
    object->signalled = 1;
    // A manual-reset event lets every waiter through. For an auto-reset event one wake-up is
    // enough, since the first waiter to run clears the flag.
    if (object->event.manualReset) {
        pthread_cond_broadcast(&object->event.condition);
    } else {
        pthread_cond_signal(&object->event.condition);
    }
    pthread_mutex_unlock(&object->event.mutex);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    HandleUse use(handle);
    HandleObject* object = use.get();
    if (!object) return WAIT_OBJECT_0;
    if (object->kind == HANDLE_KIND_THREAD) return WaitForThread(object);
    if (object->kind == HANDLE_KIND_EVENT) return WaitForEvent(object, milliseconds);
    return WAIT_FAILED;
}

// No thread may still be waiting on the event or holding its mutex: POSIX leaves destroying either
// one while in use undefined.
void EventTeardown(HandleObject* object) {
    MovableFree(object->event.name);
    object->event.name = nullptr;
    pthread_mutex_destroy(&object->event.mutex);
    pthread_cond_destroy(&object->event.condition);
}
