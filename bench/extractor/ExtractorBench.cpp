// The extractor unpacking a bundle of many files into place, as a user runs
// it, against `unzip -q` of the same zip into a fresh folder.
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
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/BenchTable.h"
#include "tools/common/ZipWriter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Size {
    int files;
    uint64_t bytes;
};

// Deterministic bytes, so that every run packs the same bundle.
class Random {
public:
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
    data.reserve(size + 16);
    while (data.size() < size) {
        const uint64_t r = random.Next();
        if (text) {
            data += kWords[r % (sizeof kWords / sizeof kWords[0])];
            data += ' ';
        } else {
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
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Bench.app with a runnable executable that has a UUID, and `size.files`
// resources of mixed sizes that add up to about `size.bytes`.
void MakeBundle(const fs::path& bundle, const Size& size) {
    WriteFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleExecutable</key>\n  <string>Bench</string>\n</dict>\n</plist>\n");
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(EXTRACTOR, bundle / "Contents/MacOS/Bench");
    Random random;
    const uint64_t average = size.bytes / uint64_t(size.files);
    for (int i = 0; i < size.files; ++i) {
        const size_t bytes = size_t(average / 4 + random.Next() % (average * 3 / 2));  // mean about `average`
        const fs::path path = bundle / "Contents/Resources" / ("group" + std::to_string(i / 100)) /
                              ("item" + std::to_string(i) + (i % 2 ? ".txt" : ".dat"));
        WriteFile(path, FileContents(random, bytes, i % 2 != 0));
    }
}

// Runs a program without a shell, its standard output thrown away; its exit status.
int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Require(int status, const std::string& what) {
    if (status != 0) throw std::runtime_error(what + " failed with status " + std::to_string(status));
}

int UsableCores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
}

uint64_t TreeBytes(const fs::path& root) {
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

void Measure(const bench::Options& options) {
    const Size size = options.quick ? Size{1000, 20ull << 20} : Size{10000, 200ull << 20};
    const int runs = options.quick ? 3 : 5;
    std::string base = fs::temp_directory_path() / "bench-extractor-XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("cannot make a scratch folder");
    const fs::path scratch = base;
    const fs::path bundle = scratch / "src/Bench.app", zip = scratch / "bundle.zip";
    const fs::path dest = scratch / "dest", fresh = scratch / "fresh";
    fs::create_directories(dest);
    MakeBundle(bundle, size);
    const uint64_t bytes = TreeBytes(bundle);
    if (!zip_archive_write(zip.c_str(), "Bench.app", bundle.c_str())) throw std::runtime_error("cannot pack the bundle");
    const fs::path program = dest / "extractor";
    Require(RunProgram({SEAPACK, "--bundle", bundle.string(), "--zip", zip.string(), "--no-launch",
                        "--keep-executable", "--extractor", EXTRACTOR, "-o", program.string()}),
            "seapack");
    fprintf(stderr, "bench_extractor: %d files, %.0f MiB, zip %.0f MiB\n", size.files, double(bytes) / (1 << 20),
            double(fs::file_size(zip)) / (1 << 20));

    const bench::Timing timing = bench::Interleaved(
        runs, [&] { Require(RunProgram({program.string()}), "extractor"); },
        [&] { Require(RunProgram({"unzip", "-q", zip.string(), "-d", fresh.string()}), "unzip"); },
        [&] {
            fs::remove_all(dest / "Bench.app");
            fs::remove_all(fresh);
        });
    fs::remove_all(scratch);

    const double mib = double(bytes) / (1 << 20);
    const std::string label = "extractor unpacking a " + bench::Format("%.0f", mib) + " MiB bundle of " +
                              std::to_string(size.files) + " files";
    bench::Print(options, bench::RatioRow(label, bench::Rate(mib, timing.project, "MiB/s"),
                                          bench::Rate(mib, timing.baseline, "MiB/s") + " unzip -q",
                                          timing.baseline / timing.project, 2.0,
                                          "median of " + std::to_string(runs) + " interleaved runs, " +
                                              std::to_string(UsableCores()) + " cores"));
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, "bench_extractor", Measure); }
