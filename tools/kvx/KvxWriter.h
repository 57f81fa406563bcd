// Writing kvx archives: every block flag and compression method the reader
// knows, "(names)" and "(attributes)". Tools code; never part of the runtime.
//
// A file is read, encoded and written one sector at a time, so an archive of
// any size is made in a few sectors' worth of memory; only a single unit that
// is compressed or enciphered is encoded whole (its method needs the whole
// unit).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/archive/ArchiveFormat.h"
#include "runtime/archive/decompress/Compression.h"
#include "tools/encoders/Encoders.h"

struct KvxEntry {
    std::string name;  // as looked up: backslashes (slashes are read as backslashes)
    std::vector<uint8_t> data;  // the file's bytes, unless source names a file
    std::string source;         // a file read while the archive is written
    uint64_t sourceSize = 0;    // its size when it was listed
    // ARCHIVE_BLOCK_* bits: IMPLODE or MULTI, ENCIPHERED, KEY_ADJUSTED,
    // SINGLE_UNIT, DELETE_MARKER. EXISTS is always added.
    uint32_t flags = 0;
    uint8_t mask = COMPRESSION_ZLIB;  // method mask of MULTI units
    UnitOptions unit;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint64_t timeStamp = 0;  // 100 ns ticks since 1601, as "(attributes)" stores them

    uint64_t Size() const { return source.empty() ? data.size() : sourceSize; }
};

struct KvxOptions {
    std::vector<uint8_t> prefix;  // other data in front of the archive
    uint32_t zeroPrefix = 0;      // then as many zero bytes; together they are the header offset
    uint16_t sectorShift = 3;
    uint32_t hashTableSize = 0;  // 0: a power of two with room to spare
    uint32_t attributeFlags = ARCHIVE_ATTR_CRC32 | ARCHIVE_ATTR_TIME | ARCHIVE_ATTR_MD5;  // 0: none
    bool names = true;           // store "(names)"
    uint16_t formatVersion = 1;
    // A file that its compression does not make smaller is stored as it is,
    // without the compression flag; off, the flags stay as asked (and every
    // sector that did not shrink is stored raw inside the compressed layout).
    bool plainUnlessSmaller = false;
    // Called as the work goes on: bytes of the caller's files read since the
    // last call, and whether a file was finished.
    std::function<void(uint64_t bytes, bool fileDone)> onProgress;
    // Asked between sectors; true stops the work with the error "interrupted".
    std::function<bool()> cancelled;
};

// The plain tables just before they are enciphered; a hook may change them to
// make damaged archives for tests.
struct KvxTables {
    std::vector<ArchiveHashEntry> hash;
    std::vector<ArchiveBlockEntry> blocks;
    ArchiveHeader header;
};
typedef std::function<void(KvxTables&)> KvxTableHook;

// What the reader gets back for an entry (ADPCM is lossy, so it can differ).
struct KvxBuilt {
    std::vector<uint8_t> image;
    std::vector<std::vector<uint8_t>> decoded;  // per entry, in input order
};

// The form in which the archive compares names: upper case, backslashes.
std::string KvxFoldName(const std::string& name);

// Builds the archive in memory.
bool KvxBuild(const std::vector<KvxEntry>& entries, const KvxOptions& options, KvxBuilt& built,
              std::string* error, const KvxTableHook& hook = nullptr);

// Writes the archive to path through a temporary file beside it, flushed and
// renamed over path only when complete; a failure leaves path as it was and
// no temporary file. onTemporary (may be null) is told the temporary file's
// name when it is made and an empty name once it is gone or renamed, so that
// a signal handler can remove it.
bool KvxWriteArchive(const std::string& path, const std::vector<KvxEntry>& entries, const KvxOptions& options,
                     std::string* error, const std::function<void(const std::string&)>& onTemporary = nullptr);

// Writes bytes to path through a temporary file in the same folder, renamed
// over path only when everything was written.
// With durable, the data is flushed to the disk before the rename.
bool KvxWriteFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                        bool durable = true);

// The archive's 100 ns time stamp of a file's modification time, and back.
uint64_t KvxTimeStampOf(int64_t unixSeconds, int64_t nanoseconds);
void KvxUnixTimeOf(uint64_t timeStamp, int64_t* unixSeconds, int64_t* nanoseconds);
