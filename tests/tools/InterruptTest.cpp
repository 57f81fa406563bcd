// Ctrl-C, a terminal that closes or a kill at any moment: kvx create, kvx
// extract and seapack leave none of their temporary files and folders behind
// and end by the signal (status 130, 143 or 129 to a shell).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace fs = std::filesystem;

namespace {

using suite_test::BinaryPath;

// Returns as soon as the child is forked, so the caller can send a signal while it works; the
// caller then has to collect the pid with waitpid. The pointer list is built before fork to leave
// the child nothing but system calls.
pid_t Start(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(pointers[0], pointers.data());
        // Reached when execv fails. _exit skips the exit handlers and buffered output that the
        // child copied from the test program.
        _exit(127);
    }
    return pid;
}

// Names of what the tools make while they work.
bool Temporary(const std::string& name) {
    return name.find(".tmp") != std::string::npos || name.find(".kvx-") != std::string::npos ||
           name.find(".seapack-") != std::string::npos || name.find("seapack-check-") != std::string::npos;
}

// Looks at the last part of each path, at every depth. The folder has to exist, because the
// iterator throws otherwise.
std::vector<std::string> LeftOver(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (Temporary(entry.path().filename().string())) found.push_back(entry.path().string());
    return found;
}

TEST(Interrupts, LeaveNothingBehind) {
    suite_test::Sandbox sandbox;
    // 24 files of 1 MiB, filled with 'a' to 'x', give the jobs 24 MiB to be interrupted in.
    for (int i = 0; i < 24; ++i) suite_test::WriteFile(sandbox.Path("files/f" + std::to_string(i)), std::string(1 << 20, char('a' + i)));
    const std::string kvx = BinaryPath("tools/kvx/kvx"), archive = sandbox.Path("out/a.kvx");
    suite_test::MakeDirs(sandbox.Path("out"));
    // The extract job reads this archive. It may stay in out/ during the checks: "a.kvx" has no
    // dash after .kvx, so Temporary does not match it.
    ASSERT_EQ(0, suite_test::Run({kvx, "create", "-q", "--compress=zlib", archive, sandbox.Path("files")}).status);
    struct Job {
        const char* what;
        std::vector<std::string> argv;
    } jobs[] = {
        {"kvx create", {kvx, "create", "-q", "--compress=huffman", sandbox.Path("out/b.kvx"), sandbox.Path("files")}},
        {"kvx extract", {kvx, "extract", "-q", "-C", sandbox.Path("out/extracted"), archive}},
        {"seapack", {BinaryPath("tools/seapack/seapack"), "-q", "--bundle", BinaryPath("prepatch/VantrellPrepatch.app"),
                     "-o", sandbox.Path("out/installer")}},
    };
    // The seed appears in each failure message; putting it here again gives the same series of
    // delays.
    const unsigned seed = unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (const Job& job : jobs) {
        for (int round = 0; round < 6; ++round) {
            // Six rounds send each of the three signals twice to every job.
            const int signal = signals[round % 3];
            const int delayMs = int(random() % 400);
            pid_t pid = Start(job.argv);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            // A child that has already finished remains a zombie until waitpid, so its pid cannot
            // have passed to another process.
            kill(pid, signal);
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            const std::string where = std::string(job.what) + ", signal " + std::to_string(signal) + " after " +
                                      std::to_string(delayMs) + " ms (seed " + std::to_string(seed) + ")";
            // Done before the signal came, or ended by it.
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                // A tool that cleans up and then exits with 130 by itself fails here; it has to
                // die by the signal.
                EXPECT_TRUE(WIFSIGNALED(status)) << where << ": exit " << WEXITSTATUS(status);
                if (WIFSIGNALED(status)) {
                    EXPECT_EQ(signal, WTERMSIG(status)) << where;
                }
            }
            // Checked after finished runs too, and in every round, so the first failure names the
            // job, signal and delay that left something.
            EXPECT_EQ(std::vector<std::string>{}, LeftOver(sandbox.Path("out"))) << where;
            // The jobs inherit TMPDIR from the sandbox, which points at this folder.
            EXPECT_EQ(std::vector<std::string>{}, LeftOver(sandbox.Path("tmp"))) << where;
        }
    }
}

}  // namespace
