// The tools as a user meets them: every tool answers --help and --version,
// and long work shows a progress line on a terminal only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

using suite_test::BinaryPath;
using suite_test::RunResult;

// Runs a program on a pseudo-terminal (standard output and error both go to
// it); out holds what the terminal showed.
RunResult RunOnTerminal(const std::vector<std::string>& argv) {
    std::vector<std::string> python = {"/usr/bin/python3", "-c", R"(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
shown = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(shown)
sys.exit(os.waitstatus_to_exitcode(status))
)"};
    python.insert(python.end(), argv.begin(), argv.end());
    return suite_test::Run(python);
}

TEST(Tools, HelpAndVersionAnswer) {
    for (const char* tool : {"tools/kvx/kvx", "tools/seapack/seapack", "tools/sampletitle/sampletitle",
                             "tools/bundlesign/bundlesign", "prepatch/open/open"}) {
        const std::string path = BinaryPath(tool);
        const std::string name = path.substr(path.rfind('/') + 1);
        RunResult version = suite_test::Run({path, "--version"});
        EXPECT_EQ(0, version.status) << tool;
        EXPECT_EQ(name + " 1.0.0\n", version.out) << tool;
        RunResult help = suite_test::Run({path, "--help"});
        EXPECT_EQ(0, help.status) << tool;
        EXPECT_EQ(0u, help.out.rfind("usage: " + name, 0)) << help.out;
        EXPECT_EQ("", help.err) << tool;
        RunResult wrong = suite_test::Run({path, "--no-such-option"});
        EXPECT_EQ(2, wrong.status) << tool;
        EXPECT_EQ(0u, wrong.err.rfind("usage: " + name, 0)) << wrong.err;
    }
}

TEST(Tools, ProgressOnATerminalOnly) {
    suite_test::Sandbox sandbox;
    for (int i = 0; i < 5; ++i) suite_test::WriteFile(sandbox.Path("files/f" + std::to_string(i)), std::string(4096, 'x'));
    const std::string kvx = BinaryPath("tools/kvx/kvx"), archive = sandbox.Path("a.kvx");
    ASSERT_EQ(0, suite_test::Run({kvx, "create", archive, sandbox.Path("files")}).status);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {"create", {kvx, "create", sandbox.Path("b.kvx"), sandbox.Path("files")}, "create: 5/5 files, 20.0 KiB of 20.0 KiB, "},
        {"extract", {kvx, "extract", archive, sandbox.Path("out")}, "extract: 5/5 files, 20.0 KiB, "},
        {"verify", {kvx, "verify", archive}, "verify: 5/5 files, 20.0 KiB, "},
        {"seapack",
         {BinaryPath("tools/seapack/seapack"), "--bundle", BinaryPath("prepatch/VantrellPrepatch.app"), "-o",
          sandbox.Path("packed")},
         "seapack: "},
    };
    for (const Case& c : cases) {
        RunResult shown = RunOnTerminal(c.args);
        EXPECT_EQ(0, shown.status) << c.what << ": " << shown.out << shown.err;
        EXPECT_NE(std::string::npos, shown.out.find(std::string("\r") + c.line)) << c.what << ": " << shown.out;

        std::vector<std::string> quiet = c.args;
        quiet.insert(quiet.begin() + 1, "--quiet");
        RunResult hidden = RunOnTerminal(quiet);
        EXPECT_EQ(0, hidden.status) << c.what << ": " << hidden.out;
        EXPECT_EQ(std::string::npos, hidden.out.find(" files, ")) << c.what << ": " << hidden.out;

        RunResult piped = suite_test::Run(c.args);
        EXPECT_EQ(0, piped.status) << c.what << ": " << piped.err;
        EXPECT_EQ("", piped.err) << c.what;
    }
}

}  // namespace
