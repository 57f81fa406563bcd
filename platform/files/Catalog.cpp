/*
 * Translates between POSIX paths and the volume numbers, directory IDs and FSSpecs of the Mac file
 * calls, and lists folders. Volumes are known by device and folders by device and inode, in tables
 * that last as long as the process. A path becomes a spec by registering its parent folder; a spec
 * becomes a path by looking up the stored one and checking on disk that the same folder is still
 * there. Listings have a cache of their own, with its own lock, keyed by the folder's state.
 * Functions ending in Locked expect the caller to hold the tables' lock.
 */
#include "platform/files/Catalog.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

namespace files_internal {
namespace {

constexpr int64_t kMacEpochOffset = 2082844800;  // 1904-01-01 to 1970-01-01
constexpr SInt32 kFirstFreeID = 16;              // IDs below are the root's and reserved

// Device and inode identify the folder. The path is only where it was last seen, and has to be
// checked before use.
struct Directory {
    dev_t device;
    ino_t inode;
    std::string path;
};

// The folder is the path with which the device was first met, which need not be its mount point.
struct Volume {
    dev_t device;
    std::string folder;
};

// Never destroyed, so that calls from other threads during exit stay safe.
struct Tables {
    // Guards all the fields below and is not recursive: code holding it must not call a function
    // that takes it, such as DirectoryID.
    std::mutex lock;
    std::vector<Volume> volumes;                       // index i is volume -(i + 1)
    std::map<SInt32, Directory> directories;           // by ID
    // The way back from a folder to its ID; changed together with directories.
    std::map<std::pair<dev_t, ino_t>, SInt32> idByNode;
    SInt32 nextID = kFirstFreeID;
};

Tables& TheTables() {
    static Tables* tables = new Tables;
    return *tables;
}

// Finds the device's number or adds the device. The first gets -1, the second -2, and since none
// is removed the numbers stay valid. The limit keeps them within a signed 16-bit number; 0 means
// the table is full.
FSVolumeRefNum VolumeLocked(Tables& t, dev_t device, const std::string& path) {
    for (size_t i = 0; i < t.volumes.size(); ++i) {
        if (t.volumes[i].device == device) return FSVolumeRefNum(-SInt32(i + 1));
    }
    if (t.volumes.size() >= 32000) return 0;
    t.volumes.push_back(Volume{device, path});
    return FSVolumeRefNum(-SInt32(t.volumes.size()));
}

// Returns the same ID for the same folder under any path, and 0 once the IDs run out. The first
// folder other than "/" gets 16, the next 17.
SInt32 DirectoryIDLocked(Tables& t, const struct stat& info, const std::string& path) {
    const auto node = std::make_pair(info.st_dev, info.st_ino);
    // The root's ID is fixed, so its entry is simply written anew each time and not looked up.
    if (path == "/") {
        t.directories[kRootDirectoryID] = Directory{info.st_dev, info.st_ino, path};
        t.idByNode[node] = kRootDirectoryID;
        return kRootDirectoryID;
    }
    auto found = t.idByNode.find(node);
    if (found != t.idByNode.end()) {
        t.directories[found->second].path = path;  // it may have moved since
        return found->second;
    }
    if (t.nextID == INT32_MAX) return 0;
    const SInt32 id = t.nextID++;
    t.directories[id] = Directory{info.st_dev, info.st_ino, path};
    t.idByNode[node] = id;
    return id;
}

OSErr CurrentDirectory(std::string* path) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) return ErrnoToOSErr(errno);
    *path = buffer;
    return noErr;
}

// "a.rsrc" is a sidecar only when "a" is in the list too; alone it is an ordinary file, and so is
// a file named just ".rsrc". The list must be sorted, as the search is binary.
bool IsSidecarOf(const std::vector<std::string>& sorted, const std::string& name) {
    static const std::string suffix = ".rsrc";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    return std::binary_search(sorted.begin(), sorted.end(), name.substr(0, name.size() - suffix.size()));
}

// What tells one state of a folder's entry list from another: any entry
// made, removed or renamed moves the folder's modification and change times.
struct FolderStamp {
    dev_t device;
    ino_t inode;
    timespec modified;
    timespec changed;
    off_t size;
    nlink_t links;
    bool operator==(const FolderStamp& other) const {
        return device == other.device && inode == other.inode && SameTime(modified, other.modified) &&
               SameTime(changed, other.changed) && size == other.size && links == other.links;
    }
    static bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

FolderStamp StampOf(const struct stat& info) {
    return FolderStamp{info.st_dev, info.st_ino, info.st_mtim, info.st_ctim, info.st_size, info.st_nlink};
}

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A stamp read at `now` tells every later change apart only when its times
// lie further back than the file system's time step: a change within the same
// step would keep them. Times in whole seconds come from a file system with
// steps of one or two seconds; finer ones lag the clock by at most a tick.
bool StampIsSettled(const FolderStamp& stamp, const timespec& now) {
    const int64_t latest = std::max(Nanoseconds(stamp.modified), Nanoseconds(stamp.changed));
    const bool wholeSeconds = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0;
    // Times of exactly 100 s need a reading later than 102 s. With a fraction in either time, more
    // than 50 ms is enough. A time ahead of the clock gives a negative distance and never counts
    // as settled.
    const int64_t step = wholeSeconds ? 2000000000 : 50000000;
    return Nanoseconds(now) - latest > step;
}

// The last few folders listed, so that a walk by index, also one that goes
// down into subfolders and back, lists each folder once and not once a call.
constexpr size_t kKeptListings = 8;

// One folder's names as they were in the state the stamp records; the names hold good only while a
// new stamp is equal to it.
struct Listing {
    FolderStamp stamp;
    FolderNames names;
    // The value of the counter in Listings when this entry was last stored or found; the smallest
    // one is replaced first.
    uint64_t lastUse;
};

struct Listings {
    std::mutex lock;
    std::vector<Listing> kept;
    uint64_t uses = 0;
};

Listings& TheListings() {
    static Listings* listings = new Listings;  // never destroyed, like the tables
    return *listings;
}

// Compares the whole stamp, so a changed folder misses. The names come back as a shared pointer to
// constant data and stay valid for the caller after the entry is replaced.
FolderNames CachedListing(const FolderStamp& stamp) {
    Listings& l = TheListings();
    std::lock_guard<std::mutex> guard(l.lock);
    for (Listing& listing : l.kept) {
        if (listing.stamp == stamp) {
            listing.lastUse = ++l.uses;
            return listing.names;
        }
    }
    return nullptr;
}

void KeepListing(const FolderStamp& stamp, const FolderNames& names) {
    Listings& l = TheListings();
    std::lock_guard<std::mutex> guard(l.lock);
    Listing fresh{stamp, names, ++l.uses};
    for (Listing& listing : l.kept) {
        // Compares only the folder's identity, not its times, so a new state replaces the old one
        // and a folder never takes up two places.
        if (listing.stamp.device == stamp.device && listing.stamp.inode == stamp.inode) {
            listing = std::move(fresh);
            return;
        }
    }
    if (l.kept.size() < kKeptListings) {
        l.kept.push_back(std::move(fresh));
        return;
    }
    auto oldest = std::min_element(l.kept.begin(), l.kept.end(),
                                   [](const Listing& a, const Listing& b) { return a.lastUse < b.lastUse; });
    *oldest = std::move(fresh);
}

// Every name but "." and "..", and the folder's state after the reading.
// errno-mapped failure.
bool ReadFolder(const std::string& path, std::vector<std::string>* names, struct stat* after) {
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) return false;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    while (dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) names->emplace_back(name);
    }
    int err = errno;
    // Asks the open folder and not its path, so the state belongs to what was read even if the
    // path now leads elsewhere.
    if (err == 0 && fstat(dirfd(folder), after) != 0) err = errno;
    closedir(folder);
    // closedir may change errno, so the earlier error is put back for the caller.
    errno = err;
    return err == 0;
}

// Resource forks are part of their files, not entries of their own; a name
// no FSSpec can hold would come out cut, naming another item or none.
FolderListing NamesAnFSSpecCanHold(std::vector<std::string> names) {
    // Both binary searches below rely on this order, and it gives callers that walk by index a
    // fixed sequence.
    std::sort(names.begin(), names.end());
    FolderListing listing;
    listing.names.reserve(names.size());
    for (const std::string& name : names) {
        // Tested against the full list and not the filtered one. From "a", "a.rsrc" and "b" come
        // the names "a" and "b", with forked true and false; the two vectors must stay equal in
        // length.
        if (IsSidecarOf(names, name) || name.size() > kMaxNameLength) continue;
        listing.names.push_back(name);
        listing.forked.push_back(std::binary_search(names.begin(), names.end(), name + ".rsrc"));
    }
    return listing;
}

}  // namespace

// EACCES is the one case the caller chooses, as the right answer depends on what was being tried.
// ENOENT is reported as a missing file; callers that were looking for a folder change it to
// dirNFErr themselves.
OSErr ErrnoToOSErr(int err, OSErr accessCode) {
    switch (err) {
    case 0: return noErr;
    case ENOENT: return fnfErr;
    case ENOTDIR: return dirNFErr;
    case EEXIST: return dupFNErr;
    case ENOTEMPTY: return fBsyErr;
    case EBUSY: return fBsyErr;
    case EACCES: return accessCode;
    case EPERM: return permErr;
    case EROFS: return wPrErr;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return dskFulErr;
    case ENAMETOOLONG:
    case EINVAL: return bdNamErr;
    case ELOOP: return fnfErr;
    case ENOMEM: return memFullErr;
    case EMFILE:
    case ENFILE: return tmfoErr;
    case EISDIR: return notAFileErr;
    case ENODEV:
    case ENXIO: return nsvErr;
    default: return ioErr;
    }
}

FSVolumeRefNum VolumeForDevice(dev_t device, const std::string& path) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    return VolumeLocked(t, device, path);
}

// Volume 0 means the one the current directory is on. Either output pointer may be null.
bool VolumeFolder(FSVolumeRefNum vRefNum, std::string* folder, dev_t* device) {
    if (vRefNum == 0) {
        std::string cwd;
        struct stat info {};
        if (CurrentDirectory(&cwd) != noErr || stat(cwd.c_str(), &info) != 0) return false;
        // Takes the tables' lock itself, so this has to happen before the guard below.
        vRefNum = VolumeForDevice(info.st_dev, cwd);
    }
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    // Turns -1 into index 0 and -3 into index 2. The next line rejects zero and positive numbers
    // before the index is used, which also covers the 0 of a full volume table.
    const SInt32 index = -SInt32(vRefNum) - 1;
    if (vRefNum >= 0 || index >= SInt32(t.volumes.size())) return false;
    if (folder != nullptr) *folder = t.volumes[size_t(index)].folder;
    if (device != nullptr) *device = t.volumes[size_t(index)].device;
    return true;
}

// Counts from 1; the 0 given beyond the last volume can end a walk.
FSVolumeRefNum VolumeAtIndex(int index) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (index < 1 || size_t(index) > t.volumes.size()) return 0;
    return FSVolumeRefNum(-index);
}

// Registers the volume along with the folder, so the device has a number by the time its ID is
// handed out. The path is stored as given and must be absolute, or it would change meaning with
// the current directory.
SInt32 DirectoryID(const struct stat& info, const std::string& canonicalPath) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    VolumeLocked(t, info.st_dev, canonicalPath);
    return DirectoryIDLocked(t, info, canonicalPath);
}

// Answers from the table alone, without checking the disk; on false the outputs are untouched.
bool DirectoryNode(SInt32 dirID, dev_t* device, ino_t* inode) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto entry = t.directories.find(dirID);
    if (entry == t.directories.end()) return false;
    *device = entry->second.device;
    *inode = entry->second.inode;
    return true;
}

OSErr DirectoryPath(FSVolumeRefNum vRefNum, SInt32 dirID, std::string* path) {
    struct stat info {};
    return DirectoryPath(vRefNum, dirID, path, &info);
}

// Directory 0 means the volume's stored folder, or the current directory when the volume is 0 too.
// Any other ID is looked up and then checked against the disk. The outputs are written only on
// success.
OSErr DirectoryPath(FSVolumeRefNum vRefNum, SInt32 dirID, std::string* path, struct stat* folderInfo) {
    std::string found;
    dev_t volumeDevice = 0;
    if (vRefNum != 0 && !VolumeFolder(vRefNum, &found, &volumeDevice)) return nsvErr;
    if (dirID == 0) {
        if (vRefNum == 0) {
            const OSErr err = CurrentDirectory(&found);
            if (err != noErr) return err;
        }
    } else {
        Tables& t = TheTables();
        std::lock_guard<std::mutex> guard(t.lock);
        // Lets the root's ID work before anything has registered "/".
        if (dirID == kRootDirectoryID && t.directories.count(dirID) == 0) {
            found = "/";
        } else {
            auto entry = t.directories.find(dirID);
            if (entry == t.directories.end()) return dirNFErr;
            found = entry->second.path;
        }
    }
    struct stat info {};
    if (stat(found.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return dirNFErr;
    // IDs are unique in the process, so one names its folder whatever volume
    // comes with it: a walk keeps the volume of the folder above a mount point.
    // Only "/" (ID 2) must lie on the volume asked for.
    if (vRefNum != 0 && dirID == kRootDirectoryID && info.st_dev != volumeDevice) return dirNFErr;
    // Say ID 16 was "/a", which was renamed and replaced by a new "/a". The new folder's node gets
    // another ID, 17 perhaps, and the mismatch shows that 16 is no longer there. This takes the
    // tables' lock again, so the guard above must be gone by now.
    if (dirID != 0 && DirectoryID(info, found) != dirID) return dirNFErr;  // moved or replaced
    *path = found;
    *folderInfo = info;
    return noErr;
}

// Reads a length byte and that many characters: 3, 'a', 'b', 'c' gives "abc". A null name gives
// empty text and no error, which SpecPath takes to mean the folder itself.
OSErr NameFromPascal(ConstStr255Param name, std::string* text) {
    text->clear();
    if (name == nullptr) return noErr;
    const size_t length = name[0];
    if (length > kMaxNameLength) return bdNamErr;
    text->assign(reinterpret_cast<const char*>(name + 1), length);
    // A slash would make one name reach through several folders, and a zero byte would cut the
    // path short. The dot names below would lead to the folder itself or out of it.
    if (text->find('/') != std::string::npos || text->find('\0') != std::string::npos) return bdNamErr;
    if (*text == "." || *text == "..") return bdNamErr;
    return noErr;
}

// Capacity counts the length byte: with 64, a text of 70 bytes is cut to 63. It must be from 1 to
// 256, so that the subtraction does not wrap and the length fits its byte.
void PascalFromText(const std::string& text, unsigned char* out, size_t capacity) {
    const size_t length = std::min(text.size(), capacity - 1);
    out[0] = static_cast<unsigned char>(length);
    memcpy(out + 1, text.data(), length);
}

// Only the folder has to exist; the item named may be missing, so a spec can stand for a file yet
// to be made.
OSErr SpecPath(const FSSpec* spec, std::string* path) {
    if (spec == nullptr) return paramErr;
    std::string name;
    OSErr err = NameFromPascal(spec->name, &name);
    if (err != noErr) return err;
    // The root has no parent folder, so it is written as this parent ID with an empty name.
    // Nothing else lies there.
    if (spec->parID == kRootParentID) {
        if (!name.empty()) return fnfErr;
        *path = "/";
        return noErr;
    }
    std::string folder;
    err = DirectoryPath(spec->vRefNum, spec->parID, &folder);
    if (err != noErr) return err;
    *path = name.empty() ? folder : JoinPath(folder, name);
    return noErr;
}

// The reverse of SpecPath. It needs a canonical path, since the last component is taken as the
// name; the item itself is not looked at and may be missing.
OSErr SpecForPath(const std::string& canonicalPath, FSSpec* spec) {
    struct stat info {};
    if (canonicalPath == "/") {
        if (stat("/", &info) != 0) return ErrnoToOSErr(errno);
        spec->vRefNum = VolumeForDevice(info.st_dev, "/");
        spec->parID = kRootParentID;
        spec->name[0] = 0;
        return noErr;
    }
    const std::string name = LastComponent(canonicalPath);
    // Refused and not cut, because a shortened name would point to another item.
    if (name.size() > kMaxNameLength) return bdNamErr;
    const std::string parent = ParentOf(canonicalPath);
    if (stat(parent.c_str(), &info) != 0) return errno == ENOENT ? dirNFErr : ErrnoToOSErr(errno);
    if (!S_ISDIR(info.st_mode)) return dirNFErr;
    const SInt32 id = DirectoryID(info, parent);
    if (id == 0) return memFullErr;
    // The volume is that of the parent folder, so a mount point is given the volume it is mounted
    // on and not its own.
    spec->vRefNum = VolumeForDevice(info.st_dev, parent);
    spec->parID = id;
    PascalFromText(name, spec->name, sizeof spec->name);
    return noErr;
}

// Resolves every link, so the whole path must exist.
OSErr CanonicalPath(const std::string& path, std::string* canonical) {
    if (path.empty()) return fnfErr;
    if (path.size() >= PATH_MAX) return bdNamErr;
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return ErrnoToOSErr(errno);
    *canonical = buffer;
    return noErr;
}

// Resolves the folder but leaves the last component as it is, so a link is named and not followed,
// and the item may be missing. "/tmp/x/new/" splits into "/tmp/x" and "new", "/new" into "/" and
// "new", and a bare "new" into "." and "new".
OSErr CanonicalParent(const std::string& path, std::string* canonical) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (trimmed == "/") return CanonicalPath("/", canonical);
    // These are not names of items, so they can only be resolved with the rest.
    if (leaf == "." || leaf == "..") return CanonicalPath(trimmed, canonical);
    std::string folder;
    const OSErr err = CanonicalPath(parent, &folder);
    // What is missing here is the folder, not the file.
    if (err != noErr) return err == fnfErr ? dirNFErr : err;
    *canonical = JoinPath(folder, leaf);
    return noErr;
}

// Adds no second slash after the root: "/" and "a" give "/a".
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Counts from 1904 in local time, hence the zone offset: time 0 in a zone one hour ahead of UTC
// gives 0 + 3600 + 2082844800 = 2082848400. Times outside the unsigned 32-bit range are held at
// its ends and do not wrap around.
UInt32 MacSecondsFromUnix(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    const int64_t seconds = int64_t(t) + local.tm_gmtoff + kMacEpochOffset;
    if (seconds < 0) return 0;
    if (seconds > int64_t(UINT32_MAX)) return UINT32_MAX;
    return UInt32(seconds);
}

bool IsLocked(const struct stat& info) { return IsLocked(info.st_mode); }

// Locked means that nobody has write permission: 0444 is locked, 0644 and 0200 are not. It looks
// at the mode bits alone, not at whether this process could write.
bool IsLocked(mode_t mode) { return !S_ISLNK(mode) && (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// For callers that already have the folder's stat result: a hit costs no further system call. On a
// miss the other form takes a new stamp, since it must know the time from before the stamp was
// read.
bool ListFolder(const std::string& path, const struct stat& info, FolderNames* names) {
    if (S_ISDIR(info.st_mode)) {
        if (FolderNames cached = CachedListing(StampOf(info))) {
            *names = std::move(cached);
            return true;
        }
    }
    return ListFolder(path, names);
}

bool ListFolder(const std::string& path, FolderNames* names) {
    const timespec now = Now();  // before the stamp is taken: see StampIsSettled
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        // Failure is reported through errno, which stat and ReadFolder set by themselves but this
        // case has to set by hand.
        errno = ENOTDIR;
        return false;
    }
    const FolderStamp stamp = StampOf(info);
    if (FolderNames cached = CachedListing(stamp)) {
        *names = std::move(cached);
        return true;
    }
    std::vector<std::string> read;
    struct stat listed {};
    // A change between the stamp and the end of the reading makes the two states differ; the names
    // are still returned, but not kept.
    if (!ReadFolder(path, &read, &listed)) return false;
    *names = std::make_shared<const FolderListing>(NamesAnFSSpecCanHold(std::move(read)));
    // Kept only when what was read is the folder stamped, in that state.
    if (StampOf(listed) == stamp && StampIsSettled(stamp, now)) KeepListing(stamp, *names);
    return true;
}

}  // namespace files_internal
