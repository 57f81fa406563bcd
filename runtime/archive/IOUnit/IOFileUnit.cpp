/*
 * Maps positioned reads and writes onto one file handle with a single file pointer. Read, Write
 * and SetSize hold lock_ from the seek to the end of the operation, so that another thread cannot
 * move the pointer in between. The cached position lets consecutive transfers skip the seek.
 */
#include "runtime/archive/IOUnit/IOFileUnit.h"

#include <new>

#include "Win32/Files.h"
#include "Win32/Handles.h"
#include "Win32/LastError.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"

IOFileUnit* IOFileUnitCreate(const IOFileUnitParams& params, DWORD flag) {
    if (flag != 0) return nullptr;
    HANDLE file = CreateFile(params.path, params.desiredAccess, params.shareMode, nullptr,
                             params.creationDisposition, params.flagsAndAttributes, 0);
    if (file == 0) return nullptr;
    void* memory = MemoryAllocPlain(sizeof(IOFileUnit));
    if (memory == nullptr) {
        CloseHandle(file);
        ErrorSetLast(KERR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return new (memory) IOFileUnit(file);
}

IOFileUnit::IOFileUnit(HANDLE file) : IOUnit(nullptr), file_(file) {
    InitializeCriticalSection(&lock_);
}

void IOFileUnit::Destroy() {
    CloseHandle(file_);
    file_ = 0;
    DeleteCriticalSection(&lock_);
}

bool IOFileUnit::Seek(DWORD offset) {
    // After 100 bytes read at offset 0, a read at 100 finds the pointer already in place.
    if (position_ == int64_t(offset)) return true;
    ++seekCount_;
    // Offsets past 2 GiB cannot be given to SetFilePointer without a high part.
    if (offset > 0x7FFFFFFF || SetFilePointer(file_, LONG(offset), nullptr, FILE_BEGIN) != offset) {
        // No offset equals -1, so the next call has to move the pointer again.
        position_ = -1;
        return false;
    }
    position_ = offset;
    return true;
}

bool IOFileUnit::Read(void* buffer, DWORD offset, DWORD count, DWORD* bytesRead) {
    EnterCriticalSection(&lock_);
    DWORD local = 0;
    DWORD* got = bytesRead != nullptr ? bytesRead : &local;
    *got = 0;
    bool ok = Seek(offset) && ReadFile(file_, buffer, count, got, nullptr);
    if (ok) {
        position_ = int64_t(offset) + *got;
        // With bytesRead, a single byte is success and the caller checks the count; without it,
        // the full count is required. If 10 bytes remain and 64 are requested, the first form
        // succeeds and the second fails.
        ok = bytesRead != nullptr ? *got >= 1 || count == 0 : *got == count;
    }
    LeaveCriticalSection(&lock_);
    return ok;
}

bool IOFileUnit::Write(const void* buffer, DWORD offset, DWORD count) {
    EnterCriticalSection(&lock_);
    DWORD written = 0;
    bool ok = Seek(offset) && WriteFile(file_, buffer, count, &written, nullptr) && written == count;
    // After a failed or partial write the pointer's place is uncertain, so the cached position is
    // dropped.
    position_ = ok ? int64_t(offset) + count : -1;
    LeaveCriticalSection(&lock_);
    return ok;
}

bool IOFileUnit::Flush() { return FlushFileBuffers(file_) != FALSE; }

// GetFileSize's only failure signal is the layer's last error.
bool IOFileUnit::GetSize(DWORD* size) {
    // Cleared first, since an error left by an earlier call would look like a failure of this one.
    SetLastError(ERROR_SUCCESS);
    DWORD value = GetFileSize(file_, nullptr);
    if (GetLastError() != ERROR_SUCCESS) {
        if (size) *size = 0;
        return false;
    }
    if (size) *size = value;
    return true;
}

bool IOFileUnit::SetSize(DWORD size) {
    EnterCriticalSection(&lock_);
    // SetEndOfFile cuts or extends the file at the current pointer, so the seek sets the new size.
    bool ok = Seek(size) && SetEndOfFile(file_);
    LeaveCriticalSection(&lock_);
    return ok;
}
