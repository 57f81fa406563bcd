/*
 * Writes down the contents of a bundle as a property list of three maps, and compares a bundle
 * with such a list. Both tasks share one path: CurrentEntries walks and describes the items,
 * hashes the files, and SealValue turns each entry into text. MakeResourceSeal stores these texts,
 * while CheckResourceSeal computes them again and compares. A change to SealValue or Excluded
 * therefore makes seals already written fail.
 */
#include "platform/security/ResourceSeal.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "platform/common/RegularFile.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/security/Security.h"

namespace fs = std::filesystem;

namespace codesign {
namespace {

// Limit of 64 MiB passed to the read of the seal file.
constexpr size_t kMaxSeal = 64u << 20;

// The values index kMapNames and the arrays of three maps, so both orders must stay the same.
enum class Kind { File, Link, Folder };

// An item of the bundle as the walk met it.
struct Entry {
    // Path from the bundle's root, which is also the key in the seal.
    std::string relative;
    Kind kind = Kind::File;
    std::string linkTarget;
    uint64_t size = 0;
    bool executable = false;
    // Filled in later by HashEntries, and for files only.
    Digest digest{};
};

typedef std::map<std::string, std::string> SealMap;
const char* const kMapNames[] = {"files", "links", "folders"};

// A relative target that, resolved from the link's folder, stays inside the bundle.
bool StaysInside(const std::string& relative, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    // Worked out on the text alone. From Contents/A/x, the target ../B gives Contents/B and
    // passes, while ../../../etc gives ../etc and is refused.
    fs::path resolved = (fs::path(relative).parent_path() / target).lexically_normal();
    return !resolved.empty() && *resolved.begin() != "..";
}

// The seal cannot hold its own hash, nor that of the signature made after it. Skipping the
// signature folder does not stop the walk from entering it, so an additional file in there is
// still listed.
bool Excluded(const std::string& relative, const std::string& executable) {
    return relative == kInfoPlist || relative == kResourceSeal || relative == kBundleSignature ||
           relative == kSignatureFolder || relative == executable;
}

// What the item at path is; false with a reason for anything no seal may hold.
bool DescribeEntry(const fs::path& path, Entry* entry, std::string* reason) {
    struct stat info;
    // lstat describes a link itself, where stat would report on its target and hide the link.
    if (lstat(path.c_str(), &info) != 0) {
        *reason = "cannot read " + entry->relative;
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        entry->kind = Kind::Folder;
        return true;
    }
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        entry->kind = Kind::Link;
        entry->linkTarget = fs::read_symlink(path, error).string();
        if (!error && StaysInside(entry->relative, entry->linkTarget)) return true;
        *reason = "a link that leads out of the bundle: " + entry->relative;
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *reason = "not a regular file, folder or link: " + entry->relative;
        return false;
    }
    if (info.st_mode & (S_ISUID | S_ISGID)) {
        *reason = "a setuid or setgid file: " + entry->relative;
        return false;
    }
    // Another name for the same file may lie outside the bundle, and a write through it would
    // change the contents. Folders have returned earlier, as their link count is normally above
    // one.
    if (info.st_nlink > 1) {
        *reason = "a file with several hard links: " + entry->relative;
        return false;
    }
    entry->size = uint64_t(info.st_size);
    // One execute bit is enough, whether for owner, group or others.
    entry->executable = (info.st_mode & 0111) != 0;
    return true;
}

// Every item of the bundle but those the code directory covers, sorted by path.
bool ListResources(const Layout& layout, std::vector<Entry>* entries, std::string* reason) {
    const std::string executable = fs::path(layout.executable).lexically_relative(layout.root).string();
    std::error_code error;
    // Without options the iterator does not enter linked folders, and a folder it may not read is
    // an error instead of being skipped silently.
    fs::recursive_directory_iterator it(layout.root, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
        Entry entry;
        entry.relative = it->path().lexically_relative(layout.root).string();
        if (Excluded(entry.relative, executable)) continue;
        if (!DescribeEntry(it->path(), &entry, reason)) return false;
        entries->push_back(std::move(entry));
    }
    // A failed increment also ends the loop, so this test tells a broken walk from a complete one.
    if (error) {
        *reason = "cannot read the bundle: " + error.message();
        return false;
    }
    // Directory order is not fixed; sorting makes the check report the same first problem each
    // time.
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
    return true;
}

// Hashes the regular files of the list on a few threads; false when one
// cannot be read.
bool HashEntries(const std::string& root, std::vector<Entry>* entries) {
    // hardware_concurrency may return 0, hence the minimum of 1. With 8 cores the cap gives 4
    // workers: three threads and the calling one.
    const size_t workers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        // The atomic counter hands each index to one worker, so entries are written without a
        // lock. After a failure the workers stop at their next turn.
        for (size_t i; !failed && (i = next++) < entries->size();) {
            Entry& entry = (*entries)[i];
            if (entry.kind == Kind::File && !HashFile(root + "/" + entry.relative, &entry.digest)) failed = true;
        }
    };
    std::vector<std::thread> threads;
    // Up to 64 entries the calling thread does all the work alone.
    for (size_t i = 1; i < workers && entries->size() > 64; ++i) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    return !failed;
}

// The seal's value for an entry.
std::string SealValue(const Entry& entry) {
    // An executable file of 120 bytes gives its 64 hex digits followed by " 120 x". A folder has
    // no contents of its own to record, so its presence under the right kind is what counts.
    switch (entry.kind) {
        case Kind::File: return Hex(entry.digest) + " " + std::to_string(entry.size) + (entry.executable ? " x" : " -");
        case Kind::Link: return entry.linkTarget;
        case Kind::Folder: return "";
    }
    return "";
}

CFStringRef MakeString(const std::string& text) { return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8); }

std::string StringValue(CFTypeRef value) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::string("\x01");  // never a sealed value
    const char* text = CFStringGetCStringPtr(CFStringRef(value), kCFStringEncodingUTF8);
    return text ? text : "\x01";
}

// The seal's three maps; false when it is not the seal's shape.
bool ParseSeal(const std::string& bytes, SealMap maps[3]) {
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    bool ok = list && CFGetTypeID(list) == CFDictionaryGetTypeID();
    for (int m = 0; ok && m < 3; ++m) {
        CFStringRef name = MakeString(kMapNames[m]);
        CFTypeRef map = CFDictionaryGetValue(CFDictionaryRef(list), name);
        CFRelease(name);
        if (!map || CFGetTypeID(map) != CFDictionaryGetTypeID()) {
            ok = false;
            break;
        }
        CFIndex count = CFDictionaryGetCount(CFDictionaryRef(map));
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(CFDictionaryRef(map), keys.data(), values.data());
        for (CFIndex i = 0; i < count; ++i) maps[m][StringValue(keys[size_t(i)])] = StringValue(values[size_t(i)]);
    }
    if (list) CFRelease(list);
    return ok;
}

// False when either text is not valid UTF-8 (a property list cannot hold it).
bool SetString(CFMutableDictionaryRef map, const std::string& key, const std::string& value) {
    CFStringRef k = MakeString(key), v = MakeString(value);
    // The dictionary retains what it stores, so both strings are released here whether or not they
    // were added.
    if (k && v) CFDictionarySetValue(map, k, v);
    if (k) CFRelease(k);
    if (v) CFRelease(v);
    return k && v;
}

// The entries of the bundle as they are now, hashed.
bool CurrentEntries(const Layout& layout, std::vector<Entry>* entries, std::string* reason) {
    if (!ListResources(layout, entries, reason)) return false;
    if (HashEntries(layout.root, entries)) return true;
    *reason = "cannot read a file of the bundle";
    return false;
}

}  // namespace

bool MakeResourceSeal(const Layout& layout, std::string* seal, std::string* reason) {
    std::vector<Entry> entries;
    if (!CurrentEntries(layout, &entries, reason)) return false;
    CFMutableDictionaryRef maps[3];
    for (auto& map : maps) {
        map = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    }
    bool named = true;
    // SetString stands before "&& named", so it runs for every entry while one failure keeps named
    // false to the end.
    for (const Entry& entry : entries) named = SetString(maps[int(entry.kind)], entry.relative, SealValue(entry)) && named;
    const void* keys[] = {CFSTR("files"), CFSTR("links"), CFSTR("folders")};
    const void* values[] = {maps[0], maps[1], maps[2]};
    CFDictionaryRef root = CFDictionaryCreate(nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    CFDataRef data = named ? CFPropertyListCreateData(nullptr, root, kCFPropertyListXMLFormat_v1_0, 0, nullptr) : nullptr;
    // The root dictionary keeps its own references to the maps, so these can go even though it was
    // built from them.
    for (auto& map : maps) CFRelease(map);
    CFRelease(root);
    if (!data) {
        *reason = "a file or link name of the bundle is not valid UTF-8";
        return false;
    }
    seal->assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), size_t(CFDataGetLength(data)));
    CFRelease(data);
    return true;
}

OSStatus CheckResourceSeal(const Layout& layout, std::string* reason) {
    std::string bytes;
    SealMap sealed[3];
    if (platform_internal::ReadRegularFile(layout.root + "/" + kResourceSeal, kMaxSeal, &bytes) !=
            platform_internal::RegularFileRead::Read ||
        !ParseSeal(bytes, sealed)) {
        *reason = "the resource seal is missing or damaged";
        return errSecCSBadResource;
    }
    std::vector<Entry> entries;
    if (!CurrentEntries(layout, &entries, reason)) return errSecCSBadResource;
    size_t count = 0;
    for (const Entry& entry : entries) {
        // The lookup uses the map of the item's present kind, so a file replaced by a link is
        // reported as not in the seal.
        const SealMap& map = sealed[int(entry.kind)];
        auto found = map.find(entry.relative);
        if (found == map.end()) {
            *reason = "not in the seal: " + entry.relative;
            return errSecCSBadResource;
        }
        if (found->second != SealValue(entry)) {
            *reason = "changed since signing: " + entry.relative;
            return errSecCSBadResource;
        }
        ++count;
    }
    // Every walked item was found and paths do not repeat, so only a missing item can make the
    // totals differ: 5 sealed and 4 walked means one is gone.
    if (count != sealed[0].size() + sealed[1].size() + sealed[2].size()) {
        *reason = "a sealed item is missing";
        return errSecCSBadResource;
    }
    return errSecSuccess;
}

}  // namespace codesign
