#include "Engine/Source/Base/FileCache.h"

#include "Engine/Source/Base/OsLock.h"
#include "runtime/Error.h"
#include "runtime/archive/Archive.h"

namespace {

// Loads are serialized on one recursive lock, made at program load and
// deleted at exit.
struct CacheLock {
    CRITICAL_SECTION section{};
    CacheLock() { LockInit(&section); }
    ~CacheLock() { LockDestroy(&section); }
};

CacheLock g_cacheLock;

struct CacheLockHold {
    CacheLockHold() { LockEnter(&g_cacheLock.section); }
    ~CacheLockHold() { LockLeave(&g_cacheLock.section); }
    CacheLockHold(const CacheLockHold&) = delete;
    CacheLockHold& operator=(const CacheLockHold&) = delete;
};

constexpr DWORD kTrailingZeroBytes = 1;

}  // namespace

BOOL FileCacheLoad(const char* name, void** buffer, DWORD* size, BOOL) {
    if (buffer == nullptr) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return FALSE;
    }
    *buffer = nullptr;
    if (size != nullptr) *size = 0;
    CacheLockHold hold;
    // Every load hands out a buffer of the caller's own, so the ownership
    // request is always met.
    return ArchiveFileLoad(name, buffer, size, kTrailingZeroBytes, nullptr);
}

BOOL FileCacheRelease(void* buffer, BOOL) { return ArchiveFileUnload(buffer); }

void FileCacheFlush() {
    // Nothing is kept between loads, so there is nothing to drop; taking the
    // lock still orders a flush after loads running on other threads.
    CacheLockHold hold;
}
