/*
 * Gives the platform tests empty folders of their own, converts between paths and FSSpecs, and
 * changes environment variables for a limited time. Conversions go through an FSRef in both
 * directions, so they exercise the file layer under test as well. SpecOfPath hands its error to
 * the caller, while PathOfSpec turns any failure into an empty string.
 */
#include "tests/platform/PlatformTestSupport.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "tests/support/sandbox.h"

namespace platform_test {

std::string FreshFolder(const std::string& name) {
    const std::string path = suite_test::ProcessSandbox().Path(name);
    suite_test::RemoveTree(path);
    suite_test::MakeDirs(path);
    char canonical[PATH_MAX];
    // Falls back to the path as built if it cannot be resolved.
    return realpath(path.c_str(), canonical) != nullptr ? canonical : path;
}

Pascal::Pascal(const std::string& text) {
    // "abc" becomes 3, 'a', 'b', 'c', with no closing zero.
    bytes[0] = static_cast<unsigned char>(text.size());
    memcpy(bytes + 1, text.data(), text.size());
}

OSErr SpecOfPath(const std::string& path, FSSpec* spec) {
    FSRef ref;
    const OSStatus err = FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
    if (err != noErr) return OSErr(err);
    return FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, spec, nullptr);
}

std::string PathOfSpec(const FSSpec& spec) {
    FSRef ref;
    UInt8 path[PATH_MAX];
    if (FSpMakeFSRef(&spec, &ref) != noErr || FSRefMakePath(&ref, path, sizeof path) != noErr) return "";
    return reinterpret_cast<const char*>(path);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Kept apart from the text so that a variable that was set but empty is restored as empty, not
    // removed.
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (hadOld_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

std::string NameOf(const FSSpec& spec) { return std::string(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]); }

}  // namespace platform_test
