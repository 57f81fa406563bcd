// Archive files: open, read through the read-ahead buffer or the read thread,
// size, close, and whole-file loads.
#include <atomic>
#include <cstring>

#include "Win32/Events.h"
#include "Win32/Files.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/String.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/IOUnit/IOCursor.h"
#include "runtime/archive/IOUnit/IOFileUnit.h"
#include "runtime/archive/ReadThread.h"

namespace {

ArchiveFile* NewFileRecord(const char* name) {
    auto* file = static_cast<ArchiveFile*>(
        MemoryAlloc(sizeof(ArchiveFile), "HKFILE", REPORT_LINE_TAG, MEM_ZEROFILL));
    file->refCount = 1;
    InitializeCriticalSection(&file->lock);
    StringCopy(file->name, name, sizeof(file->name));
    file->sectorOffset = -1;
    return file;
}

void LinkFile(ArchiveModule* module, ArchiveFile* file) {
    EnterCriticalSection(&module->fileListLock);
    module->files.PushFront(file);
    LeaveCriticalSection(&module->fileListLock);
}

bool OpenDiskFile(ArchiveFile* file, const char* path) {
    IOFileUnitParams params = {path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN};
    IOUnit* unit = IOFileUnitCreate(params, 0);
    if (unit == nullptr) return false;
    IOCursor* cursor = IOCursorCreate(unit);
    char* copy = StringDuplicate(path);
    if (cursor == nullptr || copy == nullptr) {
        IOCursorFree(cursor);
        MemoryFree(copy, __FILE__, __LINE__, 0);
        UnitRelease(unit);
        return false;
    }
    file->diskUnit = unit;
    file->cursor = cursor;
    file->diskPath = copy;
    return true;
}

void SetUpArchiveFile(ArchiveFile* file, const char* name, Archive* archive, const ArchiveBlock* block) {
    file->archive = archive;  // the lookup's reference becomes the file's
    file->block = *block;
    DWORD relative = block->dataOffset ? block->dataOffset - archive->start : 0;
    // The name as given: file->name may be cut, and the key is made from its end.
    file->key = ArchiveFileKey(name, block->flags, relative, block->fileSize);
    DWORD s = archive->sectorSize;
    file->sectorCount = (block->flags & ARCHIVE_BLOCK_SINGLE_UNIT)
                            ? 1
                            : DWORD((uint64_t(block->fileSize) + s - 1) / s);
    file->readAhead = static_cast<BYTE*>(
        MemoryAlloc(ARCHIVE_READ_AHEAD_SIZE, "HKFILE", REPORT_LINE_TAG, 0));
}

// Takes the caller's file lock if file is live; the list lock comes first.
bool LockLiveFile(ArchiveFile* file) {
    ArchiveModule* module = ArchiveModuleGet();
    if (module == nullptr || file == nullptr) return false;
    EnterCriticalSection(&module->fileListLock);
    bool live = ArchiveFileInList(module, file);
    if (live) EnterCriticalSection(&file->lock);
    LeaveCriticalSection(&module->fileListLock);
    return live;
}

// Bytes of the current read-ahead buffer that follow the file position.
DWORD ServeReadAhead(ArchiveFile* file, BYTE* out, DWORD count) {
    DWORD n = file->readAheadFill - file->readAheadPos;
    if (n > count) n = count;
    if (n == 0) return 0;
    std::memcpy(out, file->readAhead + file->readAheadPos, n);
    file->readAheadPos += n;
    file->position += n;
    return n;
}

// Whether the archive can hold all of the file's data at all; a load of a
// file that cannot is refused before its buffer is allocated.
bool StoredDataCanHoldFile(const ArchiveFile* file) {
    if (file->archive == nullptr) return true;
    const ArchiveBlock& b = file->block;
    uint64_t stream = file->archive->streamSize;
    if (!(b.flags & ARCHIVE_BLOCK_COMPRESSION_MASK)) return uint64_t(b.dataOffset) + b.fileSize <= stream;
    if (uint64_t(b.dataOffset) + b.storedSize > stream) return false;
    if (b.flags & ARCHIVE_BLOCK_SINGLE_UNIT) return ArchiveSingleUnitSizeIsPlausible(const_cast<ArchiveFile*>(file));
    return (uint64_t(file->sectorCount) + 1) * 4 <= b.storedSize;
}

enum class RestRead { Done, Queued, Failed };

// Where the rest of a read goes: whole into the caller's buffer, or, when it
// ends before the next sector boundary, a read-ahead of the distance to it.
struct Transfer {
    DWORD position;
    BYTE* target;
    DWORD length;
    bool intoReadAhead;
};

Transfer ChooseTransfer(ArchiveFile* file, BYTE* out, DWORD rest, const OVERLAPPED* completion) {
    if (completion != nullptr) return {completion->Offset, out, rest, false};
    DWORD s = file->archive->sectorSize;
    DWORD distance = s - file->position % s;
    if (distance > ARCHIVE_READ_AHEAD_SIZE) distance = ARCHIVE_READ_AHEAD_SIZE;
    if (rest < distance) return {file->position, file->readAhead, distance, true};
    return {file->position, out, rest, false};
}

// The part of a read the read-ahead buffer did not serve; the caller holds the
// file's lock. Adds the bytes handed to out to *delivered. A synchronous read
// through the read thread sets *heldReference: the caller drops that
// reference once it has let go of the file's lock.
RestRead ReadRest(ArchiveFile* file, BYTE* out, DWORD rest, OVERLAPPED* completion, DWORD* delivered,
                     bool* heldReference) {
    Transfer t = ChooseTransfer(file, out, rest, completion);
    bool threaded = file->cursor != nullptr || file->archive->readMode != ARCHIVE_READ_CALLER;
    DWORD transferred = 0;
    if (threaded) {
        // A synchronous reader keeps the file alive while it waits unlocked.
        *heldReference = completion == nullptr;
        if (*heldReference) {
            ReadThreadWaiterEnter();
            ArchiveFileAddRef(file);
        }
        if (!ReadThreadSubmit(file, t.position, t.target, t.length, completion, &transferred))
            return RestRead::Failed;
        if (completion) return RestRead::Queued;
    } else {
        transferred = ArchiveSectorRead(file, t.position, t.length, t.target);
    }
    if (completion) {
        *delivered += transferred;  // at the record's offset; the file position stays
        return RestRead::Done;
    }
    DWORD copied = transferred;
    if (t.intoReadAhead) {
        copied = rest < transferred ? rest : transferred;
        std::memcpy(out, file->readAhead, copied);
        file->readAheadPos = copied;
        file->readAheadFill = transferred;
    }
    file->position += copied;
    *delivered += copied;
    return RestRead::Done;
}

// A read that gives its own offset uses nothing of the file's changing
// state, so it is queued without the file's lock, which the read thread holds
// for as long as a chunk takes to decode. The file stays alive through the
// reference taken under the file list lock.
BOOL ReadAtOffset(ArchiveFile* file, BYTE* out, DWORD count, DWORD* bytesRead, OVERLAPPED* completion) {
    ArchiveModule* module = ArchiveModuleGet();
    if (module == nullptr) return FailLibrary(KERR_INVALID_HANDLE);
    EnterCriticalSection(&module->fileListLock);
    bool live = ArchiveFileInList(module, file);
    if (live) ArchiveFileAddRef(file);
    LeaveCriticalSection(&module->fileListLock);
    if (!live) return FailLibrary(KERR_INVALID_HANDLE);
    bool threaded = file->cursor != nullptr || file->archive->readMode != ARCHIVE_READ_CALLER;
    if (threaded) {
        // The read's reference becomes the queued read's.
        if (ReadThreadSubmitHeld(file, completion->Offset, out, count, completion)) return TRUE;
        ArchiveFileReleaseReference(file);
        return FALSE;
    }
    EnterCriticalSection(&file->lock);
    const DWORD delivered = ArchiveSectorRead(file, completion->Offset, count, out);
    LeaveCriticalSection(&file->lock);
    ArchiveFileReleaseReference(file);
    if (completion->hEvent) SetEvent(completion->hEvent);
    // Done on the caller's thread: its bytes count as those of any read.
    if (bytesRead) *bytesRead = delivered;
    return delivered == count ? TRUE : FailLibrary(KERR_HANDLE_EOF);
}

}  // namespace

bool ArchiveFileInList(ArchiveModule* module, ArchiveFile* file) {
    return module->files.Contains(file);
}

void ArchiveFileAddRef(ArchiveFile* file) { std::atomic_ref<int32_t>(file->refCount).fetch_add(1); }

bool ArchiveFileDropRef(ArchiveFile* file) { return std::atomic_ref<int32_t>(file->refCount).fetch_sub(1) == 1; }

void ArchiveFileReleaseReference(ArchiveFile* file) {
    // The count reaches 0 only once the file is closed, so a reference that is
    // not the last needs no lock.
    if (!ArchiveFileDropRef(file)) return;
    ArchiveModule* module = ArchiveModuleGet();
    EnterCriticalSection(&module->fileListLock);
    module->files.Remove(file);
    LeaveCriticalSection(&module->fileListLock);
    ArchiveFileDestroy(file);
}

void ArchiveFileDestroy(ArchiveFile* file) {
    if (file->cursor) IOCursorFree(file->cursor);
    UnitRelease(file->diskUnit);
    Archive* archive = file->archive;
    if (archive != nullptr) {
        bool single = (file->block.flags & ARCHIVE_BLOCK_SINGLE_UNIT) != 0;
        EnterCriticalSection(&archive->objectLock);
        if (!single && file->sectorBuffer != nullptr && archive->spareSector == nullptr &&
            archive->sectorSize <= ARCHIVE_SPARE_SECTOR_LIMIT) {
            archive->spareSector = file->sectorBuffer;
            file->sectorBuffer = nullptr;
        }
        LeaveCriticalSection(&archive->objectLock);
    }
    MemoryFreePlain(file->sectorBuffer);
    MemoryFreePlain(file->offsetTable);
    MemoryFree(file->readAhead, "HKFILE", REPORT_LINE_TAG, 0);
    MemoryFree(file->diskPath, __FILE__, __LINE__, 0);
    DeleteCriticalSection(&file->lock);
    MemoryFree(file, "HKFILE", REPORT_LINE_TAG, 0);
    ArchiveReleaseReference(archive);
}

BOOL ArchiveFileOpen(const char* name, HKFILE* file) {
    return ArchiveFileOpenIn(nullptr, name, ArchiveDefaultScope(), file);
}

BOOL ArchiveFileOpenIn(HKARCHIVE archive, const char* name, DWORD scope, HKFILE* out) {
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || name == nullptr || name[0] == 0) return FailLibrary(KERR_INVALID_PARAMETER);
    ArchiveModule* module = ArchiveModuleEnsure();
    HKARCHIVE found = nullptr;
    const ArchiveBlock* block = nullptr;
    char path[ARCHIVE_PATH_SIZE];
    DWORD result = ArchiveLookup(name, archive, scope, &found, &block, path);
    if (result == ARCHIVE_LOOKUP_ON_DISK) {
        ArchiveFile* file = NewFileRecord(name);
        if (!OpenDiskFile(file, path)) {
            ArchiveFileDestroy(file);
            return FALSE;
        }
        LinkFile(module, file);
        *out = file;
        return TRUE;
    }
    if (result != ARCHIVE_LOOKUP_IN_ARCHIVE) return FALSE;
    ArchiveFile* file = NewFileRecord(name);
    SetUpArchiveFile(file, name, found, block);
    LinkFile(module, file);
    *out = file;
    return TRUE;
}

BOOL ArchiveFileRead(HKFILE file, void* buffer, DWORD count, DWORD* bytesRead, OVERLAPPED* completion) {
    if (bytesRead) *bytesRead = 0;
    if (file != nullptr && completion != nullptr && buffer != nullptr && count != 0)
        return ReadAtOffset(file, static_cast<BYTE*>(buffer), count, bytesRead, completion);
    if (!LockLiveFile(file)) return FailLibrary(KERR_INVALID_HANDLE);
    if (count == 0 || buffer == nullptr) {
        LeaveCriticalSection(&file->lock);
        if (buffer == nullptr && count != 0) return FailLibrary(KERR_INVALID_PARAMETER);
        if (completion && completion->hEvent) SetEvent(completion->hEvent);
        return TRUE;
    }
    BYTE* out = static_cast<BYTE*>(buffer);
    DWORD delivered = 0;
    RestRead outcome = RestRead::Done;
    bool heldReference = false;
    if (file->cursor != nullptr && completion == nullptr) {
        delivered = IOCursorReadAll(file->cursor, out, count);
    } else {
        delivered = completion ? 0 : ServeReadAhead(file, out, count);
        if (delivered < count)
            outcome = ReadRest(file, out + delivered, count - delivered, completion, &delivered, &heldReference);
    }
    LeaveCriticalSection(&file->lock);
    if (heldReference) {
        ArchiveFileReleaseReference(file);
        ReadThreadWaiterLeave();  // the last touch of the file
    }
    if (outcome == RestRead::Failed) return FALSE;
    if (outcome == RestRead::Queued) return TRUE;  // the bytes arrive with the event
    // A read on the caller's thread is already complete when it returns.
    if (completion && completion->hEvent) SetEvent(completion->hEvent);
    if (bytesRead) *bytesRead = delivered;
    return delivered == count ? TRUE : FailLibrary(KERR_HANDLE_EOF);
}

DWORD ArchiveFileGetSize(HKFILE file, DWORD* sizeHigh) {
    if (sizeHigh) *sizeHigh = 0;
    if (!LockLiveFile(file)) return 0xFFFFFFFF;
    DWORD size = 0xFFFFFFFF;
    if (file->cursor != nullptr) {
        if (!IOCursorGetSize(file->cursor, &size)) size = 0xFFFFFFFF;
    } else {
        size = file->block.fileSize;
    }
    LeaveCriticalSection(&file->lock);
    return size;
}

BOOL ArchiveFileClose(HKFILE file) {
    ArchiveModule* module = ArchiveModuleGet();
    if (module == nullptr || file == nullptr) return FailLibrary(KERR_INVALID_HANDLE);
    EnterCriticalSection(&module->fileListLock);
    if (!ArchiveFileInList(module, file)) {
        LeaveCriticalSection(&module->fileListLock);
        return FailLibrary(KERR_INVALID_HANDLE);
    }
    bool last = ArchiveFileDropRef(file);
    // A file closed while reads of it are queued stays alive, but is no longer
    // a valid handle.
    module->files.Remove(file);
    LeaveCriticalSection(&module->fileListLock);
    if (last) ArchiveFileDestroy(file);
    return TRUE;
}

BOOL ArchiveFileLoad(const char* name, void** buffer, DWORD* size, DWORD extra, OVERLAPPED* completion) {
    return ArchiveFileLoadFrom(nullptr, name, buffer, size, extra, ArchiveDefaultScope(), completion);
}

BOOL ArchiveFileLoadFrom(HKARCHIVE archive, const char* name, void** buffer, DWORD* size, DWORD extra,
                         DWORD scope, OVERLAPPED* completion) {
    if (buffer == nullptr || name == nullptr) return FailLibrary(KERR_INVALID_PARAMETER);
    *buffer = nullptr;
    if (size) *size = 0;
    HKFILE file = nullptr;
    if (!ArchiveFileOpenIn(archive, name, scope, &file)) return FALSE;
    DWORD n = ArchiveFileGetSize(file, nullptr);
    uint64_t total = uint64_t(n) + extra;
    BYTE* data = nullptr;
    if (n == 0xFFFFFFFF || total > 0xFFFFFFFF) {
        ErrorSetLast(KERR_NOT_ENOUGH_MEMORY);
    } else if (!StoredDataCanHoldFile(file)) {
        ErrorSetLast(KERR_HANDLE_EOF);
    } else {
        // Sizes come from the archive, so a failed allocation is refused, not fatal.
        data = static_cast<BYTE*>(MemoryAllocPlain(total ? DWORD(total) : 1));
        if (data == nullptr) ErrorSetLast(KERR_NOT_ENOUGH_MEMORY);
    }
    if (data != nullptr && ArchiveFileRead(file, data, n, nullptr, completion)) {
        std::memset(data + n, 0, extra);
        *buffer = data;
        if (size) *size = n;
    } else {
        MemoryFreePlain(data);
    }
    ArchiveFileClose(file);
    return *buffer != nullptr;
}

BOOL ArchiveFileUnload(void* buffer) {
    if (buffer == nullptr) return FailLibrary(KERR_INVALID_PARAMETER);
    MemoryFreePlain(buffer);
    return TRUE;
}
