// Symbols of one image segment read from files on disk: small 32-bit Mach-O
// images (thin and fat, either byte order) and ELF files made here, valid
// and damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/crawl/ImageSymbols.h"
#include "runtime/crawl/SymbolTable.h"
#include "tests/support/sandbox.h"

namespace {

// The loader is given a processor type and subtype, and from a fat file it must choose the image
// that matches them.
constexpr int32_t kI386 = 7, kI386Subtype = 3;
constexpr int32_t kPpc = 18, kPpcSubtype = 0;

// Builds file bytes in memory in the byte order fixed at construction. Writes append at the end,
// so the layout of an image follows from the order of the calls, and padTo moves on to the next
// fixed offset.
class Writer {
public:
    explicit Writer(bool bigEndian) : big_(bigEndian) {}
    void u8(uint8_t v) { bytes.push_back(char(v)); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    // The field is filled with zeros up to width. A longer text is cut, and one of exactly width
    // bytes gets no terminator, as in the fixed-size name fields of both formats.
    void text(const std::string& t, size_t width) {
        std::string padded = t;
        padded.resize(width, '\0');
        bytes += padded;
    }
    // resize would also cut bytes off, so what has been written so far must end at or before size.
    void padTo(size_t size) { bytes.resize(size, '\0'); }
    std::string bytes;

private:
    void put(uint64_t v, int width) {
        // Big-endian output starts with the highest byte: for 0x0102 and width 2 the shifts are 8
        // then 0, giving 01 02. Little-endian shifts by 0 then 8, giving 02 01.
        for (int i = 0; i < width; ++i) u8(uint8_t(v >> (8 * (big_ ? width - 1 - i : i))));
    }
    bool big_;
};

struct MachSymbol {
    std::string name;
    uint8_t type;
    uint32_t value;
};

// Segment "__TEXT" at 0x1000, 0x1000 bytes, with these symbols.
const std::vector<MachSymbol> kSymbols = {
    {"_start", 0x0F, 0x1000},    // external, defined in a section
    {"_helper", 0x0E, 0x1200},   // local, defined in a section
    {"_stab_fn", 0x24, 0x1400},  // function stab
    {"_undefined", 0x01, 0x1300},
    {"_absolute", 0x02, 0x1100},
    {"_outside", 0x0E, 0x3000},
    {"", 0x0E, 0x1250},
};

// The fields a damage case may change. The defaults describe a sound image: 56 bytes of LC_SEGMENT
// plus 24 of LC_SYMTAB make commandsSize 80. Changing an offset alters only what the header
// claims, since the tables themselves are still written at 0x200 and 0x300.
struct MachLayout {
    uint32_t magic = 0xFEEDFACE;
    int32_t cpuType = kI386, cpuSubtype = kI386Subtype;
    uint32_t commandCount = 2, commandsSize = 80, symbolCommandSize = 24;
    uint32_t symbolOffset = 0x200, stringOffset = 0x300;
    uint32_t firstStringIndex = 1;  // where the first symbol's name starts
    std::string segmentName = "__TEXT";
};

// The 28-byte header and 80 bytes of commands end at 108, below the symbols at 0x200. Seven
// 12-byte records end at 0x254, below the strings at 0x300, so no padTo call cuts anything.
std::string MachImage(bool bigEndian, const MachLayout& l = {}) {
    Writer w(bigEndian);
    // mach_header
    w.u32(l.magic), w.u32(uint32_t(l.cpuType)), w.u32(uint32_t(l.cpuSubtype)), w.u32(2);
    w.u32(l.commandCount), w.u32(l.commandsSize), w.u32(0);
    // LC_SEGMENT: segname, vmaddr, vmsize, fileoff, filesize, maxprot, initprot, nsects, flags
    w.u32(1), w.u32(56), w.text(l.segmentName, 16), w.u32(0x1000), w.u32(0x1000), w.u32(0), w.u32(0x1000);
    w.u32(5), w.u32(5), w.u32(0), w.u32(0);
    // LC_SYMTAB
    std::string strings(1, '\0');
    std::vector<uint32_t> indexes;
    for (const MachSymbol& s : kSymbols) {
        // The string table opens with a zero byte, so index 0 reads as an empty name. The first
        // real name starts at 1, which is the default of firstStringIndex.
        indexes.push_back(s.name.empty() ? 0 : uint32_t(strings.size()));
        if (!s.name.empty()) strings += s.name + '\0';
    }
    w.u32(2), w.u32(l.symbolCommandSize), w.u32(l.symbolOffset), w.u32(uint32_t(kSymbols.size()));
    w.u32(l.stringOffset), w.u32(uint32_t(strings.size()));
    w.padTo(0x200);
    for (size_t i = 0; i < kSymbols.size(); ++i) {
        w.u32(i == 0 ? l.firstStringIndex : indexes[i]), w.u8(kSymbols[i].type), w.u8(1), w.u16(0);
        w.u32(kSymbols[i].value);
    }
    w.padTo(0x300);
    w.bytes += strings;
    w.padTo(4096);
    return w.bytes;
}

// A fat file with a PowerPC and an i386 image, each 4096 bytes.
std::string FatFile(bool bigEndian) {
    Writer w(bigEndian);
    w.u32(0xCAFEBABE), w.u32(2);
    w.u32(kPpc), w.u32(kPpcSubtype), w.u32(4096), w.u32(4096), w.u32(12);
    w.u32(kI386), w.u32(kI386Subtype), w.u32(8192), w.u32(4096), w.u32(12);
    w.padTo(4096);
    MachLayout ppc;
    ppc.cpuType = kPpc, ppc.cpuSubtype = kPpcSubtype;
    return w.bytes + MachImage(true, ppc) + MachImage(false);
}

// An ELF file with a symbol table of "alpha" (a function at 0x1000, 8 bytes)
// and "beta" (data at 0x1008); the table lies at symbolOffset.
std::string ElfFile(uint64_t symbolOffset = 0x100, bool is64 = true, bool bigEndian = false) {
    Writer w(bigEndian);
    auto word = [&](uint64_t v) { is64 ? w.u64(v) : w.u32(uint32_t(v)); };
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one.
    w.text(std::string("\x7f" "ELF") + char(is64 ? 2 : 1) + char(bigEndian ? 2 : 1) + "\x01", 16);
    w.u16(3), w.u16(62), w.u32(1), word(0), word(0), word(is64 ? 0x40 : 0x34);  // type, machine, version, entry, phoff, shoff
    w.u32(0), w.u16(is64 ? 64 : 52), w.u16(0), w.u16(0), w.u16(is64 ? 64 : 40), w.u16(3), w.u16(0);
    const uint64_t recordSize = is64 ? 24 : 16;
    // The link of the symbol table section is the index of the section with its names, here 2.
    // Section 0 is the empty entry that ELF puts first.
    auto section = [&](uint32_t type, uint64_t offset, uint64_t size, uint32_t link) {
        w.u32(0), w.u32(type), word(0), word(0), word(offset), word(size), w.u32(link), w.u32(0);
        word(8), word(type == 2 ? recordSize : 0);
    };
    section(0, 0, 0, 0);
    section(2, symbolOffset, 3 * recordSize, 2);  // SHT_SYMTAB, three records
    section(3, 0x200, 16, 0);                     // SHT_STRTAB
    w.padTo(0x100);
    auto symbol = [&](uint32_t name, uint8_t info, uint64_t value) {
        uint16_t shndx = name ? 1 : 0;
        // The two classes order the record differently: 64-bit has info, other and section index
        // before the value, while 32-bit has value and size first. Both sizes are 8.
        if (is64) w.u32(name), w.u8(info), w.u8(0), w.u16(shndx), w.u64(value), w.u64(8);
        else w.u32(name), w.u32(uint32_t(value)), w.u32(8), w.u8(info), w.u8(0), w.u16(shndx);
    };
    symbol(0, 0, 0);
    symbol(1, 0x12, 0x1000);  // global function
    symbol(7, 0x11, 0x1008);  // global object: no code
    w.padTo(0x200);
    // The explicit length keeps the embedded zero bytes, at which a plain literal would end.
    // "alpha" starts at 1 and "beta" at 7, the name indexes used above.
    w.bytes += std::string("\0alpha\0beta\0", 12);
    w.padTo(4096);
    return w.bytes;
}

// Gives "name + offset" with a decimal offset, or "-" when the lookup fails, so that hits and
// misses compare as plain strings.
std::string Lookup(uint64_t address) {
    char text[256];
    return SymbolTableLookup(address, text, sizeof text) ? text : "-";
}

TEST(ImageSymbols, MachOImagesResolveTheirSegmentSymbols) {
    struct Case {
        const char* name;
        std::string file;
        int32_t cpuType, cpuSubtype;
    } cases[] = {
        {"thin, little-endian", MachImage(false), kI386, kI386Subtype},
        {"thin, big-endian", MachImage(true), kI386, kI386Subtype},
        {"fat, i386 image", FatFile(true), kI386, kI386Subtype},
        {"fat with reversed magic", FatFile(false), kI386, kI386Subtype},
        {"fat, PowerPC image", FatFile(true), kPpc, kPpcSubtype},
    };
    // Loaded segments stay in the table from case to case, so each case gets its own load address.
    // Otherwise a lookup could be answered by the previous file.
    uint64_t load = 0x70000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = suite_test::ProcessSandbox().Path("image.macho");
        suite_test::WriteFile(path, c.file);
        load += 0x100000;
        // Address and size are passed as 0 here, yet the lookups below resolve across the whole
        // segment: its extent comes from the image's own LC_SEGMENT command.
        ASSERT_TRUE(SymbolTableLoadSegment({path.c_str(), "__TEXT", 0, 0, load, c.cpuType, c.cpuSubtype}));
        EXPECT_EQ(Lookup(load), "_start + 0");
        EXPECT_EQ(Lookup(load + 0x205), "_helper + 5");  // the nameless and absolute symbols are passed over
        // The address is 0x1120 in the image. Taking the absolute symbol at 0x1100 would give
        // "_absolute + 32"; from _start at 0x1000 the distance is 0x120, or 288.
        EXPECT_EQ(Lookup(load + 0x120), "_start + 288");  // the undefined one too
        EXPECT_EQ(Lookup(load + 0x500), "_stab_fn + 256");
        // These symbols have no size, so the last one reaches on towards the segment's end: 0xFFE
        // - 0x400 = 0xBFE, or 3070. "_outside" at 0x3000 lies beyond the segment and does not take
        // part.
        EXPECT_EQ(Lookup(load + 0xFFE), "_stab_fn + 3070");
        EXPECT_EQ(Lookup(load + 0xFFF), "-");  // the segment's last address: its end entry
        EXPECT_FALSE(SymbolTableLoadSegment({path.c_str(), "__TEXT", 0, 0, load, c.cpuType, c.cpuSubtype}))
            << "read twice";
    }
}

TEST(ImageSymbols, DamagedOrForeignImagesGiveNoSymbols) {
    // Each such case changes one field of a sound image, so a refusal can be put down to that
    // field.
    auto layout = [](auto change) {
        MachLayout l;
        change(l);
        return MachImage(false, l);
    };
    // The large offsets also catch sums done in 32 bits: 0xFFFFFFF0 plus the 84 bytes of symbols
    // wraps to 0x44, which would look like a place inside the file. The truncated file still holds
    // its headers and tables whole, so its length alone must rule it out.
    struct Case {
        const char* name;
        std::string file;
        bool segmentFound;  // true: the segment is known, but no symbol in it
    } cases[] = {
        {"truncated below 4096 bytes", MachImage(false).substr(0, 2048), false},
        {"neither Mach-O nor ELF", std::string(4096, 'x'), false},
        {"64-bit Mach-O", layout([](MachLayout& l) { l.magic = 0xFEEDFACF; }), false},
        {"other processor subtype", layout([](MachLayout& l) { l.cpuSubtype = 4; }), false},
        {"no segment of the name", layout([](MachLayout& l) { l.segmentName = "__DATA"; }), false},
        {"commands run past the file", layout([](MachLayout& l) { l.commandsSize = 0xFFFFFF00; }), false},
        {"command size below 8", layout([](MachLayout& l) { l.symbolCommandSize = 0; }), false},
        {"more commands than fit", layout([](MachLayout& l) { l.commandCount = 0xFFFFFFFF; }), false},
        {"symbols outside the file", layout([](MachLayout& l) { l.symbolOffset = 0xFFFFFFF0; }), true},
        {"strings outside the file", layout([](MachLayout& l) { l.stringOffset = 0xFFFFFFF0; }), true},
        {"ELF symbols outside the file", ElfFile(0xFFFFFFFFFFFFFF00), false},
        {"ELF section headers outside the file", ElfFile().replace(0x28, 8, std::string("\0\xff\xff\xff\0\0\0\0", 8)),
         false},
    };
    // Away from the address ranges of the other tests, whose segments may still be in the table
    // when all of them run in one process.
    uint64_t load = 0x90000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = suite_test::ProcessSandbox().Path("damaged.image");
        suite_test::WriteFile(path, c.file);
        load += 0x100000;
        EXPECT_EQ(SymbolTableLoadSegment({path.c_str(), "__TEXT", 0x1000, 0x1000, load, kI386, kI386Subtype}),
                  c.segmentFound);
        // In the sound image these offsets give _start, _helper and _stab_fn, so a miss here is
        // due to the damage.
        for (uint64_t offset : {0x0, 0x205, 0x500}) EXPECT_EQ(Lookup(load + offset), "-");
    }
}

TEST(ImageSymbols, ElfFunctionsOfTheSegmentOnly) {
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"64-bit little-endian", ElfFile()},
        {"32-bit big-endian", ElfFile(0x100, false, true)},
    };
    uint64_t load = 0x50000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = suite_test::ProcessSandbox().Path("image.elf");
        suite_test::WriteFile(path, c.file);
        load += 0x100000;
        // For ELF the caller states the segment's address and size: 0x1000 and 0x100 here, so
        // image address 0x1004 is found at load + 4.
        ASSERT_TRUE(SymbolTableLoadSegment({path.c_str(), "LOAD0", 0x1000, 0x100, load, 0, 0}));
        EXPECT_EQ(Lookup(load + 0x4), "alpha + 4");
        EXPECT_EQ(Lookup(load + 0x10), "-");  // past alpha's 8 bytes; "beta" is no function
        EXPECT_EQ(Lookup(load + 0xFF), "-");
        EXPECT_EQ(Lookup(load - 1), "-");
    }
    // A file that cannot be opened is an ordinary failure, reported by the return value.
    EXPECT_FALSE(SymbolTableLoadSegment({"/nonexistent/image", "LOAD0", 0, 0x100, 0x60000000, 0, 0}));
}

// Damaged headers and tables in every place: the readers stay inside the
// file (an exact-size copy, so the address sanitizer sees any read past it)
// and every symbol they hand out is a name inside it.
TEST(ImageSymbols, MutatedImagesAreReadWithinTheirBytes) {
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(14);
    for (const std::string& original :
         {MachImage(false), MachImage(true), FatFile(true), ElfFile(), ElfFile(0x100, false, true)}) {
        for (int round = 0; round < 2000; ++round) {
            std::string file = original;
            // One to four bytes are overwritten. The position is a 4096-byte page chosen at random
            // (three in the fat file, one in the others) plus an offset below 0x340, which takes
            // in the Mach-O strings ending at 0x337.
            for (int flips = 1 + int(random() % 4); flips > 0; --flips)
                file[random() % (file.size() / 4096) * 4096 + random() % 0x340] = char(random());  // any image's tables
            auto bytes = std::make_unique<uint8_t[]>(file.size());
            std::memcpy(bytes.get(), file.data(), file.size());
            const uint8_t* end = bytes.get() + file.size();
            std::vector<ImageSymbol> symbols;
            uint64_t size = 0;
            // Both readers get every file, so each also meets the other's format. Their results
            // are not checked, because a changed byte may leave the image perfectly readable.
            ReadMachOSegmentSymbols(bytes.get(), file.size(), "__TEXT", 0x1000, kI386, kI386Subtype, symbols, &size);
            ReadElfSegmentSymbols(bytes.get(), file.size(), 0x1000, 0x1000, 0x1000, symbols);
            for (const ImageSymbol& symbol : symbols) {
                // The names point into the file's bytes and are not copies, so the buffer must
                // outlive the symbols. The strict comparison requires the terminating zero to lie
                // inside the file too.
                const auto* name = reinterpret_cast<const uint8_t*>(symbol.name);
                ASSERT_TRUE(name >= bytes.get() && name + std::strlen(symbol.name) < end);
            }
        }
    }
}

}  // namespace
