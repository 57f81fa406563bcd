// The tick count, sleeping and the local wall-clock time.
#include "Win32/Time.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/system/System.h"

namespace {

// The wall clock as read at the first query, and the tick count then.
struct WallClockBase {
    bool taken;
    UInt32 seconds;  // local seconds since 1904
    DWORD ticks;
};

WallClockBase gBase;
std::mutex gBaseMutex;

WallClockBase TakeBase() {
    std::lock_guard<std::mutex> lock(gBaseMutex);
    if (!gBase.taken) {
        GetDateTime(&gBase.seconds);
        gBase.ticks = GetTickCount();
        gBase.taken = true;
    }
    return gBase;
}

}  // namespace

void Sleep(DWORD milliseconds) {
    uint64_t microseconds = uint64_t(milliseconds) * 1000;
    timespec delay{time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        // interrupted by a signal: sleep the rest
    }
}

DWORD GetTickCount() {
    UnsignedWide now;
    Microseconds(&now);
    uint64_t microseconds = (uint64_t(now.hi) << 32) | now.lo;
    return DWORD(microseconds / 1000);
}

void GetLocalTime(LPSYSTEMTIME time) {
    if (!time) return;
    WallClockBase base = TakeBase();
    DWORD elapsed = GetTickCount() - base.ticks;  // wraps like the tick count
    DateTimeRec date;
    SecondsToDate(base.seconds + elapsed / 1000, &date);
    time->wYear = WORD(date.year);
    time->wMonth = WORD(date.month);
    time->wDayOfWeek = WORD(date.dayOfWeek - 1);
    time->wDay = WORD(date.day);
    time->wHour = WORD(date.hour);
    time->wMinute = WORD(date.minute);
    time->wSecond = WORD(date.second);
    time->wMilliseconds = WORD(elapsed % 1000);
}
