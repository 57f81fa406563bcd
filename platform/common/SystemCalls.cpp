/*
 * Passes each file system call on to the C library, unless a fault is due for its kind: then the
 * wrapper returns -1 with errno set and the real call is not made. Every wrapper asks Injected
 * first, which counts down that kind's entry in one table shared by the whole process.
 * FailSystemCall fills an entry, SystemCallFailuresLeft reads what remains of it, and
 * ClearSystemCallFaults empties them all. A mutex guards the entries, and an atomic flag spares
 * calls the lock while nothing is armed.
 */
#include "platform/common/SystemCalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform_sys {
namespace {

// Calls use up skip first, then fails; once fails is 0 the entry is spent and lets calls pass.
struct Fault {
    unsigned skip = 0;   // calls still to pass before the first failure
    unsigned fails = 0;  // failures still to give
    int error = 0;
};

struct FaultTable {
    std::atomic<bool> armed{false};  // keeps the lock off the path while no test uses it
    std::mutex lock;
    Fault faults[int(SystemCall::Count)];
};

// Built at the first call, so it is ready even for a file operation made while other static
// objects are still being set up.
FaultTable& Table() {
    static FaultTable table;
    return table;
}

// True when this call is to fail; errno is then set.
bool Injected(SystemCall call) {
    FaultTable& table = Table();
    // Only a shortcut: the counters are read under the lock, and a call racing with FailSystemCall
    // may pass as if it came before.
    if (!table.armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(table.lock);
    Fault& fault = table.faults[int(call)];
    if (fault.fails == 0) return false;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    --fault.fails;
    errno = fault.error;
    return true;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
    return Injected(SystemCall::Open) ? -1 : ::open(path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t count) {
    return Injected(SystemCall::Read) ? -1 : ::read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return Injected(SystemCall::Pread) ? -1 : ::pread(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    return Injected(SystemCall::Write) ? -1 : ::write(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    return Injected(SystemCall::Pwrite) ? -1 : ::pwrite(fd, buffer, count, offset);
}

int fsync(int fd) {
    return Injected(SystemCall::Fsync) ? -1 : ::fsync(fd);
}

int rename(const char* from, const char* to) {
    return Injected(SystemCall::Rename) ? -1 : ::rename(from, to);
}

int renameNoReplace(const char* from, const char* to) {
    return Injected(SystemCall::Rename) ? -1 : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int stat(const char* path, struct stat* info) {
    return Injected(SystemCall::Stat) ? -1 : ::stat(path, info);
}

int lstat(const char* path, struct stat* info) {
    return Injected(SystemCall::Lstat) ? -1 : ::lstat(path, info);
}

int fstatat(int folder, const char* name, struct stat* info, int flags) {
    const SystemCall call = (flags & AT_SYMLINK_NOFOLLOW) ? SystemCall::Lstat : SystemCall::Stat;
    return Injected(call) ? -1 : ::fstatat(folder, name, info, flags);
}

int mkdir(const char* path, mode_t mode) {
    return Injected(SystemCall::Mkdir) ? -1 : ::mkdir(path, mode);
}

int mkdirat(int folder, const char* name, mode_t mode) {
    return Injected(SystemCall::Mkdir) ? -1 : ::mkdirat(folder, name, mode);
}

int openat(int folder, const char* name, int flags, mode_t mode) {
    return Injected(SystemCall::Openat) ? -1 : ::openat(folder, name, flags, mode);
}

int unlink(const char* path) {
    return Injected(SystemCall::Unlink) ? -1 : ::unlink(path);
}

int unlinkat(int folder, const char* name, int flags) {
    const SystemCall call = (flags & AT_REMOVEDIR) ? SystemCall::Rmdir : SystemCall::Unlink;
    return Injected(call) ? -1 : ::unlinkat(folder, name, flags);
}

int rmdir(const char* path) {
    return Injected(SystemCall::Rmdir) ? -1 : ::rmdir(path);
}

int flock(int fd, int operation) {
    return Injected(SystemCall::Flock) ? -1 : ::flock(fd, operation);
}

int exchange(const char* from, const char* to) {
    return Injected(SystemCall::Exchange) ? -1 : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
}

void FailSystemCall(SystemCall call, unsigned nth, int error, unsigned times) {
    FaultTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // With nth 3 and times 2 this stores skip 2 and fails 2: two calls pass, the third and fourth
    // fail, the fifth passes. An nth of 0 acts like 1.
    table.faults[int(call)] = Fault{nth > 0 ? nth - 1 : 0, times, error};
    // Stays set after the failures are used up, so calls keep taking the lock until
    // ClearSystemCallFaults.
    table.armed.store(true, std::memory_order_release);
}

unsigned SystemCallFailuresLeft(SystemCall call) {
    FaultTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Also 0 when nothing was armed or the faults were cleared, so ask before clearing.
    return table.faults[int(call)].fails;
}

void ClearSystemCallFaults() {
    FaultTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (Fault& fault : table.faults) fault = Fault{};
    table.armed.store(false, std::memory_order_release);
}

}  // namespace platform_sys
