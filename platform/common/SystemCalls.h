// The file system calls of this layer, in one table, so that a test can make
// the n-th call of one of them fail and reach the retry and failure paths that
// real disks seldom take. Without a fault armed each call is the C library's.
#pragma once

#include <sys/types.h>

namespace platform_sys {

enum class SystemCall { Open, Read, Pread, Write, Pwrite, Fsync, Rename, Count };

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

// Tests: counting from now, the nth call of `call` (1: the next) and the
// `times - 1` calls after it fail with `error` and do nothing. One fault per
// call at a time; arming again replaces it.
void FailSystemCall(SystemCall call, unsigned nth, int error, unsigned times = 1);
// Disarms every fault.
void ClearSystemCallFaults();

}  // namespace platform_sys
