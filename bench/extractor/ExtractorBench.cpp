// The extractor unpacking a bundle of many files into place, as a user runs
// it, against `unzip -q` and `bsdtar -x` of the same zip into a fresh folder
// and against `cp -a` of the unpacked tree; and the unpacker on a small bundle
// against itself on one thread.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/BenchTable.h"
#include "extractor/zip.h"
#include "tools/common/ZipWriter.h"

// Times unpacking an application bundle against common tools and prints a table row for each
// comparison. A generated bundle is zipped, and seapack makes a self-extracting program from it,
// which then runs in turn with each baseline, their outputs deleted by a shared clean step. A
// second, small bundle is unpacked inside this process to compare the unpacker's own choice of
// threads with one thread. Everything lives in one scratch folder, and failures travel as
// exceptions so that Measure can remove it.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// bytes is a target for the resources together, not an exact sum. files divides it, so it must not
// be zero.
struct Size {
    int files;
    uint64_t bytes;
};

// Deterministic bytes, so that every run packs the same bundle.
class Random {
public:
    // A xorshift step: a state of zero would stay zero for ever, so the seed must not be zero.
    // Each new Random starts from the same seed and repeats the same sequence.
    uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }

private:
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// A bundle's mix: text that deflates well, and packed binary data that
// deflates a little.
std::string FileContents(Random& random, size_t size, bool text) {
    static const char* const kWords[] = {"texture", "sound", "level", "player", "0.75", "enabled",
                                         "=", "\n", "model", "shader", "{", "}", "1024", "name"};
    std::string data;
    // Each step adds at most 8 bytes, the longest word being 7 letters plus a space, so the text
    // overshoots size by at most 7 and never outgrows the reserve.
    data.reserve(size + 16);
    while (data.size() < size) {
        const uint64_t r = random.Next();
        if (text) {
            data += kWords[r % (sizeof kWords / sizeof kWords[0])];
            data += ' ';
        } else {
            // Every second byte keeps only its low 5 bits, so 8 bytes carry 52 random bits out of
            // 64. That slack is what deflate can win back.
            for (int i = 0; i < 8; ++i) data += char((r >> (8 * i)) & (i % 2 ? 0x1F : 0xFF));
        }
    }
    data.resize(size);
    return data;
}

void WriteFile(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << data;
    // Flushing here brings a failed write to light while it can still be thrown; the stream's
    // destructor would swallow it.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Bench.app with a runnable executable that has a UUID, and `size.files`
// resources of mixed sizes that add up to about `size.bytes`.
void MakeBundle(const fs::path& bundle, const Size& size) {
    WriteFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleExecutable</key>\n  <string>Bench</string>\n</dict>\n</plist>\n");
    fs::create_directories(bundle / "Contents/MacOS");
    // The file name must match CFBundleExecutable in the Info.plist above. copy_file makes no
    // folders, so MacOS has to exist first.
    fs::copy_file(EXTRACTOR, bundle / "Contents/MacOS/Bench");
    Random random;
    const uint64_t average = size.bytes / uint64_t(size.files);
    for (int i = 0; i < size.files; ++i) {
        // Sizes run from a quarter of the average to about one and three quarters of it. For 200
        // MiB in 10000 files the average is 20971, giving 5242 to 36697 bytes.
        const size_t bytes = size_t(average / 4 + random.Next() % (average * 3 / 2));  // mean about `average`
        // A hundred files share a folder, and odd numbers are text: 250 becomes
        // group2/item250.dat, 251 becomes group2/item251.txt.
        const fs::path path = bundle / "Contents/Resources" / ("group" + std::to_string(i / 100)) /
                              ("item" + std::to_string(i) + (i % 2 ? ".txt" : ".dat"));
        WriteFile(path, FileContents(random, bytes, i % 2 != 0));
    }
}

// Runs a program without a shell, its standard output thrown away; its exit status.
int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which outlive the call. posix_spawnp wants a
    // null pointer at the end.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is dropped, so a failing tool's error messages still reach the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A program ended by a signal has no exit status and counts as -1, as does one that could not
    // be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Require(int status, const std::string& what) {
    if (status != 0) throw std::runtime_error(what + " failed with status " + std::to_string(status));
}

int UsableCores() {
    cpu_set_t set;
    // The affinity mask counts the cores this process may run on, which can be fewer than the
    // machine has. The online count is only the fallback.
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
}

uint64_t TreeBytes(const fs::path& root) {
    uint64_t bytes = 0;
    // Counts regular files only. The executable and Info.plist are included, so the total differs
    // from the size asked for.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Bundle {
    fs::path bundle, zip;
    uint64_t bytes;
};

Bundle MakeZippedBundle(const fs::path& scratch, const Size& size) {
    // The bundle sits alone in src, so that copying src as a whole gives the same layout as
    // unpacking the zip.
    Bundle made{scratch / "src/Bench.app", scratch / "bundle.zip", 0};
    MakeBundle(made.bundle, size);
    made.bytes = TreeBytes(made.bundle);
    if (!zip_archive_write(made.zip.c_str(), "Bench.app", made.bundle.c_str()))
        throw std::runtime_error("cannot pack the bundle");
    return made;
}

// The extractor program against unzip, bsdtar and cp -a, each in interleaved runs.
void ProgramRows(const bench::Options& options, const fs::path& scratch) {
    const Size size = options.quick ? Size{1000, 20ull << 20} : Size{10000, 200ull << 20};
    const int runs = options.quick ? 3 : 5;
    const Bundle b = MakeZippedBundle(scratch, size);
    const fs::path dest = scratch / "dest", fresh = scratch / "fresh";
    fs::create_directories(dest);
    const fs::path program = dest / "extractor";
    Require(RunProgram({SEAPACK, "--bundle", b.bundle.string(), "--zip", b.zip.string(), "--no-launch",
                        "--keep-executable", "--extractor", EXTRACTOR, "-o", program.string()}),
            "seapack");
    fprintf(stderr, "bench_extractor: %d files, %.0f MiB, zip %.0f MiB\n", size.files, double(b.bytes) / (1 << 20),
            double(fs::file_size(b.zip)) / (1 << 20));
    auto extract = [&] { Require(RunProgram({program.string()}), "extractor"); };
    // Leaves dest/extractor in place, since every run starts it again. Leftovers in fresh would
    // change the baselines: cp -a into an existing folder would copy to fresh/src instead, and
    // unzip would ask before overwriting.
    auto clean = [&] {
        fs::remove_all(dest / "Bench.app");
        fs::remove_all(fresh);
    };
    // All three must leave Bench.app directly under fresh. bsdtar needs its target folder to
    // exist, so a shell makes it first; the paths go in as arguments, which spares quoting them,
    // and exec replaces the shell. A goal of 0.9 lets the extractor take up to about 1.11 times as
    // long as cp.
    struct Baseline {
        const char* name;
        std::vector<std::string> argv;
        double goal;
    } baselines[] = {
        {"unzip -q", {"unzip", "-q", b.zip.string(), "-d", fresh.string()}, 2.0},
        {"bsdtar -x", {"sh", "-c", "mkdir -p \"$1\" && exec bsdtar -xf \"$2\" -C \"$1\"", "sh", fresh.string(), b.zip.string()}, 2.0},
        {"cp -a", {"cp", "-a", b.bundle.parent_path().string(), fresh.string()}, 0.9},
    };
    // Rates count unpacked bytes on both sides, not the size of the zip.
    const double mib = double(b.bytes) / (1 << 20);
    const std::string label = "extractor unpacking a " + bench::Format("%.0f", mib) + " MiB bundle of " +
                              std::to_string(size.files) + " files";
    for (const Baseline& baseline : baselines) {
        // The extractor is timed afresh for each baseline, so its own rate can vary from row to
        // row.
        const bench::Timing timing = bench::Interleaved(
            runs, extract, [&] { Require(RunProgram(baseline.argv), baseline.name); }, clean);
        bench::Print(options, bench::RatioRow(label + ", vs " + baseline.name, bench::Rate(mib, timing.project, "MiB/s"),
                                              bench::Rate(mib, timing.baseline, "MiB/s") + " " + baseline.name,
                                              timing.baseline / timing.project, baseline.goal,
                                              "median of " + std::to_string(runs) + " interleaved runs, " +
                                                  std::to_string(UsableCores()) + " cores"));
    }
}

// A small bundle: the unpacker as it chooses its threads against one thread.
void SmallBundleRow(const bench::Options& options, const fs::path& scratch) {
    // 4096000 bytes over 1000 files average exactly 4096, with sizes from 1024 to 7167.
    const Size size{1000, 4000ull * 1024};
    const int runs = options.quick ? 5 : 9;
    const Bundle b = MakeZippedBundle(scratch / "small", size);
    // Read into memory before timing, so reading the zip from disk is not measured.
    const std::string zip = ReadWhole(b.zip);
    const fs::path out = scratch / "small-out";
    auto unpack = [&](unsigned threads) {
        // The clean step deletes the output folder, so it has to be made again here, within the
        // timed work of both sides.
        fs::create_directories(out);
        if (!zip_archive_extract(zip.data(), zip.size(), out.c_str(), threads))
            throw std::runtime_error("cannot unpack the small bundle");
    };
    const bench::Timing timing = bench::Interleaved(
        runs, [&] { unpack(0); }, [&] { unpack(1); }, [&] { fs::remove_all(out); });
    bench::Print(options, bench::RatioRow("extractor unpacking 1,000 files of about 4 KiB", bench::Millis(timing.project),
                                          bench::Millis(timing.baseline) + " on one thread",
                                          timing.baseline / timing.project, 1.0,
                                          "in-process unpacking; median of " + std::to_string(runs) + " interleaved runs"));
}

void Measure(const bench::Options& options) {
    // mkdtemp replaces the X's in place, so it needs a writable string, and scratch can be taken
    // from base only afterwards.
    std::string base = fs::temp_directory_path() / "bench-extractor-XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("cannot make a scratch folder");
    const fs::path scratch = base;
    try {
        ProgramRows(options, scratch);
        SmallBundleRow(options, scratch);
    } catch (...) {
        // Removes the scratch folder before passing the error on; the same call after the block
        // serves the normal end.
        fs::remove_all(scratch);
        throw;
    }
    fs::remove_all(scratch);
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, "bench_extractor", Measure); }
