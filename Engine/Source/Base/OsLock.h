// Locks (recursive critical sections of the layer) and an atomic decrement.
#pragma once

#include <cstdint>

#include "Win32/CriticalSection.h"

void LockInit(CRITICAL_SECTION* lock);
void LockDestroy(CRITICAL_SECTION* lock);
void LockEnter(CRITICAL_SECTION* lock);
void LockLeave(CRITICAL_SECTION* lock);

// Subtracts 1 in one locked step and returns the value after it.
int32_t AtomicDecrement(int32_t* value);
