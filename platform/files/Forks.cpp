/*
 * Keeps open files as numbered forks, each with its own descriptor, mark and access flags, and
 * moves bytes at that mark. Opening resolves the FSSpec, opens the data file or its .rsrc sidecar
 * and enters a Fork in one process-wide table; later calls look the number up, lock that Fork and
 * work on it. The table's lock guards the numbers and the list of closed written files, while a
 * Fork's own lock guards its descriptor and mark. Where both are held, the table's is taken first.
 * Closing a written fork leaves its path behind, so that a later volume flush can still sync it.
 */
#include "platform/files/Forks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "platform/common/SystemCalls.h"
#include "platform/files/Catalog.h"
#include "platform/files/Files.h"

using namespace files_internal;

namespace {

// Apart from fd, mark and written, the fields are set before the fork enters the table and do not
// change afterwards. That is why ForkIsOpen and WriterConflicts may read them under the table's
// lock alone.
struct Fork {
    std::mutex lock;  // held for every use of fd and mark
    int fd = -1;
    bool canRead = false;
    // This flag, not the descriptor's mode, decides whether writes are let through: OpenFork can
    // clear it on a descriptor that was opened read-write.
    bool canWrite = false;
    bool sharedWrite = false;
    bool resource = false;
    dev_t device = 0;  // of the data file, also for its resource fork
    ino_t inode = 0;
    int64_t mark = 0;
    bool written = false;
    std::string path;  // of the fork's file, for the volume flush after close
};

struct ForkTable {
    std::mutex lock;
    std::map<FSIORefNum, std::shared_ptr<Fork>> forks;
    std::set<std::pair<dev_t, std::string>> closedWrites;  // waiting for FlushVol
};

ForkTable& TheForkTable() {
    // Allocated once and not deleted, so no destructor takes the table away from code that still
    // runs while the process exits.
    static ForkTable* table = new ForkTable;
    return *table;
}

// The shared pointer keeps the Fork alive after the table's lock is released, even if another
// thread closes the number meanwhile. Such a caller then finds fd at -1.
std::shared_ptr<Fork> FindFork(FSIORefNum refNum) {
    ForkTable& table = TheForkTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.forks.find(refNum);
    return found == table.forks.end() ? nullptr : found->second;
}

// Only writers already in the table count, and two writers get along only if both asked for
// sharing. The data and resource forks of one file share device and inode, so the resource flag
// keeps them apart.
bool WriterConflicts(const ForkTable& table, const Fork& fork) {
    for (const auto& [refNum, other] : table.forks) {
        (void)refNum;
        if (other->device != fork.device || other->inode != fork.inode || other->resource != fork.resource) continue;
        if (other->canWrite && !(other->sharedWrite && fork.sharedWrite)) return true;
    }
    return false;
}

// Adds the fork under the lowest free reference number.
OSErr InsertFork(const std::shared_ptr<Fork>& fork, FSIORefNum* refNum) {
    ForkTable& table = TheForkTable();
    std::lock_guard<std::mutex> guard(table.lock);
    // The check and the insertion happen under one hold of the lock; otherwise two threads could
    // both pass the check and both become writers. A fork that only reads skips the check.
    if (fork->canWrite && WriterConflicts(table, *fork)) return opWrErr;
    FSIORefNum candidate = 1;
    // The map is sorted, so the first key that differs from the candidate marks a gap: with 1, 2
    // and 4 in use the loop stops at 4 with candidate 3. The INT16_MAX test comes before the
    // increment, which would overflow.
    for (const auto& entry : table.forks) {
        if (entry.first != candidate) break;
        if (candidate == INT16_MAX) return tmfoErr;
        ++candidate;
    }
    table.forks[candidate] = fork;
    *refNum = candidate;
    return noErr;
}

struct Access {
    bool read;
    bool write;
    bool shared;
};

bool AccessForPermission(SInt8 permission, Access* access) {
    switch (permission) {
    case fsCurPerm: *access = {true, true, false}; return true;
    case fsRdPerm: *access = {true, false, false}; return true;
    case fsWrPerm: *access = {false, true, false}; return true;
    case fsRdWrPerm: *access = {true, true, false}; return true;
    case fsRdWrShPerm: *access = {true, true, true}; return true;
    default: return false;
    }
}

// Non-blocking, so that a FIFO put where a file was expected cannot hang the open.
int OpenFlags(const Access& access) {
    const int mode = access.read && access.write ? O_RDWR : access.write ? O_WRONLY : O_RDONLY;
    return mode | O_CLOEXEC | O_NONBLOCK;
}

// Only regular files are forks; the descriptor goes back to blocking I/O.
bool KeepRegular(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// create: a missing resource fork opened for writing is made empty.
OSErr OpenFork(const FSSpec* spec, SInt8 permission, bool resource, bool create, FSIORefNum* refNum) {
    if (refNum == nullptr) return paramErr;
    Access access{};
    if (!AccessForPermission(permission, &access)) return paramErr;
    std::string path;
    OSErr err = SpecPath(spec, &path);
    if (err != noErr) return err;
    struct stat data {};
    if (stat(path.c_str(), &data) != 0) return ErrnoToOSErr(errno, permErr);
    if (S_ISDIR(data.st_mode)) return notAFileErr;
    if (!S_ISREG(data.st_mode)) return afpObjectTypeErr;
    // Only fsCurPerm may fall back to reading, and it does so at three points: a locked file, an
    // open refused for writing, and another writer in the table. The other permissions fail there.
    const bool tryReadOnly = permission == fsCurPerm;
    // The mode bits are tested here because the open alone would not enforce them for a process
    // with root rights.
    if (access.write && IsLocked(data)) {
        if (!tryReadOnly) return permErr;
        access.write = false;
    }
    const std::string forkPath = resource ? path + ".rsrc" : path;
    int flags = OpenFlags(access);
    if (resource && create && access.write) flags |= O_CREAT;
    int fd = platform_sys::open(forkPath.c_str(), flags, 0666);
    // The second try uses fresh flags without O_CREAT, so a resource fork that is missing and
    // cannot be created ends as ENOENT, which becomes eofErr below.
    if (fd < 0 && tryReadOnly && access.write && (errno == EACCES || errno == EROFS)) {
        access.write = false;
        fd = platform_sys::open(forkPath.c_str(), OpenFlags(access));
    }
    if (fd < 0) return resource && errno == ENOENT ? eofErr : ErrnoToOSErr(errno, permErr);
    // The earlier stat looked at the data file by path. This looks at what was really opened,
    // which may be the sidecar or something put in place since.
    if (!KeepRegular(fd)) {
        close(fd);
        return afpObjectTypeErr;
    }

    auto fork = std::make_shared<Fork>();
    fork->fd = fd;
    fork->canRead = access.read;
    fork->canWrite = access.write;
    fork->sharedWrite = access.shared;
    fork->resource = resource;
    // A resource fork also carries the data file's identity, so ForkIsOpen finds either fork from
    // the data file's inode.
    fork->device = data.st_dev;
    fork->inode = data.st_ino;
    fork->path = forkPath;
    err = InsertFork(fork, refNum);
    if (err == opWrErr && tryReadOnly) {
        fork->canWrite = false;  // another writer has it; read like the platform does
        // With canWrite cleared the conflict check is skipped, so this second call can fail only
        // for want of a free number.
        err = InsertFork(fork, refNum);
    }
    // Fork has no destructor that closes fd, so a fork that did not get into the table must have
    // it closed here.
    if (err != noErr) close(fd);
    return err;
}

int64_t ForkSize(const Fork& fork) {
    struct stat info {};
    return fstat(fork.fd, &info) == 0 ? int64_t(info.st_size) : -1;
}

// Moves the mark (caller holds the fork's lock).
OSErr Reposition(Fork& fork, UInt16 mode, int64_t offset) {
    // A read or write at the mark needs no size: every read would pay an fstat.
    if ((mode & 3) == fsAtMark) return noErr;
    // The size is read afresh, since other descriptors may have changed the file. For a size of
    // 100, fsFromLEOF with -10 puts the mark at 90; fsFromMark with 20 from there aims at 110, so
    // the mark stops at 100 with eofErr.
    const int64_t size = ForkSize(fork);
    if (size < 0) return ioErr;
    int64_t target = fork.mark;
    switch (mode & 3) {
    case fsFromStart: target = offset; break;
    case fsFromLEOF: target = size + offset; break;
    case fsFromMark: target = fork.mark + offset; break;
    }
    if (target < 0) return posErr;
    if (target > size) {
        fork.mark = size;
        return eofErr;
    }
    fork.mark = target;
    return noErr;
}

// Loops because pread may return less than asked. With the mark at 90 in a 100-byte file and a
// count of 20, the first pass gives 10 bytes and the next gives 0, so the result is eofErr with 10
// in *actual and the mark at 100. The caller holds the fork's lock.
OSErr ReadAtMark(Fork& fork, SInt32 count, void* buffer, SInt32* actual) {
    *actual = 0;
    if (count < 0 || (count > 0 && buffer == nullptr)) return paramErr;
    if (!fork.canRead) return permErr;
    auto* bytes = static_cast<char*>(buffer);
    while (*actual < count) {
        const ssize_t n = platform_sys::pread(fork.fd, bytes + *actual, size_t(count - *actual), off_t(fork.mark));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrnoToOSErr(errno);
        if (n == 0) return eofErr;
        *actual += SInt32(n);
        fork.mark += n;
    }
    return noErr;
}

OSErr WriteAtMark(Fork& fork, SInt32 count, const void* buffer, SInt32* actual) {
    *actual = 0;
    if (count < 0 || (count > 0 && buffer == nullptr)) return paramErr;
    if (!fork.canWrite) return wrPermErr;
    // The whole request is refused before a byte is written. From a mark of 2147483600 a count of
    // 47 just fits, while 48 gives dskFulErr. The sum is taken in 64 bits so that it cannot
    // overflow.
    if (fork.mark + int64_t(count) > int64_t(INT32_MAX)) return dskFulErr;  // marks are 32-bit
    const auto* bytes = static_cast<const char*>(buffer);
    while (*actual < count) {
        const ssize_t n = platform_sys::pwrite(fork.fd, bytes + *actual, size_t(count - *actual), off_t(fork.mark));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? ErrnoToOSErr(errno) : dskFulErr;
        *actual += SInt32(n);
        fork.mark += n;
        // Set after each piece, so a write that fails halfway still gets its file listed for the
        // volume flush.
        fork.written = true;
    }
    return noErr;
}

// A read or write through a parameter block, positioned first.
OSErr TransferBlock(ParmBlkPtr paramBlock, bool write) {
    IOParam& io = paramBlock->ioParam;
    io.ioActCount = 0;
    const std::shared_ptr<Fork> fork = FindFork(io.ioRefNum);
    if (!fork) return rfNumErr;
    std::lock_guard<std::mutex> guard(fork->lock);
    const OSErr placed = Reposition(*fork, io.ioPosMode, io.ioPosOffset);
    // eofErr is let through on purpose: the mark then stands at the end, where a read of one byte
    // or more reports eofErr itself and a write appends.
    if (placed == posErr || placed == ioErr) return placed;
    if (write) return WriteAtMark(*fork, io.ioReqCount, io.ioBuffer, &io.ioActCount);
    return ReadAtMark(*fork, io.ioReqCount, io.ioBuffer, &io.ioActCount);
}

// One value per thread, so a resource call on one thread does not overwrite the result another is
// about to fetch with ResError.
thread_local OSErr t_resError = noErr;

}  // namespace

namespace files_internal {

bool ForkIsOpen(dev_t device, ino_t inode) {
    ForkTable& table = TheForkTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const auto& entry : table.forks) {
        if (entry.second->device == device && entry.second->inode == inode) return true;
    }
    return false;
}

// Syncs the files on one device that were written and closed since they were last listed here. The
// paths are moved out of the table first, so the slow fsync calls run without blocking opens,
// lookups and closes.
bool SyncClosedWrites(dev_t device) {
    std::vector<std::string> paths;
    {
        ForkTable& table = TheForkTable();
        std::lock_guard<std::mutex> guard(table.lock);
        for (auto it = table.closedWrites.begin(); it != table.closedWrites.end();) {
            if (it->first == device) {
                paths.push_back(it->second);
                it = table.closedWrites.erase(it);
            } else {
                ++it;
            }
        }
    }
    bool synced = true;
    for (const std::string& path : paths) {
        const int fd = platform_sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // gone since; nothing left to flush
        // EINVAL means the file does not support syncing and is not counted as a failure. Another
        // error makes the result false, but the remaining paths are still tried.
        if (platform_sys::fsync(fd) != 0 && errno != EINVAL) synced = false;
        close(fd);
    }
    return synced;
}

}  // namespace files_internal

OSErr FSpOpenDF(const FSSpec* spec, SInt8 permission, FSIORefNum* refNum) {
    return OpenFork(spec, permission, false, false, refNum);
}

OSErr FSpOpenRF(const FSSpec* spec, SInt8 permission, FSIORefNum* refNum) {
    // A missing sidecar is created only when writing is asked for and the file is not locked; a
    // plain read of one gives eofErr.
    return OpenFork(spec, permission, true, true, refNum);
}

OSErr GetFPos(FSIORefNum refNum, SInt32* filePos) {
    if (filePos == nullptr) return paramErr;
    const std::shared_ptr<Fork> fork = FindFork(refNum);
    if (!fork) return rfNumErr;
    std::lock_guard<std::mutex> guard(fork->lock);
    *filePos = SInt32(fork->mark);
    return noErr;
}

OSErr SetFPos(FSIORefNum refNum, SInt16 posMode, SInt32 posOff) {
    const std::shared_ptr<Fork> fork = FindFork(refNum);
    if (!fork) return rfNumErr;
    std::lock_guard<std::mutex> guard(fork->lock);
    return Reposition(*fork, UInt16(posMode), posOff);
}

OSErr GetEOF(FSIORefNum refNum, SInt32* logEOF) {
    if (logEOF == nullptr) return paramErr;
    const std::shared_ptr<Fork> fork = FindFork(refNum);
    if (!fork) return rfNumErr;
    std::lock_guard<std::mutex> guard(fork->lock);
    const int64_t size = ForkSize(*fork);
    if (size < 0) return ioErr;
    *logEOF = size > INT32_MAX ? INT32_MAX : SInt32(size);
    return noErr;
}

OSErr SetEOF(FSIORefNum refNum, SInt32 logEOF) {
    if (logEOF < 0) return paramErr;
    const std::shared_ptr<Fork> fork = FindFork(refNum);
    if (!fork) return rfNumErr;
    std::lock_guard<std::mutex> guard(fork->lock);
    if (!fork->canWrite) return wrPermErr;
    if (ftruncate(fork->fd, off_t(logEOF)) != 0) return ErrnoToOSErr(errno);
    fork->written = true;
    // Cutting the file below the mark pulls the mark back to the new end: mark 50 with a new
    // length of 20 becomes 20. Growing the file leaves the mark alone.
    if (fork->mark > logEOF) fork->mark = logEOF;
    return noErr;
}

OSErr FSRead(FSIORefNum refNum, SInt32* count, void* buffPtr) {
    if (count == nullptr) return paramErr;
    const std::shared_ptr<Fork> fork = FindFork(refNum);
    if (!fork) {
        *count = 0;
        return rfNumErr;
    }
    std::lock_guard<std::mutex> guard(fork->lock);
    // The requested count is passed by value, so ReadAtMark can zero and refill the same variable
    // through its last argument. FSWrite relies on this too.
    return ReadAtMark(*fork, *count, buffPtr, count);
}

OSErr FSWrite(FSIORefNum refNum, SInt32* count, const void* buffPtr) {
    if (count == nullptr) return paramErr;
    const std::shared_ptr<Fork> fork = FindFork(refNum);
    if (!fork) {
        *count = 0;
        return rfNumErr;
    }
    std::lock_guard<std::mutex> guard(fork->lock);
    return WriteAtMark(*fork, *count, buffPtr, count);
}

OSErr FSClose(FSIORefNum refNum) {
    std::shared_ptr<Fork> fork;
    {
        ForkTable& table = TheForkTable();
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.forks.find(refNum);
        if (found == table.forks.end()) return rfNumErr;
        fork = found->second;
        table.forks.erase(found);
        // Waits for a transfer in progress, so that its written flag is seen. The table's lock is
        // already held here, so no code may look up a fork while holding a Fork's lock, or the two
        // could deadlock.
        std::lock_guard<std::mutex> forkGuard(fork->lock);
        if (fork->written) table.closedWrites.emplace(fork->device, fork->path);
    }
    std::lock_guard<std::mutex> guard(fork->lock);
    const int result = close(fork->fd);
    // A thread that found this fork before the close now fails on descriptor -1 instead of
    // touching an unrelated file that was given the same number.
    fork->fd = -1;
    // Linux frees the descriptor even when close is interrupted, so EINTR counts as closed and
    // must not be retried.
    return result == 0 || errno == EINTR ? noErr : ioErr;
}

// Forks are regular files, whose reads never wait long, so the read is done
// here and the completion routine runs before the call returns (as the File
// Manager allows): no hand-off to another thread and back for every read.
OSErr PBReadAsync(ParmBlkPtr paramBlock) {
    if (paramBlock == nullptr) return paramErr;
    paramBlock->ioParam.ioResult = 1;  // in progress until the result is final
    const OSErr result = TransferBlock(paramBlock, false);
    paramBlock->ioParam.ioResult = result;
    // ioResult must be final by now because the routine may read it. The fork's lock is already
    // released, so the routine can use the same fork, and the block is not touched again after it
    // returns.
    if (paramBlock->ioParam.ioCompletion != nullptr) paramBlock->ioParam.ioCompletion(paramBlock);
    return noErr;
}

OSErr PBReadSync(ParmBlkPtr paramBlock) {
    if (paramBlock == nullptr) return paramErr;
    const OSErr result = TransferBlock(paramBlock, false);
    paramBlock->ioParam.ioResult = result;
    return result;
}

OSErr PBWriteSync(ParmBlkPtr paramBlock) {
    if (paramBlock == nullptr) return paramErr;
    const OSErr result = TransferBlock(paramBlock, true);
    paramBlock->ioParam.ioResult = result;
    return result;
}

OSErr PBFlushFileSync(ParmBlkPtr paramBlock) {
    if (paramBlock == nullptr) return paramErr;
    const std::shared_ptr<Fork> fork = FindFork(paramBlock->ioParam.ioRefNum);
    OSErr result = rfNumErr;
    if (fork) {
        std::lock_guard<std::mutex> guard(fork->lock);
        // The written flag stays set, so the file is still listed for the volume flush when it is
        // closed.
        result = platform_sys::fsync(fork->fd) == 0 || errno == EINVAL ? noErr : ErrnoToOSErr(errno);
    }
    paramBlock->ioParam.ioResult = result;
    return result;
}

void FSpCreateResFile(const FSSpec* spec, OSType creator, OSType fileType, ScriptCode scriptTag) {
    std::string path;
    t_resError = SpecPath(spec, &path);
    if (t_resError != noErr) return;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        t_resError = FSpCreate(spec, creator, fileType, scriptTag);
        if (t_resError != noErr) return;
    } else if (S_ISDIR(info.st_mode)) {
        t_resError = notAFileErr;
        return;
    }
    // O_EXCL makes the test for an existing fork and its creation one step, so an existing sidecar
    // is reported and left untouched.
    const int fd = platform_sys::open((path + ".rsrc").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        t_resError = ErrnoToOSErr(errno);
        return;
    }
    close(fd);
    t_resError = noErr;
}

SInt16 FSpOpenResFile(const FSSpec* spec, SInt8 permission) {
    FSIORefNum refNum = -1;
    // Unlike FSpOpenRF this does not create the sidecar; a missing one gives eofErr in ResError
    // and -1 as the reference.
    t_resError = OpenFork(spec, permission, true, false, &refNum);
    return t_resError == noErr ? refNum : SInt16(-1);
}

void CloseResFile(SInt16 refNum) {
    const std::shared_ptr<Fork> fork = FindFork(refNum);
    // Data and resource forks share one range of numbers, so a data fork's number is turned away
    // here instead of being closed.
    if (!fork || !fork->resource) {
        t_resError = rfNumErr;
        return;
    }
    t_resError = FSClose(refNum);
}

OSErr ResError() { return t_resError; }
