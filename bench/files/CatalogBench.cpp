// A walk of a big folder by indexed catalog reads, against readdir of the
// same folder, at two folder sizes to show the walk's cost per entry stays.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/support/BenchTable.h"
#include "platform/files/Files.h"

namespace {

namespace fs = std::filesystem;

// An index is 16 bits wide, so a walk reaches at most this many entries.
constexpr int kMaxIndex = 32767;

void MakeFolder(const fs::path& folder, int entries) {
    fs::create_directories(folder);
    for (int i = 0; i < entries; ++i) {
        const std::string path = (folder / ("entry-" + std::to_string(i * 7919 % entries))).string();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        close(fd);
    }
}

SInt32 FolderID(const fs::path& folder) {
    FSRef ref;
    FSCatalogInfo info{};
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &ref, nullptr) != noErr ||
        FSGetCatalogInfo(&ref, kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr) != noErr)
        throw std::runtime_error("no directory ID for " + folder.string());
    return SInt32(info.nodeID);
}

// Reads entries 1, 2, ... until the folder or the index runs out; the count read.
int WalkByIndex(SInt32 folderID) {
    int read = 0;
    for (int index = 1; index <= kMaxIndex; ++index) {
        Str255 name{};
        CInfoPBRec pb{};
        pb.hFileInfo.ioNamePtr = name;
        pb.hFileInfo.ioDirID = folderID;
        pb.hFileInfo.ioFDirIndex = SInt16(index);
        if (PBGetCatInfoSync(&pb) != noErr) break;
        ++read;
    }
    return read;
}

// readdir alone, or (`withStat`) with an lstat of every entry as well, which
// is the least a walk that reports each item's attributes must do.
int ReadFolder(const fs::path& folder, bool withStat) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) throw std::runtime_error("cannot list " + folder.string());
    int read = 0;
    struct stat info;
    while (dirent* entry = readdir(dir)) {
        if (withStat && fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("cannot stat an entry of " + folder.string());
        ++read;
    }
    closedir(dir);
    return read - 2;  // "." and ".."
}

struct Walk {
    double walkPerEntry;  // seconds per entry read by index
    double readPerEntry;  // seconds per entry read by readdir
    double statPerEntry;  // seconds per entry read by readdir and lstat
    double coldPerEntry;  // seconds per entry of a walk right after the folder changed
};

// An entry made and removed: what the folder's kept listing knew is out of date.
void ChangeFolder(const fs::path& folder) {
    const std::string path = (folder / "changed").string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0 || unlink(path.c_str()) != 0) throw std::runtime_error("cannot change " + path);
}

Walk Measure(const fs::path& folder, int entries, int runs) {
    MakeFolder(folder, entries);
    const SInt32 id = FolderID(folder);
    int walked = 0, listed = 0, stated = 0;
    const bench::Timing timing =
        bench::Interleaved(runs, [&] { walked = WalkByIndex(id); }, [&] { listed = ReadFolder(folder, false); });
    const bench::Timing withStat = bench::Interleaved(
        runs, [&] { walked = WalkByIndex(id); }, [&] { stated = ReadFolder(folder, true); });
    int cold = 0;
    const bench::Timing afterChange = bench::Interleaved(
        runs, [&] { cold = WalkByIndex(id); }, [&] { stated = ReadFolder(folder, true); },
        [&] { ChangeFolder(folder); });
    if (walked != std::min(entries, kMaxIndex) || cold != walked || listed != entries || stated != entries)
        throw std::runtime_error("the walk read " + std::to_string(walked) + " entries, readdir " +
                                 std::to_string(listed) + ", of " + std::to_string(entries));
    fs::remove_all(folder);
    return Walk{timing.project / walked, timing.baseline / listed, withStat.baseline / stated,
                afterChange.project / cold};
}

std::string Count(int n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

void Run(const bench::Options& options) {
    const int small = options.quick ? 2000 : 10000, big = options.quick ? 20000 : 100000;
    const int runs = options.quick ? 3 : 5;
    std::string base = fs::temp_directory_path() / "bench-catalog-XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("cannot make a scratch folder");
    const Walk few = Measure(fs::path(base) / "small", small, runs);
    const Walk many = Measure(fs::path(base) / "big", big, runs);
    fs::remove_all(base);

    const std::string note = "median of " + std::to_string(runs) + " interleaved runs; the walk reads the first " +
                             Count(std::min(big, kMaxIndex)) + " (16-bit index)";
    bench::Print(options, bench::RatioRow("catalog walk (indexed reads), folder of " + Count(big) + " entries",
                                          bench::Rate(1, many.walkPerEntry, "entries/s"),
                                          bench::Rate(1, many.readPerEntry, "entries/s") + " readdir",
                                          many.readPerEntry / many.walkPerEntry, 0.5, note));
    bench::Print(options, bench::Row{"catalog walk, the same against readdir + lstat of each entry",
                                     bench::Rate(1, many.walkPerEntry, "entries/s"),
                                     bench::Rate(1, many.statPerEntry, "entries/s") + " readdir+lstat",
                                     bench::Ratio(many.statPerEntry / many.walkPerEntry), "report", "report",
                                     "an indexed read reports the item's attributes, as lstat does"});
    bench::Print(options, bench::Row{"catalog walk, first walk after the folder changed, against readdir + lstat",
                                     bench::Rate(1, many.coldPerEntry, "entries/s"),
                                     bench::Rate(1, many.statPerEntry, "entries/s") + " readdir+lstat",
                                     bench::Ratio(many.statPerEntry / many.coldPerEntry), "report", "report",
                                     "the folder is listed again and each entry read once"});
    // Linear: the cost of one indexed read does not grow with the folder.
    const double growth = many.walkPerEntry / few.walkPerEntry;
    bench::Print(options, bench::Row{"catalog walk, cost per entry at " + Count(small) + " and " + Count(big) +
                                         " entries",
                                     bench::Format("%.2f us", many.walkPerEntry * 1e6) + " at " + Count(big),
                                     bench::Format("%.2f us", few.walkPerEntry * 1e6) + " at " + Count(small),
                                     bench::Ratio(growth), "linear", growth <= 2.0 ? "ok" : "MISS",
                                     "ratio = cost per entry, big / small; linear up to 2.00"});
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, "bench_catalog", Run); }
