// The launcher under the conditions of a player's machine: several runs for
// one destination at once, a kill at any moment, a file system that is full.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

using seatest::Exists;
using seatest::TreeContents;

extern char** environ;

namespace {

class ExtractorFaults : public seatest::BundleFixture {
protected:

    // Resources that make an unpacking take long enough to be hit by a kill.
    void AddBulk(int files) {
        std::mt19937 random(7);
        for (int i = 0; i < files; ++i) {
            std::string data(128 * 1024, '\0');
            for (auto& c : data) c = char(random());
            suite_test::WriteFile(source_ + "/Contents/Resources/blob" + std::to_string(i), data);
        }
    }
    std::string Pack(const std::vector<std::string>& options, const std::string& output) {
        std::vector<std::string> argv{SEAPACK, "--bundle", source_, "--extractor", EXTRACTOR, "-o", output};
        argv.insert(argv.end(), options.begin(), options.end());
        auto result = suite_test::Run(argv);
        EXPECT_EQ(0, result.status) << result.err;
        return output;
    }
    void PlaceOldBuild(const std::string& folder) {
        std::string bundle = seatest::MakeBundle(folder, "Seatest");
        seatest::SetBundleUuid(bundle, 0x22);
        suite_test::WriteFile(bundle + "/marker", "old");
    }
    std::vector<std::string> Leftovers(const std::string& folder) const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("seateamp", 0) == 0) found.push_back(name);
        }
        return found;
    }
    std::vector<std::string> NumberedCopies() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dest_)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("Seatest (", 0) == 0) found.push_back(name);
        }
        return found;
    }
    static pid_t Start(const std::string& program, const std::vector<std::string>& env = {}) {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.push_back(*e);
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(0, posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()));
        return pid;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

};

// Eight runs for one destination at once, with nothing there, with another
// build to replace, and with another build to keep: every run ends well, the
// target holds a whole bundle, and copies are numbered only when asked for.
TEST_F(ExtractorFaults, EightRunsAtOnce) {
    AddBulk(4);
    struct Case {
        const char* what;
        bool oldBuild;
        bool keepExisting;
    } cases[] = {{"empty destination", false, false},
                 {"another build, replaced", true, false},
                 {"another build, kept", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dest_);
        suite_test::MakeDirs(dest_);
        if (c.oldBuild) PlaceOldBuild(dest_);
        std::vector<std::string> options = {"--no-launch"};
        if (c.keepExisting) options.push_back("--keep-existing");
        std::string packed = Pack(options, At("packed"));
        std::vector<pid_t> runs;
        for (int i = 0; i < 8; ++i) {
            std::string program = dest_ + "/extractor" + std::to_string(i);
            std::filesystem::copy_file(packed, program);
            runs.push_back(Start(program));
        }
        for (pid_t pid : runs) EXPECT_EQ(0, Wait(pid));
        if (c.keepExisting) {
            EXPECT_EQ("old", suite_test::ReadFile(Target() + "/marker"));
            EXPECT_EQ(8u, NumberedCopies().size());
            for (const std::string& copy : NumberedCopies())
                EXPECT_EQ(TreeContents(source_), TreeContents(dest_ + "/" + copy)) << copy;
        } else {
            EXPECT_EQ(TreeContents(source_), TreeContents(Target()));
            EXPECT_TRUE(NumberedCopies().empty());
        }
        EXPECT_TRUE(Leftovers(dest_).empty());
        for (int i = 0; i < 8; ++i) EXPECT_FALSE(Exists(dest_ + "/extractor" + std::to_string(i)));
    }
}

// Killed at 20 moments of an unpacking and 20 of a replacement: the target is
// the old bundle or the new one, whole, and the next run cleans up and ends well.
TEST_F(ExtractorFaults, KilledAtAnyMoment) {
    AddBulk(16);
    std::string packed = Pack({"--no-launch", "--keep-executable"}, At("packed"));
    auto started = std::chrono::steady_clock::now();
    std::string probe = At("probe");
    suite_test::MakeDirs(probe);
    std::filesystem::copy_file(packed, probe + "/extractor");
    ASSERT_EQ(0, Wait(Start(probe + "/extractor")));
    const int64_t wholeRun = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    const auto newTree = TreeContents(probe + "/Seatest.app");

    std::mt19937 random(42);
    for (int round = 0; round < 40; ++round) {
        const bool replacing = round >= 20;
        std::string folder = At("round" + std::to_string(round));
        suite_test::MakeDirs(folder);
        if (replacing) PlaceOldBuild(folder);
        const auto oldTree = replacing ? TreeContents(folder + "/Seatest.app") : newTree;
        std::filesystem::copy_file(packed, folder + "/extractor");
        pid_t pid = Start(folder + "/extractor");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % wholeRun));
        kill(pid, SIGKILL);
        Wait(pid);
        std::string target = folder + "/Seatest.app";
        if (replacing || Exists(target)) {
            auto tree = TreeContents(target);
            EXPECT_TRUE(tree == newTree || (replacing && tree == oldTree)) << "round " << round;
        }
        ASSERT_EQ(0, Wait(Start(folder + "/extractor"))) << "round " << round;
        EXPECT_EQ(newTree, TreeContents(target)) << "round " << round;
        EXPECT_TRUE(Leftovers(folder).empty()) << "round " << round;
    }
}

// Unpacking onto a file system with too little room: a clear failure, the
// bundle that was there stays whole, and no temporary folder is left.
TEST_F(ExtractorFaults, NearlyFullFileSystem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    AddBulk(8);  // 1 MiB of bundle that does not compress
    std::string packed = Pack({"--no-launch"}, At("packed"));
    std::string small = At("small");
    suite_test::MakeDirs(small);
    // Room for the launcher and the old bundle, and half of the new one.
    const auto room = std::filesystem::file_size(packed) + 512 * 1024;
    const std::string size = "size=" + std::to_string(room / 4096 * 4096 + 4096);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, size.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    PlaceOldBuild(small);
    const auto oldTree = TreeContents(small + "/Seatest.app");
    std::filesystem::copy_file(packed, small + "/extractor");  // the payload itself lies elsewhere in memory
    auto result = suite_test::Run({small + "/extractor"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: Archive extraction failed\n", result.err);
    EXPECT_EQ(oldTree, TreeContents(small + "/Seatest.app"));
    EXPECT_TRUE(Leftovers(small).empty());
}

}  // namespace
