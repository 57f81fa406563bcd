/*
 * Keeps one list of timers under a lock and fires the due ones on the main thread, sleeping on a
 * condition variable until the next due time, the deadline or a change. Other threads may install
 * or remove timers and ask for a quit; each such change notifies the variable so that the sleeper
 * looks again. Handlers run with the lock released, so a timer's flags decide who may fire or free
 * it meanwhile. A one-shot timer stays in the list, unarmed, until it is removed.
 */
#include "platform/alerts/EventLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

using Clock = std::chrono::steady_clock;

struct OpaqueEventLoopTimerRef {
    EventLoopTimerUPP handler;
    void* userData;
    Clock::time_point due;
    Clock::duration interval;  // zero: fires once
    bool armed = true;         // will fire at `due`
    bool firing = false;       // its handler runs now
    bool removed = false;      // removed from inside its handler: freed once that returns
};

// The lock guards all other fields, and also the flags and due time of the listed timers.
struct OpaqueEventLoopRef {
    std::mutex lock;
    std::condition_variable changed;  // a timer was added, removed or finished, or a quit was asked
    std::vector<EventLoopTimerRef> timers;
    int depth = 0;  // nested RunCurrentEventLoop calls on the main thread
    bool quit = false;
};

namespace {

OpaqueEventLoopRef gMainLoop;

// Negative times count as zero, so a negative delay is due at once and a negative interval means
// one shot.
Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Compares pointers only, so a timer that was already freed can be looked up without being read.
bool Holds(const OpaqueEventLoopRef& loop, EventLoopTimerRef timer) {
    return std::find(loop.timers.begin(), loop.timers.end(), timer) != loop.timers.end();
}

// The armed timer due first, or null.
EventLoopTimerRef NextTimer(const OpaqueEventLoopRef& loop) {
    EventLoopTimerRef next = nullptr;
    for (EventLoopTimerRef t : loop.timers)
        if (t->armed && !t->firing && (!next || t->due < next->due)) next = t;
    return next;
}

// Runs one timer's handler without the lock held; the handler may install,
// remove (itself included) or run the loop again.
void Fire(OpaqueEventLoopRef& loop, EventLoopTimerRef timer, std::unique_lock<std::mutex>& held) {
    timer->firing = true;
    timer->armed = timer->interval > Clock::duration::zero();
    // The next due time counts from now, not from the old one: a timer due at 10.0 but fired at
    // 10.3 with interval 1 is next due at 11.3, so missed turns are not made up.
    if (timer->armed) timer->due = Clock::now() + timer->interval;
    held.unlock();
    timer->handler(timer, timer->userData);
    held.lock();
    timer->firing = false;
    // The flag is read under the lock and only after the handler has returned, since the handler
    // may still use its timer.
    if (timer->removed) delete timer;
    loop.changed.notify_all();
}

}  // namespace

// On Linux the first thread's id equals the process id.
int pthread_main_np() { return syscall(SYS_gettid) == getpid() ? 1 : 0; }

EventLoopRef GetMainEventLoop() { return &gMainLoop; }

OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval fireDelay, EventTimerInterval interval,
                               EventLoopTimerUPP handler, void* userData, EventLoopTimerRef* outTimer) {
    if (!loop || !handler || !outTimer) return paramErr;
    EventLoopTimerRef timer = new (std::nothrow)
        OpaqueEventLoopTimerRef{handler, userData, Clock::now() + Seconds(fireDelay), Seconds(interval)};
    if (!timer) return memFullErr;
    // The caller's outTimer is filled before the lock is released, so the handler cannot run
    // before that.
    std::lock_guard<std::mutex> hold(loop->lock);
    try {
        loop->timers.push_back(timer);
    } catch (const std::bad_alloc&) {
        delete timer;
        return memFullErr;
    }
    *outTimer = timer;
    loop->changed.notify_all();
    return noErr;
}

OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer) {
    if (!timer) return paramErr;
    OpaqueEventLoopRef& loop = gMainLoop;
    std::unique_lock<std::mutex> held(loop.lock);
    if (!Holds(loop, timer)) return paramErr;
    // Taking it out first stops a new firing and makes a second removal return paramErr.
    loop.timers.erase(std::find(loop.timers.begin(), loop.timers.end(), timer));
    if (timer->firing && pthread_main_np()) {
        timer->removed = true;  // from inside its own handler
        return noErr;
    }
    // Waiting on the main thread would never end, as the handler is further up its own stack;
    // another thread can wait for Fire to notify.
    loop.changed.wait(held, [timer] { return !timer->firing; });
    delete timer;
    return noErr;
}

OSStatus RunCurrentEventLoop(EventTimeout seconds) {
    if (!pthread_main_np()) return paramErr;
    OpaqueEventLoopRef& loop = gMainLoop;
    const Clock::time_point deadline =
        seconds < 0 ? Clock::time_point::max() : Clock::now() + Seconds(seconds);
    std::unique_lock<std::mutex> held(loop.lock);
    ++loop.depth;
    OSStatus result = eventLoopTimedOutErr;
    for (;;) {
        // A quit comes before due timers and is used up by one call, so of nested runs only the
        // innermost returns.
        if (loop.quit) {
            loop.quit = false;
            result = eventLoopQuitErr;
            break;
        }
        const Clock::time_point now = Clock::now();
        EventLoopTimerRef next = NextTimer(loop);
        if (next && next->due <= now) {
            Fire(loop, next, held);
            continue;
        }
        // Due timers are served before this test, so a call with 0 seconds still fires what is
        // due.
        if (now >= deadline) break;
        const Clock::time_point wake = next ? std::min(next->due, deadline) : deadline;
        if (wake == Clock::time_point::max()) loop.changed.wait(held);
        else loop.changed.wait_until(held, wake);
    }
    --loop.depth;
    return result;
}

OSStatus QuitEventLoop(EventLoopRef loop) {
    if (!loop) return paramErr;
    std::lock_guard<std::mutex> hold(loop->lock);
    loop->quit = true;
    loop->changed.notify_all();
    return noErr;
}

Boolean EventLoopIsRunning(EventLoopRef loop) {
    if (!loop) return false;
    std::lock_guard<std::mutex> hold(loop->lock);
    return loop->depth > 0;
}
