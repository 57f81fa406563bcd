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

#include "extractor/extraction_options.h"
#include "extractor/extractor.h"
#include "extractor/macho_utils.h"
#include "platform/common/SystemCalls.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"
#include "tools/common/ZipWriter.h"

using seatest::Exists;
using seatest::TreeContents;

extern char** environ;

namespace {

// What the destination holds before a run.
struct DestinationCase {
    const char* what;
    bool oldBuild;
    bool keepExisting;
};
const DestinationCase kDestinationCases[] = {{"empty destination", false, false},
                                             {"another build, replaced", true, false},
                                             {"another build, kept", true, true}};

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
    for (const DestinationCase& c : kDestinationCases) {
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

// Without root: each file-system call of an in-process run (unpacking,
// placing, cleaning up) fails in turn with the errors of a full, read-only
// or failing disk or of no descriptors left. Every such run ends with 0 or
// one "Error: " line; the target holds the old bundle or the new one, whole;
// any numbered copy is whole; the next run without faults ends well and
// leaves no temporary folder.
class ExtractorCallFaults : public ExtractorFaults {
protected:
    void SetUp() override {
        ExtractorFaults::SetUp();
        const std::string zip = At("bundle.zip");
        ASSERT_TRUE(zip_archive_write(zip.c_str(), "Seatest.app", source_.c_str()));
        archive_ = suite_test::ReadFile(zip);
        newTree_ = TreeContents(source_);
    }
    void TearDown() override { platform_sys::ClearSystemCallFaults(); }
    std::string OptionsFor(bool keepExisting) const {
        extraction_options options;
        RequireUuid(get_uuid_app(source_.c_str(), options.uuid));
        strcpy(options.name, "Seatest");
        options.extract_beside_executable = 1;
        options.replace_existing = keepExisting ? 0 : 1;
        options.launch = 0;
        return serialize_extraction_options(options);
    }
    // The run's status and what it wrote on standard error.
    std::pair<int, std::string> RunInProcess(const std::string& options) {
        launcher_image image;
        image.options = options.data();
        image.options_size = options.size();
        image.archive = archive_.data();
        image.archive_size = archive_.size();
        image.own_path = dest_ + "/extractor";  // kept: the options do not remove it
        char program[] = "extractor";
        char* argv[] = {program, nullptr};
        testing::internal::CaptureStderr();
        const int status = extractor_run(1, argv, image);
        return {status, testing::internal::GetCapturedStderr()};
    }
    static void RequireUuid(bool ok) {
        if (!ok) throw std::runtime_error("cannot read the test bundle's UUID");
    }

    std::string archive_;
    std::vector<std::pair<std::string, std::string>> newTree_;
};

TEST_F(ExtractorCallFaults, EveryCallFailsInTurn) {
    using platform_sys::SystemCall;
    const struct {
        SystemCall call;
        int error;
    } faults[] = {
        {SystemCall::Open, EMFILE},  {SystemCall::Openat, EMFILE}, {SystemCall::Openat, EIO},
        {SystemCall::Mkdir, EROFS},  {SystemCall::Write, ENOSPC},  {SystemCall::Rename, EROFS},
        {SystemCall::Exchange, EIO}, {SystemCall::Stat, EIO},      {SystemCall::Lstat, EACCES},
        {SystemCall::Unlink, EIO},   {SystemCall::Rmdir, EIO},     {SystemCall::Flock, ENOLCK},
    };
    for (const DestinationCase& c : kDestinationCases) {
        const std::string options = OptionsFor(c.keepExisting);
        for (const auto& fault : faults) {
            for (unsigned n = 1;; ++n) {
                SCOPED_TRACE(std::string(c.what) + ", call " + std::to_string(int(fault.call)) + " #" +
                             std::to_string(n) + ": " + strerror(fault.error));
                std::filesystem::remove_all(dest_);
                suite_test::MakeDirs(dest_);
                if (c.oldBuild) PlaceOldBuild(dest_);
                const auto oldTree = c.oldBuild ? TreeContents(Target()) : newTree_;
                platform_sys::FailSystemCall(fault.call, n, fault.error);
                const auto [status, report] = RunInProcess(options);
                const bool reached = platform_sys::SystemCallFailuresLeft(fault.call) == 0;
                platform_sys::ClearSystemCallFaults();
                EXPECT_TRUE(status == 0 ? report.empty()
                                        : report.rfind("Error: ", 0) == 0 && report.find('\n') == report.size() - 1)
                    << status << " " << report;
                if (Exists(Target())) {
                    const auto tree = TreeContents(Target());
                    EXPECT_TRUE(tree == newTree_ || tree == oldTree) << report;
                }
                for (const std::string& copy : NumberedCopies()) {
                    EXPECT_EQ(newTree_, TreeContents(dest_ + "/" + copy)) << copy;
                }

                const auto [again, againReport] = RunInProcess(options);
                EXPECT_EQ(0, again) << againReport;
                EXPECT_EQ(c.keepExisting ? oldTree : newTree_, TreeContents(Target()));
                if (c.keepExisting) {
                    EXPECT_FALSE(NumberedCopies().empty());
                }
                EXPECT_TRUE(Leftovers(dest_).empty());
                if (!reached || HasFailure()) break;
                ASSERT_LT(n, 2000u);
            }
        }
    }
}

}  // namespace
