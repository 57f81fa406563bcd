// Archive headers that declare more than a file can hold: a clear failure in
// moments, with little memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Win32/Events.h"
#include "Win32/Handles.h"
#include "runtime/Error.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveFormat.h"
#include "runtime/archive/decompress/Compression.h"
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

namespace {

// A single unit of two methods that claims close to 4 GiB and stored bytes far
// beyond the archive: a read of its start is refused in moments, without a
// buffer of the claimed size.
TEST(ArchiveBounds, SingleUnitStoredBeyondTheStream) {
    KvxEntry entry = Entry("big.bin", Prose(5000, 3), ARCHIVE_BLOCK_MULTI | ARCHIVE_BLOCK_SINGLE_UNIT);
    entry.mask = COMPRESSION_ZLIB | COMPRESSION_HUFFMAN;
    std::string path = WriteArchive("big.kvx", {entry}, BareOptions(), [](KvxTables& t) {
        t.blocks[0].fileSize = 0xF0000000;
        t.blocks[0].storedSize = 0xE0000000;
    });
    suite_test::BoundedRun run = suite_test::RunBounded(
        [&] {
            HKARCHIVE archive = nullptr;
            HKFILE file = nullptr;
            if (!ArchiveOpen(path.c_str(), 0, 0, &archive, nullptr, 0)) return 1;
            if (!ArchiveFileOpen("big.bin", &file)) return 2;
            std::vector<uint8_t> buffer(512);
            DWORD got = 1;
            BOOL read = ArchiveFileRead(file, buffer.data(), DWORD(buffer.size()), &got, nullptr);
            ArchiveFileClose(file);
            ArchiveClose(archive);
            return !read && got == 0 ? 0 : 3;
        },
        10);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(0, run.status);
    EXPECT_LT(run.seconds, 5.0);
    // A buffer of the claim shows here through its sanitizer shadow.
    EXPECT_LT(run.peakKilobytes, kMemoryLimitKilobytes);
}

}  // namespace

namespace {

// Sector shifts up to 22 give sectors up to 2 GiB: such archives open and
// read, with sector buffers no larger than the files read; from 23 the size
// no longer fits 32 bits and the header is skipped.
TEST(ArchiveBounds, SectorShiftsUpTo22) {
    struct Case {
        WORD shift;
        bool opens;
    } cases[] = {{15, true}, {16, true}, {19, true}, {22, true}, {23, false}, {32 + 16, true}};
    for (const Case& c : cases) {
        KvxOptions options = BareOptions();
        options.sectorShift = c.shift % 32 <= ARCHIVE_MAX_SECTOR_SHIFT ? c.shift % 32 : 3;
        const std::vector<uint8_t> plain = Prose(5000, 9), packed = Prose(7000, 4);
        std::string path = WriteArchive("shift.kvx",
                                        {Entry("plain.txt", plain, 0), Entry("packed.txt", packed, ARCHIVE_BLOCK_MULTI)},
                                        options, [&](KvxTables& t) { t.header.sectorShift = c.shift; });
        suite_test::BoundedRun run = suite_test::RunBounded(
            [&] {
                HKARCHIVE archive = nullptr;
                ErrorSetLast(0);
                if (!ArchiveOpen(path.c_str(), 0, 0, &archive, nullptr, 0))
                    return ErrorGetLast() == KERR_NO_ARCHIVE_HEADER ? 10 : 11;
                int status = 0;
                for (const auto& [name, bytes] : {std::pair{"plain.txt", plain}, std::pair{"packed.txt", packed}}) {
                    HKFILE file = nullptr;
                    if (!ArchiveFileOpen(name, &file)) return 2;
                    std::vector<uint8_t> got(bytes.size());
                    DWORD read = 0;
                    // In steps, so that the sector buffer is used.
                    for (size_t at = 0; at < got.size(); at += read)
                        if (!ArchiveFileRead(file, got.data() + at, DWORD(std::min<size_t>(777, got.size() - at)), &read,
                                             nullptr) || read == 0)
                            break;
                    if (got != bytes) status = 3;
                    ArchiveFileClose(file);
                }
                ArchiveClose(archive);
                return status;
            },
            20);
        EXPECT_TRUE(run.finished) << c.shift;
        EXPECT_EQ(c.opens ? 0 : 10, run.status) << c.shift;
        EXPECT_LT(run.peakKilobytes, kMemoryLimitKilobytes) << c.shift;
    }
}

// A read with a completion record on an archive read on the caller's thread
// counts its bytes like any read: 20 bytes asked of a 10-byte file deliver
// 10, bytesRead 10, error 38 and FALSE; the record's event is signalled.
TEST(ArchiveBounds, CompletionRecordReadOnTheCallersThread) {
    const std::vector<uint8_t> bytes = Prose(10, 2);
    std::string path = WriteArchive("ten.kvx", {Entry("ten.txt", bytes, 0)}, BareOptions());
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(ArchiveOpen(path.c_str(), 0, 0, &archive, nullptr, 0));
    HKFILE file = nullptr;
    ASSERT_TRUE(ArchiveFileOpen("ten.txt", &file));
    struct Case {
        DWORD offset, count, delivered;
        bool result;
    } cases[] = {{0, 20, 10, false}, {0, 10, 10, true}, {4, 3, 3, true}, {8, 5, 2, false}, {12, 4, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        OVERLAPPED completion{};
        completion.Offset = c.offset;
        completion.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        std::vector<uint8_t> got(c.count, 0xEE);
        DWORD read = 77;
        ErrorSetLast(0);
        EXPECT_EQ(c.result, ArchiveFileRead(file, got.data(), c.count, &read, &completion) != FALSE);
        EXPECT_EQ(c.delivered, read);
        EXPECT_EQ(c.result ? 0u : DWORD(KERR_HANDLE_EOF), ErrorGetLast());
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(completion.hEvent, 0));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.delivered, bytes.begin() + c.offset));
        CloseHandle(completion.hEvent);
    }
    ArchiveFileClose(file);
    ArchiveClose(archive);
}

}  // namespace
