// The directory registry behind directory-token paths. Entries are never
// removed or changed, so a token stays valid for the life of the process.
#include "Win32/MacPaths.h"

#include <cstring>
#include <mutex>

#include "Win32/Paths.h"

namespace {

struct RegistryEntry {
    UInt16 number;  // entry i has number i + 1
    FSVolumeRefNum volume;
    SInt32 directoryID;
    UInt32 key1;  // the two further keys; always 0 here
    UInt32 key2;
};

// The original table held 32 entries. Past the 32nd the table grows on up to
// 255, the most the token's two hex digits can name: a process that meets
// more folders keeps working, the first 32 tokens are unchanged, and nothing
// stored outside the process depends on the limit. Beyond 255 registration
// is refused and the conversion that needed it fails.
RegistryEntry gEntries[MACPATH_REGISTRY_CAPACITY];
DWORD gCount = 0;
// Paths are built from several threads; the lock keeps two of them from
// taking one entry.
std::mutex gMutex;

int DigitValue(char c) {
    int value = (c >= '0' && c <= '9') ? c - '0' : int(UInt8(c)) - 55;
    return value >= 0 && value < 16 ? value : -1;
}

// 1-based number of the entry for (volume, directoryID), added if new; 0 when full.
DWORD FindOrAdd(FSVolumeRefNum volume, SInt32 directoryID) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (DWORD i = 0; i < gCount; ++i) {
        const RegistryEntry& e = gEntries[i];
        if (e.volume == volume && e.directoryID == directoryID && e.key1 == 0 && e.key2 == 0) {
            return i + 1;
        }
    }
    if (gCount >= MACPATH_REGISTRY_CAPACITY) return 0;
    gEntries[gCount] = {UInt16(gCount + 1), volume, directoryID, 0, 0};
    return ++gCount;
}

}  // namespace

bool IsMacPathForm(LPCSTR path) {
    if (!path) return false;
    for (DWORD i = 0; i < MACPATH_TOKEN_LENGTH; ++i) {
        if (path[i] == '\0') return false;
    }
    return IsPathSeparator(path[0]) && std::memcmp(path + 1, "{MacPath", 8) == 0 && path[11] == '}' &&
           IsPathSeparator(path[12]);
}

bool MacPathRegister(LPSTR out, DWORD size, ConstStr63Param name, FSVolumeRefNum volume,
                     SInt32 directoryID) {
    if (!out || size == 0) return false;
    out[0] = '\0';
    DWORD number = FindOrAdd(volume, directoryID);
    DWORD nameLength = name ? name[0] : 0;
    if (number == 0 || MACPATH_TOKEN_LENGTH + nameLength + 1 > size) return false;
    static const char kHex[] = "0123456789ABCDEF";
    std::memcpy(out, "\\{MacPath", 9);
    out[9] = kHex[number >> 4];
    out[10] = kHex[number & 0xF];
    out[11] = '}';
    out[12] = '\\';
    if (nameLength) std::memcpy(out + MACPATH_TOKEN_LENGTH, name + 1, nameLength);
    out[MACPATH_TOKEN_LENGTH + nameLength] = '\0';
    return true;
}

bool MacPathLookup(LPCSTR tokenPath, FSVolumeRefNum* volume, SInt32* directoryID) {
    if (!IsMacPathForm(tokenPath)) return false;
    int high = DigitValue(tokenPath[9]);
    int low = DigitValue(tokenPath[10]);
    if (high < 0 || low < 0) return false;
    DWORD number = DWORD(high * 16 + low);
    std::lock_guard<std::mutex> lock(gMutex);
    if (number == 0 || number > gCount) return false;
    *volume = gEntries[number - 1].volume;
    *directoryID = gEntries[number - 1].directoryID;
    return true;
}

DWORD MacPathRegistryCount() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCount;
}
