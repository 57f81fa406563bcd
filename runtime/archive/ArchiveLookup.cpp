// Finding a name on disk or in the archives of the search list.
#include "Win32/Files.h"
#include "runtime/Error.h"
#include "runtime/String.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/Cipher.h"

namespace {

bool IsPlainFile(const char* path) {
    DWORD attributes = GetFileAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool InAppFolder(const char* name, char* out) {
    if (!ArchiveAppFolder(out, ARCHIVE_PATH_SIZE)) return false;
    return StringAppend(out, name, ARCHIVE_PATH_SIZE) + 1 < ARCHIVE_PATH_SIZE;
}

// The disk test of a lookup; fills path when a plain file is there.
bool FindOnDisk(const char* name, DWORD scope, char* path) {
    if (scope & ARCHIVE_SCOPE_APP_FOLDER) {
        const char* base = name;
        for (const char* p = name; *p; ++p)
            if (*p == '\\') base = p + 1;
        if (*base && InAppFolder(base, path) && IsPlainFile(path)) return true;
    }
    if (scope & ARCHIVE_SCOPE_DISK) {
        if (ArchivePathIsAbsolute(name)) {
            if (StringCopy(path, name, ARCHIVE_PATH_SIZE) + 1 < ARCHIVE_PATH_SIZE && IsPlainFile(path))
                return true;
        } else if (InAppFolder(name, path) && IsPlainFile(path)) {
            return true;
        }
    }
    path[0] = 0;
    return false;
}

struct NameHashes {
    DWORD a;
    DWORD b;
    DWORD position;
};

// The slot of name in one archive's hash table, or null.
const ArchiveHashEntry* ProbeHashTable(const Archive* archive, const NameHashes& hashes, WORD locale,
                                       BYTE platform) {
    DWORD entries = archive->header.hashTableEntries;
    if (entries == 0) return nullptr;
    DWORD start = hashes.position & (entries - 1);
    const ArchiveHashEntry* candidate = nullptr;
    DWORD i = start;
    do {
        const ArchiveHashEntry& slot = archive->hashTable[i];
        if (slot.blockIndex == ARCHIVE_SLOT_EMPTY) break;
        if (slot.hashA == hashes.a && slot.hashB == hashes.b && slot.blockIndex != ARCHIVE_SLOT_DELETED) {
            if (slot.locale == locale && slot.platform == platform) return &slot;
            if ((slot.locale == locale && slot.platform == 0) ||
                (slot.locale == 0 && (slot.platform == platform || slot.platform == 0)))
                candidate = &slot;
        }
        i = i + 1 == entries ? 0 : i + 1;
    } while (i != start);
    return candidate;
}

DWORD Finish(DWORD code, DWORD result) {
    ErrorSetLast(code);
    return result;
}

}  // namespace

DWORD ArchiveLookup(const char* name, HKARCHIVE restriction, DWORD scope, HKARCHIVE* foundArchive,
                    const ArchiveBlock** block, char* diskPath) {
    if (foundArchive) *foundArchive = nullptr;
    if (block) *block = nullptr;
    if (diskPath) diskPath[0] = 0;
    if (name == nullptr || name[0] == 0) return Finish(KERR_INVALID_PARAMETER, ARCHIVE_LOOKUP_NOT_FOUND);
    ArchiveModule* module = ArchiveModuleEnsure();
    EnterCriticalSection(&module->settingsLock);
    WORD locale = module->preferredLocale;
    BYTE platform = module->preferredPlatform;
    LeaveCriticalSection(&module->settingsLock);

    char path[ARCHIVE_PATH_SIZE];
    EnterCriticalSection(&module->archiveListLock);
    if (restriction != nullptr && !ArchiveInList(module, restriction)) {
        LeaveCriticalSection(&module->archiveListLock);
        return Finish(KERR_INVALID_HANDLE, ARCHIVE_LOOKUP_NOT_FOUND);
    }
    if (module->archives.Empty() && scope != 0 && FindOnDisk(name, scope, path)) {
        LeaveCriticalSection(&module->archiveListLock);
        if (diskPath) StringCopy(diskPath, path, ARCHIVE_PATH_SIZE);
        return ARCHIVE_LOOKUP_ON_DISK;
    }
    NameHashes hashes = {NameHash(name, HASH_TYPE_NAME_A), NameHash(name, HASH_TYPE_NAME_B),
                         NameHash(name, HASH_TYPE_POSITION)};
    Archive* first = restriction != nullptr ? restriction : module->archives.head;
    // The disk test is the same for every archive that allows it: one miss is enough.
    bool diskTested = false;
    for (Archive* archive = first; archive != nullptr; archive = restriction ? nullptr : archive->next) {
        if (scope != 0 && !archive->noDiskOverride && !diskTested) {
            diskTested = true;
            if (FindOnDisk(name, scope, path)) {
                LeaveCriticalSection(&module->archiveListLock);
                if (diskPath) StringCopy(diskPath, path, ARCHIVE_PATH_SIZE);
                return ARCHIVE_LOOKUP_ON_DISK;
            }
        }
        const ArchiveHashEntry* slot = ProbeHashTable(archive, hashes, locale, platform);
        if (slot == nullptr) continue;
        DWORD code = 0;
        DWORD result = ARCHIVE_LOOKUP_IN_ARCHIVE;
        if (slot->mark & 1) {
            code = KERR_FILE_NOT_FOUND;
            result = ARCHIVE_LOOKUP_DELETED;
        } else if (slot->blockIndex >= archive->header.blockTableEntries ||
                   !(archive->blocks[slot->blockIndex].flags & ARCHIVE_BLOCK_EXISTS)) {
            code = KERR_FILE_INVALID;
            result = ARCHIVE_LOOKUP_NOT_FOUND;
        } else {
            if (foundArchive) {
                ++archive->refCount;
                *foundArchive = archive;
            }
            if (block) *block = &archive->blocks[slot->blockIndex];
        }
        LeaveCriticalSection(&module->archiveListLock);
        if (code != 0) ErrorSetLast(code);
        return result;
    }
    LeaveCriticalSection(&module->archiveListLock);
    return Finish(KERR_FILE_NOT_FOUND, ARCHIVE_LOOKUP_NOT_FOUND);
}
