/*
 * Runs work in a forked child under a time limit and reports its duration, exit status and peak
 * memory, asking about every 5 milliseconds whether it has ended.
 */
#include "tests/support/bounded.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace suite_test {

BoundedRun RunBounded(const std::function<int()>& work, int timeoutSeconds) {
    BoundedRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return run;
    // Only the low 8 bits reach the parent, so 256 arrives as 0.
    if (pid == 0) _exit(work() & 0xFF);
    const auto deadline = start + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // This wait blocks until the killed child is reaped and fills in its usage.
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.finished = WIFEXITED(status);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKilobytes = usage.ru_maxrss;
    return run;
}

}  // namespace suite_test
