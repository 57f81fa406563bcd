// The file system calls of this layer, in one table, so that a test can make
// the n-th call of one of them fail and reach the retry and failure paths that
// real disks seldom take. Without a fault armed each call is the C library's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace platform_sys {

enum class SystemCall {
    Open, Read, Pread, Write, Pwrite, Fsync, Rename,
    Stat, Lstat, Mkdir, Openat, Unlink, Rmdir, Flock, Exchange,
    Count
};

int open(const char* path, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buffer, size_t count);
ssize_t pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t write(int fd, const void* buffer, size_t count);
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset);
int fsync(int fd);
int rename(const char* from, const char* to);
// rename(2) that refuses an existing target (renameat2 with RENAME_NOREPLACE);
// counted as a Rename.
int renameNoReplace(const char* from, const char* to);
int stat(const char* path, struct stat* info);
int lstat(const char* path, struct stat* info);
// fstatat(2); counted as a Stat, or as an Lstat with AT_SYMLINK_NOFOLLOW.
int fstatat(int folder, const char* name, struct stat* info, int flags);
int mkdir(const char* path, mode_t mode);
int mkdirat(int folder, const char* name, mode_t mode);  // counted as a Mkdir
int openat(int folder, const char* name, int flags, mode_t mode = 0);
int unlink(const char* path);
// unlinkat(2): a Rmdir with AT_REMOVEDIR, else an Unlink.
int unlinkat(int folder, const char* name, int flags);
int rmdir(const char* path);
int flock(int fd, int operation);
// Swaps the two names at once (renameat2 with RENAME_EXCHANGE).
int exchange(const char* from, const char* to);

// Tests: counting from now, the nth call of `call` (1: the next) and the
// `times - 1` calls after it fail with `error` and do nothing. One fault per
// call at a time; arming again replaces it.
void FailSystemCall(SystemCall call, unsigned nth, int error, unsigned times = 1);
// Disarms every fault.
void ClearSystemCallFaults();
// Failures of the fault armed for `call` still to give: a test that steps a
// fault through a run learns from it whether the run got as far.
unsigned SystemCallFailuresLeft(SystemCall call);

}  // namespace platform_sys
