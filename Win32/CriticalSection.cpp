// Critical sections: recursive POSIX mutexes behind a ready flag.
#include "Win32/CriticalSection.h"

#include <cstring>

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    // Clears ready as well, so an early return leaves the record inactive. A record in use must
    // not be passed here again, as this wipes its live mutex.
    std::memset(section, 0, sizeof(*section));
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return;
    // The owning thread may enter again, but must leave as many times before another gets in.
    bool made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                pthread_mutex_init(&section->mutex, &attributes) == 0;
    if (pthread_mutexattr_destroy(&attributes) == 0 && made) section->ready = 1;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (section && section->ready) pthread_mutex_lock(&section->mutex);
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (section && section->ready) pthread_mutex_unlock(&section->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    // Clearing ready below makes a second delete harmless.
    if (!section || !section->ready) return;
    pthread_mutex_destroy(&section->mutex);
    std::memset(&section->mutex, 0, sizeof(section->mutex));
    section->ready = 0;
}
