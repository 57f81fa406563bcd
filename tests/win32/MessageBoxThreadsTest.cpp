// A message box asked for on another thread: shown on the main thread while
// that runs its event loop, and on the calling thread when it runs none. The
// box is presented on a terminal-less pipe; the thread that reads the answer
// from it is the one that presents the box.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Win32/MessageBox.h"
#include "platform/alerts/EventLoop.h"
#include "tests/support/sandbox.h"

namespace {

using suite_test::ReadUntil;

struct Child {
    pid_t pid = -1;
    int input = -1;  // the child's standard input
    int err = -1;    // the child's standard error
};

[[noreturn]] void WorkerAsksMainAnswers(bool mainRunsLoop) {
    std::atomic<int> result{-1};
    std::thread worker([&result] { result = MessageBox(0, "Asked from a worker", "Question", MB_YESNO); });
    if (mainRunsLoop)
        while (result < 0) RunCurrentEventLoop(0.01);
    worker.join();  // without a loop the main thread only waits
    _exit(result);
}

Child StartChild(bool mainRunsLoop) {
    int in[2], err[2];
    Child child;
    if (pipe(in) != 0 || pipe(err) != 0) return child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(in[1]);
        close(err[0]);
        setenv("MACPLATFORM_ALERT_PRESENTER", "terminal", 1);
        unsetenv("MACPLATFORM_ALERT_ANSWERS");
        alarm(60);
        WorkerAsksMainAnswers(mainRunsLoop);
    }
    close(in[0]);
    close(err[1]);
    child.input = in[1];
    child.err = err[0];
    return child;
}

// The thread of `pid` that is blocked reading its standard input, or 0.
pid_t ThreadReadingInput(pid_t pid) {
    for (int tries = 0; tries < 200; ++tries) {
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir) return 0;
        pid_t found = 0;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream syscall(tasks + "/" + entry->d_name + "/syscall");
            std::string number, firstArgument;
            if (syscall >> number >> firstArgument && number == "0" && firstArgument == "0x0")
                found = pid_t(std::atoi(entry->d_name));
        }
        closedir(dir);
        if (found) return found;
        usleep(10 * 1000);
    }
    return 0;
}

TEST(MessageBoxFromAnotherThread, IsPresentedByTheMainThreadOrByItselfWithoutALoop) {
    for (bool mainRunsLoop : {true, false}) {
        Child child = StartChild(mainRunsLoop);
        ASSERT_GT(child.pid, 0);
        std::string seen;
        ASSERT_TRUE(ReadUntil(child.err, "]: ", seen)) << seen;
        EXPECT_NE(seen.find("Question\nAsked from a worker\n"), std::string::npos) << seen;
        pid_t reader = ThreadReadingInput(child.pid);
        ASSERT_NE(reader, 0);
        if (mainRunsLoop) EXPECT_EQ(reader, child.pid) << "the main thread presents";
        else EXPECT_NE(reader, child.pid) << "the asking thread presents";
        ASSERT_EQ(write(child.input, "2\n", 2), 2);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        close(child.input);
        close(child.err);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), IDNO) << (mainRunsLoop ? "with" : "without") << " a loop";
    }
}

}  // namespace
