// The recorded-location phase of the title search and the running check, in
// process. The phase beside the application bundle needs the bundle itself and
// is covered by the end-to-end runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Source/Base/OsModule.h"
#include "prepatch/GameLocator.h"
#include "tests/prepatch/PrepatchTestSupport.h"

namespace {

using prepatch_test::FreshFolder;
using prepatch_test::InstallSampleTitle;
using prepatch_test::kRow0;
using prepatch_test::kRow0Alternative;
using prepatch_test::kRow1;
using prepatch_test::RecordLauncher;
using prepatch_test::RunningTitle;

// One row of the table below: what is put below a fresh title folder, and what the search must
// then report. With found false the last two fields are not read, because the test then checks
// that both outputs kept their starting values.
struct RecordedCase {
    const char* name;
    std::vector<std::string> files;    // installed below the title folder
    std::vector<std::string> folders;  // made below the title folder
    bool found;
    std::string expectedRelative;
    int32_t expectedIndex;
};

TEST(FindInstalledTitle, RecordedLocationPhase) {
    const RecordedCase cases[] = {
        {"row 0", {kRow0}, {}, true, kRow0, 0},
        {"alternative name of row 0", {kRow0Alternative}, {}, true, kRow0Alternative, 0},
        {"row 1", {kRow1}, {}, true, kRow1, 1},
        {"both titles: row 0 wins", {kRow1, kRow0}, {}, true, kRow0, 0},
        {"row 0 and its alternative: the table row wins", {kRow0Alternative, kRow0}, {}, true, kRow0, 0},
        {"a folder at row 1 is no hit here", {}, {kRow1}, false, "", 0},
        {"nothing installed", {}, {}, false, "", 0},
    };
    for (const RecordedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Blanks and quotes in the folder names must not matter.
        std::string titleFolder = FreshFolder("Games 'and' \"quotes\"") + "/";
        // Installed in the listed order. The rows with two hits name the expected winner last, so
        // a win cannot come from being installed first.
        for (const std::string& f : c.files) InstallSampleTitle(titleFolder + f);
        for (const std::string& d : c.folders) suite_test::MakeDirs(titleFolder + d);
        // The launcher itself is never made, only its location is stored. The titles are expected
        // in the folder that would hold it.
        RecordLauncher(titleFolder + "Grimward III Launcher.app");

        // Starting values no search would produce, so a miss that still writes to its outputs
        // shows up below.
        char path[4096] = "untouched";
        int32_t index = 77;
        ASSERT_EQ(FindInstalledTitle(path, sizeof path, &index), c.found);
        if (c.found) {
            EXPECT_EQ(std::string(path), titleFolder + c.expectedRelative);
            EXPECT_EQ(index, c.expectedIndex);
        } else {
            EXPECT_STREQ(path, "untouched");
            EXPECT_EQ(index, 77);
        }
    }
}

TEST(FindInstalledTitle, UnusableRecordedValuesFindNothing) {
    // The title is installed, but none of these recorded values leads to it.
    std::string titleFolder = FreshFolder("Installed") + "/";
    InstallSampleTitle(titleFolder + kRow0);
    // The last value lies below the folder that holds the title, but gone/x is never made. A
    // search that climbed to a parent folder would find the title and fail here.
    for (const std::string& value : {std::string(""), std::string("no separator at all"),
                                     std::string("\x01 garbage \\ / \\"), titleFolder + "gone/x/"}) {
        SCOPED_TRACE(value);
        RecordLauncher(value);
        char path[4096] = {};
        // The index is optional: null stands for a caller that wants the path alone.
        EXPECT_FALSE(FindInstalledTitle(path, sizeof path, nullptr));
    }
}

TEST(FindInstalledTitle, ResultIsCutToTheCallersBuffer) {
    std::string titleFolder = FreshFolder("Installed") + "/";
    InstallSampleTitle(titleFolder + kRow0);
    RecordLauncher(titleFolder + "Launcher");
    // Eight bytes take seven characters and the terminator, hence substr(0, 7) below. A cut path
    // still counts as found, and the comparison through std::string needs the terminator to be
    // there.
    char path[8];
    ASSERT_TRUE(FindInstalledTitle(path, sizeof path, nullptr));
    EXPECT_EQ(std::string(path), (titleFolder + kRow0).substr(0, 7));
}

// Both executables are copies of one program under the same file name, so only the folder tells
// them apart. The check is made before any start, while only the copy runs, while the title runs,
// and after it has ended.
TEST(IsApplicationRunning, MatchesTheExecutableItself) {
    std::string executable = FreshFolder("Title's \"App\"") + "/" + kRow0;
    std::string copy = FreshFolder("Elsewhere") + "/" + kRow0;
    InstallSampleTitle(executable);
    InstallSampleTitle(copy);
    EXPECT_FALSE(IsApplicationRunning(executable.c_str()));
    {
        RunningTitle other(copy);
        EXPECT_FALSE(IsApplicationRunning(executable.c_str())) << "a copy elsewhere must not match";
        EXPECT_TRUE(IsApplicationRunning(copy.c_str()));
    }
    {
        RunningTitle title(executable);
        EXPECT_TRUE(IsApplicationRunning(executable.c_str()));
    }
    // The destructor of RunningTitle returns only once its child has been reaped, so no wait is
    // needed before this check.
    EXPECT_FALSE(IsApplicationRunning(executable.c_str()));
}

TEST(IsApplicationRunning, AcceptsDirectoryTokenPaths) {
    // This test program lies in no bundle, so its module path names its own executable.
    char modulePath[260] = {};
    GetModulePathCached(modulePath, sizeof modulePath);
    // rfind with position 0 can match only at the start, so this asks whether the path begins with
    // the token. Without that, the next check would pass on a plain path and say nothing about
    // tokens.
    ASSERT_EQ(std::string(modulePath).rfind("\\{MacPath", 0), 0u) << modulePath;
    // The test process is itself the running application here, so no child is started.
    EXPECT_TRUE(IsApplicationRunning(modulePath));
}

TEST(IsApplicationRunning, UnresolvablePathsAreNotRunning) {
    // An empty path, a missing absolute one, a missing relative one and one in the shape of a
    // directory token; null follows after the loop.
    for (const char* path : {"", "/no/such/executable", "relative/missing", "\\{MacPathZZ}\\nothing"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(IsApplicationRunning(path));
    }
    EXPECT_FALSE(IsApplicationRunning(nullptr));
}

}  // namespace
