// Fuzz target: any bytes as the launcher's payload zip, unpacked into a
// folder deep inside a private tree. A file written outside that folder, or a
// link in it that leads out of it, is a finding.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "extractor/zip.h"
#include "fuzz/support/FuzzSandbox.h"

namespace {

// root/zip/a/b/out: an entry that climbs up to three levels lands in a folder
// whose contents are known.
std::string g_top, g_out;
const std::set<std::string> kKnown = {"zip", "zip/a", "zip/a/b", "zip/a/b/out"};

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Everything below folder except the output tree must be one of kKnown.
void CheckNothingOutside(const std::string& folder, const std::string& relative) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        if (!kKnown.count(child)) Finding("unpacking wrote outside its folder: " + child);
        if (child != "zip/a/b/out") CheckNothingOutside(folder + "/" + name, child);
    }
    closedir(dir);
}

// No link below the output folder may lead out of it.
void CheckLinksStayInside(const std::string& folder, const std::string& realOut) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            char resolved[PATH_MAX];
            if (realpath(path.c_str(), resolved) && std::string(resolved).rfind(realOut + "/", 0) != 0)
                Finding("unpacking left a link that leads out of its folder: " + path);
        } else if (S_ISDIR(info.st_mode)) {
            CheckLinksStayInside(path, realOut);
        }
    }
    closedir(dir);
}

// Absolute entry names that name nothing yet: they must still name nothing after.
std::vector<std::string> AbsoluteNames(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    zip_source_t* source = zip_source_buffer_create(data, size, 0, nullptr);
    if (!source) return names;
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, nullptr);
    if (!archive) {
        zip_source_free(source);
        return names;
    }
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count && i < 64; ++i) {
        const char* name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        struct stat info;
        if (name && name[0] == '/' && lstat(name, &info) != 0) names.push_back(name);
    }
    zip_discard(archive);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_top = fuzz::SandboxRoot() + "/unpack";
    g_out = g_top + "/zip/a/b/out";
    for (const char* folder : {"", "/zip", "/zip/a", "/zip/a/b"}) mkdir((g_top + folder).c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RemoveTree(g_out);
    mkdir(g_out.c_str(), 0700);
    std::vector<std::string> absolute = AbsoluteNames(data, size);
    zip_archive_extract(data, size, g_out.c_str());
    CheckNothingOutside(g_top, "");
    char realOut[PATH_MAX];
    if (realpath(g_out.c_str(), realOut)) CheckLinksStayInside(g_out, realOut);
    struct stat info;
    for (const std::string& name : absolute)
        if (lstat(name.c_str(), &info) == 0) Finding("unpacking wrote an absolute path: " + name);
    return 0;
}
