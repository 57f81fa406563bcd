// Runs the built VantrellPrepatch.app from a folder of the sandbox, with
// installed titles made of real folders beside it or elsewhere, kvx archives
// beside it, the sample title program as the title's executable, and the
// alerts written to a log. Runs without a genuine launcher end with the
// "could not start" alert; a launcher signed by the title's organization
// under the test's trust anchor is started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "runtime/Preferences.h"
#include "tests/prepatch/PrepatchTestSupport.h"
#include "tests/security/SigningFixture.h"

namespace {

namespace fs = std::filesystem;
using prepatch_test::FreshFolder;
using prepatch_test::InstallSampleTitle;
using prepatch_test::kRow0;
using prepatch_test::kRow0Alternative;
using prepatch_test::kRow1;
using prepatch_test::MakeArchive;
using prepatch_test::ReadStringPreference;
using prepatch_test::RecordLauncher;
using prepatch_test::RunningTitle;
using suite_test::ReadFile;
using suite_test::RunResult;
using suite_test::WriteFile;
// Each test lays out a scene on disk, runs the built program as a child process and then judges it
// by its traces: exit status, alert log, stored preferences, copied files and the launcher's
// marker. The fixture makes the folders and the copy of the bundle, and its helpers run the
// program and read the traces back. A test therefore installs titles, archives and launchers
// before the run and checks afterwards. Preferences are read in the test process, so it has to use
// the same configuration folder as the program.
constexpr int kFailedStatus = 255;  // -1 as an exit status

// Title and message of one expected alert. ExpectAlerts compares both with a line of the log.
struct Alert {
    const char* title;
    const char* message;
};
const Alert F1 = {"Fatal Error", "Unable to determine the location of the application to patch."};
const Alert W = {"Error",
                 "Unable to close the application.\nPlease manually close the application and then click ok."};
const Alert F2 = {"Fatal Error",
                  "Unable to close the application.\nPlease manually close the application and launch "
                  "VantrellPrepatch again."};
const Alert F3 = {"Fatal Error",
                  "Could not start the application launcher.\n Please run the launcher manually or reinstall."};

// The log holds one alert per line, so a line break inside a message is written as a backslash and
// an n. Only line breaks are converted here: the expected texts hold no quotes or backslashes.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += (c == '\n') ? std::string("\\n") : std::string(1, c);
    return out;
}

// Base for the runs. It holds the paths of the current scene and the duration of the last run,
// which tests of the waiting times compare with a lower bound.
class PrepatchRun : public testing::Test {
protected:
    // Table tests call this again for each row, so it must leave nothing of the row before: the
    // alert log and the stored preferences have to start out absent every time.
    void SetUp() override {
        root_ = FreshFolder("Vantrell Games");
        // Blanks and both kinds of quotes are in the path on purpose, so every run also goes
        // through them. The slash at the end lets the tests append file names directly.
        appFolder_ = root_ + "/App Folder 'one' \"two\"/";
        alertLog_ = root_ + "/alerts.log";
        // Fresh preferences for every test, also when the tests share a process.
        configHome_ = FreshFolder("config");
        // Set in this process, since the tests write preferences before a run and read them after
        // it with the same functions the program's stores are checked by.
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
        fs::create_directories(appFolder_);
        RunResult copy = suite_test::Run(
            {"/bin/cp", "-R", suite_test::BinaryPath("prepatch/VantrellPrepatch.app"), appFolder_});
        ASSERT_EQ(copy.status, 0) << copy.err;
    }

    RunResult RunPrepatch(const std::vector<std::string>& env = {}, int timeoutSeconds = 120) {
        std::vector<std::string> fullEnv = {"MACPLATFORM_ALERT_LOG=" + alertLog_};
        // The caller's variables are added after the log's path, which every run needs for
        // ExpectAlerts.
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        auto start = std::chrono::steady_clock::now();
        RunResult result = suite_test::Run({appFolder_ + "VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch"},
                                           fullEnv, "", timeoutSeconds);
        // Measured around the whole child process, its start and end included.
        elapsed_ = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // Number and order both have to match. A log that doesn't exist counts as no alerts, which is
    // how a run without any passes with an empty list.
    void ExpectAlerts(const std::vector<Alert>& expected) {
        std::vector<std::string> lines;
        if (fs::exists(alertLog_)) {
            std::string log = ReadFile(alertLog_);
            // Only text ended by a line break counts as an alert. Each round takes the part from
            // start up to the break and goes on behind it.
            for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
                lines.push_back(log.substr(start, end - start));
            }
        }
        ASSERT_EQ(lines.size(), expected.size()) << (fs::exists(alertLog_) ? ReadFile(alertLog_) : "no alerts");
        for (size_t i = 0; i < lines.size(); ++i) {
            // The head ends with the comma after the message, so the message has to match in full
            // while the fields behind it are left open.
            std::string head = std::string("{\"title\":\"") + expected[i].title + "\",\"message\":\"" +
                               Escaped(expected[i].message) + "\",";
            EXPECT_EQ(lines[i].rfind(head, 0), 0u) << "alert " << i << ": " << lines[i];
        }
    }

    // An empty result means that no number could be read, which is different from a stored 0.
    // Tests use it to tell a run that didn't migrate from one that did.
    std::optional<int32_t> MigrationMarker() {
        int32_t value = 0;
        if (!PrefReadNumber("VantrellPrepatch", "Grim3-128aMacBadUserDataMigrationComplete", 2, &value)) {
            return std::nullopt;
        }
        return value;
    }

    std::string root_, appFolder_, alertLog_, configHome_;
    std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(PrepatchRun, NothingInstalledEndsWithTheLocateAlert) {
    // The recorded folder exists but holds no title, and there is none beside the bundle either,
    // so both places to look come up empty.
    RecordLauncher(FreshFolder("empty") + "/Launcher");
    RunResult result = RunPrepatch();
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectAlerts({F1});
    EXPECT_FALSE(MigrationMarker().has_value());
}

TEST_F(PrepatchRun, TitleBesideTheBundleThatIsNotRunning) {
    InstallSampleTitle(appFolder_ + kRow0);
    RunResult result = RunPrepatch();
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectAlerts({F3});
    // One pause comes before the first check, even for a title that is not running.
    EXPECT_GE(elapsed_, std::chrono::seconds(2));
    EXPECT_EQ(MigrationMarker(), 1) << "title index 0 migrates";
}

// Which title was located shows in the migration, which only title index 0 does.
struct LocateCase {
    const char* name;
    std::vector<std::string> besideFiles;    // beside the bundle
    std::vector<std::string> besideFolders;  // beside the bundle
    std::vector<std::string> recordedFiles;  // in the recorded folder
    // When false, no location is recorded and just the folder beside the bundle can decide.
    bool recordLauncher;
    bool expectIndex0;
};

TEST_F(PrepatchRun, LocatesTheTitleInBothPhases) {
    // The index shows which place won. With row 0 beside the bundle and row 1 in the recorded
    // folder, no migration is expected, because the recorded folder goes first. In the last case
    // that folder is recorded but empty, so the title beside the bundle is taken.
    const LocateCase cases[] = {
        {"phase 2: alternative executable name", {kRow0Alternative}, {}, {}, false, true},
        {"phase 2: both titles, row 0 wins", {kRow1, kRow0}, {}, {}, false, true},
        {"phase 2: a folder at row 1 counts", {}, {kRow1}, {}, false, false},
        {"phase 1 wins over phase 2", {kRow0}, {}, {kRow1}, true, false},
        {"phase 1 alternative name", {}, {}, {kRow0Alternative}, true, true},
        {"stale recorded location: phase 2 decides", {kRow1}, {}, {}, true, false},
    };
    for (const LocateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const std::string& f : c.besideFiles) InstallSampleTitle(appFolder_ + f);
        for (const std::string& d : c.besideFolders) fs::create_directories(appFolder_ + d);
        std::string recorded = FreshFolder("Recorded Title") + "/";
        for (const std::string& f : c.recordedFiles) InstallSampleTitle(recorded + f);
        if (c.recordLauncher) RecordLauncher(recorded + "Grimward III Launcher.app");

        RunResult result = RunPrepatch();
        EXPECT_EQ(result.status, kFailedStatus) << result.err;
        // The launcher alert instead of the locate alert proves that a title was found, also in
        // the cases without migration.
        ExpectAlerts({F3});
        EXPECT_EQ(MigrationMarker().has_value(), c.expectIndex0);
    }
}

TEST_F(PrepatchRun, TitleQuitAfterTheWarningLetsTheFlowGoOn) {
    InstallSampleTitle(appFolder_ + kRow0);
    // The title quits as soon as the warning has been shown.
    RunningTitle title(appFolder_ + kRow0, {"--until", alertLog_});
    RunResult result = RunPrepatch();
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectAlerts({W, F3});
    EXPECT_TRUE(title.Exited());
    EXPECT_EQ(MigrationMarker(), 1);
}

TEST_F(PrepatchRun, TitleThatNeverClosesEndsTheRun) {
    InstallSampleTitle(appFolder_ + kRow0);
    RunningTitle title(appFolder_ + kRow0);
    RunResult result = RunPrepatch();
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectAlerts({W, F2});
    // The run has to wait this long before giving up. RunPrepatch's limit of 120 seconds must stay
    // well above it, or the run would be cut off first.
    EXPECT_GE(elapsed_, std::chrono::seconds(40));
    EXPECT_FALSE(title.Exited());
    EXPECT_FALSE(MigrationMarker().has_value()) << "nothing after the close wait may run";
}

TEST_F(PrepatchRun, MigratesUserDataWithShellCharactersInNames) {
    InstallSampleTitle(appFolder_ + kRow0);
    // Names with quotes, blanks, $(x), & and ; would break or run something if they reached a
    // shell unquoted. The file names below add backquotes.
    std::string support = FreshFolder("User's \"Support\" $(x) & ;") ;
    std::string source = support + "/Grimward III/";
    std::string destination = support + "/Vantrell/Grimward III/";
    WriteFile(source + "Save 'A' \"B\".sav", "new");
    WriteFile(source + "sub dir/`echo`.txt", "nested");
    // The destination already has a file of the same name and one of its own. The first must be
    // replaced and the second kept, so the folders are merged and not swapped.
    WriteFile(destination + "Save 'A' \"B\".sav", "old");
    WriteFile(destination + "other.sav", "kept");

    RunResult result = RunPrepatch({"XDG_DATA_HOME=" + support});
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectAlerts({F3});
    EXPECT_EQ(ReadFile(destination + "Save 'A' \"B\".sav"), "new");
    EXPECT_EQ(ReadFile(destination + "sub dir/`echo`.txt"), "nested");
    EXPECT_EQ(ReadFile(destination + "other.sav"), "kept");
    EXPECT_EQ(MigrationMarker(), 1);
}

TEST_F(PrepatchRun, MigrationMarkerDecides) {
    struct Case {
        const char* name;
        std::optional<int32_t> marker;
        bool copies;
    };
    // Only the value 1 stops the copying. A marker of 2 is treated like a missing one: the data is
    // copied and the marker ends as 1.
    const Case cases[] = {{"absent", std::nullopt, true}, {"done", 1, false}, {"value 2", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        InstallSampleTitle(appFolder_ + kRow0);
        std::string support = FreshFolder("support");
        WriteFile(support + "/Grimward III/save.sav", "data");
        // For the absent case nothing is written, so the run meets a preference that doesn't exist
        // and not one that is 0.
        if (c.marker) {
            ASSERT_TRUE(PrefWriteNumber("VantrellPrepatch", "Grim3-128aMacBadUserDataMigrationComplete", 2,
                                        *c.marker));
        }
        RunPrepatch({"XDG_DATA_HOME=" + support});
        EXPECT_EQ(fs::exists(support + "/Vantrell/Grimward III/save.sav"), c.copies);
        EXPECT_EQ(MigrationMarker(), 1);
    }
}

// One scene for the locales: what the two archives hold and what must be stored for each title
// afterwards.
struct LocaleCase {
    const char* name;
    std::optional<std::string> config;  // "config.txt" of Grim3.kvx; none: no archive
    std::optional<std::string> index;   // "data\local\use" of a2data.kvx; none: no archive
    // An empty string is a result too: it means that an empty locale was stored, while "<absent>"
    // means that nothing was.
    std::string grimwardLocale;         // "<absent>" when nothing may be written
    std::string ashfellLocale;
    std::string installed;  // the located title does not matter
    // Installed in a recorded folder of its own that holds other archives, which must not count.
    bool titleElsewhere = false;
};

TEST_F(PrepatchRun, CarriesLocalesIntoThePreferences) {
    // The Grim3 code comes from LANGID in its section, as text or as a number: 1701729619 is
    // 0x656E5553, the bytes of "enUS". The a2data file gives one byte as an index: 2 leads to
    // "deDE", 13 to "Unknown" and 14 to no entry. A missing section, key or archive, or an empty
    // index file, stores nothing.
    const LocaleCase cases[] = {
        {"codes of both titles", "[QuellorNet]\nLANGID='deDE'\n", std::string("\x02"), "deDE", "deDE", kRow1},
        {"short code and index 13", "[QuellorNet]\nLANGID='ab'\n", std::string("\x0d"), "", "Unknown", kRow0},
        {"numeric code and index 14", "[QuellorNet]\nLANGID=1701729619\n", std::string("\x0e"), "enUS",
         "<absent>", kRow0},
        {"no key and an empty index file", "[QuellorNet]\nServer=eu\n", std::string(), "<absent>", "<absent>",
         kRow0},
        {"no section", "LANGID='deDE'\n", std::nullopt, "<absent>", "<absent>", kRow0},
        {"both archives missing", std::nullopt, std::nullopt, "<absent>", "<absent>", kRow1},
        {"archives beside the bundle, not beside the title", "[QuellorNet]\nLANGID='deDE'\n", std::string("\x02"),
         "deDE", "deDE", kRow0, true},
    };
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::string titleFolder = appFolder_;
        if (c.titleElsewhere) {
            titleFolder = FreshFolder("Title Folder") + "/";
            RecordLauncher(titleFolder + "Grimward III Launcher.app");
            // These archives hold other values, frFR and index 5. If the run read them instead of
            // those beside the bundle, the expected deDE would not come out.
            MakeArchive(titleFolder + "Grim3.kvx", {{"config.txt", "[QuellorNet]\nLANGID='frFR'\n"}});
            MakeArchive(titleFolder + "a2data.kvx", {{"data\\local\\use", "\x05"}});
        }
        InstallSampleTitle(titleFolder + c.installed);
        // Archives go beside the bundle even when the title is elsewhere. Without a value no
        // archive is made, which is a different case from an archive with an empty file.
        if (c.config) MakeArchive(appFolder_ + "Grim3.kvx", {{"config.txt", *c.config}});
        if (c.index) MakeArchive(appFolder_ + "a2data.kvx", {{"data\\local\\use", *c.index}});

        RunResult result = RunPrepatch();
        EXPECT_EQ(result.status, kFailedStatus) << result.err;
        ExpectAlerts({F3});
        EXPECT_EQ(ReadStringPreference("Grimward III", "Locale", 1), c.grimwardLocale);
        EXPECT_EQ(ReadStringPreference("Ashfell II", "Locale", 1), c.ashfellLocale);
        // Other titles' domains must stay untouched whatever the archives hold.
        for (const char* domain : {"Voidrift", "Grimward II QNE", "Ashfell"}) {
            EXPECT_EQ(ReadStringPreference(domain, "Locale", 1), "<absent>") << domain;
        }
    }
}

TEST_F(PrepatchRun, UnreadableLocaleKeepsTheStoredValue) {
    InstallSampleTitle(appFolder_ + kRow0);
    ASSERT_TRUE(PrefWriteString("Ashfell II", "Locale", 1, "frFR"));
    ASSERT_TRUE(PrefWriteString("Grimward III", "Locale", 1, "itIT"));
    // Index 14 has no locale to store. Together with the damaged archive below, it shows that a
    // failed lookup leaves the old value alone and neither clears nor replaces it.
    MakeArchive(appFolder_ + "a2data.kvx", {{"data\\local\\use", "\x0e"}});
    WriteFile(appFolder_ + "Grim3.kvx", std::string(2048, '\x7f'));  // damaged beyond use

    RunResult result = RunPrepatch();
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectAlerts({F3});
    EXPECT_EQ(ReadStringPreference("Ashfell II", "Locale", 1), "frFR");
    EXPECT_EQ(ReadStringPreference("Grimward III", "Locale", 1), "itIT");
}

// Launcher runs: a certificate authority of the test's own, trusted through
// MACPLATFORM_TRUST_ANCHORS, and the sample launcher writing a marker.
class LauncherRun : public PrepatchRun {
protected:
    // The base part goes first because it sets root_, and both the keys and the marker are placed
    // under it.
    void SetUp() override {
        PrepatchRun::SetUp();
        pki_ = std::make_unique<signing_test::TestPki>(root_ + "/pki");
        vendor_ = pki_->Leaf("vendor");
        marker_ = root_ + "/launcher-marker";
    }

    // Runs with the test's authority trusted. The marker's path is passed along in the environment
    // for the sample launcher to write to.
    RunResult RunWithAnchors() {
        return RunPrepatch({"MACPLATFORM_TRUST_ANCHORS=" + pki_->Anchors(), "SAMPLELAUNCHER_MARKER=" + marker_});
    }

    std::unique_ptr<signing_test::TestPki> pki_;
    signing_test::Identity vendor_;
    std::string marker_;
};

TEST_F(LauncherRun, SignedLauncherIsStartedAndTheRunSucceeds) {
    InstallSampleTitle(appFolder_ + kRow0);
    std::string launcher = signing_test::MakeLauncherBundle(appFolder_, "Grimward III Launcher.app");
    ASSERT_TRUE(signing_test::Sign(launcher, vendor_));
    RunResult result = RunWithAnchors();
    EXPECT_EQ(result.status, 0) << result.err;
    ExpectAlerts({});
    // The launcher is a process of its own and may write after the run has ended, so the marker is
    // waited for.
    EXPECT_EQ(signing_test::WaitForMarker(marker_), "started\n");
}

TEST_F(LauncherRun, UntrustedLauncherIsNotStarted) {
    InstallSampleTitle(appFolder_ + kRow0);
    std::string launcher = signing_test::MakeLauncherBundle(appFolder_, "Grimward III Launcher.app");
    ASSERT_TRUE(signing_test::Sign(launcher, vendor_));
    RunResult result = RunPrepatch({"SAMPLELAUNCHER_MARKER=" + marker_});  // no anchor: the test CA is unknown
    EXPECT_EQ(result.status, kFailedStatus) << result.err;
    ExpectAlerts({F3});
    // A launcher started by mistake would need a moment to write, so absence is judged only after
    // a short wait.
    EXPECT_EQ(signing_test::WaitForMarker(marker_, 300), "<none>");
}

// Which candidate bundles were looked into, in order: the first open inside
// each watched Contents folder.
class OpenOrder {
public:
    // Without IN_NONBLOCK the last read in Order would wait for further events. With it, read
    // returns -1 once the queue is empty and the loop ends.
    OpenOrder() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenOrder() { close(fd_); }
    void Watch(const std::string& label, const std::string& bundle) {
        // Events carry just the watch descriptor, so the map leads from it back to the label.
        labels_[inotify_add_watch(fd_, (bundle + "/Contents").c_str(), IN_OPEN)] = label;
    }
    std::vector<std::string> Order() {
        std::vector<std::string> order;
        // The events are read in place through a cast pointer, so the buffer needs their
        // alignment. One read can return many of them.
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + got;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                const std::string& label = labels_[event->wd];
                // Later opens of the same bundle are dropped, so a label keeps the place of its
                // first open.
                if (std::find(order.begin(), order.end(), label) == order.end()) order.push_back(label);
                // Events vary in size: the fixed part is followed by len bytes for the file name.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return order;
    }

private:
    int fd_;
    std::map<int, std::string> labels_;
};

TEST_F(LauncherRun, CandidatesAreTriedTitleFolderFirstNameByName) {
    // The title lives in a recorded folder of its own (A); the application folder is B.
    std::string titleFolder = FreshFolder("Title Folder") + "/";
    InstallSampleTitle(titleFolder + kRow0);
    RecordLauncher(titleFolder + "Grimward III Launcher.app");
    const char* names[] = {"Grimward III Launcher.app", "Ashfell II Launcher.app", "VoidRift Launcher.app"};
    OpenOrder opens;
    for (int i = 0; i < 3; ++i) {
        std::string a = signing_test::MakeLauncherBundle(titleFolder, names[i]);
        std::string b = signing_test::MakeLauncherBundle(appFolder_, names[i]);
        // The foreign certificates come from the same trusted authority but name another
        // organization, so trust in the authority alone isn't enough to be started. The bundles in
        // the title folder stay unsigned.
        if (i == 2) ASSERT_TRUE(signing_test::Sign(b, vendor_));  // the only genuine one: B3
        else ASSERT_TRUE(signing_test::Sign(b, pki_->Leaf("foreign", {.organization = "Other Games Ltd."})));
        // Watched once made and signed, so only the run's own looks count.
        opens.Watch("A" + std::to_string(i + 1), a);
        opens.Watch("B" + std::to_string(i + 1), b);
    }
    RunResult result = RunWithAnchors();
    EXPECT_EQ(result.status, 0) << result.err;
    ExpectAlerts({});
    EXPECT_EQ(signing_test::WaitForMarker(marker_), "started\n");
    // For each name the title folder comes before the application folder. The genuine launcher is
    // in the last place, so the run has to look into the five before it and go on each time
    // without an alert.
    EXPECT_EQ(opens.Order(), (std::vector<std::string>{"A1", "B1", "A2", "B2", "A3", "B3"}));
}

}  // namespace
