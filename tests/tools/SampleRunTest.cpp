// The sample chain, run by scripts/sample itself on this build, so that the
// test checks the very facts the script reports: every stage happens, and a
// launcher changed after signing stops the run at the launcher stage.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sandbox.h"

namespace {

// These texts have to match the script's own report word for word, since Reported searches for
// them.
const char* const kStages[] = {"built", "title running", "extractor unpacked the bundle",
                               "close-wait alert shown and the title closed", "user data migrated",
                               "\"Locale\" preferences written", "launcher verified and started"};

// Starting the script through bash means that it needs no execute permission. The limit of 240
// seconds covers the whole chain.
suite_test::RunResult Sample(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/bin/bash", suite_test::SourcePath("scripts/sample"), "--build-dir",
                                     SUITE_BINARY_DIR};
    argv.insert(argv.end(), options.begin(), options.end());
    return suite_test::Run(argv, {}, "", 240);
}

// Rebuilds a report line: two spaces, the result padded to nine columns, then the stage. "done"
// gets 5 spaces, "FAILED" 3 and "skipped" 2. A result longer than nine characters would make the
// unsigned subtraction wrap round, so keep it within nine.
bool Reported(const std::string& out, const char* result, const char* stage) {
    return out.find("  " + std::string(result) + std::string(9 - std::string(result).size(), ' ') + stage) !=
           std::string::npos;
}

TEST(SampleRun, EveryStageHappens) {
    suite_test::RunResult run = Sample({});
    ASSERT_EQ(0, run.status) << run.out << run.err;
    // Each stage is looked for by itself; their order in the report is not checked.
    for (const char* stage : kStages) EXPECT_TRUE(Reported(run.out, "done", stage)) << stage << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Grimward III: deDE, Ashfell II: frFR")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("signed by \"Vantrell Entertainment, Inc.\"")) << run.out;
}

TEST(SampleRun, ABrokenSignatureFailsAtTheLauncherStage) {
    suite_test::RunResult run = Sample({"--no-title-running", "--break-signature"});
    EXPECT_EQ(1, run.status) << run.out << run.err;
    EXPECT_TRUE(Reported(run.out, "skipped", "title running")) << run.out;
    // The stage listed just before the launcher has to be done, which shows that the run got that
    // far before the changed signature stopped it.
    EXPECT_TRUE(Reported(run.out, "done", "\"Locale\" preferences written")) << run.out;
    EXPECT_TRUE(Reported(run.out, "FAILED", "launcher verified and started")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("sample run failed at stage: launcher verified and started\n"))
        << run.out;
}

}  // namespace
