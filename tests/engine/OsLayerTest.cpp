// The engine's OS layer: path tests, path cutting, locks and the decrement.
#include <string>

#include "Engine/Source/Base/OsLock.h"
#include "Engine/Source/Base/OsPath.h"
#include "Engine/Source/Base/OsSleep.h"
#include "tests/support/sandbox.h"
#include "tests/win32/Win32TestSupport.h"

namespace win32_test {
namespace {

// A path with forward slashes gives the index of its last slash, 4 for "/a/b/c". A backslash path
// gives the length of its root, however deep it goes on: the drive with its separator is 3, server
// and share with the separator after them are 15. Without a root the result is 0.
TEST(OsPath, SplitIndex) {
    struct Row {
        const char* path;
        size_t index;
    } rows[] = {
        {"/a/b/c", 4},
        {"\\{MacPath0A}\\x", 13},
        {"\\{macpath0A}\\x", 0},   // no token: the form test minds case
        {"/{MacPath0A}/x", 12},    // a slash-form token cuts at its last slash
        {"C:\\x", 3},
        {"C:x", 2},
        {"\\\\server\\share\\dir\\file", 15},
        {"\\\\server\\share", 14},
        {"\\\\server", 8},
        {"name", 0},
        {"", 0},
        {"a\\b", 0},
    };
    for (const Row& row : rows) EXPECT_EQ(PathSplitIndex(row.path), row.index) << row.path;
}

// The path is cut in place after its last separator of either kind, and that separator stays. A
// name without one is left as it is.
TEST(OsPath, RemoveFileName) {
    struct Row {
        const char* path;
        const char* folder;
    } rows[] = {
        {"\\{MacPath01}\\VantrellPrepatch.app", "\\{MacPath01}\\"},
        {"\\{MacPath01}\\a\\b", "\\{MacPath01}\\a\\"},
        {"\\{MacPath01}\\", "\\{MacPath01}\\"},
        {"/Users/x/file", "/Users/x/"},
        {"/file", "/"},
        {"C:\\file", "C:\\"},
        {"a/b\\c", "a/b\\"},
        {"\\\\server\\share\\file", "\\\\server\\share\\"},
        {"nameonly", "nameonly"},
        {"", ""},
    };
    for (const Row& row : rows) {
        std::string buffer = row.path;
        PathRemoveFileName(buffer.data());
        // The cut only writes a zero into the buffer and the string keeps its old size, so the
        // result is read up to that zero.
        EXPECT_EQ(std::string(buffer.c_str()), row.folder) << row.path;
    }
}

// Asks about the same file and folder by plain path and by token path, which must agree. What does
// not exist, an empty path and null are neither a file nor a directory.
TEST_F(Win32Layer, PathIsFileAndDirectory) {
    std::string folder = SandboxFolder("os");
    suite_test::WriteFile(folder + "/file", "x");
    std::string token = TokenFor(folder);
    struct Row {
        std::string path;
        bool file, directory;
    } rows[] = {
        {folder + "/file", true, false},
        {token + "file", true, false},
        {folder, false, true},
        {token, false, true},
        {folder + "/missing", false, false},
        {token + "missing", false, false},
        {"", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PathIsFile(row.path.c_str()), row.file) << row.path;
        EXPECT_EQ(PathIsDirectory(row.path.c_str()), row.directory) << row.path;
    }
    EXPECT_FALSE(PathIsFile(nullptr));
    EXPECT_FALSE(PathIsDirectory(nullptr));
}

TEST(OsLock, RecursiveLockAndDecrement) {
    CRITICAL_SECTION lock;
    LockInit(&lock);
    LockEnter(&lock);
    LockEnter(&lock);  // the owner may enter again
    // Two entries need two leaves before the lock is free to be destroyed.
    LockLeave(&lock);
    LockLeave(&lock);
    LockDestroy(&lock);
    EXPECT_EQ(lock.ready, 0);
    LockEnter(&lock);  // a destroyed lock does nothing
    LockLeave(&lock);
    int32_t value = 1;
    // The new value is returned, not the old one, and it does not stop at zero: 1 becomes 0, then
    // -1.
    EXPECT_EQ(AtomicDecrement(&value), 0);
    EXPECT_EQ(AtomicDecrement(&value), -1);
    EXPECT_EQ(value, -1);
    SleepMilliseconds(1);
}

}  // namespace
}  // namespace win32_test
