/*
 * Compares what several threads and queued reads get from sandbox archives with the bytes that
 * went in, with and without the read thread. A queued read is given an OVERLAPPED whose event
 * tells when its buffer is filled, so buffer, OVERLAPPED and event have to live until that event
 * has been waited for. In between, the tests close files and archives, hold a file's lock or shut
 * the library down. Files are opened by name alone, so an archive must be open before its files
 * are.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Win32/Events.h"
#include "Win32/Handles.h"
#include "Win32/Time.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveInternal.h"
#include "tests/archive/ArchiveTestSupport.h"

using namespace archive_test;

namespace {

// Three threads read from one open archive, but each opens its own file handle, so no file
// position is shared.
TEST(ArchiveThreads, TwoThreadsReadDifferentFilesOfOneArchive) {
    std::vector<KvxEntry> entries = {Entry("a.txt", Prose(300000, 1), ARCHIVE_BLOCK_MULTI | ARCHIVE_BLOCK_ENCIPHERED),
                                     Entry("b.bin", Noise(200000, 2), ARCHIVE_BLOCK_ENCIPHERED),
                                     Entry("c.txt", Prose(70000, 3), ARCHIVE_BLOCK_IMPLODE)};
    for (DWORD mode : {DWORD(0), ARCHIVE_OPEN_READ_THREAD}) {
        HKARCHIVE archive = nullptr;
        ASSERT_TRUE(ArchiveOpen(WriteArchive("shared.kvx", entries).c_str(), 0, mode, &archive, nullptr, 0));
        // Runs on a worker thread, so it only counts failures and leaves the judging to the main
        // thread after the joins. Each thread gets its own counter, which therefore needs no lock.
        auto reader = [&](const KvxEntry& e, uint32_t step, int* failures) {
            for (int round = 0; round < 4; ++round) {
                HKFILE file = nullptr;
                if (!ArchiveFileOpen(e.name.c_str(), &file)) {
                    ++*failures;
                    continue;
                }
                if (ReadInSteps(file, step) != e.data) ++*failures;
                ArchiveFileClose(file);
            }
        };
        int failures[3] = {};
        // A step of 5000 gives 60 reads of 300000 bytes, 196608 gives one large read and a rest of
        // 3392, and 1 gives 70000 single bytes. std::cref keeps the thread from copying the entry;
        // entries outlives the joins.
        std::thread t1(reader, std::cref(entries[0]), 5000, &failures[0]);
        std::thread t2(reader, std::cref(entries[1]), 65536 * 3, &failures[1]);
        std::thread t3(reader, std::cref(entries[2]), 1, &failures[2]);
        t1.join();
        t2.join();
        t3.join();
        EXPECT_EQ(failures[0] + failures[1] + failures[2], 0) << "mode " << mode;
        ArchiveClose(archive);
    }
}

TEST(ArchiveThreads, AsynchronousLoadOutlivesTheFileAndTheArchive) {
    std::vector<uint8_t> data = Prose(600000, 5);
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(ArchiveOpen(WriteArchive("async.kvx", {Entry("big.txt", data, ARCHIVE_BLOCK_MULTI)}).c_str(), 0,
                            ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0));
    OVERLAPPED done = {};
    // Manual reset and not yet signalled: a completion that comes before the wait is kept for it.
    done.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    void* buffer = nullptr;
    DWORD size = 0;
    // The load closes its file at once; the queued chunks keep it alive.
    ASSERT_TRUE(ArchiveFileLoad("big.txt", &buffer, &size, 0, &done));
    // The size is there as soon as the call returns; the contents may be read only after the
    // event.
    EXPECT_EQ(size, data.size());
    EXPECT_TRUE(ArchiveClose(archive));
    EXPECT_EQ(WaitForSingleObject(done.hEvent, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), data);
    ArchiveFileUnload(buffer);
    CloseHandle(done.hEvent);
}

TEST(ArchiveThreads, AsynchronousReadAtAnOffset) {
    std::vector<uint8_t> data = Noise(300000, 6);
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(ArchiveOpen(WriteArchive("offset.kvx", {Entry("n.bin", data, ARCHIVE_BLOCK_ENCIPHERED)}).c_str(), 0,
                            ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0));
    HKFILE file = nullptr;
    ASSERT_TRUE(ArchiveFileOpen("n.bin", &file));
    std::vector<uint8_t> part(200000);
    OVERLAPPED at = {};
    // 70001 is one past a multiple of 4, so the read starts inside an enciphered word: whole words
    // have to be deciphered first and the wanted bytes cut out. It ends at 270001, short of the
    // file's 300000.
    at.Offset = 70001;
    at.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(ArchiveFileRead(file, part.data(), DWORD(part.size()), nullptr, &at));
    ASSERT_TRUE(ArchiveFileClose(file));
    EXPECT_EQ(WaitForSingleObject(at.hEvent, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(part, std::vector<uint8_t>(data.begin() + 70001, data.begin() + 270001));
    CloseHandle(at.hEvent);
    ArchiveClose(archive);
}

// A read that gives its own offset is queued while another thread holds the
// file's lock (as the read thread does for a whole chunk), and is served once
// the lock is let go.
TEST(ArchiveThreads, ReadAtAnOffsetIsQueuedWhileTheFileIsLocked) {
    std::vector<uint8_t> data = Noise(100000, 8);
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(ArchiveOpen(WriteArchive("locked.kvx", {Entry("l.bin", data, ARCHIVE_BLOCK_MULTI)}).c_str(), 0,
                            ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0));
    HKFILE file = nullptr;
    ASSERT_TRUE(ArchiveFileOpen("l.bin", &file));
    // locked tells that the holder has the lock before the read is issued; without it the read
    // could slip in first. release lets the lock go.
    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        EnterCriticalSection(&file->lock);
        locked = true;
        while (!release) Sleep(1);
        LeaveCriticalSection(&file->lock);
    });
    while (!locked) Sleep(1);
    std::vector<uint8_t> part(5000);
    OVERLAPPED at = {};
    at.Offset = 40000;
    at.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> queued{false};
    // Issued from a thread of its own: if the call blocked on the lock, the bounded loop below
    // would end and the check would fail, instead of the test hanging.
    std::thread reader([&] { queued = ArchiveFileRead(file, part.data(), DWORD(part.size()), nullptr, &at) != FALSE; });
    for (int i = 0; i < 5000 && !queued; ++i) Sleep(1);
    EXPECT_TRUE(queued) << "queueing waited for the file's lock";
    EXPECT_EQ(WaitForSingleObject(at.hEvent, 50), WAIT_TIMEOUT);  // not served under the lock
    // Has to come before both joins, since the holder loops until it sees the flag.
    release = true;
    holder.join();
    reader.join();
    EXPECT_EQ(WaitForSingleObject(at.hEvent, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(part, std::vector<uint8_t>(data.begin() + 40000, data.begin() + 45000));
    CloseHandle(at.hEvent);
    ArchiveFileClose(file);
    ArchiveClose(archive);
}

}  // namespace

namespace {

TEST(ArchiveThreads, DiskFileReadsSynchronouslyAndThroughTheReadThread) {
    std::vector<uint8_t> data = Noise(400000, 9);
    std::string path = TempPath("disk.bin");
    WriteBytes(path, data);
    HKFILE file = nullptr;
    ASSERT_TRUE(ArchiveFileOpen(path.c_str(), &file));  // no archive open: the disk is searched
    EXPECT_EQ(ArchiveFileGetSize(file, nullptr), data.size());
    std::vector<uint8_t> head(1000);
    DWORD got = 0;
    ASSERT_TRUE(ArchiveFileRead(file, head.data(), 1000, &got, nullptr));
    EXPECT_EQ(head, std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    std::vector<uint8_t> part(300000);
    OVERLAPPED at = {};
    at.Offset = 99999;
    at.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // Ends at 399999, one byte before the end of the file, and takes its position from the
    // OVERLAPPED, not from the 1000 bytes already read.
    ASSERT_TRUE(ArchiveFileRead(file, part.data(), DWORD(part.size()), nullptr, &at));
    EXPECT_EQ(WaitForSingleObject(at.hEvent, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(part, std::vector<uint8_t>(data.begin() + 99999, data.begin() + 399999));
    CloseHandle(at.hEvent);
    // The read at an offset leaves the file position where the first read ended.
    ASSERT_TRUE(ArchiveFileRead(file, head.data(), 1000, &got, nullptr));
    EXPECT_EQ(head, std::vector<uint8_t>(data.begin() + 1000, data.begin() + 2000));
    EXPECT_TRUE(ArchiveFileClose(file));
}

}  // namespace

namespace {

// Shutdown while one reader waits for a long read and more reads are queued:
// the reader wakes with the start of the file, every completion event is
// signalled, and nothing is used after it was freed.
TEST(ArchiveThreads, ShutdownWithReadsInFlight) {
    std::vector<uint8_t> data = Prose(4 << 20, 13);
    KvxEntry entry = Entry("big.txt", data, ARCHIVE_BLOCK_MULTI);
    entry.mask = 0x01;  // the slowest decoder, so that the read is still running
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(ArchiveOpen(WriteArchive("inflight.kvx", {entry}).c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &archive,
                            nullptr, 0));
    HKFILE waited = nullptr, queued = nullptr;
    ASSERT_TRUE(ArchiveFileOpen("big.txt", &waited));
    ASSERT_TRUE(ArchiveFileOpen("big.txt", &queued));
    constexpr DWORD kPart = 512 * 1024;
    // Sized once and never grown: the queued reads keep pointers to these elements and buffers
    // until their events are set.
    std::vector<OVERLAPPED> reads(16);
    std::vector<std::vector<uint8_t>> parts(reads.size(), std::vector<uint8_t>(kPart));
    for (size_t i = 0; i < reads.size(); ++i) {
        reads[i] = {};
        // 16 parts of 512 KiB span 8 MiB, twice the file. Part 8 starts exactly at the end, 4 MiB,
        // so parts 8 to 15 find no data, yet they must be accepted and completed as well.
        reads[i].Offset = DWORD(i) * kPart;
        reads[i].hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(ArchiveFileRead(queued, parts[i].data(), kPart, nullptr, &reads[i]));
    }
    std::vector<uint8_t> whole(data.size());
    std::atomic<bool> started{false};
    BOOL result = FALSE;
    DWORD got = 0;
    std::thread reader([&] {
        started = true;
        result = ArchiveFileRead(waited, whole.data(), DWORD(whole.size()), &got, nullptr);
    });
    while (!started) std::this_thread::yield();
    Sleep(20);  // the reader is waiting for the read thread by now
    ArchiveShutdown();
    reader.join();
    // How far the read got depends on timing, so only the first got bytes are compared, and
    // success must be reported exactly when all 4 MiB arrived.
    EXPECT_LE(got, data.size());
    EXPECT_EQ(std::memcmp(whole.data(), data.data(), got), 0);
    EXPECT_EQ(result != FALSE, got == data.size());
    for (OVERLAPPED& r : reads) {
        // A timeout of 0: the events must already be set once shutdown has returned, not some time
        // later.
        EXPECT_EQ(WaitForSingleObject(r.hEvent, 0), WAIT_OBJECT_0);
        CloseHandle(r.hEvent);
    }
}

}  // namespace

