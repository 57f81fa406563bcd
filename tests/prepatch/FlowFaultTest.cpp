// The application under the conditions of a player's machine: preferences it
// cannot write, archives on a read-only file system, an Application Support
// folder without room. Each run finishes its flow and writes nothing partial.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/common/SystemCalls.h"
#include "prepatch/UserDataMigration.h"
#include "runtime/Preferences.h"
#include "tests/prepatch/PrepatchTestSupport.h"

namespace {

namespace fs = std::filesystem;
using prepatch_test::FreshFolder;
using prepatch_test::InstallSampleTitle;
using prepatch_test::kRow0;
using prepatch_test::MakeArchive;
using prepatch_test::ReadStringPreference;
using suite_test::ReadFile;
using suite_test::RunResult;
using suite_test::WriteFile;

constexpr int kFailedStatus = 255;  // no launcher can pass its checks here
const char kLauncherAlert[] = "{\"title\":\"Fatal Error\",\"message\":\"Could not start the application launcher.";

// A tmpfs at path for the life of the object. Only root can mount one; for
// another user the folder is made and Mounted() is false.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
        fs::create_directories(path);
        mounted_ = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
            return;
        }
        std::error_code ignored;  // write bits back, so that the sandbox can go
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }
    bool Mounted() const { return mounted_; }
    bool Remount(const std::string& options, unsigned long flags = 0) {
        return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | flags, options.c_str()) == 0;
    }
    // Read-only: the mount for root; for another user every entry loses its
    // write bits, which stops that user as well.
    bool MakeReadOnly() {
        if (mounted_) return Remount("", MS_RDONLY);
        for (const auto& entry : fs::recursive_directory_iterator(path_))
            fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        fs::permissions(path_, fs::perms::owner_write, fs::perm_options::remove);
        return true;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

class PrepatchFaults : public testing::Test {
protected:
    void SetUp() override {
        root_ = FreshFolder("faults");
        configHome_ = FreshFolder("config");
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
    }
    void PlaceBundle(const std::string& folder) {
        appFolder_ = folder + "/";
        RunResult copy = suite_test::Run(
            {"/bin/cp", "-R", suite_test::BinaryPath("prepatch/VantrellPrepatch.app"), appFolder_});
        ASSERT_EQ(copy.status, 0) << copy.err;
    }
    RunResult RunPrepatch(const std::vector<std::string>& env = {}) {
        std::vector<std::string> fullEnv = {"MACPLATFORM_ALERT_LOG=" + root_ + "/alerts.log"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        fs::remove(root_ + "/alerts.log");
        RunResult result = suite_test::Run({appFolder_ + "VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch"},
                                           fullEnv, "", 120);
        EXPECT_FALSE(result.timedOut);
        return result;
    }
    void ExpectOnlyTheLauncherAlert() {
        std::string log = fs::exists(root_ + "/alerts.log") ? ReadFile(root_ + "/alerts.log") : "";
        EXPECT_EQ(log.rfind(kLauncherAlert, 0), 0u) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    static bool MarkerSet() {
        int32_t value = 0;
        return PrefReadNumber("VantrellPrepatch", "Grim3-128aMacBadUserDataMigrationComplete", 2, &value) &&
               value == 1;
    }
    static std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    }

    std::string root_, configHome_, appFolder_;
};

TEST_F(PrepatchFaults, PreferenceFolderNotWritable) {
    PlaceBundle(FreshFolder("app"));
    InstallSampleTitle(appFolder_ + kRow0);
    MakeArchive(appFolder_ + "Grim3.kvx", {{"config.txt", "[QuellorNet]\nLANGID='deDE'\n"}});
    std::string support = FreshFolder("support");
    WriteFile(support + "/Grimward III/save.sav", "data");
    std::string locked = root_ + "/locked-config";
    SmallFileSystem config(locked, "1m");
    ASSERT_TRUE(config.MakeReadOnly());

    RunResult result = RunPrepatch({"XDG_CONFIG_HOME=" + locked, "XDG_DATA_HOME=" + support});
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectOnlyTheLauncherAlert();
    EXPECT_TRUE(Entries(locked).empty());
    // A migration that could not be recorded would be made again at every start.
    EXPECT_FALSE(fs::exists(support + "/Vantrell/Grimward III"));
    EXPECT_EQ(ReadFile(support + "/Grimward III/save.sav"), "data");
}

TEST_F(PrepatchFaults, ArchivesOnAReadOnlyFileSystem) {
    std::string media = root_ + "/media";
    SmallFileSystem disc(media, "512m");
    PlaceBundle(media);
    InstallSampleTitle(appFolder_ + kRow0);
    MakeArchive(appFolder_ + "Grim3.kvx", {{"config.txt", "[QuellorNet]\nLANGID='deDE'\n"}});
    MakeArchive(appFolder_ + "a2data.kvx", {{"data\\local\\use", "\x02"}});
    ASSERT_TRUE(disc.MakeReadOnly());

    RunResult result = RunPrepatch({"XDG_DATA_HOME=" + FreshFolder("support")});
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectOnlyTheLauncherAlert();
    EXPECT_EQ(ReadStringPreference("Grimward III", "Locale", 1), "deDE");
    EXPECT_EQ(ReadStringPreference("Ashfell II", "Locale", 1), "deDE");
}

TEST_F(PrepatchFaults, ApplicationSupportWithoutRoom) {
    PlaceBundle(FreshFolder("app"));
    InstallSampleTitle(appFolder_ + kRow0);
    std::string support = root_ + "/support";
    SmallFileSystem full(support, "1m");
    if (!full.Mounted()) GTEST_SKIP() << "a full file system is a small tmpfs here, which only root can mount";
    const std::string save(600 * 1024, 's');
    WriteFile(support + "/Grimward III/save.sav", save);
    WriteFile(support + "/Vantrell/Grimward III/settings.cfg", "kept");

    RunResult result = RunPrepatch({"XDG_DATA_HOME=" + support});
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectOnlyTheLauncherAlert();
    EXPECT_FALSE(MarkerSet()) << "the copy failed, so the next run must try again";
    EXPECT_EQ(Entries(support + "/Vantrell/Grimward III"), std::vector<std::string>{"settings.cfg"});
    EXPECT_EQ(Entries(support + "/Vantrell").size(), 2u) << "the data and the lock file, no staging folder";
    EXPECT_EQ(ReadFile(support + "/Grimward III/save.sav"), save);

    // With room again, the next run migrates.
    ASSERT_TRUE(full.Remount("size=4m"));
    RunPrepatch({"XDG_DATA_HOME=" + support});
    EXPECT_TRUE(MarkerSet());
    EXPECT_EQ(ReadFile(support + "/Vantrell/Grimward III/save.sav"), save);
    EXPECT_EQ(ReadFile(support + "/Vantrell/Grimward III/settings.cfg"), "kept");
}

// Without root: each file-system call of the migration (and of the
// preference writes around it) fails in turn, with the errors of a full, a
// read-only or a failing disk. After every such run the old folder is as it
// was and each file in the new one is whole (the old or the new version);
// an item reported as unreadable (a refused open) is the only thing missing
// from a migration marked done; the next run without faults completes it and leaves nothing.
class MigrationFaults : public PrepatchFaults {
protected:
    void SetUp() override {
        PrepatchFaults::SetUp();
        support_ = FreshFolder("support");
        config_ = FreshFolder("config");
        setenv("XDG_DATA_HOME", support_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        for (const auto& [name, data] : kOld) WriteFile(Source() + name, data);
    }
    void TearDown() override { platform_sys::ClearSystemCallFaults(); }
    std::string Source() const { return support_ + "/Grimward III/"; }
    std::string Destination() const { return support_ + "/Vantrell/Grimward III/"; }
    void Reset() {
        fs::remove_all(support_ + "/Vantrell");
        fs::remove_all(config_);
        fs::create_directories(config_);
        WriteFile(Destination() + "a.txt", "launcher's a");
        WriteFile(Destination() + "kept.txt", "launcher's own");
    }
    static std::string Run() {
        testing::internal::CaptureStderr();
        MigrateUserDataOnce();
        return testing::internal::GetCapturedStderr();
    }
    // What every run must keep, faults or not.
    void ExpectNothingLost(const std::string& report) {
        for (const auto& [name, data] : kOld) EXPECT_EQ(ReadFile(Source() + name), data) << name;
        EXPECT_EQ(ReadFile(Destination() + "kept.txt"), "launcher's own");
        const bool done = MarkerSet();
        for (const auto& [name, data] : kOld) {
            const std::string there = Destination() + name;
            const bool whole = fs::exists(there) && ReadFile(there) == data;
            const bool old = name == "a.txt" && fs::exists(there) && ReadFile(there) == "launcher's a";
            const bool reported = report.find("could not be read") != std::string::npos;
            EXPECT_TRUE(whole || old || (!fs::exists(there) && (!done || reported))) << name << report;
        }
    }
    void ExpectCompleteAndClean() {
        EXPECT_TRUE(MarkerSet());
        for (const auto& [name, data] : kOld) EXPECT_EQ(ReadFile(Destination() + name), data) << name;
        EXPECT_EQ(Entries(support_ + "/Vantrell").size(), 2u) << "only the data and the lock file";
        for (const std::string& name : Entries(config_)) {
            const bool known = name.size() > 6 && (name.compare(name.size() - 6, 6, ".plist") == 0 ||
                                                   name.compare(name.size() - 5, 5, ".lock") == 0);
            EXPECT_TRUE(known) << "left in the preferences: " << name;
        }
    }

    const std::vector<std::pair<std::string, std::string>> kOld = {
        {"a.txt", "old a"}, {"sub/b.txt", std::string(100000, 'b')}, {"sub/deeper/c.txt", "old c"}};
    std::string support_, config_;
};

TEST_F(MigrationFaults, EveryCallFailsInTurn) {
    using platform_sys::SystemCall;
    const struct {
        SystemCall call;
        int error;
    } faults[] = {
        {SystemCall::Open, EIO},     {SystemCall::Openat, EMFILE}, {SystemCall::Openat, EACCES},
        {SystemCall::Read, EIO},     {SystemCall::Write, ENOSPC},  {SystemCall::Fsync, EIO},
        {SystemCall::Rename, EROFS}, {SystemCall::Mkdir, EROFS},   {SystemCall::Unlink, EIO},
        {SystemCall::Rmdir, EIO},    {SystemCall::Flock, ENOLCK},  {SystemCall::Stat, EIO},
        {SystemCall::Lstat, EIO},
    };
    int skipped = 0;  // runs that left an unreadable item out and were done
    for (const auto& fault : faults) {
        for (unsigned n = 1;; ++n) {
            SCOPED_TRACE("call " + std::to_string(int(fault.call)) + " #" + std::to_string(n) + ": " +
                         strerror(fault.error));
            Reset();
            platform_sys::FailSystemCall(fault.call, n, fault.error);
            const std::string report = Run();
            const bool reached = platform_sys::SystemCallFailuresLeft(fault.call) == 0;
            platform_sys::ClearSystemCallFaults();
            ExpectNothingLost(report);
            if (MarkerSet() && report.find("could not be read") != std::string::npos) {
                ++skipped;
            } else {
                Run();
                ExpectCompleteAndClean();
            }
            if (!reached || HasFailure()) break;
            ASSERT_LT(n, 1000u);
        }
    }
    EXPECT_GT(skipped, 0) << "a refused open of the old data is a skip, not a failure";
}

}  // namespace
