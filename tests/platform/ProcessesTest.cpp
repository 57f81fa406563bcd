// The Process Manager against real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process/Processes.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/SystemCallFault.h"
#include "tests/support/sandbox.h"

using namespace platform_test;

// Spawns real children from copies of /bin/sleep and checks what the process calls report about
// them and about the test program itself. A test with a child copies the program into a fresh
// folder, starts it, waits until /proc shows the copy as the child's image, and only then queries
// it. Asking earlier could find the image of the test program. Stopping a child also reaps it, so
// the checks that follow can expect its process number to be gone.
extern char** environ;

namespace {

// The name is a Pascal string, so its first byte is the length: for "Grim3" six bytes are
// compared, the 5 and the text. Names of different length differ in that first byte, and bytes
// behind the name in the array don't count.
bool SameSpec(const FSSpec& a, const FSSpec& b) {
    return a.vRefNum == b.vRefNum && a.parID == b.parID && memcmp(a.name, b.name, size_t(a.name[0]) + 1) == 0;
}

// Walks the process list comparing application FSSpecs. A process that ends
// during the walk is passed over: other tests start and end processes meanwhile.
bool RunningFrom(const FSSpec& executable) {
    // The walk starts from kNoProcess, and each call moves psn on to the next process until the
    // result is no longer noErr.
    ProcessSerialNumber psn{0, kNoProcess};
    while (GetNextProcess(&psn) == noErr) {
        // Both records are made anew for each process, so nothing from the one before can take
        // part in the comparison.
        FSSpec spec{};
        ProcessInfoRec info{};
        info.processInfoLength = 60;
        info.processAppSpec = &spec;
        if (GetProcessInformation(&psn, &info) != noErr) continue;
        if (SameSpec(spec, executable)) return true;
    }
    return false;
}

// The mode has to be set after the write, since posix_spawn can't run a file without execute
// permission. A failing ASSERT here leaves only this helper, and the calling test goes on.
void CopyExecutable(const std::string& from, const std::string& to) {
    suite_test::WriteFile(to, suite_test::ReadFile(from));
    ASSERT_EQ(0, chmod(to.c_str(), 0755));
}

// posix_spawn returns the error number itself, so 0 means success. The tests pass "30", which
// keeps sleep alive for 30 seconds, long enough for their checks.
pid_t Start(const std::string& program, const char* argument) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
    EXPECT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ));
    return pid;
}

// SIGKILL alone would leave a zombie that still has its entry in /proc. waitpid blocks until the
// child is dead and reaped, so the process is gone on return.
void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Waits until the child runs its own image, not the one it was forked from.
void WaitForImage(pid_t pid, const std::string& executable) {
    // Up to 500 looks 10 ms apart, about five seconds. Running out of time is not reported here;
    // the caller's own checks show it.
    for (int i = 0; i < 500; ++i) {
        char link[PATH_MAX] = {};
        // readlink adds no terminator. The zeroed buffer and the byte held back keep the link a C
        // string.
        const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0 && executable == link) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(Processes, RunningChildIsFoundByItsExecutableOnly) {
    const std::string folder = FreshFolder("procs");
    suite_test::MakeDirs(folder + "/here");
    suite_test::MakeDirs(folder + "/elsewhere");
    CopyExecutable("/bin/sleep", folder + "/here/Grim3");
    CopyExecutable("/bin/sleep", folder + "/elsewhere/Grim3");
    FSSpec here{}, elsewhere{};
    ASSERT_EQ(noErr, SpecOfPath(folder + "/here/Grim3", &here));
    ASSERT_EQ(noErr, SpecOfPath(folder + "/elsewhere/Grim3", &elsewhere));
    // Taken before any child is started, this shows that a file merely lying at the path doesn't
    // count as running.
    EXPECT_FALSE(RunningFrom(here));

    const pid_t child = Start(folder + "/elsewhere/Grim3", "30");
    WaitForImage(child, folder + "/elsewhere/Grim3");
    EXPECT_FALSE(RunningFrom(here));  // a copy elsewhere is another program
    EXPECT_TRUE(RunningFrom(elsewhere));

    ProcessSerialNumber psn{};
    ASSERT_EQ(noErr, GetProcessForPID(child, &psn));
    Str255 name{};
    ProcessInfoRec info{};
    info.processInfoLength = 60;
    info.processName = name;
    ASSERT_EQ(noErr, GetProcessInformation(&psn, &info));
    // name[0] holds the length, 5 here, and the text starts at name + 1.
    EXPECT_EQ("Grim3", std::string(reinterpret_cast<char*>(name + 1), name[0]));
    EXPECT_EQ(FourCC("APPL"), info.processType);
    ProcessSerialNumber self{};
    ASSERT_EQ(noErr, GetCurrentProcess(&self));
    Boolean same = 0;
    // The test program spawned the child, so it has to be the launcher. The return value tells
    // whether the comparison worked, and the answer itself is in same.
    ASSERT_EQ(noErr, SameProcess(&info.processLauncher, &self, &same));
    EXPECT_TRUE(same);

    Stop(child);
    EXPECT_FALSE(RunningFrom(elsewhere));
    // psn was taken while the child lived, so a number kept past the end of its process gives
    // procNotFound.
    EXPECT_EQ(procNotFound, GetProcessInformation(&psn, &info));
}

TEST(Processes, AProcessThatEndsWhileItIsReadIsPassedOver) {
    ProcessSerialNumber self{};
    ASSERT_EQ(noErr, GetCurrentProcess(&self));
    ProcessInfoRec info{};
    info.processInfoLength = 60;
    // What a read of /proc/PID/stat gives once the process has gone.
    {
        // The block bounds the fault. The same call on the same process works again after it, so
        // the error comes from the failed read and not from the process number. RunningFrom
        // depends on getting an error here to pass such a process over.
        suite_test::ScopedSystemCallFault fault(platform_sys::SystemCall::Read, 1, ESRCH, 1000);
        EXPECT_EQ(procNotFound, GetProcessInformation(&self, &info));
    }
    EXPECT_EQ(noErr, GetProcessInformation(&self, &info));
}

TEST(Processes, BundleLocationAndSignatureOfABundledProcess) {
    const std::string app = FreshFolder("Title.app");
    suite_test::MakeDirs(app + "/Contents/MacOS");
    suite_test::WriteFile(app + "/Contents/Info.plist",
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          "<key>CFBundleSignature</key><string>Grm3</string></dict></plist>");
    CopyExecutable("/bin/sleep", app + "/Contents/MacOS/Title");
    const pid_t child = Start(app + "/Contents/MacOS/Title", "30");
    WaitForImage(child, app + "/Contents/MacOS/Title");
    ProcessSerialNumber psn{};
    ASSERT_EQ(noErr, GetProcessForPID(child, &psn));

    FSRef location;
    ASSERT_EQ(noErr, GetProcessBundleLocation(&psn, &location));
    char path[PATH_MAX];
    ASSERT_EQ(noErr, FSRefMakePath(&location, reinterpret_cast<UInt8*>(path), sizeof path));
    // The location is the .app folder, three levels above the executable that was started.
    EXPECT_EQ(app, path);
    ProcessInfoRec info{};
    info.processInfoLength = 60;
    ASSERT_EQ(noErr, GetProcessInformation(&psn, &info));
    EXPECT_EQ(FourCC("Grm3"), info.processSignature);
    Stop(child);

    // The test program itself lies in no bundle: its location is its executable.
    ProcessSerialNumber self{};
    ASSERT_EQ(noErr, GetCurrentProcess(&self));
    ASSERT_EQ(noErr, GetProcessBundleLocation(&self, &location));
    ASSERT_EQ(noErr, FSRefMakePath(&location, reinterpret_cast<UInt8*>(path), sizeof path));
    char exe[PATH_MAX];
    // realpath resolves the /proc link, so two real paths are compared.
    EXPECT_STREQ(realpath("/proc/self/exe", exe), path);
    info.processAppSpec = nullptr;
    ASSERT_EQ(noErr, GetProcessInformation(&self, &info));
    EXPECT_EQ(FourCC("????"), info.processSignature);
}

TEST(Processes, EnumerationEndsAndBadArgumentsFail) {
    ProcessSerialNumber psn{0, kNoProcess};
    int count = 0;
    bool sawSelf = false;
    ProcessSerialNumber self{};
    ASSERT_EQ(noErr, GetCurrentProcess(&self));
    // The limit keeps a walk that doesn't end from hanging the test.
    while (GetNextProcess(&psn) == noErr && count < 100000) {
        ++count;
        sawSelf = sawSelf || (psn.highLongOfPSN == self.highLongOfPSN && psn.lowLongOfPSN == self.lowLongOfPSN);
    }
    EXPECT_TRUE(sawSelf);
    // A finished walk leaves psn at kNoProcess, the value it started from.
    EXPECT_EQ(kNoProcess, psn.lowLongOfPSN);

    ProcessInfoRec info{};
    info.processInfoLength = 40;  // too short for the fields callers read
    EXPECT_EQ(paramErr, GetProcessInformation(&self, &info));
    ProcessSerialNumber bogus{77, 77};
    EXPECT_EQ(paramErr, GetNextProcess(&bogus));
    info.processInfoLength = 60;
    // kCurrentProcess stands for the caller. The record that comes back holds the real number, the
    // same one GetCurrentProcess gave.
    ProcessSerialNumber current{0, kCurrentProcess};
    EXPECT_EQ(noErr, GetProcessInformation(&current, &info));
    EXPECT_EQ(self.lowLongOfPSN, info.processNumber.lowLongOfPSN);
}

}  // namespace
