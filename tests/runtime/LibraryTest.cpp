// Library start-up and shutdown run once per process, however often called.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/Error.h"
#include "runtime/Library.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/sandbox.h"

namespace {

// A program that shut the library down itself is shut down once: the exit
// handler's second run would raise the alert suppression a second time.
TEST(LibraryShutdown, RunsOnce) {
    std::string log = suite_test::ProcessSandbox().Path("alerts.jsonl");
    unlink(log.c_str());
    runtime_test::ChildOutcome child = runtime_test::RunInChild(
        [] {
            LibraryStartup();
            LibraryStartup();
            LibraryShutdown();
            LibraryShutdown();
            FatalAlertsSuppress(FALSE);
            FatalError("shown again");
        },
        {{"MACPLATFORM_ALERT_LOG", log}});
    EXPECT_EQ(child.status, 255);
    EXPECT_NE(suite_test::ReadFile(log).find("shown again"), std::string::npos) << child.err;
}

}  // namespace
