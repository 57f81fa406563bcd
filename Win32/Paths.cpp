// Layer paths to POSIX paths, and the current directory's token.
#include "Win32/Paths.h"

#include <cstring>

#include "Win32/HandleObject.h"
#include "Win32/MacPaths.h"
#include "Win32/ProcessInfo.h"

namespace {

// Turns the layer's two path forms into POSIX paths and builds token paths from the current
// directory. PathToPosix resolves just the folder part through the File Manager and appends the
// last name as text, so an item that does not exist yet can still be named. OpenStream and
// StatPath convert token paths through it and pass other text on unchanged. FullPathName works the
// other way: it starts from CurrentDirectoryPath and registers the item's own parent folder.
constexpr DWORD kPosixBufferSize = 1024;  // OpenStream and StatPath convert into this
constexpr DWORD kMinimumTokenRoom = 40;

bool CopyBounded(char* out, DWORD size, const char* text) {
    size_t length = std::strlen(text);
    // Equality fails too, because the terminator needs a byte: size 4 takes "abc" but not "abcd".
    // Nothing has been written when this returns false.
    if (length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

bool AppendBounded(char* out, DWORD size, const char* text) {
    size_t used = std::strlen(out);
    return used < size && CopyBounded(out + used, DWORD(size - used), text);
}

// The POSIX path of the folder an FSSpec names with an empty name.
bool FolderPosixPath(const FSSpec& folder, char* out, DWORD size) {
    FSRef ref;
    if (FSpMakeFSRef(&folder, &ref) != noErr) return false;
    return FSRefMakePath(&ref, reinterpret_cast<UInt8*>(out), size) == noErr;
}

// A token path's POSIX form, or path itself when it is not a token path.
const char* PosixForm(LPCSTR path, char* buffer) {
    if (!IsMacPathForm(path)) return path;
    return PathToPosix(path, buffer, kPosixBufferSize) ? buffer : nullptr;
}

}  // namespace

bool PathToPosix(LPCSTR path, LPSTR out, DWORD size) {
    if (!path || !out || size == 0) return false;
    out[0] = '\0';
    // A POSIX path is already what the caller wants; a token may begin with a slash too.
    if (path[0] == '/' && !IsMacPathForm(path)) return CopyBounded(out, size, path);
    char directory[kPosixBufferSize];
    if (!CopyBounded(directory, sizeof(directory), path)) return false;
    // Cuts after the last separator: "\{MacPath01}\a\b.txt" gives the directory "\{MacPath01}\a\"
    // and the name "b.txt". The name points into path, so cutting the copy leaves it whole.
    char* end = directory + std::strlen(directory);
    while (end > directory && !IsPathSeparator(end[-1])) --end;
    const char* name = path + (end - directory);
    *end = '\0';
    FSSpec folder;
    bool ok = PathToFSSpec(&folder, directory, 0) == noErr && folder.name[0] == 0 &&
              FolderPosixPath(folder, out, size);
    size_t length = ok ? std::strlen(out) : 0;
    // The root "/" already ends in a slash; "/Users" needs one before the name.
    if (ok && (length == 0 || out[length - 1] != '/')) ok = AppendBounded(out, size, "/");
    if (ok) ok = AppendBounded(out, size, name);
    // Wipes a partial result, which would otherwise name the folder instead of the item.
    if (!ok) out[0] = '\0';
    return ok;
}

FILE* OpenStream(LPCSTR path, LPCSTR mode) {
    if (!path || !mode) return nullptr;
    char buffer[kPosixBufferSize];
    const char* posix = PosixForm(path, buffer);
    return posix ? std::fopen(posix, mode) : nullptr;
}

int StatPath(LPCSTR path, struct stat* info) {
    if (!path || !info) return -1;
    char buffer[kPosixBufferSize];
    const char* posix = PosixForm(path, buffer);
    return posix ? stat(posix, info) : -1;
}

LPSTR FullPathName(LPSTR out, LPCSTR path, DWORD size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!path) return out;
    // Text that starts with a backslash counts as complete; other text, a leading slash included,
    // goes behind the current directory.
    if (path[0] != '\\' && CurrentDirectoryPath(size, out) == 0) return out;
    if (!AppendBounded(out, size, path)) {
        out[0] = '\0';  // the current directory alone would name another item
        return out;
    }
    FSSpec spec;
    // When resolving or registering fails, or the rewritten path does not fit, the joined text
    // stays in out as the result.
    if (IsMacPathForm(out) && PathToFSSpec(&spec, out, 0) == noErr) {
        char rewritten[kPosixBufferSize];
        if (MacPathRegister(rewritten, sizeof(rewritten), spec.name, spec.vRefNum, spec.parID)) {
            CopyBounded(out, size, rewritten);
        }
    }
    return out;
}

DWORD CurrentDirectoryPath(DWORD size, LPSTR out) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (const char* text = ModulePathText(ModuleCurrent())) {
        FSVolumeRefNum volume;
        SInt32 directoryID;
        // The lookup just proves that the module's token still resolves; volume and directoryID
        // are not used afterwards.
        if (size < kMinimumTokenRoom || !MacPathLookup(text, &volume, &directoryID)) return 0;
        std::memcpy(out, text, MACPATH_TOKEN_LENGTH);
        out[MACPATH_TOKEN_LENGTH] = '\0';
        return MACPATH_TOKEN_LENGTH;
    }
    FSSpec bundle;
    if (ProcessInfoGet(nullptr, &bundle, nullptr, nullptr) != noErr) return 0;
    const UInt8 empty[1] = {0};
    if (!MacPathRegister(out, size, empty, bundle.vRefNum, bundle.parID)) return 0;
    return DWORD(std::strlen(out));
}
