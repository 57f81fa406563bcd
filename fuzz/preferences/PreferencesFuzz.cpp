// Fuzz target: any bytes as a preference file, then a read and a write of one
// key. Nothing of the file may be lost: a readable file keeps every key it had,
// and an unreadable one is kept aside whole.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/support/FuzzSandbox.h"
#include "platform/preferences/Preferences.h"

namespace {

// Also the stem of the preference file's name, so the file written by hand and the id given to the
// preference calls stay in step.
const char kId[] = "com.vantrell.Fuzz";
std::string g_folder, g_path;

// Aborting is what makes the run count as a failure. Since this never returns, callers may use a
// pointer right after testing it for null.
[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A file that cannot be opened gives an empty string, so a missing ".damaged" copy simply compares
// unequal to a non-empty original.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The caller owns the returned list and must release it; null means the bytes are no property
// list.
CFPropertyListRef ParseList(const std::string& bytes) {
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    return list;
}

// Every key of before is in after with an equal value.
void CheckKept(CFDictionaryRef before, CFDictionaryRef after, CFStringRef changed) {
    CFIndex count = CFDictionaryGetCount(before);
    // One slot more than needed keeps calloc from being asked for zero elements when the
    // dictionary is empty. The arrays hold borrowed references, so only the arrays themselves are
    // freed.
    const void** keys = static_cast<const void**>(calloc(size_t(count) + 1, sizeof(void*)));
    const void** values = static_cast<const void**>(calloc(size_t(count) + 1, sizeof(void*)));
    CFDictionaryGetKeysAndValues(before, keys, values);
    for (CFIndex i = 0; i < count; ++i) {
        // The written key is meant to differ. Keys found only in the later dictionary are not
        // looked at.
        if (CFEqual(keys[i], changed)) continue;
        const void* now = nullptr;
        if (!CFDictionaryGetValueIfPresent(after, keys[i], &now) || !CFEqual(now, values[i]))
            Finding("a preference key was lost or changed by a write of another key");
    }
    free(keys);
    free(values);
}

// Clears the preference file and whatever was put beside it, such as a ".damaged" copy. One left
// behind could otherwise be mistaken for the next input's.
void RemoveWrittenFiles() {
    DIR* folder = opendir(g_folder.c_str());
    if (!folder) return;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") remove((g_folder + "/" + name).c_str());
    }
    closedir(folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_folder = fuzz::SandboxRoot() + "/home/.config";
    g_path = g_folder + "/" + kId + ".plist";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept in memory because the file on disk may be rewritten or moved before the comparison.
    std::string original(reinterpret_cast<const char*>(data), size);
    if (!fuzz::WriteWholeFile(g_path, data, size)) return 0;
    CFStringRef id = CFStringCreateWithCString(nullptr, kId, kCFStringEncodingUTF8);
    CFStringRef key = CFStringCreateWithCString(nullptr, "Locale", kCFStringEncodingUTF8);
    CFPreferencesAppSynchronize(id);  // forget what an earlier input left cached
    if (CFPropertyListRef value = CFPreferencesCopyAppValue(key, id)) CFRelease(value);
    // The number itself does not matter to the checks, since CheckKept passes over this key.
    int32_t number = 0x656E5553;
    CFNumberRef written = CFNumberCreate(nullptr, kCFNumberSInt32Type, &number);
    CFPreferencesSetAppValue(key, written, id);
    // Brings the new value to disk, which must happen before the file is read back below.
    CFPreferencesAppSynchronize(id);

    CFPropertyListRef before = ParseList(original);
    // Only a dictionary can be compared key by key. Other input, such as a list whose root is an
    // array, goes to the second branch, where the original bytes must survive whole, either in the
    // file itself or in the ".damaged" copy.
    if (before != nullptr && CFGetTypeID(before) == CFDictionaryGetTypeID()) {
        CFPropertyListRef after = ParseList(ReadAll(g_path));
        if (after == nullptr || CFGetTypeID(after) != CFDictionaryGetTypeID())
            Finding("a readable preference file became unreadable");
        CheckKept(static_cast<CFDictionaryRef>(before), static_cast<CFDictionaryRef>(after), key);
        CFRelease(after);
    } else if (!original.empty() && ReadAll(g_path) != original && ReadAll(g_path + ".damaged") != original) {
        Finding("an unreadable preference file was overwritten without a copy kept aside");
    }
    if (before) CFRelease(before);
    CFRelease(written);
    CFRelease(key);
    CFRelease(id);
    // Comes last, since the checks above read these files.
    RemoveWrittenFiles();
    return 0;
}
