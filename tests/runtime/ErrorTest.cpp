/*
 * Checks the error reporter, the fatal error alert and ExitProcess by running each call in a child
 * process and comparing what it leaves behind. Reports are read from the child's error output,
 * alerts from a log file named in its environment, and endings from its exit status. Report tests
 * depend on a table of sites already reported, which is why one child never serves two cases. The
 * stack crawl hook is replaced or removed where its text would get in the way.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/Error.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/sandbox.h"

using suite_test::ChildOutcome;
using suite_test::MaskReportTime;
using suite_test::RunInChild;

namespace {

const std::string kRule = "=========================================================\n";
const std::string kDivider = "---------------------------------------------------------\n";

// The site table lives for the whole process, so every report runs in a
// fresh child; a body that sees a wrong result exits with this status.
constexpr int kWrongResult = 99;

// A GoogleTest failure inside the child would not reach the parent, so a wrong result becomes an
// exit status. TRUE is expected even when nothing is printed, as for a repeated site or a full
// table.
void ReportOrFail(DWORD code, const char* source, int32_t line, const char* text) {
    if (ErrorReport(code, source, line, text, 0, 1) != TRUE) _exit(kWrongResult);
}

size_t CountOf(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

TEST(ErrorReport, WritesTheExactText) {
    // The line argument also picks the form: REPORT_LINE_EXCEPTION gives the exception heading,
    // prints the source as the exception and leaves out the line, while REPORT_LINE_ARCHIVE prints
    // as an ordinary line, -4. KERR_NO_CODE drops the error code line, other codes are padded to
    // eight digits, and null texts become (unknown).
    struct Case {
        const char* name;
        DWORD code;
        const char* source;
        int32_t line;
        const char* text;
        std::string body;  // between the opening rule and the divider
    } cases[] = {
        {"assertion with code", 0x85100083, "Archive.cpp", 42, "sector count",
         "Assertion Failed!\n\n App:         Grimward III\n File:        Archive.cpp\n Line:        42\n"
         " Error Code:  0x85100083\n Time: <now>\n\n Assertion:   sector count\n\n"},
        {"assertion without code", KERR_NO_CODE, "Memory.cpp", -1, "x != 0",
         "Assertion Failed!\n\n App:         Grimward III\n File:        Memory.cpp\n Line:        -1\n"
         " Time: <now>\n\n Assertion:   x != 0\n\n"},
        {"exception with code", 0x8, "OutOfMemory", REPORT_LINE_EXCEPTION, "no room",
         "Exception Raised!\n\n App:         Grimward III\n Exception:   OutOfMemory\n"
         " Error Code:  0x00000008\n Time: <now>\n\n Error:       no room\n\n"},
        {"exception without code", KERR_NO_CODE, "Abort", REPORT_LINE_EXCEPTION, "stop",
         "Exception Raised!\n\n App:         Grimward III\n Exception:   Abort\n Time: <now>\n\n"
         " Error:       stop\n\n"},
        {"absent source and text", 0x2, nullptr, REPORT_LINE_ARCHIVE, nullptr,
         "Assertion Failed!\n\n App:         Grimward III\n File:        (unknown)\n Line:        -4\n"
         " Error Code:  0x00000002\n Time: <now>\n\n Assertion:   (unknown)\n\n"},
    };
    for (const Case& c : cases) {
        ChildOutcome child = RunInChild([&] {
            ErrorSetStackCrawlHook(nullptr);  // the crawl's own text is checked with the crawl
            ReportOrFail(c.code, c.source, c.line, c.text);
        });
        EXPECT_EQ(child.status, 0) << c.name;
        // With the hook removed, nothing stands between the divider and the closing rule. The
        // masked time makes the rest comparable byte for byte.
        EXPECT_EQ(MaskReportTime(child.err), "\n" + kRule + c.body + kDivider + kRule) << c.name;
    }
}

TEST(ErrorReport, ReportsEachSiteOnceByIdentity) {
    ChildOutcome child = RunInChild([] {
        // Two named arrays are two objects with different addresses. Two equal literals would not
        // do, since the compiler may merge them into one.
        static const char source[] = "Cipher.cpp";
        static char sameTextElsewhere[] = "Cipher.cpp";
        ReportOrFail(0x1, source, 7, "first");
        ReportOrFail(0x1, source, 7, "repeated site");
        ReportOrFail(0x1, source, 8, "other line");
        ReportOrFail(0x1, sameTextElsewhere, 7, "other text object");
    });
    EXPECT_EQ(child.status, 0);
    // The first report, the other line and the other text object print; the repeated pair of
    // address and line does not.
    EXPECT_EQ(CountOf(child.err, "Assertion Failed!"), 3u);
    EXPECT_EQ(child.err.find("repeated site"), std::string::npos);
    EXPECT_NE(child.err.find("other line"), std::string::npos);
    EXPECT_NE(child.err.find("other text object"), std::string::npos);
}

// A report without a source is one site too: repeating it prints nothing, and
// it takes its place among the ten.
TEST(ErrorReport, ReportWithoutSourceIsOneSite) {
    ChildOutcome child = RunInChild([] {
        ReportOrFail(0x1, nullptr, 3, "no source");
        ReportOrFail(0x1, nullptr, 3, "no source again");
        for (int32_t line = 1; line <= REPORT_SITE_COUNT; ++line) ReportOrFail(0x1, "Site.cpp", line, "site");
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(CountOf(child.err, "Assertion Failed!"), size_t(REPORT_SITE_COUNT));
    EXPECT_EQ(child.err.find("no source again"), std::string::npos);
    EXPECT_EQ(child.err.find(" Line:        10\n"), std::string::npos);
}

TEST(ErrorReport, StopsAfterTenSites) {
    ChildOutcome child = RunInChild([] {
        for (int32_t line = 1; line <= REPORT_SITE_COUNT + 1; ++line) ReportOrFail(0x1, "Site.cpp", line, "site");
        // The table is full by now, so this prints nothing whether or not the compiler merges this
        // literal with the one in the loop.
        ReportOrFail(0x1, "Site.cpp", 1, "site");
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(CountOf(child.err, "Assertion Failed!"), size_t(REPORT_SITE_COUNT));
    EXPECT_NE(child.err.find(" Line:        10\n"), std::string::npos);
    EXPECT_EQ(child.err.find(" Line:        11\n"), std::string::npos);
}

// A report asked for while one is being written (here from inside the stack
// crawl) is dropped; the crawl text lands between the divider and the rule.
TEST(ErrorReport, CarriesTheCrawlTextAndDoesNotRecurse) {
    ChildOutcome child = RunInChild([] {
        // Runs while the outer report is being written. The inner call has to return TRUE although
        // it is dropped, and it must not wait for the outer one, which cannot finish before this
        // hook returns.
        ErrorSetStackCrawlHook([](char* buffer, DWORD size, DWORD maxFrames) {
            if (ErrorReport(0x1, "Inner.cpp", 1, "inner", 0, 1) != TRUE) _exit(kWrongResult);
            snprintf(buffer, size, "Thread 0 (Current)\n  0 0x%08x frames %u\n\n\n\n", 0x1234u, maxFrames);
        });
        ReportOrFail(0x1, "Outer.cpp", 2, "outer");
        // The inner site was never claimed, so it still reports later.
        ErrorSetStackCrawlHook(nullptr);
        ReportOrFail(0x1, "Inner.cpp", 1, "inner later");
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(CountOf(child.err, "Assertion Failed!"), 2u);
    // The 40 is the frame limit that the reporter handed to the hook, and 0x1234 appears padded to
    // eight digits by the hook's own format.
    EXPECT_NE(child.err.find(kDivider + "Thread 0 (Current)\n  0 0x00001234 frames 40\n\n\n\n" + kRule),
              std::string::npos);
    EXPECT_NE(child.err.find("inner later"), std::string::npos);
}

TEST(ErrorReport, AssertionMacrosNameTheFileAndExpression) {
    // The failing assertion stands four lines further down. Adding or removing a line in between,
    // even a comment, means changing this number too.
    const int32_t failingLine = __LINE__ + 4;
    ChildOutcome child = RunInChild([] {
        int two = 2;
        KORVEX_ASSERT(two == 2);  // holds: no report
        KORVEX_ASSERT_CODE(two + 1 == 4, 0x85100083);
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(CountOf(child.err, "Assertion Failed!"), 1u);
    // The file is expected as a bare name without folders, followed at once by the line and the
    // code.
    EXPECT_NE(child.err.find(" File:        ErrorTest.cpp\n Line:        " + std::to_string(failingLine) +
                             "\n Error Code:  0x85100083\n"),
              std::string::npos)
        << child.err;
    EXPECT_NE(child.err.find(" Assertion:   two + 1 == 4\n"), std::string::npos);
}

TEST(ErrorReport, TimeLineNamesTheZone) {
    for (const char* zone : {"UTC", "CET", "NZST"}) {
        // In a TZ value the sign counts westward, so "CET-1" lies one hour east of UTC. Only the
        // zone's name is checked, not its offset.
        std::string tz = std::string(zone) + (zone == std::string("UTC") ? "0" : "-1");
        ChildOutcome child = RunInChild([] { ReportOrFail(0x1, "Clock.cpp", 1, "tick"); }, {{"TZ", tz}});
        size_t line = child.err.find(" Time:        ");
        ASSERT_NE(line, std::string::npos) << child.err;
        std::string timeLine = child.err.substr(line, child.err.find('\n', line) - line);
        // The zone is whatever follows the last space of the time line.
        EXPECT_EQ(timeLine.substr(timeLine.rfind(' ') + 1), zone) << timeLine;
    }
}

// All tests of this fixture use one log path, so SetUp removes what an earlier test left. Log()
// gives an empty string when there is no file, which is how a child that showed no alert looks.
class FatalErrorTest : public testing::Test {
protected:
    std::string logPath = suite_test::ProcessSandbox().Path("alerts.jsonl");
    void SetUp() override { unlink(logPath.c_str()); }
    std::string Log() { return access(logPath.c_str(), F_OK) == 0 ? suite_test::ReadFile(logPath) : ""; }
};

TEST_F(FatalErrorTest, ShowsTheMessageAndEnds) {
    ChildOutcome child = RunInChild([] { FatalError("couldn't find %s %d", "instance", 3); },
                                    {{"MACPLATFORM_ALERT_LOG", logPath}});
    // A body that returned would end the child with 0, as in the tests above, so 255 shows that
    // FatalError ended the process itself.
    EXPECT_EQ(child.status, 255);
    EXPECT_EQ(Log(), "{\"title\":\"Fatal Error\",\"message\":\"couldn't find instance 3\",\"buttons\":[\"OK\"]}\n");
    EXPECT_NE(child.err.find("Fatal Error"), std::string::npos);
}

TEST_F(FatalErrorTest, CutsTheMessageTo255Characters) {
    // Passed through %s, so the limit applies to the formatted message and not to the format: of
    // 300 characters 255 reach the alert.
    std::string longMessage(300, 'm');
    ChildOutcome child = RunInChild([&] { FatalError("%s", longMessage.c_str()); },
                                    {{"MACPLATFORM_ALERT_LOG", logPath}});
    EXPECT_EQ(child.status, 255);
    EXPECT_EQ(Log(), "{\"title\":\"Fatal Error\",\"message\":\"" + std::string(255, 'm') + "\",\"buttons\":[\"OK\"]}\n");
}

TEST_F(FatalErrorTest, SuppressedAlertsShowNothing) {
    // Suppression counts: two raises and one lower leave one in force and the message stays
    // hidden, while one raise and one lower leave none and it is shown.
    struct Case {
        const char* name;
        int raises;
        int lowers;
        bool shown;
    } cases[] = {
        {"after shutdown began", 1, 0, false},
        {"raised twice, lowered once", 2, 1, false},
        {"raised and lowered again", 1, 1, true},
    };
    for (const Case& c : cases) {
        // SetUp cleared the log only before the first row. Without this, a message shown in one
        // row could be found again in the next.
        unlink(logPath.c_str());
        ChildOutcome child = RunInChild([&] {
            for (int i = 0; i < c.raises; ++i) FatalAlertsSuppress(TRUE);
            for (int i = 0; i < c.lowers; ++i) FatalAlertsSuppress(FALSE);
            FatalError("bad case in CloseHandle");
        }, {{"MACPLATFORM_ALERT_LOG", logPath}});
        // Suppression hides only the message; the process still ends with 255.
        EXPECT_EQ(child.status, 255) << c.name;
        EXPECT_EQ(Log().find("bad case in CloseHandle") != std::string::npos, c.shown) << c.name;
        EXPECT_EQ(child.err.find("bad case in CloseHandle") != std::string::npos, c.shown) << c.name;
    }
}

TEST(ExitProcess, EndsWithTheCodeAndSkipsExitHandlers) {
    ChildOutcome child = RunInChild([] {
        // Registered inside the child, so the handler cannot run when the test program itself
        // exits.
        std::atexit([] { fputs("exit handler ran\n", stderr); });
        ExitProcess(3);
    });
    EXPECT_EQ(child.status, 3);
    EXPECT_EQ(child.err.find("exit handler ran"), std::string::npos);
}

}  // namespace
