// The archive read path against what a user would reach for instead: whole
// loads and `kvx cat` of a large uncompressed file against pread and cat,
// lookups against a hash map, opens of growing archives, many queued reads
// through the read thread against the same reads on the calling thread, and
// the peak memory of `kvx cat` of a very large file.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Win32/Events.h"
#include "Win32/Handles.h"
#include "bench/support/BenchProcess.h"
#include "bench/support/BenchTable.h"
#include "runtime/archive/Archive.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/kvx/KvxWriter.h"

namespace {

// Measures archive reading against plain alternatives and prints one table row per measurement,
// with a goal and "ok" or "MISS". Each row function builds its own scratch archive, times the
// archive side and usually a baseline through bench::Interleaved, and compares the two. In the
// speed ratios the baseline time is divided by the project time, so above 1 means the archive side
// is faster; the growth figures run the other way. Fixed seeds keep data and access order the same
// from run to run.
constexpr size_t MiB = 1024 * 1024;
const char kBigName[] = "big.bin";

// Both counts are odd, so the median is one of the measured runs. LookupRow also uses this number
// to work out how many hits to expect.
int Runs(const bench::Options& o) { return o.quick ? 3 : 7; }

std::string MiBps(double bytes, double seconds) { return bench::Rate(bytes / double(MiB), seconds, "MiB/s"); }

// A ratio exactly at the goal passes.
std::string AtLeast(double ratio, double goal) { return ratio >= goal ? "ok" : "MISS"; }

// Without a name list and attributes the archive holds just the entries it is given.
// ArchiveOfEntries depends on this to fill a hash table of exactly count slots.
KvxOptions Bare() {
    KvxOptions options;
    options.names = false;
    options.attributeFlags = 0;
    return options;
}

void WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        // write may take less than it was given, so the loop goes on with the rest. A result of 0
        // is treated as a failure too, or the loop might never end.
        ssize_t n = write(fd, data, size);
        if (n <= 0) bench::Fail("cannot write a scratch file");
        data += n;
        size -= size_t(n);
    }
}

// An archive of one uncompressed sectored file of size bytes, written without
// holding the data in memory: the tables come first, the data behind them.
// The same bytes also go to a plain file for the baselines.
struct PlainPair {
    std::string archive, plain;
};

// Builds an archive around an empty entry, lets the hook change the entry's block record to claim
// size bytes, and then appends those bytes by hand. Memory use stays near one 4 MiB block whatever
// the size.
PlainPair MakePlainPair(const std::string& name, size_t size) {
    KvxEntry entry;
    entry.name = kBigName;
    entry.flags = 0;
    uint32_t dataOffset = 0;
    KvxBuilt built;
    std::string error;
    auto hook = [&](KvxTables& t) {
        // The archive size at this moment is the length of the tables alone, so it is also the
        // offset at which the data will start. Offsets and sizes are 32-bit here, so size must
        // stay below 4 GiB; the largest caller asks for 1 GiB.
        dataOffset = t.header.archiveSize;
        t.blocks[0].dataOffset = dataOffset;
        t.blocks[0].storedSize = t.blocks[0].fileSize = uint32_t(size);
    };
    if (!KvxBuild({entry}, Bare(), built, &error, hook)) bench::Fail(error);
    PlainPair pair{bench::ScratchPath(name + ".kvx"), bench::ScratchPath(name + ".bin")};
    int archive = open(pair.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int plain = open(pair.plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (archive < 0 || plain < 0) bench::Fail("cannot create scratch files");
    WriteAll(archive, built.image.data(), built.image.size());
    // The data is appended straight after the image. If the image had another length than the hook
    // saw, the block record would point to the wrong place.
    if (built.image.size() != dataOffset) bench::Fail("unexpected archive layout");
    Bytes block = BinaryData(4 * MiB, 9);
    // Writes the same block again and again: 128 MiB takes 32 rounds. The minimum shortens the
    // last round when size is not a multiple of the block.
    for (size_t done = 0; done < size; done += block.size()) {
        size_t n = std::min(block.size(), size - done);
        WriteAll(archive, block.data(), n);
        WriteAll(plain, block.data(), n);
    }
    close(archive);
    close(plain);
    return pair;
}

// Checks the size as well as the result, so a short load cannot pass as a fast one. The buffer is
// handed back inside the timed part, as PreadWhole does with its own.
void LoadWhole(HKARCHIVE archive, const char* name, size_t expected) {
    void* buffer = nullptr;
    DWORD size = 0;
    if (!ArchiveFileLoadFrom(archive, name, &buffer, &size, 0, 0, nullptr) || size != expected)
        bench::Fail(std::string("cannot load ") + name);
    ArchiveFileUnload(buffer);
}

// Like a load, into a fresh buffer, so both pay for new pages.
void PreadWhole(const std::string& path, size_t size) {
    int fd = open(path.c_str(), O_RDONLY);
    auto* out = static_cast<uint8_t*>(std::malloc(size));
    size_t done = 0;
    // A failed open skips the loop and leaves done at 0, so the size check at the end reports it
    // together with short reads, after the buffer and descriptor are released.
    while (fd >= 0 && done < size) {
        ssize_t n = pread(fd, out + done, size - done, off_t(done));
        if (n <= 0) break;
        done += size_t(n);
    }
    std::free(out);
    if (fd >= 0) close(fd);
    if (done != size) bench::Fail("cannot read " + path);
}

void RunOrFail(const std::vector<std::string>& argv) {
    if (!bench::RunProgram(argv)) bench::Fail("cannot run " + argv[0]);
}

// Sends the program's output to /dev/null, which leaves the cost of a pipe and its reader out of
// the time.
void IntoNullOrFail(const std::vector<std::string>& argv) {
    if (!bench::RunProgramInto(argv, "/dev/null")) bench::Fail("cannot run " + argv[0]);
}

// kvx cat of a 6-byte file, start-up and all, against cat of the same bytes.
void TinyCatRow(const bench::Options& o) {
    KvxEntry entry;
    entry.name = "tiny.txt";
    entry.data = {'h', 'e', 'l', 'l', 'o', '\n'};
    entry.flags = 0;
    KvxBuilt built;
    std::string error, archive = bench::ScratchPath("tiny.kvx"), plain = bench::ScratchPath("tiny.txt");
    if (!KvxBuild({entry}, KvxOptions(), built, &error) || !KvxWriteFileAtomic(archive, built.image, &error, false) ||
        !KvxWriteFileAtomic(plain, entry.data, &error, false))
        bench::Fail(error);
    const int runs = o.quick ? 15 : 41;
    bench::Timing t = bench::Interleaved(runs, [&] { IntoNullOrFail({KVX_TOOL, "cat", archive, "tiny.txt"}); },
                                         [&] { IntoNullOrFail({"/bin/cat", plain}); });
    // The goal is a difference because both times are tiny: 3.0 ms against 1.5 ms is a ratio of
    // only 0.5, but the extra 1.5 ms passes the 2 ms limit.
    double extra = t.project - t.baseline;
    bench::Print(o, {"kvx cat of a 6-byte file", bench::Millis(t.project), bench::Millis(t.baseline) + " cat",
                     bench::Ratio(t.baseline / t.project), "<= cat + 2 ms", extra <= 0.002 ? "ok" : "MISS",
                     bench::Format("%.1f ms more than cat", extra * 1e3) + "; median of " + std::to_string(runs) +
                         " interleaved runs, to /dev/null"});
}

void UncompressedRows(const bench::Options& o) {
    size_t size = (o.quick ? 128 : 256) * MiB;  // kvx starts in a few ms: less would time that
    std::string label = std::to_string(size / MiB) + " MiB uncompressed sectors";
    PlainPair pair = MakePlainPair("plain", size);
    HKARCHIVE archive = nullptr;
    // Opened once outside the timing, so the load rows measure reading and not the opening of the
    // archive.
    if (!ArchiveOpen(pair.archive.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0))
        bench::Fail("cannot open " + pair.archive);
    // The first function is the project side and the second the baseline. Times of 0.10 s and 0.09
    // s give 0.09 / 0.10 = 0.9, which meets the goal of 0.8.
    bench::Timing t = bench::Interleaved(
        Runs(o), [&] { LoadWhole(archive, kBigName, size); }, [&] { PreadWhole(pair.plain, size); });
    bench::Print(o, {"ArchiveFileLoad, " + label, MiBps(size, t.project), MiBps(size, t.baseline),
                   bench::Ratio(t.baseline / t.project), ">= 0.8", AtLeast(t.baseline / t.project, 0.8),
                   "vs pread into a fresh buffer; median of " + std::to_string(Runs(o)) + " interleaved runs"});
    ArchiveClose(archive);
    t = bench::Interleaved(Runs(o), [&] { RunOrFail({KVX_TOOL, "cat", pair.archive, kBigName}); },
                           [&] { RunOrFail({"/bin/cat", pair.plain}); });
    bench::Print(o, bench::RatioRow("kvx cat, " + label + ", through a pipe", MiBps(size, t.project),
                                    MiBps(size, t.baseline), t.baseline / t.project, 1.0,
                                    "vs cat; median of " + std::to_string(Runs(o)) + " interleaved runs"));
    // The same commands without the pipe, with the goal raised from 1.0 to 1.5.
    t = bench::Interleaved(Runs(o), [&] { IntoNullOrFail({KVX_TOOL, "cat", pair.archive, kBigName}); },
                           [&] { IntoNullOrFail({"/bin/cat", pair.plain}); });
    bench::Print(o, bench::RatioRow("kvx cat, " + label + ", to /dev/null", MiBps(size, t.project),
                                    MiBps(size, t.baseline), t.baseline / t.project, 1.5,
                                    "vs cat; median of " + std::to_string(Runs(o)) + " interleaved runs"));
    std::remove(pair.archive.c_str());
    std::remove(pair.plain.c_str());
}

// Shows whether kvx cat streams its output: a 1024 MiB file has to pass within 32 MiB of resident
// memory. The quick size of 128 MiB is still four times the limit, so holding the whole file would
// miss the goal there too.
void PeakMemoryRow(const bench::Options& o) {
    size_t size = (o.quick ? 128 : 1024) * MiB;
    PlainPair pair = MakePlainPair("huge", size);
    size_t peak = 0;
    if (!bench::RunProgram({KVX_TOOL, "cat", pair.archive, kBigName}, &peak)) bench::Fail("kvx cat failed");
    double mib = double(peak) / MiB;
    char project[32];
    std::snprintf(project, sizeof project, "%.1f MiB", mib);
    bench::Print(o, {"kvx cat peak memory, " + std::to_string(size / MiB) + " MiB file", project, "-", "-",
                   "<= 32 MiB", mib <= 32 ? "ok" : "MISS", "maximum resident set"});
    std::remove(pair.archive.c_str());
    std::remove(pair.plain.c_str());
}

std::string EntryName(DWORD i) {
    char name[40];
    // Entry 100 becomes "data\set03\file00100.dat", since 100 % 97 is 3. The file number is the
    // index itself, so no two entries share a name, which the map and the hash table both need.
    std::snprintf(name, sizeof name, "data\\set%02u\\file%05u.dat", i % 97, i);
    return name;
}

std::string ArchiveOfEntries(DWORD count) {
    std::vector<KvxEntry> entries(count);
    for (DWORD i = 0; i < count; ++i) {
        entries[i].name = EntryName(i);
        // One byte of content, the low eight bits of the index, keeps the archive's size mostly in
        // its tables.
        entries[i].data = {uint8_t(i)};
        entries[i].flags = 0;
    }
    KvxOptions options = Bare();
    // As many slots as entries leaves no slot empty, the hardest case for a lookup. The callers
    // pass powers of two.
    options.hashTableSize = count;
    KvxBuilt built;
    std::string error, path = bench::ScratchPath("entries" + std::to_string(count) + ".kvx");
    if (!KvxBuild(entries, options, built, &error) || !KvxWriteFileAtomic(path, built.image, &error, false))
        bench::Fail(error);
    return path;
}

void LookupRow(const bench::Options& o) {
    constexpr DWORD kEntries = 65536;
    std::string path = ArchiveOfEntries(kEntries);
    HKARCHIVE archive = nullptr;
    if (!ArchiveOpen(path.c_str(), 0, 0, &archive, nullptr, 0)) bench::Fail("cannot open " + path);
    std::unordered_map<std::string, DWORD> map;
    for (DWORD i = 0; i < kEntries; ++i) map.emplace(EntryName(i), i);
    std::mt19937 random(3);
    // The names are made before the timing starts, so neither side pays for formatting them. Every
    // name exists, so this row measures hits and not misses.
    std::vector<std::string> names;
    for (int i = 0; i < (o.quick ? 20000 : 100000); ++i) names.push_back(EntryName(random() % kEntries));
    size_t found = 0;
    bench::Timing t = bench::Interleaved(
        Runs(o),
        [&] {
             for (const std::string& name : names) {
                 HKARCHIVE in = nullptr;
                 if (ArchiveLookup(name.c_str(), archive, 0, &in, nullptr, nullptr) == ARCHIVE_LOOKUP_IN_ARCHIVE) {
                     ++found;
                     // A successful lookup hands back an archive that has to be released; that
                     // release is part of the measured cost.
                     ArchiveRelease(in);
                 }
             }
         },
         [&] {
             for (const std::string& name : names) found += map.find(name) != map.end();
         });
    // Both sides add to found. In a full run that is 100,000 names * 2 sides * 7 runs = 1,400,000,
    // so the check holds only while each side runs exactly Runs(o) times.
    if (found != names.size() * 2 * size_t(Runs(o))) bench::Fail("lookups missed names");
    double n = double(names.size());
    char project[32], baseline[32];
    // A run covers all names, so 0.02 s over 100,000 names is 200 ns for each.
    std::snprintf(project, sizeof project, "%.0f ns", t.project / n * 1e9);
    std::snprintf(baseline, sizeof baseline, "%.0f ns", t.baseline / n * 1e9);
    bench::Print(o, {"ArchiveLookup, random names, 65,536 entries", project, baseline,
                   bench::Ratio(t.baseline / t.project), ">= 0.6", AtLeast(t.baseline / t.project, 0.6),
                   "per lookup, vs std::unordered_map; full hash table"});
    ArchiveClose(archive);
}

// kvx list of an archive with "(names)", its hash table full at the larger
// count; the cost per entry against a table of 10,000.
void ListRow(const bench::Options& o) {
    double perEntry[2] = {0, 0};
    const DWORD counts[2] = {10000, 65534};  // with "(names)" and "(attributes)" the larger fills 65,536 slots
    for (int k = 0; k < 2; ++k) {
        std::vector<KvxEntry> entries(counts[k]);
        for (DWORD i = 0; i < counts[k]; ++i) {
            entries[i].name = EntryName(i);
            entries[i].data = {uint8_t(i)};
            entries[i].flags = 0;
        }
        KvxOptions options;
        // The same table size for both counts, so the two archives differ in how full the table is
        // and not in its length.
        options.hashTableSize = 65536;
        KvxBuilt built;
        std::string error, path = bench::ScratchPath("list" + std::to_string(counts[k]) + ".kvx");
        if (!KvxBuild(entries, options, built, &error) || !KvxWriteFileAtomic(path, built.image, &error, false))
            bench::Fail(error);
        // There is nothing to compare with, so the baseline function is empty and just the project
        // time is used.
        double seconds = bench::Interleaved(o.quick ? 3 : 5, [&] { RunOrFail({KVX_TOOL, "list", path}); }, [] {}).project;
        perEntry[k] = seconds / counts[k];
        std::remove(path.c_str());
    }
    // Here a smaller number is better: 2.0 us per entry in the full table against 1.6 us at 10,000
    // gives 1.25, within the limit of 2.
    double growth = perEntry[1] / perEntry[0];
    bench::Print(o, {"kvx list, 65,534 entries (table full)", bench::Format("%.2f us per entry", perEntry[1] * 1e6),
                     bench::Format("%.2f us per entry at 10,000", perEntry[0] * 1e6), bench::Ratio(growth),
                     "linear; <= 2.00", growth <= 2.0 ? "ok" : "MISS", "ratio = cost per entry, full / 10,000"});
}

// Bytes allocated while an archive of count entries is open, and the time of
// an open and close.
void OpenRows(const bench::Options& o) {
    // Zero marks the first count, which has nothing before it to be compared with and therefore
    // passes.
    double lastPerEntry = 0, lastBytesPerEntry = 0;
    for (DWORD count : {1024u, 16384u, 65536u}) {
        std::string path = ArchiveOfEntries(count);
        HKARCHIVE archive = nullptr;
        double seconds = bench::Interleaved(
                             Runs(o),
                             [&] {
                                 if (!ArchiveOpen(path.c_str(), 0, 0, &archive, nullptr, 0))
                                     bench::Fail("cannot open " + path);
                                 ArchiveClose(archive);
                             },
                             [] {})
                             .project;
        // A separate open outside the timing. The rise in malloc's in-use bytes covers what stays
        // allocated while the archive is open, not buffers that opening has already given back.
        size_t before = mallinfo2().uordblks;
        if (!ArchiveOpen(path.c_str(), 0, 0, &archive, nullptr, 0)) bench::Fail("cannot open " + path);
        size_t bytes = mallinfo2().uordblks - before;
        ArchiveClose(archive);
        double perEntry = seconds / count, bytesPerEntry = double(bytes) / count;
        // Linear: the cost per entry does not grow with the count (noise allowed).
        bool linear = lastPerEntry == 0 || (perEntry <= 2 * lastPerEntry && bytesPerEntry <= 1.5 * lastBytesPerEntry);
        char project[64];
        std::snprintf(project, sizeof project, "%s, %.0f KiB", bench::Millis(seconds).c_str(), bytes / 1024.0);
        char note[96];
        std::snprintf(note, sizeof note, "%.0f ns and %.0f bytes per entry", perEntry * 1e9, bytesPerEntry);
        bench::Print(o, {"ArchiveOpen, " + std::to_string(count) + " entries", project, "-", "-", "linear",
                       linear ? "ok" : "MISS", note});
        // Each count is judged against the one before it, 16384 against 1024 and 65536 against
        // 16384. Time per entry may double and bytes per entry may grow by half at each step.
        lastPerEntry = perEntry;
        lastBytesPerEntry = bytesPerEntry;
        std::remove(path.c_str());
    }
}

// count reads of one sector each, at shuffled sector offsets of a file of
// zlib sectors, each with its own completion event; waits for all of them.
struct QueuedReads {
    HKFILE file;
    std::vector<DWORD> offsets;
    // As large as the whole file. Each read lands at its own file offset, so the buffer can be
    // compared directly with the original data.
    std::vector<uint8_t> out;
};

void ReadAll(QueuedReads& q, size_t count) {
    // Sized once and never grown: a queued read refers to its OVERLAPPED by address until it
    // completes, and moving the elements would break that.
    std::vector<OVERLAPPED> reads(count);
    for (size_t i = 0; i < count; ++i) {
        reads[i] = {};
        reads[i].Offset = q.offsets[i];
        // A manual-reset event that starts unset. It stays set once the read completes, so a read
        // that finishes before the wait loop reaches it is not missed.
        reads[i].hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        if (!ArchiveFileRead(q.file, &q.out[q.offsets[i]], 4096, nullptr, &reads[i])) bench::Fail("read refused");
    }
    // Waits in the order of issue, whatever the order of completion; the loop ends when the
    // slowest read is done. Events are closed after their own wait, when the read no longer needs
    // them.
    for (OVERLAPPED& r : reads) {
        WaitForSingleObject(r.hEvent, INFINITE);
        CloseHandle(r.hEvent);
    }
}

void ReadThreadRow(const bench::Options& o) {
    constexpr size_t kReads = 10000;
    // 10,000 sectors of 4096 bytes make 40,960,000 bytes, one sector for each read.
    Bytes data = TextData(kReads * 4096, 21);
    KvxEntry entry;
    entry.name = kBigName;
    entry.data = data;
    entry.flags = ARCHIVE_BLOCK_MULTI;
    entry.mask = COMPRESSION_ZLIB;
    KvxBuilt built;
    std::string error, path = bench::ScratchPath("queued.kvx");
    if (!KvxBuild({entry}, Bare(), built, &error) || !KvxWriteFileAtomic(path, built.image, &error, false))
        bench::Fail(error);
    HKARCHIVE threaded = nullptr, calling = nullptr;
    // The same file opened twice, with and without the read thread. Each file handle is then
    // opened in its own archive, so the two sides differ in who does the reading.
    if (!ArchiveOpen(path.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &threaded, nullptr, 0) ||
        !ArchiveOpen(path.c_str(), -1, 0, &calling, nullptr, 0))
        bench::Fail("cannot open " + path);
    QueuedReads viaThread{nullptr, {}, Bytes(data.size())}, onCaller{nullptr, {}, Bytes(data.size())};
    HKARCHIVE found = nullptr;
    (void)found;
    if (!ArchiveFileOpenIn(threaded, kBigName, 0, &viaThread.file) ||
        !ArchiveFileOpenIn(calling, kBigName, 0, &onCaller.file))
        bench::Fail("cannot open the file");
    std::vector<DWORD> offsets(kReads);
    for (size_t i = 0; i < kReads; ++i) offsets[i] = DWORD(i * 4096);
    // Both sides get the same shuffled order. Every sector appears exactly once, so one full pass
    // fills the whole output buffer, which the later comparison with data needs.
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(5));
    viaThread.offsets = onCaller.offsets = offsets;
    bench::Timing t = bench::Interleaved(Runs(o), [&] { ReadAll(viaThread, kReads); }, [&] { ReadAll(onCaller, kReads); });
    // Uses the first 2,500 of the shuffled offsets, to show whether a longer queue makes each read
    // dearer.
    double quarter = bench::Interleaved(Runs(o), [&] { ReadAll(viaThread, kReads / 4); }, [] {}).project;
    // Compared after the timing, so the check costs neither side anything.
    if (viaThread.out != data || onCaller.out != data) bench::Fail("queued reads gave wrong data");
    double ratio = t.baseline / t.project;
    // Cost per read in the long queue over that in the short one: 40 ms / 10,000 = 4 us against 8
    // ms / 2,500 = 3.2 us gives 1.25, within 1.5. A queue that is searched from the start for each
    // read would push this up.
    double growth = (t.project / kReads) / (quarter / (kReads / 4));
    bool ok = ratio >= 0.95 && growth <= 1.5;
    char note[96];
    std::snprintf(note, sizeof note, "vs the calling thread; 4 KiB zlib sectors; per read at 10,000 / 2,500: %.2f", growth);
    bench::Print(o, {"10,000 queued asynchronous reads, read thread", bench::Millis(t.project),
                   bench::Millis(t.baseline), bench::Ratio(ratio), "linear; >= 0.95", ok ? "ok" : "MISS", note});
    // The files are closed before the archives they were opened in.
    ArchiveFileClose(viaThread.file);
    ArchiveFileClose(onCaller.file);
    ArchiveClose(threaded);
    ArchiveClose(calling);
}

}  // namespace

int main(int argc, char** argv) {
    return bench::MainWithScratch(argc, argv, "bench_archive", [](const bench::Options& options) {
        PeakMemoryRow(options);  // first, while this process is small
        // Each row function writes the scratch files it reads, so these rows do not depend on one
        // another's order.
        UncompressedRows(options);
        ReadThreadRow(options);
        TinyCatRow(options);
        LookupRow(options);
        ListRow(options);
        OpenRows(options);
    });
}
