/*
 * Collects the named code symbols that lie in one segment of an executable image held in memory,
 * moved to the address where that segment is loaded. The Mach-O path picks the 32-bit image for
 * the processor, walks its load commands for the segment and symbol table, then filters the
 * records. The ELF path finds a symbol table through the section headers and filters by an address
 * range the caller gives. Counts and offsets come from the file, so they are checked against its
 * size before they are followed. Results are appended in table order, unsorted.
 */
#include "runtime/crawl/ImageSymbols.h"

#include "platform/common/ByteOrder.h"
#include "platform/common/Elf.h"

#include <cstring>

namespace {

// A byte range of the file with bounded, byte-order aware reads.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size, bool bigEndian = false) : data_(data), size_(size), big_(bigEndian) {}

    // Subtracts instead of adding, because offset + length can wrap: 16 plus 2^64 - 8 would give 8
    // and pass. The first test keeps the subtraction from going below zero.
    bool has(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
    // A read outside the range gives 0 instead of failing, so callers use has() first where a 0
    // would mislead them.
    uint32_t u32(uint64_t offset) const { return uint32_t(read(offset, 4)); }
    uint16_t u16(uint64_t offset) const { return uint16_t(read(offset, 2)); }
    uint8_t u8(uint64_t offset) const { return has(offset, 1) ? data_[offset] : 0; }
    // Unchecked, unlike the reads above: the caller must have tested the range.
    const uint8_t* at(uint64_t offset) const { return data_ + offset; }
    size_t size() const { return size_; }
    // The sub-range [offset, offset + length), which the caller has checked.
    Bytes slice(uint64_t offset, uint64_t length, bool bigEndian) const {
        return Bytes(data_ + offset, size_t(length), bigEndian);
    }
    // The NUL-terminated text at offset inside [0, limit), or null.
    const char* text(uint64_t offset, uint64_t limit) const {
        // The terminator must lie before the limit too, so a name that runs out of its string
        // table is refused instead of read on into other data.
        if (limit > size_) limit = size_;
        if (offset >= limit) return nullptr;
        const void* end = std::memchr(data_ + offset, 0, size_t(limit - offset));
        return end ? reinterpret_cast<const char*>(data_ + offset) : nullptr;
    }

private:
    uint64_t read(uint64_t offset, int width) const {
        return has(offset, uint64_t(width)) ? ReadUnsigned(data_ + offset, width, big_) : 0;
    }

    const uint8_t* data_;
    size_t size_;
    bool big_;
};

// Mach-O, 32-bit.
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kMachMagic = 0xFEEDFACE;
constexpr uint32_t kLcSegment = 0x1;
constexpr uint32_t kLcSymtab = 0x2;
constexpr uint8_t kStabFunction = 0x24;  // N_FUN
// Serves as both mask and value: 0x0F, an external symbol defined in a section, gives 0x0E and
// matches.
constexpr uint8_t kDefinedInSection = 0x0E;  // N_SECT within the N_TYPE bits

constexpr uint64_t kMachHeaderSize = 28;
constexpr uint64_t kFatArchSize = 20;
constexpr uint64_t kSegmentCommandSize = 56;
constexpr uint64_t kSymtabCommandSize = 24;
constexpr uint64_t kNlistSize = 12;

struct MachSegment {
    bool found = false;
    uint32_t address = 0, size = 0;
};
struct MachSymtab {
    bool found = false;
    uint32_t symbolOffset = 0, symbolCount = 0, stringOffset = 0, stringSize = 0;
};

// Reads the magic in big-endian order: which form the bytes hold, and whether
// its fields are big-endian.
bool MagicIs(const Bytes& file, uint32_t magic, bool* bigEndian) {
    if (!file.has(0, 4)) return false;
    uint32_t be = Bytes(file.at(0), file.size(), true).u32(0);
    // Relies on file being a little-endian range, as both callers pass. The bytes CE FA ED FE then
    // give 0xFEEDFACE here and 0xCEFAEDFE above, so the image is little-endian.
    uint32_t le = file.u32(0);
    if (be == magic) return *bigEndian = true, true;
    if (le == magic) return *bigEndian = false, true;
    return false;
}

// The 32-bit image of the file for the processor, or false.
bool FindMachImage(const Bytes& file, int32_t cpuType, int32_t cpuSubtype, Bytes* image) {
    bool big = false;
    // A file with a single image is accepted whatever its processor; ReadMachOSegmentSymbols
    // compares the header afterwards.
    if (MagicIs(file, kMachMagic, &big)) {
        *image = file.slice(0, file.size(), big);
        return true;
    }
    if (!MagicIs(file, kFatMagic, &big)) return false;
    Bytes fat = file.slice(0, file.size(), big);
    uint32_t count = fat.u32(4);
    // Checks the whole table before the loop, with a 64-bit product so that a huge count cannot
    // wrap. Two entries need 8 + 40 bytes.
    if (!fat.has(8, uint64_t(count) * kFatArchSize)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        // fat_arch: cputype, cpusubtype, offset, size, align
        uint64_t entry = 8 + uint64_t(i) * kFatArchSize;
        if (int32_t(fat.u32(entry)) != cpuType || int32_t(fat.u32(entry + 4)) != cpuSubtype) continue;
        uint32_t offset = fat.u32(entry + 8), size = fat.u32(entry + 12);
        // The first entry for the processor decides: if its range or magic is bad, later entries
        // are not tried.
        if (!fat.has(offset, size) || !MagicIs(file.slice(offset, size, false), kMachMagic, &big)) return false;
        *image = file.slice(offset, size, big);
        return true;
    }
    return false;
}

// Walks the load commands for the last segment of the name and the symbol table.
bool ReadMachCommands(const Bytes& image, const char* segmentName, MachSegment& segment, MachSymtab& symtab) {
    // mach_header: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags
    uint32_t commandCount = image.u32(16), commandsSize = image.u32(20);
    if (!image.has(kMachHeaderSize, commandsSize)) return false;
    const uint64_t end = kMachHeaderSize + commandsSize;
    uint64_t at = kMachHeaderSize;
    for (uint32_t i = 0; i < commandCount; ++i) {
        // at never passes end, so this difference cannot wrap.
        if (end - at < 8) return false;
        uint32_t command = image.u32(at), size = image.u32(at + 4);
        // A size under 8 could not even cover the two fields just read, and 0 would keep the walk
        // on the same command. A size past the end would break the bound on at.
        if (size < 8 || size > end - at) return false;
        // The size test comes first so that the 16 name bytes lie inside the command. A name that
        // fills all 16 has no terminator, hence the bounded comparison.
        if (command == kLcSegment && size >= kSegmentCommandSize &&
            std::strncmp(reinterpret_cast<const char*>(image.at(at + 8)), segmentName, 16) == 0) {
            // segment_command: cmd, cmdsize, segname[16], vmaddr, vmsize, fileoff, filesize, ...
            segment = MachSegment{true, image.u32(at + 24), image.u32(at + 28)};
        } else if (command == kLcSymtab && size >= kSymtabCommandSize) {
            // symtab_command: cmd, cmdsize, symoff, nsyms, stroff, strsize
            symtab = MachSymtab{true, image.u32(at + 8), image.u32(at + 12), image.u32(at + 16), image.u32(at + 20)};
        }
        at += size;
    }
    return segment.found && symtab.found;
}

void CollectMachSymbols(const Bytes& image, const MachSegment& segment, const MachSymtab& symtab,
                        uint64_t loadAddress, std::vector<ImageSymbol>& symbols) {
    if (!image.has(symtab.symbolOffset, uint64_t(symtab.symbolCount) * kNlistSize)) return;
    // Summed in 64 bits so it cannot wrap; it may still lie past the image, and text() then cuts
    // it to the image size.
    const uint64_t stringEnd = uint64_t(symtab.stringOffset) + symtab.stringSize;
    for (uint32_t i = 0; i < symtab.symbolCount; ++i) {
        // nlist: n_strx, n_type, n_sect, n_desc, n_value
        uint64_t record = symtab.symbolOffset + uint64_t(i) * kNlistSize;
        uint8_t type = image.u8(record + 4);
        uint32_t value = image.u32(record + 8);
        // Function stabs need their own test: 0x24 & 0x0E is 4, which the section test would
        // reject.
        if (type != kStabFunction && (type & kDefinedInSection) != kDefinedInSection) continue;
        // The lower bound is tested first because the subtraction is unsigned. The end of the
        // segment is exclusive.
        if (value < segment.address || value - segment.address >= segment.size) continue;
        const char* name = image.text(uint64_t(symtab.stringOffset) + image.u32(record), stringEnd);
        if (!name || name[0] == '\0') continue;
        // With the segment at 0x1000 and loaded at 0x70001000, a value of 0x1234 becomes
        // 0x70001234. The size is 0 because an nlist record holds none.
        symbols.push_back(ImageSymbol{value - segment.address + loadAddress, name, 0});
    }
}

// ELF, either class and byte order, through the platform's one ELF reader.
using platform_internal::ElfReader;

constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtDynsym = 11;
constexpr uint8_t kSttNotype = 0, kSttFunc = 2, kSttGnuIfunc = 10;
constexpr uint16_t kShnUndef = 0, kShnLoReserve = 0xFF00;

// The section headers with the count resolved (many sections keep it in
// section 0), never more than the file can hold.
ElfReader::Table SectionTable(const ElfReader& elf, uint64_t fileSize) {
    ElfReader::Table table = elf.sectionHeaders();
    ElfReader::Entry first;
    if (table.count == 0 && table.offset != 0) {
        // Lets the table describe the one header that is read next; the real count then replaces
        // it.
        table.count = 1;
        table.count = elf.sectionHeader(table, 0, &first) ? first.size : 0;
    }
    // The order matters: the entry size is tested before it divides, and the offset before it is
    // subtracted. Dividing also avoids a product that could wrap. A table that fails counts as
    // having no sections.
    if (table.entrySize == 0 || table.offset > fileSize || table.count > (fileSize - table.offset) / table.entrySize)
        table.count = 0;
    return table;
}

bool FindElfSymbolTable(const ElfReader& elf, const ElfReader::Table& sections, ElfReader::Entry& symbols,
                        ElfReader::Entry& strings) {
    // The full symbol table is preferred; the dynamic one, which stripped files still carry,
    // serves only when no full one exists. The first table of a type is final, so bad ranges in it
    // end the search.
    for (uint32_t wanted : {kShtSymtab, kShtDynsym}) {
        for (uint64_t i = 0; i < sections.count; ++i) {
            if (!elf.sectionHeader(sections, i, &symbols) || symbols.type != wanted) continue;
            // The link field of a symbol table section is the index of its string table.
            return elf.sectionHeader(sections, symbols.link, &strings) && elf.has(symbols.offset, symbols.size) &&
                   elf.has(strings.offset, strings.size);
        }
    }
    return false;
}

bool IsCodeSymbol(uint8_t info, uint16_t sectionIndex) {
    // The low four bits hold the type and the high four the binding: 0x12 is a global function,
    // type 2.
    uint8_t type = info & 0xF;
    // Undefined symbols are imports without an address here, and the reserved indices, such as the
    // one for absolute values, name no real section.
    if (sectionIndex == kShnUndef || sectionIndex >= kShnLoReserve) return false;
    return type == kSttFunc || type == kSttGnuIfunc || type == kSttNotype;
}

struct ElfSymbol {
    uint32_t name;
    uint8_t info;
    uint16_t section;
    uint64_t value, size;
};

// Elf64_Sym: name, info, other, shndx, value, size; Elf32_Sym: name, value, size, info, other, shndx.
bool ReadElfSymbol(const ElfReader& elf, uint64_t at, ElfSymbol& out) {
    // Shared by all the reads below, so that one test at the end covers the whole record.
    bool ok = true;
    out.name = uint32_t(elf.field(at, 4, &ok));
    if (elf.is64()) {
        out.info = uint8_t(elf.field(at + 4, 1, &ok));
        out.section = uint16_t(elf.field(at + 6, 2, &ok));
        out.value = elf.field(at + 8, 8, &ok);
        out.size = elf.field(at + 16, 8, &ok);
    } else {
        out.value = elf.field(at + 4, 4, &ok);
        out.size = elf.field(at + 8, 4, &ok);
        out.info = uint8_t(elf.field(at + 12, 1, &ok));
        out.section = uint16_t(elf.field(at + 14, 2, &ok));
    }
    return ok;
}

}  // namespace

bool ReadMachOSegmentSymbols(const uint8_t* file, size_t fileSize, const char* segmentName, uint64_t loadAddress,
                             int32_t cpuType, int32_t cpuSubtype, std::vector<ImageSymbol>& symbols,
                             uint64_t* segmentSize) {
    if (!file || !segmentName || !segmentSize) return false;
    Bytes image(file, fileSize);
    if (!FindMachImage(Bytes(file, fileSize), cpuType, cpuSubtype, &image)) return false;
    // For a file with a single image this is the first processor check; for one picked from a fat
    // file it confirms that the header agrees with the table entry.
    if (!image.has(0, kMachHeaderSize) || int32_t(image.u32(4)) != cpuType || int32_t(image.u32(8)) != cpuSubtype)
        return false;
    MachSegment segment;
    MachSymtab symtab;
    if (!ReadMachCommands(image, segmentName, segment, symtab)) return false;
    // Finding no symbols is not a failure: once segment and symbol table are found, the result is
    // true and the segment size is set.
    CollectMachSymbols(image, segment, symtab, loadAddress, symbols);
    *segmentSize = segment.size;
    return true;
}

bool ReadElfSegmentSymbols(const uint8_t* file, size_t fileSize, uint64_t fileAddress, uint64_t size,
                           uint64_t loadAddress, std::vector<ImageSymbol>& symbols) {
    if (!file) return false;
    ElfReader elf(file, fileSize);
    ElfReader::Entry table, strings;
    if (!elf.valid() || !FindElfSymbolTable(elf, SectionTable(elf, fileSize), table, strings)) return false;
    const Bytes bytes(file, fileSize);
    const uint64_t recordSize = elf.is64() ? 24 : 16;
    // The division drops an incomplete last record: 100 bytes of 64-bit records give 4.
    for (uint64_t i = 0; i < table.size / recordSize; ++i) {
        ElfSymbol symbol;
        // Symbols collected before an unreadable record are kept, and the result is still true.
        if (!ReadElfSymbol(elf, table.offset + i * recordSize, symbol)) break;
        if (!IsCodeSymbol(symbol.info, symbol.section)) continue;
        if (symbol.value < fileAddress || symbol.value - fileAddress >= size) continue;
        // FindElfSymbolTable has checked the string table against the file, so these sums cannot
        // wrap; a name offset beyond the table gives null.
        const char* name = bytes.text(strings.offset + symbol.name, strings.offset + strings.size);
        if (!name || name[0] == '\0') continue;
        symbols.push_back(ImageSymbol{symbol.value - fileAddress + loadAddress, name, symbol.size});
    }
    return true;
}
