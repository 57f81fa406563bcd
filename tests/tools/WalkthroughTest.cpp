// The README's release walkthrough, run as it stands in the README against an
// installed tree, so that the text cannot drift from the tools.
#include <gtest/gtest.h>

#include <string>

#include "tests/security/TimestampFixture.h"
#include "tests/support/sandbox.h"
#include "tests/tools/ReleaseFixture.h"

namespace {

using suite_test::RunResult;

// The shell commands of the walkthrough: its ```sh blocks.
std::string WalkthroughCommands() {
    const std::string readme = suite_test::ReadFile(suite_test::SourcePath("README.md"));
    // The heading counts only as a whole line, with a newline on each side. Without it the result
    // is an empty string, and the test's check for "bundlesign sign" then fails, so a renamed
    // section cannot go unnoticed.
    const size_t section = readme.find("\n## Release walkthrough\n");
    if (section == std::string::npos) return "";
    // Starting one past the heading's own newline keeps the search from finding the same heading
    // again. Deeper headings such as "\n### " do not match, and if the section is the last one,
    // end is npos and the loop runs to the end of the text.
    const size_t end = readme.find("\n## ", section + 1);
    std::string commands;
    for (size_t at = readme.find("```sh\n", section); at != std::string::npos && at < end;
         at = readme.find("```sh\n", at)) {
        at += 6;
        const size_t close = readme.find("```", at);
        // All blocks are joined in order into one script, so a variable or folder change in one
        // block still holds in the next.
        commands += readme.substr(at, close - at);
        at = close + 3;
    }
    return commands;
}

TEST(Walkthrough, CommandsRunAsTheyStandInTheReadme) {
    const std::string commands = WalkthroughCommands();
    // An empty script would exit with status 0, so these two checks make sure that real commands
    // were picked out before anything is run.
    ASSERT_NE(std::string::npos, commands.find("bundlesign sign")) << commands;
    ASSERT_NE(std::string::npos, commands.find("seapack --show")) << commands;
    suite_test::Sandbox sandbox;
    const std::string prefix = sandbox.Path("prefix"), folder = sandbox.Path("release");
    RunResult installed = suite_test::Run({SUITE_CMAKE, "--install", SUITE_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(0, installed.status) << installed.out << installed.err;
    MakeReleaseFolder(folder);
    // The authority is given key and certificate paths inside the release folder, so the folder
    // has to be made first.
    timestamp_test::TimestampAuthority tsa(sandbox.Path("tsa"), {folder + "/tsa.key", folder + "/tsa.pem"});

    // The prefix's bin folder leads PATH, so the installed tools are found before any of the
    // system's. With -e, -u and pipefail, a failing command, an unset variable or a failing pipe
    // stage ends the script with a nonzero status.
    RunResult walked = suite_test::Run({"/usr/bin/env", "-C", folder, "PREFIX=" + prefix, "TIMESTAMP_URL=" + tsa.Url(),
                                        "PATH=" + prefix + "/bin:/usr/bin:/bin", "/bin/bash", "-euo", "pipefail",
                                        "-c", commands});
    ASSERT_EQ(0, walked.status) << commands << "\n" << walked.out << walked.err;
    EXPECT_NE(std::string::npos, walked.out.find("organization: Vantrell Entertainment, Inc.\n")) << walked.out;
    EXPECT_NE(std::string::npos, walked.out.find("  name: VantrellPrepatch\n")) << walked.out;
    EXPECT_NE(std::string::npos, walked.out.find("VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch\n"))
        << walked.out;
    // The vendor's CA travels inside the bundle: a player's machine needs nothing else.
    EXPECT_NE(std::string::npos, walked.out.find("VantrellPrepatch.app/Contents/Resources/TrustAnchors.pem\n"))
        << walked.out;
    EXPECT_NE(std::string::npos, walked.out.find("VantrellPrepatch.app/Contents/Resources/RevocationLists/vendor-ca.crl\n"))
        << walked.out;
    EXPECT_NE(std::string::npos, walked.out.find("\ntimestamp authority: ")) << walked.out;
}

}  // namespace
