/*
 * Builds an archive from a list of entries, into memory or into a file that replaces the target
 * path. Build checks the list, writes the prefix and a zeroed header, then passes each entry
 * through one DataWriter, which compresses, enciphers and digests it and records the outcome in a
 * Written. Those records fill the block table and the attributes file, which is therefore the last
 * entry. The tables follow the data, and the real header is patched in at the end, once the
 * offsets are known. Archive offsets count from the header, not from the start of the output.
 */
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
#include <memory>
#include <set>
#include <tuple>

#include "platform/common/FileOps.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/Cipher.h"
#include "tools/kvx/KvxStreams.h"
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

constexpr uint32_t kCompressionBits = ARCHIVE_BLOCK_COMPRESSION_MASK;

// One unit (a sector or a single unit) in the compression of flags.
bool EncodeOne(const KvxEntry& e, uint32_t flags, const uint8_t* data, size_t size, ByteVector& stored,
               ByteVector& decoded, std::string* error) {
    // stored receives the bytes for the archive, decoded what a reader gets back from them.
    // decoded starts as a copy of the input, and only EncodeUnit is handed it to change, since its
    // result may differ from the input. Empty input gives two empty results without calling an
    // encoder, and flags without a compression method give a plain copy.
    stored.clear();
    decoded.assign(data, data + size);
    if (size == 0) return true;
    uint32_t method = flags & kCompressionBits;
    if (method == ARCHIVE_BLOCK_IMPLODE) return EncodeImplodeUnit(data, size, e.unit, stored, error);
    if (method == ARCHIVE_BLOCK_MULTI) return EncodeUnit(e.mask, data, size, e.unit, stored, &decoded, error);
    stored.assign(data, data + size);
    return true;
}

// CRC-32 and MD5 of a file's decoded bytes, as they come.
class Digest {
public:
    Digest() : md5_(EVP_MD_CTX_new()) { Reset(); }
    ~Digest() { EVP_MD_CTX_free(md5_); }
    // The digest owns its OpenSSL context; a copy would free the same context twice.
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void Reset() {
        crc_ = crc32(0, nullptr, 0);
        EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
    }
    void Update(const uint8_t* data, size_t size) {
        crc_ = crc32_z(crc_, data, size);
        EVP_DigestUpdate(md5_, data, size);
    }
    uint32_t Crc() const { return uint32_t(crc_); }
    // Finishes the MD5, so Reset must come before the next Update. Crc can be read at any point.
    void Md5(uint8_t digest[16]) {
        unsigned int length = 16;
        EVP_DigestFinal_ex(md5_, digest, &length);
    }

private:
    uLong crc_;
    EVP_MD_CTX* md5_;
};

// What one file became in the archive.
struct Written {
    uint32_t storedSize = 0;
    uint32_t flags = 0;
    uint32_t crc = 0;
    uint8_t md5[16] = {};
};

// Writes the files' data one after the other into the sink.
class DataWriter {
public:
    // Keeps references to options and sink, so both must outlive the writer. One writer serves all
    // files in turn: WriteFile sets start_, relative_, fileSize_ and the digest before the private
    // methods use them, and the piece buffers are reused from file to file.
    DataWriter(const KvxOptions& options, KvxSink& sink, uint64_t archiveStart)
        : options_(options), sink_(sink), archiveStart_(archiveStart),
          sectorSize_(ArchiveSectorSize(options.sectorShift)) {}

    // decoded (may be null) receives what the reader will get back.
    bool WriteFile(const KvxEntry& e, KvxSource& source, bool report, Written& out,
                   std::vector<uint8_t>* decoded, std::string* error);

private:
    bool WriteSectors(const KvxEntry& e, KvxSource& source, uint32_t flags, bool report,
                      std::vector<uint8_t>* decoded, std::string* error);
    bool WriteSingleUnit(const KvxEntry& e, KvxSource& source, uint32_t& flags, bool report,
                         std::vector<uint8_t>* decoded, std::string* error);
    bool Put(const uint8_t* data, size_t size, std::string* error);
    bool Cancelled(std::string* error) const;
    void Report(uint64_t bytes, bool report) const {
        if (report && options_.onProgress) options_.onProgress(bytes, false);
    }
    uint32_t Key(const KvxEntry& e, uint32_t flags) const {
        // The key can depend on the file's place and size, so relative_ and fileSize_ must be set
        // before this is called.
        return ArchiveFileKey(e.name.c_str(), flags, relative_, fileSize_);
    }

    const KvxOptions& options_;
    KvxSink& sink_;
    uint64_t archiveStart_;
    uint32_t sectorSize_;
    uint64_t start_ = 0;      // sink position of the file's data
    uint32_t relative_ = 0;   // the same, from the archive start
    uint32_t fileSize_ = 0;
    Digest digest_;
    ByteVector piece_, stored_, decodedPiece_;
};

bool DataWriter::Put(const uint8_t* data, size_t size, std::string* error) {
    if (sink_.Append(data, size)) return true;
    return FailWithMessage(error, sink_.Reason());
}

bool DataWriter::Cancelled(std::string* error) const {
    // FailWithMessage returns false, so its negation makes this true exactly when the callback
    // exists and asks to stop, with the error set on the way.
    return options_.cancelled && options_.cancelled() && !FailWithMessage(error, "interrupted");
}

bool DataWriter::WriteSectors(const KvxEntry& e, KvxSource& source, uint32_t flags, bool report,
                              std::vector<uint8_t>* decoded, std::string* error) {
    const bool compressed = (flags & kCompressionBits) != 0;
    const bool enciphered = (flags & ARCHIVE_BLOCK_ENCIPHERED) != 0;
    const uint32_t key = Key(e, flags);
    // Rounds up: 10,000 bytes in sectors of 4096 make 3 sectors, and an empty file makes none.
    const uint64_t count = (uint64_t(fileSize_) + sectorSize_ - 1) / sectorSize_;
    // A compressed file starts with count + 1 offsets, the last being the end of the data. They
    // are known only after encoding, so zeros hold the place until the patch below. Three sectors
    // take 16 bytes, which makes the first offset 16; offsets count from the start of this table.
    // An uncompressed file has no table, as its sector positions follow from the sector size.
    std::vector<uint8_t> table(compressed ? (count + 1) * 4 : 0, 0);
    if (!Put(table.data(), table.size(), error)) return false;
    uint32_t offset = uint32_t(table.size());
    if (compressed) WriteLE32(&table[0], offset);
    piece_.resize(sectorSize_);
    for (uint64_t i = 0; i < count; ++i) {
        if (Cancelled(error)) return false;
        // The last sector may be short: 10,000 - 2 * 4096 = 1808 bytes.
        size_t length = size_t(std::min<uint64_t>(sectorSize_, fileSize_ - i * sectorSize_));
        if (!source.Read(piece_.data(), length, error)) return false;
        const uint8_t* plain = piece_.data();
        size_t plainLength = length;
        if (compressed) {
            if (!EncodeOne(e, flags, piece_.data(), length, stored_, decodedPiece_, error)) return false;
            plain = decodedPiece_.data();
            plainLength = decodedPiece_.size();
        } else {
            stored_.assign(piece_.data(), piece_.data() + length);
        }
        // The digest covers the decoded bytes, not the input, so that the stored checksums agree
        // with what a reader gets even where the compression loses detail.
        digest_.Update(plain, plainLength);
        if (decoded) decoded->insert(decoded->end(), plain, plain + plainLength);
        // Enciphering works in place on the stored bytes, so it comes after compression and after
        // the digest, which for a plain sector covers piece_ and not stored_. Each sector has its
        // own key, the file key plus the sector index.
        if (enciphered) Encipher(stored_.data(), uint32_t(stored_.size()), key + uint32_t(i));
        if (!Put(stored_.data(), stored_.size(), error)) return false;
        offset += uint32_t(stored_.size());
        if (compressed) WriteLE32(&table[(i + 1) * 4], offset);
        Report(length, report);
    }
    // The expected size has been read; a source that still has bytes has grown since it was
    // opened, and the file fails instead of being cut silently.
    if (!source.AtEnd(error)) return false;
    if (!compressed) return true;
    // The table is enciphered only once complete, with the key just below that of sector 0;
    // unsigned arithmetic lets a key of 0 wrap.
    if (enciphered) Encipher(table.data(), uint32_t(table.size()), key - 1);
    // start_ is a position in the sink, prefix included, unlike relative_, which counts from the
    // archive's header.
    return sink_.Patch(start_, table.data(), table.size()) || FailWithMessage(error, sink_.Reason());
}

bool DataWriter::WriteSingleUnit(const KvxEntry& e, KvxSource& source, uint32_t& flags, bool report,
                                 std::vector<uint8_t>* decoded, std::string* error) {
    const bool compressed = (flags & kCompressionBits) != 0;
    const bool enciphered = (flags & ARCHIVE_BLOCK_ENCIPHERED) != 0;
    // Nothing has to be transformed as a whole here, so the unit is streamed in pieces of 1 MiB
    // and memory use does not grow with the file.
    if (!compressed && !enciphered) {
        // A plain unit is copied as it comes.
        piece_.resize(1 << 20);
        for (uint64_t done = 0; done < fileSize_;) {
            if (Cancelled(error)) return false;
            size_t length = size_t(std::min<uint64_t>(piece_.size(), fileSize_ - done));
            if (!source.Read(piece_.data(), length, error) || !Put(piece_.data(), length, error)) return false;
            digest_.Update(piece_.data(), length);
            if (decoded) decoded->insert(decoded->end(), piece_.data(), piece_.data() + length);
            Report(length, report);
            done += length;
        }
        return source.AtEnd(error);
    }
    // Compression and enciphering treat the unit as one block, so the whole file is held in
    // memory.
    std::vector<uint8_t> whole(fileSize_);
    if (!source.Read(whole.data(), whole.size(), error) || !source.AtEnd(error)) return false;
    if (!EncodeOne(e, flags, whole.data(), whole.size(), stored_, decodedPiece_, error)) return false;
    // A unit stored as it is says so in its flags.
    if (compressed && options_.plainUnlessSmaller && stored_.size() >= whole.size()) {
        flags &= ~kCompressionBits;
        decodedPiece_ = whole;
    }
    digest_.Update(decodedPiece_.data(), decodedPiece_.size());
    if (decoded) *decoded = decodedPiece_;
    if (enciphered) Encipher(stored_.data(), uint32_t(stored_.size()), Key(e, flags));
    Report(whole.size(), report);
    return Put(stored_.data(), stored_.size(), error);
}

bool DataWriter::WriteFile(const KvxEntry& e, KvxSource& source, bool report, Written& out,
                           std::vector<uint8_t>* decoded, std::string* error) {
    // Starts from the entry's own flags; the writers below may clear the compression bits, so the
    // block table must take its flags from out and not from the entry. A deletion marker returns
    // before anything is written, with stored size, CRC and MD5 all zero.
    out = Written{};
    out.flags = e.flags;
    if (e.flags & ARCHIVE_BLOCK_DELETE_MARKER) return true;
    // CheckEntries tests the same limit earlier, but the source took its size when it was opened,
    // and that is the size written.
    if (source.Size() > 0x7FFFFFFF) return FailWithMessage(error, "file too large: \"" + e.name + "\"");
    start_ = sink_.Size();
    // Tests the uncompressed size before the position is narrowed to 32 bits. The test after
    // writing is still needed, because an offset table or an encoder can add bytes.
    if (start_ - archiveStart_ + source.Size() > 0xFFFFFFFF) return FailWithMessage(error, "archive larger than 4 GiB");
    relative_ = uint32_t(start_ - archiveStart_);
    fileSize_ = uint32_t(source.Size());
    digest_.Reset();
    bool ok = false;
    if (e.flags & ARCHIVE_BLOCK_SINGLE_UNIT) {
        ok = WriteSingleUnit(e, source, out.flags, report, decoded, error);
    } else {
        ok = WriteSectors(e, source, out.flags, report, decoded, error);
        // Compression that did not make the file smaller: stored as it is,
        // and the flags say so.
        if (ok && options_.plainUnlessSmaller && (out.flags & kCompressionBits) && sink_.Size() - start_ >= fileSize_) {
            // The size compared includes the offset table: a 100-byte file in one sector that
            // encodes to 95 bytes takes 8 + 95 = 103, so it is stored plain. An empty file ends up
            // here too, as its lone 4-byte table is more than nothing.
            out.flags &= ~kCompressionBits;
            digest_.Reset();
            if (decoded) decoded->clear();
            // The first attempt is cut from the sink and the source read again from its start. The
            // digest and decoded bytes were reset above, or they would hold the file twice.
            // Progress is not reported this time, since the first pass has already counted these
            // bytes.
            ok = (sink_.Cut(start_) || FailWithMessage(error, sink_.Reason())) && source.Rewind(error) &&
                 WriteSectors(e, source, out.flags, false, decoded, error);
        }
    }
    if (!ok) return false;
    if (sink_.Size() - archiveStart_ > 0xFFFFFFFF) return FailWithMessage(error, "archive larger than 4 GiB");
    out.storedSize = uint32_t(sink_.Size() - start_);
    out.crc = digest_.Crc();
    digest_.Md5(out.md5);
    return true;
}

// Picks the smallest power of two, from 16 up, that leaves about a quarter of the slots free. 11
// files need 11 + 3 + 1 = 15 and get 16 slots; 12 need 12 + 4 + 1 = 17 and get 32. Growth stops at
// the entry limit.
uint32_t AutomaticHashSize(size_t count) {
    uint32_t size = 16;
    while (size < count + count / 3 + 1 && size < ARCHIVE_MAX_ENTRIES) size *= 2;
    return size;
}

bool CheckEntries(const std::vector<KvxEntry>& entries, std::string* error) {
    // One name may occur several times if locale or platform differ. Names are compared folded, so
    // "a/B" and "A\b" with equal locale and platform are duplicates.
    std::set<std::tuple<std::string, uint16_t, uint8_t>> seen;
    for (const KvxEntry& e : entries) {
        if (e.name.empty() || e.name.size() >= ARCHIVE_PATH_SIZE)
            return FailWithMessage(error, "bad archive name \"" + e.name + "\"");
        if (!seen.insert({KvxFoldName(e.name), e.locale, e.platform}).second)
            return FailWithMessage(error, "duplicate archive name \"" + e.name + "\"");
        uint32_t method = e.flags & ARCHIVE_BLOCK_COMPRESSION_MASK;
        if (method != 0 && method != ARCHIVE_BLOCK_IMPLODE && method != ARCHIVE_BLOCK_MULTI)
            return FailWithMessage(error, "unsupported compression for \"" + e.name + "\"");
        if (e.Size() > 0x7FFFFFFF) return FailWithMessage(error, "file too large: \"" + e.name + "\"");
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
            // Deletion markers are not listed, and a name stored for several locales is listed
            // once.
            if ((e.flags & ARCHIVE_BLOCK_DELETE_MARKER) || !listed.insert(e.name).second) continue;
            names.data.insert(names.data.end(), e.name.begin(), e.name.end());
            names.data.push_back('\n');
        }
        special.push_back(names);
    }
    // The attributes entry must stay the last one: Build finds it by that position and fills in
    // its data there.
    if (options.attributeFlags != 0) {
        KvxEntry attributes;
        attributes.name = ARCHIVE_NAME_ATTRIBUTES;
        special.push_back(attributes);
    }
    return special;
}

// Gives each entry the first free slot from its hashed position on, wrapping at the end of the
// table. The mask needs a power-of-two size, which CheckLayout ensures. An entry's index in all is
// stored as its block index, so the block table must keep the same order.
bool PlaceInHashTable(KvxTables& tables, const std::vector<const KvxEntry*>& all, std::string* error) {
    uint32_t n = uint32_t(tables.hash.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const KvxEntry& e = *all[i];
        uint32_t slot = NameHash(e.name.c_str(), HASH_TYPE_POSITION) & (n - 1);
        uint32_t tries = 0;
        while (tables.hash[slot].blockIndex != ARCHIVE_SLOT_EMPTY) {
            // After n occupied slots the probe is back where it began, so the table is full;
            // without this the loop would not end.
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

// Lays out both tables as 16-byte records and enciphers each separately with a key made from its
// own name. The blocks directly follow the hash entries, as the offsets in the header say.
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


// Writes two 32-bit fields, then one array for each attribute the flags ask for, with an element
// per block table entry in the same order. Three entries with CRC-32 and MD5 take 8 + 3 * 4 + 3 *
// 16 = 68 bytes.
std::vector<uint8_t> AttributesFile(uint32_t flags, const std::vector<const KvxEntry*>& all,
                                    const std::vector<Written>& written, size_t self) {
    std::vector<uint8_t> out;
    AppendLE32(out, 100);
    AppendLE32(out, flags);
    size_t n = all.size();
    // self is the index of the attributes file, whose own checksums cannot be known while it is
    // being made. It and the deletion markers get zeros instead of being left out, which would
    // shift the elements after them.
    auto skip = [&](size_t i) { return i >= self || (all[i]->flags & ARCHIVE_BLOCK_DELETE_MARKER); };
    if (flags & ARCHIVE_ATTR_CRC32)
        for (size_t i = 0; i < n; ++i) AppendLE32(out, skip(i) ? 0 : written[i].crc);
    if (flags & ARCHIVE_ATTR_TIME)
        for (size_t i = 0; i < n; ++i) {
            uint8_t b[8];
            WriteLE64(b, skip(i) ? 0 : all[i]->timeStamp);
            Append(out, b, 8);
        }
    if (flags & ARCHIVE_ATTR_MD5)
        for (size_t i = 0; i < n; ++i) {
            static const uint8_t kNone[16] = {};
            Append(out, skip(i) ? kNone : written[i].md5, 16);
        }
    return out;
}


bool WriteZeros(KvxSink& sink, uint64_t count, std::string* error) {
    static const uint8_t kZeros[4096] = {};
    while (count > 0) {
        // Goes out in pieces of at most 4096: 10,000 zeros are 4096 + 4096 + 1808.
        size_t n = size_t(std::min<uint64_t>(count, sizeof kZeros));
        if (!sink.Append(kZeros, n)) return FailWithMessage(error, sink.Reason());
        count -= n;
    }
    return true;
}

bool CheckLayout(const std::vector<KvxEntry>& entries, size_t all, const KvxOptions& options, uint32_t* hashSize,
                 std::string* error) {
    // These checks run before the first byte goes out. all also counts the special files, so they
    // take part in the entry limit and the table size. A hash table size of 0 in the options means
    // an automatic one.
    if (ArchiveSectorSize(options.sectorShift) == 0) return FailWithMessage(error, "sector size shift out of range");
    if (!CheckEntries(entries, error)) return false;
    if (all > ARCHIVE_MAX_ENTRIES) return FailWithMessage(error, "too many files for one archive");
    *hashSize = options.hashTableSize ? options.hashTableSize : AutomaticHashSize(all);
    if (*hashSize > ARCHIVE_MAX_ENTRIES || (*hashSize & (*hashSize - 1)) != 0 || *hashSize < all)
        return FailWithMessage(error, "hash table size must be a power of two of at least the file count, at most 65536");
    return true;
}

// The whole archive into sink: prefix, header, the files' data, the tables.
bool Build(const std::vector<KvxEntry>& entries, const KvxOptions& options, KvxSink& sink,
           std::vector<std::vector<uint8_t>>* decoded, std::string* error, const KvxTableHook& hook) {
    std::vector<KvxEntry> special = SpecialFiles(entries, options);
    // Holds pointers into entries and special, so neither may grow from here on. The order, own
    // entries first and special files after them, is also the order of the block table.
    std::vector<const KvxEntry*> all;
    for (const KvxEntry& e : entries) all.push_back(&e);
    for (const KvxEntry& e : special) all.push_back(&e);
    uint32_t hashSize = 0;
    if (!CheckLayout(entries, all.size(), options, &hashSize, error)) return false;
    if (!sink.Append(options.prefix.data(), options.prefix.size()) || !WriteZeros(sink, options.zeroPrefix, error))
        return FailWithMessage(error, sink.Reason());
    const uint64_t archiveStart = sink.Size();
    // Reserves the header's place; its contents depend on where the data ends.
    if (!WriteZeros(sink, ARCHIVE_HEADER_SIZE, error)) return false;

    KvxTables tables;
    // Marks every slot as empty, which is what PlaceInHashTable looks for when it probes.
    tables.hash.assign(hashSize, ArchiveHashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0, ARCHIVE_SLOT_EMPTY});
    tables.blocks.resize(all.size());
    std::vector<Written> written(all.size());
    if (decoded) decoded->assign(all.size(), {});
    const size_t attributesIndex = options.attributeFlags ? all.size() - 1 : all.size();
    DataWriter writer(options, sink, archiveStart);
    for (size_t i = 0; i < all.size(); ++i) {
        // By now written holds the results of all earlier entries. The data has to be set before
        // the source is made below, because a memory source takes its size when constructed.
        if (i == attributesIndex) special.back().data = AttributesFile(options.attributeFlags, all, written, i);
        const KvxEntry& e = *all[i];
        std::unique_ptr<KvxSource> source;
        // A deletion marker gets the memory source even if it names a file, so that file is never
        // opened.
        if (e.source.empty() || (e.flags & ARCHIVE_BLOCK_DELETE_MARKER)) {
            source = std::make_unique<KvxMemorySource>(e.data);
        } else {
            auto file = std::make_unique<KvxFileSource>();
            if (!file->Open(e.source, error)) return false;
            source = std::move(file);
        }
        // Taken before WriteFile moves the end of the sink; for a deletion marker it is simply the
        // current end.
        const uint32_t relative = uint32_t(sink.Size() - archiveStart);
        const bool own = i < entries.size();
        if (!writer.WriteFile(e, *source, own, written[i], decoded ? &(*decoded)[i] : nullptr, error)) return false;
        const bool marker = (e.flags & ARCHIVE_BLOCK_DELETE_MARKER) != 0;
        // Uses the flags that WriteFile settled on, since a file that did not shrink has lost its
        // compression bits. The file size is that of the source, not the stored one.
        tables.blocks[i] = {relative, written[i].storedSize, marker ? 0 : uint32_t(source->Size()),
                            written[i].flags | ARCHIVE_BLOCK_EXISTS};
        // Signals the end of a file, after the byte counts that WriteFile reported. The special
        // files stay out of the progress.
        if (own && options.onProgress) options.onProgress(0, true);
    }
    if (!PlaceInHashTable(tables, all, error)) return false;

    const uint64_t dataEnd = sink.Size() - archiveStart;
    // Computed in 64 bits so that the 32-bit offsets below cannot wrap. With 10 entries and 16
    // slots the block table lies 256 bytes after the data and the archive ends 160 bytes later.
    if (dataEnd + uint64_t(hashSize + all.size()) * 16 > 0xFFFFFFFF) return FailWithMessage(error, "archive larger than 4 GiB");
    ArchiveHeader& h = tables.header;
    h.signature = ARCHIVE_SIGNATURE;
    h.headerSize = ARCHIVE_HEADER_SIZE;
    h.formatVersion = options.formatVersion;
    h.sectorShift = options.sectorShift;
    h.hashTableOffset = uint32_t(dataEnd);
    h.blockTableOffset = h.hashTableOffset + hashSize * 16;
    h.hashTableEntries = hashSize;
    h.blockTableEntries = uint32_t(all.size());
    h.archiveSize = h.blockTableOffset + uint32_t(all.size()) * 16;
    // The hook runs when header and tables are complete but not yet encoded, so a change made to
    // them here would go into the archive.
    if (hook) hook(tables);

    uint8_t header[ARCHIVE_HEADER_SIZE];
    ArchiveHeaderWrite(tables.header, header);
    std::vector<uint8_t> encoded = EncipheredTables(tables);
    if (!sink.Append(encoded.data(), encoded.size()) || !sink.Patch(archiveStart, header, sizeof header))
        return FailWithMessage(error, sink.Reason());
    // Drops the special files, leaving one element for each of the caller's entries.
    if (decoded) decoded->resize(entries.size());
    return true;
}

}  // namespace

bool KvxBuild(const std::vector<KvxEntry>& entries, const KvxOptions& options, KvxBuilt& built,
              std::string* error, const KvxTableHook& hook) {
    // The sink writes straight into built.image, so after a failure the image may hold part of an
    // archive.
    built.image.clear();
    KvxMemorySink sink(built.image);
    return Build(entries, options, sink, &built.decoded, error, hook);
}

bool KvxWriteArchive(const std::string& path, const std::vector<KvxEntry>& entries, const KvxOptions& options,
                     std::string* error, const std::function<void(const std::string&)>& onTemporary) {
    using platform_internal::Flush;
    platform_internal::FileReplacement file(path, path + ".tmpXXXXXX", 0644, Flush::File);
    if (!file.Created()) return FailWithMessage(error, "cannot write " + path + ": " + strerror(errno));
    // Calls the callback with an empty string on every return from here on, success or failure. If
    // the temporary file could not be created, the callback is not called at all.
    struct Told {
        const std::function<void(const std::string&)>& tell;
        ~Told() {
            if (tell) tell("");
        }
    } told{onTemporary};
    if (onTemporary) onTemporary(file.Temporary());
    KvxFileSink sink(file.Descriptor());
    std::string problem;
    if (!Build(entries, options, sink, nullptr, &problem, nullptr)) {
        // The sink's own failures are the system's texts about the output.
        bool output = problem == sink.Reason();
        return FailWithMessage(error, output ? "cannot write " + path + ": " + problem : problem);
    }
    // Build ends with a patch, which already empties the buffer; this flush keeps the commit
    // correct should anything ever be appended after it.
    if (!sink.Flush()) return FailWithMessage(error, "cannot write " + path + ": " + sink.Reason());
    if (!file.Commit()) return FailWithMessage(error, "cannot write " + path + ": " + strerror(errno));
    return true;
}

bool KvxWriteFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                        bool durable) {
    const std::string pattern = path + ".tmpXXXXXX";
    using platform_internal::Flush;
    // durable selects the same flushing that KvxWriteArchive uses; without it none is asked for.
    platform_internal::FileReplacement file(path, pattern, 0644, durable ? Flush::File : Flush::None);
    if (!file.Created()) return FailWithMessage(error, "cannot create " + pattern + ": " + strerror(errno));
    if (file.Write(bytes.data(), bytes.size()) && file.Commit()) return true;
    return FailWithMessage(error, "cannot write " + path + ": " + strerror(errno));
}

// Makes the key by which names are compared: "Sub/a.txt" becomes "SUB\A.TXT". The cast matters
// because toupper is undefined for negative values, which bytes above 127 are where char is
// signed.
std::string KvxFoldName(const std::string& name) {
    std::string folded;
    for (char c : name) folded += c == '/' ? '\\' : char(std::toupper((unsigned char)c));
    return folded;
}

// Counts units of 100 ns since 1601; nanoseconds below a full unit are dropped. 1 second and 500
// ns after the Unix epoch give 11644473601 * 10000000 + 5 = 116444736010000005.
uint64_t KvxTimeStampOf(int64_t unixSeconds, int64_t nanoseconds) {
    constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
    return uint64_t((unixSeconds + kEpochDifference) * 10000000 + nanoseconds / 100);
}

// Reverses KvxTimeStampOf: 116444736010000005 gives 1 second and 500 ns. Times before 1970 get
// negative seconds while the nanoseconds stay positive, so one unit before the epoch is -1 second
// and 999999900 ns.
void KvxUnixTimeOf(uint64_t timeStamp, int64_t* unixSeconds, int64_t* nanoseconds) {
    constexpr int64_t kEpochDifference = 11644473600;
    *unixSeconds = int64_t(timeStamp / 10000000) - kEpochDifference;
    *nanoseconds = int64_t(timeStamp % 10000000) * 100;
}
