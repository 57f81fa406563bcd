// Finding a name on disk or in the archives of the search list.
#include "Win32/Files.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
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

// A slot that holds a name, as the lookup needs it.
struct SlotFound {
    ArchiveHashEntry entry;  // a copy of the slot
    DWORD slot;              // its index in the hash table
    bool usable;             // its block lies in the table and exists
};

bool BlockUsable(const Archive* archive, DWORD blockIndex) {
    return blockIndex < archive->header.blockTableEntries &&
           (archive->blocks[blockIndex].flags & ARCHIVE_BLOCK_EXISTS) != 0;
}

}  // namespace

// Which slots hold a pair of name hashes, found without walking the probe
// run, which in a nearly full table is thousands of slots long. Each bucket
// holds what a lookup needs of its slot, so a lookup reads one bucket and
// nothing else. Made once per archive: the tables never change once open.
struct ArchiveNameIndex {
    SlotFound* buckets;  // slot ~0u: an empty bucket
    DWORD shift;         // a bucket is the top bits of a product of the hashes
    DWORD mask;
    uint64_t* emptySlots;  // one bit per slot of the table: every probe ends at an empty one
    DWORD emptyCount;
};

namespace {

constexpr DWORD kNoSlot = 0xFFFFFFFF;

DWORD BucketOf(const ArchiveNameIndex* index, DWORD a, DWORD b) {
    return DWORD(((a ^ ((b << 16) | (b >> 16))) * 0x9E3779B1u) >> index->shift);
}

bool IsLive(const ArchiveHashEntry& slot) {
    return slot.blockIndex != ARCHIVE_SLOT_EMPTY && slot.blockIndex != ARCHIVE_SLOT_DELETED;
}

void FreeIndex(ArchiveNameIndex* index) {
    if (index == nullptr) return;
    MemoryFreePlain(index->buckets);
    MemoryFreePlain(index->emptySlots);
    MemoryFreePlain(index);
}

ArchiveNameIndex* BuildNameIndex(const Archive* archive) {
    const DWORD entries = archive->header.hashTableEntries;
    DWORD live = 0;
    for (DWORD i = 0; i < entries; ++i) live += IsLive(archive->hashTable[i]);
    DWORD bits = 4;
    while ((DWORD(1) << bits) < 2 * live) ++bits;
    auto* index = static_cast<ArchiveNameIndex*>(MemoryAllocArrayZeroed(1, sizeof(ArchiveNameIndex)));
    if (index == nullptr) return nullptr;
    index->buckets = static_cast<SlotFound*>(MemoryAllocPlain((DWORD(1) << bits) * DWORD(sizeof(SlotFound))));
    index->emptySlots = static_cast<uint64_t*>(MemoryAllocArrayZeroed(entries / 64 + 1, sizeof(uint64_t)));
    if (index->buckets == nullptr || index->emptySlots == nullptr) {
        FreeIndex(index);
        return nullptr;
    }
    index->shift = 32 - bits;
    index->mask = (DWORD(1) << bits) - 1;
    for (DWORD at = 0; at <= index->mask; ++at) index->buckets[at].slot = kNoSlot;
    for (DWORD i = 0; i < entries; ++i) {
        const ArchiveHashEntry& slot = archive->hashTable[i];
        if (slot.blockIndex == ARCHIVE_SLOT_EMPTY) {
            index->emptySlots[i / 64] |= uint64_t(1) << (i % 64);
            ++index->emptyCount;
        }
        if (!IsLive(slot)) continue;
        DWORD at = BucketOf(index, slot.hashA, slot.hashB);
        while (index->buckets[at].slot != kNoSlot) at = (at + 1) & index->mask;
        index->buckets[at] = SlotFound{slot, i, BlockUsable(archive, slot.blockIndex)};
    }
    return index;
}

// Whether an empty slot lies in [from, to) of the table.
bool EmptyIn(const uint64_t* bits, DWORD from, DWORD to) {
    while (from < to) {
        DWORD word = from / 64, shift = from % 64;
        uint64_t found = bits[word] >> shift;
        DWORD span = 64 - shift;
        if (to - from < span) found &= (uint64_t(1) << (to - from)) - 1;
        if (found) return true;
        from += span;
    }
    return false;
}

// Whether the probe from start reaches the slot distance steps on: no empty
// slot stands before it.
bool ProbeReaches(const ArchiveNameIndex* index, DWORD start, DWORD distance, DWORD entries) {
    if (index->emptyCount == 0) return true;
    DWORD end = start + distance;  // below 2 x 65536: no overflow
    if (end <= entries) return !EmptyIn(index->emptySlots, start, end + 1);
    return !EmptyIn(index->emptySlots, start, entries) && !EmptyIn(index->emptySlots, 0, end - entries + 1);
}

// The walk of the probe sequence, for when no index could be made.
template <typename Visit>
void WalkProbe(const Archive* archive, const NameHashSet& hashes, DWORD start, Visit visit) {
    const DWORD entries = archive->header.hashTableEntries;
    DWORD i = start, distance = 0;
    do {
        const ArchiveHashEntry& slot = archive->hashTable[i];
        if (slot.blockIndex == ARCHIVE_SLOT_EMPTY) break;
        if (slot.hashA == hashes.a && slot.hashB == hashes.b && slot.blockIndex != ARCHIVE_SLOT_DELETED)
            visit(SlotFound{slot, i, BlockUsable(archive, slot.blockIndex)}, distance);
        i = i + 1 == entries ? 0 : i + 1;
        ++distance;
    } while (i != start);
}

// The slots the probe sequence from the name's start slot meets that hold the
// name's hashes, with their distances from that slot. The caller holds the
// archive list lock.
template <typename Visit>
void ForEachReachedSlot(Archive* archive, const NameHashSet& hashes, Visit visit) {
    const DWORD entries = archive->header.hashTableEntries;
    if (entries == 0) return;
    const DWORD start = hashes.position & (entries - 1);
    if (archive->nameIndex == nullptr) archive->nameIndex = BuildNameIndex(archive);
    const ArchiveNameIndex* index = archive->nameIndex;
    if (index == nullptr) return WalkProbe(archive, hashes, start, visit);
    for (DWORD at = BucketOf(index, hashes.a, hashes.b); index->buckets[at].slot != kNoSlot;
         at = (at + 1) & index->mask) {
        const SlotFound& found = index->buckets[at];
        if (found.entry.hashA != hashes.a || found.entry.hashB != hashes.b) continue;
        DWORD distance = found.slot >= start ? found.slot - start : found.slot + entries - start;
        if (ProbeReaches(index, start, distance, entries)) visit(found, distance);
    }
}

// The slot of name in one archive's hash table: the first slot in probe
// order with the preferred locale and platform, else the last one with a
// neutral locale or platform. False when there is none.
bool ProbeHashTable(Archive* archive, const NameHashSet& hashes, WORD locale, BYTE platform, SlotFound* out) {
    bool exact = false, candidate = false;
    DWORD exactDistance = 0, candidateDistance = 0;
    SlotFound best{}, fallback{};
    ForEachReachedSlot(archive, hashes, [&](const SlotFound& found, DWORD distance) {
        const ArchiveHashEntry& slot = found.entry;
        if (slot.locale == locale && slot.platform == platform) {
            if (!exact || distance < exactDistance) best = found, exactDistance = distance, exact = true;
        } else if ((slot.locale == locale && slot.platform == 0) ||
                   (slot.locale == 0 && (slot.platform == platform || slot.platform == 0))) {
            if (!candidate || distance > candidateDistance) fallback = found, candidateDistance = distance, candidate = true;
        }
    });
    if (!exact && !candidate) return false;
    *out = exact ? best : fallback;
    return true;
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
    NameHashSet hashes = NameHashForLookup(name);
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
        SlotFound slot;
        if (!ProbeHashTable(archive, hashes, locale, platform, &slot)) continue;
        DWORD code = 0;
        DWORD result = ARCHIVE_LOOKUP_IN_ARCHIVE;
        if (slot.entry.mark & 1) {
            code = KERR_FILE_NOT_FOUND;
            result = ARCHIVE_LOOKUP_DELETED;
        } else if (!slot.usable) {
            code = KERR_FILE_INVALID;
            result = ARCHIVE_LOOKUP_NOT_FOUND;
        } else {
            if (foundArchive) {
                ++archive->refCount;
                *foundArchive = archive;
            }
            if (block) *block = &archive->blocks[slot.entry.blockIndex];
        }
        LeaveCriticalSection(&module->archiveListLock);
        if (code != 0) ErrorSetLast(code);
        return result;
    }
    LeaveCriticalSection(&module->archiveListLock);
    return Finish(KERR_FILE_NOT_FOUND, ARCHIVE_LOOKUP_NOT_FOUND);
}

void ArchiveVisitNameSlots(Archive* archive, const NameHashSet& hashes, ArchiveSlotVisit visit, void* context) {
    if (archive == nullptr || visit == nullptr) return;
    ForEachReachedSlot(archive, hashes, [&](const SlotFound& found, DWORD distance) {
        visit(&found.entry, distance, context);
    });
}

void ArchiveVisitSlotsOf(Archive* archive, const char* name, ArchiveSlotVisit visit, void* context) {
    ArchiveModule* module = ArchiveModuleEnsure();
    EnterCriticalSection(&module->archiveListLock);
    ArchiveVisitNameSlots(archive, NameHashForLookup(name), visit, context);
    LeaveCriticalSection(&module->archiveListLock);
}

void ArchiveNameIndexFree(Archive* archive) {
    FreeIndex(archive->nameIndex);
    archive->nameIndex = nullptr;
}
