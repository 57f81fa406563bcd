// The Debian package that cpack makes from this build: it holds the layout the
// README describes, depends on the library packages the programs link, and its
// tools run from the unpacked tree (the installed seapack takes the installed
// extractor). lintian, when installed, finds no error in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/tools/ReleaseFixture.h"

namespace {

using suite_test::BinaryPath;
using suite_test::RunResult;

// stat follows symbolic links, so a link whose target is missing counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The -1 for a failed stat is below every real size, so a "less than" check means something only
// once the file is known to exist.
off_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Each test gets its own fixture object, and with it a new sandbox, a newly made package and a
// newly unpacked tree. The paths in deb_ and usr_ are valid until that object is destroyed.
class DebianPackage : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests can
        // rely on deb_ and usr_.
        if (!Exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
        // -B sends the package into the sandbox instead of the build tree. Packing gets 240
        // seconds, twice the default of Run.
        RunResult made = suite_test::Run({SUITE_CPACK, "-G", "DEB", "--config", BinaryPath("CPackConfig.cmake"), "-B",
                              sandbox_.Path("out")},
                             {}, "", 240);
        ASSERT_EQ(0, made.status) << made.out << made.err;
        // The name has to agree with what cpack writes; a new version number or architecture needs
        // a change here.
        deb_ = sandbox_.Path("out/prepatch-suite_1.0.0_amd64.deb");
        ASSERT_TRUE(Exists(deb_)) << made.out;
        // -x unpacks the files without installing: it needs no root rights and runs none of the
        // package's scripts.
        RunResult unpacked = suite_test::Run({"/usr/bin/dpkg-deb", "-x", deb_, sandbox_.Path("root")});
        ASSERT_EQ(0, unpacked.status) << unpacked.err;
        usr_ = sandbox_.Path("root/usr");
    }
    suite_test::Sandbox sandbox_;
    std::string deb_, usr_;
};

TEST_F(DebianPackage, HoldsTheLayoutAndDependsOnTheLinkedLibraries) {
    for (const char* file : {"bin/kvx", "bin/seapack", "bin/bundlesign", "lib/prepatch-suite/extractor",
                             "lib/prepatch-suite/VantrellPrepatch.app/Contents/Helpers/open",
                             "share/man/man1/bundlesign.1.gz",
                             "lib/prepatch-suite/VantrellPrepatch.app/Contents/Info.plist",
                             "lib/prepatch-suite/VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch",
                             "share/prepatch-suite/README.md", "share/man/man1/kvx.1.gz", "share/man/man1/seapack.1.gz",
                             "share/doc/prepatch-suite/copyright", "share/doc/prepatch-suite/changelog.gz"})
        EXPECT_TRUE(Exists(usr_ + "/" + file)) << file;
    RunResult depends = suite_test::Run({"/usr/bin/dpkg-deb", "-f", deb_, "Depends"});
    ASSERT_EQ(0, depends.status) << depends.err;
    // A plain substring search, so version limits and longer names pass: "libssl3" is also found
    // in "libssl3t64 (>= 3.0.0)".
    for (const char* package : {"libc6", "libzip4", "libssl3", "zlib1g", "libpugixml1v5", "libuuid1", "binutils"})
        EXPECT_NE(std::string::npos, depends.out.find(package)) << package << " in " << depends.out;
    // The graphical alerts are a plug-in loaded at run time: GTK is at most recommended.
    EXPECT_EQ(std::string::npos, depends.out.find("gtk")) << depends.out;

    // Without lintian the test ends here and passes on the checks above.
    if (!Exists("/usr/bin/lintian")) return;
    RunResult lint = suite_test::Run({"/usr/bin/lintian", "--no-cfg", deb_}, {}, "", 240);
    // Reports each error line as a failure of its own and goes on. ++at steps past the current hit
    // so that find moves forward; on a last line without a line end, substr stops at the end of
    // the text.
    for (size_t at = 0; (at = lint.out.find("E: ", at)) != std::string::npos; ++at)
        ADD_FAILURE() << "lintian: " << lint.out.substr(at, lint.out.find('\n', at) - at);
}

TEST_F(DebianPackage, UnpackedToolsRunASmallJob) {
    // The CR LF line ends have to come back from "kvx cat" byte for byte.
    suite_test::WriteFile(sandbox_.Path("files/config.txt"), "[QuellorNet]\r\nLANGID='deDE'\r\n");
    const std::string kvx = usr_ + "/bin/kvx", archive = sandbox_.Path("Grim3.kvx");
    RunResult created = suite_test::Run({kvx, "create", archive, sandbox_.Path("files"), "--compress=zlib"});
    ASSERT_EQ(0, created.status) << created.err;
    RunResult cat = suite_test::Run({kvx, "cat", archive, "config.txt"});
    EXPECT_EQ("[QuellorNet]\r\nLANGID='deDE'\r\n", cat.out) << cat.err;

    // No --extractor: the installed seapack takes the package's (stripped)
    // extractor, not the larger one of the build tree.
    const std::string seapack = usr_ + "/bin/seapack", installer = sandbox_.Path("installer");
    RunResult packed = suite_test::Run({seapack, "--bundle", usr_ + "/lib/prepatch-suite/VantrellPrepatch.app", "-o", installer});
    ASSERT_EQ(0, packed.status) << packed.err;
    RunResult shown = suite_test::Run({seapack, "--show", installer});
    EXPECT_NE(std::string::npos, shown.out.find("  name: VantrellPrepatch\n")) << shown.out;
    // Tells which extractor was taken by size: an installer that carries the build tree's
    // extractor whole could not be smaller than that file.
    EXPECT_LT(SizeOf(installer), SizeOf(BinaryPath("extractor/extractor")));

    const std::string bundlesign = usr_ + "/bin/bundlesign", release = sandbox_.Path("release");
    MakeReleaseFolder(release);
    const std::string launcher = release + "/Grimward III Launcher.app";
    // The trailing underscore is needed because "signed" is a C++ keyword.
    RunResult signed_ = suite_test::Run({bundlesign, "sign", "--key", release + "/vendor.key", "--cert",
                                        release + "/vendor.pem", launcher});
    ASSERT_EQ(0, signed_.status) << signed_.err;
    // The root certificate was made for this test, so it is named as a trust anchor in the
    // environment of this one run.
    RunResult verified = suite_test::Run({bundlesign, "verify", launcher},
                                         {"MACPLATFORM_TRUST_ANCHORS=" + release + "/vendor-ca.pem"});
    EXPECT_EQ(0, verified.status) << verified.out << verified.err;
    // The organization comes from the O= part of the subject that MakeReleaseFolder gives the
    // vendor certificate.
    EXPECT_NE(std::string::npos, verified.out.find("organization: Vantrell Entertainment, Inc.\n")) << verified.out;
}

}  // namespace
