/*
 * Forks a child for a piece of test code and hands back how it ended and what it wrote to standard
 * error; two separate helpers limit memory and mask the clock in reports. The parent reads the
 * error pipe to its end before it waits, so a child that writes much does not block on a full
 * pipe.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cctype>

// Allocation-failure tests need malloc to return null rather than the
// sanitizer stopping the process at the failed request.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace suite_test {

namespace {

constexpr unsigned kChildTimeLimitSeconds = 60;

[[noreturn]] void RunChildBody(const std::function<void()>& body,
                               const std::vector<std::pair<std::string, std::string>>& env, int errFd) {
    dup2(errFd, STDERR_FILENO);
    close(errFd);
    int nullFd = open("/dev/null", O_RDONLY);
    dup2(nullFd, STDIN_FILENO);
    close(nullFd);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // The default action of SIGALRM, signal 14, ends the child, and the parent then reports 128 +
    // 14 = 142.
    alarm(kChildTimeLimitSeconds);
    body();
    // _exit does not flush stdio; it also skips the exit handlers and static destructors inherited
    // from the parent.
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

ChildOutcome RunInChild(const std::function<void()>& body,
                        const std::vector<std::pair<std::string, std::string>>& env) {
    ChildOutcome outcome;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return outcome;
    // Text still buffered here would be copied into the child and written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        RunChildBody(body, env, pipeFds[1]);
    }
    // read reports the end only when every write end is closed, this one included.
    close(pipeFds[1]);
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) != 0) {
        if (n > 0) outcome.err.append(chunk, size_t(n));
        else if (errno != EINTR) break;
    }
    close(pipeFds[0]);
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
        if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
        else if (WIFSIGNALED(wstatus)) outcome.status = 128 + WTERMSIG(wstatus);
    }
    return outcome;
}

void LimitAddressSpace() {
    unsigned long pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    // With 10000 pages of 4096 bytes the limit is 40960000 + 67108864 = 108068864 bytes. The hard
    // limit drops too, so an unprivileged process cannot raise it again.
    rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) std::abort();
}

std::string MaskReportTime(const std::string& report) {
    static const std::string prefix = " Time:        ";
    static const std::string shape = "dddd-dd-dd dd.dd.dd ";  // then the zone abbreviation
    std::string out = report;
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
        size_t end = out.find('\n', at);
        std::string value = out.substr(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size());
        bool fits = value.size() > shape.size();
        for (size_t i = 0; fits && i < shape.size(); ++i)
            fits = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(value[i])) != 0 : value[i] == shape[i];
        // A value such as 2024-05-06 07.08.09 CEST fits; one of another shape stays in the report.
        if (fits) out.replace(at, prefix.size() + value.size(), " Time: <now>");
    }
    return out;
}

}  // namespace suite_test
