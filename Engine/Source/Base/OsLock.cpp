// Lock wrappers over the layer's critical sections.
#include "Engine/Source/Base/OsLock.h"

#include <atomic>

void LockInit(CRITICAL_SECTION* lock) { InitializeCriticalSection(lock); }
void LockDestroy(CRITICAL_SECTION* lock) { DeleteCriticalSection(lock); }
void LockEnter(CRITICAL_SECTION* lock) { EnterCriticalSection(lock); }
void LockLeave(CRITICAL_SECTION* lock) { LeaveCriticalSection(lock); }

int32_t AtomicDecrement(int32_t* value) {
    // fetch_sub returns the value before the subtraction, so 1 is taken off again: with 3 stored,
    // it returns 3 and the result is 2.
    return std::atomic_ref<int32_t>(*value).fetch_sub(1) - 1;
}
