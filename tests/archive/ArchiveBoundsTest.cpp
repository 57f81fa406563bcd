// Archive headers that declare more than a file can hold: a clear failure in
// moments, with little memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Error.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveFormat.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/bounded.h"

using namespace archive_test;

namespace {

constexpr long kMemoryLimitKilobytes = 256 * 1024;

std::string HeaderOnly(DWORD hashEntries, DWORD blockEntries, size_t fileSize) {
    ArchiveHeader header{};
    header.signature = ARCHIVE_SIGNATURE;
    header.headerSize = 32;
    header.archiveSize = DWORD(fileSize);
    header.hashTableOffset = 32;
    header.blockTableOffset = 32;
    header.hashTableEntries = hashEntries;
    header.blockTableEntries = blockEntries;
    std::vector<uint8_t> bytes(fileSize, 0);
    ArchiveHeaderWrite(header, bytes.data());
    std::string path = TempPath("declared.kvx");
    WriteBytes(path, bytes);
    return path;
}

TEST(ArchiveBounds, DeclaredEntriesBeyondTheFile) {
    struct Case {
        const char* what;
        DWORD hashEntries, blockEntries;
        DWORD error;
    } cases[] = {
        {"2^32 - 1 entries of each table", 0xFFFFFFFF, 0xFFFFFFFF, KERR_NO_ARCHIVE_HEADER},
        {"the largest tables, in a 64-byte file", 65536, 65536, KERR_HANDLE_EOF},
    };
    for (const Case& c : cases) {
        std::string path = HeaderOnly(c.hashEntries, c.blockEntries, 64);
        suite_test::BoundedRun run = suite_test::RunBounded(
            [&] {
                HKARCHIVE archive = nullptr;
                ErrorSetLast(0);
                if (ArchiveOpen(path.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0)) return 1;
                return ErrorGetLast() == c.error ? 0 : 2;
            },
            10);
        EXPECT_TRUE(run.finished) << c.what;
        EXPECT_EQ(0, run.status) << c.what;
        EXPECT_LT(run.seconds, 5.0) << c.what;
        EXPECT_LT(run.peakKilobytes, kMemoryLimitKilobytes) << c.what;
    }
}

}  // namespace
