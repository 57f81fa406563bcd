// Sleeping, the millisecond tick count and the local wall-clock time.
#pragma once

#include "Win32/WinTypes.h"

typedef struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1-12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;        // 1-31
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

void Sleep(DWORD milliseconds);
// Milliseconds since the system started, cut to 32 bits.
DWORD GetTickCount();
// The wall clock read once, then advanced by the tick count only, so the time
// never jumps when the system clock is changed.
void GetLocalTime(LPSYSTEMTIME time);
