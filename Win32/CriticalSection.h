// Recursive critical sections: plain records owned by their users. Every call
// on a record that is not ready does nothing.
#pragma once

#include <pthread.h>

#include "Win32/WinTypes.h"

typedef struct CRITICAL_SECTION {
    DWORD reserved;
    pthread_mutex_t mutex;
    BYTE ready;  // set once the mutex is initialized
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// A critical section for one process-wide use, made when it is first needed:
// `static StaticCriticalSection lock;` inside the function that hands it out.
struct StaticCriticalSection {
    StaticCriticalSection() { InitializeCriticalSection(&section); }
    CRITICAL_SECTION section;
};
