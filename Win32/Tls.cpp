// Thread-local storage slots over POSIX thread-specific keys.
#include "Win32/Tls.h"

#include <pthread.h>

#include <mutex>

#include "Win32/LastError.h"
#include "runtime/Error.h"

namespace {

// Offers a fixed table of numbered slots, each backed by a POSIX thread-specific key, so one index
// gives every thread its own value. TlsAlloc makes the key, TlsSetValue and TlsGetValue reach it
// through UsedSlot, and TlsFree deletes it and frees the index for reuse. One mutex guards the
// table.
struct TlsSlot {
    bool inUse;
    pthread_key_t key;
};

TlsSlot gSlots[TLS_SLOT_COUNT];
std::mutex gSlotsMutex;  // cheap, and keeps two setup calls from taking one slot

// Call with gSlotsMutex held. The range test comes first so that a bad index never reads the
// table.
TlsSlot* UsedSlot(DWORD index) {
    if (index >= TLS_SLOT_COUNT || !gSlots[index].inUse) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &gSlots[index];
}

}  // namespace

DWORD TlsAlloc() {
    std::lock_guard<std::mutex> lock(gSlotsMutex);
    for (DWORD i = 0; i < TLS_SLOT_COUNT; ++i) {
        if (gSlots[i].inUse) continue;
        SetLastError(ERROR_SUCCESS);
        // A failed key leaves the slot free. No destructor is given, so stored values are not
        // released when a thread ends.
        gSlots[i].inUse = pthread_key_create(&gSlots[i].key, nullptr) == 0;
        return gSlots[i].inUse ? i : TLS_OUT_OF_INDEXES;
    }
    FatalError("couldn't allocate thread local storage - ran out of keys");
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
    SetLastError(ERROR_SUCCESS);
    std::lock_guard<std::mutex> lock(gSlotsMutex);
    TlsSlot* slot = UsedSlot(index);
    return slot && pthread_setspecific(slot->key, value) == 0;
}

LPVOID TlsGetValue(DWORD index) {
    // Cleared first so the caller can tell a stored null from a bad index, which also returns null
    // but sets an error.
    SetLastError(ERROR_SUCCESS);
    std::lock_guard<std::mutex> lock(gSlotsMutex);
    TlsSlot* slot = UsedSlot(index);
    return slot ? pthread_getspecific(slot->key) : nullptr;
}

BOOL TlsFree(DWORD index) {
    SetLastError(ERROR_SUCCESS);
    std::lock_guard<std::mutex> lock(gSlotsMutex);
    TlsSlot* slot = UsedSlot(index);
    if (!slot) return FALSE;
    slot->inUse = false;
    return pthread_key_delete(slot->key) == 0;
}
