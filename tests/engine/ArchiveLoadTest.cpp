// The profile and the file cache over real archives made by the kvx tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Source/Base/Engine.h"
#include "Engine/Source/Base/FileCache.h"
#include "Engine/Source/Services/Profile.h"
#include "runtime/Error.h"
#include "runtime/archive/Archive.h"
#include "tests/support/sandbox.h"

namespace {

// Starts with a UTF-8 byte order mark and a comment line, and holds a quoted value with a comma
// inside it as well as a four-character value in single quotes, so a successful load shows that
// the parser copes with each of these.
const std::string kConfig =
    "\xEF\xBB\xBF// settings\r\n[Video]\r\nWidth=640\r\n[QuellorNet]\r\nServer=\"eu,us\",kr\r\nLANGID='enUS'\r\n";

// Makes an archive holding config.txt (and one more file) with the given
// create options, and opens it.
class ArchiveLoad : public ::testing::TestWithParam<const char*> {
protected:
    // A failed ASSERT leaves SetUp at once and skips the test body, but googletest still calls
    // TearDown. That is why archive_ starts as null and is checked before it is closed.
    void SetUp() override {
        std::string folder = suite_test::ProcessSandbox().Path("archive-source");
        suite_test::MakeDirs(folder + "/data");
        suite_test::WriteFile(folder + "/config.txt", kConfig);
        suite_test::WriteFile(folder + "/data/other.txt", "[Other]\r\nk=v\r\n");
        archivePath_ = suite_test::ProcessSandbox().Path("Title.kvx");
        std::vector<std::string> argv = {suite_test::BinaryPath("tools/kvx/kvx"), "create", archivePath_, folder};
        // An empty parameter adds no argument at all, which gives the plain stored archive.
        if (*GetParam() != '\0') argv.push_back(GetParam());
        suite_test::RunResult made = suite_test::Run(argv);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_TRUE(ArchiveOpen(archivePath_.c_str(), 0, 0, &archive_, nullptr, 0)) << ErrorGetLast();
        EngineStartup();
    }
    void TearDown() override {
        // Teardown runs in the reverse order of SetUp: the engine stops while the archive is still
        // open, and the archive is closed after it.
        EngineShutdown();
        if (archive_ != nullptr) {
            EXPECT_TRUE(ArchiveClose(archive_));
        }
    }

    std::string archivePath_;
    HKARCHIVE archive_ = nullptr;
};

TEST_P(ArchiveLoad, ConfigLoadsDirectlyAndThroughTheFileCache) {
    for (BOOL direct : {TRUE, FALSE}) {
        SCOPED_TRACE(direct ? "direct" : "file cache");
        HPROFILE profile = ProfileCreate();
        ASSERT_TRUE(ProfileLoad(profile, "config.txt \t\r\n", direct));  // trailing blanks are dropped
        int32_t code = 0;
        EXPECT_TRUE(ProfileReadInt(profile, "QuellorNet", "LANGID", &code, 0));
        // The four characters are packed with the first one highest: 'e' 0x65, 'n' 0x6E, 'U' 0x55,
        // 'S' 0x53.
        EXPECT_EQ(static_cast<uint32_t>(code), 0x656E5553u);
        // Section and key are found whatever their letter case. The comma inside the quotes does
        // not split the value, so index 0 is "eu,us" and index 1 is "kr".
        EXPECT_STREQ(ProfileGetString(profile, "quellornet", "server", 0), "eu,us");
        EXPECT_STREQ(ProfileGetString(profile, "QuellorNet", "Server", 1), "kr");

        // A second file merges into the same profile.
        ASSERT_TRUE(ProfileLoad(profile, "DATA\\OTHER.TXT", direct));
        EXPECT_STREQ(ProfileGetString(profile, "Other", "k", 0), "v");
        EXPECT_STREQ(ProfileGetString(profile, "Video", "Width", 0), "640");

        EXPECT_FALSE(ProfileLoad(profile, "missing.txt", direct));
        // A null result means this was the last reference, so the loads left none behind.
        EXPECT_EQ(ObjectRelease(profile), nullptr);
    }
}

// Cut to the name buffer and stripped of its trailing blanks, this name would
// become "config.txt": a name that does not fit is refused instead.
TEST_P(ArchiveLoad, NameThatDoesNotFitIsRefusedNotCut) {
    // 10 + 249 + 1 = 260 bytes, with the "x" as the last. The first 259 are "config.txt" and
    // blanks alone, which is why the shorter name further down loads the real file.
    const std::string name = "config.txt" + std::string(249, ' ') + "x";
    ASSERT_EQ(name.size(), 260u);
    for (BOOL direct : {TRUE, FALSE}) {
        SCOPED_TRACE(direct ? "direct" : "file cache");
        HPROFILE profile = ProfileCreate();
        // Cleared first, so that the code read below comes from this load.
        ErrorSetLast(0);
        EXPECT_FALSE(ProfileLoad(profile, name.c_str(), direct));
        EXPECT_EQ(ErrorGetLast(), KERR_FILENAME_TOO_LONG);
        EXPECT_EQ(ProfileGetString(profile, "QuellorNet", "LANGID", 0), nullptr);
        EXPECT_TRUE(ProfileLoad(profile, name.substr(0, 259).c_str(), direct)) << "259 bytes still fit";
        EXPECT_EQ(ObjectRelease(profile), nullptr);
    }
}

// Loads one file twice and writes into the first buffer after checking it. The second must still
// match the source, which shows that callers may change what they get. Each buffer needs its own
// release, and the size output may be null.
TEST_P(ArchiveLoad, EveryCacheLoadHandsOutItsOwnBuffer) {
    void* first = nullptr;
    void* second = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(FileCacheLoad("config.txt", &first, &size, TRUE));
    // The size leaves out the zero byte that follows the data.
    ASSERT_EQ(size, kConfig.size());
    ASSERT_TRUE(FileCacheLoad("config.txt", &second, nullptr, TRUE));
    EXPECT_NE(first, second);
    EXPECT_EQ(std::memcmp(first, kConfig.data(), size), 0);
    EXPECT_EQ(static_cast<char*>(first)[size], '\0');  // one zero byte after the data
    static_cast<char*>(first)[0] = 'X';
    EXPECT_EQ(std::memcmp(second, kConfig.data(), size), 0);
    EXPECT_TRUE(FileCacheRelease(first, TRUE));
    EXPECT_TRUE(FileCacheRelease(second, TRUE));
    FileCacheFlush();
}

TEST_P(ArchiveLoad, CacheFailuresLeaveTheOutputsEmpty) {
    // Both outputs start with values that are neither null nor zero, so the checks prove that a
    // failed load overwrites them.
    void* buffer = reinterpret_cast<void*>(1);
    DWORD size = 99;
    EXPECT_FALSE(FileCacheLoad("not-there.txt", &buffer, &size, TRUE));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    ErrorSetLast(0);
    EXPECT_FALSE(FileCacheRelease(nullptr, TRUE));
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
}

// Runs the same loop on a second thread and on the test's own thread, so loads and releases of one
// file overlap. Buffer and size are local to each round; nothing in the test itself is shared but
// the constant text.
TEST_P(ArchiveLoad, CacheLoadsFromTwoThreads) {
    auto loadMany = [] {
        for (int i = 0; i < 20; ++i) {
            void* buffer = nullptr;
            DWORD size = 0;
            // ADD_FAILURE records the problem and lets the loop go on, so one failed load does not
            // hide later ones.
            if (!FileCacheLoad("config.txt", &buffer, &size, TRUE)) ADD_FAILURE() << "load " << i;
            if (size != kConfig.size()) ADD_FAILURE() << "size " << size;
            FileCacheRelease(buffer, TRUE);
        }
    };
    std::thread other(loadMany);
    loadMany();
    other.join();
}

// The flag is the test parameter and goes to the tool's command line; the name only labels the
// test.
struct CreateOption {
    const char* flag;
    const char* name;
};
const CreateOption kCreateOptions[] = {
    {"", "stored"}, {"--compress=zlib", "zlib"}, {"--compress=implode", "implode"}, {"--encipher", "enciphered"}};

// Looks the name up by position, so the flags in the instantiation below must stay in the order of
// kCreateOptions. The flags cannot serve as names themselves, since googletest does not allow
// their dashes.
std::string OptionName(const ::testing::TestParamInfo<const char*>& info) { return kCreateOptions[info.index].name; }

INSTANTIATE_TEST_SUITE_P(CreateOptions, ArchiveLoad,
                         ::testing::Values(kCreateOptions[0].flag, kCreateOptions[1].flag, kCreateOptions[2].flag,
                                           kCreateOptions[3].flag),
                         OptionName);

}  // namespace
