// One stack crawl of a process with 8 threads, cold (the first crawl of a
// fresh process: symbols read, demangler started) and warm (repeated), against
// gdb's "thread apply all bt" on the same process.
//   bench_crawl [--table] [--quick]
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/crawl/StackCrawl.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;  // with the main thread
constexpr int kParkDepth = 12;
constexpr double kWarmGoal = 10.0;

// Worker threads parked in a read, a few frames deep, until the pipe closes.
class ParkedThreads {
public:
    ParkedThreads() {
        if (pipe(fds_) != 0) return;
        for (int i = 0; i < kThreads - 1; ++i) threads_.emplace_back([this] { Descend(kParkDepth, fds_[0]); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ParkedThreads() {
        close(fds_[1]);
        for (auto& t : threads_) t.join();
        close(fds_[0]);
    }

private:
    __attribute__((noinline)) static void Descend(int depth, int fd) {
        if (depth > 0) {
            Descend(depth - 1, fd);
        } else {
            char c;
            while (read(fd, &c, 1) > 0) {
            }
        }
        asm volatile("");
    }
    int fds_[2] = {-1, -1};
    std::vector<std::thread> threads_;
};

double CrawlMs() {
    static char text[16384];
    auto started = Clock::now();
    StackCrawlAllThreads(text, sizeof text, 40);
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// Runs a program with its output thrown away; its wall time in ms, or -1.
double RunMs(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto started = Clock::now();
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failed || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// The cold crawl, measured in a fresh process that reports its time.
double ColdCrawlMs(const char* self) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::string fd = std::to_string(fds[1]);
    std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--cold-child"), fd.data(), nullptr};
    pid_t pid = 0;
    int failed = posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ);
    close(fds[1]);
    char answer[64] = {};
    ssize_t got = failed ? -1 : read(fds[0], answer, sizeof answer - 1);
    close(fds[0]);
    if (!failed) waitpid(pid, nullptr, 0);
    return got > 0 ? std::atof(answer) : -1;
}

int ColdChild(int fd) {
    ParkedThreads parked;
    std::string ms = std::to_string(CrawlMs());
    return write(fd, ms.data(), ms.size()) == ssize_t(ms.size()) ? 0 : 1;
}

double GdbMs() {
    return RunMs({"gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-ex", "thread apply all bt", "-p",
                  std::to_string(getpid())});
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

void PrintRow(bool table, const char* label, double ms, double baselineMs, const char* goal, double goalRatio,
              int runs) {
    char project[32], baseline[32], ratio[32], note[64];
    std::snprintf(project, sizeof project, "%.2f ms", ms);
    std::snprintf(baseline, sizeof baseline, baselineMs > 0 ? "%.0f ms" : "-", baselineMs);
    std::snprintf(ratio, sizeof ratio, baselineMs > 0 ? "%.2f" : "-", baselineMs / ms);
    std::snprintf(note, sizeof note, baselineMs > 0 ? "median of %d interleaved runs" : "median of %d runs; gdb unavailable", runs);
    // Without a baseline the goal cannot be judged: the figure is reported.
    const char* verdict = goalRatio <= 0 || baselineMs <= 0 ? "report" : (baselineMs / ms >= goalRatio ? "ok" : "MISS");
    if (table) std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", label, project, baseline, ratio, goal, verdict, note);
    else std::printf("%-40s %12s %10s %8s %8s %7s  %s\n", label, project, baseline, ratio, goal, verdict, note);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--cold-child") == 0) return ColdChild(std::atoi(argv[2]));
    bool table = false, quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--table") == 0) table = true;
        else if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else return std::fprintf(stderr, "usage: bench_crawl [--table] [--quick]\n"), 2;
    }
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // gdb, a child of ours, may attach to us
    const int runs = quick ? 3 : 7;
    std::vector<double> cold, warm, gdb;
    {
        ParkedThreads parked;
        CrawlMs();  // the warm runs find symbols and demangler ready
        for (int i = 0; i < runs; ++i) {
            cold.push_back(ColdCrawlMs(argv[0]));
            warm.push_back(CrawlMs());
            gdb.push_back(GdbMs());
        }
    }
    if (Median(cold) < 0 || Median(warm) < 0) return std::fprintf(stderr, "bench_crawl: a crawl failed\n"), 1;
    double baseline = *std::min_element(gdb.begin(), gdb.end()) < 0 ? -1 : Median(gdb);
    if (baseline < 0) std::fprintf(stderr, "bench_crawl: gdb could not be run; no baseline\n");
    PrintRow(table, "stack crawl, 8 threads, warm", Median(warm), baseline, ">= 10", kWarmGoal, runs);
    PrintRow(table, "stack crawl, 8 threads, cold", Median(cold), baseline, "report", 0, runs);
    return 0;
}
