// Private to the File Manager: folder listings kept for walks by index,
// with each entry's attributes, watched for changes so that a read costs
// no system call once an entry has been read.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/files/Files.h"

namespace files_internal {

// What a catalog read reports of a file (anything but a folder).
struct FileFacts {
    mode_t mode = 0;
    UInt64 inode = 0;
    UInt64 size = 0;
    UInt64 blocks = 0;       // of 512 bytes
    UInt64 forkSize = 0;     // resource fork
    FInfo finderInfo{};
    UInt32 createDate = 0;   // local seconds since 1904
    UInt32 modifyDate = 0;
};

// One entry of a kept listing.
struct WalkEntry {
    std::string name;
    std::string path;         // folder path as listed, joined with the name; folders only
    bool folder = false;
    struct stat folderInfo {};  // folders only, as lstat sees it now
    FileFacts file;           // the rest
};

enum class WalkAnswer { kUnknown, kFound, kPastEnd };

// Reads Finder info at a path: false when the item cannot be reached at all
// (not for a missing attribute, which gives empty info).
using FinderInfoReader = bool (*)(const std::string& path, FInfo* info);

// The index-th entry (1-based) of the folder dirID from a kept listing.
// kUnknown when no listing of that folder is kept or it changed; the caller
// then goes the long way (and may keep one with KeepWalk).
WalkAnswer KeptWalkEntry(FSVolumeRefNum vRefNum, SInt32 dirID, size_t index, FinderInfoReader reader,
                         WalkEntry* entry);
// Keeps a watched listing of the folder at its canonical path, whose stat
// (`info`) was just checked against its ID. Does nothing where changes
// cannot be watched (no watches left, a network file system).
void KeepWalk(const std::string& path, const struct stat& info);
// False where KeepWalk is known to do nothing for the folder dirID.
bool WalkCanStart(SInt32 dirID);

}  // namespace files_internal
