// Layer paths to File Manager specifications.
#include <cstring>

#include "Win32/HandleObject.h"
#include "Win32/MacPaths.h"
#include "Win32/Paths.h"

namespace {

// A path becomes a volume, a parent directory ID and a final name. FindBase picks the starting
// directory and the text left to walk, and CheckComponents vets that text before any name is
// copied. PathToFSSpec then moves through the folders with WalkInto, which follows aliases and
// gets each folder's ID from FolderIDForItem. The name left at the end goes to FSMakeFSSpec.
constexpr size_t kMaxComponent = 31;  // the longest name a folder walk accepts

// Does not check length, which must fit the 63 characters of a Str63; CheckComponents has already
// limited it to 31.
void SetPascal(Str63 out, const char* text, size_t length) {
    out[0] = UInt8(length);
    std::memcpy(out + 1, text, length);
}

// Every component of rest: not over 31 characters, not "." or "..".
OSErr CheckComponents(const char* rest) {
    const char* start = rest;
    for (const char* p = rest;; ++p) {
        // The NUL ends a component too, so the last name is checked like the others. Empty
        // components have length 0 and pass.
        if (*p != '\0' && !IsPathSeparator(*p)) continue;
        size_t length = size_t(p - start);
        if (length > kMaxComponent) return fnfErr;
        if ((length == 1 && start[0] == '.') || (length == 2 && start[0] == '.' && start[1] == '.')) {
            return dirNFErr;
        }
        if (*p == '\0') return noErr;
        start = p + 1;
    }
}

struct PathBase {
    FSVolumeRefNum volume;
    SInt32 directoryID;
    const char* rest;
};

bool BaseFromModule(HANDLE module, const char* path, PathBase* base) {
    const char* text = ModulePathText(module);
    if (!text || !MacPathLookup(text, &base->volume, &base->directoryID)) return false;
    // An empty path means the module itself: rest is then the bundle name after the token,
    // pointing into the module's own text.
    base->rest = *path ? path : text + MACPATH_TOKEN_LENGTH;
    return true;
}

bool BaseFromCurrentDirectory(const char* path, PathBase* base) {
    char current[260];
    if (CurrentDirectoryPath(sizeof(current), current) == 0) return false;
    // rest points into the caller's path, not into current, which is gone on return.
    base->rest = path;
    return MacPathLookup(current, &base->volume, &base->directoryID);
}

bool FindBase(const char* path, HANDLE module, PathBase* base) {
    // A token path carries its own directory, so module is ignored for it.
    if (IsMacPathForm(path)) {
        base->rest = path + MACPATH_TOKEN_LENGTH;
        return MacPathLookup(path, &base->volume, &base->directoryID);
    }
    if (module) return BaseFromModule(module, path, base);
    return BaseFromCurrentDirectory(path, base);
}

// Steps into one folder component. *ended is set when the component does not
// exist and nothing follows it, so it becomes the final name.
OSErr WalkInto(FSSpec* current, const char* name, size_t length, bool last, bool* ended) {
    FSSpec item;
    item.vRefNum = current->vRefNum;
    item.parID = current->parID;
    SetPascal(item.name, name, length);
    Boolean isFolder = 0;
    // Resolving may replace item with an alias target on another volume, which is why the volume
    // is carried over below along with the directory.
    OSErr error = ResolveAliasNoUI(&item, 1, &isFolder, nullptr);
    // With "new/" a missing "new" becomes the final name; with "new/x" it is a missing folder and
    // gives dirNFErr.
    if (error == fnfErr && last) {
        *ended = true;
        return noErr;
    }
    if (error != noErr || !isFolder) return dirNFErr;
    SInt32 folderID = 0;
    // item.parID is the folder's parent; the next step needs the folder's own ID.
    error = FolderIDForItem(item.vRefNum, item.parID, item.name, &folderID, &isFolder);
    if (error != noErr || !isFolder) return dirNFErr;
    current->vRefNum = item.vRefNum;
    current->parID = folderID;
    return noErr;
}

}  // namespace

OSErr PathToFSSpec(FSSpec* spec, LPCSTR path, HANDLE module) {
    if (!spec || !path) return paramErr;
    PathBase base;
    if (!FindBase(path, module, &base)) return dirNFErr;
    if (OSErr error = CheckComponents(base.rest)) return error;
    FSSpec current{};  // parID carries the current directory during the walk
    current.vRefNum = base.volume;
    current.parID = base.directoryID;
    const char* name = base.rest;
    size_t nameLength = 0;
    bool ended = false;
    for (const char* p = base.rest; *p; ++p) {
        if (!IsPathSeparator(*p)) continue;
        size_t length = size_t(p - name);
        // Empty components ("a//b", a leading separator) change nothing.
        if (length > 0) {
            // A separator with the NUL right after it marks the last component, as at the end of
            // "a/b/".
            if (OSErr error = WalkInto(&current, name, length, p[1] == '\0', &ended)) return error;
            if (ended) {
                nameLength = length;
                break;
            }
        }
        name = p + 1;
    }
    // For "a/b/c.txt" the walk enters a and b and leaves name at "c.txt", length 9 - 4 = 5. This
    // name is not resolved if it is an alias.
    if (!ended) nameLength = std::strlen(name);
    // The path ended in an existing folder or was empty, so the result is that directory's ID with
    // an empty name.
    if (nameLength == 0) {
        *spec = current;
        return noErr;
    }
    Str63 finalName;
    SetPascal(finalName, name, nameLength);
    FSSpec made{};
    OSErr error = FSMakeFSSpec(current.vRefNum, current.parID, finalName, &made);
    // fnfErr passes because the final item may be about to be created. Other errors return before
    // spec is written.
    if (error != noErr && error != fnfErr) return error;
    *spec = made;
    return noErr;
}

OSErr ResolveAliasNoUI(FSSpec* spec, Boolean resolveChains, Boolean* targetIsFolder,
                       Boolean* wasAliased) {
    Boolean isFolder = 0;
    Boolean aliased = 0;
    OSErr error = ResolveAliasFileWithMountFlags(spec, resolveChains, &isFolder, &aliased,
                                                 kResolveAliasFileNoUI);
    // The outputs are set even when the call fails, so the error must be checked first.
    if (targetIsFolder) *targetIsFolder = isFolder;
    if (wasAliased) *wasAliased = aliased;
    return error;
}

OSErr FolderIDForItem(FSVolumeRefNum volume, SInt32 directoryID, ConstStr63Param name,
                      SInt32* folderID, Boolean* isFolder) {
    Str63 nameCopy{};
    if (name) std::memcpy(nameCopy, name, size_t(name[0]) + 1);
    CInfoPBRec block{};
    block.hFileInfo.ioNamePtr = nameCopy;
    block.hFileInfo.ioVRefNum = volume;
    block.hFileInfo.ioDirID = directoryID;
    // Index 0 selects the item by name and directory rather than by position.
    block.hFileInfo.ioFDirIndex = 0;
    OSErr error = PBGetCatInfoSync(&block);
    if (error != noErr) return error;
    bool folder = (block.hFileInfo.ioFlAttrib & kioFlAttribDirMask) != 0;
    if (isFolder) *isFolder = folder;
    // Both views share one block, so the directory view is read only once the attribute bit says
    // folder. For a file, folderID keeps its old value.
    if (folderID && folder) *folderID = block.dirInfo.ioDrDirID;
    return noErr;
}
