#include "prepatch/ChildProcess.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

<<<<<<< HEAD
// The tool's wait status, or -1 when it could not be started.
int RunTool(const char* const argv[]) {
    if (!argv || !argv[0]) return -1;
    pid_t pid = 0;
    // posix_spawn takes char* const[]; it does not modify the strings.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return -1;
=======
constexpr int kNotStarted = -2;

// The wait status of the finished tool, or kNotStarted.
int SpawnAndWait(const char* const argv[]) {
    if (!argv || !argv[0]) return kNotStarted;
    pid_t pid = 0;
    // posix_spawn takes char* const[]; it does not modify the strings.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return kNotStarted;
>>>>>>> main
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

<<<<<<< HEAD
bool RunToolAndWait(const char* const argv[]) { return RunTool(argv) != -1; }

bool RunToolAndSucceed(const char* const argv[]) {
    const int status = RunTool(argv);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
=======
bool RunToolAndWait(const char* const argv[]) { return SpawnAndWait(argv) != kNotStarted; }

int RunToolForExitStatus(const char* const argv[]) {
    int status = SpawnAndWait(argv);
    if (status == kNotStarted || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
>>>>>>> main
}
