/*
 * Drives the byte stream units: a file unit over a sandbox file, then a block cache, an ARC4 unit
 * and a cursor over a memory unit. The memory unit logs the reads and writes that reach it, so a
 * test can tell which transfers the upper unit made and in what order. A cache or ARC4 unit takes
 * over the caller's reference to the unit below, so tests that look at that one afterwards add a
 * reference first; the cursor leaves the reference with the caller.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Win32/Files.h"
#include "runtime/Memory.h"
#include "runtime/archive/IOUnit/IOARC4Unit.h"
#include "runtime/archive/IOUnit/IOAlignUnit.h"
#include "runtime/archive/IOUnit/IOCursor.h"
#include "runtime/archive/IOUnit/IOFileUnit.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/sandbox.h"

namespace {

// A unit over bytes in memory that logs every call that reaches it.
class MemoryUnit final : public IOUnit {
public:
    explicit MemoryUnit(std::vector<uint8_t> bytes) : IOUnit(nullptr), bytes_(std::move(bytes)) {}

    static MemoryUnit* Create(std::vector<uint8_t> bytes) {
        return new (MemoryAllocPlain(sizeof(MemoryUnit))) MemoryUnit(std::move(bytes));
    }

    // The call is logged even when it fails. A read that runs past the end is cut short only if
    // the caller gave bytesRead, otherwise it fails: of 10 bytes, 10 asked at offset 6 gives 4 or
    // false. A start at or past the end fails either way.
    bool Read(void* buffer, DWORD offset, DWORD count, DWORD* bytesRead) override {
        log_.push_back("R" + std::to_string(offset) + ":" + std::to_string(count));
        if (offset >= bytes_.size()) return false;
        DWORD n = std::min<DWORD>(count, DWORD(bytes_.size() - offset));
        if (bytesRead == nullptr && n < count) return false;
        std::memcpy(buffer, bytes_.data() + offset, n);
        if (bytesRead) *bytesRead = n;
        return true;
    }
    bool Write(const void* buffer, DWORD offset, DWORD count) override {
        log_.push_back("W" + std::to_string(offset) + ":" + std::to_string(count));
        if (bytes_.size() < offset + count) bytes_.resize(offset + count);
        std::memcpy(bytes_.data() + offset, buffer, count);
        return true;
    }
    bool Flush() override { return true; }
    bool GetSize(DWORD* size) override {
        *size = DWORD(bytes_.size());
        return true;
    }
    bool SetSize(DWORD size) override {
        bytes_.resize(size);
        return true;
    }
    HANDLE GetHandle() override { return 0; }

    std::vector<uint8_t> bytes_;
    std::vector<std::string> log_;
};

// Byte i holds i, so in up to 256 bytes a value tells the offset it came from.
std::vector<uint8_t> Sequence(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
    return v;
}

IOFileUnit* OpenFileUnit(const std::string& path) {
    IOFileUnitParams params = {path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
    return IOFileUnitCreate(params, 0);
}

TEST(IOFileUnit, ShortReadAtTheEndDependsOnBytesRead) {
    std::string path = archive_test::TempPath("four.bin");
    suite_test::WriteFile(path, "abcd");
    IOFileUnit* unit = OpenFileUnit(path);
    ASSERT_NE(unit, nullptr);
    char buffer[10];
    DWORD got = 99;
    // Same request, 10 bytes of a 4-byte file: with bytesRead it succeeds with 4, without it the
    // missing 6 make it fail.
    EXPECT_TRUE(unit->Read(buffer, 0, 10, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_FALSE(unit->Read(buffer, 0, 10, nullptr));
    DWORD size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 4u);
    UnitRelease(unit);
}

TEST(IOFileUnit, AdjacentReadsSeekOnce) {
    std::string path = archive_test::TempPath("seq.bin");
    suite_test::WriteFile(path, "0123456789");
    IOFileUnit* unit = OpenFileUnit(path);
    ASSERT_NE(unit, nullptr);
    char buffer[4];
    ASSERT_TRUE(unit->Read(buffer, 5, 2, nullptr));
    EXPECT_EQ(unit->SeekCount(), 1u);
    // The first read ended at 7, where this one starts, so no seek is needed; the later read at 0
    // breaks the run and adds the second.
    ASSERT_TRUE(unit->Read(buffer, 7, 3, nullptr));
    EXPECT_EQ(unit->SeekCount(), 1u);
    EXPECT_EQ(std::string(buffer, 3), "789");
    ASSERT_TRUE(unit->Read(buffer, 0, 1, nullptr));
    EXPECT_EQ(unit->SeekCount(), 2u);
    UnitRelease(unit);
}

TEST(IOFileUnit, RefusesAFlagOrAMissingFile) {
    std::string path = archive_test::TempPath("flag.bin");
    suite_test::WriteFile(path, "x");
    IOFileUnitParams params = {path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
    EXPECT_EQ(IOFileUnitCreate(params, 1), nullptr);
    EXPECT_EQ(OpenFileUnit(path + ".missing"), nullptr);
}

struct AlignFixture : ::testing::Test {
    // 8 blocks of 16 bytes beneath a cache of 4 slots.
    void SetUp() override {
        below = MemoryUnit::Create(Sequence(128));
        below->AddRef();  // the test keeps looking at it
        IOAlignUnitParams params = {0, 16, 4, 0};
        cache = IOAlignUnitCreate(params, below);
        ASSERT_NE(cache, nullptr);
    }
    void TearDown() override {
        UnitRelease(cache);
        UnitRelease(below);
    }
    // Reads one byte to bring its block into the cache or, if it is there, to make it the most
    // recently used.
    void Touch(DWORD offset) {
        uint8_t b;
        ASSERT_TRUE(cache->Read(&b, offset, 1, nullptr));
    }
    MemoryUnit* below = nullptr;
    IOAlignUnit* cache = nullptr;
};

TEST_F(AlignFixture, EvictsTheLeastRecentlyUsedAndWritesItBackFirst) {
    uint8_t v = 0xEE;
    ASSERT_TRUE(cache->Write(&v, 3, 1));  // block 0, dirty
    Touch(17);
    Touch(33);
    Touch(49);
    Touch(20);  // block 1 again: block 0 is now the oldest
    below->log_.clear();
    // All 4 slots are taken, with blocks 0, 2, 3, 1 in order of use from the oldest. Block 0 must
    // go: its changed bytes are written before block 4 is read into the same slot, or the write at
    // 3 would be lost.
    Touch(65);  // a fifth block
    std::vector<std::string> expected = {"W0:16", "R64:16"};
    EXPECT_EQ(below->log_, expected);
    EXPECT_EQ(below->bytes_[3], 0xEE);
    EXPECT_EQ(cache->SlotAt(0).blockOffset, 64);

    below->log_.clear();
    // Now the order is 2, 3, 1, 4; block 2 was only read, so no write precedes the new read.
    Touch(81);  // evicts block 2, which is clean
    expected = {"R80:16"};
    EXPECT_EQ(below->log_, expected);
}

TEST_F(AlignFixture, ReadAcrossBlocksSeesUnflushedWrite) {
    uint8_t fresh[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    ASSERT_TRUE(cache->Write(fresh, 18, 4));
    uint8_t out[12];
    DWORD got = 0;
    // 12 to 23 takes 4 bytes from block 0 and 8 from block 1, where the written 18 to 21 exist
    // only in the cache so far.
    ASSERT_TRUE(cache->Read(out, 12, 12, &got));
    EXPECT_EQ(got, 12u);
    uint8_t expected[12] = {12, 13, 14, 15, 16, 17, 0xA0, 0xA1, 0xA2, 0xA3, 22, 23};
    EXPECT_EQ(std::memcmp(out, expected, 12), 0);
    EXPECT_EQ(below->bytes_[18], 18);  // not yet written back
    ASSERT_TRUE(cache->Flush());
    EXPECT_EQ(below->bytes_[18], 0xA0);
}

TEST_F(AlignFixture, FlushWritesDirtyBlocksInOffsetOrder) {
    uint8_t v = 1;
    ASSERT_TRUE(cache->Write(&v, 50, 1));
    ASSERT_TRUE(cache->Write(&v, 2, 1));
    ASSERT_TRUE(cache->Write(&v, 20, 1));
    below->log_.clear();
    // Written at 50, 2 and 20, but flushed as the blocks at 0, 16 and 48: by offset, not by age.
    // The second flush finds no dirty block left.
    ASSERT_TRUE(cache->Flush());
    std::vector<std::string> expected = {"W0:16", "W16:16", "W48:16"};
    EXPECT_EQ(below->log_, expected);
    below->log_.clear();
    ASSERT_TRUE(cache->Flush());
    EXPECT_TRUE(below->log_.empty());
}

TEST_F(AlignFixture, WholeBlocksGoStraightThrough) {
    Touch(16);  // block 1 cached
    std::vector<uint8_t> data(32, 0x55);
    below->log_.clear();
    // 16 to 47 is exactly two blocks, so the data reaches the unit below at once, without a flush.
    // The copy of block 1 read earlier no longer matches it.
    ASSERT_TRUE(cache->Write(data.data(), 16, 32));
    std::vector<std::string> expected = {"W16:16", "W32:16"};
    EXPECT_EQ(below->log_, expected);
    uint8_t b = 0;
    ASSERT_TRUE(cache->Read(&b, 17, 1, nullptr));  // the stale copy was dropped
    EXPECT_EQ(b, 0x55);
}

TEST_F(AlignFixture, SetSizeCutsCachedBlock) {
    Touch(33);  // block 2 cached: bytes 32..47
    // The cut at 40 falls inside block 2, so bytes 40 to 47, slot positions 8 to 15, must become
    // 0; left as they were, they could reappear if the stream grew again.
    ASSERT_TRUE(cache->SetSize(40));
    uint8_t out[16];
    DWORD got = 0;
    EXPECT_FALSE(cache->Read(out, 40, 1, &got));
    EXPECT_FALSE(cache->Read(out, 44, 1, nullptr));
    EXPECT_FALSE(cache->Read(out, 36, 8, nullptr));
    ASSERT_TRUE(cache->Read(out, 36, 8, &got));
    EXPECT_EQ(got, 4u);
    const IOAlignUnit::Slot& slot = cache->SlotAt(0);
    ASSERT_EQ(slot.blockOffset, 32);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(slot.data[i], 0) << i;
    EXPECT_EQ(below->bytes_.size(), 40u);
    DWORD size = 0;
    EXPECT_TRUE(cache->GetSize(&size));
    EXPECT_EQ(size, 40u);
}

TEST_F(AlignFixture, WritePastTheEndGrowsTheStream) {
    uint8_t tail[5] = {9, 8, 7, 6, 5};
    // The new end is 130 + 5 = 135, inside the block that runs from 128 to 143. Below, the stream
    // must also end at 135, not at the block's end.
    ASSERT_TRUE(cache->Write(tail, 130, 5));
    DWORD size = 0;
    cache->GetSize(&size);
    EXPECT_EQ(size, 135u);
    ASSERT_TRUE(cache->Flush());
    ASSERT_EQ(below->bytes_.size(), 135u);
    EXPECT_EQ(below->bytes_[134], 5);
}

TEST(IOAlignUnit, BlocksStartAtTheOrigin) {
    MemoryUnit* below = MemoryUnit::Create(Sequence(100));
    below->AddRef();
    // 21 is taken modulo the block size of 16, so blocks start at 5, 21 and 37, and offset 4 lies
    // before the first.
    IOAlignUnitParams params = {16 + 5, 16, 2, 1};  // origin 5, direct transfers
    IOAlignUnit* cache = IOAlignUnitCreate(params, below);
    ASSERT_NE(cache, nullptr);
    uint8_t out[40];
    EXPECT_FALSE(cache->Read(out, 4, 1, nullptr));
    below->log_.clear();
    ASSERT_TRUE(cache->Read(out, 7, 40, nullptr));  // 7..20 from a block, 21..36 whole, 37..46 from a block
    std::vector<std::string> expected = {"R5:16", "R21:16", "R37:16"};
    EXPECT_EQ(below->log_, expected);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[39], 46);
    UnitRelease(cache);
    UnitRelease(below);
    EXPECT_EQ(IOAlignUnitCreate(params, nullptr), nullptr);
}

TEST(IOARC4Unit, RoundTripWithTheSameRequestLengths) {
    const BYTE key[] = {'s', 'e', 'c', 'r', 'e', 't'};
    std::vector<uint8_t> plain = archive_test::Prose(23, 3);
    MemoryUnit* store = MemoryUnit::Create({});
    store->AddRef();
    IOARC4Unit* writer = IOARC4UnitCreate({key, sizeof(key), 16}, store);
    ASSERT_NE(writer, nullptr);
    // The lengths 5, 8 and 10 add up to 23 and each fits the 16-byte buffer; the reader repeats
    // them at the same offsets 0, 5 and 13.
    const DWORD lengths[] = {5, 8, 10};
    DWORD offset = 0;
    for (DWORD n : lengths) {
        ASSERT_TRUE(writer->Write(plain.data() + offset, offset, n));
        offset += n;
    }
    EXPECT_FALSE(writer->Write(plain.data(), 0, 17));  // larger than its buffer
    UnitRelease(writer);
    EXPECT_NE(store->bytes_, plain);

    store->AddRef();
    IOARC4Unit* reader = IOARC4UnitCreate({key, sizeof(key), 16}, store);
    std::vector<uint8_t> back(plain.size());
    offset = 0;
    for (DWORD n : lengths) {
        ASSERT_TRUE(reader->Read(back.data() + offset, offset, n, nullptr));
        offset += n;
    }
    EXPECT_EQ(back, plain);
    EXPECT_EQ(reader->GetHandle(), 0u);
    UnitRelease(reader);
    UnitRelease(store);
}

TEST(IOCursor, SeekAndRead) {
    MemoryUnit* unit = MemoryUnit::Create(Sequence(10));
    IOCursor* cursor = IOCursorCreate(unit);
    // 4 before the end of 10 is 6; the read takes the last 4 and leaves the cursor at 10, so 3
    // back from there is 7.
    EXPECT_EQ(IOCursorSeek(cursor, -4, FILE_END), 6u);
    uint8_t out[10];
    EXPECT_EQ(IOCursorRead(cursor, out, 10), 4u);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(IOCursorSeek(cursor, -3, FILE_CURRENT), 7u);
    EXPECT_EQ(IOCursorSeek(cursor, 2, FILE_BEGIN), 2u);
    DWORD size = 0;
    EXPECT_TRUE(IOCursorGetSize(cursor, &size));
    EXPECT_EQ(size, 10u);
    IOCursorFree(cursor);
    UnitRelease(unit);
}

}  // namespace
