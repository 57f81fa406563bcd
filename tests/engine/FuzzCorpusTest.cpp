#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace {

TEST(ProfileFuzzTarget, RunsOverTheSeedCorpus) {
    suite_test::RunResult run = suite_test::Run(
        {suite_test::BinaryPath("fuzz/profile/profile_fuzz_driver"), suite_test::SourcePath("fuzz/profile/corpus")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("ran ", 0), 0u) << run.out;  // the driver fails on an empty corpus
}

}  // namespace
