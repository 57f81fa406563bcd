// The sample title program the running-check tests and the sample run rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

TEST(SampleTitle, RefusesBadArgumentsInOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--lifetime", "0"},
        {"--until"},
        {"--lifetime", "999999999999999999"},    // fits a long, but not as a count of polls
        {"--lifetime", "99999999999999999999"},  // beyond a long
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> argv = {suite_test::BinaryPath("tools/sampletitle/sampletitle")};
        argv.insert(argv.end(), args.begin(), args.end());
        suite_test::RunResult result = suite_test::Run(argv, {}, "", 10);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.err.rfind("sampletitle: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

}  // namespace
