// The leak report and the library's exit-time shutdown. Each case runs in a
// child process: the report switch is read once per process, and the shutdown
// runs when the process ends.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Win32/Events.h"
#include "runtime/Error.h"
#include "runtime/LeakReport.h"
#include "runtime/Library.h"
#include "runtime/Preferences.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ReadThread.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/sandbox.h"

namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

const char* const kLinePrefix = "Korvex Error : handle never released -- ";

void SetDebugMemory(int32_t value) {
    if (!PrefWriteNumber("Internal", "Debug Memory", 0, value)) std::abort();
}

TEST(LeakReport, PrintsOnlyWhenSwitchedOn) {
    EXPECT_EXIT(
        {
            LeakReport("HKFILE", "config.txt");
            std::exit(0);
        },
        testing::ExitedWithCode(0), Not(HasSubstr(kLinePrefix)));
    EXPECT_EXIT(
        {
            SetDebugMemory(0);
            LeakReport("HKFILE", "config.txt");
            std::exit(0);
        },
        testing::ExitedWithCode(0), Not(HasSubstr(kLinePrefix)));
    EXPECT_EXIT(
        {
            SetDebugMemory(1);
            LeakReport("HKFILE", "config.txt");
            LeakReport("HKARCHIVE", "");
            LeakReport("HPROFILE", nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        HasSubstr(std::string(kLinePrefix) + "HKFILE (config.txt)\n" + kLinePrefix + "HKARCHIVE\n" +
                  kLinePrefix + "HPROFILE\n"));
}

TEST(LeakReport, SwitchIsReadOnceAtTheFirstReport) {
    EXPECT_EXIT(
        {
            SetDebugMemory(1);
            LeakReport("FIRST", nullptr);
            SetDebugMemory(0);
            LeakReport("SECOND", nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        AllOf(HasSubstr(std::string(kLinePrefix) + "FIRST\n"), HasSubstr(std::string(kLinePrefix) + "SECOND\n")));
}

TEST(LibraryShutdown, ReportsArchivesAndFilesLeftOpenAtExit) {
    std::string archive =
        archive_test::WriteArchive("a2data.kvx", {archive_test::Entry("data\\local\\use", archive_test::Bytes("\x02"))});
    for (int32_t debugMemory : {0, 1}) {
        SCOPED_TRACE(debugMemory);
        std::string fileLine = std::string(kLinePrefix) + "HKFILE (data\\local\\use)";
        std::string archiveLine = std::string(kLinePrefix) + "HKARCHIVE (";
        testing::Matcher<const std::string&> matcher =
            debugMemory ? testing::Matcher<const std::string&>(AllOf(HasSubstr(fileLine), HasSubstr(archiveLine)))
                        : testing::Matcher<const std::string&>(
                              AllOf(Not(HasSubstr(fileLine)), Not(HasSubstr(archiveLine))));
        // Written here, not in the child: the child's own sandbox is gone by the time its
        // exit handlers run, and its environment then points at this process's sandbox.
        SetDebugMemory(debugMemory);
        EXPECT_EXIT(
            {
                HKARCHIVE handle = nullptr;
                HKFILE file = nullptr;
                if (!ArchiveOpen(archive.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &handle, nullptr, 0)) std::abort();
                if (!ArchiveFileOpen("data\\local\\use", &file)) std::abort();
                std::exit(0);  // the exit handler shuts the library down
            },
            testing::ExitedWithCode(0), matcher);
    }
}

TEST(LibraryShutdown, FatalErrorsFromThenOnShowNoAlert) {
    // A forked child (no other thread runs here yet) writes the log this process reads;
    // a re-executed one would make its own sandbox and log there.
    testing::GTEST_FLAG(death_test_style) = "fast";
    for (bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown ? "after shutdown" : "before shutdown");
        std::string alertLog = archive_test::TempPath("alerts.log");
        EXPECT_EXIT(
            {
                setenv("MACPLATFORM_ALERT_LOG", alertLog.c_str(), 1);
                if (shutDown) LibraryShutdown();
                FatalError("failing %s", "late");
            },
            testing::ExitedWithCode(255), "");
        std::string log = std::filesystem::exists(alertLog) ? suite_test::ReadFile(alertLog) : "";
        EXPECT_EQ(log.find("failing late") != std::string::npos, !shutDown) << log;
    }
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
}

// A reader that does not let go of its file makes the archive shutdown leave
// its module standing; the layer below then stays too, so that the events and
// locks still in use are not freed under their users.
TEST(LibraryShutdown, ReaderThatHoldsOnKeepsTheLayer) {
    std::string archive = archive_test::WriteArchive("held.kvx", {archive_test::Entry("a.txt", archive_test::Prose(4096, 3))});
    EXPECT_EXIT(
        {
            HKARCHIVE handle = nullptr;
            HKFILE file = nullptr;
            if (!ArchiveOpen(archive.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &handle, nullptr, 0)) std::abort();
            if (!ArchiveFileOpen("a.txt", &file)) std::abort();
            char head[16];
            if (!ArchiveFileRead(file, head, sizeof head, nullptr, nullptr)) std::abort();  // starts the read thread
            ReadThreadWaiterEnter();  // as a woken reader that has not left yet
            HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
            std::thread waiter([&] { WaitForSingleObject(event, INFINITE); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            LibraryShutdown();
            if (!ArchiveShutdownLeftRunning()) _exit(3);
            if (!SetEvent(event)) _exit(1);
            waiter.join();
            // The module is left standing on purpose, so the thread sanitizer's
            // exit check would call its read thread leaked: end past that check.
            syscall(SYS_exit_group, 0);
        },
        testing::ExitedWithCode(0), "");
}

// A program that shut the library down itself is shut down once: a second
// run (the exit handler's) would raise the alert suppression again.
TEST(LibraryShutdown, RunsOnce) {
    testing::GTEST_FLAG(death_test_style) = "fast";
    std::string alertLog = archive_test::TempPath("once.log");
    EXPECT_EXIT(
        {
            setenv("MACPLATFORM_ALERT_LOG", alertLog.c_str(), 1);
            LibraryStartup();  // already run at program load: nothing happens
            LibraryShutdown();
            LibraryShutdown();
            FatalAlertsSuppress(FALSE);
            FatalError("shown again");
        },
        testing::ExitedWithCode(255), "");
    std::string log = std::filesystem::exists(alertLog) ? suite_test::ReadFile(alertLog) : "";
    EXPECT_NE(log.find("shown again"), std::string::npos) << log;
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
}

}  // namespace
