// The handle pool: a growable slot array with a free list, under one
// recursive mutex.
#include "Win32/Handles.h"

#include <atomic>
#include <cstring>

#include "Win32/HandleObject.h"
#include "Win32/LastError.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"

namespace {

constexpr int32_t kGrowth = 64;

struct HandleSlot {
    int32_t next;  // next free slot; -1 ends the chain
    HandleObject* object;
};

// Initialized statically, so a call made before start-up or after shutdown
// still finds a working lock.
pthread_mutex_t gPoolMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
HandleSlot* gSlots = nullptr;
int32_t gFreeHead = -1;
int32_t gSlotCount = 0;

class PoolLock {
public:
    PoolLock() { pthread_mutex_lock(&gPoolMutex); }
    ~PoolLock() { pthread_mutex_unlock(&gPoolMutex); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

// Adds kGrowth slots chained in ascending order; false when memory ran out.
bool GrowPool() {
    DWORD newCount = DWORD(gSlotCount) + kGrowth;
    auto* slots = static_cast<HandleSlot*>(MemoryAllocPlain(newCount * sizeof(HandleSlot)));
    if (!slots) return false;
    if (gSlotCount) std::memcpy(slots, gSlots, size_t(gSlotCount) * sizeof(HandleSlot));
    MemoryFreePlain(gSlots);
    for (int32_t i = gSlotCount; i < int32_t(newCount); ++i) {
        slots[i].next = i + 1;
        slots[i].object = nullptr;
    }
    slots[newCount - 1].next = -1;
    gFreeHead = gSlotCount;
    gSlots = slots;
    gSlotCount = int32_t(newCount);
    return true;
}

int32_t SlotIndex(HANDLE handle) {
    if (handle == 0 || handle > DWORD(gSlotCount)) return -1;
    return int32_t(handle - 1);
}

// Sets closing and releases what the object holds; the slot stays.
BOOL TeardownObject(HANDLE handle, HandleObject* object) {
    object->closing = 1;
    switch (object->kind) {
        case HANDLE_KIND_EVENT: EventTeardown(object); return TRUE;
        case HANDLE_KIND_FILE: return FileTeardown(object);
        case HANDLE_KIND_MODULE: ModuleTeardown(object); return TRUE;
        case HANDLE_KIND_THREAD: ThreadTeardown(handle, object); return TRUE;
        default:
            HandleRelease(handle);
            FatalError("bad case in CloseHandle");
    }
}

}  // namespace

HANDLE HandleAlloc() {
    PoolLock lock;
    if (gFreeHead < 0 && !GrowPool()) {
        FatalError("Failed to allocate more memory for the Win32 handle pool");
    }
    int32_t index = gFreeHead;
    gFreeHead = gSlots[index].next;
    auto* object = static_cast<HandleObject*>(LayerAllocZeroed(sizeof(HandleObject)));
    object->refCount = 1;
    gSlots[index].object = object;
    gSlots[index].next = -1;
    return HANDLE(index + 1);
}

HandleObject* HandleLookup(HANDLE handle) {
    PoolLock lock;
    int32_t index = SlotIndex(handle);
    return index < 0 ? nullptr : gSlots[index].object;
}

HandleObject* HandleLookupKind(HANDLE handle, DWORD kind) {
    HandleObject* object = HandleLookup(handle);
    return object && object->kind == kind ? object : nullptr;
}

void HandleRelease(HANDLE handle) {
    PoolLock lock;
    int32_t index = SlotIndex(handle);
    if (index < 0 || !gSlots[index].object) return;
    LayerFree(gSlots[index].object);
    gSlots[index].object = nullptr;
    gSlots[index].next = gFreeHead;
    gFreeHead = index;
}

BOOL HandleAddRef(HANDLE handle) { return HandleAcquire(handle) != nullptr; }

HandleObject* HandleAcquire(HANDLE handle) {
    PoolLock lock;
    int32_t index = SlotIndex(handle);
    if (index < 0 || !gSlots[index].object) return nullptr;
    HandleObject* object = gSlots[index].object;
    // An object whose last reference is gone is being torn down: not revived.
    std::atomic_ref<int32_t> count(object->refCount);
    int32_t seen = count.load();
    while (seen > 0) {
        if (count.compare_exchange_weak(seen, seen + 1)) return object;
    }
    return nullptr;
}

BOOL HandleDrop(HANDLE handle) {
    HandleObject* object = HandleLookup(handle);
    if (!object) return FALSE;
    if (std::atomic_ref<int32_t>(object->refCount).fetch_sub(1) - 1 != 0) return TRUE;
    BOOL result = TeardownObject(handle, object);
    HandleRelease(handle);
    return result;
}

DWORD HandlePoolCapacity() {
    PoolLock lock;
    return DWORD(gSlotCount);
}

BOOL CloseHandle(HANDLE handle) {
    if (!HandleLookup(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return HandleDrop(handle);
}

void HandlePoolShutdown() {
    HandleSlot* slots;
    int32_t count;
    {
        PoolLock lock;
        slots = gSlots;
        count = gSlotCount;
        gSlots = nullptr;
        gFreeHead = -1;
        gSlotCount = 0;
    }
    // Objects still open are torn down without a report, outside the pool's
    // lock: a thread's teardown takes the thread registry's lock, which is
    // always taken before the pool's.
    for (int32_t i = 0; i < count; ++i) {
        if (!slots[i].object) continue;
        TeardownObject(HANDLE(i + 1), slots[i].object);
        LayerFree(slots[i].object);
    }
    MemoryFreePlain(slots);
}
