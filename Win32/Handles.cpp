// The handle pool: slots in chunks that never move, a free list under one
// recursive mutex, and lookups that take no lock.
#include "Win32/Handles.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "Win32/HandleObject.h"
#include "Win32/LastError.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"

namespace {

constexpr int32_t kGrowth = 64;           // slots per chunk
constexpr int32_t kMaxChunks = 1 << 16;  // about four million handles

// A slot keeps its object's storage for good, so that a lookup without the
// pool's lock never reads freed memory: a freed slot only has no object.
struct HandleSlot {
    std::atomic<HandleObject*> object;  // null: free
    int32_t next;                       // next free slot; -1 ends the chain
    HandleObject storage;
};

// Initialized statically, so a call made before start-up or after shutdown
// still finds a working lock. The lock guards growth and the free list;
// lookups read the chunk table, which only ever gains chunks, without it.
pthread_mutex_t gPoolMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
HandleSlot* gChunks[kMaxChunks];
std::atomic<int32_t> gSlotCount{0};
int32_t gFreeHead = -1;

class PoolLock {
public:
    PoolLock() { pthread_mutex_lock(&gPoolMutex); }
    ~PoolLock() { pthread_mutex_unlock(&gPoolMutex); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

HandleSlot& SlotAt(int32_t index) { return gChunks[index / kGrowth][index % kGrowth]; }

// Adds kGrowth slots chained in ascending order; false when memory ran out.
// A chunk left from before a pool shutdown is used again.
bool GrowPool() {
    int32_t count = gSlotCount.load(std::memory_order_relaxed);
    int32_t chunk = count / kGrowth;
    if (chunk >= kMaxChunks) return false;
    if (gChunks[chunk] == nullptr) {
        void* block = MemoryAllocArrayZeroed(kGrowth, sizeof(HandleSlot));
        if (!block) return false;
        gChunks[chunk] = static_cast<HandleSlot*>(block);
        for (int32_t i = 0; i < kGrowth; ++i) new (&gChunks[chunk][i].object) std::atomic<HandleObject*>(nullptr);
    }
    for (int32_t i = 0; i < kGrowth; ++i) {
        HandleSlot& slot = gChunks[chunk][i];
        slot.object.store(nullptr, std::memory_order_relaxed);
        slot.next = i + 1 < kGrowth ? count + i + 1 : -1;
    }
    gFreeHead = count;
    gSlotCount.store(count + kGrowth, std::memory_order_release);
    return true;
}

int32_t SlotIndex(HANDLE handle) {
    if (handle == 0 || handle > DWORD(gSlotCount.load(std::memory_order_acquire))) return -1;
    return int32_t(handle - 1);
}

// Everything of the object but its count, which a stale reader may be looking at.
void ClearObject(HandleObject* object) {
    object->kind = 0;
    object->closing = 0;
    object->signalled = 0;
    std::memset(static_cast<void*>(&object->file), 0, sizeof(HandleObject) - offsetof(HandleObject, file));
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
    HandleSlot& slot = SlotAt(index);
    gFreeHead = slot.next;
    slot.next = -1;
    HandleObject* object = &slot.storage;
    ClearObject(object);
    std::atomic_ref<int32_t>(object->refCount).store(1, std::memory_order_release);
    slot.object.store(object, std::memory_order_release);
    return HANDLE(index + 1);
}

HandleObject* HandleLookup(HANDLE handle) {
    int32_t index = SlotIndex(handle);
    return index < 0 ? nullptr : SlotAt(index).object.load(std::memory_order_acquire);
}

HandleObject* HandleLookupKind(HANDLE handle, DWORD kind) {
    HandleObject* object = HandleLookup(handle);
    return object && object->kind == kind ? object : nullptr;
}

void HandleRelease(HANDLE handle) {
    PoolLock lock;
    int32_t index = SlotIndex(handle);
    if (index < 0) return;
    HandleSlot& slot = SlotAt(index);
    HandleObject* object = slot.object.load(std::memory_order_relaxed);
    if (!object) return;
    std::atomic_ref<int32_t>(object->refCount).store(0, std::memory_order_relaxed);
    slot.object.store(nullptr, std::memory_order_release);
    slot.next = gFreeHead;
    gFreeHead = index;
}

BOOL HandleAddRef(HANDLE handle) { return HandleAcquire(handle) != nullptr; }

HandleObject* HandleAcquire(HANDLE handle) {
    HandleObject* object = HandleLookup(handle);
    if (!object) return nullptr;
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

DWORD HandlePoolCapacity() { return DWORD(gSlotCount.load(std::memory_order_acquire)); }

BOOL CloseHandle(HANDLE handle) {
    if (!HandleLookup(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return HandleDrop(handle);
}

void HandlePoolShutdown() {
    int32_t count;
    {
        PoolLock lock;
        count = gSlotCount.load(std::memory_order_relaxed);
        gFreeHead = -1;
        gSlotCount.store(0, std::memory_order_release);
    }
    // Objects still open are torn down without a report, outside the pool's
    // lock: a thread's teardown takes the thread registry's lock, which is
    // always taken before the pool's. The chunks stay for a pool that starts
    // again; no lookup can reach them now.
    for (int32_t i = 0; i < count; ++i) {
        HandleSlot& slot = SlotAt(i);
        HandleObject* object = slot.object.load(std::memory_order_acquire);
        if (!object) continue;
        TeardownObject(HANDLE(i + 1), object);
        slot.object.store(nullptr, std::memory_order_release);
    }
}
