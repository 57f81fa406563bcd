/*
 * Times work, runs child programs and prints results as table rows for benchmark programs. Options
 * are parsed first, since they set the run count and the row format; measured seconds then pass
 * through the formatting helpers into a row's strings. Scratch paths share one temporary folder,
 * made on first use and removed on request or on failure.
 */
#include "bench/support/BenchTable.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace {

// Empty means that no scratch folder exists, so the next BenchScratch call makes one.
std::string gScratch;

// Sorts its own copy, so the caller's order stays. Needs at least one value; an even count
// averages the middle two: 4, 1, 3, 2 gives 2.5.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

BenchOptions BenchParseOptions(int argc, char** argv) {
    BenchOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--table") == 0) options.table = true;
        else if (std::strcmp(argv[i], "--quick") == 0) options.quick = true;
        else BenchFail(std::string("unknown argument ") + argv[i] + " (use --table, --quick)");
    }
    // Both counts are odd, so each median is a time that was really measured.
    options.runs = options.quick ? 3 : 7;
    return options;
}

std::vector<double> BenchInterleavedMedians(const std::vector<std::function<void()>>& runs, int count) {
    // One untimed round comes first, so that cold caches do not weigh on the first samples.
    for (const auto& run : runs) run();
    std::vector<std::vector<double>> times(runs.size());
    for (int k = 0; k < count; ++k) {
        for (size_t i = 0; i < runs.size(); ++i) {
            auto start = std::chrono::steady_clock::now();
            runs[i]();
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            times[i].push_back(elapsed.count());
        }
    }
    std::vector<double> medians;
    for (const auto& t : times) medians.push_back(Median(t));
    return medians;
}

void BenchPrint(const BenchOptions& options, const BenchRow& r) {
    if (options.table) {
        std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", r.label.c_str(), r.project.c_str(), r.baseline.c_str(),
                    r.ratio.c_str(), r.goal.c_str(), r.verdict.c_str(), r.note.c_str());
    } else {
        std::printf("%-52s %14s %14s %6s %10s %-6s %s\n", r.label.c_str(), r.project.c_str(), r.baseline.c_str(),
                    r.ratio.c_str(), r.goal.c_str(), r.verdict.c_str(), r.note.c_str());
    }
    std::fflush(stdout);
}

std::string BenchRate(double bytes, double seconds) {
    return Format("%.0f MiB/s", bytes / seconds / (1024.0 * 1024.0));
}

std::string BenchMillis(double seconds) { return Format("%.1f ms", seconds * 1000); }

std::string BenchRatio(double ratio) { return Format("%.2f", ratio); }

// Judged on the ratio as printed, so that "0.80" never reads as a miss of 0.8.
std::string BenchAtLeast(double ratio, double goal) { return ratio >= goal - 0.005 ? "ok" : "MISS"; }

bool BenchRunProgram(const std::vector<std::string>& argv, size_t* peak) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy at descriptor 1 is not close-on-exec, so the child keeps its output while both
    // original pipe ends close in it.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or the loop below would not see end of file once the child
    // exits.
    close(pipeEnds[1]);
    // Drained and dropped here, as a program reading the output would.
    static char sink[1 << 17];
    // Reading comes before waiting: a child with more output than the pipe holds would block in
    // its write and not exit.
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
    // Linux reports ru_maxrss in KiB, so 2048 becomes 2097152 bytes. It is stored even when the
    // exit status makes the result false.
    if (peak) *peak = size_t(usage.ru_maxrss) * 1024;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string BenchScratch(const std::string& name) {
    if (gScratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it gets a writable, NUL-terminated copy.
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back(0);
        if (mkdtemp(text.data()) == nullptr) BenchFail("cannot make a scratch folder");
        gScratch = text.data();
    }
    return gScratch + "/" + name;
}

void BenchRemoveScratch() {
    if (gScratch.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(gScratch, ec);
    gScratch.clear();
}

void BenchFail(const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    // std::exit runs no destructors of local objects, so the folder is removed explicitly before
    // it.
    BenchRemoveScratch();
    std::exit(1);
}
