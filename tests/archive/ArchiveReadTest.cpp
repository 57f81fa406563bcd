/*
 * Checks that files in generated archives read back exactly, and that damaged or overstated ones
 * end in a short read or a refusal. The common path is to build entries, write an archive through
 * the support helpers, open it and compare what comes back with the bytes that went in. Files are
 * looked up by name alone, so the archive under test has to stay open while its files are opened
 * or loaded. Damage enters either through a hook that edits the tables during the build or by
 * patching the finished image. Several tests repeat everything with and without the read thread,
 * and both ways must give the same result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "runtime/Error.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/Cipher.h"
#include "runtime/archive/decompress/Compression.h"
#include "tests/archive/ArchiveTestSupport.h"

using namespace archive_test;

namespace {

constexpr DWORD kMulti = ARCHIVE_BLOCK_MULTI;
constexpr DWORD kImplode = ARCHIVE_BLOCK_IMPLODE;
constexpr DWORD kEnc = ARCHIVE_BLOCK_ENCIPHERED;
constexpr DWORD kAdjust = ARCHIVE_BLOCK_KEY_ADJUSTED;
constexpr DWORD kSingle = ARCHIVE_BLOCK_SINGLE_UNIT;

// Open flags for the two ways of reading: 0 leaves the decoding to the calling thread, the other
// flag brings in the read thread.
const DWORD kReadModes[] = {0, ARCHIVE_OPEN_READ_THREAD};

// Holds one open archive and one open file of it for the length of a scope. The file is closed
// before its archive, and a handle that is null is skipped, so a test that closes the file itself
// must set file to null afterwards. The constructor uses EXPECT because the ASSERT macros return
// from the function, which a constructor does not allow; a failed open is therefore recorded and
// the test runs on.
struct Opened {
    HKARCHIVE archive = nullptr;
    HKFILE file = nullptr;
    Opened(const std::string& path, const char* name, DWORD openFlags = ARCHIVE_OPEN_READ_THREAD) {
        EXPECT_TRUE(ArchiveOpen(path.c_str(), 0, openFlags, &archive, nullptr, 0));
        EXPECT_TRUE(ArchiveFileOpen(name, &file)) << name;
    }
    ~Opened() {
        if (file) ArchiveFileClose(file);
        if (archive) ArchiveClose(archive);
    }
};

// Loads a whole file through ArchiveFileLoad and copies it out before the library's buffer is
// given back. A failed load yields the text "<failed>" instead of an empty vector, so it cannot
// pass for a file of size 0.
std::vector<uint8_t> LoadAll(const char* name) {
    void* buffer = nullptr;
    DWORD size = 0;
    if (!ArchiveFileLoad(name, &buffer, &size, 0, nullptr)) return Bytes("<failed>");
    std::vector<uint8_t> out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    ArchiveFileUnload(buffer);
    return out;
}

// Puts 12 layouts times 7 sizes, each as prose and as noise, into one archive of 168 files, and
// reads every file twice: once whole and once in steps.
TEST(ArchiveRead, EveryLayoutReadsBack) {
    const DWORD layouts[] = {0,       kEnc,          kEnc | kAdjust,          kMulti,           kMulti | kEnc,
                             kImplode, kImplode | kEnc, kSingle,                kSingle | kEnc,   kSingle | kMulti,
                             kSingle | kMulti | kEnc | kAdjust, kSingle | kImplode};
    // With 1024-byte sectors these cover the empty file, less than one sector, exactly four
    // sectors (4096), one byte into a fifth (4097) and 20 sectors with a partial last one (19 *
    // 1024 + 544 = 20000).
    const size_t sizes[] = {0, 1, 511, 1023, 4096, 4097, 20000};
    for (DWORD mode : kReadModes) {
        std::vector<KvxEntry> entries;
        for (DWORD flags : layouts)
            for (size_t size : sizes) {
                // Flags and size together make each name unique, which matters because the files
                // are found by name.
                std::string name = "f" + std::to_string(flags) + "_" + std::to_string(size);
                entries.push_back(Entry(name + ".txt", Prose(size, DWORD(size) ^ flags), flags));
                entries.push_back(Entry(name + ".bin", Noise(size, DWORD(size) ^ flags), flags));
            }
        KvxOptions options;
        options.sectorShift = 1;  // 1024-byte sectors: several per file
        std::string path = WriteArchive("layouts.kvx", entries, options);
        HKARCHIVE archive = nullptr;
        ASSERT_TRUE(ArchiveOpen(path.c_str(), 0, mode, &archive, nullptr, 0));
        for (const KvxEntry& e : entries) {
            EXPECT_EQ(LoadAll(e.name.c_str()), e.data) << e.name << " mode " << mode;
            HKFILE file = nullptr;
            ASSERT_TRUE(ArchiveFileOpen(e.name.c_str(), &file));
            EXPECT_EQ(ArchiveFileGetSize(file, nullptr), e.data.size());
            // 777 does not divide the sector size, so the reads start at changing places within a
            // sector. The second one covers 777 to 1554 and crosses the boundary at 1024.
            EXPECT_EQ(ReadInSteps(file, 777), e.data) << e.name << " mode " << mode;
            ArchiveFileClose(file);
        }
        ArchiveClose(archive);
    }
}

TEST(ArchiveRead, ShortFileReadsShort) {
    for (DWORD mode : kReadModes) {
        Opened o(WriteArchive("ten.kvx", {Entry("ten.txt", Bytes("0123456789"))}), "ten.txt", mode);
        char buffer[20];
        // Starts at a value no read here can return, so the checks show that the count was really
        // written.
        DWORD got = 99;
        ErrorSetLast(0);
        // Asking for 20 bytes of a 10-byte file returns FALSE with KERR_HANDLE_EOF, yet the ten
        // bytes are delivered and counted. Callers have to look at the count even when the call
        // fails.
        EXPECT_FALSE(ArchiveFileRead(o.file, buffer, 20, &got, nullptr));
        EXPECT_EQ(got, 10u);
        EXPECT_EQ(ErrorGetLast(), KERR_HANDLE_EOF);
        EXPECT_EQ(std::string(buffer, 10), "0123456789");
        // The position now stands at the end, so even one byte more gives FALSE and a count of 0.
        EXPECT_FALSE(ArchiveFileRead(o.file, buffer, 1, &got, nullptr));
        EXPECT_EQ(got, 0u);
    }
}

TEST(ArchiveRead, SecondByteComesFromTheReadAheadBuffer) {
    std::vector<uint8_t> data = Prose(3000, 2);
    std::string path = WriteArchive("ahead.kvx", {Entry("p.txt", data, kMulti | kEnc)});
    Opened o(path, "p.txt");
    uint8_t b = 0;
    // This one-byte read makes the library decode more than was asked for; the loop below lives on
    // that surplus.
    ASSERT_TRUE(ArchiveFileRead(o.file, &b, 1, nullptr, nullptr));
    EXPECT_EQ(b, data[0]);
    // Spoil the stored data: what comes next must not be decoded again.
    {
        // Opening for both input and output keeps the file's length and contents; output alone
        // would truncate it. The enclosing block closes the stream, so the junk is written out
        // before the next read.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(32);
        std::string junk(200, '\x5A');
        f.write(junk.data(), junk.size());
    }
    for (size_t i = 1; i < 100; ++i) {
        ASSERT_TRUE(ArchiveFileRead(o.file, &b, 1, nullptr, nullptr));
        EXPECT_EQ(b, data[i]) << i;
    }
}

TEST(ArchiveRead, ReadsAcrossSectorBoundaries) {
    std::vector<uint8_t> data = Noise(5000, 6);
    KvxOptions options;
    // Small sectors let a read of 600 bytes touch three of them.
    options.sectorShift = 0;  // 512-byte sectors
    for (DWORD flags : {DWORD(0), kMulti | kEnc}) {
        Opened o(WriteArchive("cross.kvx", {Entry("c.bin", Prose(5000, 6), flags)}, options), "c.bin");
        data = Prose(5000, 6);
        std::vector<uint8_t> part(600);
        DWORD got = 0;
        ASSERT_TRUE(ArchiveFileRead(o.file, part.data(), 450, &got, nullptr));
        // This read takes 62 bytes from the first sector (450 to 511), all 512 of the second and
        // 26 of the third (1024 to 1049).
        ASSERT_TRUE(ArchiveFileRead(o.file, part.data(), 600, &got, nullptr));  // 450..1050: three sectors
        EXPECT_EQ(part, std::vector<uint8_t>(data.begin() + 450, data.begin() + 1050)) << flags;
    }
}

// The archive is built with the short name x.txt and its hash entry is then moved to where the
// long name is looked up. Both names end in the same base name, so the data enciphered for the
// short one must decipher under the long one.
TEST(ArchiveRead, KeyComesFromTheWholeNameHoweverLong) {
    // The file record keeps only 259 characters of the name; the base name
    // that makes the key lies beyond them.
    const std::string name = std::string(300, 'd') + "\\x.txt";
    // Runs while the archive is being built. The slot is the position hash masked with the table
    // size less one, which needs a size that is a power of two; BareOptions gives 16 slots.
    auto rename = [&name](KvxTables& t) {
        DWORD n = DWORD(t.hash.size());
        ArchiveHashEntry& old = t.hash[NameHash("x.txt", HASH_TYPE_POSITION) & (n - 1)];
        // Makes sure that the slot really holds the first block before it is moved. ASSERT works
        // here because the lambda returns nothing.
        ASSERT_EQ(old.blockIndex, 0u);
        // The entry is copied before the old slot is emptied, and written to its new slot last.
        // Should both names hash to the same slot, the entry then still survives.
        ArchiveHashEntry entry = old;
        old.blockIndex = ARCHIVE_SLOT_EMPTY;
        entry.hashA = NameHash(name.c_str(), HASH_TYPE_NAME_A);
        entry.hashB = NameHash(name.c_str(), HASH_TYPE_NAME_B);
        t.hash[NameHash(name.c_str(), HASH_TYPE_POSITION) & (n - 1)] = entry;
    };
    std::vector<uint8_t> data = Prose(3000, 12);
    for (DWORD flags : {kEnc, kMulti | kEnc, kSingle | kEnc}) {
        std::string path = WriteArchive("long.kvx", {Entry("x.txt", data, flags)}, BareOptions(), rename);
        Opened o(path, name.c_str());
        EXPECT_EQ(ReadInSteps(o.file, 1000), data) << flags;
    }
}

// A single unit is delivered whole or not at all: when its length differs from the file size in
// the table, even the first 10 bytes are refused.
TEST(ArchiveRead, SingleUnitWithWrongDecodedLengthIsEmpty) {
    struct Case {
        DWORD flags;
        int delta;
    } cases[] = {{kSingle | kMulti, +1}, {kSingle | kMulti, -1}, {kSingle, +1}};
    // The hook changes only the recorded size of the 4000-byte file, so the table claims 4001 or
    // 3999 while the stored unit stays as it was built.
    for (const Case& c : cases) {
        std::string path = WriteArchive("single.kvx", {Entry("s.txt", Prose(4000, 3), c.flags)}, BareOptions(),
                                        [&](KvxTables& t) { t.blocks[0].fileSize += c.delta; });
        Opened o(path, "s.txt");
        std::vector<uint8_t> buffer(5000);
        DWORD got = 99;
        ErrorSetLast(0);
        EXPECT_FALSE(ArchiveFileRead(o.file, buffer.data(), 10, &got, nullptr));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(ErrorGetLast(), KERR_HANDLE_EOF);
    }
}

// The extra bytes asked for are added behind the data and zeroed, but do not count in the reported
// size.
TEST(ArchiveRead, LoadAddsZeroedExtraBytes) {
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(ArchiveOpen(WriteArchive("five.kvx", {Entry("five", Bytes("12345"))}).c_str(), 0, 0, &archive,
                            nullptr, 0));
    void* buffer = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(ArchiveFileLoad("five", &buffer, &size, 1, nullptr));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(buffer, "12345", 6), 0);  // the sixth byte is the terminator
    EXPECT_TRUE(ArchiveFileUnload(buffer));
    ErrorSetLast(0);
    EXPECT_FALSE(ArchiveFileUnload(nullptr));
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
    // Both variables still hold values from the earlier load, so the checks below show that a
    // failed load resets them.
    EXPECT_FALSE(ArchiveFileLoad("missing", &buffer, &size, 1, nullptr));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    ArchiveClose(archive);
}

// Covers refused arguments first, while the file is open, and then the same handle after its
// close.
TEST(ArchiveRead, StaleHandlesAndArguments) {
    Opened o(WriteArchive("stale.kvx", {Entry("a", Bytes("abc"))}), "a");
    char buffer[4];
    ErrorSetLast(0);
    EXPECT_FALSE(ArchiveFileRead(o.file, nullptr, 3, nullptr, nullptr));
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
    // A read of zero bytes succeeds, unlike a read at the end of the file.
    EXPECT_TRUE(ArchiveFileRead(o.file, buffer, 0, nullptr, nullptr));
    EXPECT_TRUE(ArchiveFileClose(o.file));
    ErrorSetLast(0);
    // The variable keeps the closed handle's value. Each call from here on must recognise it as
    // stale and report KERR_INVALID_HANDLE.
    EXPECT_FALSE(ArchiveFileClose(o.file));
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_HANDLE);
    EXPECT_FALSE(ArchiveFileRead(o.file, buffer, 3, nullptr, nullptr));
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_HANDLE);
    DWORD high = 7;
    // 0xFFFFFFFF is the failure value of the size query. The high part starts at 7 to show that it
    // is cleared as well.
    EXPECT_EQ(ArchiveFileGetSize(o.file, &high), 0xFFFFFFFFu);
    EXPECT_EQ(high, 0u);
    // Keeps the destructor from closing the file a second time.
    o.file = nullptr;
    // A non-null start value shows that a failed open writes null to the output.
    HKFILE file = reinterpret_cast<HKFILE>(1);
    EXPECT_FALSE(ArchiveFileOpen("", &file));
    EXPECT_EQ(file, nullptr);
}

// Damaged stored data: the read comes back short, never outside a buffer.
TEST(ArchiveRead, DamagedStoredDataReadsShort) {
    // In 512-byte sectors these 5000 bytes take 10 sectors, so a compressed file starts with 11
    // offsets of 4 bytes, 44 bytes in all. The patches below aim at that layout: byte 8 is the end
    // of the second sector, byte 40 the last offset, and byte 60 lies inside the first sector's
    // data.
    std::vector<uint8_t> data = Prose(5000, 11);
    KvxOptions options = BareOptions();
    options.sectorShift = 0;
    // One kind of damage. The patch edits the finished image and the hook edits the tables while
    // the image is built; each case uses one of them and leaves the other null. The huge file size
    // would need an offset table of more than 33 million bytes, far beyond the archive.
    struct Case {
        const char* what;
        DWORD flags;
        std::function<void(std::vector<uint8_t>& image, DWORD dataStart)> patch;
        KvxTableHook hook;
    } cases[] = {
        {"decreasing offsets", kMulti,
         [](std::vector<uint8_t>& image, DWORD at) { WriteLE32(&image[at + 8], 5); }, nullptr},
        {"offset past the stored data", kMulti,
         [](std::vector<uint8_t>& image, DWORD at) { WriteLE32(&image[at + 40], 0x7FFFFFFF); }, nullptr},
        {"garbage sectors", kMulti,
         [](std::vector<uint8_t>& image, DWORD at) { std::memset(&image[at + 60], 0x33, 300); }, nullptr},
        {"unsupported method", kMulti, nullptr,
         [](KvxTables& t) { t.blocks[0].flags = (t.blocks[0].flags & ~0xFF00u) | 0x400; }},
        {"data offset past the end", 0, nullptr, [](KvxTables& t) { t.blocks[0].dataOffset = 0x7FFFFFF0; }},
        {"stored size too short", 0, nullptr, [](KvxTables& t) { t.blocks[0].storedSize = 100; }},
        {"huge file size", kMulti, nullptr, [](KvxTables& t) { t.blocks[0].fileSize = 0xFFFFFF00; }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image = BuildImage({Entry("d.txt", data, c.flags)}, options, c.hook);
        // The archive holds a single file, whose data starts right behind the header.
        if (c.patch) c.patch(image, ARCHIVE_HEADER_SIZE);
        std::string path = TempPath("damaged.kvx");
        WriteBytes(path, image);
        Opened o(path, "d.txt");
        std::vector<uint8_t> buffer(5000);
        DWORD got = 0;
        ErrorSetLast(0);
        EXPECT_FALSE(ArchiveFileRead(o.file, buffer.data(), 5000, &got, nullptr)) << c.what;
        EXPECT_EQ(ErrorGetLast(), KERR_HANDLE_EOF) << c.what;
        EXPECT_LT(got, 5000u) << c.what;
        // How much arrives depends on the damage, but whatever is counted must match the start of
        // the original.
        EXPECT_EQ(std::memcmp(buffer.data(), data.data(), got), 0) << c.what;
    }
}

TEST(ArchiveRead, SectorsThatDidNotShrinkAreStoredRaw) {
    std::vector<uint8_t> noise = Noise(4096, 12);
    std::string path = WriteArchive("raw.kvx", {Entry("n.bin", noise, kMulti)}, BareOptions());
    Opened o(path, "n.bin");
    // One sector needs two offsets, its start and its end, so the stored size is 4096 + 8 = 4104.
    EXPECT_EQ(o.file->block.storedSize, 4096u + 4 * 2);  // the offset table and the raw sector
    EXPECT_EQ(ReadInSteps(o.file, 4096), noise);
}

}  // namespace

namespace {

// Damaged copies of one archive: every read ends with a result, never outside a buffer.
TEST(ArchiveRead, MutatedArchivesAreReadSafely) {
    std::vector<KvxEntry> entries = {
        Entry("plain.txt", Prose(3000, 1)),
        Entry("zlib.txt", Prose(6000, 2), kMulti | kEnc),
        Entry("implode.txt", Prose(5000, 3), kImplode),
        Entry("single.txt", Prose(2500, 4), kSingle | kMulti | kEnc | kAdjust),
        Entry("raw.bin", Noise(1500, 5), kSingle),
    };
    KvxOptions options;
    options.sectorShift = 0;
    std::vector<uint8_t> image = BuildImage(entries, options);
    // A fixed start value makes the 100 rounds the same on every run, so a failure can be
    // repeated. This kind of generator would stay at 0 forever if it started there.
    uint64_t s = 0x2545F4914F6CDD1Dull;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    std::vector<uint8_t> buffer(8192);
    for (int round = 0; round < 100; ++round) {
        std::vector<uint8_t> bytes = image;
        int flips = 1 + int(next() % 4);
        for (int k = 0; k < flips; ++k) {
            // Half of the damage goes into the header and the tables at the end.
            size_t at = next() % 2 ? next() % bytes.size() : bytes.size() - 1 - next() % 800;
            // One change in five is moved to the first 32 bytes, wherever it was aimed before.
            if (next() % 5 == 0) at = next() % 32;
            // The value lies between 1 and 255, never 0, so each change alters its byte.
            bytes[at] ^= uint8_t(1 + next() % 255);
        }
        // One round in eight also cuts the file short, at times down to nothing.
        if (next() % 8 == 0) bytes.resize(next() % bytes.size());
        std::string path = TempPath("mutated.kvx");
        WriteBytes(path, bytes);
        HKARCHIVE archive = nullptr;
        // Odd rounds use the read thread and even rounds do not. Refusing to open a damaged
        // archive is a valid outcome.
        if (!ArchiveOpen(path.c_str(), 0, round % 2 ? ARCHIVE_OPEN_READ_THREAD : 0, &archive, nullptr, 0)) continue;
        for (const KvxEntry& e : entries) {
            void* loaded = nullptr;
            DWORD size = 0;
            if (ArchiveFileLoad(e.name.c_str(), &loaded, &size, 1, nullptr)) ArchiveFileUnload(loaded);
            HKFILE file = nullptr;
            if (!ArchiveFileOpen(e.name.c_str(), &file)) continue;
            DWORD got = 0;
            ArchiveFileRead(file, buffer.data(), 100, &got, nullptr);
            // Continues behind the first 100 bytes and asks for more than any of the entries
            // holds, so an undamaged file is read to its end.
            ArchiveFileRead(file, buffer.data(), DWORD(buffer.size()), &got, nullptr);
            // Only the count is checked, as the damage may have changed the contents.
            EXPECT_LE(got, buffer.size());
            ArchiveFileClose(file);
        }
        ArchiveClose(archive);
    }
}

}  // namespace

namespace {

// Sizes no stored data can back: each read ends at once, with what the
// archive holds, in both read modes; nothing the size of the claim is made.
TEST(ArchiveRead, ClaimedSizesBeyondTheStoredDataFailFast) {
    std::vector<uint8_t> data = Prose(5000, 12);
    // Makes a hook that overwrites the recorded file size. The size is captured by value because
    // the hook outlives the call that makes it.
    auto claim = [](DWORD size) { return [size](KvxTables& t) { t.blocks[0].fileSize = size; }; };
    // The sizes sit at the edge of 32-bit rounding. With chunks of 128 KiB, 0xFFFE0000 is exactly
    // 32767 chunks, while 0xFFFE0001 + 0x1FFFF is 0x100000000, which is 0 in 32 bits. A plain file
    // still delivers its 5000 stored bytes; a single unit that cannot reach its claimed length
    // delivers none.
    struct Case {
        const char* what;
        DWORD flags;
        DWORD size;
        DWORD delivered;  // by a read of the whole claim
    } cases[] = {
        // The chunk count of such a read once wrapped to 0 and the read never returned.
        {"plain, 0xFFFFFFFE bytes", 0, 0xFFFFFFFE, 5000},
        {"plain, 0xFFFE0001 bytes", 0, 0xFFFE0001, 5000},
        {"single unit, 2.3 GB", kMulti | kSingle, 0x8A000000, 0},
        {"enciphered single unit", kMulti | kSingle | kEnc, 0xFFFE0000, 0},
        {"imploded single unit", kImplode | kSingle, 0xFFFE0000, 0},
    };
    for (const Case& c : cases) {
        for (DWORD mode : kReadModes) {
            std::string path = WriteArchive("claim.kvx", {Entry("d.txt", data, c.flags)}, BareOptions(), claim(c.size));
            Opened o(path, "d.txt", mode);
            // The read below is told the claimed size, not the size of this buffer. It fits only
            // because no more can arrive than the archive holds, so the buffer has to stay larger
            // than the archive.
            std::vector<uint8_t> buffer(64 * 1024);  // larger than the whole archive
            DWORD got = 1;
            ErrorSetLast(0);
            EXPECT_FALSE(ArchiveFileRead(o.file, buffer.data(), c.size, &got, nullptr)) << c.what;
            EXPECT_EQ(ErrorGetLast(), KERR_HANDLE_EOF) << c.what;
            EXPECT_EQ(got, c.delivered) << c.what;
            EXPECT_EQ(std::memcmp(buffer.data(), data.data(), got), 0) << c.what;
            void* loaded = nullptr;
            // A load is all or nothing: it fails even for the plain files, whose read has just
            // delivered 5000 bytes.
            EXPECT_FALSE(ArchiveFileLoad("d.txt", &loaded, nullptr, 0, nullptr)) << c.what;
            EXPECT_EQ(loaded, nullptr);
        }
    }
}

// A compressed single unit that claims no more than its methods can give still loads.
TEST(ArchiveRead, SingleUnitsWithinTheirMethodsExpansionLoad) {
    // Four MiB of zeros shrink to very little, so the claimed size is huge beside the stored one.
    // This guards against a limit on claims that is too strict.
    std::vector<uint8_t> zeros(4 << 20, 0);
    for (DWORD flags : {kMulti | kSingle, kMulti | kSingle | kEnc, kImplode | kSingle}) {
        Opened o(WriteArchive("zeros.kvx", {Entry("z.bin", zeros, flags)}), "z.bin");
        EXPECT_EQ(LoadAll("z.bin"), zeros) << flags;
    }
}

}  // namespace

namespace {

// A long read on the calling thread is decoded in pieces; a sector that does
// not decode in a later piece still ends the read just before it.
TEST(ArchiveRead, LongCompressedReadStopsAtItsFirstBadSector) {
    // This makes 769 sectors of 4096 bytes, the last holding 100. A piece of 1 MiB is 256 sectors,
    // so sector 400 falls into the second one, which covers 256 to 511.
    std::vector<uint8_t> data = Prose(3 * 1024 * 1024 + 100, 14);
    std::vector<uint8_t> image = BuildImage({Entry("long.txt", data, kMulti)}, BareOptions());
    constexpr DWORD kBad = 400;  // a sector in the second piece of 1 MiB
    const uint8_t* table = &image[ARCHIVE_HEADER_SIZE];
    // Offsets count from the start of the file's stored data. Entry n is where sector n begins and
    // entry n + 1 is where it ends.
    DWORD from = ReadLE32(table + 4 * kBad), to = ReadLE32(table + 4 * (kBad + 1));
    std::vector<uint8_t> damaged = image;
    // The sector's first byte is kept and the rest overwritten, on a copy, as the intact image is
    // read too.
    std::memset(&damaged[ARCHIVE_HEADER_SIZE + from + 1], 0x33, to - from - 1);
    // The intact image must give all 3145828 bytes, the damaged one 400 * 4096 = 1638400.
    for (const auto& [bytes, expected] : {std::pair{image, DWORD(data.size())}, {damaged, kBad * 4096}}) {
        for (DWORD mode : kReadModes) {
            std::string path = TempPath("long.kvx");
            WriteBytes(path, bytes);
            Opened o(path, "long.txt", mode);
            std::vector<uint8_t> buffer(data.size());
            DWORD got = 0;
            EXPECT_EQ(ArchiveFileRead(o.file, buffer.data(), DWORD(data.size()), &got, nullptr) != FALSE,
                      expected == data.size());
            EXPECT_EQ(got, expected) << "mode " << mode;
            EXPECT_EQ(std::memcmp(buffer.data(), data.data(), got), 0) << "mode " << mode;
        }
    }
}

}  // namespace

namespace {

// Adds up both of the dispatcher's counters. They are running totals, so a caller takes the
// difference between two calls.
DWORD DecodesSoFar() {
    CompressionStats stats{};
    CompressionGetStats(&stats);
    return stats.sharedUses + stats.privateUses;
}

// A unit that does not decode is tried once for the whole read, however many
// chunks the read thread would have made of it. Two methods per unit make
// every decode attempt visible in the dispatcher's counts.
TEST(ArchiveRead, BadUnitIsDecodedOnceForTheWholeRead) {
    std::vector<uint8_t> data = Prose(256 * 1024, 15);  // two chunks of the read thread
    // In the sectored case sectors 0, 1 and 2 decode and sector 3 fails, which makes 4 attempts
    // and 3 * 4096 = 12288 bytes. The single unit fails at its first attempt and delivers nothing.
    struct Case {
        const char* what;
        DWORD flags;
        DWORD badSector;
        DWORD attempts;  // decodes up to and including the bad unit
    } cases[] = {{"sectored", kMulti, 3, 4}, {"single unit", kMulti | kSingle, 0, 1}};
    for (const Case& c : cases) {
        KvxEntry entry = Entry("bad.txt", data, c.flags);
        entry.mask = 0x03;
        std::vector<uint8_t> image = BuildImage({entry}, BareOptions());
        const uint8_t* table = &image[ARCHIVE_HEADER_SIZE];
        bool single = (c.flags & kSingle) != 0;
        // A single unit has no offset table to read, so a fixed range is spoilt instead: bytes 1
        // to 999 of the unit.
        DWORD from = single ? 0 : ReadLE32(table + 4 * c.badSector);
        DWORD to = single ? 1000 : ReadLE32(table + 4 * (c.badSector + 1));
        std::memset(&image[ARCHIVE_HEADER_SIZE + from + 1], 0x33, to - from - 1);
        std::string path = TempPath("bad.kvx");
        WriteBytes(path, image);
        Opened o(path, "bad.txt");
        std::vector<uint8_t> buffer(data.size());
        // The count is taken after the file has been opened, so that only decodes made by the read
        // are measured.
        DWORD got = 0, before = DecodesSoFar();
        EXPECT_FALSE(ArchiveFileRead(o.file, buffer.data(), DWORD(data.size()), &got, nullptr)) << c.what;
        EXPECT_EQ(got, single ? 0 : c.badSector * 4096) << c.what;
        EXPECT_EQ(DecodesSoFar() - before, c.attempts) << c.what;
    }
}

}  // namespace
