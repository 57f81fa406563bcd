// Private to the File Manager: the volume and directory-ID tables and the
// conversions between FSSpecs and paths that every call family shares.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "platform/common/PathText.h"

namespace files_internal {

inline constexpr SInt32 kRootParentID = 1;
inline constexpr SInt32 kRootDirectoryID = 2;
inline constexpr size_t kMaxNameLength = 63;

// The result code for an errno value. accessCode is what EACCES becomes:
// permErr for opening a fork, afpAccessDenied for work on folders.
OSErr ErrnoToOSErr(int err, OSErr accessCode = afpAccessDenied);

// The volume of a device, made when first met; path is a folder on it.
FSVolumeRefNum VolumeForDevice(dev_t device, const std::string& path);
// A folder on the volume (the first one met) and its device; false when the
// volume is unknown. vRefNum 0 is the volume of the current directory.
bool VolumeFolder(FSVolumeRefNum vRefNum, std::string* folder, dev_t* device);
// The n-th volume met so far (1-based), or 0.
FSVolumeRefNum VolumeAtIndex(int index);

// The directory ID of an existing folder at its canonical path.
SInt32 DirectoryID(const struct stat& info, const std::string& canonicalPath);
// The (device, inode) an ID was given to, from the table alone: the folder
// is not looked at, so it may have moved or gone since.
bool DirectoryNode(SInt32 dirID, dev_t* device, ino_t* inode);
// The canonical path of (volume, directory ID); dirID 0 is the current
// directory (or the volume's folder when vRefNum is given). nsvErr, dirNFErr.
OSErr DirectoryPath(FSVolumeRefNum vRefNum, SInt32 dirID, std::string* path);
// The same, with the folder's stat as it was checked.
OSErr DirectoryPath(FSVolumeRefNum vRefNum, SInt32 dirID, std::string* path, struct stat* folderInfo);

// A Pascal name as text: bdNamErr when longer than 63 bytes, "." or "..", or
// holding "/" or NUL. An empty name is allowed.
OSErr NameFromPascal(ConstStr255Param name, std::string* text);
void PascalFromText(const std::string& text, unsigned char* out, size_t capacity);

// The path an FSSpec names (the directory itself for an empty name); the item
// need not exist.
OSErr SpecPath(const FSSpec* spec, std::string* path);
// The FSSpec of an item whose parent folder exists; path is canonical
// (absolute, no symbolic link above the last component).
OSErr SpecForPath(const std::string& canonicalPath, FSSpec* spec);

// Absolute path with every symbolic link resolved; errno-mapped failure.
OSErr CanonicalPath(const std::string& path, std::string* canonical);
// Canonical parent, last component kept as it is (a link stays a link).
OSErr CanonicalParent(const std::string& path, std::string* canonical);

using platform_internal::LastComponent;
using platform_internal::ParentOf;
std::string JoinPath(const std::string& folder, const std::string& name);

// Unix time as local seconds since 1904.
UInt32 MacSecondsFromUnix(time_t t);
// No write bit at all.
bool IsLocked(const struct stat& info);
bool IsLocked(mode_t mode);
// Entries of a folder that an FSSpec can name (no "." and "..", no resource
// fork, no name over 63 bytes), in name order. The list is shared and kept
// while the folder stays unchanged, so a walk by index lists it once, not
// once a call. False with errno set when the folder cannot be read.
struct FolderListing {
    std::vector<std::string> names;
    std::vector<bool> forked;  // names[i] has its resource fork beside it
};
using FolderNames = std::shared_ptr<const FolderListing>;
bool ListFolder(const std::string& path, FolderNames* names);
// The same for a folder just stat'ed (`info`), which spares a second stat
// when its listing is kept.
bool ListFolder(const std::string& path, const struct stat& info, FolderNames* names);

}  // namespace files_internal
