/*
 * Decodes the headers of an ELF image and locates sections by name. Both constructors end in
 * identify(), which settles class and byte order; all later offsets and field widths depend on
 * these. Header and table lookups go through field() or word() down to read(), the one place that
 * checks bounds and chooses between memory and file. findSection() builds on these steps and
 * refuses an image that is not valid.
 */
#include "platform/common/Elf.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "platform/common/ByteOrder.h"
#include "platform/common/SystemCalls.h"

namespace platform_internal {
namespace {

constexpr uint32_t kNoBits = 8;              // SHT_NOBITS: no data in the file
constexpr uint64_t kExtendedIndex = 0xFFFF;  // SHN_XINDEX

}  // namespace

// Null bytes get size 0, so a read of one byte or more fails the bounds check instead of falling
// through to the unset descriptor.
ElfReader::ElfReader(const uint8_t* bytes, uint64_t size) : bytes_(bytes), size_(bytes ? size : 0) { identify(); }

// The descriptor is borrowed: it must stay open while the reader is used, and the caller closes
// it. The size is taken once, here.
ElfReader::ElfReader(int fd) : fd_(fd) {
    struct stat st;
    size_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    identify();
}

void ElfReader::identify() {
    uint8_t ident[6];
    if (!read(0, ident, sizeof ident) || memcmp(ident, "\x7f" "ELF", 4) != 0) return;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) return;
    is64_ = ident[4] == 2;
    bigEndian_ = ident[5] == 2;
    // The class decides how long a whole header is: 64 bytes for 64-bit images, 52 for 32-bit
    // ones.
    valid_ = size_ >= (is64_ ? 64u : 52u);
}

bool ElfReader::read(uint64_t offset, void* out, size_t length) const {
    if (!has(offset, length)) return false;
    if (bytes_ != nullptr) {
        memcpy(out, bytes_ + offset, length);
        return true;
    }
    auto* bytes = static_cast<char*>(out);
    // pread may deliver less than asked, so the rest is fetched from where it stopped. Zero means
    // the file ended early, for instance because it shrank after its size was taken.
    for (size_t done = 0; done < length;) {
        ssize_t got = platform_sys::pread(fd_, bytes + done, length - done, off_t(offset + done));
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

// *ok is cleared on failure but not set on success, so a caller can start with true, read several
// fields and test once.
uint64_t ElfReader::field(uint64_t offset, int width, bool* ok) const {
    uint8_t bytes[8] = {};
    if (!read(offset, bytes, size_t(width))) {
        *ok = false;
        return 0;
    }
    return ReadUnsigned(bytes, width, bigEndian_);
}

ElfReader::Table ElfReader::tableAt(uint64_t offsetField, uint64_t entrySizeField) const {
    bool ok = true;
    Table table;
    table.offset = word(offsetField, &ok);
    table.entrySize = field(entrySizeField, 2, &ok);
    table.count = field(entrySizeField + 2, 2, &ok);  // the count follows the entry size
    // One unreadable field empties the whole table, and its count of 0 then refuses every index.
    return ok ? table : Table{};
}

ElfReader::Table ElfReader::programHeaders() const { return tableAt(is64_ ? 0x20 : 0x1C, is64_ ? 0x36 : 0x2A); }

ElfReader::Table ElfReader::sectionHeaders() const { return tableAt(is64_ ? 0x28 : 0x20, is64_ ? 0x3A : 0x2E); }

bool ElfReader::programHeader(const Table& table, uint64_t index, Entry* out) const {
    // Entries may be larger than the fields known here, but not smaller. The stated size is the
    // stride: with offset 64 and size 56, entry 2 starts at 176.
    if (index >= table.count || table.entrySize < (is64_ ? 56u : 32u)) return false;
    const uint64_t at = table.offset + index * table.entrySize;
    bool ok = true;
    out->type = uint32_t(field(at, 4, &ok));
    out->offset = word(at + (is64_ ? 8 : 4), &ok);
    out->size = word(at + (is64_ ? 0x20 : 0x10), &ok);
    return ok;
}

bool ElfReader::sectionHeader(const Table& table, uint64_t index, Entry* out) const {
    if (index >= table.count || table.entrySize < (is64_ ? 64u : 40u)) return false;
    const uint64_t at = table.offset + index * table.entrySize;
    bool ok = true;
    out->name = uint32_t(field(at, 4, &ok));
    out->type = uint32_t(field(at + 4, 4, &ok));
    out->offset = word(at + (is64_ ? 0x18 : 0x10), &ok);
    out->size = word(at + (is64_ ? 0x20 : 0x14), &ok);
    out->link = uint32_t(field(at + (is64_ ? 0x28 : 0x18), 4, &ok));
    return ok;
}

// The terminating zero is compared too, so ".text" does not match ".text.hot". Testing the offset
// first keeps the subtraction from wrapping.
bool ElfReader::sectionNameIs(const Entry& strings, uint32_t offset, const std::string& name) const {
    if (offset >= strings.size || name.size() + 1 > strings.size - offset) return false;
    std::vector<char> stored(name.size() + 1);
    return read(strings.offset + offset, stored.data(), stored.size()) &&
           memcmp(stored.data(), name.c_str(), stored.size()) == 0;
}

bool ElfReader::findSection(const std::string& name, uint64_t* offset, uint64_t* size) const {
    if (!valid_) return false;
    Table table = sectionHeaders();
    bool ok = true;
    uint64_t stringsIndex = field(is64_ ? 0x3E : 0x32, 2, &ok);
    if (!ok || table.offset == 0) return false;
    // Many sections: the real count and string-table index live in section 0.
    Entry first, strings, header;
    const uint64_t declared = table.count;
    // A declared count of 0 would make sectionHeader() refuse even index 0, so the count is 1
    // while section 0 is read.
    table.count = 1;
    if (!sectionHeader(table, 0, &first)) return false;
    table.count = declared == 0 ? first.size : declared;
    if (stringsIndex == kExtendedIndex) stringsIndex = first.link;
    // A count that could not fit in the image is refused before the loop: 6400 bytes hold at most
    // 100 entries of 64. The division is by a nonzero size because reading section 0 has already
    // required at least 40.
    if (table.count > size_ / table.entrySize || !sectionHeader(table, stringsIndex, &strings)) return false;
    for (uint64_t i = 0; i < table.count; ++i) {
        if (!sectionHeader(table, i, &header)) return false;
        if (header.type == kNoBits || !sectionNameIs(strings, header.name, name)) continue;
        // The first match with file data decides; if it lies outside the image the search ends,
        // and the outputs are left unset.
        if (!has(header.offset, header.size)) return false;
        *offset = header.offset;
        *size = header.size;
        return true;
    }
    return false;
}

}  // namespace platform_internal
