// What is started is what was checked, while someone changes the launcher
// in a loop: a bare program rewritten in place (same inode) by the same user,
// and a bundle whose executable and library another user tries to change.
// Every try starts the genuine launcher or nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "prepatch/LauncherStart.h"
#include "tests/security/SigningFixture.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using signing_test::WaitForMarker;

constexpr int kTries = 50;

class LauncherRaceTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("races");
        pki_ = std::make_unique<signing_test::TestPki>(folder_ + "/pki");
        setenv("MACPLATFORM_TRUST_ANCHORS", pki_->Anchors().c_str(), 1);
        vendor_ = pki_->Leaf("vendor");
        impostorMarker_ = folder_ + "/impostor-ran";
        impostor_ = "#!/bin/sh\ntouch '" + impostorMarker_ + "'\n";
    }

    // One try: the start's result and what the marker says.
    std::pair<bool, std::string> Try(const std::string& candidate) {
        std::string marker = folder_ + "/marker-" + std::to_string(tries_++);
        setenv("SAMPLELAUNCHER_MARKER", marker.c_str(), 1);
        bool started = TryStartLauncher(candidate.c_str(), nullptr);
        return {started, WaitForMarker(marker, started ? 5000 : 0)};
    }

    std::string folder_, impostor_, impostorMarker_;
    std::unique_ptr<signing_test::TestPki> pki_;
    signing_test::Identity vendor_;
    int tries_ = 0;
};

// Writes the impostor's bytes over the file's start and the original's back,
// in place, until stopped; counts the writes that went through.
void RewriteInPlace(const std::string& path, const std::string& impostor, const std::string& original,
                    const std::atomic<bool>& stop, std::atomic<int>* writes) {
    while (!stop) {
        for (const std::string* bytes : {&impostor, &original}) {
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0 && pwrite(fd, bytes->data(), bytes->size(), 0) == ssize_t(bytes->size())) ++*writes;
            if (fd >= 0) close(fd);
        }
    }
}

TEST_F(LauncherRaceTest, ABareProgramRewrittenInPlaceRunsAsCheckedOrNotAtAll) {
    std::string program = folder_ + "/Grimward III Launcher";
    signing_test::MakeBareLauncher(program);
    ASSERT_TRUE(signing_test::Sign(program, vendor_));
    const std::string original = suite_test::ReadFile(program).substr(0, impostor_.size());
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer(RewriteInPlace, program, impostor_, original, std::cref(stop), &writes);
    for (int i = 0; i < kTries; ++i) {
        auto [ok, marker] = Try(program);
        if (ok) {
            EXPECT_EQ(marker, "started\n") << "try " << i;
        }
    }
    stop = true;
    writer.join();
    EXPECT_GT(writes.load(), 0);
    EXPECT_FALSE(fs::exists(impostorMarker_));
    // Once the writer has stopped on the original bytes, the launcher starts again.
    EXPECT_TRUE(Try(program).first);
}

// A child that becomes `account` and, until killed, rewrites the bundle's
// executable in place and renames a replacement over its library. Its exit
// status is 1 when any change went through.
pid_t StartOtherUserAttacker(const struct passwd* account, const std::string& bundle, const std::string& impostor,
                             int report) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) != 0 || setgid(account->pw_gid) != 0 || setuid(account->pw_uid) != 0) _exit(2);
    const std::string executable = signing_test::BundleExecutable(bundle);
    const std::string library = bundle + "/Contents/Frameworks/libgame.so";
    const std::string replacement = bundle + "/Contents/Frameworks/.swap";
    char changed = 0;
    for (;;) {
        int fd = open(executable.c_str(), O_WRONLY);
        if (fd >= 0 && pwrite(fd, impostor.data(), impostor.size(), 0) > 0) changed = 1;
        if (fd >= 0) close(fd);
        fd = open(replacement.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd >= 0 && write(fd, "evil", 4) == 4 && rename(replacement.c_str(), library.c_str()) == 0) changed = 1;
        if (fd >= 0) close(fd);
        if (changed) (void)!write(report, &changed, 1), changed = 0;
    }
}

TEST_F(LauncherRaceTest, AnotherUserCannotChangeABundleBetweenCheckAndStart) {
    const struct passwd* account = signing_test::UnprivilegedAccount();
    if (!account) GTEST_SKIP() << "needs root and an unprivileged account";
    const std::string shared = signing_test::MakeSharedFolder("races");
    if (shared.empty()) GTEST_SKIP() << "no folder other users can reach";
    for (bool openToOthers : {false, true}) {
        SCOPED_TRACE(openToOthers ? "bundle others can write" : "bundle only its owner can write");
        std::string bundle = signing_test::MakeLauncherBundle(shared, openToOthers ? "Open.app" : "Closed.app");
        suite_test::MakeDirs(bundle + "/Contents/Frameworks");
        suite_test::WriteFile(bundle + "/Contents/Frameworks/libgame.so", "genuine");
        ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
        if (openToOthers) {
            chmod((bundle + "/Contents/Frameworks").c_str(), 0777);
            chmod(signing_test::BundleExecutable(bundle).c_str(), 0777);
        }
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
        pid_t attacker = StartOtherUserAttacker(account, bundle, impostor_, report[1]);
        ASSERT_GT(attacker, 0);
        close(report[1]);
        for (int i = 0; i < kTries; ++i) {
            auto [ok, marker] = Try(bundle);
            EXPECT_EQ(ok, !openToOthers) << "try " << i;
            if (ok) {
                EXPECT_EQ(marker, "started\n") << "try " << i;
            }
        }
        kill(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
        char changed = 0;
        bool anyChange = read(report[0], &changed, 1) == 1;
        close(report[0]);
        EXPECT_EQ(anyChange, openToOthers) << "the other user's changes went through only where the bundle let them";
    }
    EXPECT_FALSE(fs::exists(impostorMarker_));
    suite_test::RemoveTree(shared);
}

}  // namespace
