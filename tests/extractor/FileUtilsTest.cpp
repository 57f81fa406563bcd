/*
 * Checks the launcher's path, file, folder, memory-map and formatting helpers, mostly against real
 * files. The path-text and formatting tests need no disk; the others use a fixture that makes a
 * fresh work folder the current directory, so relative and absolute names reach the same place.
 * Tests about missing permissions set the modes up first, run the call in a child without root's
 * powers, and then look at the disk from the parent.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "extractor/file_utils.h"
#include "extractor/string.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

using seatest::Exists;

namespace {

class FileUtils : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = sandbox_.Path("work");
        suite_test::MakeDirs(root_);
        ASSERT_EQ(0, chdir(root_.c_str()));
    }
    // The current directory belongs to the whole process, so the next test must not inherit this
    // one's folder.
    void TearDown() override { (void)chdir("/"); }
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }

    // Runs `check` in a child process as an ordinary user: root passes every
    // permission test, and a user namespace without mappings takes that away.
    void RunAsOrdinaryUser(const std::function<bool()>& check) {
        // A process can't go back to its old user namespace, so the change is made in a child and
        // the answer comes back as its exit status. A failed assertion or a skip in here returns
        // only from this helper; the lines after the call in the test still run.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 77 keeps "could not drop root" apart from 1, a check that failed.
            if (geteuid() == 0 && unshare(CLONE_NEWUSER) != 0) _exit(77);
            _exit(check() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        // A child killed by a signal has no exit status to read, so it fails here.
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as an ordinary user here";
        EXPECT_EQ(0, WEXITSTATUS(status));
    }

    suite_test::Sandbox sandbox_;
    std::string root_;
};

TEST(PathText, Table) {
    struct Case {
        const char* operation;
        const char* input;
        const char* expected;
    };
    // dirname ignores trailing slashes and basename does not: "a/b/" gives "a" and "". An
    // extension starts at the first dot of the last component, so "x.tar.gz" gives ".tar.gz" and a
    // dot in a folder name doesn't count.
    const Case cases[] = {
        {"dirname", "a/b", "a"},           {"dirname", "a/b/", "a"},
        {"dirname", "a", "."},             {"dirname", "/a", "/"},
        {"dirname", "a//b", "a"},          {"dirname", "", "/"},
        {"dirname", "///", "/"},           {"dirname", "/a/b//c//", "/a/b"},
        {"basename", "a/b/", ""},          {"basename", "a/b", "b"},
        {"basename", "b", "b"},            {"extension", "x.tar.gz", ".tar.gz"},
        {"extension", "a.b/c.d.e", ".d.e"}, {"remove_extension", "dir/x.tar.gz", "dir/x"},
        {"remove_extension", "d.d/x", "d.d/x"},
    };
    for (const auto& c : cases) {
        // The old text shows that a result replaces what was there instead of being added to it.
        std::string out = "junk";
        std::string op = c.operation;
        if (op == "dirname") file_dirname(c.input, out);
        if (op == "basename") file_basename(c.input, out);
        if (op == "extension") {
            EXPECT_TRUE(file_extension(c.input, out)) << c.input;
        }
        if (op == "remove_extension") file_remove_extension(c.input, out);
        EXPECT_EQ(c.expected, out) << op << "(" << c.input << ")";
    }
    std::string out = "junk";
    EXPECT_FALSE(file_extension("dir.d/file", out));
    // With no extension the output is emptied, not left at "junk".
    EXPECT_EQ("", out);
}

TEST_F(FileUtils, AbsolutePath) {
    struct Case {
        std::string input, expected;
        bool ok;
    };
    // Climbing above the root is refused and leaves the path as given: in "/a/../.." the first
    // ".." cancels "a" and the second has nothing left to remove. For ".." the expected text is
    // root_ cut at its last slash, its parent.
    const Case cases[] = {
        {"/a/./b/../c/", "/a/c", true}, {"/", "/", true},       {"//a//b", "/a/b", true},
        {"/a/..", "/", true},           {"/..", "/..", false}, {"/a/../..", "/a/../..", false},
        {"x/y", root_ + "/x/y", true},  {"..", std::string(root_, 0, root_.rfind('/')), true},
    };
    for (const auto& c : cases) {
        std::string path = c.input;
        EXPECT_EQ(c.ok, get_absolute_path(path)) << c.input;
        EXPECT_EQ(c.expected, path) << c.input;
    }
    // From the root, joining folder and name must not give "//a".
    ASSERT_EQ(0, chdir("/"));
    std::string relative = "a";
    EXPECT_TRUE(get_absolute_path(relative));
    EXPECT_EQ("/a", relative);
}

TEST_F(FileUtils, MakeDirectory) {
    suite_test::WriteFile(At("file"), "x");
    EXPECT_TRUE(make_directory("file", false));  // something is there already
    // Without the recursive flag a missing parent is an error, and no part of the path is made.
    EXPECT_FALSE(make_directory("a/b/c", false));
    EXPECT_FALSE(Exists(At("a")));
    EXPECT_TRUE(make_directory("a/b/c", true));
    EXPECT_TRUE(is_directory(At("a/b/c").c_str()));
    EXPECT_TRUE(make_directory(At("d//e/f/").c_str(), true));
    EXPECT_TRUE(is_directory(At("d/e/f").c_str()));
    EXPECT_FALSE(make_directory("file/sub/dir", true));  // a parent is a file
}

TEST_F(FileUtils, DirectoryDelete) {
    suite_test::WriteFile(At("tree/a/b/file"), "x");
    suite_test::WriteFile(At("tree/top"), "y");
    suite_test::MakeDirs(At("tree/empty"));
    suite_test::WriteFile(At("kept/inside"), "z");
    // Two ways to stray into "kept": a link inside the deleted tree, and a link given as the path
    // itself.
    ASSERT_EQ(0, symlink(At("kept").c_str(), At("tree/link").c_str()));
    ASSERT_EQ(0, symlink(At("kept").c_str(), At("link").c_str()));

    // A folder that is already gone counts as deleted, while file_delete reports a missing file as
    // a failure.
    EXPECT_TRUE(directory_delete(At("missing").c_str()));
    EXPECT_TRUE(directory_delete(At("link").c_str()));  // the link goes, not what it points to
    EXPECT_FALSE(Exists(At("link")));
    EXPECT_TRUE(directory_delete(At("tree").c_str()));
    EXPECT_FALSE(Exists(At("tree")));
    EXPECT_EQ("z", suite_test::ReadFile(At("kept/inside")));
}

TEST_F(FileUtils, DirectoryDeleteReportsWhatItCouldNotDelete) {
    suite_test::WriteFile(At("locked/inner/file"), "x");
    // Removing a file needs write permission on its folder, not on the file. The second call in
    // the child must also carry a failure from two levels down up to its result.
    ASSERT_EQ(0, chmod(At("locked/inner").c_str(), 0555));
    RunAsOrdinaryUser([&] {
        return !directory_delete(At("locked/inner/file").c_str()) && !directory_delete(At("locked").c_str());
    });
    EXPECT_TRUE(Exists(At("locked/inner/file")));
    chmod(At("locked/inner").c_str(), 0755);
}

TEST_F(FileUtils, TempDirAndFile) {
    std::string dir, second, file;
    ASSERT_TRUE(get_temp_dir(At("base/deep").c_str(), "seateamp", ".dir", dir));
    EXPECT_TRUE(is_directory(dir.c_str()));
    std::string name, folder;
    file_basename(dir.c_str(), name);
    file_dirname(dir.c_str(), folder);
    EXPECT_EQ(At("base/deep"), folder);
    // Prefix (8) and suffix (4) make 12 characters, so a longer name has at least one digit
    // between them; the last check on the name covers that middle part.
    ASSERT_GT(name.size(), 12u);
    EXPECT_EQ("seateamp", name.substr(0, 8));
    EXPECT_EQ(".dir", name.substr(name.size() - 4));
    EXPECT_EQ(std::string::npos, name.substr(8, name.size() - 12).find_first_not_of("0123456789"));
    ASSERT_TRUE(get_temp_dir(At("base/deep").c_str(), "seateamp", ".dir", second));
    EXPECT_NE(dir, second);

    ASSERT_TRUE(get_temp_file(nullptr, "t", nullptr, file));  // in the per-user temporary folder
    std::string temp;
    ASSERT_TRUE(get_user_temp_dir(temp));
    // The closing slash makes the prefix comparison exact: "/tmp/" can't match a neighbour such as
    // "/tmpx/file".
    EXPECT_EQ('/', temp.back());
    EXPECT_EQ(temp, file.substr(0, temp.size()));
    EXPECT_TRUE(is_file(file.c_str()));
    EXPECT_EQ(0u, file_size(file.c_str()));
}

TEST_F(FileUtils, TempDirFailsWhenNothingCanBeCreated) {
    std::string out = "untouched";
    suite_test::WriteFile(At("plain"), "x");
    // Every candidate lies below a file, so all 1000 attempts fail.
    EXPECT_FALSE(get_temp_dir(At("plain").c_str(), "p", ".dir", out));
    EXPECT_EQ("untouched", out);
    // Longer than the 255 bytes Linux file systems commonly allow for a name, so creation fails
    // even in a writable folder.
    std::string long_prefix(1100, 'p');
    EXPECT_FALSE(get_temp_dir(root_.c_str(), long_prefix.c_str(), nullptr, out));
    EXPECT_FALSE(get_temp_dir(At("plain/sub").c_str(), "p", nullptr, out));
}

TEST_F(FileUtils, TempDirInUnwritableFolder) {
    ASSERT_EQ(0, mkdir(At("readonly").c_str(), 0555));
    RunAsOrdinaryUser([&] {
        std::string out;
        return !get_temp_dir(At("readonly").c_str(), "p", ".dir", out);
    });
    // The failed attempts must leave nothing behind either.
    EXPECT_TRUE(std::filesystem::is_empty(At("readonly")));
}

TEST_F(FileUtils, TestsAndMoves) {
    suite_test::WriteFile(At("f"), "12345");
    suite_test::MakeDirs(At("d"));
    EXPECT_TRUE(is_file(At("f").c_str()));
    EXPECT_FALSE(is_directory(At("f").c_str()));
    EXPECT_TRUE(is_directory(At("d").c_str()));
    EXPECT_FALSE(file_exists(At("nothing").c_str()));
    EXPECT_EQ(5u, file_size(At("f").c_str()));
    // A missing file and an empty one both give 0; only file_exists tells them apart.
    EXPECT_EQ(0u, file_size(At("nothing").c_str()));
    EXPECT_TRUE(file_chmod(At("f").c_str(), 0640));
    struct stat st;
    ASSERT_EQ(0, stat(At("f").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    suite_test::WriteFile(At("g"), "other");
    // The refused move must leave the source in place, as the next line moves the same file.
    EXPECT_FALSE(file_move(At("f").c_str(), At("g").c_str(), false));
    EXPECT_TRUE(file_move(At("f").c_str(), At("g").c_str(), true));
    EXPECT_EQ("12345", suite_test::ReadFile(At("g")));
    EXPECT_TRUE(file_delete(At("g").c_str()));
    EXPECT_FALSE(file_delete(At("g").c_str()));
}

TEST_F(FileUtils, DirectoryScan) {
    suite_test::WriteFile(At("scan/file"), "x");
    suite_test::MakeDirs(At("scan/sub"));
    ASSERT_EQ(0, symlink(At("scan/sub").c_str(), At("scan/link").c_str()));
    DirScan* scan = nullptr;
    ASSERT_TRUE(OpenDir(At("scan").c_str(), &scan));
    // Folder order is unspecified, hence a map. Comparing it whole also proves that "." and ".."
    // are not reported, and that a link to a folder is not taken for a folder.
    std::map<std::string, bool> seen;
    DirEntry entry;
    while (NextDirEntry(scan, &entry)) seen[entry.name] = entry.is_directory;
    CloseDir(scan);
    EXPECT_EQ((std::map<std::string, bool>{{"file", false}, {"link", false}, {"sub", true}}), seen);
    EXPECT_FALSE(OpenDir(At("scan/file").c_str(), &scan));
    CloseDir(nullptr);
}

TEST_F(FileUtils, MemoryMapFollowsTheStreamMode) {
    suite_test::WriteFile(At("data"), "hello");
    suite_test::WriteFile(At("empty"), "");
    memmap_t map;
    FILE* reader = fopen_utf8(At("data").c_str(), "rb");
    ASSERT_NE(nullptr, reader);
    ASSERT_NE(nullptr, file_open_memmap(reader, &map));
    EXPECT_EQ(5u, map.length);
    EXPECT_EQ(0, memcmp(map.address, "hello", 5));
    file_close_memmap(&map);
    EXPECT_EQ(nullptr, map.address);
    fclose(reader);

    // Opened for update, the mapping must write through to the file: one changed byte turns
    // "hello" into "Jello".
    FILE* writer = fopen_utf8(At("data").c_str(), "r+b");
    ASSERT_NE(nullptr, file_open_memmap(writer, &map));
    memcpy(map.address, "J", 1);
    file_close_memmap(&map);
    fclose(writer);
    EXPECT_EQ("Jello", suite_test::ReadFile(At("data")));

    // Neither an empty file nor a folder can be mapped, though fopen for reading accepts both on
    // Linux. The stream stays the caller's to close after a failure, as after a success.
    for (const char* path : {"empty", "."}) {
        FILE* stream = fopen_utf8(At(path).c_str(), "rb");
        ASSERT_NE(nullptr, stream) << path;
        EXPECT_EQ(nullptr, file_open_memmap(stream, &map)) << path;
        fclose(stream);
    }
}

TEST(StringFormat, LongAndWideResults) {
    std::string out;
    // The result is 10005 characters, far more than a small first buffer would hold, so growing is
    // put to the test.
    std::string big(10000, 'x');
    ASSERT_TRUE(string_format(out, "<%s|%d>", big.c_str(), 42));
    EXPECT_EQ("<" + big + "|42>", out);
    // An empty result is a success and must clear the long text from before.
    ASSERT_TRUE(string_format(out, "%s", ""));
    EXPECT_EQ("", out);

    std::wstring wide;
    // The standard wide formatter doesn't tell how much room it needs, unlike the narrow one, so
    // long wide text gets its own check.
    std::wstring wbig(10000, L'y');
    ASSERT_TRUE(wstring_format(wide, L"[%ls:%d]", wbig.c_str(), 7));
    EXPECT_EQ(L"[" + wbig + L":7]", wide);
    // An encoding error fails at once instead of growing the buffer.
    EXPECT_FALSE(wstring_format(wide, L"%s", "\xff\xfe"));
}

}  // namespace
