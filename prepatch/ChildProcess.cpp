#include "prepatch/ChildProcess.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr int kNotStarted = -2;

// The wait status of the finished tool, or kNotStarted.
int SpawnAndWait(const char* const argv[]) {
    if (!argv || !argv[0]) return kNotStarted;
    pid_t pid = 0;
    // posix_spawn takes char* const[]; it does not modify the strings.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return kNotStarted;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

bool RunToolAndWait(const char* const argv[]) { return SpawnAndWait(argv) != kNotStarted; }

int RunToolForExitStatus(const char* const argv[]) {
    int status = SpawnAndWait(argv);
    if (status == kNotStarted || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
