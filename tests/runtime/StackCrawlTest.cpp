// Stack crawls of the whole process and the naming of their frames. Crawls
// run in forked children, so that the threads they list are the test's own.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/loader/Loader.h"
#include "runtime/crawl/Demangler.h"
#include "runtime/Error.h"
#include "runtime/crawl/StackCrawl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/sandbox.h"

using suite_test::ChildOutcome;
using suite_test::RunInChild;

namespace crawl_test {

// Waits until the thread sits in the read system call (number 0 on this
// machine), as the kernel shows it.
void WaitUntilInRead(thread_act_t thread) {
    std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    for (int tries = 0; tries < 10000; ++tries) {
        std::string state = suite_test::ReadFile(path);
        if (state.rfind("0 ", 0) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A thread parked in the C library: it reads a pipe that nobody writes
// until the test lets it go.
class ParkedThread {
public:
    explicit ParkedThread(int depth = 0) {
        if (pipe(fds_) != 0) std::abort();
        thread_ = std::thread([this, depth] {
            tid_ = mach_thread_self();
            Descend(depth, fds_[0]);
        });
        while (tid_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WaitUntilInRead(tid_);
    }
    ~ParkedThread() {
        char go = 'g';
        if (write(fds_[1], &go, 1) != 1) std::abort();
        thread_.join();
        close(fds_[0]);
        close(fds_[1]);
    }

    __attribute__((noinline)) static void WaitOnPipe(int fd) {
        char c;
        while (read(fd, &c, 1) < 0) {
        }
        asm volatile("");  // keeps the call from becoming a jump
    }
    // depth frames of its own above WaitOnPipe.
    __attribute__((noinline)) static void Descend(int depth, int fd) {
        if (depth > 0) Descend(depth - 1, fd);
        else WaitOnPipe(fd);
        asm volatile("");
    }

private:
    std::atomic<thread_act_t> tid_{0};
    int fds_[2];
    std::thread thread_;
};

// The thread blocks of a crawl text, each from its "Thread N" line on.
std::vector<std::string> Blocks(const std::string& crawl) {
    std::vector<size_t> starts;
    for (size_t at = 0; at < crawl.size(); at = crawl.find('\n', at) + 1) {
        if (crawl.compare(at, 7, "Thread ") == 0) starts.push_back(at);
        if (crawl.find('\n', at) == std::string::npos) break;
    }
    std::vector<std::string> blocks;
    for (size_t i = 0; i < starts.size(); ++i)
        blocks.push_back(crawl.substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : crawl.size()) - starts[i]));
    return blocks;
}

// The frame lines "%3d 0x... TEXT" of a block, as their address and text.
std::vector<std::pair<uint64_t, std::string>> Frames(const std::string& block) {
    std::vector<std::pair<uint64_t, std::string>> frames;
    size_t start = block.find('\n') + 1;
    for (size_t end; (end = block.find('\n', start)) != std::string::npos && end > start; start = end + 1) {
        std::string line = block.substr(start, end - start);
        unsigned index = 0;
        unsigned long long address = 0;
        int textAt = 0;
        if (std::sscanf(line.c_str(), "%3u 0x%llx %n", &index, &address, &textAt) == 2 && textAt > 0)
            frames.emplace_back(address, line.substr(size_t(textAt)));
    }
    return frames;
}

std::string ImageOf(uint64_t address) {
    Dl_info info;
    return dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fname ? info.dli_fname : "";
}

__attribute__((noinline)) void ReportFromWorker() {
    ErrorReport(0x1, "Worker.cpp", 7, "three threads", 0, 1);
    asm volatile("");
}

std::string WriteTool(const std::string& name, const std::string& script) {
    std::string path = suite_test::ProcessSandbox().Path(name);
    suite_test::WriteFile(path, script);
    chmod(path.c_str(), 0755);
    return path;
}

// The main thread waits in the C library (a read) while a worker reports
// and a third thread is parked in a read of its own.
TEST(StackCrawl, ErrorReportShowsEveryThread) {
    ChildOutcome child = RunInChild([] {
        ParkedThread parked;
        int fds[2];
        if (pipe(fds) != 0) _exit(20);
        const thread_act_t mainThread = mach_thread_self();
        std::thread worker([&] {
            WaitUntilInRead(mainThread);
            ReportFromWorker();
            if (write(fds[1], "g", 1) != 1) _exit(21);
        });
        char c;
        if (read(fds[0], &c, 1) != 1) _exit(22);
        worker.join();
    });
    ASSERT_EQ(child.status, 0);
    std::string crawl = child.err.substr(child.err.find("-----\n") + 6);
    crawl.resize(crawl.rfind(std::string(57, '=') + "\n"));  // up to the closing rule
    std::vector<std::string> blocks = Blocks(crawl);
    ASSERT_EQ(blocks.size(), 3u) << crawl;
    EXPECT_EQ(blocks[0].substr(0, 10), "Thread 0 \n");
    EXPECT_EQ(blocks[1].substr(0, 10), "Thread 1 \n");
    EXPECT_EQ(blocks[2].substr(0, 19), "Thread 2 (Current)\n") << "the worker started last";
    for (const std::string& block : blocks) {
        EXPECT_EQ(block.substr(block.size() - 3), "\n\n\n");
        EXPECT_LE(Frames(block).size(), 40u);
    }

    auto mainFrames = Frames(blocks[0]);
    ASSERT_FALSE(mainFrames.empty()) << blocks[0];
    EXPECT_NE(ImageOf(mainFrames[0].first).find("libc.so"), std::string::npos) << blocks[0];
    bool reachesMain = false;
    for (const auto& frame : mainFrames) reachesMain |= frame.second.rfind("main + ", 0) == 0;
    EXPECT_TRUE(reachesMain) << blocks[0];

    EXPECT_NE(blocks[2].find(" crawl_test::ReportFromWorker() + "), std::string::npos) << blocks[2];
    EXPECT_NE(blocks[1].find(" crawl_test::ParkedThread::WaitOnPipe(int) + "), std::string::npos) << blocks[1];
}

TEST(StackCrawl, ListsAtMostTheRequestedFrames) {
    ChildOutcome child = RunInChild([] {
        ParkedThread deep(60);
        static char text[65536];
        DWORD last = StackCrawlAllThreads(text, sizeof text, 40);
        std::vector<std::string> blocks = Blocks(text);
        if (blocks.size() != 2) _exit(10);
        if (Frames(blocks[1]).size() != 40 || blocks[1].find("\n 39 0x") == std::string::npos) _exit(11);
        if (last != 40) _exit(12);
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

// A thread that never answers the stop (it blocks every signal) is listed
// without frames after a short wait.
TEST(StackCrawl, ThreadThatCannotStopIsListedWithoutFrames) {
    ChildOutcome child = RunInChild([] {
        std::atomic<bool> ready{false}, stop{false};
        std::thread deaf([&] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            ready = true;
            while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        static char text[16384];
        StackCrawlAllThreads(text, sizeof text, 40);
        stop = true;
        deaf.join();
        std::vector<std::string> blocks = Blocks(text);
        if (blocks.size() != 2 || blocks[1] != "Thread 1 \n\n\n\n") {
            fputs(text, stderr);
            _exit(10);
        }
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

TEST(StackCrawl, CutsTheTextToTheBuffer) {
    ChildOutcome child = RunInChild([] {
        ParkedThread parked;
        char text[200];
        std::memset(text, 'x', sizeof text);
        StackCrawlAllThreads(text, 100, 40);
        if (std::strlen(text) != 99 || std::strncmp(text, "Thread 0 (Current)\n  0 0x", 25) != 0) _exit(10);
        for (size_t i = 100; i < sizeof text; ++i)
            if (text[i] != 'x') _exit(11);
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

__attribute__((noinline)) int NamedFunction(int x) { return x * 3 + 1; }

TEST(SymbolizeAddress, NamesFunctionsWithOffsetsAndNothingElse) {
    ChildOutcome child = RunInChild([] {
        auto named = [](uint64_t address) {
            char text[1024];
            SymbolizeAddress(address, text, sizeof text);
            return std::string(text);
        };
        const uint64_t function = reinterpret_cast<uint64_t>(&NamedFunction);
        LoaderSegment segment;
        if (!LoaderFindSegment(function, &segment)) _exit(10);
        void* anonymous = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        struct Case {
            uint64_t address;
            std::string text;
        } cases[] = {
            {function, "crawl_test::NamedFunction(int) + 0"},
            {function + 3, "crawl_test::NamedFunction(int) + 3"},
            {0x10, "<unknown>"},
            {reinterpret_cast<uint64_t>(anonymous), "<unknown>"},
            {segment.loadAddress + segment.size - 1, "<unknown>"},  // the segment's end entry
        };
        for (const Case& c : cases) {
            std::string text = named(c.address);
            if (text != c.text) {
                fprintf(stderr, "%llx: got \"%s\", want \"%s\"\n", (unsigned long long)c.address, text.c_str(),
                        c.text.c_str());
                _exit(11);
            }
        }
        char small[12];
        SymbolizeAddress(function, small, sizeof small);
        if (std::string(small) != "crawl_test:") _exit(12);
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

// Without a working tool the names stay mangled, and the crawl does not wait
// for a tool that never answers.
TEST(SymbolizeAddress, KeepsMangledNamesWithoutADemangler) {
    std::string hanging = WriteTool("hanging-filter", "#!/bin/sh\nexec sleep 30\n");
    for (std::string tool : {std::string("/nonexistent/c++filt"), hanging}) {
        ChildOutcome child = RunInChild([&] {
            DemanglerSetToolPath(tool.c_str());
            ParkedThread parked;
            auto started = std::chrono::steady_clock::now();
            static char text[16384];
            StackCrawlAllThreads(text, sizeof text, 40);
            auto took = std::chrono::steady_clock::now() - started;
            if (!std::strstr(text, "_ZN10crawl_test12ParkedThread10WaitOnPipeEi + ")) {
                fputs(text, stderr);
                _exit(10);
            }
            if (took > std::chrono::seconds(2)) _exit(11);
            if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) _exit(12);  // the tool was reaped
        });
        EXPECT_EQ(child.status, 0) << tool << "\n" << child.err;
    }
}

// A tool that answers once and ends: its answer is used, the next lookup
// finds it gone and keeps the mangled name, and the one after starts it again.
TEST(SymbolizeAddress, RestartsAFailedDemangler) {
    std::string once = WriteTool("answer-once", "#!/bin/sh\nread line\necho \"demangled $line\"\n");
    ChildOutcome child = RunInChild([&] {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the channel's messages, to be seen
        DemanglerSetToolPath(once.c_str());
        const uint64_t function = reinterpret_cast<uint64_t>(&NamedFunction);
        std::vector<std::string> texts;
        for (int i = 1; i <= 3; ++i) {  // a new text each time: answers are remembered
            char text[1024];
            SymbolizeAddress(function + uint64_t(i), text, sizeof text);
            texts.push_back(text);
        }
        if (texts[0] != "demangled _ZN10crawl_test13NamedFunctionEi + 1") _exit(10);
        if (texts[1] != "_ZN10crawl_test13NamedFunctionEi + 2") _exit(11);
        if (texts[2] != "demangled _ZN10crawl_test13NamedFunctionEi + 3") _exit(12);
    });
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err, "System_StackCrawl::ReadLine: *** unable to read from file descriptor\n");
}

// The channel's line reads and writes on plain pipes.
TEST(DemanglerChannel, ReadsAndWritesWholeLines) {
    ChildOutcome child = RunInChild([] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        struct Case {
            std::string sent;
            DWORD size;
            BOOL result;
            std::string read;
        } cases[] = {
            {"name + 12\nnext", 64, TRUE, "name + 12\n"},
            {"abcdef\n", 5, TRUE, "abc\n"},            // the buffer fills first
            {std::string("ab\0c\n", 5), 64, FALSE, "ab"},  // a zero byte is no text
            {"no newline", 64, FALSE, "no newline"},        // the writer closed
        };
        for (const Case& c : cases) {
            int fds[2];
            if (pipe(fds) != 0) _exit(20);
            if (write(fds[1], c.sent.data(), c.sent.size()) != ssize_t(c.sent.size())) _exit(21);
            close(fds[1]);
            char buffer[64];
            if (System_StackCrawl::ReadLine(fds[0], buffer, c.size) != c.result || buffer != c.read) _exit(22);
            close(fds[0]);
        }
        int fds[2];
        if (pipe(fds) != 0) _exit(20);
        if (!System_StackCrawl::WriteLine(fds[1], "line\n") || System_StackCrawl::WriteLine(fds[0], "x")) _exit(23);
        if (System_StackCrawl::CreatePseudoTTY("/nonexistent/tool") != -1) _exit(24);
    });
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err,
              "System_StackCrawl::ReadLine: *** unable to read from file descriptor\n"
              "System_StackCrawl::ReadLine: *** unable to read from file descriptor\n"
              "System_StackCrawl::WriteLine: *** unable to write to file descriptor\n");
}

// A report that another thread asks for while a crawl runs (here stretched by
// a slow demangler) is dropped whole: its site stays free for later.
TEST(StackCrawl, ReportsFromOtherThreadsDuringACrawlAreDropped) {
    std::string mark = suite_test::ProcessSandbox().Path("crawl-started");
    std::string slow = WriteTool("slow-filter", "#!/bin/sh\ntouch \"$MARK\"\nwhile read l; do sleep 0.02; echo \"$l\"; done\n");
    ChildOutcome child = RunInChild([&] {
        DemanglerSetToolPath(slow.c_str());
        std::thread other([&] {
            while (access(mark.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ErrorReport(0x2, "Other.cpp", 2, "during the crawl", 0, 1);
        });
        ErrorReport(0x1, "First.cpp", 1, "first", 0, 1);
        other.join();
        ErrorReport(0x2, "Other.cpp", 2, "after the crawl", 0, 1);
    }, {{"MARK", mark}});
    ASSERT_EQ(child.status, 0);
    size_t first = child.err.find(" File:        First.cpp");
    size_t after = child.err.find(" Assertion:   after the crawl");
    EXPECT_EQ(child.err.find("during the crawl"), std::string::npos) << child.err;
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    std::string firstBlock = child.err.substr(first, after - first);
    EXPECT_EQ(firstBlock.find("Assertion Failed!"), firstBlock.rfind("Assertion Failed!")) << "one header between";
}

}  // namespace crawl_test
