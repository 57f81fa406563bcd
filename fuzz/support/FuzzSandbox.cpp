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

std::string g_root;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void RemoveRoot() {
    if (!g_root.empty()) RemoveTree(g_root);
}

void MakeFolder(const std::string& path) { mkdir(path.c_str(), 0700); }

}  // namespace

const std::string& SandboxRoot() {
    if (!g_root.empty()) return g_root;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/fuzz-home-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("fuzz: cannot make a private home");
        abort();
    }
    g_root = pattern;
    const char* folders[][2] = {{"HOME", "/home"},
                                {"XDG_CONFIG_HOME", "/home/.config"},
                                {"XDG_DATA_HOME", "/home/.local/share"},
                                {"XDG_CACHE_HOME", "/home/.cache"},
                                {"TMPDIR", "/tmp"}};
    MakeFolder(g_root + "/home");
    MakeFolder(g_root + "/home/.local");
    for (const auto& folder : folders) {
        MakeFolder(g_root + folder[1]);
        setenv(folder[0], (g_root + folder[1]).c_str(), 1);
    }
    atexit(RemoveRoot);
    return g_root;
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

void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

uint8_t InputReader::TakeByte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
}

uint32_t InputReader::TakeLE16() {
    uint32_t low = TakeByte();
    return low | uint32_t(TakeByte()) << 8;
}

uint32_t InputReader::TakeLE32() {
    uint32_t low = TakeLE16();
    return low | TakeLE16() << 16;
}

}  // namespace fuzz
