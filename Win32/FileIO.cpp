// Reading, writing, positioning and closing open files.
#include <cstring>

#include "Win32/Events.h"
#include "Win32/Files.h"
#include "Win32/HandleObject.h"
#include "Win32/Handles.h"
#include "Win32/LastError.h"
#include "Win32/Time.h"

namespace {

// Works on files that are already open: the public calls turn a handle into its FileObject and
// pass that fork's reference number to the File Manager. The File Manager's mark is the only file
// position kept, so reads, writes and SetFilePointer through one handle all move the same one.
// Reads are issued asynchronously but waited for, and retried from the mark they began at; writes
// go out synchronously in pieces. FileTeardown ends the path, when the last reference to the
// handle is dropped or the pool shuts down.
constexpr int kReadAttempts = 10;
// Tested only after a failed attempt, so a slow attempt is not cut short. Whichever limit is
// reached first ends the retries, which follow one another without a pause.
constexpr DWORD kReadRetryMilliseconds = 5000;

// Null for a closed handle or one of another kind. No reference is taken, so the pointer is good
// only while the handle stays open.
FileObject* FileOf(HANDLE handle) {
    HandleObject* object = HandleLookupKind(handle, HANDLE_KIND_FILE);
    return object ? &object->file : nullptr;
}

// One asynchronous read; the block comes first so the completion routine
// finds the rest from the pointer it is given.
struct ReadRequest {
    ParamBlockRec block;
    HANDLE done;
};

void ReadCompletion(ParmBlkPtr block) {
    auto* request = reinterpret_cast<ReadRequest*>(block);
    // A positive ioResult means the request is still pending; noErr or a negative error means it
    // has finished and the waiter may go on.
    if (block->ioParam.ioResult <= 0) SetEvent(request->done);
}

// One attempt at the mark; the File Manager's result, *count the bytes read.
OSErr ReadAttempt(const FileObject& file, void* buffer, DWORD count, DWORD* got) {
    ReadRequest request{};
    request.block.ioParam.ioCompletion = NewIOCompletionUPP(ReadCompletion);
    request.block.ioParam.ioRefNum = file.refNum;
    request.block.ioParam.ioBuffer = static_cast<Ptr>(buffer);
    request.block.ioParam.ioReqCount = SInt32(count);
    request.block.ioParam.ioPosMode = fsAtMark;
    request.block.ioParam.ioPosOffset = 0;
    DWORD callersError = GetLastError();  // the private event must not show through
    request.done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    SetLastError(callersError);
    // *got stays unwritten here; ReadFile relies on having zeroed it before the attempt.
    if (!request.done) return memFullErr;
    OSErr result = PBReadAsync(&request.block);
    if (result == noErr) {
        // The request lives on this stack frame and the File Manager writes into it, so the
        // function must not return before completion. The event stays set once signalled, so a
        // completion that comes before the wait is not lost.
        WaitForSingleObject(request.done, INFINITE);
        result = request.block.ioParam.ioResult;
    }
    CloseHandle(request.done);
    *got = request.block.ioParam.ioActCount > 0 ? DWORD(request.block.ioParam.ioActCount) : 0;
    return result;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    if (bytesRead) *bytesRead = 0;
    if (overlapped) return FailLastError(ERROR_NOT_READY, FALSE);
    FileObject* object = FileOf(file);
    if (!object) return FailLastError(ERROR_INVALID_HANDLE, FALSE);
    // The File Manager takes a signed 32-bit count, hence the upper limit. A null buffer is
    // accepted only for a read of nothing.
    if ((!buffer && count) || count > 0x7FFFFFFF) return FailLastError(ERROR_INVALID_PARAMETER, FALSE);
    SInt32 mark = 0;
    if (GetFPos(object->refNum, &mark) != noErr) return FailLastError(ERROR_INVALID_HANDLE, FALSE);
    DWORD started = GetTickCount();
    OSErr result = noErr;
    for (int attempt = 1;; ++attempt) {
        DWORD got = 0;
        result = ReadAttempt(*object, buffer, count, &got);
        if (result == noErr || result == eofErr) {
            if (bytesRead) *bytesRead = got;
            return TRUE;
        }
        // A failed attempt may have moved the mark; without this the next one would skip bytes.
        if (SetFPos(object->refNum, fsFromStart, mark) != noErr) return FailLastError(ERROR_INVALID_HANDLE, FALSE);
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 0x20,
        // or 32 ms.
        if (attempt >= kReadAttempts || GetTickCount() - started >= kReadRetryMilliseconds) break;
    }
    // A read that keeps failing is an error, not an empty read.
    return FailLastError(MacErrorToWin32(result), FALSE);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    if (overlapped) return FailLastError(ERROR_NOT_READY, FALSE);
    if (!bytesWritten || (!buffer && count)) return FailLastError(ERROR_INVALID_PARAMETER, FALSE);
    *bytesWritten = 0;
    FileObject* object = FileOf(file);
    if (!object) return FailLastError(ERROR_INVALID_HANDLE, FALSE);
    const char* bytes = static_cast<const char*>(buffer);
    DWORD total = 0;
    // Whole pieces, then the rest as the last piece, also when it is empty.
    for (DWORD piece = 0;; ++piece) {
        // For count 0x90000 the quotient is 2: pieces 0 and 1 are 0x40000 bytes each, piece 2 the
        // remaining 0x10000. A count of 0 makes one empty write.
        bool last = piece == count / FILE_WRITE_PIECE;
        SInt32 written = SInt32(last ? count % FILE_WRITE_PIECE : FILE_WRITE_PIECE);
        // FSWrite replaces the requested length with the length written, so after an error
        // *bytesWritten still tells how much got through.
        OSErr error = FSWrite(object->refNum, &written, bytes ? bytes + total : bytes);
        total += written > 0 ? DWORD(written) : 0;
        *bytesWritten = total;
        if (error != noErr) return FailLastError(ERROR_NOT_READY, FALSE);
        if (last) return TRUE;
    }
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
    if (distanceHigh && *distanceHigh != 0) return FailLastError(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    FileObject* object = FileOf(file);
    if (!object) return FailLastError(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    SInt32 mark = 0;
    SInt32 end = 0;
    if (GetFPos(object->refNum, &mark) != noErr || GetEOF(object->refNum, &end) != noErr) {
        return FailLastError(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    }
    // 64 bits wide, so that mark or end plus distance cannot overflow before the range checks. A
    // method other than FILE_CURRENT or FILE_END counts from the start.
    int64_t target = distance;
    UInt16 mode = fsFromStart;
    if (moveMethod == FILE_CURRENT) {
        target += mark;
        mode = fsFromMark;
    } else if (moveMethod == FILE_END) {
        target += end;
        mode = fsFromLEOF;
    }
    if (target < 0) return FailLastError(ERROR_INVALID_DATA, INVALID_SET_FILE_POINTER);
    // File Manager positions are signed 32-bit.
    if (target > 0x7FFFFFFF) return FailLastError(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    // With the end at 100, FILE_END and distance 20 give target 120; counted again from the moved
    // end it would land on 140.
    if (target > end) {
        if (SetEOF(object->refNum, SInt32(target)) != noErr) {
            return FailLastError(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
        }
        // The end has moved to the target: counting the distance from the new
        // end would overshoot it.
        mode = fsFromStart;
        distance = LONG(target);
    }
    if (SetFPos(object->refNum, mode, distance) != noErr ||
        GetFPos(object->refNum, &mark) != noErr) {
        return FailLastError(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    }
    return DWORD(mark);
}

BOOL SetEndOfFile(HANDLE file) {
    FileObject* object = FileOf(file);
    SInt32 mark = 0;
    if (!object || GetFPos(object->refNum, &mark) != noErr || SetEOF(object->refNum, mark) != noErr) {
        return FailLastError(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    if (sizeHigh) *sizeHigh = 0;
    FileObject* object = FileOf(file);
    SInt32 end = 0;
    // An empty file also gives 0, so only the last error tells it from a failure.
    if (!object || GetEOF(object->refNum, &end) != noErr) return FailLastError(ERROR_INVALID_HANDLE, DWORD(0));
    return DWORD(end);
}

BOOL FlushFileBuffers(HANDLE file) {
    FileObject* object = FileOf(file);
    if (!object) return FailLastError(ERROR_INVALID_HANDLE, FALSE);
    ParamBlockRec block{};
    block.ioParam.ioRefNum = object->refNum;
    return PBFlushFileSync(&block) == noErr;
}

BOOL FileTeardown(HandleObject* object) {
    FileObject& file = object->file;
    OSErr result;
    if (file.resourceFork) {
        CloseResFile(file.refNum);
        // CloseResFile returns nothing; its outcome has to be fetched before another Resource
        // Manager call replaces it.
        result = ResError();
    } else {
        result = FSClose(file.refNum);
    }
    // Pushes the volume's cached data out after a writable file is closed. Only the result of the
    // close is returned.
    if (file.forWriting) FlushVol(nullptr, file.spec.vRefNum);
    return result == noErr;
}
