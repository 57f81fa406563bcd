// Fuzz target: any bytes as a bundle's Contents/Info.plist. The executable it
// names must lie inside the bundle's Contents/MacOS folder; the target plants
// a program beside the bundle that a name climbing out of it would reach.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extractor/macho_utils.h"
#include "fuzz/support/FuzzSandbox.h"

namespace {

std::string g_bundle, g_plist, g_macos;

bool Inside(const std::string& path, const std::string& folder) {
    if (path.rfind(folder + "/", 0) != 0) return false;
    std::string rest = path.substr(folder.size() + 1);
    return !rest.empty() && rest.find('/') == std::string::npos && rest != "." && rest != "..";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz::SandboxRoot();
    g_bundle = root + "/Fuzz.app";
    g_macos = g_bundle + "/Contents/MacOS";
    g_plist = g_bundle + "/Contents/Info.plist";
    mkdir(g_bundle.c_str(), 0700);
    mkdir((g_bundle + "/Contents").c_str(), 0700);
    mkdir(g_macos.c_str(), 0700);
    for (const std::string& program : {g_macos + "/Fuzz", root + "/outside", g_bundle + "/Contents/up"})
        fuzz::WriteWholeFile(program, reinterpret_cast<const uint8_t*>("#!/bin/sh\n"), 10);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::WriteWholeFile(g_plist, data, size)) return 0;
    std::string executable;
    if (get_executable_path_from_app(g_bundle.c_str(), executable) && !Inside(executable, g_macos)) {
        std::fprintf(stderr, "the bundle's executable lies outside Contents/MacOS: %s\n", executable.c_str());
        std::abort();
    }
    uint8_t uuid[16];
    get_uuid_app(g_bundle.c_str(), uuid);
    return 0;
}
