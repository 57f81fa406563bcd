// Opening, creating, deleting and inspecting files and folders.
#include "Win32/Files.h"

#include <cstdio>
#include <cstring>

#include "Win32/HandleObject.h"
#include "Win32/Handles.h"
#include "Win32/LastError.h"
#include "Win32/MacPaths.h"
#include "Win32/Paths.h"
#include "Win32/ProcessInfo.h"

namespace {

// Turns path strings into FSSpecs and creates, opens, deletes or inspects what they name.
// Directory-token paths go through PathToFSSpec, while POSIX paths are resolved here or, for
// attributes, handed to StatPath. CreateFile runs in a fixed order: check the arguments, find the
// spec, create the item if the disposition asks for it, open the fork, then wrap the reference
// number in a pool handle. That handle is what the reading and writing calls work on later.
constexpr DWORD kPathBufferSize = 1024;

// Relies on the five dispositions being consecutive, 1 to 5; 0 and 6 are refused.
bool ValidDisposition(DWORD disposition) {
    return disposition >= CREATE_NEW && disposition <= TRUNCATE_EXISTING;
}

// Matches the whole access word, so 0 or a right combined with an extra bit is refused and
// *permission stays as it was.
bool PermissionFor(DWORD access, SInt8* permission) {
    switch (access) {
        case GENERIC_READ: *permission = fsRdPerm; return true;
        case GENERIC_WRITE: *permission = fsWrPerm; return true;
        case GENERIC_READ | GENERIC_WRITE: *permission = fsRdWrPerm; return true;
        default: return false;
    }
}

// The FSSpec of an existing item named by a POSIX path (links followed).
OSErr SpecOfPosixPath(LPCSTR path, FSSpec* spec) {
    FSRef ref;
    // Needs an item that exists. Both failures become paramErr, which CreateFile reports as
    // ERROR_INVALID_PARAMETER.
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &ref, nullptr) != noErr) return paramErr;
    if (FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, spec, nullptr) != noErr) {
        return paramErr;
    }
    return noErr;
}

// The FSSpec of the item a POSIX path names, without following a final link,
// so that deleting a link deletes the link.
OSErr SpecOfPosixItem(LPCSTR path, FSSpec* spec) {
    char folder[kPathBufferSize];
    size_t length = std::strlen(path);
    // Leaves room for the terminator: at most 1023 characters fit.
    if (length >= sizeof(folder)) return bdNamErr;
    std::memcpy(folder, path, length + 1);
    char* slash = std::strrchr(folder, '/');
    const char* name = slash ? slash + 1 : folder;
    size_t nameLength = std::strlen(name);
    // A Str63 holds 63 characters after its length byte. A path ending in a slash has an empty
    // last name and is refused too.
    if (nameLength == 0 || nameLength > 63) return bdNamErr;
    Str63 pascalName;
    pascalName[0] = UInt8(nameLength);
    std::memcpy(pascalName + 1, name, nameLength);
    // Zero for volume and directory means the default directory, which suits a bare name.
    if (!slash) return FSMakeFSSpec(0, 0, pascalName, spec);
    // For "/a/b" the folder becomes "/a"; for "/b" the slash itself must stay, leaving "/". This
    // overwrites the start of the name, so it has to follow the copy into pascalName.
    if (slash == folder) slash[1] = '\0';
    else *slash = '\0';
    FSRef ref;
    FSCatalogInfo info{};
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(folder), &ref, nullptr) != noErr ||
        FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr,
                         nullptr) != noErr) {
        return fnfErr;
    }
    return FSMakeFSSpec(info.volume, SInt32(info.nodeID), pascalName, spec);
}

OSErr SpecForOpen(LPCSTR path, DWORD disposition, FSSpec* spec) {
    if (IsMacPathForm(path)) return PathToFSSpec(spec, path, 0);
    // An FSRef can be made only for an item that exists, so the file is created, or emptied,
    // before the lookup. A failed fopen is not reported here; the lookup decides.
    if (disposition == CREATE_ALWAYS) {
        if (FILE* stream = OpenStream(path, "wb")) std::fclose(stream);
    }
    return SpecOfPosixPath(path, spec);
}

// Creates the item for the dispositions that may make one; dupFNErr stands
// only for CREATE_NEW.
OSErr CreateForDisposition(LPCSTR path, const FSSpec& spec, DWORD disposition, bool resourceFork) {
    // Nothing is made for these two; a missing item shows up when OpenFork tries it.
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return noErr;
    OSType creator = 0;
    ProcessInfoGet(nullptr, nullptr, &creator, nullptr);
    // The creator goes in and may come back changed: "a.log" gives type TEXT with creator ttxt,
    // while "a.dat" gives type Temp and keeps the creator.
    OSType type = FileTypeForName(path, &creator);
    OSErr error = FSpCreate(&spec, creator, type, smSystemScript);
    // FSpCreate makes no resource map, and FSpOpenResFile needs one.
    if (resourceFork) FSpCreateResFile(&spec, creator, type, smSystemScript);
    // Other creation errors are dropped here because the open that follows fails by itself if
    // there is no usable file.
    return disposition == CREATE_NEW && error == dupFNErr ? dupFNErr : noErr;
}

OSErr OpenFork(FSSpec* spec, SInt8 permission, bool resourceFork, FSIORefNum* refNum) {
    Boolean isFolder = 0;
    // Rewrites *spec to the alias's target, so the handle made later records the item really
    // opened and FileTeardown flushes the right volume.
    if (OSErr error = ResolveAliasNoUI(spec, 1, &isFolder, nullptr)) return error;
    if (isFolder) return fnfErr;
    if (!resourceFork) return FSpOpenDF(spec, permission, refNum);
    SInt16 reference = FSpOpenResFile(spec, permission);
    // -1 is the only sign of failure; the reason must be read before another Resource Manager
    // call.
    if (reference == -1) return ResError();
    *refNum = reference;
    return noErr;
}

HANDLE MakeFileHandle(const FSSpec& spec, FSIORefNum refNum, DWORD access, bool resourceFork) {
    HANDLE handle = HandleAlloc();
    // Not tested for null: HandleAlloc ends in FatalError when the pool cannot grow.
    HandleObject* object = HandleLookup(handle);
    object->kind = HANDLE_KIND_FILE;
    object->file.refNum = refNum;
    object->file.spec = spec;
    // Reduced to 0 or 1 because the field is a BYTE: 0x40000000 stored directly would be cut to 0.
    object->file.forWriting = (access & GENERIC_WRITE) ? 1 : 0;
    object->file.resourceFork = resourceFork ? 1 : 0;
    return handle;
}

// The catalog entry of the item (an empty name: the directory itself).
OSErr CatalogOf(const FSSpec& spec, CInfoPBRec* block, Str63 name) {
    std::memcpy(name, spec.name, size_t(spec.name[0]) + 1);
    *block = CInfoPBRec{};
    // The block keeps a pointer to the caller's buffer, which must live as long as the block. A
    // copy is used because spec is const and the File Manager may write through the pointer.
    block->hFileInfo.ioNamePtr = name;
    block->hFileInfo.ioVRefNum = spec.vRefNum;
    block->hFileInfo.ioDirID = spec.parID;
    block->hFileInfo.ioFDirIndex = 0;
    return PBGetCatInfoSync(block);
}

DWORD TokenPathAttributes(LPCSTR path) {
    FSSpec spec;
    if (PathToFSSpec(&spec, path, 0) != noErr) return FailLastError(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    CInfoPBRec block;
    Str63 name;
    if (OSErr error = CatalogOf(spec, &block, name)) {
        return FailLastError(error == fnfErr ? ERROR_FILE_NOT_FOUND : ERROR_FILE_INVALID, INVALID_FILE_ATTRIBUTES);
    }
    DWORD attributes = 0;
    if (block.hFileInfo.ioFlAttrib & kioFlAttribLockedMask) attributes |= FILE_ATTRIBUTE_READONLY;
    if (block.hFileInfo.ioFlAttrib & kioFlAttribDirMask) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (spec.name[0] > 0 && spec.name[1] == '.') attributes |= FILE_ATTRIBUTE_HIDDEN;
    // NORMAL appears only alone: a locked ".prefs" gives 0x01 | 0x02 = 0x03, a plain file 0x80.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

DWORD PosixPathAttributes(LPCSTR path) {
    struct stat info;
    if (StatPath(path, &info) != 0) return FailLastError(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    DWORD attributes = 0;
    if (S_ISDIR(info.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    // The second test keeps ".." from counting as hidden.
    if (name[0] == '.' && name[1] != '.') attributes |= FILE_ATTRIBUTE_HIDDEN;
    // Added beside HIDDEN here, so a regular file named ".x" gives 0x82.
    if (S_ISREG(info.st_mode)) attributes |= FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

}  // namespace

HANDLE CreateFile(LPCSTR path, DWORD desiredAccess, DWORD /*shareMode*/,
                  LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                  DWORD flagsAndAttributes, HANDLE templateFile) {
    SInt8 permission = 0;
    // Everything that can be refused is refused before the disk is touched.
    if (!path || templateFile || securityAttributes || (flagsAndAttributes & FILE_FLAG_OVERLAPPED) ||
        !ValidDisposition(creationDisposition) || !PermissionFor(desiredAccess, &permission)) {
        return FailLastError(ERROR_INVALID_PARAMETER, HANDLE(0));
    }
    FSSpec spec{};
    OSErr error = SpecForOpen(path, creationDisposition, &spec);
    if (error == paramErr) return FailLastError(ERROR_INVALID_PARAMETER, HANDLE(0));
    if (error != noErr) return FailLastError(MacErrorToWin32(error), HANDLE(0));
    bool resourceFork = (flagsAndAttributes & FILE_FLAG_RESOURCE_FORK) != 0;
    FSIORefNum refNum = 0;
    error = CreateForDisposition(path, spec, creationDisposition, resourceFork);
    if (error == noErr) error = OpenFork(&spec, permission, resourceFork, &refNum);
    if (error != noErr) return FailLastError(MacErrorToWin32(error), HANDLE(0));
    // CREATE_ALWAYS gets this far with an existing file, since CreateForDisposition lets dupFNErr
    // pass for it; its old contents go here. OPEN_ALWAYS keeps them.
    if (creationDisposition == CREATE_NEW || creationDisposition == CREATE_ALWAYS) SetEOF(refNum, 0);
    return MakeFileHandle(spec, refNum, desiredAccess, resourceFork);
}

BOOL DeleteFile(LPCSTR path) {
    if (!path) return FailLastError(ERROR_INVALID_PARAMETER, FALSE);
    FSSpec spec;
    // The POSIX branch resolves only the parent folder, unlike the lookup CreateFile uses, so a
    // final link is not followed.
    OSErr error = IsMacPathForm(path) ? PathToFSSpec(&spec, path, 0) : SpecOfPosixItem(path, &spec);
    if (error != noErr) return FailLastError(ERROR_FILE_NOT_FOUND, FALSE);
    CInfoPBRec block;
    Str63 name;
    if (CatalogOf(spec, &block, name) != noErr) return FailLastError(ERROR_INVALID_HANDLE, FALSE);
    // FSpDelete refuses a locked file, so the lock comes off first.
    if ((block.hFileInfo.ioFlAttrib & kioFlAttribLockedMask) && FSpRstFLock(&spec) != noErr) {
        return FailLastError(ERROR_INVALID_HANDLE, FALSE);
    }
    if (FSpDelete(&spec) != noErr) return FailLastError(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

DWORD GetFileAttributes(LPCSTR path) {
    if (!path) return FailLastError(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
    return IsMacPathForm(path) ? TokenPathAttributes(path) : PosixPathAttributes(path);
}

BOOL CreateDirectory(LPCSTR path) {
    if (!path) return FailLastError(ERROR_INVALID_PARAMETER, FALSE);
    // A token with nothing behind it names a directory that needs no creating.
    if (!IsMacPathForm(path) || path[MACPATH_TOKEN_LENGTH] == '\0') return TRUE;
    char trimmed[kPathBufferSize];
    size_t length = std::strlen(path);
    if (length >= sizeof(trimmed)) return FailLastError(ERROR_BAD_PATHNAME, FALSE);
    std::memcpy(trimmed, path, length + 1);
    // Drops one trailing separator, so that the last component is the folder to make.
    if (trimmed[length - 1] == '\\' || trimmed[length - 1] == '/') trimmed[length - 1] = '\0';
    FSSpec spec;
    // A folder above the new one that is missing is a failure, not a success.
    if (OSErr error = PathToFSSpec(&spec, trimmed, 0)) return FailLastError(MacErrorToWin32(error), FALSE);
    // An empty name means the spec stands for a directory itself, so there is nothing to create.
    if (spec.name[0] == 0) return TRUE;
    OSErr error = FSpDirCreate(&spec, smSystemScript, nullptr);
    if (error == noErr) return TRUE;
    if (error != dupFNErr) return FALSE;
    // Set before the kind of item is known, so a file in the way gives FALSE with this same error.
    SetLastError(ERROR_ALREADY_EXISTS);
    // Only an existing folder counts; a file in the way is no folder made.
    CInfoPBRec block;
    Str63 name;
    return CatalogOf(spec, &block, name) == noErr && (block.hFileInfo.ioFlAttrib & kioFlAttribDirMask);
}
