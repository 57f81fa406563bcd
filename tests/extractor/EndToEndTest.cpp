// Runs of real extractors made by seapack, each in its own destination.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

using seatest::BundleUuid;
using seatest::Exists;
using seatest::SplitRecord;
using seatest::TreeContents;

// Handed on by fexecve and posix_spawn below, so those children see the same environment as the
// test, XDG_CACHE_HOME and TMPDIR included.
extern char** environ;

namespace {

// The UUID of the bundle in source_, by which a test recognizes the packed build at its
// destination. The old one is what PlaceOldBuild gives with the fill 0x22: that byte sixteen
// times.
const std::string kNewUuid = "11111111-1111-1111-1111-111111111111";
const std::string kOldUuid = "22222222-2222-2222-2222-222222222222";

// Carries a run from end to end: Pack turns source_ into an extractor, RunExtractor runs it, and
// the started app writes its path and arguments to Record(), where Started picks them up.
class EndToEnd : public seatest::BundleFixture {
protected:
    std::string Record() const { return At("record"); }

    // Packs an extractor into the destination (or `output`).
    std::string Pack(std::vector<std::string> options = {}, std::string output = "") {
        // Unless told to use the cache folder, an extractor unpacks beside itself, so the place
        // chosen here is also the destination.
        if (output.empty()) output = dest_ + "/extractor";
        std::vector<std::string> argv{SEAPACK, "--bundle", source_, "--extractor", EXTRACTOR, "-o", output};
        argv.insert(argv.end(), options.begin(), options.end());
        auto result = suite_test::Run(argv);
        // An ASSERT cannot be used in a function that returns a value, so after a failed packing
        // the path still comes back and the test goes on.
        EXPECT_EQ(0, result.status) << result.err;
        return output;
    }
    suite_test::RunResult RunExtractor(const std::string& program, std::vector<std::string> args = {},
                                       std::vector<std::string> env = {}) {
        args.insert(args.begin(), program);
        // The app inherits this variable through the extractor and learns from it where to write
        // its record.
        env.push_back("SEATEST_OUTPUT=" + Record());
        return suite_test::Run(args, env);
    }
    // The started program's recorded path and arguments.
    std::vector<std::string> Started() {
        // The app may still be starting when the extractor has ended, hence the wait. An empty
        // list means that no record came; Started().at(0) then throws, which fails the test.
        if (!seatest::WaitForFile(Record())) return {};
        return SplitRecord(suite_test::ReadFile(Record()));
    }
    // Takes the name without ".app". The fill becomes every byte of the UUID, which makes the
    // bundle another build, and the marker holds the name, so a test can tell whether this very
    // bundle is still there.
    void PlaceOldBuild(const std::string& name, uint8_t fill) {
        std::string bundle = seatest::MakeBundle(dest_, name);
        seatest::SetBundleUuid(bundle, fill);
        suite_test::WriteFile(bundle + "/marker", name);
    }
    bool TemporaryFolderLeft() const {
        // rfind with position 0 can match only at the start of the name, so this is a prefix test.
        for (const auto& entry : std::filesystem::directory_iterator(dest_))
            if (entry.path().filename().string().rfind("seateamp", 0) == 0) return true;
        return false;
    }

};

TEST_F(EndToEnd, FirstRunUnpacksStartsWithTheArgumentsAndDeletesItself) {
    std::string extractor = Pack();
    // An empty argument, bytes that are not valid UTF-8 and a word spelled like a seapack option
    // must all reach the app unchanged.
    auto result = RunExtractor(extractor, {"one", "two words", "", "\xff\xfe bytes", "--bundle"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_EQ("", result.out);
    EXPECT_EQ((std::vector<std::string>{Target() + "/Contents/MacOS/seatest_app", "one", "two words", "",
                                        "\xff\xfe bytes", "--bundle"}),
              Started());
    EXPECT_EQ(TreeContents(source_), TreeContents(Target()));
    EXPECT_EQ(kNewUuid, BundleUuid(Target()));
    EXPECT_FALSE(Exists(extractor));
    EXPECT_FALSE(TemporaryFolderLeft());

    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(0, stat((Target() + "/Contents/Info.plist").c_str(), &st));
    // Unpacked files get all permissions less the mask, even a plain data file: with a mask of 022
    // that is 0755.
    EXPECT_EQ(0777u & ~mask, st.st_mode & 07777);
}

TEST_F(EndToEnd, NoArgumentsGiveAnEmptyList) {
    auto result = RunExtractor(Pack());
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(std::vector<std::string>{Target() + "/Contents/MacOS/seatest_app"}, Started());
}

TEST_F(EndToEnd, CurrentBundleIsStartedAsItIs) {
    std::filesystem::copy(source_, Target(), std::filesystem::copy_options::recursive);
    // The copy has the UUID of the packed build but is the only one with a marker, so unpacking
    // again would make the marker vanish.
    suite_test::WriteFile(Target() + "/marker", "mine");
    auto result = RunExtractor(Pack({"--keep-executable"}), {"x"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ((std::vector<std::string>{Target() + "/Contents/MacOS/seatest_app", "x"}), Started());
    EXPECT_EQ("mine", suite_test::ReadFile(Target() + "/marker"));
    EXPECT_TRUE(Exists(dest_ + "/extractor"));
    EXPECT_FALSE(TemporaryFolderLeft());
}

// A bundle of this build that another user owns could hold anything: it is
// replaced like another build instead of being started.
TEST_F(EndToEnd, CurrentBundleOfAnotherUserIsNotStarted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to give a bundle to another user";
    std::filesystem::copy(source_, Target(), std::filesystem::copy_options::recursive);
    suite_test::WriteFile(Target() + "/marker", "planted");
    // lchown changes a symbolic link itself, not what it points to. The iterator gives only what
    // lies below Target(), so the bundle folder needs the call after the loop.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Target()))
        ASSERT_EQ(0, lchown(entry.path().c_str(), 65534, 65534));
    ASSERT_EQ(0, lchown(Target().c_str(), 65534, 65534));
    auto result = RunExtractor(Pack());
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_FALSE(Exists(Target() + "/marker"));
    EXPECT_EQ(TreeContents(source_), TreeContents(Target()));
    EXPECT_EQ(Target() + "/Contents/MacOS/seatest_app", Started().at(0));
    struct stat st;
    ASSERT_EQ(0, stat(Target().c_str(), &st));
    // The run was root's, so owner 0 shows that the bundle folder itself is new and was not merely
    // refilled.
    EXPECT_EQ(0u, st.st_uid);
}

TEST_F(EndToEnd, OtherBuildIsReplaced) {
    PlaceOldBuild("Seatest", 0x22);
    auto result = RunExtractor(Pack());
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(kNewUuid, BundleUuid(Target()));
    // A leftover marker would mean that the new files were written over the old bundle instead of
    // taking its place.
    EXPECT_FALSE(Exists(Target() + "/marker"));
    EXPECT_EQ(TreeContents(source_), TreeContents(Target()));
    EXPECT_EQ(Target() + "/Contents/MacOS/seatest_app", Started().at(0));
    EXPECT_FALSE(TemporaryFolderLeft());
}

TEST_F(EndToEnd, KeepExistingTakesTheFirstFreeNumber) {
    PlaceOldBuild("Seatest", 0x22);
    PlaceOldBuild("Seatest (1)", 0x33);
    auto result = RunExtractor(Pack({"--keep-existing"}));
    ASSERT_EQ(0, result.status) << result.err;
    // The plain name and number 1 are taken, so 2 is the first free one. Both older bundles must
    // stay as they were.
    std::string numbered = dest_ + "/Seatest (2).app";
    EXPECT_EQ(kNewUuid, BundleUuid(numbered));
    EXPECT_EQ(numbered + "/Contents/MacOS/seatest_app", Started().at(0));
    EXPECT_EQ(kOldUuid, BundleUuid(Target()));
    EXPECT_EQ("Seatest (1)", suite_test::ReadFile(dest_ + "/Seatest (1).app/marker"));
    EXPECT_FALSE(TemporaryFolderLeft());
}

TEST_F(EndToEnd, AllNumberedNamesTakenStartsTheOtherBuild) {
    PlaceOldBuild("Seatest", 0x22);
    // Empty plain files are enough to take a name. With 1 to 999 gone the extractor gives up
    // numbering and starts the build at the plain name, although that is another build; number
    // 1000 must not appear.
    for (int i = 1; i <= 999; ++i) suite_test::WriteFile(dest_ + "/Seatest (" + std::to_string(i) + ").app", "");
    auto result = RunExtractor(Pack({"--keep-existing"}));
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(Target() + "/Contents/MacOS/seatest_app", Started().at(0));
    EXPECT_EQ(kOldUuid, BundleUuid(Target()));
    EXPECT_FALSE(Exists(dest_ + "/Seatest (1000).app"));
    EXPECT_FALSE(TemporaryFolderLeft());
}

TEST_F(EndToEnd, SomethingElseAtTheTargetIsRefused) {
    const std::string plain = "not a bundle";
    std::string extractor = Pack();
    // Neither form has a UUID to read: first a plain file, then a bundle folder without its
    // executable. The extractor must survive the first refusal, since the second round runs it
    // again.
    for (bool folder : {false, true}) {
        std::filesystem::remove_all(Target());
        if (folder) {
            PlaceOldBuild("Seatest", 0x22);
            std::filesystem::remove(Target() + "/Contents/MacOS/seatest_app");
        } else {
            suite_test::WriteFile(Target(), plain);
        }
        auto result = RunExtractor(extractor);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("Error: Unable to extract uuid from app\n", result.err);
        EXPECT_TRUE(Exists(extractor));
        EXPECT_FALSE(TemporaryFolderLeft());
    }
    // The folder case ran last, so its marker is still there if the refusal left the bundle alone.
    EXPECT_EQ("Seatest", suite_test::ReadFile(Target() + "/marker"));
}

TEST_F(EndToEnd, ArchiveWithoutEntriesFailsWithTheErrnoText) {
    suite_test::WriteFile(At("empty.zip"), seatest::BuildZip({}));
    // Packing accepts the empty archive; the failure comes only when the extractor runs. Its
    // message is the system's text for ENOENT.
    std::string extractor = Pack({"--zip", At("empty.zip")});
    auto result = RunExtractor(extractor);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: No such file or directory\n", result.err);
    EXPECT_FALSE(Exists(Target()));
    EXPECT_FALSE(TemporaryFolderLeft());
    EXPECT_TRUE(Exists(extractor));
}

TEST_F(EndToEnd, DamagedPayloadLeavesTheDestinationAsItWas) {
    PlaceOldBuild("Seatest", 0x22);
    // Grows from 11 characters by two at a time to 4501, past the 4096 bytes that Linux takes in
    // one path, so the clean-up has to go down folder by folder.
    std::string deep = "Seatest.app";
    while (deep.size() < 4500) deep += "/d";  // a tree too deep to delete by path
    // The bad entry comes last in each archive, behind a good one that may already be on disk and
    // must go again. The first climbs out of the unpacking folder with "..", the second fails its
    // checksum.
    const std::vector<seatest::ZipEntry> payloads[] = {
        {seatest::File("Seatest.app/ok", "x"), seatest::File("Seatest.app/../../evil", "x")},
        {seatest::File(deep + "/file", "x"), seatest::WithDamagedCrc(seatest::File("Seatest.app/bad", "x"))},
    };
    for (const auto& payload : payloads) {
        suite_test::WriteFile(At("hostile.zip"), seatest::BuildZip(payload));
        std::string extractor = Pack({"--zip", At("hostile.zip")});
        // Taken after packing, so the extractor itself is part of what a failed run must leave in
        // place.
        auto before = TreeContents(dest_);
        auto result = RunExtractor(extractor);
        EXPECT_EQ("Error: Archive extraction failed\n", result.err) << payload.back().name;
        ASSERT_FALSE(TemporaryFolderLeft()) << payload.back().name;
        EXPECT_EQ(before, TreeContents(dest_)) << payload.back().name;
        EXPECT_EQ("Seatest", suite_test::ReadFile(Target() + "/marker"));
    }
    EXPECT_FALSE(Exists(At("evil")));
}

class BrokenPayload : public EndToEnd {
protected:
    // An extractor whose sections were changed with objcopy.
    std::string Rework(const std::vector<std::string>& objcopy_args) {
        // The packed original stays outside the destination; only the changed copy lies where it
        // will be run.
        std::string packed = Pack({}, At("packed"));
        std::string changed = dest_ + "/extractor";
        std::vector<std::string> argv{"/usr/bin/objcopy"};
        argv.insert(argv.end(), objcopy_args.begin(), objcopy_args.end());
        argv.push_back(packed);
        argv.push_back(changed);
        auto result = suite_test::Run(argv);
        EXPECT_EQ(0, result.status) << result.err;
        return changed;
    }
    // Writes the version into the first four bytes, lowest byte first, so 1 becomes 01 00 00 00.
    // The highest offset set is 0x417, or 1047, so size must be at least 1048; the smallest used
    // is 1051.
    std::string OptionsFile(size_t size, uint32_t version) {
        std::string record(size, '\0');
        for (int i = 0; i < 4 && size_t(i) < size; ++i) record[size_t(i)] = char(version >> (8 * i));
        record.replace(0x14, 7, "Seatest");
        record[0x414] = record[0x417] = 1;
        // Size and version are both in the name, so no case overwrites the file of another.
        std::string path = At("options-" + std::to_string(size) + "-" + std::to_string(version));
        suite_test::WriteFile(path, record);
        return path;
    }
    // Checks that the run ended before it made either the bundle or a temporary folder, so a bad
    // payload must be noticed ahead of any unpacking.
    void ExpectRefusedBeforeTouchingAnything(const std::string& extractor, const std::string& message) {
        auto result = RunExtractor(extractor);
        EXPECT_EQ(1, result.status) << message;
        EXPECT_EQ("Error: " + message + "\n", result.err);
        EXPECT_FALSE(Exists(Target())) << message;
        EXPECT_FALSE(TemporaryFolderLeft()) << message;
    }
};

TEST_F(BrokenPayload, OptionsOfTheWrongSizeOrVersion) {
    const std::string options = "__ARCHIVE,__options=";
    struct Case {
        size_t size;
        uint32_t version;
        const char* message;
    };
    // The accepted record has 1052 bytes: one byte less and one more are refused for their size,
    // and the right size gets as far as the version check.
    const Case cases[] = {{1051, 1, "Invalid extraction options size"},
                          {1053, 1, "Invalid extraction options size"},
                          {1052, 2, "Invalid extraction options version"}};
    for (const auto& c : cases) {
        std::string extractor = Rework({"--update-section", options + OptionsFile(c.size, c.version)});
        ExpectRefusedBeforeTouchingAnything(extractor, c.message);
    }
}

TEST_F(BrokenPayload, MissingSections) {
    ExpectRefusedBeforeTouchingAnything(Rework({"--remove-section", "__ARCHIVE,__options"}), "No extraction options");
    ExpectRefusedBeforeTouchingAnything(Rework({"--remove-section", "__ARCHIVE,__data"}), "No archive section found");
    // The extractor before seapack has added anything to it. Both sections are missing, and the
    // message shows that the options are looked for first.
    std::filesystem::copy_file(EXTRACTOR, At("bare"));
    ExpectRefusedBeforeTouchingAnything(At("bare"), "No extraction options");
}

TEST_F(EndToEnd, OwnPathLongerThanItsBufferIsRefused) {
    // Folder names of 200 characters stay below the 255 that common file systems allow, so the
    // folders can be made and the program started; the refusal then comes from the extractor.
    std::string deep = dest_;
    while (deep.size() < 1100) deep += "/" + std::string(200, 'd');
    suite_test::MakeDirs(deep);
    std::string extractor = Pack({}, deep + "/extractor");
    auto result = RunExtractor(extractor);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: Path too long\n", result.err);
    EXPECT_TRUE(Exists(extractor));
    EXPECT_FALSE(Exists(deep + "/Seatest.app"));
}

TEST_F(EndToEnd, LaunchFailureKeepsTheBundleAndTheLauncher) {
    // An executable with a UUID that the system cannot run: a Mach-O image.
    std::string image(4096, '\0');
    // The magic number of a 64-bit Mach-O file, then a header that announces one load command of
    // 24 bytes. That is the 0x1B command: two words of its own and the four words of the UUID,
    // which is read back below.
    const uint32_t header[] = {0xFEEDFACF, 7, 3, 2, 1, 24, 0, 0, 0x1B, 24, 0x44444444, 0x44444444, 0x44444444,
                               0x44444444};
    memcpy(image.data(), header, sizeof header);
    // Has to happen before Pack, which takes the bundle from source_ as it is then.
    seatest::WriteFileMode(source_ + "/Contents/MacOS/seatest_app", image, 0755);
    std::string extractor = Pack();
    auto result = RunExtractor(extractor);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: The application \"" + Target() + "\" could not be launched: Exec format error\n", result.err);
    // Only the start fails, after the bundle has been placed, so the bundle stays, and so does the
    // extractor.
    EXPECT_EQ("44444444-4444-4444-4444-444444444444", BundleUuid(Target()));
    EXPECT_TRUE(Exists(extractor));
}

TEST_F(EndToEnd, NoLaunchPlacesTheBundleAndDeletesItself) {
    std::string extractor = Pack({"--no-launch"});
    auto result = RunExtractor(extractor, {"ignored"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(kNewUuid, BundleUuid(Target()));
    EXPECT_FALSE(Exists(extractor));
    // An app started by mistake would write its record only after the extractor had ended, so it
    // gets time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Exists(Record()));
}

TEST_F(EndToEnd, CacheFolderModeUnpacksUnderTheLauncherUuid) {
    std::string extractor = Pack({"--cache-folder", "--keep-executable"});
    auto show = suite_test::Run({SEAPACK, "--show", extractor});
    ASSERT_EQ(0, show.status) << show.err;
    // The label with its line break is 7 characters long, and a UUID in text form has 36.
    std::string uuid = show.out.substr(show.out.find("\nuuid: ") + 7, 36);
    auto result = RunExtractor(extractor, {"cached"});
    ASSERT_EQ(0, result.status) << result.err;
    std::string bundle = std::string(getenv("XDG_CACHE_HOME")) + "/com.vantrell.sea/" + uuid + "/Seatest.app";
    EXPECT_EQ(kNewUuid, BundleUuid(bundle));
    EXPECT_EQ((std::vector<std::string>{bundle + "/Contents/MacOS/seatest_app", "cached"}), Started());
    EXPECT_FALSE(Exists(Target()));
}

// The UUID is that of the running program, not of its file read again: a
// launcher whose file is deleted before it looks (another copy removed it)
// still unpacks into its own cache folder, not the shared temporary one.
TEST_F(EndToEnd, CacheFolderUuidComesFromTheRunningImage) {
    std::string extractor = Pack({"--cache-folder", "--keep-executable", "--no-launch"});
    auto show = suite_test::Run({SEAPACK, "--show", extractor});
    ASSERT_EQ(0, show.status) << show.err;
    std::string uuid = show.out.substr(show.out.find("\nuuid: ") + 7, 36);
    // The open descriptor keeps the file's contents alive after unlink, so fexecve can run a
    // program that no path leads to any more.
    const int fd = open(extractor.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, unlink(extractor.c_str()));
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>("extractor"), nullptr};
        fexecve(fd, argv, environ);
        // Reached only if fexecve fails. _exit leaves without running the test program's exit
        // handlers or flushing its buffers a second time, and 127 fails the status check below.
        _exit(127);
    }
    close(fd);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string bundle = std::string(getenv("XDG_CACHE_HOME")) + "/com.vantrell.sea/" + uuid + "/Seatest.app";
    EXPECT_EQ(kNewUuid, BundleUuid(bundle));
    EXPECT_FALSE(Exists(std::string(getenv("TMPDIR")) + "/Seatest.app"));
}

// However few descriptors the process may open, the run either ends well
// with a whole bundle (the unpacking takes fewer threads) or says why in one
// line and leaves no temporary folder; "No archive section found" is never
// the answer for an archive that is there.
TEST_F(EndToEnd, FewDescriptorsScaleTheUnpackingDown) {
    // Far more files than any limit below, so a run cannot end well by holding every file open at
    // once.
    for (int i = 0; i < 1200; ++i)
        suite_test::WriteFile(source_ + "/Contents/Resources/r" + std::to_string(i), std::string(100, char('a' + i % 26)));
    std::string extractor = Pack({"--no-launch", "--keep-executable"});
    bool someEndedWell = false;
    for (int limit : {6, 8, 10, 12, 16, 24, 64}) {
        SCOPED_TRACE("descriptors " + std::to_string(limit));
        // Otherwise the next run would find the current build in place and unpack nothing. The
        // extractor is kept for the same reason: all the limits share it.
        std::filesystem::remove_all(Target());
        auto result = suite_test::Run({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), extractor});
        if (result.status == 0) {
            someEndedWell = true;
            EXPECT_EQ(TreeContents(source_), TreeContents(Target()));
        } else {
            EXPECT_EQ(1, result.status) << result.err;
            EXPECT_EQ(0u, result.err.rfind("Error: ", 0)) << result.err;
            EXPECT_EQ(std::string::npos, result.err.find("No archive section found")) << result.err;
        }
        EXPECT_FALSE(TemporaryFolderLeft());
    }
    // Without this the test would pass even if every limit ended in a tidy error.
    EXPECT_TRUE(someEndedWell);
}

// Replaces the program that asks for rights with a script, which records its arguments, each ended
// by a NUL as SplitRecord expects, and exits with the status the test has chosen. So a test sees
// whether rights were asked for, and with what command.
class Elevation : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        fake_ = At("fake-elevate");
        seatest::WriteFileMode(fake_,
                               "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$FAKE_RECORD\"\nexit \"$FAKE_STATUS\"\n", 0755);
    }
    // Runs the extractor as an ordinary user: root passes every write test.
    suite_test::RunResult RunUnprivileged(const std::string& extractor, const std::string& status,
                                          std::vector<std::string> args) {
        std::vector<std::string> env{"MACPLATFORM_ELEVATE=" + fake_, "FAKE_RECORD=" + At("elevated"),
                                     "FAKE_STATUS=" + status};
        if (geteuid() != 0) return RunExtractor(extractor, args, env);
        args.insert(args.begin(), extractor);
        // unshare -U enters a user namespace in which no user is mapped. Root loses its power over
        // outside files there, so the permission bits of the destination count. The extractor and
        // its arguments follow as the command to run.
        return RunExtractor("/usr/bin/unshare", [&] {
            std::vector<std::string> all{"-U"};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        }(), env);
    }
    // Some systems forbid new user namespaces, so a harmless command tries it first.
    bool CanDropRoot() {
        return geteuid() != 0 || suite_test::Run({"/usr/bin/unshare", "-U", "/bin/true"}).status == 0;
    }
    std::string fake_;
};

TEST_F(Elevation, UnwritableDestinationRestartsWithRights) {
    if (!CanDropRoot()) GTEST_SKIP() << "cannot run as an ordinary user here";
    std::string extractor = Pack({"--request-admin"});
    // Rights are asked for before the bundle there is looked at, even when it is current.
    std::filesystem::copy(source_, Target(), std::filesystem::copy_options::recursive);
    // Without write permission on a folder nothing can be created in it, which is what makes the
    // extractor ask.
    ASSERT_EQ(0, chmod(dest_.c_str(), 0555));
    auto result = RunUnprivileged(extractor, "0", {"a", "b c"});
    // Put back right after the run, as a folder without write permission cannot be emptied.
    chmod(dest_.c_str(), 0755);
    EXPECT_EQ(0, result.status) << result.err;
    // The command to run with rights is the extractor's own path followed by its arguments, with
    // "b c" still one argument.
    EXPECT_EQ((std::vector<std::string>{extractor, "a", "b c"}),
              SplitRecord(suite_test::ReadFile(At("elevated"))));
    EXPECT_TRUE(Exists(extractor));  // the privileged copy does the rest
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(Exists(Record()));
}

TEST_F(Elevation, RefusedRightGoesOnUnprivileged) {
    if (!CanDropRoot()) GTEST_SKIP() << "cannot run as an ordinary user here";
    std::string extractor = Pack({"--request-admin"});
    ASSERT_EQ(0, chmod(dest_.c_str(), 0555));
    // Both statuses count as a refusal. The extractor then tries with the rights it has and fails
    // at the first thing it must create in the read-only destination.
    for (const char* status : {"126", "127"}) {
        auto result = RunUnprivileged(extractor, status, {});
        EXPECT_EQ(1, result.status) << status;
        EXPECT_EQ("Error: Failed to create temporary directory for extraction\n", result.err) << status;
        EXPECT_TRUE(Exists(At("elevated"))) << status;
        // Removed so that the next status cannot pass on the record of this one.
        std::filesystem::remove(At("elevated"));
    }
    chmod(dest_.c_str(), 0755);
}

TEST_F(Elevation, WritableDestinationAsksForNothing) {
    if (!CanDropRoot()) GTEST_SKIP() << "cannot run as an ordinary user here";
    auto result = RunUnprivileged(Pack({"--request-admin"}), "0", {});
    EXPECT_EQ(0, result.status) << result.err;
    // The script writes its record whenever it runs, so no file means that nothing was asked.
    EXPECT_FALSE(Exists(At("elevated")));
    EXPECT_EQ(kNewUuid, BundleUuid(Target()));
}

// A payload large enough that a run can be interrupted while it unpacks.
class Interrupted : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        // A fixed seed gives the same bytes in each run. Random data hardly compresses, so the 32
        // files of 256 KiB keep the archive near 8 MiB. They must be written before Pack reads
        // source_.
        std::mt19937 random(7);
        for (int i = 0; i < 32; ++i) {
            std::string data(256 * 1024, '\0');
            for (auto& c : data) c = char(random());
            suite_test::WriteFile(source_ + "/Contents/Resources/blob" + std::to_string(i), data);
        }
        packed_ = Pack({"--no-launch", "--keep-executable"}, At("packed"));
    }
    // Starts the extractor in `folder` and kills it after `delay` unless it
    // has ended by then.
    void RunAndKill(const std::string& folder, std::chrono::microseconds delay) {
        std::string program = folder + "/extractor";
        std::filesystem::copy_file(packed_, program, std::filesystem::copy_options::overwrite_existing);
        char* argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ));
        auto deadline = std::chrono::steady_clock::now() + delay;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // waitpid gives 0 while the child runs and its id once it has ended. The child is then
            // gone, and its id may belong to another process, so the kill below must not be
            // reached.
            if (waitpid(pid, &status, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        kill(pid, SIGKILL);
        // Waits until the killed process is really gone, so nothing is still writing when the
        // caller compares the trees.
        waitpid(pid, &status, 0);
    }
    std::string packed_;
};

TEST_F(Interrupted, KillNeverLeavesAPartialBundle) {
    auto started = std::chrono::steady_clock::now();
    RunAndKill(dest_, std::chrono::seconds(60));  // never reached: a whole run
    // Sets the range for the random delays below. It includes copying the extractor, so some
    // delays may be longer than the run they are meant to cut off.
    auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(TreeContents(source_), TreeContents(Target()));
    auto old_tree = TreeContents(Target());

    std::mt19937 random(42);
    for (int round = 0; round < 8; ++round) {
        std::string folder = At("round" + std::to_string(round));
        suite_test::MakeDirs(folder);
        // Even rounds start with an empty folder, odd ones with a whole bundle of another build to
        // be replaced.
        bool replacing = round % 2 == 1;
        if (replacing) {
            std::filesystem::copy(Target(), folder + "/Seatest.app", std::filesystem::copy_options::recursive);
            seatest::SetBundleUuid(folder + "/Seatest.app", 0x22);
            // The tree to compare with if the kill came before the swap; it differs from the first
            // one by the changed UUID.
            old_tree = TreeContents(folder + "/Seatest.app");
        }
        // Gives a delay from 0 to just below the whole run. The lower bound of 1 keeps the
        // remainder from dividing by zero.
        auto delay = std::chrono::microseconds(random() % std::max<int64_t>(1, whole_run.count()));
        RunAndKill(folder, delay);
        std::string target = folder + "/Seatest.app";
        if (!Exists(target)) {
            // No bundle at all is a fair result only where none was before. In a replacing round
            // either the old or the new one must be there.
            EXPECT_FALSE(replacing) << "the old bundle vanished, round " << round;
            continue;
        }
        auto tree = TreeContents(target);
        // Accepts the new bundle whole or, when replacing, the old one whole; a mixture or a part
        // equals neither.
        EXPECT_TRUE(tree == TreeContents(source_) || (replacing && tree == old_tree)) << "round " << round;
    }
}

}  // namespace
