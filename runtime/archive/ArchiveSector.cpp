// The sector read path: fetching, deciphering and decoding the sectors of a
// file in an archive. Every offset and length taken from the archive is
// checked against the file's stored data before it is used.
#include <cstring>

#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/Cipher.h"
#include "runtime/archive/decompress/Compression.h"

namespace {

bool IsCompressed(const ArchiveFile* file) {
    return (file->block.flags & ARCHIVE_BLOCK_COMPRESSION_MASK) != 0;
}

bool IsSingleUnit(const ArchiveFile* file) {
    return (file->block.flags & ARCHIVE_BLOCK_SINGLE_UNIT) != 0;
}

// Decoded length of sector index of a sectored file.
DWORD SectorDecodedLength(const ArchiveFile* file, DWORD index) {
    DWORD s = file->archive->sectorSize;
    if (index + 1 < file->sectorCount) return s;
    DWORD rest = file->block.fileSize % s;
    return rest ? rest : s;
}

/*  Sector offset table of a compressed sectored file, at the data start:
 *    (sectorCount + 1) x u32, offsets from the data start, never decreasing,
 *    the first at or after the table's end, the last within the stored size.
 *    Enciphered with the file key - 1 when the file is enciphered.
 */
bool LoadOffsetTable(ArchiveFile* file) {
    if (file->offsetTableLoaded) return true;
    Archive* archive = file->archive;
    uint64_t words = uint64_t(file->sectorCount) + 1;
    uint64_t bytes = words * 4;
    if (bytes > file->block.storedSize) return false;
    if (file->offsetTable == nullptr) {
        file->offsetTable = static_cast<DWORD*>(MemoryAllocPlain(DWORD(bytes)));
        if (file->offsetTable == nullptr) return false;
    }
    BYTE* raw = reinterpret_cast<BYTE*>(file->offsetTable);
    if (ArchiveStreamRead(archive, file->block.dataOffset, raw, DWORD(bytes)) != bytes) return false;
    if (file->block.flags & ARCHIVE_BLOCK_ENCIPHERED) Decipher(raw, DWORD(bytes), file->key - 1);
    for (uint64_t i = 0; i < words; ++i) file->offsetTable[i] = ReadLE32(raw + i * 4);
    bool valid = file->offsetTable[0] >= bytes && file->offsetTable[words - 1] <= file->block.storedSize;
    for (uint64_t i = 0; valid && i + 1 < words; ++i)
        valid = file->offsetTable[i] <= file->offsetTable[i + 1];
    if (!valid) {
        ArchiveReportDamage(archive, KERR_FILE_INVALID);
        return false;
    }
    file->offsetTableLoaded = 1;
    return true;
}

struct ExplodeOutput {
    BYTE* data;
    DWORD room;
    DWORD used;
};

// One compressed unit into exactly room bytes; false when it cannot be decoded.
bool DecodeUnit(ArchiveFile* file, BYTE* out, DWORD room, const BYTE* in, DWORD length) {
    DWORD method = file->block.flags & ARCHIVE_BLOCK_COMPRESSION_MASK;
    DWORD produced = room;
    if (method == ARCHIVE_BLOCK_MULTI) {
        if (!Decompress(out, &produced, in, length, file->name)) return false;
    } else if (method == ARCHIVE_BLOCK_IMPLODE) {
        if (ExplodeBuffer(out, &produced, in, length) != DECODE_OK) return false;
    } else {
        return false;
    }
    return produced == room;
}

struct Span {
    DWORD first;       // first sector index
    DWORD count;       // sectors in the span
    DWORD storedStart;  // offset of the span's stored bytes from the data start
    DWORD storedLength;
};

void DecipherSpan(ArchiveFile* file, const Span& span, BYTE* stored, DWORD got) {
    if (!(file->block.flags & ARCHIVE_BLOCK_ENCIPHERED)) return;
    DWORD s = file->archive->sectorSize;
    DWORD done = 0;
    for (DWORD k = 0; k < span.count && done < got; ++k) {
        DWORD i = span.first + k;
        DWORD length;
        if (file->offsetTableLoaded) length = file->offsetTable[i + 1] - file->offsetTable[i];
        else if (IsSingleUnit(file)) length = got;
        else length = s;
        if (length > got - done) length = got - done;
        Decipher(stored + done, length, file->key + i);
        done += length;
    }
}

// Decompresses the span's sectors from stored into out; returns how many
// leading sectors decoded.
DWORD DecompressSpan(ArchiveFile* file, const Span& span, const BYTE* stored, DWORD got, BYTE* out) {
    DWORD produced = 0;
    DWORD consumed = 0;
    DWORD k = 0;
    for (; k < span.count; ++k) {
        DWORD i = span.first + k;
        DWORD length = file->offsetTableLoaded ? file->offsetTable[i + 1] - file->offsetTable[i] : got;
        DWORD expected = IsSingleUnit(file) ? file->block.fileSize : SectorDecodedLength(file, i);
        if (length > got - consumed) break;
        if (length >= expected) {
            std::memcpy(out + produced, stored + consumed, expected);
        } else if (!DecodeUnit(file, out + produced, expected, stored + consumed, length)) {
            ArchiveReportDamage(file->archive, ARCHIVE_ERROR_DECODE);
            break;
        }
        produced += expected;
        consumed += length;
    }
    return k;
}

// The sectors of [p, p + n) and where their stored bytes lie; false when the
// file's offset table cannot be had or a raw single unit has the wrong length.
bool PlanSpan(ArchiveFile* file, DWORD p, DWORD n, Span* span) {
    Archive* archive = file->archive;
    DWORD s = archive->sectorSize;
    bool compressed = IsCompressed(file);
    if (IsSingleUnit(file)) {
        *span = {0, 1, 0, file->block.storedSize};
        // Raw single units are exactly as long as the file.
        return compressed || span->storedLength == file->block.fileSize;
    }
    span->first = p / s;
    if (compressed) {
        EnterCriticalSection(&archive->ioLock);
        bool loaded = LoadOffsetTable(file);
        LeaveCriticalSection(&archive->ioLock);
        if (!loaded) return false;
        DWORD last = DWORD((uint64_t(p) + n + s - 1) / s);
        if (last > file->sectorCount) last = file->sectorCount;
        span->count = last - span->first;
        span->storedStart = file->offsetTable[span->first];
        span->storedLength = file->offsetTable[last] - span->storedStart;
        return true;
    }
    span->count = DWORD((uint64_t(n) + s - 1) / s);
    span->storedStart = p;
    uint64_t end = uint64_t(p) + n;
    if (end > file->block.storedSize) end = file->block.storedSize;
    span->storedLength = p < end ? DWORD(end - p) : 0;
    return true;
}

// After a short read of a span with an offset table: the leading sectors whose
// stored bytes all came, and the decoded bytes they stand for.
DWORD CutToCompleteSectors(const ArchiveFile* file, Span* span, DWORD got) {
    DWORD whole = 0;
    while (whole < span->count && file->offsetTable[span->first + whole + 1] - span->storedStart <= got) ++whole;
    span->count = whole;
    return whole * file->archive->sectorSize;
}

// Sector decode: n bytes from the sector-aligned position p into out; returns
// the bytes decoded.
DWORD SectorDecode(ArchiveFile* file, DWORD p, DWORD n, BYTE* out) {
    Archive* archive = file->archive;
    DWORD s = archive->sectorSize;
    if (p % s != 0) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return 0;
    }
    Span span;
    if (n == 0 || !PlanSpan(file, p, n, &span)) return 0;
    bool compressed = IsCompressed(file);
    bool single = IsSingleUnit(file);
    // Never more than the stream holds, whatever the tables claim.
    uint64_t from = uint64_t(file->block.dataOffset) + span.storedStart;
    DWORD readable = from < archive->streamSize ? DWORD(archive->streamSize - from) : 0;
    if (readable > span.storedLength) readable = span.storedLength;
    BYTE* stored = out;
    if (compressed) {
        stored = static_cast<BYTE*>(MemoryAllocPlain(readable <= 0xFFFFFFF0 ? readable + 4 : readable));
        if (stored == nullptr) return 0;
    }
    DWORD got = ArchiveStreamRead(archive, from, stored, readable);
    DWORD result = n;
    if (got < span.storedLength && single) {
        result = 0;
        span.count = 0;
    } else if (got < span.storedLength && compressed) {
        result = CutToCompleteSectors(file, &span, got);
    } else if (!compressed && got < n) {
        result = got;  // stored data shorter than the file
    }
    DecipherSpan(file, span, stored, got);
    if (compressed) {
        DWORD decoded = DecompressSpan(file, span, stored, got, out);
        // A sector that does not decode ends the data delivered.
        if (single) result = decoded == 1 ? file->block.fileSize : 0;
        else if (decoded < span.count && decoded * s < result) result = decoded * s;
        MemoryFreePlain(stored);
    }
    return result;
}

// The most output a byte of each method's input can give: a deflate match of
// 258 bytes takes at least 2 bits, an implode item of up to 518 bytes at
// least 7, a Huffman symbol at least 1, an ADPCM code byte gives 2 bytes.
constexpr uint64_t kZlibExpansion = 1032;
constexpr uint64_t kImplodeExpansion = 592;
constexpr uint64_t kHuffmanExpansion = 8;
constexpr uint64_t kAdpcmExpansion = 2;

// 0 for a mask that cannot be decoded.
uint64_t MaskExpansion(BYTE mask) {
    if (mask & ~COMPRESSION_KNOWN_METHODS) return 0;
    uint64_t ratio = 1;
    if (mask & COMPRESSION_ZLIB) ratio *= kZlibExpansion;
    if (mask & COMPRESSION_IMPLODE) ratio *= kImplodeExpansion;
    if (mask & COMPRESSION_HUFFMAN) ratio *= kHuffmanExpansion;
    if (mask & (COMPRESSION_ADPCM_MONO | COMPRESSION_ADPCM_STEREO)) ratio *= kAdpcmExpansion;
    return ratio;
}

bool HasSpareSizedSectors(const ArchiveFile* file) { return file->archive->sectorSize <= ARCHIVE_SPARE_SECTOR_LIMIT; }

// The most the sector at offset (decoded length `length`) can give from the
// stored bytes the stream really holds: a buffer for a huge sector is never
// bigger, whatever the tables claim. 0 for a sector that cannot decode.
DWORD SectorRoom(ArchiveFile* file, DWORD offset, DWORD length) {
    Archive* archive = file->archive;
    const ArchiveBlock& b = file->block;
    if (!IsCompressed(file)) {
        const uint64_t start = uint64_t(b.dataOffset) + offset;
        const uint64_t readable = start < archive->streamSize ? archive->streamSize - start : 0;
        return readable < length ? DWORD(readable) : length;
    }
    EnterCriticalSection(&archive->ioLock);
    const bool loaded = LoadOffsetTable(file);
    LeaveCriticalSection(&archive->ioLock);
    if (!loaded) return 0;
    const DWORD i = offset / archive->sectorSize;
    const DWORD stored = file->offsetTable[i + 1] - file->offsetTable[i];
    const uint64_t start = uint64_t(b.dataOffset) + file->offsetTable[i];
    if (stored == 0 || start + stored > archive->streamSize) return 0;
    const DWORD expected = SectorDecodedLength(file, i);
    if (stored >= expected) return expected;  // stored raw
    uint64_t ratio = kImplodeExpansion;
    if ((b.flags & ARCHIVE_BLOCK_COMPRESSION_MASK) == ARCHIVE_BLOCK_MULTI) {
        BYTE head[4] = {};
        const DWORD want = stored < 4 ? stored : 4;
        if (ArchiveStreamRead(archive, start, head, want) != want) return 0;
        if ((b.flags & ARCHIVE_BLOCK_ENCIPHERED) && want == 4) Decipher(head, 4, file->key + i);
        ratio = MaskExpansion(head[0]);
    } else if ((b.flags & ARCHIVE_BLOCK_COMPRESSION_MASK) != ARCHIVE_BLOCK_IMPLODE) {
        return 0;
    }
    return uint64_t(stored) * ratio >= expected ? expected : 0;
}

// A buffer for the sector at offset, for archives of huge sectors: made for
// this sector alone, once its stored bytes can give what it claims.
bool TakeHugeSectorBuffer(ArchiveFile* file, DWORD offset, DWORD length) {
    const DWORD room = SectorRoom(file, offset, length);
    if (room == 0) return false;
    MemoryFreePlain(file->sectorBuffer);
    file->sectorBuffer = static_cast<BYTE*>(MemoryAllocPlain(room));
    return file->sectorBuffer != nullptr;
}

// Makes the sector at offset the one in the sector buffer; its decoded length.
DWORD FetchSector(ArchiveFile* file, DWORD offset) {
    if (file->sectorOffset == int64_t(offset)) return file->sectorLength;
    DWORD s = file->archive->sectorSize;
    DWORD length = s;
    if (!IsCompressed(file) && file->block.fileSize - offset < s) length = file->block.fileSize - offset;
    file->sectorOffset = -1;
    if (!HasSpareSizedSectors(file) && !TakeHugeSectorBuffer(file, offset, length)) return 0;
    DWORD decoded = SectorDecode(file, offset, length, file->sectorBuffer);
    if (decoded == 0) return 0;
    file->sectorOffset = offset;
    file->sectorLength = decoded;
    return decoded;
}

bool TakeSectorBuffer(ArchiveFile* file) {
    if (!HasSpareSizedSectors(file)) return true;  // made per sector by FetchSector
    if (file->sectorBuffer != nullptr) return true;
    Archive* archive = file->archive;
    EnterCriticalSection(&archive->objectLock);
    file->sectorBuffer = archive->spareSector;
    archive->spareSector = nullptr;
    LeaveCriticalSection(&archive->objectLock);
    if (file->sectorBuffer == nullptr)
        file->sectorBuffer = static_cast<BYTE*>(MemoryAllocPlain(archive->sectorSize));
    return file->sectorBuffer != nullptr;
}

DWORD ReadSingleUnit(ArchiveFile* file, DWORD p, DWORD n, BYTE* out) {
    DWORD size = file->block.fileSize;
    if (p >= size) return 0;
    if (file->sectorBuffer == nullptr) {
        if (!ArchiveSingleUnitSizeIsPlausible(file)) return 0;
        // A read of the whole file decodes straight into the caller's buffer.
        if (p == 0 && n >= size) return SectorDecode(file, 0, size, out) == size ? size : 0;
        BYTE* whole = static_cast<BYTE*>(MemoryAllocPlain(size));
        if (whole == nullptr) return 0;
        if (SectorDecode(file, 0, size, whole) != size) {
            MemoryFreePlain(whole);
            return 0;
        }
        file->sectorBuffer = whole;
    }
    DWORD k = n < size - p ? n : size - p;
    std::memcpy(out, file->sectorBuffer + p, k);
    return k;
}


// Compressed spans go through a buffer of their stored bytes, so a long read
// is decoded in pieces of about this much output.
constexpr DWORD kDecodePiece = 1 << 20;

// Whole sectors from the aligned position p; stops at the first piece that
// comes back short.
DWORD DecodeWholeSectors(ArchiveFile* file, DWORD p, DWORD n, BYTE* out) {
    DWORD s = file->archive->sectorSize;
    DWORD piece = IsCompressed(file) && kDecodePiece > s ? kDecodePiece / s * s : n;
    DWORD done = 0;
    while (done < n) {
        DWORD want = n - done < piece ? n - done : piece;
        DWORD got = SectorDecode(file, p + done, want, out + done);
        done += got;
        if (got < want) break;
    }
    return done;
}

}  // namespace

bool ArchiveSingleUnitSizeIsPlausible(ArchiveFile* file) {
    const ArchiveBlock& b = file->block;
    // A unit that the stream cannot hold whole never decodes; refused before
    // a buffer of its claimed size is made.
    if (uint64_t(b.dataOffset) + b.storedSize > file->archive->streamSize) return false;
    if (!IsCompressed(file) || b.storedSize >= b.fileSize) return true;  // stored raw
    if ((b.flags & ARCHIVE_BLOCK_COMPRESSION_MASK) == ARCHIVE_BLOCK_IMPLODE)
        return uint64_t(b.storedSize) * kImplodeExpansion >= b.fileSize;
    if ((b.flags & ARCHIVE_BLOCK_COMPRESSION_MASK) != ARCHIVE_BLOCK_MULTI) return false;
    // The method byte leads the unit; it is enciphered with the first word.
    BYTE head[4] = {};
    DWORD want = b.storedSize < 4 ? b.storedSize : 4;
    if (ArchiveStreamRead(file->archive, b.dataOffset, head, want) != want || want == 0) return false;
    if ((b.flags & ARCHIVE_BLOCK_ENCIPHERED) && want == 4) Decipher(head, 4, file->key);
    return uint64_t(b.storedSize - 1) * MaskExpansion(head[0]) >= b.fileSize;
}

DWORD ArchiveSectorRead(ArchiveFile* file, DWORD p, DWORD n, BYTE* out) {
    if (IsSingleUnit(file)) return ReadSingleUnit(file, p, n, out);
    DWORD size = file->block.fileSize;
    if (p >= size || n == 0) return 0;
    if (n > size - p) n = size - p;
    if (!TakeSectorBuffer(file)) return 0;
    DWORD s = file->archive->sectorSize;
    DWORD delivered = 0;
    if (p % s != 0) {
        DWORD start = p - p % s;
        DWORD length = FetchSector(file, start);
        DWORD inside = p - start;
        if (length <= inside) return 0;
        DWORD k = n < length - inside ? n : length - inside;
        std::memcpy(out, file->sectorBuffer + inside, k);
        delivered = k;
        if (k == n || start / s + 1 == file->sectorCount) return delivered;
        p += k;
        n -= k;
    }
    DWORD whole = n / s * s;
    if (whole > 0) {
        DWORD got = DecodeWholeSectors(file, p, whole, out + delivered);
        delivered += got;
        if (got < whole || whole == n) return delivered;
        p += whole;
        n -= whole;
    }
    DWORD length = FetchSector(file, p);
    DWORD k = n < length ? n : length;
    if (k > 0) std::memcpy(out + delivered, file->sectorBuffer, k);
    return delivered + k;
}
