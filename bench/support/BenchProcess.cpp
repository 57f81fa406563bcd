/*
 * Runs child programs for benchmarks and keeps one scratch folder for their files. The folder's
 * name is the shared state: ScratchPath creates the folder on demand, RemoveScratch deletes it,
 * and MainWithScratch makes sure that happens whether the measurement returns or throws.
 */
#include "bench/support/BenchProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace bench {

namespace {
std::string gScratch;
}

bool RunProgram(const std::vector<std::string>& argv, size_t* peak) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeEnds[2];
    // Close-on-exec keeps both original ends out of the child; the duplicate made on descriptor 1
    // does not inherit the flag and stays open.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    pid_t pid = 0;
    // Does no PATH search, so argv[0] must be a path to the program.
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Must precede the read loop: while this process holds a write end, read would never report
    // end of file and the loop would hang.
    close(pipeEnds[1]);
    // Drained and dropped here, as a program reading the output would.
    static char sink[1 << 17];
    while (failed == 0) {
        ssize_t n = read(pipeEnds[0], sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    close(pipeEnds[0]);
    if (failed != 0) return false;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return false;
    // Linux reports ru_maxrss in KiB, so 2048 becomes 2,097,152 bytes.
    if (peak) *peak = size_t(usage.ru_maxrss) * 1024;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RunProgramInto(const std::vector<std::string>& argv, const char* path) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ScratchPath(const std::string& name) {
    if (gScratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_XXXXXX";
        // mkdtemp edits its argument, hence a writable, null-terminated copy.
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back(0);
        if (mkdtemp(text.data()) == nullptr) Fail("cannot make a scratch folder");
        gScratch = text.data();
    }
    return gScratch + "/" + name;
}

void RemoveScratch() {
    if (gScratch.empty()) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing, so it cannot replace the exception
    // MainWithScratch is about to rethrow.
    std::filesystem::remove_all(gScratch, ec);
    // An empty name makes a later ScratchPath create a new folder.
    gScratch.clear();
}

int MainWithScratch(int argc, char** argv, const char* name, const std::function<void(const Options&)>& measure) {
    return Main(argc, argv, name, [&](const Options& options) {
        try {
            measure(options);
        } catch (...) {
            RemoveScratch();
            throw;
        }
        RemoveScratch();
    });
}

void Fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace bench
