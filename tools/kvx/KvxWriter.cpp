#include "tools/kvx/KvxWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include "platform/common/FileOps.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/Cipher.h"
#include "tools/common/ToolFailure.h"

namespace {

void Append(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
    out.insert(out.end(), data, data + size);
}

void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    WriteLE32(b, v);
    Append(out, b, 4);
}

// One unit (a sector or a single unit) in the entry's compression.
bool EncodeOne(const KvxEntry& e, const uint8_t* data, size_t size, ByteVector& stored,
               ByteVector& decoded, std::string* error) {
    stored.clear();
    decoded.assign(data, data + size);
    if (size == 0) return true;
    uint32_t method = e.flags & ARCHIVE_BLOCK_COMPRESSION_MASK;
    if (method == ARCHIVE_BLOCK_IMPLODE) return EncodeImplodeUnit(data, size, e.unit, stored, error);
    if (method == ARCHIVE_BLOCK_MULTI) return EncodeUnit(e.mask, data, size, e.unit, stored, &decoded, error);
    stored.assign(data, data + size);
    return true;
}

struct BuiltFile {
    std::vector<uint8_t> stored;
    std::vector<uint8_t> decoded;
};

bool BuildSingleUnit(const KvxEntry& e, uint32_t key, BuiltFile& out, std::string* error) {
    if (!EncodeOne(e, e.data.data(), e.data.size(), out.stored, out.decoded, error)) return false;
    if (e.flags & ARCHIVE_BLOCK_ENCIPHERED) Encipher(out.stored.data(), uint32_t(out.stored.size()), key);
    return true;
}

bool BuildSectored(const KvxEntry& e, uint32_t key, uint32_t sectorSize, BuiltFile& out,
                   std::string* error) {
    size_t size = e.data.size();
    size_t count = (size + sectorSize - 1) / sectorSize;
    bool compressed = (e.flags & ARCHIVE_BLOCK_COMPRESSION_MASK) != 0;
    bool enciphered = (e.flags & ARCHIVE_BLOCK_ENCIPHERED) != 0;
    size_t tableBytes = compressed ? (count + 1) * 4 : 0;
    out.stored.assign(tableBytes, 0);
    out.decoded.clear();
    std::vector<uint32_t> offsets = {uint32_t(tableBytes)};
    ByteVector stored, decoded;
    for (size_t i = 0; i < count; ++i) {
        size_t start = i * sectorSize;
        size_t length = std::min<size_t>(sectorSize, size - start);
        size_t at = out.stored.size();
        if (compressed) {
            if (!EncodeOne(e, e.data.data() + start, length, stored, decoded, error)) return false;
            Append(out.stored, stored.data(), stored.size());
            Append(out.decoded, decoded.data(), decoded.size());
        } else {
            Append(out.stored, e.data.data() + start, length);
        }
        uint32_t storedLength = uint32_t(out.stored.size() - at);
        if (enciphered) Encipher(out.stored.data() + at, storedLength, key + uint32_t(i));
        offsets.push_back(offsets.back() + storedLength);
    }
    if (!compressed) out.decoded = e.data;
    if (compressed) {
        for (size_t i = 0; i < offsets.size(); ++i) WriteLE32(&out.stored[i * 4], offsets[i]);
        if (enciphered) Encipher(out.stored.data(), uint32_t(tableBytes), key - 1);
    }
    return true;
}

bool BuildFile(const KvxEntry& e, uint32_t relativeOffset, uint32_t sectorSize, BuiltFile& out,
               std::string* error) {
    if (e.flags & ARCHIVE_BLOCK_DELETE_MARKER) return true;
    uint32_t key = ArchiveFileKey(e.name.c_str(), e.flags, relativeOffset, uint32_t(e.data.size()));
    if (e.flags & ARCHIVE_BLOCK_SINGLE_UNIT) return BuildSingleUnit(e, key, out, error);
    return BuildSectored(e, key, sectorSize, out, error);
}

uint32_t AutomaticHashSize(size_t count) {
    uint32_t size = 16;
    while (size < count + count / 3 + 1 && size < ARCHIVE_MAX_ENTRIES) size *= 2;
    return size;
}

void Md5(const std::vector<uint8_t>& data, uint8_t digest[16]) {
    unsigned int length = 16;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
}

std::vector<uint8_t> AttributesFile(uint32_t flags, const std::vector<const KvxEntry*>& all,
                                    const std::vector<std::vector<uint8_t>>& decoded, size_t self) {
    std::vector<uint8_t> out;
    AppendLE32(out, 100);
    AppendLE32(out, flags);
    size_t n = all.size();
    auto skip = [&](size_t i) { return i == self || (all[i]->flags & ARCHIVE_BLOCK_DELETE_MARKER); };
    if (flags & ARCHIVE_ATTR_CRC32)
        for (size_t i = 0; i < n; ++i)
            AppendLE32(out, skip(i) ? 0 : uint32_t(crc32(0, decoded[i].data(), uInt(decoded[i].size()))));
    if (flags & ARCHIVE_ATTR_TIME)
        for (size_t i = 0; i < n; ++i) {
            uint8_t b[8];
            WriteLE64(b, skip(i) ? 0 : all[i]->timeStamp);
            Append(out, b, 8);
        }
    if (flags & ARCHIVE_ATTR_MD5)
        for (size_t i = 0; i < n; ++i) {
            uint8_t digest[16] = {};
            if (!skip(i)) Md5(decoded[i], digest);
            Append(out, digest, 16);
        }
    return out;
}

bool CheckEntries(const std::vector<KvxEntry>& entries, std::string* error) {
    std::set<std::tuple<std::string, uint16_t, uint8_t>> seen;
    for (const KvxEntry& e : entries) {
        if (e.name.empty() || e.name.size() >= ARCHIVE_PATH_SIZE)
            return FailWithMessage(error, "bad archive name \"" + e.name + "\"");
        if (!seen.insert({KvxFoldName(e.name), e.locale, e.platform}).second)
            return FailWithMessage(error, "duplicate archive name \"" + e.name + "\"");
        uint32_t method = e.flags & ARCHIVE_BLOCK_COMPRESSION_MASK;
        if (method != 0 && method != ARCHIVE_BLOCK_IMPLODE && method != ARCHIVE_BLOCK_MULTI)
            return FailWithMessage(error, "unsupported compression for \"" + e.name + "\"");
        if (e.data.size() > 0x7FFFFFFF) return FailWithMessage(error, "file too large: \"" + e.name + "\"");
    }
    return true;
}

// "(names)" and "(attributes)" as the options ask; the latter is filled in last.
std::vector<KvxEntry> SpecialFiles(const std::vector<KvxEntry>& entries, const KvxOptions& options) {
    std::vector<KvxEntry> special;
    if (options.names) {
        KvxEntry names;
        names.name = ARCHIVE_NAME_NAMES;
        std::set<std::string> listed;
        for (const KvxEntry& e : entries) {
            if ((e.flags & ARCHIVE_BLOCK_DELETE_MARKER) || !listed.insert(e.name).second) continue;
            names.data.insert(names.data.end(), e.name.begin(), e.name.end());
            names.data.push_back('\n');
        }
        special.push_back(names);
    }
    if (options.attributeFlags != 0) {
        KvxEntry attributes;
        attributes.name = ARCHIVE_NAME_ATTRIBUTES;
        special.push_back(attributes);
    }
    return special;
}

bool PlaceInHashTable(KvxTables& tables, const std::vector<const KvxEntry*>& all, std::string* error) {
    uint32_t n = uint32_t(tables.hash.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const KvxEntry& e = *all[i];
        uint32_t slot = NameHash(e.name.c_str(), HASH_TYPE_POSITION) & (n - 1);
        uint32_t tries = 0;
        while (tables.hash[slot].blockIndex != ARCHIVE_SLOT_EMPTY) {
            if (++tries == n) return FailWithMessage(error, "hash table too small");
            slot = (slot + 1) % n;
        }
        ArchiveHashEntry& h = tables.hash[slot];
        h.hashA = NameHash(e.name.c_str(), HASH_TYPE_NAME_A);
        h.hashB = NameHash(e.name.c_str(), HASH_TYPE_NAME_B);
        h.locale = e.locale;
        h.platform = e.platform;
        h.mark = 0;
        h.blockIndex = uint32_t(i);
    }
    return true;
}

std::vector<uint8_t> EncipheredTables(const KvxTables& tables) {
    std::vector<uint8_t> hash(tables.hash.size() * 16), blocks(tables.blocks.size() * 16);
    for (size_t i = 0; i < tables.hash.size(); ++i) ArchiveHashEntryWrite(tables.hash[i], &hash[i * 16]);
    for (size_t i = 0; i < tables.blocks.size(); ++i)
        ArchiveBlockEntryWrite(tables.blocks[i], &blocks[i * 16]);
    Encipher(hash.data(), uint32_t(hash.size()), NameHash(ARCHIVE_NAME_HASH_TABLE, HASH_TYPE_KEY));
    Encipher(blocks.data(), uint32_t(blocks.size()), NameHash(ARCHIVE_NAME_BLOCK_TABLE, HASH_TYPE_KEY));
    hash.insert(hash.end(), blocks.begin(), blocks.end());
    return hash;
}

}  // namespace

bool KvxBuild(const std::vector<KvxEntry>& entries, const KvxOptions& options, KvxBuilt& built,
              std::string* error, const KvxTableHook& hook) {
    uint32_t sectorSize = ArchiveSectorSize(options.sectorShift);
    if (sectorSize == 0) return FailWithMessage(error, "sector size shift out of range");
    if (!CheckEntries(entries, error)) return false;
    std::vector<KvxEntry> special = SpecialFiles(entries, options);
    std::vector<const KvxEntry*> all;
    for (const KvxEntry& e : entries) all.push_back(&e);
    for (const KvxEntry& e : special) all.push_back(&e);
    if (all.size() > ARCHIVE_MAX_ENTRIES) return FailWithMessage(error, "too many files for one archive");
    uint32_t hashSize = options.hashTableSize ? options.hashTableSize : AutomaticHashSize(all.size());
    if (hashSize > ARCHIVE_MAX_ENTRIES || (hashSize & (hashSize - 1)) != 0 || hashSize < all.size())
        return FailWithMessage(error, "hash table size must be a power of two of at least the file count, at most 65536");

    KvxTables tables;
    tables.hash.assign(hashSize, ArchiveHashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0, ARCHIVE_SLOT_EMPTY});
    tables.blocks.resize(all.size());
    std::vector<uint8_t> data;
    std::vector<std::vector<uint8_t>> decoded(all.size());
    size_t attributesIndex = options.attributeFlags ? all.size() - 1 : all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (i == attributesIndex) special.back().data = AttributesFile(options.attributeFlags, all, decoded, i);
        const KvxEntry& e = *all[i];
        uint64_t relative = ARCHIVE_HEADER_SIZE + uint64_t(data.size());
        if (relative + e.data.size() > 0xFFFFFFFF) return FailWithMessage(error, "archive larger than 4 GiB");
        BuiltFile file;
        if (!BuildFile(e, uint32_t(relative), sectorSize, file, error)) return false;
        tables.blocks[i] = {uint32_t(relative), uint32_t(file.stored.size()), uint32_t(e.data.size()),
                            e.flags | ARCHIVE_BLOCK_EXISTS};
        if (e.flags & ARCHIVE_BLOCK_DELETE_MARKER) tables.blocks[i].fileSize = 0;
        decoded[i] = std::move(file.decoded);
        if (options.onFileBuilt && i < entries.size()) options.onFileBuilt(e.data.size());
        Append(data, file.stored.data(), file.stored.size());
    }
    if (!PlaceInHashTable(tables, all, error)) return false;

    ArchiveHeader& h = tables.header;
    h.signature = ARCHIVE_SIGNATURE;
    h.headerSize = ARCHIVE_HEADER_SIZE;
    h.formatVersion = options.formatVersion;
    h.sectorShift = options.sectorShift;
    h.hashTableOffset = uint32_t(ARCHIVE_HEADER_SIZE + data.size());
    h.blockTableOffset = h.hashTableOffset + hashSize * 16;
    h.hashTableEntries = hashSize;
    h.blockTableEntries = uint32_t(all.size());
    h.archiveSize = h.blockTableOffset + uint32_t(all.size()) * 16;
    if (hook) hook(tables);

    built.image = options.prefix;
    uint8_t header[ARCHIVE_HEADER_SIZE];
    ArchiveHeaderWrite(tables.header, header);
    Append(built.image, header, sizeof(header));
    Append(built.image, data.data(), data.size());
    std::vector<uint8_t> encoded = EncipheredTables(tables);
    Append(built.image, encoded.data(), encoded.size());
    decoded.resize(entries.size());
    built.decoded = std::move(decoded);
    return true;
}

bool KvxWriteFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                        bool durable) {
    const std::string pattern = path + ".tmpXXXXXX";
    using platform_internal::Flush;
    platform_internal::FileReplacement file(path, pattern, 0644, durable ? Flush::File : Flush::None);
    if (!file.Created()) return FailWithMessage(error, "cannot create " + pattern + ": " + strerror(errno));
    if (file.Write(bytes.data(), bytes.size()) && file.Commit()) return true;
    return FailWithMessage(error, "cannot write " + path + ": " + strerror(errno));
}

std::string KvxFoldName(const std::string& name) {
    std::string folded;
    for (char c : name) folded += c == '/' ? '\\' : char(std::toupper((unsigned char)c));
    return folded;
}

uint64_t KvxTimeStampOf(int64_t unixSeconds, int64_t nanoseconds) {
    constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
    return uint64_t((unixSeconds + kEpochDifference) * 10000000 + nanoseconds / 100);
}
