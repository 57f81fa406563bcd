// The tools as a user meets them: every tool answers --help and --version,
// and long work shows a progress line on a terminal only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

using suite_test::BinaryPath;
using suite_test::RunResult;

// Runs a program on a pseudo-terminal (standard output and error both go to
// it); out holds what the terminal showed.
RunResult RunOnTerminal(const std::vector<std::string>& argv) {
    // With -c, sys.argv[1] is the program to run. Once the program has closed the terminal, Linux
    // makes the read fail instead of returning nothing, hence the except branch. A program ended
    // by signal 2 gives the exit code -2, which arrives as 254 and not as the 130 that Run would
    // report.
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
    // The program's standard error is part of out here; err holds what Python itself complains
    // about.
    return suite_test::Run(python);
}

// The last part of each path is also the name the tool has to print in its messages.
const char* const kTools[] = {"tools/kvx/kvx", "tools/seapack/seapack", "tools/sampletitle/sampletitle",
                              "tools/bundlesign/bundlesign", "prepatch/open/open"};

// Counts line ends, so text whose last line lacks one gives one less.
size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// Every tool: -h and --help print the usage and exit 0, --version its version;
// an unknown option or a value given to an option without one is named in one
// line, with status 2.
TEST(Tools, HelpVersionAndUsageErrors) {
    for (const char* tool : kTools) {
        const std::string path = BinaryPath(tool);
        // "tools/kvx/kvx" gives "kvx", so the version line has to be "kvx 1.0.0".
        const std::string name = path.substr(path.rfind('/') + 1);
        RunResult version = suite_test::Run({path, "--version"});
        EXPECT_EQ(0, version.status) << tool;
        EXPECT_EQ(name + " 1.0.0\n", version.out) << tool;
        for (const char* help : {"--help", "-h"}) {
            RunResult shown = suite_test::Run({path, help});
            EXPECT_EQ(0, shown.status) << tool << " " << help;
            // rfind with position 0 can match at the very start alone, so a result of 0 means
            // "begins with". The same test is used for error messages below.
            EXPECT_EQ(0u, shown.out.rfind("usage: " + name, 0)) << shown.out;
            EXPECT_EQ("", shown.err) << tool;
        }
        // The second case checks that the message names the option without its "=3".
        struct Case {
            std::string argument, message;
        } cases[] = {{"--no-such-option", "unknown option '--no-such-option'"},
                     {"--no-such-option=3", "unknown option '--no-such-option'"},
                     {"-Z", "unknown option '-Z'"},
                     {"--version=3", "option '--version' takes no value"}};
        for (const Case& c : cases) {
            RunResult wrong = suite_test::Run({path, c.argument});
            EXPECT_EQ(2, wrong.status) << tool << " " << c.argument;
            EXPECT_EQ(0u, wrong.err.rfind(name + ": " + c.message, 0)) << wrong.err;
            EXPECT_EQ(1u, Lines(wrong.err)) << wrong.err;
        }
    }
}

// Values as --opt=value and --opt value, "--" ending the options, and the
// usage errors of each tool's own options.
TEST(Tools, OneArgumentStyle) {
    suite_test::Sandbox sandbox;
    // A name that begins with a dash is read as options unless "--" comes before it: without that,
    // kvx complains about '-d', the first letter.
    suite_test::WriteFile(sandbox.Path("files/-dash.txt"), "dash");
    suite_test::WriteFile(sandbox.Path("files/plain.txt"), std::string(3000, 'p'));
    const std::string kvx = BinaryPath("tools/kvx/kvx"), seapack = BinaryPath("tools/seapack/seapack");
    const std::string bundlesign = BinaryPath("tools/bundlesign/bundlesign"), open = BinaryPath("prepatch/open/open");
    const std::string sampletitle = BinaryPath("tools/sampletitle/sampletitle");
    const std::string archive = sandbox.Path("a.kvx"), bundle = BinaryPath("prepatch/VantrellPrepatch.app");
    // The rows run in order in one sandbox and build on each other: the first two write a.kvx,
    // which the cat rows read, and p1 has to be packed before --show opens it.
    struct Case {
        std::vector<std::string> argv;
        int status;
        // An empty string begins every text, so a row with "" leaves the standard error open just
        // as null does.
        const char* err;  // begins the standard error; null: anything
        const char* out;  // found in the standard output
    } cases[] = {
        {{kvx, "create", "--compress", "zlib", archive, sandbox.Path("files")}, 0, "", ""},
        {{kvx, "create", archive, sandbox.Path("files"), "--compress=zlib", "--sector-shift", "1"}, 0, "", ""},
        {{kvx, "-q", "cat", archive, "--", "-dash.txt"}, 0, "", "dash"},
        {{kvx, "cat", archive, "-dash.txt"}, 2, "kvx: unknown option '-d'", ""},
        {{kvx, "create", archive, sandbox.Path("files"), "--compress"}, 2, "kvx: option '--compress' needs a value", ""},
        {{kvx, "create", archive, sandbox.Path("files"), "--colour=red"}, 2, "kvx: unknown option '--colour'", ""},
        {{kvx, "create", archive, sandbox.Path("files"), "--sector-shift=99"}, 2, "kvx: bad value in '--sector-shift=99'", ""},
        {{kvx, "create", archive, sandbox.Path("files"), "stray"}, 2, "kvx: create takes ARCHIVE and", ""},
        {{kvx, "frobnicate", archive}, 2, "kvx: unknown command 'frobnicate'", ""},
        {{kvx, "extract", "-C"}, 2, "kvx: option '-C' needs a value", ""},
        {{kvx}, 2, "usage: kvx", ""},
        {{seapack, "--bundle=" + bundle, "--output", sandbox.Path("p1"), "-q"}, 0, "", ""},
        {{seapack, "--bundle", bundle, "-o" + sandbox.Path("p2"), "--extractor=" + BinaryPath("extractor/extractor")}, 0, "", ""},
        {{seapack, "--show=" + sandbox.Path("p1")}, 0, "", "  name: VantrellPrepatch\n"},
        {{seapack, "--bundle", bundle}, 2, "seapack: -o OUT is needed", ""},
        {{seapack, "--bundle", bundle, "-o", sandbox.Path("p3"), "stray"}, 2, "seapack: unexpected operand 'stray'", ""},
        {{seapack, "-o"}, 2, "seapack: option '-o' needs a value", ""},
        {{bundlesign, "sign", "--key=k.pem", "x.app"}, 2, "bundlesign: --cert is needed", ""},
        {{bundlesign, "sign", "x.app"}, 2, "bundlesign: --key or --pkcs12 is needed", ""},
        {{bundlesign, "sign", "--key=k.pem", "--pkcs12=p.p12", "x.app"}, 2,
         "bundlesign: --key and --pkcs12 exclude each other", ""},
        {{bundlesign, "sign", "--pkcs12=p.p12", "--timestamp-timeout=0", "x.app"}, 2,
         "bundlesign: --timestamp-timeout takes 1 to 3600 seconds", ""},
        {{bundlesign, "sign", "--key", "k.pem", "--cert=c.pem", "--frob", "x.app"}, 2, "bundlesign: unknown option '--frob'", ""},
        {{bundlesign, "verify", "--", sandbox.Path("files/-dash.txt")}, 1, nullptr, "SIGNATURE_"},
        {{bundlesign, "verify"}, 2, "bundlesign: verify takes one PATH", ""},
        {{bundlesign, "frob", "x"}, 2, "bundlesign: unknown command 'frob'", ""},
        {{open, "--signed-by=Vantrell"}, 2, "open: a BUNDLE.app is needed", ""},
        {{open, "--signed-by"}, 2, "open: option '--signed-by' needs a value", ""},
        {{open, sandbox.Path("No.app"), "stray"}, 2, "open: unexpected operand 'stray'", ""},
        {{sampletitle, "--lifetime=1", "--until", sandbox.Path("files/plain.txt")}, 0, "", ""},
        {{sampletitle, "--lifetime", "x"}, 2, "sampletitle: bad --lifetime 'x'", ""},
    };
    for (const Case& c : cases) {
        RunResult r = suite_test::Run(c.argv);
        std::string shown;
        // Shortens paths to their last part for the failure text. An argument without a slash
        // stays whole, because npos + 1 is 0.
        for (const std::string& a : c.argv) shown += a.substr(a.rfind('/') + 1) + " ";
        EXPECT_EQ(c.status, r.status) << shown << r.err;
        if (c.err) {
            EXPECT_EQ(0u, r.err.rfind(c.err, 0)) << shown << r.err;
            // A bare "kvx" prints its usage instead of a one-line error, so rows without arguments
            // are exempt from the line count.
            if (*c.err && c.argv.size() > 1) {
                EXPECT_EQ(1u, Lines(r.err)) << shown << r.err;
            }
        }
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << shown << r.out;
    }
}

TEST(Tools, ProgressOnATerminalOnly) {
    suite_test::Sandbox sandbox;
    // 5 files of 4096 bytes are 20480 bytes, the 20.0 KiB expected in the progress lines below.
    for (int i = 0; i < 5; ++i) suite_test::WriteFile(sandbox.Path("files/f" + std::to_string(i)), std::string(4096, 'x'));
    const std::string kvx = BinaryPath("tools/kvx/kvx"), archive = sandbox.Path("a.kvx");
    // The extract and verify rows read this archive, so it has to exist before the loop.
    ASSERT_EQ(0, suite_test::Run({kvx, "create", archive, sandbox.Path("files")}).status);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {"create", {kvx, "create", sandbox.Path("b.kvx"), sandbox.Path("files")}, "create: 5/5 files, 20.0 KiB of 20.0 KiB, "},
        {"extract", {kvx, "extract", archive, sandbox.Path("out")}, "extract: 5/5 files, 20.0 KiB of 20.0 KiB, "},
        {"verify", {kvx, "verify", archive}, "verify: 5/5 files, 20.0 KiB of 20.0 KiB, "},
        {"seapack",
         {BinaryPath("tools/seapack/seapack"), "--bundle", BinaryPath("prepatch/VantrellPrepatch.app"), "-o",
          sandbox.Path("packed")},
         "seapack: "},
    };
    // Each command runs three times with the same paths, so it also has to cope with the output of
    // the run before.
    for (const Case& c : cases) {
        RunResult shown = RunOnTerminal(c.args);
        EXPECT_EQ(0, shown.status) << c.what << ": " << shown.out << shown.err;
        // The line is redrawn in place, so it follows a carriage return and not a line end.
        EXPECT_NE(std::string::npos, shown.out.find(std::string("\r") + c.line)) << c.what << ": " << shown.out;

        std::vector<std::string> quiet = c.args;
        // Goes right behind the program path, giving "kvx --quiet create ...", so the option has
        // to work ahead of the command too.
        quiet.insert(quiet.begin() + 1, "--quiet");
        RunResult hidden = RunOnTerminal(quiet);
        EXPECT_EQ(0, hidden.status) << c.what << ": " << hidden.out;
        EXPECT_EQ(std::string::npos, hidden.out.find(" files, ")) << c.what << ": " << hidden.out;

        // Run connects pipes instead of a terminal, and then standard error has to stay empty
        // without --quiet.
        RunResult piped = suite_test::Run(c.args);
        EXPECT_EQ(0, piped.status) << c.what << ": " << piped.err;
        EXPECT_EQ("", piped.err) << c.what;
    }
}

}  // namespace

namespace {

// The line counts bytes as they go, not whole files: one large file shows
// states part-way through it.
TEST(Tools, ProgressCountsBytesWithinAFile) {
    suite_test::Sandbox sandbox;
    // 48 MiB in a single file keeps the count at 0/1 until the work is done, so the bytes are the
    // one part of the line that can move.
    suite_test::WriteFile(sandbox.Path("files/big"), std::string(48 << 20, 'x'));
    const std::string kvx = BinaryPath("tools/kvx/kvx"), archive = sandbox.Path("a.kvx");
    // The order matters: create writes the archive that extract then reads.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kvx, "create", "--compress=huffman", archive, sandbox.Path("files")},
          std::vector<std::string>{kvx, "extract", "-C", sandbox.Path("out"), archive}}) {
        RunResult shown = RunOnTerminal(args);
        ASSERT_EQ(0, shown.status) << shown.out;
        const std::string partWay = ": 0/1 files, ";
        // Finds the first state shown before the file is complete.
        const size_t at = shown.out.find(partWay);
        ASSERT_NE(std::string::npos, at) << args[1] << ": " << shown.out;
        // Compares the six characters after the file count. If the line says "8.0 MiB of 48.0
        // MiB", they are "8.0 Mi" and pass; a first state that still says "0 B of" fails.
        EXPECT_NE("0 B of", shown.out.substr(at + partWay.size(), 6)) << shown.out;
    }
}

}  // namespace
