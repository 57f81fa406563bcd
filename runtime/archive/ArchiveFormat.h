// The on-disk layout of kvx archives: header, hash and block table entries,
// block flags and "(attributes)". All integers are little-endian; offsets are
// relative to the archive start (the header's position). Shared by the reader
// and by the tools that write archives.
#pragma once

#include <cstring>

#include "Win32/WinTypes.h"
#include "platform/common/ByteOrder.h"

inline constexpr DWORD ARCHIVE_SIGNATURE = 0x1A58564B;  // "KVX" 0x1A
inline constexpr DWORD ARCHIVE_HEADER_SIZE = 32;
inline constexpr DWORD ARCHIVE_MAX_ENTRIES = 65536;
inline constexpr DWORD ARCHIVE_HASH_ENTRY_SIZE = 16;
inline constexpr DWORD ARCHIVE_BLOCK_ENTRY_SIZE = 16;
inline constexpr DWORD ARCHIVE_SECTOR_BASE = 512;
// Largest sector shift the reader takes: bigger sectors cannot be allocated
// sensibly (and from shift 23 on would not even fit 32 bits).
inline constexpr DWORD ARCHIVE_MAX_SECTOR_SHIFT = 22;  // 2 GiB sectors; 23 overflows 32 bits
// Archives with sectors up to this size keep a spare sector buffer; files of
// bigger ones get buffers no larger than themselves.
inline constexpr DWORD ARCHIVE_SPARE_SECTOR_LIMIT = 1u << 20;

// Hash table block index values.
inline constexpr DWORD ARCHIVE_SLOT_EMPTY = 0xFFFFFFFF;    // ends every probe
inline constexpr DWORD ARCHIVE_SLOT_DELETED = 0xFFFFFFFE;  // skipped by probes

// Block flags.
inline constexpr DWORD ARCHIVE_BLOCK_IMPLODE = 0x00000100;
inline constexpr DWORD ARCHIVE_BLOCK_MULTI = 0x00000200;
inline constexpr DWORD ARCHIVE_BLOCK_COMPRESSION_MASK = 0x0000FF00;
inline constexpr DWORD ARCHIVE_BLOCK_ENCIPHERED = 0x00010000;
inline constexpr DWORD ARCHIVE_BLOCK_KEY_ADJUSTED = 0x00020000;
inline constexpr DWORD ARCHIVE_BLOCK_SINGLE_UNIT = 0x01000000;
inline constexpr DWORD ARCHIVE_BLOCK_DELETE_MARKER = 0x02000000;
inline constexpr DWORD ARCHIVE_BLOCK_EXISTS = 0x80000000;

// "(attributes)" flags.
inline constexpr DWORD ARCHIVE_ATTR_CRC32 = 0x01;
inline constexpr DWORD ARCHIVE_ATTR_TIME = 0x02;
inline constexpr DWORD ARCHIVE_ATTR_MD5 = 0x04;

inline constexpr const char* ARCHIVE_NAME_HASH_TABLE = "(hash table)";
inline constexpr const char* ARCHIVE_NAME_BLOCK_TABLE = "(block table)";
inline constexpr const char* ARCHIVE_NAME_ATTRIBUTES = "(attributes)";
inline constexpr const char* ARCHIVE_NAME_NAMES = "(names)";

/*  Header, 32 bytes at the archive start:
 *    0  u32 signature "KVX\x1A"       16 u32 hash table offset
 *    4  u32 header size (>= 32)       20 u32 block table offset
 *    8  u32 archive size (unused)     24 u32 hash table entries (<= 65536)
 *   12  u16 format version            28 u32 block table entries (<= 65536)
 *   14  u16 sector size shift
 */
struct ArchiveHeader {
    DWORD signature;
    DWORD headerSize;
    DWORD archiveSize;
    WORD formatVersion;
    WORD sectorShift;
    DWORD hashTableOffset;
    DWORD blockTableOffset;
    DWORD hashTableEntries;
    DWORD blockTableEntries;
};

// Decodes 32 bytes; FALSE when they are not an acceptable header.
BOOL ArchiveHeaderParse(const BYTE* bytes, ArchiveHeader* header);
void ArchiveHeaderWrite(const ArchiveHeader& header, BYTE* bytes);
// 512 << (shift mod 32), or 0 when the shift is beyond ARCHIVE_MAX_SECTOR_SHIFT.
DWORD ArchiveSectorSize(WORD sectorShift);

/*  Hash table entry, 16 bytes:
 *    0 u32 name hash A   4 u32 name hash B   8 u16 locale   10 u8 platform
 *   11 u8 reserved (the reader's deletion mark)   12 u32 block index
 */
struct ArchiveHashEntry {
    DWORD hashA;
    DWORD hashB;
    WORD locale;
    BYTE platform;
    BYTE mark;  // bit 0: the block is a deletion marker
    DWORD blockIndex;
};

/*  Block table entry, 16 bytes:
 *    0 u32 data offset   4 u32 stored size   8 u32 file size   12 u32 flags
 */
struct ArchiveBlockEntry {
    DWORD dataOffset;
    DWORD storedSize;
    DWORD fileSize;
    DWORD flags;
};

void ArchiveHashEntryRead(const BYTE* bytes, ArchiveHashEntry* entry);
void ArchiveHashEntryWrite(const ArchiveHashEntry& entry, BYTE* bytes);
void ArchiveBlockEntryRead(const BYTE* bytes, ArchiveBlockEntry* entry);
void ArchiveBlockEntryWrite(const ArchiveBlockEntry& entry, BYTE* bytes);

// The exact length an "(attributes)" file must have for these flags and n blocks.
uint64_t ArchiveAttributesLength(DWORD flags, DWORD blockCount);

// The file key: hash type 3 of the base name (after the last ':' and then the
// last '\\' or '/'); adjusted by the data offset (relative to the archive
// start) and the file size when the block says so.
DWORD ArchiveFileKey(const char* name, DWORD blockFlags, DWORD relativeOffset, DWORD fileSize);
