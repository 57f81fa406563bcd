// The README's release walkthrough, run as it stands in the README against an
// installed tree, so that the text cannot drift from the tools.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sandbox.h"

namespace {

using suite_test::RunResult;

// The shell commands of the walkthrough: its ```sh blocks.
std::string WalkthroughCommands() {
    const std::string readme = suite_test::ReadFile(suite_test::SourcePath("README.md"));
    const size_t section = readme.find("\n## Release walkthrough\n");
    if (section == std::string::npos) return "";
    const size_t end = readme.find("\n## ", section + 1);
    std::string commands;
    for (size_t at = readme.find("```sh\n", section); at != std::string::npos && at < end;
         at = readme.find("```sh\n", at)) {
        at += 6;
        const size_t close = readme.find("```", at);
        commands += readme.substr(at, close - at);
        at = close + 3;
    }
    return commands;
}

RunResult Openssl(const std::string& folder, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", folder, "/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return suite_test::Run(argv);
}

// A vendor certificate under a private CA, and the title's launcher bundle.
void MakeReleaseFolder(const std::string& folder) {
    suite_test::MakeDirs(folder);
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
         "/CN=Vendor Root CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign", "-keyout", "ca.key", "-out", "vendor-ca.pem"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=Grimward III Launcher/O=Vantrell Entertainment, Inc.", "-keyout", "vendor.key", "-out", "vendor.csr"},
        {"x509", "-req", "-in", "vendor.csr", "-CA", "vendor-ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
         "1", "-out", "vendor.pem"},
    };
    for (const auto& step : steps) {
        RunResult made = Openssl(folder, step);
        ASSERT_EQ(0, made.status) << made.err;
    }
    const std::string launcher = folder + "/Grimward III Launcher.app/Contents";
    suite_test::MakeDirs(launcher + "/MacOS");
    suite_test::WriteFile(launcher + "/MacOS/Grimward III Launcher",
                          suite_test::ReadFile(suite_test::BinaryPath("tools/samplelauncher/samplelauncher")));
    suite_test::WriteFile(launcher + "/Info.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>CFBundleExecutable</key><string>Grimward III Launcher</string></dict></plist>\n");
}

TEST(Walkthrough, CommandsRunAsTheyStandInTheReadme) {
    const std::string commands = WalkthroughCommands();
    ASSERT_NE(std::string::npos, commands.find("bundlesign sign")) << commands;
    ASSERT_NE(std::string::npos, commands.find("seapack --show")) << commands;
    suite_test::Sandbox sandbox;
    const std::string prefix = sandbox.Path("prefix"), folder = sandbox.Path("release");
    RunResult installed = suite_test::Run({SUITE_CMAKE, "--install", SUITE_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(0, installed.status) << installed.out << installed.err;
    MakeReleaseFolder(folder);

    RunResult walked = suite_test::Run({"/usr/bin/env", "-C", folder, "PREFIX=" + prefix,
                                        "PATH=" + prefix + "/bin:/usr/bin:/bin", "/bin/bash", "-euo", "pipefail",
                                        "-c", commands});
    ASSERT_EQ(0, walked.status) << commands << "\n" << walked.out << walked.err;
    EXPECT_NE(std::string::npos, walked.out.find("organization: Vantrell Entertainment, Inc.\n")) << walked.out;
    EXPECT_NE(std::string::npos, walked.out.find("  name: VantrellPrepatch\n")) << walked.out;
    EXPECT_NE(std::string::npos, walked.out.find("VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch\n"))
        << walked.out;
}

}  // namespace
