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

// One queued read. Its chunks are served in order; the read holds one
// reference on its file, one event and one allocation however long it is.
struct ReadJob {
    ReadSlot slot;  // first: the queue hands back slots
    ArchiveFile* file;  // one reference held
    DWORD position;
    BYTE* destination;
    DWORD length;
    DWORD done;  // bytes delivered in order from the start
    HANDLE event;
    bool synchronous;  // the waiter frees the job
};

ReadJob* JobOf(ReadSlot* slot) { return reinterpret_cast<ReadJob*>(slot); }

struct ReadThreadState {
    HANDLE thread = 0;
    HANDLE wakeUp = 0;
    ReadQueue queue;
    ReadJob* current = nullptr;  // the read a chunk of which is being served
    bool stop = false;           // under the request lock
    bool idle = false;           // waiting for work: a new read must wake it
    // Elevator position: the archive and key of the last chunk served.
    Archive* lastArchive = nullptr;
    uint64_t lastKey = 0;
};

// Never destroyed: the library's shutdown may run after static destructors.
ReadThreadState& State() {
    static ReadThreadState* state = new ReadThreadState;
    return *state;
}

// Synchronous readers between queuing and their last touch of the file.
std::atomic<int> gWaiters{0};

CRITICAL_SECTION* RequestLock() { return &ArchiveModuleEnsure()->requestLock; }

uint64_t SortKeyAt(const ArchiveFile* file, DWORD position) {
    return file->archive ? uint64_t(file->block.dataOffset) + position / 2 : position;
}

// A single unit decodes whole at its first read, so it is one chunk.
DWORD NextChunkLength(const ReadJob* job) {
    DWORD rest = job->length - job->done;
    const ArchiveFile* file = job->file;
    bool single = file->archive != nullptr && (file->block.flags & ARCHIVE_BLOCK_SINGLE_UNIT);
    return single || rest < READ_CHUNK_SIZE ? rest : READ_CHUNK_SIZE;
}

DWORD ServeChunk(ReadJob* job, DWORD length) {
    ArchiveFile* file = job->file;
    DWORD position = job->position + job->done;
    BYTE* destination = job->destination ? job->destination + job->done : nullptr;
    DWORD delivered = 0;
    EnterCriticalSection(&file->lock);
    if (destination != nullptr) {
        if (file->cursor != nullptr) {
            // A read at an offset leaves the file position alone, as it does for archive files.
            DWORD resume = IOCursorSeek(file->cursor, 0, FILE_CURRENT);
            IOCursorSeek(file->cursor, LONG(position), FILE_BEGIN);
            delivered = IOCursorReadAll(file->cursor, destination, length);
            IOCursorSeek(file->cursor, LONG(resume), FILE_BEGIN);
        } else {
            delivered = ArchiveSectorRead(file, position, length, destination);
        }
    }
    LeaveCriticalSection(&file->lock);
    return delivered;
}

// The job has left the queue: wake its reader. A synchronous waiter frees
// the job itself; an asynchronous one is freed here, before its event.
void Finish(ReadJob* job) {
    HANDLE event = job->event;
    if (!job->synchronous) {
        ArchiveFile* file = job->file;
        MemoryFreePlain(job);
        ArchiveFileReleaseReference(file);
    }
    if (event) SetEvent(event);
}

// Serves the job's next chunk, then takes the request lock and records it;
// true when that ended the job. A short chunk (a sector that does not decode,
// the end of the stored data) ends the read.
bool ServeNext(ReadThreadState& s, ReadJob* job) {
    DWORD want = NextChunkLength(job);
    DWORD got = ServeChunk(job, want);
    EnterCriticalSection(RequestLock());
    job->done += got;
    s.current = nullptr;
    s.lastArchive = job->file->archive;
    s.lastKey = job->slot.candidate.sortKey;
    bool ended = got < want || job->done == job->length || s.stop;
    if (ended) s.queue.Remove(&job->slot);
    else s.queue.Rekey(&job->slot, SortKeyAt(job->file, job->position + job->done));
    return ended;
}

// One hold of the request lock both records the chunk just served and picks
// the next, so a busy queue costs one lock a chunk.
DWORD CdThreadProc(LPVOID) {
    ReadThreadState& s = State();
    ReadJob* ended = nullptr;  // finished once the lock is let go
    EnterCriticalSection(RequestLock());
    for (;;) {
        bool stop = s.stop;
        ReadSlot* slot = stop ? nullptr : s.queue.Choose({s.lastArchive, s.lastKey}, GetTickCount());
        ReadJob* job = slot ? JobOf(slot) : nullptr;
        s.current = job;
        s.idle = job == nullptr && !stop;
        LeaveCriticalSection(RequestLock());
        if (ended != nullptr) Finish(ended);
        ended = nullptr;
        if (stop) return 0;
        if (job == nullptr) {
            WaitForSingleObject(s.wakeUp, kIdleWaitMs);
            EnterCriticalSection(RequestLock());
            continue;
        }
        if (ServeNext(s, job)) ended = job;
    }
}

// Takes every queued read out of the queue, except the one being served when
// the thread is still running, and wakes its reader.
void FailQueued(ReadThreadState& s, bool threadEnded) {
    IntrusiveList<ReadSlot> failed;
    EnterCriticalSection(RequestLock());
    ReadJob* serving = threadEnded ? nullptr : s.current;
    if (serving) s.queue.Remove(&serving->slot);
    while (ReadSlot* slot = s.queue.Any()) {
        s.queue.Remove(slot);
        failed.PushFront(slot);
    }
    // The thread ends that read itself once its chunk is done.
    if (serving) s.queue.Add(&serving->slot);
    LeaveCriticalSection(RequestLock());
    while (ReadSlot* slot = failed.PopFront()) Finish(JobOf(slot));
}

bool WaitersGone(DWORD limitMs) {
    DWORD start = GetTickCount();
    while (gWaiters.load() > 0) {
        if (GetTickCount() - start >= limitMs) return false;
        Sleep(1);
    }
    return true;
}

}  // namespace

void ReadThreadWaiterEnter() { gWaiters.fetch_add(1); }
void ReadThreadWaiterLeave() { gWaiters.fetch_sub(1); }

BOOL ReadThreadStart() {
    ReadThreadState& s = State();
    CRITICAL_SECTION* lock = RequestLock();
    EnterCriticalSection(lock);
    BOOL ok = !s.stop;
    if (ok && s.thread == 0) {
        s.wakeUp = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        s.thread = s.wakeUp ? CreateThread(nullptr, 0, CdThreadProc, nullptr, 0, nullptr, "CdThreadProc") : 0;
        if (s.thread != 0) {
            SetThreadPriority(s.thread, THREAD_PRIORITY_ABOVE_NORMAL);
        } else {
            if (s.wakeUp) CloseHandle(s.wakeUp);
            s.wakeUp = 0;
            ok = FALSE;
        }
    }
    LeaveCriticalSection(lock);
    return ok;
}

bool ReadThreadStop() {
    ReadThreadState& s = State();
    if (ArchiveModuleGet() == nullptr || s.thread == 0) return true;
    EnterCriticalSection(RequestLock());
    s.stop = true;
    LeaveCriticalSection(RequestLock());
    SetEvent(s.wakeUp);
    bool ended = WaitForSingleObject(s.thread, kStopWaitMs) == WAIT_OBJECT_0;
    FailQueued(s, ended);
    if (!WaitersGone(kStopWaitMs) || !ended) return false;
    CloseHandle(s.thread);
    CloseHandle(s.wakeUp);
    s.thread = s.wakeUp = 0;
    s.current = nullptr;
    s.stop = false;
    s.idle = false;
    s.lastArchive = nullptr;
    s.lastKey = 0;
    return true;
}

namespace {

// Queues one read; `held`: the caller has taken the read's reference on file.
ReadJob* Queue(ArchiveFile* file, DWORD position, BYTE* destination, DWORD length, HANDLE event,
               bool synchronous, bool held) {
    auto* job = static_cast<ReadJob*>(MemoryAlloc(sizeof(ReadJob), "ReadRequest", REPORT_LINE_TAG, MEM_ZEROFILL));
    job->file = file;
    job->position = position;
    job->destination = destination;
    job->length = length;
    job->event = event;
    job->synchronous = synchronous;
    DWORD now = GetTickCount();
    job->slot.candidate = {file->archive, file->archive ? file->archive->sectorSize : 0,
                           SortKeyAt(file, position), synchronous ? now : now + 0x7FFFFFFF, synchronous, true};
    ReadThreadState& s = State();
    EnterCriticalSection(RequestLock());
    bool queued = !s.stop;
    if (queued) {
        if (!held) ArchiveFileAddRef(file);
        s.queue.Add(&job->slot);
        // A busy thread looks at the queue again after its chunk; only an
        // idle one needs the wake-up (it stays set until the thread waits).
        if (s.idle) SetEvent(s.wakeUp);
        s.idle = false;
    }
    LeaveCriticalSection(RequestLock());
    if (queued) return job;
    MemoryFreePlain(job);
    return nullptr;
}

}  // namespace

BOOL ReadThreadSubmitHeld(ArchiveFile* file, DWORD position, BYTE* destination, DWORD length,
                          OVERLAPPED* completion) {
    if (!ReadThreadStart()) return FALSE;
    return Queue(file, position, destination, length, completion->hEvent, false, true) != nullptr;
}

BOOL ReadThreadSubmit(ArchiveFile* file, DWORD position, BYTE* destination, DWORD length,
                      OVERLAPPED* completion, DWORD* transferred) {
    if (transferred) *transferred = 0;
    if (!ReadThreadStart()) return FALSE;
    bool synchronous = completion == nullptr;
    HANDLE event = synchronous ? CreateEvent(nullptr, TRUE, FALSE, nullptr) : completion->hEvent;
    if (synchronous && event == 0) return FALSE;
    ReadJob* job = Queue(file, position, destination, length, event, synchronous, false);
    if (job == nullptr) {
        if (synchronous) CloseHandle(event);
        return FALSE;
    }
    if (!synchronous) return TRUE;

    LeaveCriticalSection(&file->lock);
    WaitForSingleObject(event, INFINITE);
    EnterCriticalSection(&file->lock);
    CloseHandle(event);
    if (transferred) *transferred = job->done;
    MemoryFreePlain(job);
    // The job's reference; the caller still holds one of its own.
    ArchiveFileDropRef(file);
    return TRUE;
}
