// Runs a fuzz target over the files given as arguments, or over every file of
// the folders given, for toolchains without a fuzzing engine.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Defined by the fuzz target this is linked with. It is the only entry point called:
// LLVMFuzzerInitialize is not run here, which suits targets that define none, such as ProfileFuzz.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// False means only that the file could not be read. The target's return value is not looked at.
bool RunFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    int runs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path, error)) {
            // A path that does not exist is no directory and goes to RunFile, which reports it.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
                if (!entry.is_regular_file()) continue;
                // RunFile stands left of the && so that it still runs after an earlier file has
                // failed.
                ok = RunFile(entry.path()) && ok;
                ++runs;
            }
        } else {
            ok = RunFile(path) && ok;
            ++runs;
        }
    }
    std::printf("ran %d inputs\n", runs);
    // Zero inputs count as failure, so an empty folder cannot pass for a good run.
    return ok && runs > 0 ? 0 : 1;
}
