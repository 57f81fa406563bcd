// The launcher check and start on real signed launchers made with a test CA:
// only a valid, trusted signature from the title's organization (letter case
// aside) is started, bundles through the bundle's open tool, bare programs
// directly.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Engine/Source/Base/OsModule.h"
#include "Win32/Paths.h"
#include "prepatch/LauncherSignature.h"
#include "prepatch/LauncherStart.h"
#include "tests/security/SigningFixture.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using signing_test::Identity;
using signing_test::LeafOptions;
using signing_test::WaitForMarker;

class LauncherStartTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("launchers");
        pki_ = std::make_unique<signing_test::TestPki>(folder_ + "/pki");
        setenv("MACPLATFORM_TRUST_ANCHORS", pki_->Anchors().c_str(), 1);
        vendor_ = pki_->Leaf("vendor");
    }

    // A fresh marker for the next start.
    std::string NextMarker() {
        std::string marker = folder_ + "/marker-" + std::to_string(markers_++);
        setenv("SAMPLELAUNCHER_MARKER", marker.c_str(), 1);
        return marker;
    }

    std::string SignedBundle(const std::string& name, const Identity& identity) {
        std::string bundle = signing_test::MakeLauncherBundle(folder_, name);
        EXPECT_TRUE(signing_test::Sign(bundle, identity));
        return bundle;
    }

    std::string folder_;
    std::unique_ptr<signing_test::TestPki> pki_;
    Identity vendor_;
    int markers_ = 0;
};

TEST_F(LauncherStartTest, GenuineLaunchersAreStarted) {
    std::string marker = NextMarker();
    EXPECT_TRUE(TryStartLauncher(SignedBundle("Grimward III Launcher.app", vendor_).c_str(), "one  two"));
    EXPECT_EQ(WaitForMarker(marker), "started\none\ntwo\n");

    marker = NextMarker();
    Identity upper = pki_->Leaf("upper", {.organization = "VANTRELL ENTERTAINMENT, INC."});
    EXPECT_TRUE(TryStartLauncher(SignedBundle("Upper.app", upper).c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker), "started\n");

    // A bare program is made 0755 and started without arguments.
    marker = NextMarker();
    std::string program = folder_ + "/Grimward III Launcher";
    signing_test::MakeBareLauncher(program);
    ASSERT_TRUE(signing_test::Sign(program, vendor_));
    chmod(program.c_str(), 0644);
    EXPECT_TRUE(TryStartLauncher(program.c_str(), "ignored"));
    EXPECT_EQ(WaitForMarker(marker), "started\n");
    struct stat info;
    ASSERT_EQ(stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(LauncherStartTest, DirectoryTokenPathsAreStartedByTheirPosixPath) {
    // A token names a folder of the registry, here the application folder
    // (this program's own), so the bundle goes into a folder of its own there.
    char token[4096] = {};
    GetAppFolder(token, sizeof token);
    ASSERT_TRUE(IsMacPathForm(token)) << token;
    char posixFolder[4096] = {};
    ASSERT_TRUE(PathToPosix(token, posixFolder, sizeof posixFolder));
    std::string own = "launcher-token-" + std::to_string(getpid());
    std::string folder = std::string(posixFolder) + own;
    std::string bundle = signing_test::MakeLauncherBundle(folder, "Token Launcher.app");
    ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
    std::string candidate = token + own + "/Token Launcher.app";
    std::string marker = NextMarker();
    EXPECT_TRUE(TryStartLauncher(candidate.c_str(), nullptr)) << candidate;
    EXPECT_EQ(WaitForMarker(marker), "started\n");
    suite_test::RemoveTree(folder);
}

struct RejectCase {
    const char* name;
    std::function<std::string()> make;  // gives the candidate path
    CodeSignatureStatus expected;
};

TEST_F(LauncherStartTest, NothingElseIsStarted) {
    int n = 0;
    auto bundle = [&](const Identity& identity) { return SignedBundle("Case " + std::to_string(n++) + ".app", identity); };
    LeafOptions stranger, expired, none;
    stranger.issuer = "stranger";
    expired.expired = true;
    none.withoutOrganization = true;
    const RejectCase cases[] = {
        {"unsigned", [&] { return signing_test::MakeLauncherBundle(folder_, "Unsigned.app"); }, SIGNATURE_UNSIGNED},
        {"tampered executable",
         [&] {
             std::string b = bundle(vendor_);
             std::string exe = signing_test::BundleExecutable(b);
             std::string bytes = suite_test::ReadFile(exe);
             bytes[300] ^= 1;
             suite_test::WriteFile(exe, bytes);
             return b;
         },
         SIGNATURE_INVALID},
        {"tampered resource",
         [&] {
             std::string b = bundle(vendor_);
             suite_test::WriteFile(b + "/Contents/Resources/motd.txt", "changed");
             return b;
         },
         SIGNATURE_INVALID},
        {"added resource",
         [&] {
             std::string b = bundle(vendor_);
             suite_test::WriteFile(b + "/Contents/MacOS/helper", "#!/bin/sh\n");
             return b;
         },
         SIGNATURE_INVALID},
        {"untrusted chain", [&] { return bundle(pki_->Leaf("stranger", stranger)); }, SIGNATURE_UNTRUSTED},
        {"expired certificate", [&] { return bundle(pki_->Leaf("expired", expired)); }, SIGNATURE_UNTRUSTED},
        {"foreign organization", [&] { return bundle(pki_->Leaf("foreign", {.organization = "Other Games Ltd."})); },
         SIGNATURE_VALID},
        {"organization with a suffix",
         [&] { return bundle(pki_->Leaf("suffix", {.organization = signing_test::kVendor + " Ltd."})); }, SIGNATURE_VALID},
        {"no organization", [&] { return bundle(pki_->Leaf("none", none)); }, SIGNATURE_VALID},
        {"a FIFO", [&] {
             std::string fifo = folder_ + "/Launcher FIFO";
             mkfifo(fifo.c_str(), 0755);
             return fifo;
         },
         SIGNATURE_ERROR},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string marker = NextMarker();
        std::string candidate = c.make();
        EXPECT_EQ(CheckCodeSignature(candidate.c_str()), c.expected);
        EXPECT_FALSE(IsVendorSigned(candidate.c_str()));
        EXPECT_FALSE(TryStartLauncher(candidate.c_str(), nullptr));
        EXPECT_EQ(WaitForMarker(marker, 200), "<none>");
    }
    EXPECT_FALSE(TryStartLauncher((folder_ + "/Missing Launcher.app").c_str(), nullptr));
    EXPECT_FALSE(TryStartLauncher("", nullptr));
    EXPECT_EQ(CheckCodeSignature(""), SIGNATURE_ERROR);
    EXPECT_EQ(CheckCodeSignature(nullptr), SIGNATURE_ERROR);
}

TEST_F(LauncherStartTest, OrganizationIsCutToTheBuffer) {
    std::string b = SignedBundle("Launcher.app", vendor_);
    char buffer[8];
    ASSERT_TRUE(GetSignerOrganization(b.c_str(), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "Vantrel");
    char full[512];
    ASSERT_TRUE(GetSignerOrganization(b.c_str(), full, sizeof full));
    EXPECT_STREQ(full, "Vantrell Entertainment, Inc.");
    EXPECT_FALSE(GetSignerOrganization(signing_test::MakeLauncherBundle(folder_, "Unsigned.app").c_str(), full, 512));
}

// The trust-result method is chosen once per process, so each system version
// gets a test (a process) of its own.
TEST_F(LauncherStartTest, OnSystem10_6APrintableStringOrganizationIsRejected) {
    setenv("MACPLATFORM_SYSTEM_VERSION", "10.6", 1);
    std::string printable = SignedBundle("Printable.app", pki_->Leaf("printable", {.printableOrganization = true}));
    std::string marker = NextMarker();
    char organization[512];
    EXPECT_FALSE(GetSignerOrganization(printable.c_str(), organization, sizeof organization));
    EXPECT_FALSE(TryStartLauncher(printable.c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker, 200), "<none>");
    // Only the first attribute of each name counts in the subject walk.
    std::string beside = SignedBundle("Beside.app", pki_->Leaf("beside", {.organizationBesideCommonName = true}));
    EXPECT_FALSE(GetSignerOrganization(beside.c_str(), organization, sizeof organization));
    // A UTF8String organization passes the stored-result method and the subject walk.
    marker = NextMarker();
    EXPECT_TRUE(TryStartLauncher(SignedBundle("Utf8.app", vendor_).c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker), "started\n");
}

TEST_F(LauncherStartTest, OnSystem10_15APrintableStringOrganizationIsAccepted) {
    setenv("MACPLATFORM_SYSTEM_VERSION", "10.15", 1);
    std::string printable = SignedBundle("Printable.app", pki_->Leaf("printable", {.printableOrganization = true}));
    std::string marker = NextMarker();
    EXPECT_TRUE(TryStartLauncher(printable.c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker), "started\n");
    // The certificate's values list every attribute, wherever it stands.
    std::string beside = SignedBundle("Beside.app", pki_->Leaf("beside", {.organizationBesideCommonName = true}));
    char organization[512];
    ASSERT_TRUE(GetSignerOrganization(beside.c_str(), organization, sizeof organization));
    EXPECT_STREQ(organization, "Vantrell Entertainment, Inc.");
}

TEST_F(LauncherStartTest, TheNameDecidesBundleOrProgram) {
    struct Case {
        const char* name;
        bool folder;   // a bundle folder, else a bare program file
        bool started;
    } cases[] = {
        {"Capitals.APP", true, true},
        {"a.b.app", true, true},
        {"a.app.bak", true, false},  // a folder taken as a program cannot be spawned
        {"b.app.bak", false, true},
        {"NoDotAtAll", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder_ + "/" + c.name;
        if (c.folder) {
            signing_test::MakeLauncherBundle(folder_, c.name);
        } else {
            signing_test::MakeBareLauncher(path);
        }
        ASSERT_TRUE(signing_test::Sign(path, vendor_));
        std::string marker = NextMarker();
        EXPECT_EQ(LaunchPath(path.c_str(), c.folder ? "arg" : nullptr), c.started);
        EXPECT_EQ(WaitForMarker(marker, c.started ? 5000 : 200),
                  c.started ? (c.folder ? "started\narg\n" : "started\n") : "<none>");
    }
}

TEST_F(LauncherStartTest, ABundleChangedAfterTheCheckIsNotStarted) {
    std::string b = SignedBundle("Launcher.app", vendor_);
    ASSERT_TRUE(IsVendorSigned(b.c_str()));
    // Swapped between the check and the start: the open tool checks the
    // file it is about to start and refuses.
    std::string exe = signing_test::BundleExecutable(b);
    std::string bytes = suite_test::ReadFile(exe);
    bytes[400] ^= 1;
    suite_test::WriteFile(exe + ".swap", bytes);
    fs::rename(exe + ".swap", exe);
    std::string marker = NextMarker();
    EXPECT_FALSE(LaunchPath(b.c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker, 300), "<none>");
}

// Counts the closes of one file of a folder and renames `replacement` onto
// it right after the close numbered `swapAt` (0: never).
class SwapAfterClose {
public:
    SwapAfterClose(const std::string& folder, const std::string& name, int swapAt, const std::string& replacement)
        : fd_(inotify_init1(IN_CLOEXEC)) {
        inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE);
        pipe(stop_);
        watcher_ = std::thread([=, this] {
            alignas(inotify_event) char buffer[4096];
            while (true) {
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(fd_, &readable);
                FD_SET(stop_[0], &readable);
                if (select(std::max(fd_, stop_[0]) + 1, &readable, nullptr, nullptr, nullptr) <= 0 ||
                    FD_ISSET(stop_[0], &readable)) {
                    return;
                }
                ssize_t got = read(fd_, buffer, sizeof buffer);
                for (char* p = buffer; got > 0 && p < buffer + got;) {
                    auto* event = reinterpret_cast<inotify_event*>(p);
                    if (event->len > 0 && name == event->name && ++closes_ == swapAt) {
                        rename(replacement.c_str(), (folder + "/" + name).c_str());
                    }
                    p += sizeof(inotify_event) + event->len;
                }
            }
        });
    }
    ~SwapAfterClose() {
        (void)!write(stop_[1], "x", 1);
        watcher_.join();
        close(stop_[0]);
        close(stop_[1]);
        close(fd_);
    }
    int Closes() const { return closes_; }

private:
    int fd_;
    int stop_[2];
    std::atomic<int> closes_{0};
    std::thread watcher_;
};

TEST_F(LauncherStartTest, ABareProgramSwappedAfterItsCheckIsNotStarted) {
    std::string folder = folder_ + "/swap";
    std::string program = folder + "/Grimward III Launcher";
    signing_test::MakeBareLauncher(program);
    ASSERT_TRUE(signing_test::Sign(program, vendor_));
    std::string impostorMarker = folder_ + "/impostor-started";
    std::string impostor = folder_ + "/impostor";
    suite_test::WriteFile(impostor, "#!/bin/sh\necho started > '" + impostorMarker + "'\n");
    chmod(impostor.c_str(), 0755);
    // How many times a check closes the file, so that the swap lands just
    // after the check has read it for the last time.
    int closesOfACheck = 0;
    {
        SwapAfterClose counter(folder, "Grimward III Launcher", 0, "");
        ASSERT_TRUE(IsVendorSigned(program.c_str()));
        usleep(100000);
        closesOfACheck = counter.Closes();
    }
    ASSERT_GT(closesOfACheck, 0);
    std::string marker = NextMarker();
    {
        SwapAfterClose swapper(folder, "Grimward III Launcher", closesOfACheck, impostor);
        EXPECT_TRUE(TryStartLauncher(program.c_str(), nullptr));
        EXPECT_EQ(WaitForMarker(marker), "started\n") << "the genuine launcher, as checked";
    }
    EXPECT_EQ(WaitForMarker(impostorMarker, 300), "<none>") << "the file swapped in after the check";
}

}  // namespace
