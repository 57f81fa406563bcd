// kvx create's peak memory for a large input (it streams each file through
// its encoder), and kvx extract of 20,000 small files against bsdtar -x of a
// tar of the same files.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/BenchProcess.h"
#include "bench/support/BenchTable.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t MiB = 1 << 20;

// argv needs at least two entries, because the failure message reads argv[1].
void RunOrFail(const std::vector<std::string>& argv) {
    if (!bench::RunProgram(argv)) bench::Fail("cannot run " + argv[0] + " " + argv[1]);
}

// size bytes of text-like data that compresses, but not to nothing.
void WriteLarge(const std::string& path, size_t size) {
    std::string block;
    // The fixed seed gives the same bytes on every run, so results stay comparable.
    uint32_t state = 12345;
    while (block.size() < MiB) {
        state = state * 1103515245 + 12345;
        block += "word" + std::to_string((state >> 16) % 5000) + ((state & 7) == 0 ? "\n" : " ");
    }
    block.resize(MiB);
    std::ofstream out(path, std::ios::binary);
    // The block repeats, but 1 MiB apart, beyond the 32 KiB window of deflate, so zlib cannot
    // shrink the repeats to nothing. The last write may be short: 2.5 MiB goes out as 1, 1 and
    // 0.5.
    for (size_t done = 0; done < size; done += MiB) out.write(block.data(), std::streamsize(std::min(MiB, size - done)));
    if (!out) bench::Fail("cannot write " + path);
}

void CreateMemoryRow(const bench::Options& o) {
    // Even the quick size is twice the 64 MiB limit, so a tool that held the whole input in memory
    // would miss the goal.
    const size_t size = (o.quick ? 128 : 1024) * MiB;
    const std::string folder = bench::ScratchPath("large");
    fs::create_directories(folder);
    WriteLarge(folder + "/data.bin", size);
    size_t peak = 0;
    if (!bench::RunProgram({KVX_TOOL, "create", "-q", "--compress=zlib", bench::ScratchPath("large.kvx"), folder}, &peak))
        bench::Fail("kvx create failed");
    const double mib = double(peak) / MiB;
    bench::Print(o, {"kvx create peak memory, " + std::to_string(size / MiB) + " MiB input (zlib)",
                     bench::Format("%.1f MiB", mib), "-", "-", "< 64 MiB", mib < 64 ? "ok" : "MISS",
                     "maximum resident set"});
    fs::remove_all(folder);
    fs::remove(bench::ScratchPath("large.kvx"));
}

void ExtractSmallFilesRow(const bench::Options& o) {
    const int count = o.quick ? 5000 : 20000;
    const std::string folder = bench::ScratchPath("small");
    for (int i = 0; i < count; ++i) {
        const std::string sub = folder + "/d" + std::to_string(i / 200);
        if (i % 200 == 0) fs::create_directories(sub);
        // Sizes run from 100 to 1999 bytes. File 100 gets 100 + 3700 % 1900 = 1900 bytes of 'w'
        // and lies in d0, as 200 files share a folder.
        std::ofstream(sub + "/f" + std::to_string(i) + ".txt") << std::string(100 + (i * 37) % 1900, char('a' + i % 26));
    }
    const std::string archive = bench::ScratchPath("small.kvx"), tar = bench::ScratchPath("small.tar");
    RunOrFail({KVX_TOOL, "create", "-q", archive, folder});
    RunOrFail({"/usr/bin/bsdtar", "-cf", tar, "-C", folder, "."});
    const std::string ours = bench::ScratchPath("out-kvx"), theirs = bench::ScratchPath("out-tar");
    // Runs untimed before the first extraction and after each one, so neither tool meets files of
    // an earlier run. bsdtar's -C needs an existing folder, hence only that one is made again.
    auto clear = [&] {
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
    };
    clear();
    const int runs = o.quick ? 3 : 5;
    bench::Timing t = bench::Interleaved(
        runs, [&] { RunOrFail({KVX_TOOL, "extract", "-q", "-C", ours, archive}); },
        [&] { RunOrFail({"/usr/bin/bsdtar", "-xf", tar, "-C", theirs}); }, clear);
    // Baseline time over project time is a speed ratio: 300 ms against 200 ms gives 1.50, and 1.0
    // or more is "ok".
    bench::Print(o, bench::RatioRow("kvx extract, " + std::to_string(count) + " small files", bench::Millis(t.project),
                                    bench::Millis(t.baseline), t.baseline / t.project, 1.0,
                                    "vs bsdtar -x of a tar of the same files; median of " + std::to_string(runs) +
                                        " interleaved runs"));
    fs::remove_all(folder);
    clear();
}

}  // namespace

// The order of the rows matters: on Linux a child's maximum resident set can include the size of
// the process it was spawned from, so growth here could inflate the memory row.
int main(int argc, char** argv) {
    return bench::MainWithScratch(argc, argv, "bench_tools", [](const bench::Options& options) {
        CreateMemoryRow(options);  // first, while this process is small
        ExtractSmallFilesRow(options);
    });
}
