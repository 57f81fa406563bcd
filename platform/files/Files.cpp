/*
 * Carries out the classic Mac file calls with POSIX ones by turning what the caller names into a
 * path. An FSSpec goes through SpecPath, and FindItem adds an lstat; an FSRef holds the path text
 * itself in its hidden bytes. Catalog blocks first try a kept folder listing (FillFromWalk,
 * StartWalk) and fall back to CatalogItemPath plus lstat, both ways ending in the same
 * FillFileView or FillFolderView. Directory IDs, volume numbers and kept listings live outside
 * these functions and outlast a call.
 */
#include "platform/files/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/ByteOrder.h"
#include "platform/common/SystemCalls.h"
#include "platform/common/Utf8.h"
#include "platform/files/Catalog.h"
#include "platform/files/Forks.h"
#include "platform/files/Walks.h"

using namespace files_internal;

namespace {

// Reader and writer share this name; changing it would orphan the info already stored on files.
// Linux requires the "user." prefix for attributes that ordinary processes set.
const char kFinderInfoAttribute[] = "user.macplatform.finderinfo";

// strnlen keeps the read inside the field even when no NUL is there. A zeroed ref gives an empty
// path, which callers turn into paramErr.
std::string RefPath(const FSRef* ref) {
    return std::string(ref->hidden, strnlen(ref->hidden, sizeof ref->hidden));
}

OSErr SetRefPath(FSRef* ref, const std::string& path) {
    // A path as long as the field is refused too, so at least one NUL always follows the text. The
    // ref is untouched on failure.
    if (path.size() >= sizeof ref->hidden) return bdNamErr;
    // Clearing the whole field first leaves no tail of a longer, earlier path behind the new one.
    memset(ref->hidden, 0, sizeof ref->hidden);
    memcpy(ref->hidden, path.data(), path.size());
    return noErr;
}

// Type, creator and flags, big-endian, in an extended attribute. File systems
// without user attributes simply keep nothing.
void StoreFinderInfo(const std::string& path, OSType type, OSType creator, UInt16 flags) {
    // Layout: type in bytes 0-3, creator in 4-7, flags in 8-9. ReadFinderInfo accepts exactly this
    // size, so both must change together.
    uint8_t bytes[10];
    WriteBE32(bytes, type);
    WriteBE32(bytes + 4, creator);
    WriteBE16(bytes + 8, flags);
    (void)setxattr(path.c_str(), kFinderInfoAttribute, bytes, sizeof bytes, 0);
}

// False when the item cannot be reached; a missing attribute is empty info.
bool ReadFinderInfo(const std::string& path, FInfo* info) {
    *info = FInfo{};
    uint8_t bytes[10];
    const ssize_t got = getxattr(path.c_str(), kFinderInfoAttribute, bytes, sizeof bytes);
    // An attribute of another length is ignored and leaves the info zeroed; a longer one makes
    // getxattr fail with ERANGE.
    if (got == ssize_t(sizeof bytes)) {
        info->fdType = ReadBE32(bytes);
        info->fdCreator = ReadBE32(bytes + 4);
        info->fdFlags = ReadBE16(bytes + 8);
    }
    // Only ENOENT and ENOTDIR mean the item is gone. A file without the attribute, or a file
    // system without attribute support, still counts as reached.
    return got >= 0 || (errno != ENOENT && errno != ENOTDIR);
}

FInfo LoadFinderInfo(const std::string& path) {
    FInfo info{};
    (void)ReadFinderInfo(path, &info);
    return info;
}

// The resource fork is a separate file beside the data file, named with ".rsrc" added; without one
// the size is 0.
UInt64 SidecarSize(const std::string& path) {
    struct stat info {};
    return stat((path + ".rsrc").c_str(), &info) == 0 ? UInt64(info.st_size) : 0;
}

// Old size fields are signed 32-bit: 3221225472 bytes (3 GB) becomes 2147483647 instead of a
// negative number.
SInt32 Cut31(UInt64 v) { return v > UInt64(INT32_MAX) ? INT32_MAX : SInt32(v); }

UInt32 EntryCount(const std::string& folder) {
    FolderNames names;
    // An unreadable folder counts as empty here, so the caller sees no error.
    if (!ListFolder(folder, &names)) return 0;
    return UInt32(names->names.size());
}

// The parent directory ID of an item at a canonical path; 1 for the root.
SInt32 ParentID(const std::string& path) {
    if (path == "/") return kRootParentID;
    struct stat info {};
    const std::string parent = ParentOf(path);
    // 0 means the parent could not be looked up; no folder is given that ID, since 0 stands for
    // the current directory in lookups.
    return stat(parent.c_str(), &info) == 0 ? DirectoryID(info, parent) : 0;
}

// One code point from UTF-8 at text[i]; a malformed sequence gives U+FFFD
// and moves one byte on.
UInt32 NextCodePoint(const std::string& text, size_t* i) {
    uint32_t cp = 0;
    const size_t length = platform_internal::Utf8Decode(text, *i, &cp);
    *i += length > 0 ? length : 1;
    return length > 0 ? cp : 0xFFFD;
}

void Utf16FromUtf8(const std::string& text, HFSUniStr255* out) {
    out->length = 0;
    size_t i = 0;
    // The length field carries the size and no terminator is written, so all 255 units can be
    // used; a longer name is cut.
    while (i < text.size() && out->length < 255) {
        UInt32 cp = NextCodePoint(text, &i);
        if (cp >= 0x10000) {
            // A pair needs two units. At length 254 only one is left, so the name ends there
            // rather than with half a pair.
            if (out->length > 253) break;
            // For example U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D, the lower ten
            // bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out->unicode[out->length++] = UniChar(0xD800 | (cp >> 10));
            out->unicode[out->length++] = UniChar(0xDC00 | (cp & 0x3FF));
        } else {
            out->unicode[out->length++] = UniChar(cp);
        }
    }
}

void FillCatalogInfo(const std::string& path, const struct stat& info, FSCatalogInfoBitmap which,
                     FSCatalogInfo* out) {
    *out = FSCatalogInfo{};
    // Fields that were not asked for, or do not apply to this kind of item, stay zero from the
    // reset above.
    const bool folder = S_ISDIR(info.st_mode);
    if (which & kFSCatInfoNodeFlags) {
        out->nodeFlags = UInt16((folder ? kFSNodeIsDirectoryMask : 0) | (IsLocked(info) ? kFSNodeLockedMask : 0));
    }
    // VolumeForDevice wants a folder on the device, so a file passes its parent.
    if (which & kFSCatInfoVolume) out->volume = VolumeForDevice(info.st_dev, folder ? path : ParentOf(path));
    if (which & kFSCatInfoParentDirID) out->parentDirID = UInt32(ParentID(path));
    // Folders use the ID table, so the number can be passed back as a directory ID; a file's is
    // its inode number cut to 32 bits.
    if (which & kFSCatInfoNodeID) out->nodeID = folder ? UInt32(DirectoryID(info, path)) : UInt32(info.st_ino);
    if ((which & kFSCatInfoValence) && folder) out->valence = EntryCount(path);
    if ((which & kFSCatInfoDataSizes) && !folder) {
        out->dataLogicalSize = UInt64(info.st_size);
        // st_blocks counts 512-byte units, whatever block size the file system uses.
        out->dataPhysicalSize = UInt64(info.st_blocks) * 512;
    }
    if ((which & kFSCatInfoRsrcSizes) && !folder) {
        out->rsrcLogicalSize = SidecarSize(path);
        out->rsrcPhysicalSize = out->rsrcLogicalSize;
    }
    if (which & kFSCatInfoAllDates) {
        out->createDate = MacSecondsFromUnix(info.st_ctime);
        out->contentModDate = MacSecondsFromUnix(info.st_mtime);
    }
}

// What the folder's listing already told about an item.
struct KnownItem {
    SInt32 parentID = 0;  // its parent directory ID, 0 when not known
    bool noFork = false;  // no resource fork beside it
};

// Works from facts already gathered and makes no file system call, so a kept listing and a fresh
// stat produce the same fields.
void FillFileView(const FileFacts& file, SInt32 parentID, HFileInfo* pb) {
    pb->ioFlAttrib = SInt8(IsLocked(file.mode) ? kioFlAttribLockedMask : 0);
    pb->ioFlFndrInfo = file.finderInfo;
    // The caller's folder ID was in this same field and is lost here; whoever still needs it must
    // copy it out first.
    pb->ioDirID = SInt32(UInt32(file.inode));
    pb->ioFlLgLen = Cut31(file.size);
    pb->ioFlPyLen = Cut31(file.blocks * 512);
    pb->ioFlRLgLen = Cut31(file.forkSize);
    pb->ioFlRPyLen = pb->ioFlRLgLen;
    pb->ioFlCrDat = file.createDate;
    pb->ioFlMdDat = file.modifyDate;
    pb->ioFlParID = parentID;
}

// Gathers the facts for one file, skipping the sidecar and parent lookups that the listing has
// already answered.
void FillFileView(const std::string& path, const struct stat& info, const KnownItem& known, HFileInfo* pb) {
    // The values are matched by position, so their order must follow the members of FileFacts.
    const FileFacts file{info.st_mode,
                         UInt64(info.st_ino),
                         UInt64(info.st_size),
                         UInt64(info.st_blocks),
                         known.noFork ? 0 : SidecarSize(path),
                         LoadFinderInfo(path),
                         MacSecondsFromUnix(info.st_ctime),
                         MacSecondsFromUnix(info.st_mtime)};
    FillFileView(file, known.parentID != 0 ? known.parentID : ParentID(path), pb);
}

void FillFolderView(const std::string& path, const struct stat& info, const KnownItem& known, DirInfo* pb) {
    pb->ioFlAttrib = SInt8(kioFlAttribDirMask | (IsLocked(info) ? kioFlAttribLockedMask : 0));
    pb->ioDrUsrWds = DInfo{};
    // Replaces the folder ID the caller passed in with the item's own, so a walk must set it again
    // before the next index.
    pb->ioDrDirID = DirectoryID(info, path);
    const UInt32 count = EntryCount(path);
    // The field has 16 bits: 70000 entries are reported as 65535, where a plain cast would give
    // 4464.
    pb->ioDrNmFls = UInt16(count > 0xFFFF ? 0xFFFF : count);
    pb->ioDrCrDat = MacSecondsFromUnix(info.st_ctime);
    pb->ioDrMdDat = MacSecondsFromUnix(info.st_mtime);
    pb->ioDrParID = known.parentID != 0 ? known.parentID : ParentID(path);
}

// Which item a catalog block asks about, as a path; the name it was given or
// found is written back to ioNamePtr where the block asks for it.
OSErr CatalogItemPath(CInfoPBRec* pb, std::string* path, KnownItem* known) {
    // ioFDirIndex picks the mode: positive is the n-th entry of the folder, 0 looks up the given
    // name, negative asks about the folder itself and ignores the incoming name.
    HFileInfo& f = pb->hFileInfo;
    std::string folder;
    struct stat folderInfo {};
    OSErr err = DirectoryPath(f.ioVRefNum, f.ioDirID, &folder, &folderInfo);
    if (err != noErr) return err;
    // A known ID was checked to name this folder; the current one's is not known.
    known->parentID = f.ioDirID;
    if (f.ioFDirIndex > 0) {
        FolderNames names;
        if (!ListFolder(folder, folderInfo, &names)) return ErrnoToOSErr(errno);
        // Indexes start at 1, so index 1 reads names[0].
        const size_t index = size_t(f.ioFDirIndex) - 1;
        // Running past the last entry gives fnfErr, which is how a caller stepping through the
        // indexes learns that it is done.
        if (index >= names->names.size()) return fnfErr;
        const std::string& name = names->names[index];
        known->noFork = !names->forked[index];
        // 64 bytes hold the length byte and the 63 characters a listed name can have at most.
        if (f.ioNamePtr != nullptr) PascalFromText(name, f.ioNamePtr, 64);
        *path = JoinPath(folder, name);
        return noErr;
    }
    std::string name;
    if (f.ioFDirIndex == 0 && f.ioNamePtr != nullptr) {
        err = NameFromPascal(f.ioNamePtr, &name);
        if (err != noErr) return err;
    }
    // Reached for a negative index, a null name pointer or an empty name; all three mean the
    // folder itself.
    if (name.empty()) {
        if (f.ioFDirIndex < 0 && f.ioNamePtr != nullptr) PascalFromText(LastComponent(folder), f.ioNamePtr, 64);
        // parentID held this folder's own ID, right for its entries but not for the folder. Zero
        // makes the fill functions look up the real parent.
        known->parentID = 0;
        *path = folder;
        return noErr;
    }
    *path = JoinPath(folder, name);
    return noErr;
}

// An indexed read answered from the folder's kept listing; false when none
// is kept (or it went out of date), so the read must go the long way.
bool FillFromWalk(CInfoPBRec* pb, OSErr* err) {
    HFileInfo& f = pb->hFileInfo;
    // A dirID of 0 follows the current directory, so it does not identify one folder and is left
    // to the long way.
    if (f.ioFDirIndex <= 0 || f.ioDirID == 0) return false;
    const SInt32 folderID = f.ioDirID;  // overwritten by the item's own ID
    WalkEntry entry;
    // ReadFinderInfo is handed over so the walk code reads the attribute in the same format as the
    // long way.
    switch (KeptWalkEntry(f.ioVRefNum, folderID, size_t(f.ioFDirIndex), ReadFinderInfo, &entry)) {
    case WalkAnswer::kUnknown: return false;
    // Past the end is a full answer: returning true keeps the caller from listing the folder again
    // just to reach the same fnfErr.
    case WalkAnswer::kPastEnd: *err = fnfErr; return true;
    case WalkAnswer::kFound: break;
    }
    if (f.ioNamePtr != nullptr) PascalFromText(entry.name, f.ioNamePtr, 64);
    if (entry.folder) {
        // The listing's folder is the parent, which saves a lookup; FillFolderView does not read
        // the noFork value.
        FillFolderView(entry.path, entry.folderInfo, KnownItem{folderID, true}, &pb->dirInfo);
    } else {
        FillFileView(entry.file, folderID, &pb->hFileInfo);
    }
    *err = noErr;
    return true;
}

// Keeps a listing of the folder an indexed read asks about, for the reads after.
bool StartWalk(const CInfoPBRec* pb) {
    const HFileInfo& f = pb->hFileInfo;
    if (f.ioFDirIndex <= 0 || f.ioDirID == 0 || !WalkCanStart(f.ioDirID)) return false;
    std::string folder;
    struct stat info {};
    // The error code is dropped here because CatalogItemPath repeats the lookup on the long way
    // and reports it.
    if (DirectoryPath(f.ioVRefNum, f.ioDirID, &folder, &info) != noErr) return false;
    KeepWalk(folder, info);
    return true;
}

// An existing item that an FSSpec names, as lstat sees it (a link is not followed).
struct Item {
    std::string path;
    struct stat info {};
};

// Common first step of the calls that need an existing item. Since lstat is used, a broken link is
// still found and can be deleted or renamed as itself.
OSErr FindItem(const FSSpec* spec, Item* item) {
    const OSErr err = SpecPath(spec, &item->path);
    if (err != noErr) return err;
    return lstat(item->path.c_str(), &item->info) == 0 ? noErr : ErrnoToOSErr(errno);
}

// One step along a symbolic link: the target as a canonical path (its last
// component kept as it is).
OSErr FollowLinkOnce(const std::string& link, std::string* target) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length < 0) return ErrnoToOSErr(errno);
    // readlink adds no terminator, so the string is built from the returned length.
    std::string text(buffer, size_t(length));
    if (text.empty()) return fnfErr;
    // A relative target starts at the link's folder: "../c" in /a/b/link becomes /a/b/../c, and
    // CanonicalParent then reduces that to /a/c when no other links are involved.
    if (text[0] != '/') text = JoinPath(ParentOf(link), text);
    return CanonicalParent(text, target);
}

}  // namespace

OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) {
    if (path == nullptr || ref == nullptr) return paramErr;
    std::string canonical;
    // Links are resolved fully, so the ref names the target. FSpMakeFSRef differs: it keeps a
    // final link as the link.
    const OSErr err = CanonicalPath(reinterpret_cast<const char*>(path), &canonical);
    if (err != noErr) return err;
    struct stat info {};
    if (stat(canonical.c_str(), &info) != 0) return ErrnoToOSErr(errno);
    if (isDirectory != nullptr) *isDirectory = S_ISDIR(info.st_mode) ? 1 : 0;
    return SetRefPath(ref, canonical);
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
    if (ref == nullptr || path == nullptr) return paramErr;
    const std::string text = RefPath(ref);
    if (text.empty()) return paramErr;
    // The terminator needs room too: "/tmp" takes a buffer of 5. Nothing is written when it does
    // not fit.
    if (text.size() + 1 > maxPathSize) return paramErr;
    memcpy(path, text.c_str(), text.size() + 1);
    return noErr;
}

OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                       HFSUniStr255* outName, FSSpec* fsSpec, FSRef* parentRef) {
    if (ref == nullptr) return paramErr;
    const std::string path = RefPath(ref);
    struct stat info {};
    if (path.empty()) return paramErr;
    if (lstat(path.c_str(), &info) != 0) return ErrnoToOSErr(errno);
    // The spec comes first because it is the one output whose failure is returned; the others are
    // then still untouched.
    if (fsSpec != nullptr) {
        const OSErr err = SpecForPath(path, fsSpec);
        if (err != noErr) return err;
    }
    if (catalogInfo != nullptr) FillCatalogInfo(path, info, whichInfo, catalogInfo);
    if (outName != nullptr) Utf16FromUtf8(path == "/" ? "/" : LastComponent(path), outName);
    // The result can be ignored: the parent's path is no longer than the path that already fitted
    // in a ref.
    if (parentRef != nullptr) SetRefPath(parentRef, ParentOf(path));
    return noErr;
}

OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef) {
    if (newRef == nullptr) return paramErr;
    Item item;
    if (const OSErr err = FindItem(source, &item); err != noErr) return err;
    return SetRefPath(newRef, item.path);
}

OSErr FSMakeFSSpec(FSVolumeRefNum vRefNum, SInt32 dirID, ConstStr255Param fileName, FSSpec* spec) {
    if (spec == nullptr) return paramErr;
    std::string name;
    OSErr err = NameFromPascal(fileName, &name);
    if (err != noErr) return err;
    // The root's parent with no name stands for the root itself.
    const SInt32 folderID = dirID == kRootParentID && name.empty() ? kRootDirectoryID : dirID;
    std::string folder;
    err = DirectoryPath(vRefNum, folderID, &folder);
    if (err != noErr) return err;
    if (name.empty()) return SpecForPath(folder, spec);
    const std::string path = JoinPath(folder, name);
    // The spec is filled before the item is looked for, so a missing item returns an error along
    // with a usable spec, as needed for a later FSpCreate.
    err = SpecForPath(path, spec);
    if (err != noErr) return err;
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? noErr : ErrnoToOSErr(errno);
}

OSErr FSpCreate(const FSSpec* spec, OSType creator, OSType fileType, ScriptCode) {
    std::string path;
    const OSErr err = SpecPath(spec, &path);
    if (err != noErr) return err;
    if (spec->name[0] == 0) return dupFNErr;  // the folder itself exists
    // O_EXCL makes the existence check and the creation one step, so an existing file is never
    // opened or emptied.
    const int fd = platform_sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return ErrnoToOSErr(errno);
    close(fd);
    // Type goes before creator here, the reverse of this function's own parameters.
    StoreFinderInfo(path, fileType, creator, 0);
    return noErr;
}

OSErr FSpDirCreate(const FSSpec* spec, ScriptCode, SInt32* createdDirID) {
    std::string path;
    const OSErr err = SpecPath(spec, &path);
    if (err != noErr) return err;
    if (spec->name[0] == 0) return dupFNErr;
    if (mkdir(path.c_str(), 0777) != 0) return ErrnoToOSErr(errno);
    struct stat info {};
    // The folder exists by now, so a failed stat only yields ID 0 and not an error.
    if (createdDirID != nullptr) {
        *createdDirID = stat(path.c_str(), &info) == 0 ? DirectoryID(info, path) : 0;
    }
    return noErr;
}

OSErr FSpDelete(const FSSpec* spec) {
    Item item;
    if (const OSErr err = FindItem(spec, &item); err != noErr) return err;
    const std::string& path = item.path;
    if (path == "/") return fBsyErr;
    // rmdir removes empty folders only, so a folder with contents is refused and kept.
    if (S_ISDIR(item.info.st_mode)) return rmdir(path.c_str()) == 0 ? noErr : ErrnoToOSErr(errno);
    // unlink checks the folder's permissions and not the file's, so a locked file would be deleted
    // without this test.
    if (IsLocked(item.info)) return fLckdErr;
    // Unix lets an open file be unlinked, so the refusal must be made here. Device and inode
    // identify the file whatever path it was opened by.
    if (ForkIsOpen(item.info.st_dev, item.info.st_ino)) return fBsyErr;
    // The data file goes first: if that fails, its resource fork is still in place. A missing fork
    // is no error.
    if (unlink(path.c_str()) != 0) return ErrnoToOSErr(errno);
    (void)unlink((path + ".rsrc").c_str());
    return noErr;
}

OSErr FSpSetFLock(const FSSpec* spec) {
    Item item;
    if (const OSErr err = FindItem(spec, &item); err != noErr) return err;
    // The mask clears all three write bits and keeps the rest: 0644 becomes 0444.
    if (chmod(item.path.c_str(), item.info.st_mode & 07555) != 0) return ErrnoToOSErr(errno);
    return noErr;
}

OSErr FSpRstFLock(const FSSpec* spec) {
    Item item;
    if (const OSErr err = FindItem(spec, &item); err != noErr) return err;
    // chmod follows links while the mode here is the link's own, so going on would put the link's
    // mode on the target.
    if (S_ISLNK(item.info.st_mode)) return noErr;
    // Only the owner's write bit comes back: a file that was 0666 before locking went to 0444 and
    // now becomes 0644.
    if (chmod(item.path.c_str(), (item.info.st_mode & 07777) | S_IWUSR) != 0) return ErrnoToOSErr(errno);
    return noErr;
}

OSErr FSpGetFInfo(const FSSpec* spec, FInfo* fndrInfo) {
    if (fndrInfo == nullptr) return paramErr;
    Item item;
    if (const OSErr err = FindItem(spec, &item); err != noErr) return err;
    // Past this check the call succeeds even for a file with no stored info, which reads as all
    // zeros.
    if (S_ISDIR(item.info.st_mode)) return notAFileErr;
    *fndrInfo = LoadFinderInfo(item.path);
    return noErr;
}

OSErr FSpSetFInfo(const FSSpec* spec, const FInfo* fndrInfo) {
    if (fndrInfo == nullptr) return paramErr;
    Item item;
    if (const OSErr err = FindItem(spec, &item); err != noErr) return err;
    if (S_ISDIR(item.info.st_mode)) return notAFileErr;
    if (IsLocked(item.info)) return fLckdErr;
    // Only type, creator and flags are stored; other fields of fndrInfo are not kept.
    StoreFinderInfo(item.path, fndrInfo->fdType, fndrInfo->fdCreator, fndrInfo->fdFlags);
    return noErr;
}

OSErr PBGetCatInfoSync(CInfoPBPtr paramBlock) {
    if (paramBlock == nullptr) return paramErr;
    OSErr err = noErr;
    // Tries the kept listing, then keeps a new one and tries once more. In a walk the first read
    // usually pays for the listing and later ones reuse it; if both tries give no answer, the long
    // way below decides.
    if (FillFromWalk(paramBlock, &err) || (StartWalk(paramBlock) && FillFromWalk(paramBlock, &err))) {
        paramBlock->hFileInfo.ioResult = err;
        return err;
    }
    std::string path;
    struct stat info {};
    KnownItem known;
    err = CatalogItemPath(paramBlock, &path, &known);
    // A listed item may have vanished since, so the lstat can fail even for a valid index.
    if (err == noErr && lstat(path.c_str(), &info) != 0) err = ErrnoToOSErr(errno);
    if (err == noErr) {
        if (S_ISDIR(info.st_mode)) {
            FillFolderView(path, info, known, &paramBlock->dirInfo);
        } else {
            FillFileView(path, info, known, &paramBlock->hFileInfo);
        }
    }
    paramBlock->hFileInfo.ioResult = err;
    return err;
}

OSErr ResolveAliasFileWithMountFlags(FSSpec* theSpec, Boolean resolveAliasChains, Boolean* targetIsFolder,
                                     Boolean* wasAliased, unsigned long) {
    Item item;
    OSErr err = FindItem(theSpec, &item);
    if (err != noErr) return err;
    struct stat& info = item.info;
    const bool aliased = S_ISLNK(info.st_mode);
    if (aliased) {
        std::string target;
        // Following chains resolves links to the end; otherwise one step is taken, and the result
        // may itself be a link.
        err = resolveAliasChains ? CanonicalPath(item.path, &target) : FollowLinkOnce(item.path, &target);
        // A missing folder on the way to the target is reported like a missing target.
        if (err == dirNFErr) err = fnfErr;
        if (err != noErr) return err;
        // info refers to item.info, so this replaces the link's data and targetIsFolder below
        // describes the target.
        if (lstat(target.c_str(), &info) != 0) return ErrnoToOSErr(errno);
        // Built in a local so that a failure leaves the caller's spec as it was.
        FSSpec resolved{};
        err = SpecForPath(target, &resolved);
        if (err != noErr) return err;
        *theSpec = resolved;
    }
    if (targetIsFolder != nullptr) *targetIsFolder = S_ISDIR(info.st_mode) ? 1 : 0;
    if (wasAliased != nullptr) *wasAliased = aliased ? 1 : 0;
    return noErr;
}
