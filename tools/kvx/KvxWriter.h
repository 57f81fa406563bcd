// Writing kvx archives: every block flag and compression method the reader
// knows, "(names)" and "(attributes)". Tools code; never part of the runtime.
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
    std::vector<uint8_t> data;
    // ARCHIVE_BLOCK_* bits: IMPLODE or MULTI, ENCIPHERED, KEY_ADJUSTED,
    // SINGLE_UNIT, DELETE_MARKER. EXISTS is always added.
    uint32_t flags = 0;
    uint8_t mask = COMPRESSION_ZLIB;  // method mask of MULTI units
    UnitOptions unit;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint64_t timeStamp = 0;  // 100 ns ticks since 1601, as "(attributes)" stores them
};

struct KvxOptions {
    std::vector<uint8_t> prefix;  // other data in front of the archive; its length is the header offset
    uint16_t sectorShift = 3;
    uint32_t hashTableSize = 0;  // 0: a power of two with room to spare
    uint32_t attributeFlags = ARCHIVE_ATTR_CRC32 | ARCHIVE_ATTR_TIME | ARCHIVE_ATTR_MD5;  // 0: none
    bool names = true;           // store "(names)"
    uint16_t formatVersion = 1;
    std::function<void(uint64_t bytes)> onFileBuilt;  // after each of the caller's entries, for progress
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

bool KvxBuild(const std::vector<KvxEntry>& entries, const KvxOptions& options, KvxBuilt& built,
              std::string* error, const KvxTableHook& hook = nullptr);

// Writes bytes to path through a temporary file in the same folder, renamed
// over path only when everything was written.
// With durable, the data is flushed to the disk before the rename.
bool KvxWriteFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                        bool durable = true);

// The archive's 100 ns time stamp of a file's modification time.
uint64_t KvxTimeStampOf(int64_t unixSeconds, int64_t nanoseconds);
