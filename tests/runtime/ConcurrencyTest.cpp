/*
 * Calls the error reporter and the alert functions from several threads at once and checks that
 * their output stays whole. Each test runs its threads in a child process and joins them there;
 * the parent sees only the exit status, the captured error output and the alert log. Both also
 * look for the name ThreadSanitizer in the error output, so in a build with that tool a reported
 * data race fails the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/alerts/Alerts.h"
#include "runtime/Error.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/sandbox.h"

using suite_test::ChildOutcome;
using suite_test::RunInChild;

namespace {

constexpr int kThreads = 4;
constexpr int kPerThread = 3;

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t CountOf(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

// Reports from several threads at once: some are dropped while another runs,
// but every block that is written is whole and the site limit holds.
TEST(ConcurrentReports, NeverInterleaveAndKeepTheSiteLimit) {
    ChildOutcome child = RunInChild([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // A report is dropped while another is being written, so each site is tried fifty
                // times. The line t * 10 + i differs for each pair, up to 32 for t = 3 and i = 2,
                // which makes 4 * 3 = 12 sites, more than the limit allows.
                for (int round = 0; round < 50; ++round)
                    for (int i = 0; i < kPerThread; ++i) {
                        ErrorSetLast(DWORD(t));
                        ErrorReport(0x1, "Threads.cpp", t * 10 + i, "concurrent", 0, 1);
                    }
            });
        for (std::thread& thread : threads) thread.join();
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err.find("ThreadSanitizer"), std::string::npos) << child.err;
    const std::string opening = "\n=========================================================\nAssertion Failed!\n\n";
    const std::string divider = "---------------------------------------------------------\nThread 0 ";
    // The crawl's last thread block ends in three newlines.
    const std::string closing = "\n\n\n=========================================================\n";
    size_t blocks = CountOf(child.err, opening);
    // How many reports are dropped depends on timing, so only the bounds are fixed. Equal counts
    // of opening, divider and closing then show that no block was cut or mixed.
    EXPECT_GE(blocks, 1u);
    EXPECT_LE(blocks, size_t(REPORT_SITE_COUNT));
    EXPECT_EQ(CountOf(child.err, divider), blocks);
    EXPECT_EQ(CountOf(child.err, closing), blocks);
    // The last closing must end exactly where the output ends, so nothing trails the final block.
    EXPECT_EQ(child.err.rfind(closing), child.err.size() - closing.size());
}

// Alerts from several threads take each recorded answer exactly once and log
// one whole line each.
TEST(ConcurrentAlerts, TakeEachAnswerOnce) {
    std::string logPath = suite_test::ProcessSandbox().Path("threads-alerts.jsonl");
    std::string answers;
    // Twelve answers, 1,2,3 repeated, so each button is due four times.
    for (int i = 0; i < kThreads * kPerThread; ++i) answers += (i ? "," : "") + std::to_string(i % 3 + 1);
    ChildOutcome child = RunInChild([] {
        // Indexed by button number, so slot 0 stays unused.
        std::atomic<int> taken[4] = {0, 0, 0, 0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&taken] {
                for (int i = 0; i < kPerThread; ++i) {
                    AlertStdCFStringAlertParamRec param;
                    param.cancelText = "Cancel";
                    param.otherText = "Other";
                    DialogRef alert = nullptr;
                    CreateStandardAlert(kAlertNoteAlert, "Concurrent", "alert", &param, &alert);
                    DialogItemIndex hit = 0;
                    RunStandardAlert(alert, nullptr, &hit);
                    if (hit >= 1 && hit <= 3) ++taken[hit];
                }
            });
        for (std::thread& thread : threads) thread.join();
        for (int button = 1; button <= 3; ++button)
            if (taken[button] != kThreads * kPerThread / 3) _exit(10 + button);
    }, {{"MACPLATFORM_ALERT_LOG", logPath}, {"MACPLATFORM_ALERT_ANSWERS", answers}});
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err.find("ThreadSanitizer"), std::string::npos) << child.err;
    const std::string line = "{\"title\":\"Concurrent\",\"message\":\"alert\",\"buttons\":[\"OK\",\"Cancel\",\"Other\"]}\n";
    std::string expected;
    // All alerts are alike, so the order of the threads does not matter, yet a torn or missing
    // line breaks the comparison.
    for (int i = 0; i < kThreads * kPerThread; ++i) expected += line;
    EXPECT_EQ(suite_test::ReadFile(logPath), expected);
}

}  // namespace
