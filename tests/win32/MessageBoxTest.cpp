// Message boxes as the alerts they become.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Win32/MessageBox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/sandbox.h"

using suite_test::ChildOutcome;
using suite_test::RunInChild;

namespace {

TEST(MessageBox, CaptionIsTheMainMessage) {
    std::string logPath = suite_test::ProcessSandbox().Path("boxes.jsonl");
    ChildOutcome child = RunInChild([] {
        if (MessageBox(0, "Out of Memory", "", MB_ICONEXCLAMATION) != IDOK) _exit(2);
        if (MessageBox(0, "first line\nsecond line", "Fatal Error", MB_ICONSTOP) != IDOK) _exit(3);
        if (MessageBox(0, nullptr, nullptr, 0) != IDOK) _exit(4);
    }, {{"MACPLATFORM_ALERT_LOG", logPath}});
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(suite_test::ReadFile(logPath),
              "{\"title\":\"Out of Memory\",\"message\":\"\",\"buttons\":[\"OK\"]}\n"
              "{\"title\":\"Fatal Error\",\"message\":\"first line\\nsecond line\",\"buttons\":[\"OK\"]}\n"
              "{\"title\":\"\",\"message\":\"\",\"buttons\":[\"OK\"]}\n");
    EXPECT_NE(child.err.find("first line\nsecond line\n"), std::string::npos);
}

}  // namespace
