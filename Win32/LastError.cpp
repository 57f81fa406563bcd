// The per-thread last error, kept under one POSIX thread-specific key.
#include "Win32/LastError.h"

#include <pthread.h>

#include <cstdint>

#include "Win32/LayerSteps.h"
#include "platform/files/Files.h"

namespace {

// Each thread's code is held as the pointer value of its slot under gKey, so storing an error
// allocates nothing. Start-up, SetLastError and GetLastError all go through EnsureKey, which makes
// the key on first need under gKeyMutex; shutdown deletes it under the same mutex. MacErrorToWin32
// is a plain mapping that touches none of this state.
pthread_mutex_t gKeyMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t gKey;
bool gHaveKey = false;  // guarded by gKeyMutex for writes

// The key exists from start-up to shutdown; a call outside that span makes it.
bool EnsureKey() {
    // The acquire load pairs with the release store below: a thread that reads true also sees the
    // finished gKey, without taking the mutex.
    if (__atomic_load_n(&gHaveKey, __ATOMIC_ACQUIRE)) return true;
    pthread_mutex_lock(&gKeyMutex);
    // Checked again under the lock, so threads racing on first use create one key. A failed
    // creation leaves the flag false and the next call tries again.
    if (!gHaveKey && pthread_key_create(&gKey, nullptr) == 0) {
        __atomic_store_n(&gHaveKey, true, __ATOMIC_RELEASE);
    }
    bool have = gHaveKey;
    pthread_mutex_unlock(&gKeyMutex);
    return have;
}

}  // namespace

void SetLastError(DWORD code) {
    if (EnsureKey()) pthread_setspecific(gKey, reinterpret_cast<void*>(uintptr_t(code)));
}

DWORD GetLastError() {
    if (!EnsureKey()) return 0;
    // A thread that has stored nothing reads a null pointer, which becomes 0.
    return DWORD(reinterpret_cast<uintptr_t>(pthread_getspecific(gKey)));
}

DWORD MacErrorToWin32(OSErr error) {
    // noErr has no case and would become ERROR_OPEN_FAILED, so callers pass failures only.
    switch (error) {
        case bdNamErr: case dirNFErr: case afpObjectTypeErr: return ERROR_BAD_PATHNAME;
        case wPrErr: case vLckdErr: case opWrErr: case permErr: case afpAccessDenied:
            return ERROR_ACCESS_DENIED;
        case dskFulErr: case memFullErr: return ERROR_NOT_ENOUGH_MEMORY;
        case dupFNErr: return ERROR_ALREADY_EXISTS;
        case fnfErr: return ERROR_FILE_NOT_FOUND;
        case eofErr: return ERROR_HANDLE_EOF;
        case ioErr: return ERROR_NOT_READY;
        case nsvErr: return ERROR_INVALID_DRIVE;
        default: return ERROR_OPEN_FAILED;
    }
}

void LastErrorStartup() { EnsureKey(); }

void LastErrorShutdown() {
    pthread_mutex_lock(&gKeyMutex);
    if (gHaveKey) {
        pthread_key_delete(gKey);
        __atomic_store_n(&gHaveKey, false, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&gKeyMutex);
}
