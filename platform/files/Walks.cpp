#include "platform/files/Walks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files/Catalog.h"

namespace files_internal {
namespace {

// Entries made, removed or renamed, the folder itself moved or gone: the
// names are out of date. Writes and attribute changes of an entry only make
// that entry's kept attributes out of date.
constexpr uint32_t kNamesChange =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr uint32_t kEntryChange = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr size_t kKeptWalks = 8;

struct Facts {
    bool known = false;
    bool finderKnown = false;
    FileFacts file;
};

struct Walk {
    dev_t device;
    ino_t inode;
    std::string path;
    int fd;  // the folder, for reads relative to it
    int watch;
    FolderNames names;
    std::vector<Facts> facts;
    uint64_t lastUse;
};

// Never destroyed, so that calls from other threads during exit stay safe.
struct Walks {
    std::mutex lock;
    int notify = -2;  // -2 not yet made, -1 not available
    std::vector<Walk> kept;
    uint64_t uses = 0;
    // Changes of names seen for no kept walk: one may be of a folder being
    // listed right now, whose listing must then not be kept.
    uint64_t strays = 0;
    std::vector<dev_t> unwatched;  // devices of network file systems met
};

Walks& TheWalks();

// A child made by fork shares the parent's queue of changes: what one took
// in the other would miss. So the child starts over with its own.
void BeforeFork() { TheWalks().lock.lock(); }
void AfterForkInParent() { TheWalks().lock.unlock(); }
void AfterForkInChild() {
    Walks& w = TheWalks();
    for (Walk& walk : w.kept) close(walk.fd);
    w.kept.clear();
    if (w.notify >= 0) close(w.notify);
    w.notify = -2;
    w.lock.unlock();
}

Walks& TheWalks() {
    static Walks* walks = [] {
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return new Walks;
    }();
    return *walks;
}

void DropLocked(Walks& w, size_t i, bool watchGone) {
    if (!watchGone) inotify_rm_watch(w.notify, w.kept[i].watch);
    close(w.kept[i].fd);
    w.kept.erase(w.kept.begin() + ptrdiff_t(i));
}

void DropAllLocked(Walks& w) {
    while (!w.kept.empty()) DropLocked(w, w.kept.size() - 1, false);
}

// Forgets what is kept of the entry `name`; a resource fork's change is its file's.
void ForgetEntry(Walk& walk, std::string name) {
    static const std::string suffix = ".rsrc";
    const std::vector<std::string>& names = walk.names->names;
    for (int pass = 0; pass < 2; ++pass) {
        auto found = std::lower_bound(names.begin(), names.end(), name);
        if (found != names.end() && *found == name) walk.facts[size_t(found - names.begin())] = Facts{};
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            return;
        name.resize(name.size() - suffix.size());
    }
}

void ApplyEvent(Walks& w, const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        DropAllLocked(w);
        ++w.strays;
        return;
    }
    for (size_t i = 0; i < w.kept.size(); ++i) {
        if (w.kept[i].watch != event.wd) continue;
        if (event.mask & kNamesChange) {
            DropLocked(w, i, (event.mask & IN_IGNORED) != 0);
        } else if ((event.mask & kEntryChange) && event.len > 0) {
            ForgetEntry(w.kept[i], std::string(event.name, strnlen(event.name, event.len)));
        }
        return;
    }
    if (event.mask & kNamesChange) ++w.strays;
}

// Takes in every change reported since the last call; in a quiet folder
// this is one read that finds nothing.
void CatchUpLocked(Walks& w) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = read(w.notify, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno != EAGAIN) DropAllLocked(w);
            return;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            ApplyEvent(w, *event);
            at += ssize_t(sizeof *event + event->len);
        }
    }
}

// Changes made on another machine never reach a watch.
bool IsNetworkFileSystem(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return true;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x6A656A63:  // virtiofs
        return true;
    default: return false;
    }
}

Walk* FindLocked(Walks& w, dev_t device, ino_t inode) {
    for (Walk& walk : w.kept) {
        if (walk.device == device && walk.inode == inode) return &walk;
    }
    return nullptr;
}

bool VolumeAllows(FSVolumeRefNum vRefNum, SInt32 dirID, dev_t device) {
    if (vRefNum == 0) return true;
    dev_t volumeDevice = 0;
    if (!VolumeFolder(vRefNum, nullptr, &volumeDevice)) return false;
    return dirID != kRootDirectoryID || device == volumeDevice;
}

// The entry's attributes, read relative to the folder and kept where no
// change can bypass the watch: not for folders (their own entries change
// them) nor for files with other links (written through another folder).
bool FactsLocked(Walk& walk, size_t i, FinderInfoReader reader, WalkEntry* entry) {
    Facts& facts = walk.facts[i];
    const std::string& name = walk.names->names[i];
    entry->name = name;
    if (!facts.known) {
        struct stat info {};
        if (fstatat(walk.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
        entry->folder = S_ISDIR(info.st_mode);
        if (entry->folder) {
            entry->path = JoinPath(walk.path, name);
            entry->folderInfo = info;
            return true;
        }
        struct stat fork {};
        const bool forked = walk.names->forked[i] && fstatat(walk.fd, (name + ".rsrc").c_str(), &fork, 0) == 0;
        facts = Facts{info.st_nlink == 1, false,
                      FileFacts{info.st_mode, UInt64(info.st_ino), UInt64(info.st_size), UInt64(info.st_blocks),
                                forked ? UInt64(fork.st_size) : 0, FInfo{}, MacSecondsFromUnix(info.st_ctime),
                                MacSecondsFromUnix(info.st_mtime)}};
    }
    entry->folder = false;
    if (!facts.finderKnown) {
        // A link whose target is gone has no info; any other item out of reach is.
        const bool link = S_ISLNK(facts.file.mode);
        if (!reader(JoinPath(walk.path, name), &facts.file.finderInfo) && !link) return false;
        facts.finderKnown = facts.known && !link;  // a link's target may lie elsewhere
    }
    entry->file = facts.file;
    if (!facts.known) facts = Facts{};
    return true;
}

// A watch on the folder, made before it is opened and listed so that no
// change falls between; -1 when none can be made for this folder. `strays`
// is the count of stray changes before the listing.
int WatchFolder(Walks& w, const std::string& path, uint64_t* strays) {
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.notify == -2) w.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.notify < 0) return -1;
    CatchUpLocked(w);
    *strays = w.strays;
    return inotify_add_watch(w.notify, path.c_str(), kNamesChange | kEntryChange | IN_ONLYDIR | IN_DONT_FOLLOW);
}

void StoreLocked(Walks& w, Walk walk) {
    if (Walk* old = FindLocked(w, walk.device, walk.inode)) {
        // One inode, one watch: the new walk took over the old one's.
        close(old->fd);
        *old = std::move(walk);
        return;
    }
    if (w.kept.size() >= kKeptWalks) {
        auto oldest = std::min_element(w.kept.begin(), w.kept.end(),
                                       [](const Walk& a, const Walk& b) { return a.lastUse < b.lastUse; });
        DropLocked(w, size_t(oldest - w.kept.begin()), false);
    }
    w.kept.push_back(std::move(walk));
}

}  // namespace

WalkAnswer KeptWalkEntry(FSVolumeRefNum vRefNum, SInt32 dirID, size_t index, FinderInfoReader reader,
                         WalkEntry* entry) {
    dev_t device = 0;
    ino_t inode = 0;
    if (index == 0 || !DirectoryNode(dirID, &device, &inode) || !VolumeAllows(vRefNum, dirID, device))
        return WalkAnswer::kUnknown;
    Walks& w = TheWalks();
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.notify < 0) return WalkAnswer::kUnknown;
    CatchUpLocked(w);
    Walk* walk = FindLocked(w, device, inode);
    if (walk == nullptr) return WalkAnswer::kUnknown;
    walk->lastUse = ++w.uses;
    if (index > walk->names->names.size()) return WalkAnswer::kPastEnd;
    if (FactsLocked(*walk, index - 1, reader, entry)) return WalkAnswer::kFound;
    // Gone from under the listing or out of reach (the folder moved away):
    // the long way finds out which.
    DropLocked(w, size_t(walk - w.kept.data()), false);
    return WalkAnswer::kUnknown;
}

bool WalkCanStart(SInt32 dirID) {
    dev_t device = 0;
    ino_t inode = 0;
    if (!DirectoryNode(dirID, &device, &inode)) return true;  // the long way finds out
    Walks& w = TheWalks();
    std::lock_guard<std::mutex> guard(w.lock);
    return w.notify != -1 && std::find(w.unwatched.begin(), w.unwatched.end(), device) == w.unwatched.end();
}

void KeepWalk(const std::string& path, const struct stat& info) {
    Walks& w = TheWalks();
    uint64_t strays = 0;
    const int watch = WatchFolder(w, path, &strays);
    if (watch < 0) return;
    Walk walk{info.st_dev, info.st_ino, path, -1, watch, nullptr, {}, 0};
    walk.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat opened {};
    const bool same = walk.fd >= 0 && fstat(walk.fd, &opened) == 0 && opened.st_dev == info.st_dev &&
                      opened.st_ino == info.st_ino;
    const bool network = same && IsNetworkFileSystem(walk.fd);
    if (!same || network || !ListFolder(path, &walk.names)) {
        if (walk.fd >= 0) close(walk.fd);
        std::lock_guard<std::mutex> guard(w.lock);
        if (network) w.unwatched.push_back(info.st_dev);
        // The watch stays where a kept walk of this folder holds it.
        if (FindLocked(w, info.st_dev, info.st_ino) == nullptr) inotify_rm_watch(w.notify, watch);
        return;
    }
    walk.facts.resize(walk.names->names.size());
    std::lock_guard<std::mutex> guard(w.lock);
    CatchUpLocked(w);
    if (w.strays != strays) {  // it may have changed after it was listed
        close(walk.fd);
        if (FindLocked(w, info.st_dev, info.st_ino) == nullptr) inotify_rm_watch(w.notify, watch);
        return;
    }
    walk.lastUse = ++w.uses;
    StoreLocked(w, std::move(walk));
}

}  // namespace files_internal
