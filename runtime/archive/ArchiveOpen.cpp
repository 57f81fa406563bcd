// Opening and closing archives: the unit stack, the header search, the
// deciphered tables, the search list and "(attributes)".
#include <cstring>

#include "Win32/Files.h"
#include "Win32/LastError.h"
#include "Win32/Paths.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/String.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/Cipher.h"
#include "runtime/archive/IOUnit/IOARC4Unit.h"
#include "runtime/archive/IOUnit/IOAlignUnit.h"
#include "runtime/archive/IOUnit/IOFileUnit.h"
#include "runtime/archive/ReadThread.h"

namespace {

// One window serves eight plain candidates (0, 512, ... 3584) but a single enciphered one.
constexpr DWORD kSearchWindow = 4096;
// The header of an enciphered archive starts on a cipher block; a plain one on a sector.
constexpr DWORD kEncipheredBlockSize = 4096;
constexpr DWORD kEncipheredCacheBlocks = 4;
constexpr uint64_t kPlainHeaderStep = ARCHIVE_SECTOR_BASE;

// An existing file stays as given; anything else is taken in the application's
// folder. A path that does not fit the record is refused: cut, it would name
// another file.
bool ResolveArchivePath(const char* path, char* out) {
    if (StringCopy(out, path, ARCHIVE_PATH_SIZE) != StringLength(path)) return false;
    DWORD attributes = GetFileAttributes(out);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    // A missing absolute path is passed on as given, so the failure comes from opening it.
    if (ArchivePathIsAbsolute(out)) return true;
    char joined[ARCHIVE_PATH_SIZE];
    if (!ArchiveAppFolder(joined, sizeof(joined))) return true;
    DWORD folderLength = StringLength(joined);
    // A shorter result than folder plus path means the joined name was cut.
    if (StringAppend(joined, path, sizeof(joined)) != folderLength + StringLength(path)) return false;
    return FullPathName(out, joined, ARCHIVE_PATH_SIZE) != nullptr && out[0] != '\0';
}

// Builds from the file upwards: the plain file unit, then for enciphered archives the cipher unit,
// then the align unit on top, which is given the cipher's own block size. The key is used only
// with ARCHIVE_OPEN_ENCIPHERED.
IOUnit* BuildUnitStack(const char* path, DWORD flags, const BYTE* key, DWORD keyLength) {
    IOFileUnitParams file = {path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL};
    IOUnit* unit = IOFileUnitCreate(file, 0);
    if (unit == nullptr || !(flags & ARCHIVE_OPEN_ENCIPHERED)) return unit;
    IOARC4UnitParams cipher = {key, keyLength, kEncipheredBlockSize};
    unit = IOARC4UnitCreate(cipher, unit);
    if (unit == nullptr) return nullptr;
    IOAlignUnitParams cache = {0, kEncipheredBlockSize, kEncipheredCacheBlocks, 0};
    return IOAlignUnitCreate(cache, unit);
}

Archive* NewArchiveRecord(const char* path, IOUnit* unit, int32_t priority, DWORD flags) {
    auto* archive = static_cast<Archive*>(
        MemoryAlloc(sizeof(Archive), "HKARCHIVE", REPORT_LINE_TAG, MEM_ZEROFILL));
    // This first reference stands for the place in the search list; ArchiveClose gives it up. The
    // zero fill above leaves the tables null until they are loaded.
    archive->refCount = 1;
    InitializeCriticalSection(&archive->objectLock);
    InitializeCriticalSection(&archive->ioLock);
    StringCopy(archive->path, path, sizeof(archive->path));
    // The record owns the unit from here on; ArchiveDestroy releases it.
    archive->unit = unit;
    archive->priority = priority;
    archive->noDiskOverride = (flags & ARCHIVE_OPEN_NO_DISK_OVERRIDE) ? 1 : 0;
    // A CD-ROM volume overrides the read mode asked for in the flags.
    if (ArchiveIsCdRomVolume(path)) {
        archive->readMode = ARCHIVE_READ_CDROM;
    } else {
        archive->readMode = (flags & ARCHIVE_OPEN_READ_THREAD) ? ARCHIVE_READ_THREAD : ARCHIVE_READ_CALLER;
    }
    DWORD size = 0;
    unit->GetSize(&size);
    // Must be set before FindHeader, since it bounds the search and ArchiveStreamRead alike.
    archive->streamSize = size;
    return archive;
}

// Tries P = 0, step, 2 x step, ... reading the stream in windows.
bool FindHeader(Archive* archive, DWORD flags) {
    uint64_t step = (flags & ARCHIVE_OPEN_ENCIPHERED) ? kEncipheredBlockSize : kPlainHeaderStep;
    BYTE window[kSearchWindow];
    uint64_t windowStart = 0;
    DWORD windowLength = 0;
    for (uint64_t p = 0;; p += step) {
        // At least one byte must follow the header: a 32-byte stream is refused, a 33-byte one is
        // tried at 0. The 64-bit position cannot wrap near 4 GiB.
        if (p + ARCHIVE_HEADER_SIZE >= archive->streamSize) return false;
        // Refills when the 32 header bytes are not wholly inside the window. The window starts
        // empty, so position 0 forces the first read; a plain search reads again at 4096.
        if (p < windowStart || p + ARCHIVE_HEADER_SIZE > windowStart + windowLength) {
            windowStart = p;
            windowLength = ArchiveStreamRead(archive, p, window, kSearchWindow);
            if (windowLength < ARCHIVE_HEADER_SIZE) return false;
        }
        ArchiveHeader header;
        // A matching signature with unacceptable fields does not end the search; the next step is
        // tried.
        if (ArchiveHeaderParse(window + (p - windowStart), &header)) {
            archive->header = header;
            // Fits 32 bits, as p lies below streamSize.
            archive->start = DWORD(p);
            return true;
        }
        // With this flag position 0 is the only candidate.
        if (flags & ARCHIVE_OPEN_HEADER_AT_START) return false;
    }
}

// Reads and deciphers entries x entrySize bytes of a table; null with last
// error 38 when the table is shorter than declared.
BYTE* ReadTable(Archive* archive, DWORD relativeOffset, DWORD entries, DWORD entrySize, const char* keyName) {
    // Cannot overflow: ArchiveHeaderParse caps entries at 65536, so 16-byte entries take at most 1
    // MiB.
    DWORD length = entries * entrySize;
    // An empty table still gets one byte, so that null means failure only.
    BYTE* bytes = static_cast<BYTE*>(MemoryAllocPlain(length ? length : 1));
    if (bytes == nullptr) {
        ErrorSetLast(KERR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Added in 64 bits, so a large table offset lands past the end and reads nothing instead of
    // wrapping to the front.
    uint64_t offset = uint64_t(archive->start) + relativeOffset;
    if (ArchiveStreamRead(archive, offset, bytes, length) != length) {
        MemoryFreePlain(bytes);
        ErrorSetLast(KERR_HANDLE_EOF);
        return nullptr;
    }
    // The whole table is deciphered in place, under a key hashed from its fixed name, before an
    // entry can be decoded.
    Decipher(bytes, length, NameHash(keyName, HASH_TYPE_KEY));
    return bytes;
}

// Both tables are read raw first, then decoded into arrays owned by the record. On failure the raw
// buffers are freed here, while arrays already made are left for ArchiveDestroy.
bool LoadTables(Archive* archive) {
    const ArchiveHeader& h = archive->header;
    BYTE* hash = ReadTable(archive, h.hashTableOffset, h.hashTableEntries, ARCHIVE_HASH_ENTRY_SIZE,
                           ARCHIVE_NAME_HASH_TABLE);
    if (hash == nullptr) return false;
    BYTE* block = ReadTable(archive, h.blockTableOffset, h.blockTableEntries, ARCHIVE_BLOCK_ENTRY_SIZE,
                            ARCHIVE_NAME_BLOCK_TABLE);
    if (block == nullptr) {
        MemoryFreePlain(hash);
        return false;
    }
    archive->hashTable = static_cast<ArchiveHashEntry*>(
        MemoryAllocArrayZeroed(h.hashTableEntries ? h.hashTableEntries : 1, sizeof(ArchiveHashEntry)));
    archive->blocks = static_cast<ArchiveBlock*>(
        MemoryAllocArrayZeroed(h.blockTableEntries ? h.blockTableEntries : 1, sizeof(ArchiveBlock)));
    bool ok = archive->hashTable != nullptr && archive->blocks != nullptr;
    for (DWORD i = 0; ok && i < h.hashTableEntries; ++i) {
        ArchiveHashEntryRead(hash + i * ARCHIVE_HASH_ENTRY_SIZE, &archive->hashTable[i]);
        // The byte on disk is dropped, so that bit 0 comes from MarkDeletedEntries alone.
        archive->hashTable[i].mark = 0;
    }
    for (DWORD i = 0; ok && i < h.blockTableEntries; ++i) {
        ArchiveBlockEntry entry;
        ArchiveBlockEntryRead(block + i * ARCHIVE_BLOCK_ENTRY_SIZE, &entry);
        ArchiveBlock& b = archive->blocks[i];
        // Offsets become stream positions: 0x200 in an archive starting at 0x1000 gives 0x1200. An
        // offset of 0 stays 0 instead of turning into the archive start.
        uint64_t absolute = entry.dataOffset ? uint64_t(entry.dataOffset) + archive->start : 0;
        // An offset pushed past 4 GiB by the archive start reads nothing.
        b.dataOffset = absolute > 0xFFFFFFFF ? 0xFFFFFFFF : DWORD(absolute);
        b.storedSize = entry.storedSize;
        b.fileSize = entry.fileSize;
        b.flags = entry.flags;
    }
    MemoryFreePlain(hash);
    MemoryFreePlain(block);
    if (!ok) ErrorSetLast(KERR_NOT_ENOUGH_MEMORY);
    return ok;
}

// Copies the deletion marker from block to slot, where ArchiveLookup tests it. This must happen
// before the first lookup, because the name index keeps copies of the slots and would miss a later
// mark.
void MarkDeletedEntries(Archive* archive) {
    for (DWORD i = 0; i < archive->header.hashTableEntries; ++i) {
        ArchiveHashEntry& entry = archive->hashTable[i];
        // Also passes over empty and deleted slots, whose special values lie far above the largest
        // table.
        if (entry.blockIndex >= archive->header.blockTableEntries) continue;
        if (archive->blocks[entry.blockIndex].flags & ARCHIVE_BLOCK_DELETE_MARKER) entry.mark |= 1;
    }
}

void InsertByPriority(ArchiveModule* module, Archive* archive) {
    EnterCriticalSection(&module->archiveListLock);
    Archive* before = module->archives.head;
    while (before != nullptr && before->priority > archive->priority) before = before->next;
    module->archives.InsertBefore(before, archive);
    LeaveCriticalSection(&module->archiveListLock);
}

// The attributes are optional: a missing, unreadable or wrongly sized file leaves the block fields
// zero and the archive open.
void LoadAttributes(Archive* archive) {
    HKFILE file = nullptr;
    if (!ArchiveFileOpenIn(archive, ARCHIVE_NAME_ATTRIBUTES, 0, &file)) return;
    DWORD size = ArchiveFileGetSize(file, nullptr);
    DWORD blocks = archive->header.blockTableEntries;
    BYTE* data = nullptr;
    // No valid layout is longer than all three arrays together.
    uint64_t longest = ArchiveAttributesLength(ARCHIVE_ATTR_CRC32 | ARCHIVE_ATTR_TIME | ARCHIVE_ATTR_MD5, blocks);
    // Eight bytes are the least that hold the flags. The upper bound limits the allocation: with
    // 100 blocks it is 8 + 2800 = 2808 bytes.
    if (size > 7 && size <= longest) data = static_cast<BYTE*>(MemoryAllocPlain(size));
    if (data != nullptr && ArchiveFileRead(file, data, size, nullptr, nullptr)) {
        DWORD flags = ReadLE32(data + 4);
        // The exact match is what lets p run on below without bounds checks. The arrays follow in
        // the order CRC32, time, MD5: two blocks with CRC32 and MD5 take 48 bytes, with the
        // checksums at 8 and the digests at 16.
        if (ArchiveAttributesLength(flags, blocks) == size) {
            const BYTE* p = data + 8;
            if (flags & ARCHIVE_ATTR_CRC32)
                for (DWORD i = 0; i < blocks; ++i, p += 4) archive->blocks[i].crc32 = ReadLE32(p);
            if (flags & ARCHIVE_ATTR_TIME)
                for (DWORD i = 0; i < blocks; ++i, p += 8) archive->blocks[i].timeStamp = ReadLE64(p);
            if (flags & ARCHIVE_ATTR_MD5)
                for (DWORD i = 0; i < blocks; ++i, p += sizeof(ArchiveBlock::md5))
                    std::memcpy(archive->blocks[i].md5, p, sizeof(ArchiveBlock::md5));
        }
    }
    MemoryFreePlain(data);
    ArchiveFileClose(file);
}

}  // namespace

DWORD ArchiveStreamRead(Archive* archive, uint64_t offset, void* buffer, DWORD length) {
    // Past this test the offset is below streamSize, so narrowing it to 32 bits for the unit loses
    // nothing.
    if (length == 0 || offset >= archive->streamSize) return 0;
    uint64_t available = archive->streamSize - offset;
    // Clips at the end of the stream: 4096 bytes asked at 9000 of 10000 become 1000. Callers
    // detect the short read by comparing the count.
    DWORD want = available < length ? DWORD(available) : length;
    // Held across the retries, so another thread's read cannot come between them.
    EnterCriticalSection(&archive->ioLock);
    DWORD got = 0;
    for (DWORD attempt = 0; attempt < ARCHIVE_TABLE_READ_ATTEMPTS; ++attempt) {
        got = 0;
        // Only a failed read is retried; a successful but short one is returned as it is.
        if (archive->unit->Read(buffer, DWORD(offset), want, &got)) break;
        ArchiveReportDamage(archive, GetLastError());
        // Clears a partial count, so that four failures return 0.
        got = 0;
    }
    LeaveCriticalSection(&archive->ioLock);
    return got;
}

BOOL TableRead(HKARCHIVE archive, DWORD offset, void* buffer, DWORD length) {
    if (archive == nullptr || buffer == nullptr) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return FALSE;
    }
    // All or nothing for the caller, though a short read may already have changed the buffer.
    if (ArchiveStreamRead(archive, offset, buffer, length) != length) {
        ErrorSetLast(KERR_HANDLE_EOF);
        return FALSE;
    }
    return TRUE;
}

// Nothing is shared until InsertByPriority, so each earlier failure can destroy the record
// directly. The tables and deletion marks must be complete by then, since other threads can find
// the archive from that moment.
BOOL ArchiveOpen(const char* path, int32_t priority, DWORD flags, HKARCHIVE* out, const BYTE* key,
                 DWORD keyLength) {
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || path == nullptr || path[0] == 0) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return FALSE;
    }
    ArchiveModule* module = ArchiveModuleEnsure();
    char resolved[ARCHIVE_PATH_SIZE];
    if (!ResolveArchivePath(path, resolved)) {
        ErrorSetLast(KERR_FILENAME_TOO_LONG);
        return FALSE;
    }
    IOUnit* unit = BuildUnitStack(resolved, flags, key, keyLength);
    if (unit == nullptr) return FALSE;  // CreateFile's last error stands
    Archive* archive = NewArchiveRecord(resolved, unit, priority, flags);
    if (!FindHeader(archive, flags)) {
        ArchiveDestroy(archive);
        ErrorSetLast(KERR_NO_ARCHIVE_HEADER);
        return FALSE;
    }
    // Not 0 here, because ArchiveHeaderParse refuses such shifts.
    archive->sectorSize = ArchiveSectorSize(archive->header.sectorShift);
    // True up to shift 11, where 512 << 11 is exactly 1 MiB; larger sectors get no spare buffer.
    const bool spare = archive->sectorSize <= ARCHIVE_SPARE_SECTOR_LIMIT;
    if (spare) archive->spareSector = static_cast<BYTE*>(MemoryAllocPlain(archive->sectorSize));
    // LoadTables is skipped when the spare buffer failed, and sets its own last error otherwise.
    if ((spare && archive->spareSector == nullptr) || !LoadTables(archive)) {
        if (spare && archive->spareSector == nullptr) ErrorSetLast(KERR_NOT_ENOUGH_MEMORY);
        ArchiveDestroy(archive);
        return FALSE;
    }
    MarkDeletedEntries(archive);
    InsertByPriority(module, archive);
    // Covers both the thread and the CD-ROM mode.
    if (archive->readMode != ARCHIVE_READ_CALLER) ReadThreadStart();
    *out = archive;
    // Runs after the insertion because ArchiveLookup refuses a restriction to an archive outside
    // the search list. Its outcome does not affect the result.
    LoadAttributes(archive);
    return TRUE;
}

// Takes the archive out of the search and gives up the list's reference. Files still open in it
// hold references of their own, so the record lives on until ArchiveReleaseReference drops the
// last.
BOOL ArchiveClose(HKARCHIVE archive) {
    ArchiveModule* module = ArchiveModuleGet();
    if (module == nullptr) {
        ErrorSetLast(KERR_INVALID_HANDLE);
        return FALSE;
    }
    EnterCriticalSection(&module->archiveListLock);
    // A handle no longer in the list fails here, before its record is touched.
    if (!ArchiveInList(module, archive)) {
        LeaveCriticalSection(&module->archiveListLock);
        ErrorSetLast(KERR_INVALID_HANDLE);
        return FALSE;
    }
    module->archives.Remove(archive);
    // Unlinking and counting share one hold of the lock, so ArchiveLookup cannot find the archive
    // and add a reference in between.
    bool last = --archive->refCount == 0;
    LeaveCriticalSection(&module->archiveListLock);
    if (last) ArchiveDestroy(archive);
    return TRUE;
}
