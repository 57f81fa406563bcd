// Unpacking on several threads gives what one thread gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "extractor/zip.h"
#include "tools/common/ZipWriter.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

using seatest::BuildZip;
using seatest::File;
using seatest::Folder;
using seatest::WithDamagedCrc;
using seatest::ZipEntry;

namespace {

// Everything an unpacking decides about one item.
struct Item {
    bool folder;
    mode_t mode;
    time_t mtime;
    std::string data;
    bool operator==(const Item&) const = default;
};

// Keys are paths relative to root, so trees unpacked into different folders compare equal when
// their contents do.
std::map<std::string, Item> Snapshot(const std::string& root) {
    std::map<std::string, Item> items;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st;
        EXPECT_EQ(0, lstat(entry.path().c_str(), &st)) << entry.path();
        const bool folder = S_ISDIR(st.st_mode);
        // The mode keeps the permission, set-id and sticky bits without the file type. A folder's
        // time changes whenever something is created in it, so it is stored as 0 and two runs
        // cannot differ by it.
        items[std::filesystem::relative(entry.path(), root).string()] =
            Item{folder, st.st_mode & 07777, folder ? 0 : st.st_mtime,
                 folder ? "" : suite_test::ReadFile(entry.path().string())};
    }
    return items;
}

class ZipThreads : public ::testing::Test {
protected:
    std::string At(const std::string& relative) const { return sandbox_.Path(relative); }
    bool Extract(const std::string& archive, const std::string& folder, unsigned threads) {
        suite_test::MakeDirs(At(folder));
        return zip_archive_extract(archive.data(), archive.size(), At(folder).c_str(), threads);
    }
    suite_test::Sandbox sandbox_;
};

TEST_F(ZipThreads, ManyThreadsWriteWhatOneThreadWrites) {
    // Files of many sizes and times in nested folders, one empty file, and
    // folders entered and left again in the packing order.
    for (int i = 0; i < 400; ++i) {
        // 7 and 3 share no factor, so the first 21 numbers already reach all 21 inner folders, and
        // consecutive files land in different ones: file 10 becomes r3/s1/f10.
        std::string path = At("src/B.app/Contents/r" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) +
                              "/f" + std::to_string(i));
        // The run of letters grows by 37 and wraps at 9000: file 243 gets 8991 letters, file 244
        // only 28. The number at the end makes each content unique and leaves even file 0 one byte
        // long.
        suite_test::WriteFile(path, std::string(size_t(i * 37 % 9000), char('a' + i % 26)) + std::to_string(i));
        // Times step by 7202 seconds, so no two of these files share one, and they stay even,
        // which the two-second clock of a plain zip entry can hold.
        const time_t when = 1600000000 + 2 * i * 3601;
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    suite_test::WriteFile(At("src/B.app/empty"), "");
    ASSERT_TRUE(zip_archive_write(At("b.zip").c_str(), "B.app", At("src/B.app").c_str()));
    const std::string archive = suite_test::ReadFile(At("b.zip"));

    ASSERT_TRUE(Extract(archive, "one", 1));
    const auto expected = Snapshot(At("one"));
    // 400 files, the empty one, B.app, Contents, 7 r folders and 21 s folders make 431. Without
    // this count, runs that all unpacked too little would still compare equal.
    EXPECT_EQ(400u + 1 + 1 + 1 + 7 + 7 * 3, expected.size());
    for (unsigned threads : {2u, 8u, 64u}) {
        const std::string folder = "many" + std::to_string(threads);
        ASSERT_TRUE(Extract(archive, folder, threads)) << threads;
        EXPECT_TRUE(Snapshot(At(folder)) == expected) << threads << " threads";
    }
    // The default picks its own count and gives the same.
    suite_test::MakeDirs(At("default"));
    ASSERT_TRUE(zip_archive_extract(archive.data(), archive.size(), At("default").c_str()));
    EXPECT_TRUE(Snapshot(At("default")) == expected);
}

TEST_F(ZipThreads, DamageStopsTheUnpackingAfterEveryEntryBeforeIt) {
    std::vector<ZipEntry> entries;
    entries.push_back(Folder("A.app/Empty/"));
    for (int i = 0; i < 300; ++i) entries.push_back(File("A.app/d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x"));
    // Index 0 is the folder, so file i sits at index i + 1 and this replaces file 199. Files 0 to
    // 198 come before the damage and must be on disk; nothing is asserted about the later ones.
    entries[200] = WithDamagedCrc(File("A.app/damaged", "damaged"));
    const std::string archive = BuildZip(entries);
    EXPECT_FALSE(Extract(archive, "out", 8));
    EXPECT_TRUE(std::filesystem::is_directory(At("out/A.app/Empty")));
    for (int i = 0; i < 199; ++i)
        EXPECT_EQ("x", suite_test::ReadFile(At("out/A.app/d" + std::to_string(i % 5) + "/f" + std::to_string(i)))) << i;
}

}  // namespace
