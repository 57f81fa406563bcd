/*
 * Checks what the library's shutdown does with handles that are still open. One test runs it in a
 * child process and matches the report written there, with the debug preference on and off. The
 * other shuts down in the test process itself and then opens the same archive again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/Preferences.h"
#include "runtime/archive/Archive.h"
#include "tests/archive/ArchiveTestSupport.h"

using namespace archive_test;

namespace {

// Opens an archive and a file of it and leaves both open for the library's
// shutdown, which runs here while the test's home still exists.
void ExitWithOpenHandles(const std::string& path, int32_t debugMemory) {
    // Set before the archive is opened. A failed step aborts, which the parent can tell apart from
    // the expected exit code 0.
    if (!PrefWriteNumber("Internal", "Debug Memory", 0, debugMemory)) std::abort();
    HKARCHIVE archive = nullptr;
    HKFILE file = nullptr;
    if (!ArchiveOpen(path.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0)) std::abort();
    if (!ArchiveFileOpen("left\\open.txt", &file)) std::abort();
    ArchiveShutdown();
    // Leaves without running exit handlers or static destructors, so the report comes from the
    // explicit shutdown above alone.
    std::_Exit(0);
}

TEST(ArchiveShutdown, ReportsWhatWasLeftOpen) {
    std::string path = WriteArchive("leak.kvx", {Entry("left\\open.txt", Bytes("x"))});
    // The file must be reported before its archive. The dot in left.open stands for the backslash
    // of the name.
    EXPECT_EXIT(ExitWithOpenHandles(path, 1), ::testing::ExitedWithCode(0),
                "handle never released -- HKFILE \\(left.open\\.txt\\)\n"
                ".*handle never released -- HKARCHIVE \\(.*leak\\.kvx\\)\n");
    // With the preference at 0 the same leak must leave the error output empty.
    EXPECT_EXIT(ExitWithOpenHandles(path, 0), ::testing::ExitedWithCode(0), "^$");
}

TEST(ArchiveShutdown, TheModuleStartsAgainAfterwards) {
    std::string path = WriteArchive("again.kvx", {Entry("a.txt", Bytes("again"))});
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(ArchiveOpen(path.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0));
    HKFILE file = nullptr;
    ASSERT_TRUE(ArchiveFileOpen("a.txt", &file));
    ArchiveShutdown();
    EXPECT_FALSE(ArchiveClose(archive));  // already gone
    // The shutdown ended both handles, so the variable can be reused without a close.
    ASSERT_TRUE(ArchiveOpen(path.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0));
    void* buffer = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(ArchiveFileLoad("a.txt", &buffer, &size, 0, nullptr));
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "again");
    ArchiveFileUnload(buffer);
    ArchiveClose(archive);
}

}  // namespace
