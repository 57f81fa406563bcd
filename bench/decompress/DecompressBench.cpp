// The decoders, one 4 KiB sector unit at a time as the archive reader meets
// them, against zlib inflating the same data in the same units; and a large
// zlib-sectored archive file through ArchiveFileLoad and `kvx cat` against
// zlib's own uncompress of the same sectors in a loop.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/BenchProcess.h"
#include "bench/support/BenchTable.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveFormat.h"
#include "runtime/archive/decompress/Compression.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"
#include "tools/kvx/KvxWriter.h"

namespace {

// Measures decompression speed against zlib and prints a table row for each comparison. The
// decoder rows cut generated data into 4 KiB units, encode each with one method, and time decoding
// them against zlib inflating the same data. The archive rows build a one-file archive on disk,
// then copy its stored sectors out of the built image, so that zlib works on the very bytes the
// archive reader meets. Ratios are baseline time over project time, so above 1 means faster than
// zlib.
constexpr size_t kSector = 4096;
constexpr size_t MiB = 1024 * 1024;
const char kArchiveName[] = "big.bin";

int Runs(const bench::Options& o) { return o.quick ? 3 : 7; }

std::string MiBps(double bytes, double seconds) { return bench::Rate(bytes / double(MiB), seconds, "MiB/s"); }

// Compares the unrounded ratio, so 1.299 misses a goal of 1.3 even though the row may show it
// rounded.
std::string AtLeast(double ratio, double goal) { return ratio >= goal ? "ok" : "MISS"; }

// Units of one method, one per sector.
std::vector<Bytes> MakeUnits(BYTE mask, const Bytes& data, const UnitOptions& options) {
    // The last unit covers whatever is left: 10000 bytes give units for 4096, 4096 and 1808 bytes.
    // Empty data gives no units.
    std::vector<Bytes> units;
    for (size_t start = 0; start < data.size(); start += kSector) {
        size_t length = std::min(kSector, data.size() - start);
        Bytes stored;
        std::string error;
        if (!EncodeUnit(mask, data.data() + start, length, options, stored, nullptr, &error)) bench::Fail(error);
        units.push_back(std::move(stored));
    }
    return units;
}

void DecodeUnits(const std::vector<Bytes>& units, size_t dataSize) {
    // One output buffer serves every unit, so the decoders pay for no fresh memory while they are
    // timed.
    static Bytes out(kSector);
    size_t at = 0;
    for (const Bytes& unit : units) {
        // A unit does not record its unpacked size, so it is worked out from the total. Decompress
        // takes the room in length and leaves the size it produced there, hence the separate copy
        // to check against.
        DWORD length = DWORD(std::min(kSector, dataSize - at));
        DWORD expected = length;
        if (!Decompress(out.data(), &length, unit.data(), DWORD(unit.size()), "bench") || length != expected)
            bench::Fail("a unit did not decode");
        at += expected;
    }
}

// zlib's one-call inflate of zlib units (mask byte first) into out, sector by sector.
void UncompressUnits(const std::vector<Bytes>& units, BYTE* out, size_t dataSize) {
    size_t at = 0;
    for (const Bytes& unit : units) {
        size_t expected = std::min(kSector, dataSize - at);
        uLongf length = uLongf(expected);
        // A unit no smaller than its data is taken as stored raw: it has no mask byte and is
        // copied whole. Only a shorter unit has the mask byte, which is skipped before inflating.
        if (unit.size() >= expected) std::memcpy(out + at, unit.data(), expected);
        else if (uncompress(out + at, &length, unit.data() + 1, uLong(unit.size() - 1)) != Z_OK || length != expected)
            bench::Fail("zlib refused a unit");
        at += expected;
    }
}

// The baseline is zlib at level 6 on the same data, whichever method is measured, so the ratios of
// rows over the same data can be compared. A goal of 0 prints the ratio without judging it.
void DecoderRow(const bench::Options& o, const char* label, BYTE mask, const Bytes& data, const UnitOptions& options,
                double goal) {
    std::vector<Bytes> units = MakeUnits(mask, data, options);
    UnitOptions zlibOptions;
    zlibOptions.zlibLevel = 6;
    std::vector<Bytes> zlibUnits = MakeUnits(COMPRESSION_ZLIB, data, zlibOptions);
    Bytes out(data.size());
    bench::Timing t = bench::Interleaved(
        Runs(o), [&] { DecodeUnits(units, data.size()); }, [&] { UncompressUnits(zlibUnits, out.data(), data.size()); });
    // Both are times, so the baseline goes on top: 20 ms for zlib against 10 ms here gives 2.0.
    double ratio = t.baseline / t.project;
    bench::Print(o, {label, MiBps(data.size(), t.project), MiBps(data.size(), t.baseline), bench::Ratio(ratio),
                   goal > 0 ? ">= " + bench::Ratio(goal) : "report",
                   goal > 0 ? AtLeast(ratio, goal) : "report", "output rate vs zlib inflate of the same data; 4 KiB units"});
}

void DecoderRows(const bench::Options& o) {
    size_t size = (o.quick ? 1 : 4) * MiB;
    Bytes text = TextData(size, 5);
    UnitOptions level6;
    level6.zlibLevel = 6;
    // Both sides inflate level 6 zlib units here, so the ratio shows what Decompress costs or
    // gains around the inflating itself.
    DecoderRow(o, "zlib method alone", COMPRESSION_ZLIB, text, level6, 0);
    DecoderRow(o, "Explode", COMPRESSION_IMPLODE, text, UnitOptions{}, 1.0);
    UnitOptions fixed;
    fixed.huffmanType = 2;
    DecoderRow(o, "Huffman, static (type 2)", COMPRESSION_HUFFMAN, text, fixed, 0);
    // Goal: three times the rate it had, 0.09 of zlib's.
    DecoderRow(o, "Huffman, adaptive (type 0)", COMPRESSION_HUFFMAN, text, UnitOptions{}, 0.27);
    DecoderRow(o, "ADPCM, two channels", COMPRESSION_ADPCM_STEREO, AudioData(size, 7), UnitOptions{}, 0);
}

// Mixed data of the kinds archives hold.
Bytes ArchiveContent(size_t size) {
    Bytes out;
    for (uint32_t seed = 1; out.size() < size; ++seed) {
        // Odd seeds ask for 1 MiB of text and even ones for 1 MiB of binary data, so the kinds
        // alternate, text first.
        Bytes part = seed % 2 ? TextData(1 << 20, seed) : BinaryData(1 << 20, seed);
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(size);
    return out;
}

// The stored sectors of the archive's one file, taken from its image through
// the file's sector offset table.
std::vector<Bytes> StoredSectors(const Bytes& image, size_t fileSize) {
    // Holds only if the file's data starts straight after the archive header, with its offset
    // table first. Offsets count from that start, not from the start of the image.
    const BYTE* data = image.data() + ARCHIVE_HEADER_SIZE;
    size_t count = (fileSize + kSector - 1) / kSector;
    std::vector<Bytes> units;
    for (size_t i = 0; i < count; ++i) {
        // Entry i + 1 is the end of sector i, so the table must have one entry more than there are
        // sectors: 10000 bytes make 3 sectors and need 4 entries.
        DWORD from = ReadLE32(data + 4 * i), to = ReadLE32(data + 4 * (i + 1));
        units.emplace_back(data + from, data + to);
    }
    return units;
}

void ZlibArchiveRows(const bench::Options& o) {
    size_t size = (o.quick ? 32 : 256) * MiB;
    Bytes data = ArchiveContent(size);
    KvxEntry entry;
    entry.name = kArchiveName;
    entry.data = data;
    entry.flags = ARCHIVE_BLOCK_MULTI;
    entry.mask = COMPRESSION_ZLIB;
    entry.unit.zlibLevel = 6;
    KvxOptions options;
    options.names = false;
    options.attributeFlags = 0;
    KvxBuilt built;
    std::string error, path = bench::ScratchPath("zlib.kvx");
    if (!KvxBuild({entry}, options, built, &error) || !KvxWriteFileAtomic(path, built.image, &error, false))
        bench::Fail(error);
    std::vector<Bytes> units = StoredSectors(built.image, size);
    // The units are copies, so the image can be freed before anything is timed; at full size it
    // was built from 256 MiB of data.
    built = KvxBuilt{};
    HKARCHIVE archive = nullptr;
    // Opened once, outside the timed code. The load row therefore leaves out opening the archive,
    // while each kvx cat run starts a new process and bears its own start-up.
    if (!ArchiveOpen(path.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &archive, nullptr, 0)) bench::Fail("cannot open " + path);
    auto load = [&] {
        void* buffer = nullptr;
        DWORD got = 0;
        // This check is part of the timed work, so only the size and the first 4096 bytes are
        // compared.
        if (!ArchiveFileLoadFrom(archive, kArchiveName, &buffer, &got, 0, 0, nullptr) || got != size ||
            std::memcmp(buffer, data.data(), 4096) != 0)
            bench::Fail("cannot load the zlib file");
        // Unloading is timed too, matching the free in the baseline.
        ArchiveFileUnload(buffer);
    };
    // Into a fresh buffer each time, as a load pays for fresh pages too.
    auto uncompressAll = [&] {
        auto* out = static_cast<BYTE*>(std::malloc(size));
        UncompressUnits(units, out, size);
        std::free(out);
    };
    auto cat = [&] {
        if (!bench::RunProgram({KVX_TOOL, "cat", path, kArchiveName})) bench::Fail("kvx cat failed");
    };
    // Each comparison times its own baseline, so loads and cats are each set against zlib runs
    // made alongside them.
    bench::Timing loads = bench::Interleaved(Runs(o), load, uncompressAll);
    bench::Timing cats = bench::Interleaved(Runs(o), cat, uncompressAll);
    std::string label = std::to_string(size / MiB) + " MiB zlib sectors";
    std::string note = "vs zlib uncompress of the same sectors; median of " + std::to_string(Runs(o)) + " interleaved runs";
    // The goal stands twice in each row, as the text shown and as the number judged; change both
    // together.
    bench::Print(o, {"ArchiveFileLoad, " + label, MiBps(size, loads.project), MiBps(size, loads.baseline),
                   bench::Ratio(loads.baseline / loads.project), ">= 1.30", AtLeast(loads.baseline / loads.project, 1.3), note});
    bench::Print(o, {"kvx cat, " + label, MiBps(size, cats.project), MiBps(size, cats.baseline),
                   bench::Ratio(cats.baseline / cats.project), ">= 1.30", AtLeast(cats.baseline / cats.project, 1.3), "through a pipe; " + note});
    // Both timed loops read the file at path, so it is closed and removed only after they are
    // done.
    ArchiveClose(archive);
    std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    return bench::MainWithScratch(argc, argv, "bench_decompress", [](const bench::Options& options) {
        DecoderRows(options);
        ZlibArchiveRows(options);
    });
}
