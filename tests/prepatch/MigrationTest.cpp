// The one-time copy of the old user-data folder, against a sandboxed
// Application Support folder ($XDG_DATA_HOME).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "prepatch/UserDataMigration.h"
#include "runtime/Preferences.h"
#include "tests/prepatch/PrepatchTestSupport.h"

namespace {

namespace fs = std::filesystem;
using suite_test::ReadFile;
using suite_test::WriteFile;

// The tests read and write the marker through these names directly. They must stay equal to the
// ones MigrateUserDataOnce uses, or Marker() would give -1 after a finished migration.
const char* const kMarkerKey = "VantrellPrepatch";
const char* const kMarkerValue = "Grim3-128aMacBadUserDataMigrationComplete";

// Gives each test its own support folder and its own preferences, both chosen through environment
// variables that MigrateUserDataOnce then runs under. The variables stay set after the test, so a
// later test has to set its own.
class Migration : public testing::Test {
protected:
    // Only the support folder is made here. source_ and destination_ are mere paths, so each test
    // decides which of them exists. The final 1 in setenv replaces earlier values, which lets a
    // test call this again.
    void SetUp() override {
        // Shell characters in the user's own folder names must reach the copy unchanged.
        support_ = prepatch_test::FreshFolder("Application Support 'it''s' \"q\" $HOME;`x`");
        setenv("XDG_DATA_HOME", support_.c_str(), 1);
        // Fresh preferences too, so every case starts without a marker.
        setenv("XDG_CONFIG_HOME", prepatch_test::FreshFolder("config").c_str(), 1);
        source_ = support_ + "/Grimward III/";
        destination_ = support_ + "/Vantrell/Grimward III/";
    }

    // Gives the stored marker, or -1 when there is none; the case table further down uses -1 in
    // the same sense.
    int32_t Marker() {
        int32_t value = -1;
        return PrefReadNumber(kMarkerKey, kMarkerValue, 2, &value) ? value : -1;
    }

    std::string support_, source_, destination_;
};

TEST_F(Migration, CopiesContentsIntoAnExistingDestination) {
    WriteFile(source_ + "save 1 'quoted' \"twice\".dat", "new save");
    WriteFile(source_ + "Profiles/$USER & co/settings.txt", "nested");
    // The same name on both sides with different bytes shows that the copy overwrites, while
    // kept.txt, which exists only here, shows that it merges and does not replace the folder.
    WriteFile(destination_ + "save 1 'quoted' \"twice\".dat", "old save");
    WriteFile(destination_ + "kept.txt", "mine");

    MigrateUserDataOnce();

    EXPECT_EQ(ReadFile(destination_ + "save 1 'quoted' \"twice\".dat"), "new save");
    EXPECT_EQ(ReadFile(destination_ + "Profiles/$USER & co/settings.txt"), "nested");
    EXPECT_EQ(ReadFile(destination_ + "kept.txt"), "mine");
    EXPECT_FALSE(fs::exists(destination_ + "Grimward III")) << "the folder itself must not be nested";
    EXPECT_EQ(ReadFile(source_ + "save 1 'quoted' \"twice\".dat"), "new save") << "source stays";
    EXPECT_EQ(Marker(), 1);
}

TEST_F(Migration, CreatesTheMakerFolderWhenMissing) {
    WriteFile(source_ + "a.txt", "a");
    MigrateUserDataOnce();
    EXPECT_EQ(ReadFile(destination_ + "a.txt"), "a");
}

TEST_F(Migration, MarkerDecidesWhetherToCopy) {
    struct Case {
        const char* name;
        int32_t storedMarker;  // -1: none stored
        bool copies;
    };
    const Case cases[] = {
        {"no marker", -1, true},
        {"marker 1", 1, false},
        {"marker 2 counts as not done", 2, true},
        {"marker 0", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called again by hand so that each row has new folders and preferences. Otherwise the
        // first row would leave marker 1 and a copied a.txt behind, and the rows after it would
        // test those leftovers.
        SetUp();
        if (c.storedMarker >= 0) {
            ASSERT_TRUE(PrefWriteNumber(kMarkerKey, kMarkerValue, 2, c.storedMarker));
        }
        WriteFile(source_ + "a.txt", "a");

        MigrateUserDataOnce();

        EXPECT_EQ(fs::exists(destination_ + "a.txt"), c.copies);
        // Holds for every row: a stored 1 stays, and a missing marker, 0 or 2 becomes 1 after the
        // copy.
        EXPECT_EQ(Marker(), 1);
    }
}

TEST_F(Migration, MarkerIsSetEvenWhenThereIsNothingToCopy) {
    MigrateUserDataOnce();
    EXPECT_EQ(Marker(), 1);
    EXPECT_FALSE(fs::exists(support_ + "/Vantrell"));

    // The old folder appearing later changes nothing: the migration is done.
    WriteFile(source_ + "late.txt", "late");
    MigrateUserDataOnce();
    EXPECT_FALSE(fs::exists(destination_ + "late.txt"));
}

TEST_F(Migration, AFileWhereTheOldFolderShouldBeIsNotCopied) {
    // This is source_ without its trailing slash, so a plain file takes the place of the folder.
    WriteFile(support_ + "/Grimward III", "not a folder");
    MigrateUserDataOnce();
    EXPECT_FALSE(fs::exists(destination_));
    // The marker is set although nothing was copied, so a later run does not try again.
    EXPECT_EQ(Marker(), 1);
}

// Runs that meet (the installer started twice, two users' clicks) take turns:
// each round starts N migrations at once on 2,000 files, and every file
// arrives whole, the marker is set, and no run's staging folder is left.
TEST_F(Migration, RunsThatMeetLoseNothing) {
    // The files spread over twenty folders, a hundred in each: number 2 becomes d2/f2 and number
    // 1999 becomes d19/f1999.
    constexpr int kFiles = 2000;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(source_ + "d" + std::to_string(i % 20) + "/f" + std::to_string(i), "data " + std::to_string(i));
    for (int runs : {2, 16}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::to_string(runs) + " runs, round " + std::to_string(round));
            // Takes away the last round's data and lock file, and the new preferences below take
            // away its marker. The source is written once, before the loops, and serves all
            // rounds.
            fs::remove_all(support_ + "/Vantrell");
            setenv("XDG_CONFIG_HOME", prepatch_test::FreshFolder("config").c_str(), 1);
            int start[2];
            // The pipe is a starting gate. Nothing is ever written to it: read returns at end of
            // file, once no process holds the write end any more.
            ASSERT_EQ(pipe(start), 0);
            std::vector<pid_t> children;
            for (int r = 0; r < runs; ++r) {
                pid_t pid = fork();
                if (pid == 0) {
                    // Each child inherits a copy of the write end. Without this close its own copy
                    // would keep the pipe open and its read would never return.
                    close(start[1]);
                    char go;
                    (void)!read(start[0], &go, 1);  // all start when the pipe closes
                    MigrateUserDataOnce();
                    // Leaves without running the exit handlers or flushing the stdio buffers
                    // inherited from the test process.
                    _exit(0);
                }
                children.push_back(pid);
            }
            close(start[0]);
            // The parent's write end goes last, after all forks, so no child can start migrating
            // while others are still to be made.
            close(start[1]);
            for (pid_t pid : children) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            EXPECT_EQ(Marker(), 1);
            // Counted instead of expected file by file, so a bad round gives one failure and not
            // up to 2,000.
            int missing = 0;
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i);
                if (!fs::exists(destination_ + name) || ReadFile(destination_ + name) != "data " + std::to_string(i))
                    ++missing;
            }
            EXPECT_EQ(missing, 0);
            int entries = 0;
            // The iterator lists direct children only, so the files inside the copied folder do
            // not add to the count.
            for (const auto& entry : fs::directory_iterator(support_ + "/Vantrell")) {
                ++entries;
                EXPECT_EQ(entry.path().filename().string().find(".Grimward III.migrating"), std::string::npos);
            }
            EXPECT_EQ(entries, 2) << "the data and the lock file";
            // Also true after a failed EXPECT. Stopping here keeps the bad round's folders, which
            // the next round would remove.
            if (HasFailure()) return;
        }
    }
}

}  // namespace

// Stands outside the fixture, whose SetUp would make the support folder and so remove the very
// condition tested here.
TEST(MigrationWithoutSupportFolder, GoesOnSilently) {
    // A file where the data folder should be: the folder can be neither found nor made.
    std::string blocked = prepatch_test::FreshFolder("blocked") + "/data";
    WriteFile(blocked, "a file");
    setenv("XDG_DATA_HOME", blocked.c_str(), 1);
    setenv("XDG_CONFIG_HOME", prepatch_test::FreshFolder("config").c_str(), 1);

    MigrateUserDataOnce();

    int32_t marker = 0;
    // The marker is set even though no support folder could be reached, as in the other runs with
    // nothing to copy.
    EXPECT_TRUE(PrefReadNumber(kMarkerKey, kMarkerValue, 2, &marker));
    EXPECT_EQ(marker, 1);
    EXPECT_EQ(ReadFile(blocked), "a file");
}
