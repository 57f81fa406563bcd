#include "runtime/archive/ReadThread.h"

#include <atomic>

#include "Win32/Events.h"
#include "Win32/Files.h"
#include "Win32/Handles.h"
#include "Win32/Threads.h"
#include "Win32/Time.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/IOUnit/IOCursor.h"
#include "runtime/archive/ReadSchedule.h"

namespace {

constexpr DWORD kStopWaitMs = 1000;
constexpr DWORD kIdleWaitMs = 250;

// What a synchronous reader learns about its chunks: where the bytes that
// arrived in order end.
struct SyncReadEnd {
    DWORD validEnd;
};

struct ReadRequest {
    ReadRequest* prev;
    ReadRequest* next;
    HANDLE event;  // only on the last chunk of a read
    ArchiveFile* file;  // one reference held
    DWORD position;
    uint64_t sortKey;
    DWORD deadline;
    bool synchronous;
    BYTE* destination;
    BYTE* destinationStart;
    DWORD length;
    DWORD offsetInRead;  // this chunk's place in the whole read
    bool freeAfterCompletion;
    DWORD delivered;
    SyncReadEnd* outcome;  // synchronous reads only
};

struct ReadThreadState {
    HANDLE thread = 0;
    HANDLE wakeUp = 0;
    ReadRequest* head = nullptr;
    ReadRequest* tail = nullptr;
    ReadRequest* current = nullptr;
    std::atomic<bool> stop{false};
    // Elevator position: the archive and key of the last request served.
    Archive* lastArchive = nullptr;
    uint64_t lastKey = 0;
    // Scratch for choosing: one candidate per queued request.
    ReadCandidate* candidates = nullptr;
    ReadRequest** candidateRequests = nullptr;
    DWORD candidateRoom = 0;
};

ReadThreadState gState;

CRITICAL_SECTION* RequestLock() { return &ArchiveModuleEnsure()->requestLock; }

void Unlink(ReadRequest* r) {
    if (r->prev) r->prev->next = r->next;
    else gState.head = r->next;
    if (r->next) r->next->prev = r->prev;
    else gState.tail = r->prev;
    r->prev = r->next = nullptr;
}

void Append(ReadRequest* r) {
    r->prev = gState.tail;
    r->next = nullptr;
    if (gState.tail) gState.tail->next = r;
    else gState.head = r;
    gState.tail = r;
}

// Room for one candidate per queued request; the read thread's own, freed when it stops.
bool ReserveCandidates(DWORD count) {
    if (count <= gState.candidateRoom) return true;
    DWORD room = count < 64 ? 64 : count * 2;
    auto* candidates = static_cast<ReadCandidate*>(MemoryAllocPlain(room * sizeof(ReadCandidate)));
    auto* requests = static_cast<ReadRequest**>(MemoryAllocPlain(room * sizeof(ReadRequest*)));
    if (candidates == nullptr || requests == nullptr) {
        MemoryFreePlain(candidates);
        MemoryFreePlain(requests);
        return false;
    }
    MemoryFreePlain(gState.candidates);
    MemoryFreePlain(gState.candidateRequests);
    gState.candidates = candidates;
    gState.candidateRequests = requests;
    gState.candidateRoom = room;
    return true;
}

// Under the request lock: the next request to serve, or null.
ReadRequest* ChooseRequest() {
    DWORD count = 0;
    for (ReadRequest* r = gState.head; r != nullptr; r = r->next) ++count;
    if (count == 0) return nullptr;
    if (!ReserveCandidates(count)) return gState.head;  // oldest first when out of memory
    DWORD i = 0;
    for (ReadRequest* r = gState.head; r != nullptr; r = r->next, ++i) {
        Archive* archive = r->file->archive;
        // Chunks of one read go in order: only the first queued one is eligible.
        bool eligible = r->prev == nullptr || r->prev->destinationStart != r->destinationStart;
        gState.candidates[i] = {archive, archive ? archive->sectorSize : 0, r->sortKey, r->deadline,
                                r->synchronous, eligible};
        gState.candidateRequests[i] = r;
    }
    ReadPosition last = {gState.lastArchive, gState.lastKey};
    int32_t chosen = ReadScheduleChoose(gState.candidates, count, last, GetTickCount());
    return chosen < 0 ? nullptr : gState.candidateRequests[chosen];
}

void Serve(ReadRequest* r) {
    ArchiveFile* file = r->file;
    EnterCriticalSection(&file->lock);
    if (r->destination != nullptr) {
        if (file->cursor != nullptr) {
            // A read at an offset leaves the file position alone, as it does for archive files.
            DWORD resume = IOCursorSeek(file->cursor, 0, FILE_CURRENT);
            IOCursorSeek(file->cursor, LONG(r->position), FILE_BEGIN);
            r->delivered = IOCursorReadAll(file->cursor, r->destination, r->length);
            IOCursorSeek(file->cursor, LONG(resume), FILE_BEGIN);
        } else {
            r->delivered = ArchiveSectorRead(file, r->position, r->length, r->destination);
        }
    }
    LeaveCriticalSection(&file->lock);
}

void Complete(ReadRequest* r) {
    ArchiveFile* file = r->file;
    EnterCriticalSection(RequestLock());
    if (r->outcome != nullptr && r->delivered < r->length) {
        DWORD end = r->offsetInRead + r->delivered;
        if (end < r->outcome->validEnd) r->outcome->validEnd = end;
    }
    gState.current = nullptr;
    gState.lastArchive = file->archive;
    gState.lastKey = r->sortKey;
    HANDLE event = r->event;
    bool release = r->freeAfterCompletion;
    if (release) MemoryFreePlain(r);
    LeaveCriticalSection(RequestLock());
    // The waiter of a synchronous read frees its last chunk and drops its reference.
    if (release) ArchiveFileReleaseReference(file);
    if (event) SetEvent(event);
}

DWORD CdThreadProc(LPVOID) {
    while (!gState.stop) {
        EnterCriticalSection(RequestLock());
        ReadRequest* r = ChooseRequest();
        if (r != nullptr) {
            Unlink(r);
            gState.current = r;
        }
        LeaveCriticalSection(RequestLock());
        if (r == nullptr) {
            WaitForSingleObject(gState.wakeUp, kIdleWaitMs);
            continue;
        }
        Serve(r);
        Complete(r);
    }
    return 0;
}

void FreeRequest(ReadRequest* r) {
    ArchiveFile* file = r->file;
    if (r->freeAfterCompletion) MemoryFreePlain(r);
    ArchiveFileReleaseReference(file);
}

}  // namespace

bool ReadThreadRunning() { return gState.thread != 0; }

BOOL ReadThreadStart() {
    CRITICAL_SECTION* lock = RequestLock();
    EnterCriticalSection(lock);
    BOOL ok = TRUE;
    if (gState.thread == 0) {
        gState.stop = false;
        gState.wakeUp = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        gState.thread = gState.wakeUp
                            ? CreateThread(nullptr, 0, CdThreadProc, nullptr, 0, nullptr, "CdThreadProc")
                            : 0;
        if (gState.thread != 0) {
            SetThreadPriority(gState.thread, THREAD_PRIORITY_ABOVE_NORMAL);
        } else {
            if (gState.wakeUp) CloseHandle(gState.wakeUp);
            gState.wakeUp = 0;
            ok = FALSE;
        }
    }
    LeaveCriticalSection(lock);
    return ok;
}

void ReadThreadStop() {
    ArchiveModule* module = ArchiveModuleGet();
    if (module == nullptr || gState.thread == 0) return;
    gState.stop = true;
    SetEvent(gState.wakeUp);
    WaitForSingleObject(gState.thread, kStopWaitMs);
    CloseHandle(gState.thread);
    CloseHandle(gState.wakeUp);
    EnterCriticalSection(&module->requestLock);
    ReadRequest* pending = gState.head;
    ReadRequest* current = gState.current;
    gState.head = gState.tail = gState.current = nullptr;
    gState.thread = gState.wakeUp = 0;
    gState.stop = false;
    gState.lastArchive = nullptr;
    gState.lastKey = 0;
    MemoryFreePlain(gState.candidates);
    MemoryFreePlain(gState.candidateRequests);
    gState.candidates = nullptr;
    gState.candidateRequests = nullptr;
    gState.candidateRoom = 0;
    LeaveCriticalSection(&module->requestLock);
    if (current) FreeRequest(current);
    while (pending != nullptr) {
        ReadRequest* next = pending->next;
        FreeRequest(pending);
        pending = next;
    }
}

BOOL ReadThreadSubmit(ArchiveFile* file, DWORD position, BYTE* destination, DWORD length,
                      OVERLAPPED* completion, DWORD* transferred) {
    if (transferred) *transferred = 0;
    if (!ReadThreadStart()) return FALSE;
    bool synchronous = completion == nullptr;
    HANDLE event = synchronous ? CreateEvent(nullptr, TRUE, FALSE, nullptr) : completion->hEvent;
    if (synchronous && event == 0) return FALSE;
    DWORD chunks = length == 0 ? 1 : (length + READ_CHUNK_SIZE - 1) / READ_CHUNK_SIZE;
    SyncReadEnd outcome = {length};
    DWORD now = GetTickCount();
    ReadRequest* last = nullptr;
    EnterCriticalSection(RequestLock());
    for (DWORD k = 0; k < chunks; ++k) {
        auto* r = static_cast<ReadRequest*>(MemoryAlloc(sizeof(ReadRequest), "ReadRequest",
                                                        REPORT_LINE_TAG, MEM_ZEROFILL));
        DWORD offset = k * READ_CHUNK_SIZE;
        r->file = file;
        ArchiveFileAddRef(file);
        r->position = position + offset;
        r->sortKey = file->archive ? uint64_t(file->block.dataOffset) + r->position / 2 : r->position;
        r->synchronous = synchronous;
        r->deadline = synchronous ? now : now + 0x7FFFFFFF;
        r->destination = destination + offset;
        r->destinationStart = destination;
        r->length = length - offset < READ_CHUNK_SIZE ? length - offset : READ_CHUNK_SIZE;
        r->offsetInRead = offset;
        r->outcome = synchronous ? &outcome : nullptr;
        // Every chunk frees itself, except the one a synchronous caller waits on.
        r->freeAfterCompletion = !(synchronous && k + 1 == chunks);
        if (k + 1 == chunks) r->event = event;
        Append(r);
        last = r;
    }
    SetEvent(gState.wakeUp);
    LeaveCriticalSection(RequestLock());
    if (!synchronous) return TRUE;

    LeaveCriticalSection(&file->lock);
    WaitForSingleObject(event, INFINITE);
    EnterCriticalSection(&file->lock);
    CloseHandle(event);
    EnterCriticalSection(RequestLock());
    DWORD end = outcome.validEnd;
    LeaveCriticalSection(RequestLock());
    MemoryFreePlain(last);
    // The reference of the last chunk; the caller still holds one of its own.
    --file->refCount;
    if (transferred) *transferred = end;
    return TRUE;
}
