// The open tool: starts a bundle's executable with the arguments after
// "--args", and with --signed-by only the verified file of a bundle signed
// by that organization.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/security/SigningFixture.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using signing_test::OpenToolPath;
using signing_test::WaitForMarker;

using suite_test::RunResult;

// Each test runs the open tool as a child process on a signed bundle that SetUp prepares. The
// started program reports through the marker file, so the marker's text shows both whether it ran
// and which arguments it got.
class OpenToolTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("open");
        pki_ = std::make_unique<signing_test::TestPki>(folder_ + "/pki");
        marker_ = folder_ + "/marker";
        bundle_ = signing_test::MakeLauncherBundle(folder_, "Launcher.app");
        ASSERT_TRUE(signing_test::Sign(bundle_, pki_->Leaf("vendor")));
    }

    // The tool path goes in front as argv[0]. The trust anchors let the child accept the test CA,
    // and the marker path tells the launched program where to report.
    RunResult Open(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {OpenToolPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return suite_test::Run(argv, {"MACPLATFORM_TRUST_ANCHORS=" + pki_->Anchors(), "SAMPLELAUNCHER_MARKER=" + marker_});
    }

    std::string folder_, marker_, bundle_;
    std::unique_ptr<signing_test::TestPki> pki_;
};

TEST_F(OpenToolTest, StartsTheBundleWithItsArguments) {
    // The empty last argument must survive as an empty line, and "two words" must stay one
    // argument.
    RunResult result = Open({bundle_, "--args", "one", "two words", ""});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(WaitForMarker(marker_), "started\none\ntwo words\n\n");
}

TEST_F(OpenToolTest, SignedByStartsOnlyTheVendorsBundle) {
    // The case differs from the name in the certificate, so this passes only if the comparison
    // ignores case.
    RunResult result = Open({"--signed-by", "VANTRELL entertainment, inc.", bundle_, "--args", "x"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(WaitForMarker(marker_), "started\nx\n");
    // Without this, the marker of the first start would still be there for the last check of this
    // test.
    fs::remove(marker_);

    RunResult foreign = Open({"--signed-by", "Other Games Ltd.", bundle_});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "open: the bundle is not accepted: signed by \"Vantrell Entertainment, Inc.\", not by "
                           "\"Other Games Ltd.\"\n");

    // An executable swapped in after signing (for a caller, after its own check).
    std::string executable = signing_test::BundleExecutable(bundle_);
    std::string swapped = suite_test::ReadFile(executable);
    // Flipping one bit keeps the file size, so only a check of the contents can notice the change.
    swapped[200] ^= 1;
    suite_test::WriteFile(executable + ".new", swapped);
    fs::rename(executable + ".new", executable);
    RunResult tampered = Open({"--signed-by", signing_test::kVendor, bundle_});
    EXPECT_EQ(tampered.status, 1);
    EXPECT_NE(tampered.err.find("did not pass its check"), std::string::npos) << tampered.err;
    EXPECT_EQ(WaitForMarker(marker_, 300), "<none>");
}

TEST_F(OpenToolTest, UsageAndErrors) {
    // Status 2 stands for a wrong command line, while status 1 below stands for a bundle that
    // could not be opened.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--signed-by"}, {"--signed-by", ""}, {bundle_, "extra"}, {"--frobnicate"}}) {
        RunResult result = Open(args);
        EXPECT_EQ(result.status, 2);
        // No arguments print the usage; a usage error is one line that names it.
        EXPECT_EQ(result.err.rfind(args.empty() ? "usage: open" : "open: ", 0), 0u) << result.err;
    }
    RunResult missing = Open({folder_ + "/Missing.app"});
    EXPECT_EQ(missing.status, 1);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(missing.err.rfind("open: ", 0), 0u);
    RunResult version = Open({"--version"});
    EXPECT_EQ(version.out, "open 1.0.0\n");
}

}  // namespace
