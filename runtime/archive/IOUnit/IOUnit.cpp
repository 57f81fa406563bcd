/*
 * Ends a unit when its last reference goes, then passes the release down the stack.
 */
#include "runtime/archive/IOUnit/IOUnit.h"

#include "runtime/Memory.h"

void IOUnit::DestroyAndFree() {
    Destroy();
    this->~IOUnit();
    MemoryFreePlain(this);
}

void UnitRelease(IOUnit* unit) {
    if (unit == nullptr) return;
    if (--unit->refCount_ > 0) return;
    // Read now, because the unit's memory is freed before the release moves down.
    IOUnit* below = unit->below_;
    unit->DestroyAndFree();
    UnitRelease(below);
}
