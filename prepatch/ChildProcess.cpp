#include "prepatch/ChildProcess.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

bool RunToolAndWait(const char* const argv[]) {
    if (!argv || !argv[0]) return false;
    pid_t pid = 0;
    // posix_spawn takes char* const[]; it does not modify the strings.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}
