// Private to the File Manager: folder listings kept for walks by index,
// with each entry's attributes, watched for changes so that a read costs
// no system call once an entry has been read.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/files/Files.h"

namespace files_internal {

// What a kept listing knows of one entry.
struct WalkEntry {
    std::string path;       // folder path as listed, joined with the name; folders only
    std::string name;
    struct stat info {};    // as lstat sees it
    bool forked = false;    // a resource fork lies beside it
    UInt64 forkSize = 0;
    FInfo finderInfo{};     // files only
    UInt32 createDate = 0;  // the times as local seconds since 1904
    UInt32 modifyDate = 0;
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

}  // namespace files_internal
