// Records and module state shared by the archive reader's source files.
#pragma once

#include "Win32/CriticalSection.h"
#include "Win32/WinTypes.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/ArchiveFormat.h"
#include "runtime/archive/IntrusiveList.h"

class IOUnit;
struct IOCursor;
struct ArchiveNameIndex;
struct NameHashSet;

// Read modes of an archive.
inline constexpr DWORD ARCHIVE_READ_CALLER = 0;
inline constexpr DWORD ARCHIVE_READ_THREAD = 1;
inline constexpr DWORD ARCHIVE_READ_CDROM = 3;

inline constexpr DWORD ARCHIVE_READ_AHEAD_SIZE = 4096;
inline constexpr DWORD ARCHIVE_TABLE_READ_ATTEMPTS = 4;
// Reports of damaged data and failed reads carry this code for undecodable sectors.
inline constexpr DWORD ARCHIVE_ERROR_DECODE = 0x85100083;

struct Archive {
    Archive* prev;
    Archive* next;
    int32_t refCount;  // changed under the archive list lock
    CRITICAL_SECTION objectLock;
    CRITICAL_SECTION ioLock;  // serializes every read of the stream
    char path[ARCHIVE_PATH_SIZE];
    IOUnit* unit;
    int32_t priority;
    BYTE noDiskOverride;
    DWORD readMode;
    ArchiveHeader header;
    DWORD start;  // archive start: the header's position in the stream
    DWORD streamSize;
    DWORD sectorSize;
    BYTE* spareSector;  // handed to a file at its first sectored read
    ArchiveHashEntry* hashTable;
    ArchiveBlock* blocks;
    ArchiveNameIndex* nameIndex;  // made by the first lookup, under the archive list lock
};

struct ArchiveFile {
    ArchiveFile* prev;
    ArchiveFile* next;
    int32_t refCount;  // changed under the file's lock
    CRITICAL_SECTION lock;
    char name[ARCHIVE_PATH_SIZE];
    // A file found on disk.
    char* diskPath;
    IOUnit* diskUnit;
    IOCursor* cursor;
    // A file in an archive.
    Archive* archive;  // one reference held
    ArchiveBlock block;
    DWORD key;
    DWORD sectorCount;
    DWORD* offsetTable;  // sectorCount + 1 offsets from the data start
    BYTE offsetTableLoaded;
    DWORD position;
    BYTE* readAhead;
    DWORD readAheadPos;   // next byte of readAhead to hand out
    DWORD readAheadFill;  // bytes of readAhead in use
    BYTE* sectorBuffer;   // a sector, or the whole decoded single unit
    int64_t sectorOffset;  // file offset of the sector held; -1 = none
    DWORD sectorLength;    // its decoded length
};

struct ArchiveModule {
    CRITICAL_SECTION settingsLock;
    CRITICAL_SECTION fileListLock;
    CRITICAL_SECTION archiveListLock;
    CRITICAL_SECTION requestLock;
    IntrusiveList<Archive> archives;  // search list, highest priority first
    IntrusiveList<ArchiveFile> files;
    WORD preferredLocale;
    BYTE preferredPlatform;
};

// The module state, created on first use; null after ArchiveShutdown until then.
ArchiveModule* ArchiveModuleGet();
ArchiveModule* ArchiveModuleEnsure();
// Frees the module state; ArchiveShutdown calls it once nothing refers to it.
void ArchiveModuleDrop();

// The slots holding a name's two hashes that its probe from the name's start
// slot reaches, with their distances from that slot, in no particular order.
// The caller holds the archive list lock.
typedef void (*ArchiveSlotVisit)(const ArchiveHashEntry* slot, DWORD distance, void* context);
void ArchiveVisitNameSlots(Archive* archive, const NameHashSet& hashes, ArchiveSlotVisit visit, void* context);
// The same for a name, taking the archive list lock.
void ArchiveVisitSlotsOf(Archive* archive, const char* name, ArchiveSlotVisit visit, void* context);
void ArchiveNameIndexFree(Archive* archive);

// Under the archive list lock: whether archive is in the search list.
bool ArchiveInList(ArchiveModule* module, Archive* archive);
// Drops one reference (takes the archive list lock); the last destroys it.
void ArchiveReleaseReference(Archive* archive);
void ArchiveDestroy(Archive* archive);

// Reads what there is of [offset, offset + length) under the archive's I/O
// lock, with the bounded retry of failed reads; returns the bytes read.
DWORD ArchiveStreamRead(Archive* archive, uint64_t offset, void* buffer, DWORD length);
// One error report about the archive (at most once per archive).
void ArchiveReportDamage(Archive* archive, DWORD code);

// The application's folder as a directory-token path with a trailing separator.
bool ArchiveAppFolder(char* out, DWORD size);
// A path that names its item without the application's folder.
bool ArchivePathIsAbsolute(const char* path);
// Whether the file's volume looks like a CD-ROM (read mode 3).
bool ArchiveIsCdRomVolume(const char* path);

// Under the file list lock: whether file is in the file list.
bool ArchiveFileInList(ArchiveModule* module, ArchiveFile* file);
// Counts change atomically: a read queued with its own offset adds its
// reference under the file list lock alone.
void ArchiveFileAddRef(ArchiveFile* file);
// Drops one reference; true when it was the last.
bool ArchiveFileDropRef(ArchiveFile* file);
// Drops one reference (takes the file list lock, then the file's lock; the
// caller holds neither); the last destroys the file.
void ArchiveFileReleaseReference(ArchiveFile* file);
void ArchiveFileDestroy(ArchiveFile* file);

// The sector read path: decodes and copies up to length bytes of the file at
// position into destination; returns the bytes delivered. Caller holds the
// file's lock.
DWORD ArchiveSectorRead(ArchiveFile* file, DWORD position, DWORD length, BYTE* destination);
// Whether a single unit's stored bytes lie in the stream and, compressed, can
// decode to its file size at all, by the largest expansion of its methods;
// reads its method byte.
bool ArchiveSingleUnitSizeIsPlausible(ArchiveFile* file);
