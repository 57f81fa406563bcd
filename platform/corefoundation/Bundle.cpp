/*
 * Turns a folder into a bundle object and finds functions in its executable. Creation reads the
 * information property list first, because the executable's name comes from it, and stores both
 * results in the object. Nothing is loaded at that point: the first call that needs code opens the
 * executable under the bundle's lock and keeps the handle for later lookups. The main bundle and
 * the C library's framework are marked wholeProcess and search the symbols already present in the
 * process. The property list helpers at the end also work without a bundle object.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/common/PathText.h"
#include "platform/common/RegularFile.h"
#include "platform/corefoundation/BundleInfo.h"
#include "platform/corefoundation/Object.h"
#include "platform/files/Files.h"

using namespace cf_internal;
using namespace platform_internal;

namespace {

constexpr size_t kInfoLimit = 4 * 1024 * 1024;

__CFBundle* AsBundle(CFBundleRef bundle) {
    return const_cast<__CFBundle*>(As<__CFBundle>(bundle, kBundleTypeID));
}

// stat follows symbolic links, so a link to a regular file counts, while a dangling link does not.
bool IsFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Cuts at the last dot only: "Foo.app" gives "Foo" and "a.b.c" gives "a.b". A name whose only dot
// comes first, such as ".hidden", stays whole, so the result is not emptied.
std::string WithoutExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The bundle's executable: the CFBundleExecutable name, else the bundle's own
// name, looked for where applications and frameworks keep it.
std::string FindExecutable(const std::string& bundle, CFDictionaryRef info) {
    std::string name = platform_internal::BundleExecutableName(info);
    // A missing or rejected CFBundleExecutable falls back to the folder: "/x/Foo.app" looks for
    // "Foo".
    if (name.empty()) name = WithoutExtension(LastComponent(bundle));
    // The order decides when several exist: the application layout wins over the versioned
    // framework, and that over a file directly in the folder.
    for (const std::string& candidate : {bundle + "/Contents/MacOS/" + name, bundle + "/Versions/Current/" + name,
                                         bundle + "/" + name}) {
        if (IsFile(candidate)) return candidate;
    }
    return "";
}

// "" stands for failure. The path from realpath in IsSystemFramework is never empty, so a failed
// lookup cannot match it.
std::string FrameworksFolder() {
    FSRef ref;
    UInt8 path[PATH_MAX];
    if (FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, kDontCreateFolder, &ref) != noErr) return "";
    if (FSRefMakePath(&ref, path, sizeof path) != noErr) return "";
    return reinterpret_cast<const char*>(path);
}

// "System.framework" of the Frameworks folder is the C library, which the
// process already has: its symbols are looked up the way the process sees them.
bool IsSystemFramework(const std::string& path) {
    if (LastComponent(path) != "System.framework") return false;
    char parent[PATH_MAX];
    // Only the parent is resolved, since System.framework itself need not exist on disk; realpath
    // would fail on the full path then.
    if (realpath(ParentOf(path).c_str(), parent) == nullptr) return false;
    return parent == FrameworksFolder();
}

std::string TextOf(CFStringRef string) {
    const char* text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
    return text != nullptr ? text : "";
}

std::string OwnExecutable() {
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length. On
    // failure the result is empty, and the main bundle then has no executable URL.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// The ".app" folder of the executable, else the executable's folder.
std::string BundleOfExecutable(const std::string& executable) {
    const std::string bundle = AppBundleOf(executable);
    return bundle.empty() ? ParentOf(executable) : bundle;
}

}  // namespace

// Also runs for the half-built bundle that CFBundleCreate gives up, where info was never set;
// CFRelease ignores null. A wholeProcess handle refers to the program itself and is not closed
// here.
__CFBundle::~__CFBundle() {
    CFRelease(info);
    if (handle != nullptr && !wholeProcess) dlclose(handle);
}

CFTypeID CFBundleGetTypeID() { return kBundleTypeID; }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    char path[PATH_MAX];
    // The 1 resolves a relative URL against its base, so the stored path does not depend on later
    // changes of the current directory.
    if (!CFURLGetFileSystemRepresentation(bundleURL, 1, reinterpret_cast<UInt8*>(path), sizeof path)) return nullptr;
    auto* bundle = new __CFBundle;
    bundle->path = path;
    // A real folder is tried first, so a System.framework that exists on disk is treated as an
    // ordinary bundle. The C library stands in only when there is no such folder; it gets an empty
    // dictionary and no executable path.
    if (IsFolder(path)) {
        bundle->info = platform_internal::CopyBundleInfo(path);
        bundle->executable = FindExecutable(path, bundle->info);
    } else if (IsSystemFramework(path)) {
        bundle->info = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
        bundle->wholeProcess = true;
    } else {
        delete bundle;
        return nullptr;
    }
    return bundle;
}

CFBundleRef CFBundleGetMainBundle() {
    // The static initializer runs once even when several threads call at the same time, and all
    // callers share the one object. As with other "Get" results, they do not release it.
    static __CFBundle* main = [] {
        auto* bundle = new __CFBundle;
        const std::string executable = OwnExecutable();
        bundle->path = BundleOfExecutable(executable);
        bundle->info = platform_internal::CopyBundleInfo(bundle->path);
        bundle->executable = executable;
        bundle->wholeProcess = true;
        bundle->immortal = true;
        return bundle;
    }();
    return main;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    const __CFBundle* b = AsBundle(bundle);
    if (b == nullptr) return nullptr;
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(b->path.data()),
                                                   CFIndex(b->path.size()), 1);
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
    const __CFBundle* b = AsBundle(bundle);
    if (b == nullptr || b->executable.empty()) return nullptr;
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(b->executable.data()),
                                                   CFIndex(b->executable.size()), 0);
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
    const __CFBundle* b = AsBundle(bundle);
    return b == nullptr ? nullptr : b->info;
}

// The value is borrowed from the bundle's dictionary; retain it to keep it beyond the bundle.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
    const __CFBundle* b = AsBundle(bundle);
    return b == nullptr || key == nullptr ? nullptr : CFDictionaryGetValue(b->info, key);
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleIdentifier"));
    // A property list may hold any type under this key, so the cast needs the type check.
    return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<CFStringRef>(value) : nullptr;
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
    __CFBundle* b = AsBundle(bundle);
    if (b == nullptr) return 0;
    // Keeps two threads from both opening the executable, which would lose one of the handles.
    std::lock_guard<std::mutex> guard(b->loadLock);
    if (!b->loadTried) {
        // Set before the attempt, so a failure is remembered as well: later calls return 0 without
        // trying again.
        b->loadTried = true;
        if (b->wholeProcess) {
            b->handle = dlopen(nullptr, RTLD_NOW);
        } else if (!b->executable.empty()) {
            // RTLD_NOW makes unresolved functions fail here instead of at their first call.
            // RTLD_LOCAL keeps the bundle's symbols out of the lookups of other libraries.
            b->handle = dlopen(b->executable.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    return b->handle != nullptr ? 1 : 0;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
    const std::string name = TextOf(functionName);
    if (name.empty() || !CFBundleLoadExecutable(bundle)) return nullptr;
    __CFBundle* b = AsBundle(bundle);
    // The handle can be read without the lock: it is set at most once, before the successful load
    // call above returned.
    return b->wholeProcess ? dlsym(RTLD_DEFAULT, name.c_str()) : dlsym(b->handle, name.c_str());
}

namespace platform_internal {

CFMutableDictionaryRef CopyInfoPlist(const std::string& path) {
    std::string bytes;
    if (ReadRegularFile(path, kInfoLimit, &bytes) != RegularFileRead::Read) return nullptr;
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    // Mutable containers are requested because the result is handed out as a
    // CFMutableDictionaryRef; the setters ignore a dictionary that is not marked mutable.
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListMutableContainers, nullptr,
                                                          nullptr);
    CFRelease(data);
    if (list != nullptr && CFGetTypeID(list) == CFDictionaryGetTypeID()) {
        return static_cast<CFMutableDictionaryRef>(const_cast<void*>(list));
    }
    CFRelease(list);
    return nullptr;
}

CFMutableDictionaryRef CopyBundleInfo(const std::string& bundle) {
    for (const char* place : {"/Contents/Info.plist", "/Resources/Info.plist", "/Versions/Current/Resources/Info.plist",
                              "/Info.plist"}) {
        // A file that is missing, too large or malformed does not end the search; the next place
        // is tried. With none usable, the empty dictionary below keeps the result non-null, so
        // callers need no check.
        if (CFMutableDictionaryRef info = CopyInfoPlist(bundle + place)) return info;
    }
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

std::string BundleInfoText(CFDictionaryRef info, const char* key) {
    CFTypeRef value = CFDictionaryGetValue(info, CFStringMakeConstantString(key));
    const char* text = value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()
                           ? CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8)
                           : nullptr;
    return text != nullptr ? text : "";
}

std::string BundleExecutableName(CFDictionaryRef info) {
    const std::string name = BundleInfoText(info, "CFBundleExecutable");
    // The name is appended to folder paths, so it must stay a single component: "../Foo" gives ""
    // and does not lead out of the folder.
    if (name == "." || name == ".." || name.find('/') != std::string::npos) return "";
    return name;
}

std::string BundleExecutableName(const std::string& bundle) {
    CFMutableDictionaryRef info = CopyBundleInfo(bundle);
    // The text is copied into the string before the dictionary that owns it is released.
    std::string name = BundleExecutableName(info);
    CFRelease(info);
    return name;
}

}  // namespace platform_internal
