/*
 * Checks the zip writer and the extractor against each other and against outside tools: libzip,
 * unzip and Python's zipfile. Archives come either from zip_archive_write, packed from files in a
 * sandbox, or from BuildZip, which assembles entries the writer would not produce, such as links,
 * duplicates or bad checksums. Most tests then extract into a folder of their own and look at what
 * is on disk. A refused archive is expected to leave its folder empty, while damage found during
 * unpacking keeps the files written before it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <zip.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "extractor/zip.h"
#include "tools/common/ZipWriter.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

using seatest::BuildZip;
using seatest::Exists;
using seatest::File;
using seatest::Folder;
using seatest::WithAttributes;
using seatest::WithDamagedCrc;
using seatest::ZipEntry;

namespace {

// Gives each test its own sandbox, with paths relative to it, and two ways to look into an
// archive: the extractor under test, and libzip as an independent reader.
class Zip : public ::testing::Test {
protected:
    std::string At(const std::string& relative) const { return sandbox_.Path(relative); }
    // Makes the output folder first, because zip_archive_extract fails when it is missing. The
    // archive is passed with its size, since zip data contains NUL bytes.
    bool Extract(const std::string& archive, const std::string& folder) {
        suite_test::MakeDirs(At(folder));
        return zip_archive_extract(archive.data(), archive.size(), At(folder).c_str());
    }
    // Entry name -> the values the packer stored.
    struct Stored {
        uint16_t method;
        uint8_t system;
        // For entries from a Unix system the upper 16 bits hold the file type and mode.
        uint32_t attributes;
        time_t mtime;
        std::string data;
    };
    // Reads with libzip so that a mistake shared by the writer and the extractor cannot hide. The
    // map is keyed by name, so entries of the same name would fall together into one.
    std::map<std::string, Stored> Read(const std::string& path) {
        std::map<std::string, Stored> entries;
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
        EXPECT_NE(nullptr, archive);
        if (!archive) return entries;
        for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(archive, zip_uint64_t(i), 0, &st);
            // The data string gets its full size up front, as zip_fread fills it in place. The two
            // zeros are placeholders for the system and attributes that the next call supplies.
            Stored stored{st.comp_method, 0, 0, st.mtime, std::string(st.size, '\0')};
            zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &stored.system, &stored.attributes);
            zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
            zip_fread(file, stored.data.data(), st.size);
            zip_fclose(file);
            entries[st.name] = stored;
        }
        zip_close(archive);
        return entries;
    }
    void SetTime(const std::string& path, time_t when) {
        // The first element is the access time and the second the modification time, which is the
        // one the zip stores.
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    suite_test::Sandbox sandbox_;
};

TEST_F(Zip, PacksOneFileUnderTheEntryName) {
    suite_test::WriteFile(At("single"), "contents");
    ASSERT_TRUE(zip_archive_write(At("one.zip").c_str(), "Name.app/file", At("single").c_str()));
    auto entries = Read(At("one.zip"));
    ASSERT_EQ(1u, entries.size());
    const Stored& stored = entries.at("Name.app/file");
    EXPECT_EQ("contents", stored.data);
    EXPECT_EQ(ZIP_CM_DEFLATE, stored.method);
    EXPECT_EQ(ZIP_OPSYS_UNIX, stored.system);
    struct stat st;
    ASSERT_EQ(0, stat(At("single").c_str(), &st));
    // The expected value follows the file's real mode, whatever the umask made of it. A file of
    // mode 0644 gives octal 100644, which is 0x81A4, and shifted up 0x81A40000.
    EXPECT_EQ(uint32_t(S_IFREG | (st.st_mode & 07777)) << 16, stored.attributes);
}

// Other zip tools see the names exactly as in the bundle (UTF-8, flagged as
// such where not plain ASCII) and unzip restores the stored modes.
TEST_F(Zip, StandardToolsReadNamesAndModes) {
    // The literal is split after \xA9 because the e that follows is a hex digit and would be read
    // into the escape.
    const std::string name = "Donn\xC3\xA9" "es \xC3\xA9";
    suite_test::WriteFile(At("B.app/Contents/Resources/" + name), "accented");
    suite_test::WriteFile(At("B.app/Contents/MacOS/run"), "#!/bin/sh\n");
    // The two files get different modes, so one fixed mode for all entries would not pass the
    // checks below.
    chmod(At("B.app/Contents/MacOS/run").c_str(), 0750);
    chmod(At(("B.app/Contents/Resources/" + name)).c_str(), 0640);
    ASSERT_TRUE(zip_archive_write(At("b.zip").c_str(), "B.app", At("B.app").c_str()));

    auto listed = suite_test::Run({"/usr/bin/unzip", "-l", At("b.zip")});
    ASSERT_EQ(0, listed.status) << listed.err;
    // The blanks in front and the line feed behind make this match the whole name column, not a
    // part of a longer name.
    EXPECT_NE(std::string::npos, listed.out.find("   B.app/Contents/Resources/" + name + "\n")) << listed.out;
    auto python = suite_test::Run({"/usr/bin/python3", "-c",
                                   "import sys, zipfile\n"
                                   "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                   "    print(i.filename, i.flag_bits & 0x800, oct(i.external_attr >> 16))",
                                   At("b.zip")});
    ASSERT_EQ(0, python.status) << python.err;
    // The 2048 is flag bit 0x800, which marks a name as UTF-8. The plain ASCII name checked next
    // must not carry it and prints 0.
    EXPECT_NE(std::string::npos, python.out.find("B.app/Contents/Resources/" + name + " 2048 0o100640\n"))
        << python.out;
    EXPECT_NE(std::string::npos, python.out.find("B.app/Contents/MacOS/run 0 0o100750\n")) << python.out;

    auto unzipped = suite_test::Run({"/usr/bin/unzip", "-q", At("b.zip"), "-d", At("unzipped")});
    ASSERT_EQ(0, unzipped.status) << unzipped.err;
    struct stat st;
    ASSERT_EQ(0, stat(At("unzipped/B.app/Contents/MacOS/run").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    EXPECT_EQ("accented", suite_test::ReadFile(At("unzipped/B.app/Contents/Resources/" + name)));
    // The extractor itself takes the name byte for byte.
    ASSERT_TRUE(Extract(suite_test::ReadFile(At("b.zip")), "ours"));
    EXPECT_EQ("accented", suite_test::ReadFile(At("ours/B.app/Contents/Resources/" + name)));
}

TEST_F(Zip, PacksAFolderWithoutFolderEntries) {
    suite_test::WriteFile(At("B.app/Contents/Info.plist"), "plist");
    suite_test::WriteFile(At("B.app/Contents/MacOS/run"), std::string(100000, 'r'));
    // A folder without files leaves no trace in the archive, which is why just two entries are
    // counted below.
    suite_test::MakeDirs(At("B.app/Contents/Empty"));
    ASSERT_TRUE(zip_archive_write(At("b.zip").c_str(), "B.app", At("B.app").c_str()));
    auto entries = Read(At("b.zip"));
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("plist", entries.at("B.app/Contents/Info.plist").data);
    EXPECT_EQ(std::string(100000, 'r'), entries.at("B.app/Contents/MacOS/run").data);

    // A missing source fails and must not leave a started archive behind.
    EXPECT_FALSE(zip_archive_write(At("none.zip").c_str(), "x", At("missing").c_str()));
    EXPECT_FALSE(Exists(At("none.zip")));
}

TEST_F(Zip, RoundTripKeepsTimesAndMakesFilesRunnable) {
    suite_test::WriteFile(At("src/a/b/deep"), "deep");
    suite_test::WriteFile(At("src/top"), "top");
    const time_t when = 1700000000;  // even: the zip time keeps two-second steps
    SetTime(At("src/a/b/deep"), when);
    SetTime(At("src/top"), when);
    // Mode 0600 has no execute bit, so the execute bits expected after unpacking cannot come from
    // the stored mode.
    chmod(At("src/top").c_str(), 0600);
    ASSERT_TRUE(zip_archive_write(At("rt.zip").c_str(), "src", At("src").c_str()));
    std::string archive = suite_test::ReadFile(At("rt.zip"));
    // Runnable by everyone the file-creation mask allows, never more.
    const std::pair<mode_t, mode_t> masks[] = {{0, 0777}, {022, 0755}, {077, 0700}};
    // umask has no call that only reads it, so the old mask is fetched by setting another. The
    // loop sets its own mask before it creates anything.
    mode_t saved = umask(0);
    for (const auto& [mask, expected] : masks) {
        // The mask appears in decimal in the folder name: 0, 022 and 077 give out0, out18 and
        // out63.
        std::string out = "out" + std::to_string(mask);
        umask(mask);
        bool extracted = Extract(archive, out);
        // Restored before the assertion, so that a failed extraction cannot leave the changed mask
        // to the rest of the process.
        umask(saved);
        ASSERT_TRUE(extracted) << mask;
        for (const char* name : {"/src/a/b/deep", "/src/top"}) {
            struct stat st;
            ASSERT_EQ(0, stat(At(out + name).c_str(), &st)) << name;
            // The expected mode is 0777 without the bits of the mask, for example 0755 for 022.
            // The stored 0600 of the one file plays no part.
            EXPECT_EQ(expected, st.st_mode & 07777) << name << " mask " << mask;
            EXPECT_EQ(when, st.st_mtime) << name;
        }
    }
    EXPECT_EQ("deep", suite_test::ReadFile(At("out0/src/a/b/deep")));
}

TEST_F(Zip, UnpacksStoredEntriesAndFolderEntries) {
    std::string archive = BuildZip({
        Folder("X.app/Contents/"),
        Folder("X.app/Contents/Empty/"),
        File("X.app/Contents/MacOS/run", "binary"),
        WithAttributes(Folder("X.app/Attr"), 0, 0x10),  // a folder by its attribute
    });
    ASSERT_TRUE(Extract(archive, "out"));
    EXPECT_TRUE(std::filesystem::is_directory(At("out/X.app/Contents/Empty")));
    EXPECT_TRUE(std::filesystem::is_directory(At("out/X.app/Attr")));
    EXPECT_EQ("binary", suite_test::ReadFile(At("out/X.app/Contents/MacOS/run")));

    // An archive without entries is valid: it succeeds and writes nothing.
    ASSERT_TRUE(Extract(BuildZip({}), "empty"));
    EXPECT_TRUE(std::filesystem::is_empty(At("empty")));
}

TEST_F(Zip, DamagedEntryStopsAfterTheOnesBefore) {
    std::string archive = BuildZip({
        File("A.app/first", "fine"),
        WithDamagedCrc(File("A.app/second", "damaged")),
        File("A.app/third", "never"),
    });
    // A wrong checksum shows only once the data is unpacked. The earlier file therefore stays, and
    // the entry after the damage is not written.
    EXPECT_FALSE(Extract(archive, "out"));
    EXPECT_EQ("fine", suite_test::ReadFile(At("out/A.app/first")));
    EXPECT_FALSE(Exists(At("out/A.app/third")));
}

// A byte in the middle of the only entry's stored data flipped.
std::string DamageOnlyEntry(std::string archive) {
    // Reads a two-byte little-endian number: the bytes 0A 00 give 10. The casts through uint8_t
    // keep bytes from 0x80 up from turning negative.
    const auto le16 = [&](size_t at) { return size_t(uint8_t(archive[at])) | size_t(uint8_t(archive[at + 1])) << 8; };
    // The local header has 30 fixed bytes, with the name length at 26 and the extra field length
    // at 28. The name "A.app/file" without an extra field puts the data at 40.
    const size_t data = 30 + le16(26) + le16(28);  // after the local header, its name and extra field
    // Searching from the end finds the last central header, which is the right one only because
    // the archive has a single entry.
    const size_t end = archive.rfind("PK\x01\x02");  // the central directory follows the data
    archive[data + (end - data) / 2] ^= 0x55;
    return archive;
}

// Small entries are decoded whole in memory, big ones streamed: both give
// the data, and both refuse data that was damaged.
TEST_F(Zip, DeflatedEntriesSmallAndBigAreCheckedBothWays) {
    std::string big;
    for (int i = 0; big.size() < (9u << 20); ++i) big += "line " + std::to_string(i * 7 % 1000) + "\n";
    // The two sizes are 50003 bytes and at least 9 MiB, far enough apart to take the two ways of
    // decoding. The big text varies from line to line, while the small one is almost a single
    // repeated letter.
    const std::pair<const char*, std::string> cases[] = {{"small", std::string(50000, 'q') + "end"}, {"big", big}};
    for (const auto& [what, contents] : cases) {
        const std::string folder = std::string("src-") + what;
        suite_test::WriteFile(At(folder + "/file"), contents);
        const std::string zip = At(std::string(what) + ".zip");
        ASSERT_TRUE(zip_archive_write(zip.c_str(), "A.app", At(folder).c_str())) << what;
        const std::string archive = suite_test::ReadFile(zip);
        ASSERT_TRUE(Extract(archive, std::string("good-") + what)) << what;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
        EXPECT_TRUE(suite_test::ReadFile(At(std::string("good-") + what + "/A.app/file")) == contents) << what;
        // Uses a fresh folder, so files from the good extraction cannot affect the result.
        EXPECT_FALSE(Extract(DamageOnlyEntry(archive), std::string("bad-") + what)) << what;
    }
}

// Each case begins with an entry that would be fine alone. An empty output folder afterwards
// therefore shows that the whole list is checked before the first write, not entry by entry while
// unpacking.
TEST_F(Zip, HostileArchivesWriteNothing) {
    const uint32_t kLink = uint32_t(S_IFLNK | 0777) << 16, kFifo = uint32_t(S_IFIFO | 0644) << 16;
    // Grows by two characters a step from 5 to 1101. The single components stay short, so it is
    // the length of the whole path that is refused.
    std::string deep = "A.app";
    while (deep.size() < 1100) deep += "/d";
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    // Conflicts between a file and a folder of the same name are tried in both orders, since a
    // check that looks only at earlier entries could miss one of them. The name with the NUL is
    // built with its length of 21, as it would otherwise end at the NUL.
    const Case cases[] = {
        {"absolute name", {File("A.app/ok", "x"), File("/A.app/abs", "x")}},
        {"dot-dot", {File("A.app/ok", "x"), File("A.app/../../escape", "x")}},
        {"dot-dot folder", {File("A.app/ok", "x"), Folder("../")}},
        {"lone dot-dot", {File("A.app/ok", "x"), File("..", "x")}},
        {"backslash", {File("A.app/ok", "x"), File("A.app\\..\\..\\escape", "x")}},
        {"empty component", {File("A.app/ok", "x"), File("A.app//x", "x")}},
        {"symbolic link", {File("A.app/ok", "x"), WithAttributes(File("A.app/link", "/etc"), 3, kLink)}},
        {"fifo", {File("A.app/ok", "x"), WithAttributes(Folder("A.app/pipe"), 3, kFifo)}},
        {"duplicate", {File("A.app/ok", "x"), File("A.app/ok", "y")}},
        {"file then folder", {File("A.app/ok", "x"), File("A.app/ok/inner", "y")}},
        {"folder then file", {File("A.app/ok/inner", "y"), File("A.app/ok", "x")}},
        {"folder entry and file", {Folder("A.app/ok/"), File("A.app/ok", "x")}},
        {"path too long", {File("A.app/ok", "x"), File(deep + "/file", "x")}},
        // The zip library shows a NUL as a blank; the stored bytes count.
        {"a NUL in a name", {File("A.app/ok", "x"), File(std::string("A.app/ab\0def/evil.txt", 21), "x")}},
        {"a control character", {File("A.app/ok", "x"), File("A.app/a\x01b", "x")}},
        {"a line feed", {File("A.app/ok", "x"), File("A.app/line\nfeed", "x")}},
        {"a delete character", {File("A.app/ok", "x"), File("A.app/del\x7f", "x")}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string folder = "hostile" + std::to_string(n++);
        EXPECT_FALSE(Extract(BuildZip(c.entries), folder)) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(At(folder))) << c.what;
    }
    // This is where "A.app/../../escape" would land: one step up leaves A.app, the second leaves
    // the output folder. The next check looks one level higher still.
    EXPECT_FALSE(Exists(At("escape")));
    EXPECT_FALSE(Exists(sandbox_.Root() + "/../escape"));
}

TEST_F(Zip, LinksAlreadyInTheOutputAreNotFollowed) {
    suite_test::WriteFile(At("outside/file"), "keep");
    suite_test::MakeDirs(At("folder-link"));
    ASSERT_EQ(0, symlink(At("outside").c_str(), At("folder-link/A.app").c_str()));
    // Here the link stands for a folder on the way to the file; in the next case it is the file
    // itself. Both lead to outside/file, so one look at its content covers both.
    EXPECT_FALSE(Extract(BuildZip({File("A.app/file", "overwritten")}), "folder-link"));
    suite_test::MakeDirs(At("file-link/A.app"));
    ASSERT_EQ(0, symlink(At("outside/file").c_str(), At("file-link/A.app/file").c_str()));
    EXPECT_FALSE(Extract(BuildZip({File("A.app/file", "overwritten")}), "file-link"));
    EXPECT_EQ("keep", suite_test::ReadFile(At("outside/file")));
    suite_test::MakeDirs(At("fifo/A.app"));
    // Opening a FIFO for writing normally waits until someone reads from it, and nobody does here,
    // so a plain open would hang the test.
    ASSERT_EQ(0, mkfifo(At("fifo/A.app/file").c_str(), 0600));
    EXPECT_FALSE(Extract(BuildZip({File("A.app/file", "data")}), "fifo"));  // refused, not stalled
}

TEST_F(Zip, TruncatedAndForeignData) {
    std::string archive = BuildZip({File("A.app/file", std::string(5000, 'z'))});
    // The cuts remove different parts: the end of the closing record, everything after the first
    // 3000 bytes including the central directory, and the first 100 bytes, which shifts the stored
    // offsets. The rest are inputs with no zip structure at all, down to the empty one.
    const std::string inputs[] = {archive.substr(0, archive.size() - 10), archive.substr(0, 3000),
                                  archive.substr(100), std::string(200, '\0'), "PK", ""};
    int n = 0;
    for (const auto& input : inputs) {
        std::string folder = "bad" + std::to_string(n++);
        EXPECT_FALSE(Extract(input, folder)) << n;
        EXPECT_TRUE(std::filesystem::is_empty(At(folder))) << n;
    }
    // The folder bad0 exists from the loop above, so the refusal is due to the null data.
    EXPECT_FALSE(zip_archive_extract(nullptr, 0, At("bad0").c_str()));
    // The archive is whole, so the missing folder alone causes the failure: the extractor does not
    // create its output folder.
    EXPECT_FALSE(zip_archive_extract(archive.data(), archive.size(), At("no-such-folder").c_str()));
}

}  // namespace
