/*
 * Converts the fixed records of a kvx archive between little-endian bytes and structs, and derives
 * the sector size, the attributes length and the file key from their fields. Reading starts at
 * ArchiveHeaderParse, which bounds the table sizes and the sector shift that ArchiveOpen.cpp then
 * relies on. The entry readers and writers are exact mirrors that check nothing, so the caller
 * must supply 16 bytes per entry and judge the values itself. No state is kept between calls.
 */
#include "runtime/archive/ArchiveFormat.h"

#include "runtime/archive/Cipher.h"

BOOL ArchiveHeaderParse(const BYTE* bytes, ArchiveHeader* header) {
    if (bytes == nullptr || header == nullptr) return FALSE;
    ArchiveHeader h;
    h.signature = ReadLE32(bytes);
    h.headerSize = ReadLE32(bytes + 4);
    h.archiveSize = ReadLE32(bytes + 8);
    h.formatVersion = ReadLE16(bytes + 12);
    h.sectorShift = ReadLE16(bytes + 14);
    h.hashTableOffset = ReadLE32(bytes + 16);
    h.blockTableOffset = ReadLE32(bytes + 20);
    h.hashTableEntries = ReadLE32(bytes + 24);
    h.blockTableEntries = ReadLE32(bytes + 28);
    // Fields are decoded into a local copy, so the caller's header stays untouched on refusal. The
    // caller must supply 32 readable bytes.
    if (h.signature != ARCHIVE_SIGNATURE || h.headerSize < ARCHIVE_HEADER_SIZE) return FALSE;
    if (h.hashTableEntries > ARCHIVE_MAX_ENTRIES || h.blockTableEntries > ARCHIVE_MAX_ENTRIES)
        return FALSE;
    if (ArchiveSectorSize(h.sectorShift) == 0) return FALSE;
    *header = h;
    return TRUE;
}

void ArchiveHeaderWrite(const ArchiveHeader& h, BYTE* bytes) {
    WriteLE32(bytes, h.signature);
    WriteLE32(bytes + 4, h.headerSize);
    WriteLE32(bytes + 8, h.archiveSize);
    WriteLE16(bytes + 12, h.formatVersion);
    WriteLE16(bytes + 14, h.sectorShift);
    WriteLE32(bytes + 16, h.hashTableOffset);
    WriteLE32(bytes + 20, h.blockTableOffset);
    WriteLE32(bytes + 24, h.hashTableEntries);
    WriteLE32(bytes + 28, h.blockTableEntries);
}

DWORD ArchiveSectorSize(WORD sectorShift) {
    // The shift wraps at 32 before the limit is tested: 35 becomes 3 and gives 4096, while 23
    // gives 0.
    DWORD shift = sectorShift % 32;
    if (shift > ARCHIVE_MAX_SECTOR_SHIFT) return 0;
    return ARCHIVE_SECTOR_BASE << shift;
}

void ArchiveHashEntryRead(const BYTE* bytes, ArchiveHashEntry* entry) {
    entry->hashA = ReadLE32(bytes);
    entry->hashB = ReadLE32(bytes + 4);
    entry->locale = ReadLE16(bytes + 8);
    entry->platform = bytes[10];
    entry->mark = bytes[11];
    entry->blockIndex = ReadLE32(bytes + 12);
}

void ArchiveHashEntryWrite(const ArchiveHashEntry& entry, BYTE* bytes) {
    WriteLE32(bytes, entry.hashA);
    WriteLE32(bytes + 4, entry.hashB);
    WriteLE16(bytes + 8, entry.locale);
    bytes[10] = entry.platform;
    bytes[11] = entry.mark;
    WriteLE32(bytes + 12, entry.blockIndex);
}

void ArchiveBlockEntryRead(const BYTE* bytes, ArchiveBlockEntry* entry) {
    entry->dataOffset = ReadLE32(bytes);
    entry->storedSize = ReadLE32(bytes + 4);
    entry->fileSize = ReadLE32(bytes + 8);
    entry->flags = ReadLE32(bytes + 12);
}

void ArchiveBlockEntryWrite(const ArchiveBlockEntry& entry, BYTE* bytes) {
    WriteLE32(bytes, entry.dataOffset);
    WriteLE32(bytes + 4, entry.storedSize);
    WriteLE32(bytes + 8, entry.fileSize);
    WriteLE32(bytes + 12, entry.flags);
}

uint64_t ArchiveAttributesLength(DWORD flags, DWORD blockCount) {
    // Eight fixed bytes precede the arrays. CRC32 and time for 10 blocks give 8 + 40 + 80 = 128.
    // Each product is widened first so that it cannot wrap at 32 bits.
    uint64_t length = 8;
    if (flags & ARCHIVE_ATTR_CRC32) length += uint64_t(blockCount) * 4;
    if (flags & ARCHIVE_ATTR_TIME) length += uint64_t(blockCount) * 8;
    if (flags & ARCHIVE_ATTR_MD5) length += uint64_t(blockCount) * 16;
    return length;
}

DWORD ArchiveFileKey(const char* name, DWORD blockFlags, DWORD relativeOffset, DWORD fileSize) {
    if (name == nullptr) name = "";
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == ':') base = p + 1;
    // Starts behind the last colon, so "x:dir\a.txt" and "a.txt" share one key.
    for (const char* p = base; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    DWORD key = NameHash(base, HASH_TYPE_KEY);
    if (blockFlags & ARCHIVE_BLOCK_KEY_ADJUSTED) key = (key + relativeOffset) ^ fileSize;
    return key;
}
