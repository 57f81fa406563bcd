#include "platform/preferences/Preferences.h"

#include "platform/common/FileOps.h"
#include "platform/common/RegularFile.h"
#include "platform/common/SystemCalls.h"
#include "platform/common/UserFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

const CFStringRef kCFPreferencesCurrentApplication = CFSTR("kCFPreferencesCurrentApplication");
const CFStringRef kCFPreferencesCurrentUser = CFSTR("kCFPreferencesCurrentUser");
const CFStringRef kCFPreferencesAnyHost = CFSTR("kCFPreferencesAnyHost");

namespace {

constexpr size_t kFileLimit = 64 * 1024 * 1024;  // far beyond any preferences; a bound for hostile files

// A change that is not yet in the file: a null value removes the key.
struct Change {
    CFStringRef key;
    CFPropertyListRef value;
};

// What was last read from a file, and how the file looked then.
struct Cached {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;
    CFDictionaryRef values = nullptr;
};

struct Store {
    std::mutex lock;
    std::map<std::string, std::vector<Change>> pending;  // by file path
    std::map<std::string, Cached> cache;
};

Store& TheStore() {
    static Store* store = new Store;  // never destroyed: calls during exit stay safe
    return *store;
}

std::string TextOf(CFStringRef string) {
    if (string == nullptr || CFGetTypeID(string) != CFStringGetTypeID()) return "";
    const char* text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
    return text != nullptr ? text : "";
}

std::string CurrentApplicationID() {
    const std::string identifier = TextOf(CFBundleGetIdentifier(CFBundleGetMainBundle()));
    if (!identifier.empty()) return identifier;
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    const std::string executable(path, size_t(n));
    return executable.substr(executable.rfind('/') + 1);
}

std::string PreferencesFolder() { return platform_internal::XdgFolder("XDG_CONFIG_HOME", ".config"); }

// The file of an application id, or "" when the id names none: the id becomes
// a file name, so it may not climb out of the folder or hide in a subfolder.
std::string PreferencesPath(CFStringRef applicationID) {
    std::string id = CFEqual(applicationID, kCFPreferencesCurrentApplication) ? CurrentApplicationID()
                                                                              : TextOf(applicationID);
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos || id.size() > 200) return "";
    const std::string folder = PreferencesFolder();
    return folder.empty() ? "" : folder + "/" + id + ".plist";
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

CFMutableDictionaryRef EmptyValues() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

enum class ReadResult { Read, Missing, Damaged, Unreadable };

// The file's dictionary (a new reference), how the file looked and its format.
ReadResult ReadFile(const std::string& path, CFMutableDictionaryRef* values, struct stat* info,
                    CFPropertyListFormat* format = nullptr) {
    *values = nullptr;
    std::string bytes;
    const platform_internal::RegularFileRead outcome = platform_internal::ReadRegularFile(path, kFileLimit, &bytes, info);
    if (outcome == platform_internal::RegularFileRead::Missing) return ReadResult::Missing;
    if (outcome != platform_internal::RegularFileRead::Read) return ReadResult::Unreadable;
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListMutableContainers, format,
                                                          nullptr);
    CFRelease(data);
    if (list == nullptr || CFGetTypeID(list) != CFDictionaryGetTypeID()) {
        CFRelease(list);
        return ReadResult::Damaged;
    }
    *values = static_cast<CFMutableDictionaryRef>(const_cast<void*>(list));
    return ReadResult::Read;
}

// Holds the advisory lock of one preferences file while it lives.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        const std::string lockPath = FolderOf(path) + "/." + NameOf(path) + ".lock";
        fd_ = platform_sys::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            int locked;
            while ((locked = platform_sys::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (locked != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);  // closing drops the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Renames a damaged file to ".damaged" (then ".damaged-2", ...), never over an
// earlier one (caller holds the file lock); false when it stays where it is.
bool MoveAside(const std::string& path) {
    int err = EEXIST;
    for (int n = 1; n < 1000 && err == EEXIST; ++n) {
        const std::string aside = path + (n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n));
        err = platform_internal::RenameNoReplace(path, aside);
        if (err == 0) {
            fprintf(stderr, "preferences: %s could not be read and was moved to %s\n", path.c_str(), aside.c_str());
            return true;
        }
    }
    fprintf(stderr, "preferences: %s could not be read and could not be moved aside (%s)\n", path.c_str(),
            strerror(err));
    return false;
}

bool SameFile(const Cached& cached, const struct stat& info) {
    return cached.values != nullptr && cached.device == info.st_dev && cached.inode == info.st_ino &&
           cached.size == info.st_size && cached.modified.tv_sec == info.st_mtim.tv_sec &&
           cached.modified.tv_nsec == info.st_mtim.tv_nsec;
}

void Remember(Store& store, const std::string& path, CFDictionaryRef values, const struct stat& info) {
    Cached& cached = store.cache[path];
    CFRetain(values);
    CFRelease(cached.values);
    cached = Cached{info.st_dev, info.st_ino, info.st_mtim, info.st_size, values};
}

void Forget(Store& store, const std::string& path) {
    auto found = store.cache.find(path);
    if (found == store.cache.end()) return;
    CFRelease(found->second.values);
    store.cache.erase(found);
}

// The values in the file now (a new reference; empty when there are none).
// A damaged file is moved aside under the lock, unless a writer replaced it meanwhile.
CFDictionaryRef CurrentValues(Store& store, const std::string& path) {
    struct stat info {};
    if (platform_sys::stat(path.c_str(), &info) == 0) {
        auto found = store.cache.find(path);
        if (found != store.cache.end() && SameFile(found->second, info)) {
            return static_cast<CFDictionaryRef>(CFRetain(found->second.values));
        }
    }
    CFMutableDictionaryRef values = nullptr;
    ReadResult result = ReadFile(path, &values, &info);
    if (result == ReadResult::Damaged) {
        FileLock lock(path);
        result = ReadFile(path, &values, &info);
        if (result == ReadResult::Damaged && lock.Held()) MoveAside(path);
    }
    if (result != ReadResult::Read) {
        Forget(store, path);
        return EmptyValues();
    }
    Remember(store, path, values, info);
    return values;
}

void ApplyChanges(CFMutableDictionaryRef values, const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        if (change.value != nullptr) {
            CFDictionarySetValue(values, change.key, change.value);
        } else {
            CFDictionaryRemoveValue(values, change.key);
        }
    }
}

// Temporary files of a preference file: "." + its name + "." + six letters
// or digits. Nothing else has that form: an id's own file ends in ".plist".
constexpr size_t kTemporaryTail = 6;
const char kTemporaryLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsTemporaryOf(const std::string& name, const std::string& file) {
    const std::string prefix = "." + file + ".";
    if (name.size() != prefix.size() + kTemporaryTail || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of(kTemporaryLetters, prefix.size()) == std::string::npos;
}

// A writer that was killed leaves its temporary file; the caller holds the
// lock, so no writer is at work and every temporary there is such a one.
void RemoveDeadTemporaries(const std::string& path) {
    DIR* dir = opendir(FolderOf(path).c_str());
    if (dir == nullptr) return;
    std::vector<std::string> dead;
    while (dirent* entry = readdir(dir)) {
        if (IsTemporaryOf(entry->d_name, NameOf(path))) dead.push_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : dead) platform_sys::unlink((FolderOf(path) + "/" + name).c_str());
}

// Where a write of path goes: the file itself, or for a symbolic link the
// file it names, so that the link stays. "" for a link that names nothing.
std::string WriteTarget(const std::string& path) {
    struct stat info {};
    if (platform_sys::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The permission bits the file has (0600 for a new one); false when they
// cannot be learnt.
bool ModeOf(const std::string& path, mode_t* mode) {
    struct stat old {};
    *mode = 0600;
    if (platform_sys::stat(path.c_str(), &old) != 0) return errno == ENOENT;
    *mode = old.st_mode & 07777;
    return true;
}

// Puts values in place of the file at path (for a link, the file it names),
// whole, with the file's permission bits (private to the user for a new
// one), and so that a crash leaves the old file or the new one.
bool ReplaceFile(const std::string& named, CFDictionaryRef values, CFPropertyListFormat format) {
    const std::string path = WriteTarget(named);
    mode_t mode = 0600;
    if (path.empty() || !ModeOf(path, &mode)) return false;
    CFDataRef data = CFPropertyListCreateData(nullptr, values, format, 0, nullptr);
    if (data == nullptr) return false;
    const bool written = platform_internal::ReplaceFile(path, FolderOf(path) + "/." + NameOf(path) + ".XXXXXX", mode,
                                                        platform_internal::Flush::FileAndFolder,
                                                        CFDataGetBytePtr(data), size_t(CFDataGetLength(data)));
    CFRelease(data);
    return written;
}

// Puts the pending changes of path into the file; false leaves the old file as it was.
bool WritePending(Store& store, const std::string& path) {
    auto pending = store.pending.find(path);
    if (pending == store.pending.end() || pending->second.empty()) return true;
    if (platform_internal::MakeFolders(FolderOf(path), 0700) != 0) return false;
    FileLock lock(path);
    if (!lock.Held()) return false;
    RemoveDeadTemporaries(path);
    CFMutableDictionaryRef values = nullptr;
    struct stat info {};
    // A file keeps its format (a binary list stays binary); a new one is XML.
    CFPropertyListFormat format = kCFPropertyListXMLFormat_v1_0;
    const ReadResult result = ReadFile(path, &values, &info, &format);
    if (result != ReadResult::Read) format = kCFPropertyListXMLFormat_v1_0;
    // Never replace what could not be read, nor a damaged file still in place.
    if (result == ReadResult::Unreadable) return false;
    if (result == ReadResult::Damaged && !MoveAside(path)) return false;
    if (values == nullptr) values = EmptyValues();
    ApplyChanges(values, pending->second);
    const bool replaced = ReplaceFile(path, values, format);
    if (replaced) {
        for (const Change& change : pending->second) {
            CFRelease(change.key);
            CFRelease(change.value);
        }
        store.pending.erase(pending);
        if (platform_sys::stat(path.c_str(), &info) == 0) Remember(store, path, values, info);
    }
    CFRelease(values);
    return replaced;
}

// A key and value the file can hold (a null value, a removal, needs only the
// key): one that cannot be written would hold back every later change of the id.
bool Storable(CFStringRef key, CFPropertyListRef value) {
    const void* keys[] = {key};
    const void* values[] = {value != nullptr ? value : kCFBooleanTrue};
    CFDictionaryRef entry =
        CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDataRef data = CFPropertyListCreateData(nullptr, entry, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFRelease(entry);
    CFRelease(data);
    return data != nullptr;
}

}  // namespace

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
    if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) return nullptr;
    const std::string path = PreferencesPath(applicationID);
    if (path.empty()) return nullptr;
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    const void* found = nullptr;
    auto pending = store.pending.find(path);
    if (pending != store.pending.end()) {
        for (auto change = pending->second.rbegin(); change != pending->second.rend(); ++change) {
            if (CFEqual(change->key, key)) return CFRetain(change->value);
        }
    }
    CFDictionaryRef values = CurrentValues(store, path);
    found = CFDictionaryGetValue(values, key);
    CFRetain(found);
    CFRelease(values);
    return found;
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
    if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) return;
    if (!Storable(key, value)) return;
    const std::string path = PreferencesPath(applicationID);
    if (path.empty()) return;
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    store.pending[path].push_back(Change{CFStringCreateCopy(nullptr, key), CFRetain(value)});
    WritePending(store, path);
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
    const std::string path = PreferencesPath(applicationID);
    if (path.empty()) return 0;
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    const bool written = WritePending(store, path);
    Forget(store, path);
    return written ? 1 : 0;
}

CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef, CFStringRef) {
    const std::string path = PreferencesPath(applicationID);
    if (path.empty()) return nullptr;
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    CFDictionaryRef stored = CurrentValues(store, path);
    CFMutableDictionaryRef values = CFDictionaryCreateMutableCopy(nullptr, 0, stored);
    CFRelease(stored);
    auto pending = store.pending.find(path);
    if (pending != store.pending.end()) ApplyChanges(values, pending->second);
    const CFIndex count = CFDictionaryGetCount(values);
    std::vector<const void*> keys(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(values, keys.data(), nullptr);
    CFArrayRef list = count == 0 ? nullptr : CFArrayCreate(nullptr, keys.data(), count, &kCFTypeArrayCallBacks);
    CFRelease(values);
    return list;
}
