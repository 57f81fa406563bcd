/*
 * Redirects the process into a temporary folder before ordinary globals are constructed, and
 * removes that folder at exit. SandboxRoot does the work on its first call, made by an early
 * constructor; later calls find the stored path non-empty and return it. The file writer and the
 * input reader are independent helpers, while the exit cleanup goes through RemoveTree.
 */
#include "fuzz/support/FuzzSandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

namespace {

// Made on first use and kept to the end: the constructor below runs before
// the globals of this file are initialized.
std::string& Root() {
    static std::string* root = new std::string;
    return *root;
}

// A failed removal is ignored: returning non-zero would stop the walk and leave the rest in place.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void RemoveRoot() {
    if (!Root().empty()) RemoveTree(Root());
}

void MakeFolder(const std::string& path) { mkdir(path.c_str(), 0700); }

// Before any other global of the program, the library's start-up included, so
// that not even a read reaches the user's folders.
__attribute__((constructor(101))) void MakePrivateHome() { SandboxRoot(); }

}  // namespace

const std::string& SandboxRoot() {
    std::string& root = Root();
    if (!root.empty()) return root;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/fuzz-home-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("fuzz: cannot make a private home");
        abort();
    }
    root = pattern;
    const char* folders[][2] = {{"HOME", "/home"},
                                {"XDG_CONFIG_HOME", "/home/.config"},
                                {"XDG_DATA_HOME", "/home/.local/share"},
                                {"XDG_CACHE_HOME", "/home/.cache"},
                                {"TMPDIR", "/tmp"}};
    MakeFolder(root + "/home");
    // mkdir makes one level only, so .local must exist before .local/share. The loop's second
    // attempt at /home fails and is ignored.
    MakeFolder(root + "/home/.local");
    for (const auto& folder : folders) {
        MakeFolder(root + folder[1]);
        setenv(folder[0], (root + folder[1]).c_str(), 1);
    }
    atexit(RemoveRoot);
    return root;
}

bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return close(fd) == 0 && done == size;
}

// Depth first, because a folder can be removed only once it is empty.
void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

uint8_t InputReader::TakeByte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
}

uint32_t InputReader::TakeLE16() {
    // A separate statement fixes the order of the two reads, which a single expression would leave
    // unspecified. Bytes 34 12 (hex) give 0x1234; a lone 34 gives 0x34.
    uint32_t low = TakeByte();
    return low | uint32_t(TakeByte()) << 8;
}

uint32_t InputReader::TakeLE32() {
    uint32_t low = TakeLE16();
    return low | TakeLE16() << 16;
}

}  // namespace fuzz
