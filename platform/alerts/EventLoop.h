// The main event loop and its timers. Only the main thread (the process's
// first thread) has a loop here: handlers of timers installed on it, from any
// thread, run on the main thread while it is inside RunCurrentEventLoop.
#pragma once

#include "platform/common/MacTypes.h"

typedef struct OpaqueEventLoopRef* EventLoopRef;
typedef struct OpaqueEventLoopTimerRef* EventLoopTimerRef;
typedef double EventTimerInterval;  // seconds
typedef double EventTimeout;        // seconds; kEventDurationForever waits without end
typedef void (*EventLoopTimerProcPtr)(EventLoopTimerRef timer, void* userData);
typedef EventLoopTimerProcPtr EventLoopTimerUPP;

inline constexpr EventTimeout kEventDurationForever = -1.0;
inline constexpr EventTimeout kEventDurationNoWait = 0.0;
inline constexpr OSStatus eventLoopTimedOutErr = -9875;
inline constexpr OSStatus eventLoopQuitErr = -9876;

inline EventLoopTimerUPP NewEventLoopTimerUPP(EventLoopTimerProcPtr proc) { return proc; }
inline void DisposeEventLoopTimerUPP(EventLoopTimerUPP) {}

// Non-zero on the process's main thread.
int pthread_main_np();

EventLoopRef GetMainEventLoop();

// A timer that first fires after fireDelay seconds and then every interval
// seconds (0: once). noErr; paramErr for a missing loop, handler or outTimer.
OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval fireDelay, EventTimerInterval interval,
                               EventLoopTimerUPP handler, void* userData, EventLoopTimerRef* outTimer);

// Stops and frees the timer, also one that already fired. Called while its
// handler runs on another thread, it waits until the handler has returned,
// so the handler's data may go as soon as this returns. paramErr for null.
OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer);

// Runs the handlers of due timers on the main thread for up to `seconds`:
// eventLoopTimedOutErr when the time is up, eventLoopQuitErr after
// QuitEventLoop; paramErr on any other thread.
OSStatus RunCurrentEventLoop(EventTimeout seconds);

// Makes the loop's current (or next) RunCurrentEventLoop return.
OSStatus QuitEventLoop(EventLoopRef loop);

// Linux addition: whether the main thread is inside RunCurrentEventLoop now.
// Lets a thread that hands work to the main thread notice that nobody takes it.
Boolean EventLoopIsRunning(EventLoopRef loop);
