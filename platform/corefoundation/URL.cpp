/*
 * Makes file URLs from paths, takes them apart and turns them back into paths. Creation ends in
 * MakeURL, which stores a base folder, a relative part and a directory flag, and builds the URL
 * text once from them. An empty base means that the relative part is already a full path. Absolute
 * joins the two, and comparison, hashing and deriving new URLs all work on its result.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/corefoundation/Object.h"
#include "platform/files/Files.h"
#include "platform/common/PathText.h"

using namespace cf_internal;

namespace {

const __CFURL* AsURL(CFURLRef url) { return As<__CFURL>(url, kURLTypeID); }

// A lone "/" is kept, since the root has no shorter form.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Escapes byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". Slashes stay as separators; "%",
// "?" and "#" are escaped, as they have a meaning of their own in a URL.
std::string PercentEncoded(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           strchr("/-._~!$&'()*+,;=:@", c) != nullptr;
        // strchr also finds the terminator of its list, so a zero byte would count as plain
        // without the second test.
        if (plain && c != 0) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

CFStringRef StringOfPath(const std::string& path) {
    CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(path.data()), CFIndex(path.size()),
                                            kCFStringEncodingUTF8, 0);
    if (s == nullptr) {  // a path in no encoding: keep its bytes one to one
        s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(path.data()), CFIndex(path.size()),
                                    kCFStringEncodingISOLatin1, 0);
    }
    return s;
}

CFURLRef MakeURL(const std::string& base, const std::string& relative, bool directory) {
    auto* url = new __CFURL;
    url->base = base;
    url->relative = WithoutTrailingSlashes(relative);
    url->directory = directory || url->relative == "/";
    std::string text = "file://" + PercentEncoded(url->Absolute());
    if (url->directory && text.back() != '/') text += '/';
    url->string = StringOfPath(text);
    return url;
}

// Taken against the current directory when relative.
CFURLRef URLForPath(const std::string& path, bool directory) {
    // A zero byte would cut the path short in any system call that takes a C string.
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
    if (path[0] == '/') return MakeURL("", path, directory);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
    // The current directory is stored as the base now, so a later chdir does not change where the
    // URL points.
    return MakeURL(cwd, path, directory);
}

// Empty text stands for a wrong object or one without a UTF-8 form; the callers here reject an
// empty path or component, so both cases end in a null URL.
std::string TextOf(CFStringRef string) {
    const __CFString* s = As<__CFString>(string, kStringTypeID);
    return s == nullptr || !s->utf8Valid ? std::string() : s->utf8;
}

}  // namespace

std::string __CFURL::Absolute() const {
    if (base.empty()) return relative;
    return WithoutTrailingSlashes(base) + (base == "/" ? "" : "/") + relative;
}

__CFURL::~__CFURL() { CFRelease(string); }

// A base and relative part equal the same path given whole, but a folder URL differs from a file
// URL with the same path.
bool __CFURL::Equals(const Object& other) const {
    const auto& o = static_cast<const __CFURL&>(other);
    return Absolute() == o.Absolute() && directory == o.directory;
}

// Leaves the directory flag out. URLs that differ only in it share a hash, while equal ones still
// always agree.
CFHashCode __CFURL::Hash() const {
    const std::string path = Absolute();
    return HashBytes(path.data(), path.size());
}

CFTypeID CFURLGetTypeID() { return kURLTypeID; }

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) {
    if (buffer == nullptr || bufLen <= 0) return nullptr;
    return URLForPath(std::string(reinterpret_cast<const char*>(buffer), size_t(bufLen)), isDirectory != 0);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory) {
    if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    return URLForPath(TextOf(filePath), isDirectory != 0);
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef, const FSRef* fsRef) {
    if (fsRef == nullptr) return nullptr;
    UInt8 path[sizeof fsRef->hidden];
    if (FSRefMakePath(fsRef, path, sizeof path) != noErr) return nullptr;
    // The directory flag comes from the disk, so the item must exist; stat follows links, so a
    // link to a folder counts as one.
    struct stat info {};
    if (stat(reinterpret_cast<const char*>(path), &info) != 0) return nullptr;
    return URLForPath(reinterpret_cast<const char*>(path), S_ISDIR(info.st_mode));
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory) {
    const __CFURL* u = AsURL(url);
    const std::string component = TextOf(pathComponent);
    if (u == nullptr || component.empty()) return nullptr;
    // The new URL is built on the absolute path and has no base, so the original's split into base
    // and relative part is not carried over.
    const std::string folder = u->Absolute();
    return MakeURL("", folder + (folder == "/" ? "" : "/") + component, isDirectory != 0);
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) {
    const __CFURL* u = AsURL(url);
    if (u == nullptr) return nullptr;
    return MakeURL("", platform_internal::ParentOf(u->Absolute()), true);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer, CFIndex maxBufLen) {
    const __CFURL* u = AsURL(url);
    if (u == nullptr || buffer == nullptr || maxBufLen <= 0) return 0;
    const std::string path = resolveAgainstBase ? u->Absolute() : u->relative;
    // The path must fit with its terminator or nothing is written: "/tmp" needs 5 bytes.
    if (path.size() + 1 > size_t(maxBufLen)) return 0;
    memcpy(buffer, path.c_str(), path.size() + 1);
    return 1;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
    const __CFURL* u = AsURL(anURL);
    if (u == nullptr || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    // Gives the relative part alone, which is a full path only when the URL has no base.
    return StringOfPath(u->relative);
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
    const __CFURL* u = AsURL(url);
    if (u == nullptr) return nullptr;
    const std::string path = u->Absolute();
    return StringOfPath(path == "/" ? path : platform_internal::LastComponent(path));
}

// Borrowed from the URL and valid only while it lives; the Copy functions above return strings the
// caller must release.
CFStringRef CFURLGetString(CFURLRef anURL) {
    const __CFURL* u = AsURL(anURL);
    return u == nullptr ? nullptr : u->string;
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL) {
    const __CFURL* u = AsURL(anURL);
    return u != nullptr && u->directory ? 1 : 0;
}

Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef) {
    const __CFURL* u = AsURL(url);
    if (u == nullptr || fsRef == nullptr) return 0;
    // The temporary path lives until the end of the full expression, so its pointer holds for the
    // call.
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(u->Absolute().c_str()), fsRef, nullptr) == noErr ? 1 : 0;
}
