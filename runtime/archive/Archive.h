// The kvx archive reader: opening archives into one priority-ordered search
// list, looking names up on disk or in the archives, and reading the files.
//
// Every call checks its pointer arguments and sets the library last-error code
// (runtime/Error.h) when it fails: 87 bad argument, 6 stale handle, 2 not
// found, 38 short read, 1006 damaged entry, 0x8510006C no archive header. It
// never sets the layer's per-thread last error; only when ArchiveOpen cannot
// open the archive's file does it leave the library word alone and the
// layer's CreateFile code stand.
#pragma once

#include "Win32/WinTypes.h"

// Handles are pointers to the module's records; "HKARCHIVE" and "HKFILE" in
// leak reports.
typedef struct Archive* HKARCHIVE;
typedef struct ArchiveFile* HKFILE;

// Longest path or name kept, terminator included.
inline constexpr DWORD ARCHIVE_PATH_SIZE = 260;

// ArchiveOpen flags.
inline constexpr DWORD ARCHIVE_OPEN_READ_THREAD = 0x02;       // files are read by the read thread
inline constexpr DWORD ARCHIVE_OPEN_NO_DISK_OVERRIDE = 0x04;  // disk files never win over this archive
inline constexpr DWORD ARCHIVE_OPEN_HEADER_AT_START = 0x08;   // the header must stand at offset 0
inline constexpr DWORD ARCHIVE_OPEN_ENCIPHERED = 0x10;        // enciphered, cached unit stack; step 4096

// Lookup scope bits: where disk files are looked for before an archive.
inline constexpr DWORD ARCHIVE_SCOPE_DISK = 0x01;      // the name itself (absolute or in the app folder)
inline constexpr DWORD ARCHIVE_SCOPE_APP_FOLDER = 0x02;  // the name's last component in the app folder

// ArchiveLookup results.
inline constexpr DWORD ARCHIVE_LOOKUP_NOT_FOUND = 0;
inline constexpr DWORD ARCHIVE_LOOKUP_IN_ARCHIVE = 1;
inline constexpr DWORD ARCHIVE_LOOKUP_ON_DISK = 2;
inline constexpr DWORD ARCHIVE_LOOKUP_DELETED = 3;

// One file's entry, widened from the block table; the last three fields come
// from "(attributes)" when the archive has a valid one, else 0.
struct ArchiveBlock {
    DWORD dataOffset;  // absolute in the archive's stream (a stored 0 stays 0)
    DWORD storedSize;  // bytes of file data in the archive
    DWORD fileSize;    // bytes after decoding
    DWORD flags;       // ARCHIVE_BLOCK_* (runtime/archive/ArchiveFormat.h)
    uint64_t timeStamp;
    DWORD crc32;
    BYTE md5[16];
};

// Opens the archive at path (a POSIX path or a directory-token path; a relative
// name is taken in the application's folder) and puts it into the search list
// before the first archive of lower or equal priority. key/keyLength are used
// only with ARCHIVE_OPEN_ENCIPHERED.
BOOL ArchiveOpen(const char* path, int32_t priority, DWORD flags, HKARCHIVE* archive,
                 const BYTE* key, DWORD keyLength);
// Removes the archive from the search list and drops the caller's reference;
// files opened from it keep it alive until they close.
BOOL ArchiveClose(HKARCHIVE archive);

// Finds name in the restricted archive, or on disk and in the search list.
// On ARCHIVE_LOOKUP_IN_ARCHIVE, *foundArchive holds a new reference that the
// caller gives back with ArchiveRelease. diskPath (ARCHIVE_PATH_SIZE bytes,
// may be null) receives the path of a disk file. Every output may be null.
DWORD ArchiveLookup(const char* name, HKARCHIVE restriction, DWORD scope, HKARCHIVE* foundArchive,
                    const ArchiveBlock** block, char* diskPath);
// Drops a reference taken by ArchiveLookup.
void ArchiveRelease(HKARCHIVE archive);
// The scope ArchiveFileOpen and ArchiveFileLoad use: ARCHIVE_SCOPE_DISK while no
// archive is open, else 0 (names are then looked up in the archives only).
DWORD ArchiveDefaultScope();

// Reads length raw bytes of the archive's stream at offset, retrying a failed
// read a bounded number of times. Short: last error 38, FALSE.
BOOL TableRead(HKARCHIVE archive, DWORD offset, void* buffer, DWORD length);

BOOL ArchiveFileOpen(const char* name, HKFILE* file);
BOOL ArchiveFileOpenIn(HKARCHIVE archive, const char* name, DWORD scope, HKFILE* file);
// Reads count bytes at the file position. With a completion record the read
// starts at its Offset, is queued to the read thread and the call returns at
// once; its hEvent is signalled when the data is there.
BOOL ArchiveFileRead(HKFILE file, void* buffer, DWORD count, DWORD* bytesRead,
                     OVERLAPPED* completion);
// The decoded size, or 0xFFFFFFFF for a stale handle; *sizeHigh = 0.
DWORD ArchiveFileGetSize(HKFILE file, DWORD* sizeHigh);
BOOL ArchiveFileClose(HKFILE file);

// Loads a whole file into a new buffer of size + extra bytes (the extra bytes
// are 0). The buffer is the caller's until ArchiveFileUnload.
BOOL ArchiveFileLoad(const char* name, void** buffer, DWORD* size, DWORD extra,
                     OVERLAPPED* completion);
BOOL ArchiveFileLoadFrom(HKARCHIVE archive, const char* name, void** buffer, DWORD* size,
                         DWORD extra, DWORD scope, OVERLAPPED* completion);
BOOL ArchiveFileUnload(void* buffer);

// Library shutdown: stops the read thread, reports and closes every file and
// archive still open, and drops the module state.
void ArchiveShutdown();
// After ArchiveShutdown: true when its read thread or a reader did not let go in
// time, so the module (and what it uses of the layer below) was left standing.
bool ArchiveShutdownLeftRunning();
