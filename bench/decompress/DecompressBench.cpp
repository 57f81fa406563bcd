// Decoder throughput, and reading a large zlib-compressed archive file through
// ArchiveFileLoad next to zlib's own uncompress of the same sectors. The
// archive figure should be at least 0.9 of the bare zlib one; the ratio of the
// medians is printed after the runs. Unless the command line says otherwise,
// the benchmarks run 5 times each in random interleaving, so a change of load
// on a shared machine falls on all of them alike instead of on one; only
// their summaries are shown.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/archive/Archive.h"
#include "runtime/archive/decompress/Compression.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"
#include "tools/kvx/KvxWriter.h"

namespace {

constexpr size_t kSector = 4096;
constexpr size_t kDecoderData = 4 << 20;
constexpr size_t kArchiveData = 48 << 20;
const char kArchiveName[] = "big.bin";

// Mixed data of the kinds archives hold.
Bytes ArchiveContent(size_t size) {
    Bytes out;
    for (uint32_t seed = 1; out.size() < size; ++seed) {
        Bytes part = seed % 2 ? TextData(1 << 20, seed) : BinaryData(1 << 20, seed);
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(size);
    return out;
}

// Units of one method, one per sector, as the reader meets them.
struct SectorUnits {
    std::vector<Bytes> units;
    size_t decodedBytes = 0;
};

SectorUnits MakeUnits(BYTE mask, const Bytes& data, const UnitOptions& options) {
    SectorUnits s;
    for (size_t start = 0; start < data.size(); start += kSector) {
        size_t length = std::min(kSector, data.size() - start);
        Bytes stored;
        std::string error;
        if (!EncodeUnit(mask, data.data() + start, length, options, stored, nullptr, &error)) std::abort();
        s.units.push_back(std::move(stored));
        s.decodedBytes += length;
    }
    return s;
}

void DecodeUnits(benchmark::State& state, const SectorUnits& s) {
    Bytes out(kSector);
    for (auto _ : state) {
        for (const Bytes& unit : s.units) {
            DWORD length = kSector;
            // Every unit is a whole sector; a failed decode would time nothing real.
            if (!Decompress(out.data(), &length, unit.data(), DWORD(unit.size()), "bench") || length != kSector)
                std::abort();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.decodedBytes));
}

void BM_Explode(benchmark::State& state) {
    static Bytes data = TextData(kDecoderData, 5);
    static Bytes stream = [] {
        Bytes s;
        Implode(1, 4096, data.data(), data.size(), s);
        return s;
    }();
    Bytes out(data.size());
    for (auto _ : state) {
        DWORD length = DWORD(out.size());
        if (ExplodeBuffer(out.data(), &length, stream.data(), DWORD(stream.size())) != EXPLODE_OK) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_HuffmanAdaptive(benchmark::State& state) {
    static SectorUnits s = MakeUnits(COMPRESSION_HUFFMAN, TextData(kDecoderData, 6), UnitOptions{});
    DecodeUnits(state, s);
}

void BM_HuffmanStatic(benchmark::State& state) {
    UnitOptions options;
    options.huffmanType = 2;
    static SectorUnits s = MakeUnits(COMPRESSION_HUFFMAN, TextData(kDecoderData, 6), options);
    DecodeUnits(state, s);
}

void BM_AdpcmStereo(benchmark::State& state) {
    static SectorUnits s = MakeUnits(COMPRESSION_ADPCM_STEREO, AudioData(kDecoderData, 7), UnitOptions{});
    DecodeUnits(state, s);
}

// The big archive file and the same sectors as bare zlib streams.
struct BigArchive {
    std::string path;
    Bytes data;
    SectorUnits sectors;
    HKARCHIVE archive = nullptr;        // opened for the read thread, as the system opens archives
    HKARCHIVE callingThread = nullptr;  // read mode 0: sectors decoded on the caller's thread
};

BigArchive* gBig = nullptr;  // made by the first archive benchmark

BigArchive& Big() {
    static BigArchive* big = [] {
        BigArchive* b = new BigArchive;
        b->data = ArchiveContent(kArchiveData);
        UnitOptions options;
        options.zlibLevel = 6;
        b->sectors = MakeUnits(COMPRESSION_ZLIB, b->data, options);
        KvxEntry entry;
        entry.name = kArchiveName;
        entry.data = b->data;
        entry.flags = ARCHIVE_BLOCK_MULTI;
        entry.mask = COMPRESSION_ZLIB;
        entry.unit = options;
        KvxBuilt built;
        std::string error;
        const char* tmp = std::getenv("TMPDIR");
        b->path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_decompress_" + std::to_string(getpid()) + ".kvx";
        if (!KvxBuild({entry}, KvxOptions{}, built, &error) || !KvxWriteFileAtomic(b->path, built.image, &error)) {
            std::fprintf(stderr, "cannot make the archive: %s\n", error.c_str());
            std::abort();
        }
        if (!ArchiveOpen(b->path.c_str(), 0, ARCHIVE_OPEN_READ_THREAD, &b->archive, nullptr, 0) ||
            !ArchiveOpen(b->path.c_str(), -1, 0, &b->callingThread, nullptr, 0))
            std::abort();
        gBig = b;
        return b;
    }();
    return *big;
}

void LoadFrom(benchmark::State& state, HKARCHIVE archive) {
    BigArchive& big = Big();
    for (auto _ : state) {
        void* buffer = nullptr;
        DWORD size = 0;
        if (!ArchiveFileLoadFrom(archive, kArchiveName, &buffer, &size, 0, 0, nullptr) ||
            size != big.data.size())
            std::abort();
        benchmark::DoNotOptimize(buffer);
        ArchiveFileUnload(buffer);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big.data.size()));
}

void BM_ArchiveFileLoadZlib(benchmark::State& state) { LoadFrom(state, Big().archive); }

void BM_ArchiveFileLoadZlibCallingThread(benchmark::State& state) {
    LoadFrom(state, Big().callingThread);
}

// Like ArchiveFileLoad it hands out a new buffer each time, so both pay for
// fresh pages.
void BM_BareZlibUncompress(benchmark::State& state) {
    BigArchive& big = Big();
    for (auto _ : state) {
        BYTE* out = static_cast<BYTE*>(std::malloc(big.data.size()));
        size_t at = 0;
        for (const Bytes& unit : big.sectors.units) {
            size_t expected = std::min(kSector, big.data.size() - at);
            uLongf length = uLongf(expected);
            if (unit.size() >= expected) std::memcpy(out + at, unit.data(), expected);
            else if (uncompress(out + at, &length, unit.data() + 1, uLong(unit.size() - 1)) != Z_OK) std::abort();
            at += expected;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big.data.size()));
}

BENCHMARK(BM_Explode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HuffmanAdaptive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HuffmanStatic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdpcmStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveFileLoadZlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveFileLoadZlibCallingThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareZlibUncompress)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the runs as usual and then the archive-to-zlib ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the median stands for the runs; the spread rows are no rates.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates_[run.run_name.str()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double zlib = Rate("BM_BareZlibUncompress/");
        double threaded = Rate("BM_ArchiveFileLoadZlib/"), calling = Rate("BM_ArchiveFileLoadZlibCallingThread/");
        if (zlib > 0 && threaded > 0)
            std::printf("archive read (read thread) / bare zlib uncompress: %.2f (target 0.90 or more)\n",
                        threaded / zlib);
        if (zlib > 0 && calling > 0)
            std::printf("archive read (calling thread) / bare zlib uncompress: %.2f\n", calling / zlib);
    }

private:
    double Rate(const std::string& prefix) const {
        for (const auto& [name, rate] : rates_)
            if (name.rfind(prefix, 0) == 0) return rate;
        return 0;
    }
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](const char* flag) {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
        return false;
    };
    char repetitions[] = "--benchmark_repetitions=5";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions);
    if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleaving);
    if (!given("--benchmark_report_aggregates_only") && !given("--benchmark_display_aggregates_only"))
        args.insert(args.begin() + 1, aggregatesOnly);
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (gBig) {
        ArchiveClose(gBig->archive);
        ArchiveClose(gBig->callingThread);
        std::remove(gBig->path.c_str());
    }
    return 0;
}
