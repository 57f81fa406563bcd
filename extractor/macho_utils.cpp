/*
 * Finds and replaces the 16 bytes that identify an executable, and looks up load commands,
 * segments and sections in Mach-O images. The identity is the LC_UUID command of a Mach-O image or
 * a 16-byte GNU build ID among the notes of an ELF one; image_uuid tries them in that order, and
 * the memory, file and bundle functions are layers over it. The running program is read from its
 * loaded segments instead. Lookups return pointers into the caller's image, so they live no longer
 * than it does. Bundle functions first resolve the executable through Info.plist.
 */
#include "extractor/macho_utils.h"

#include <elf.h>
#include <link.h>
#include <pugixml.hpp>
#include <strings.h>
#include <sys/mman.h>

#include <cstring>

#include "extractor/file_utils.h"
#include "extractor/string.h"
#include "platform/common/ByteOrder.h"
#include "platform/common/Elf.h"

namespace {

uint32_t read32(const uint8_t* p, bool big_endian) { return big_endian ? ReadBE32(p) : ReadLE32(p); }

// A Mach-O image being walked: where its commands lie and how to read them.
struct MachImage {
    const uint8_t* base = nullptr;
    size_t commands_end = 0;  // min(length, header + sizeofcmds)
    size_t header_size = 0;
    uint32_t ncmds = 0;
    bool big_endian = false;  // as the magic's bytes say
    bool is64 = false;
};

// The magic is read in both byte orders, and the order that matches is used for every later field.
// The address must be a multiple of 4 because callers get pointers to records inside the image.
bool open_macho(const void* header, size_t length, MachImage& image) {
    if (!header || reinterpret_cast<uintptr_t>(header) % 4 != 0 || length < 4) return false;
    const auto* base = static_cast<const uint8_t*>(header);
    const uint32_t little = ReadLE32(base), big = ReadBE32(base);
    if (little != MH_MAGIC && little != MH_MAGIC_64 && big != MH_MAGIC && big != MH_MAGIC_64) return false;
    image.base = base;
    image.big_endian = big == MH_MAGIC || big == MH_MAGIC_64;
    image.is64 = little == MH_MAGIC_64 || big == MH_MAGIC_64;
    image.header_size = image.is64 ? sizeof(mach_header_64) : sizeof(mach_header);
    if (length < image.header_size) return false;
    // The command count and size lie at offsets 16 and 20 in both widths; the 64-bit header only
    // adds a field behind them.
    image.ncmds = read32(base + 16, image.big_endian);
    // The sum is made in 64 bits so that a huge size field cannot wrap. An end beyond the image is
    // cut back to its length.
    uint64_t end = uint64_t(image.header_size) + read32(base + 20, image.big_endian);
    image.commands_end = end < length ? size_t(end) : length;
    return true;
}

// Offset of the first command for which `accept(offset, cmd, cmdsize)` holds,
// or 0. A malformed command ends the walk.
template <typename Accept>
size_t walk_commands(const MachImage& image, Accept accept) {
    // Commands start behind the header, so no command can have offset 0 and 0 is free to mean
    // "none".
    size_t offset = image.header_size;
    const uint32_t unit = image.is64 ? 8 : 4;
    for (uint32_t i = 0; i < image.ncmds; ++i) {
        if (image.commands_end < offset || image.commands_end - offset < 8) return 0;
        uint32_t cmd = read32(image.base + offset, image.big_endian);
        uint32_t cmdsize = read32(image.base + offset + 4, image.big_endian);
        // A size of at least 8 makes each step move forward, the unit keeps later records aligned,
        // and the last test keeps the command inside the area: with 20 bytes left, a size of 24
        // ends the walk.
        if (cmdsize < 8 || cmdsize % unit != 0 || cmdsize > image.commands_end - offset) return 0;
        if (accept(offset, cmd, cmdsize)) return offset;
        offset += cmdsize;
    }
    return 0;
}

// Names fill a field of 16 bytes and have no NUL when all 16 are used, so the comparison must stop
// there.
bool name_matches(const char* stored, const char* name) { return name && strncmp(stored, name, 16) == 0; }

// The 16 UUID bytes of a Mach-O image, or null.
const uint8_t* macho_uuid(const void* header, size_t length) {
    MachImage image;
    if (!open_macho(header, length, image)) return nullptr;
    size_t offset = walk_commands(image, [](size_t, uint32_t cmd, uint32_t) { return cmd == LC_UUID; });
    // The walk promises only 8 bytes per command, so the size is checked before the UUID behind
    // them is used.
    if (offset == 0 || read32(image.base + offset + 4, image.big_endian) < sizeof(uuid_command)) return nullptr;
    return image.base + offset + 8;
}

constexpr uint32_t kNoteGnuBuildId = 3;
constexpr uint32_t kProgramNote = 4;  // PT_NOTE
constexpr uint32_t kSectionNote = 7;  // SHT_NOTE

using platform_internal::ElfReader;

// Offset of a 16-byte GNU build ID inside the note area [offset, offset + size), or 0.
uint64_t find_build_id_in_notes(const ElfReader& elf, uint64_t offset, uint64_t size) {
    // This check bounds the area once; afterwards offset never passes end, so end - offset cannot
    // wrap.
    if (!elf.has(offset, size)) return 0;
    uint64_t end = offset + size;
    while (end - offset >= 12) {
        bool ok = true;
        uint64_t namesz = elf.field(offset, 4, &ok), descsz = elf.field(offset + 4, 4, &ok);
        uint64_t type = elf.field(offset + 8, 4, &ok);
        uint64_t name = offset + 12;
        // Name and descriptor are each padded to a multiple of 4. With a 4-byte name and a 16-byte
        // descriptor, the descriptor starts at offset + 16 and the next note at offset + 32.
        uint64_t desc = name + ((namesz + 3) & ~uint64_t(3));
        uint64_t next = desc + ((descsz + 3) & ~uint64_t(3));
        if (!ok || next > end) return 0;
        char owner[4];
        if (type == kNoteGnuBuildId && namesz == 4 && elf.read(name, owner, 4) && memcmp(owner, "GNU", 4) == 0)
            return descsz == 16 ? desc : 0;
        offset = next;
    }
    return 0;
}

// Looks through the note segments, then the note sections.
uint64_t find_build_id(const ElfReader& elf) {
    const ElfReader::Table segments = elf.programHeaders(), sections = elf.sectionHeaders();
    ElfReader::Entry entry;
    // Each table must lie inside the image before its entries are read. A missing or unusable
    // segment table still leaves the sections to try.
    if (elf.has(segments.offset, segments.count * segments.entrySize)) {
        for (uint64_t i = 0; elf.programHeader(segments, i, &entry); ++i) {
            if (entry.type != kProgramNote) continue;
            if (uint64_t found = find_build_id_in_notes(elf, entry.offset, entry.size)) return found;
        }
    }
    if (elf.has(sections.offset, sections.count * sections.entrySize)) {
        for (uint64_t i = 0; elf.sectionHeader(sections, i, &entry); ++i) {
            if (entry.type != kSectionNote) continue;
            if (uint64_t found = find_build_id_in_notes(elf, entry.offset, entry.size)) return found;
        }
    }
    return 0;
}

// Where the image's 16 UUID bytes lie, whatever its format; null without.
const uint8_t* image_uuid(const void* header, size_t length) {
    // Mach-O goes first; an image without a UUID there is then tried as ELF.
    if (const uint8_t* uuid = macho_uuid(header, length)) return uuid;
    if (!header) return nullptr;
    ElfReader elf(static_cast<const uint8_t*>(header), length);
    if (!elf.valid()) return nullptr;
    uint64_t offset = find_build_id(elf);
    return offset ? static_cast<const uint8_t*>(header) + offset : nullptr;
}

// Maps the file and hands the mapping to `use`; false if it cannot be mapped.
template <typename Use>
bool with_mapped_file(const char* path, const char* mode, Use use) {
    // Opening a fifo would wait for a writer; only regular files can be mapped.
    if (!is_file(path)) return false;
    FILE* stream = fopen_utf8(path, mode);
    if (!stream) return false;
    memmap_t map;
    // `use` must copy what it needs, since the mapping is gone when this function returns. A
    // failed mapping leaves the record cleared, so the close below is right in both cases.
    bool ok = file_open_memmap(stream, &map) && use(map.address, map.length);
    file_close_memmap(&map);
    fclose(stream);
    return ok;
}

}  // namespace

// The result keeps the byte order of the image, so fields of a big-endian image need swapping.
// Only the 8 leading bytes are sure to be there; check cmdsize before reading a larger record.
const load_command* find_load_command(const void* header, size_t length, uint32_t cmd) {
    MachImage image;
    if (!open_macho(header, length, image)) return nullptr;
    size_t offset = walk_commands(image, [&](size_t, uint32_t type, uint32_t) { return type == cmd; });
    return offset ? reinterpret_cast<const load_command*>(image.base + offset) : nullptr;
}

// This asks macho_uuid and not image_uuid because stepping back 8 bytes reaches a command header
// only in a Mach-O image; before an ELF build ID lies its note.
const uuid_command* find_uuid_command(const void* header, size_t length) {
    const uint8_t* uuid = macho_uuid(header, length);
    return uuid ? reinterpret_cast<const uuid_command*>(uuid - 8) : nullptr;
}

bool get_uuid_memory(const void* header, size_t length, uint8_t uuid[16]) {
    const uint8_t* found = image_uuid(header, length);
    if (!found || !uuid) return false;
    memcpy(uuid, found, 16);
    return true;
}

// The bytes are overwritten in place, so nothing in the image moves. The cast is valid because the
// pointer leads into `header`, which the caller passed as writable.
bool set_uuid_memory(void* header, size_t length, const uint8_t uuid[16]) {
    const uint8_t* found = image_uuid(header, length);
    if (!found || !uuid) return false;
    memcpy(const_cast<uint8_t*>(found), uuid, 16);
    return true;
}

bool get_uuid_executable(const char* path, uint8_t uuid[16]) {
    return with_mapped_file(path, "rb", [&](void* address, size_t length) {
        return get_uuid_memory(address, length, uuid);
    });
}

// "r+b" opens for reading and writing without emptying the file, which gives a writable shared
// mapping. msync waits for the write, so that a failure to store it shows in the result.
bool set_uuid_executable(const char* path, const uint8_t uuid[16]) {
    return with_mapped_file(path, "r+b", [&](void* address, size_t length) {
        return set_uuid_memory(address, length, uuid) && msync(address, length, MS_SYNC) == 0;
    });
}

namespace {

// The 16-byte GNU build ID among the notes at [notes, notes + size) as loaded.
bool build_id_in_loaded_notes(const uint8_t* notes, size_t size, uint8_t uuid[16]) {
    size_t offset = 0;
    while (size - offset >= 12) {
        // Loaded notes are in the byte order of this process, so plain copies do; memcpy makes no
        // demand on alignment.
        uint32_t name_size, desc_size, type;
        memcpy(&name_size, notes + offset, 4);
        memcpy(&desc_size, notes + offset + 4, 4);
        memcpy(&type, notes + offset + 8, 4);
        const uint64_t name_room = (uint64_t(name_size) + 3) & ~uint64_t(3);
        const uint64_t desc_room = (uint64_t(desc_size) + 3) & ~uint64_t(3);
        // The rooms are 64-bit sums of 32-bit sizes, so they cannot wrap. The loop has ensured 12
        // bytes for the subtraction.
        if (name_room + desc_room > size - offset - 12) return false;
        const uint8_t* name = notes + offset + 12;
        if (type == NT_GNU_BUILD_ID && name_size == 4 && memcmp(name, "GNU", 4) == 0) {
            if (desc_size != 16) return false;
            memcpy(uuid, name + name_room, 16);
            return true;
        }
        offset += 12 + size_t(name_room + desc_room);
    }
    return false;
}

// Carries the caller's buffer into the callback and the outcome back; the buffer is written only
// when an ID is found.
struct RunningImageSearch {
    uint8_t* uuid;
    bool found = false;
};

int search_main_program(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<RunningImageSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum && !search->found; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) continue;
        // p_vaddr is relative to where the image was loaded, so the load address has to be added.
        const auto* notes = reinterpret_cast<const uint8_t*>(info->dlpi_addr + header.p_vaddr);
        search->found = build_id_in_loaded_notes(notes, size_t(header.p_memsz), search->uuid);
    }
    return 1;  // the main program comes first; no other image is looked at
}

}  // namespace

// Reading the loaded notes needs neither the executable's path nor its file. Without a 16-byte
// build ID the result is false.
bool get_uuid_running_image(uint8_t uuid[16]) {
    if (!uuid) return false;
    RunningImageSearch search{uuid};
    dl_iterate_phdr(search_main_program, &search);
    return search.found;
}

bool get_uuid_app(const char* bundle, uint8_t uuid[16]) {
    std::string executable;
    return get_executable_path_from_app(bundle, executable) && get_uuid_executable(executable.c_str(), uuid);
}

bool set_uuid_app(const char* bundle, const uint8_t uuid[16]) {
    std::string executable;
    return get_executable_path_from_app(bundle, executable) && set_uuid_executable(executable.c_str(), uuid);
}

namespace {

// The first segment command of `cmd` named `name` in an image of the width `is64`.
template <typename Segment>
const Segment* find_segment_in(const void* header, size_t length, bool is64, uint32_t segment_cmd, const char* name) {
    MachImage image;
    // The two widths have different record layouts, so an image of the other width is refused
    // before any record is cast.
    if (!open_macho(header, length, image) || image.is64 != is64) return nullptr;
    size_t offset = walk_commands(image, [&](size_t at, uint32_t cmd, uint32_t cmdsize) {
        // The size test comes before the name test, so the 16 name bytes at offset 8 are known to
        // lie inside the command.
        return cmd == segment_cmd && cmdsize >= sizeof(Segment) &&
               name_matches(reinterpret_cast<const char*>(image.base + at + 8), name);
    });
    return offset ? reinterpret_cast<const Segment*>(image.base + offset) : nullptr;
}

// The section records of a segment command whose `cmd` tells its byte order.
template <typename Section>
const Section* find_section_in(const void* segment, uint32_t segment_cmd, size_t command_size,
                               size_t nsects_offset, const char* name) {
    // No image length is given here, so the segment must be one that find_segment or
    // find_segment_64 returned; its cmdsize was checked against the image there.
    if (!segment) return nullptr;
    const auto* base = static_cast<const uint8_t*>(segment);
    if (ReadLE32(base) != segment_cmd && ReadBE32(base) != segment_cmd) return nullptr;
    // LC_SEGMENT_64 is 0x19, so the bytes 19 00 00 00 mean little-endian and 00 00 00 19
    // big-endian.
    const bool big_endian = ReadLE32(base) != segment_cmd;
    uint32_t cmdsize = read32(base + 4, big_endian), nsects = read32(base + nsects_offset, big_endian);
    // Dividing avoids a product that could overflow, and the first test keeps the subtraction from
    // wrapping. In 64 bits, a cmdsize of 232 leaves 160 bytes behind the 72 of the command, room
    // for two 80-byte sections; a count of 3 is refused.
    if (cmdsize < command_size || nsects > (cmdsize - command_size) / sizeof(Section)) return nullptr;
    for (uint32_t i = 0; i < nsects; ++i) {
        const uint8_t* record = base + command_size + size_t(i) * sizeof(Section);
        if (name_matches(reinterpret_cast<const char*>(record), name)) return reinterpret_cast<const Section*>(record);
    }
    return nullptr;
}

}  // namespace

const segment_command* find_segment(const mach_header* header, size_t length, const char* name) {
    return find_segment_in<segment_command>(header, length, false, LC_SEGMENT, name);
}

const segment_command_64* find_segment_64(const mach_header_64* header, size_t length, const char* name) {
    return find_segment_in<segment_command_64>(header, length, true, LC_SEGMENT_64, name);
}

const section* find_section(const segment_command* segment, const char* name) {
    // nsects lies at 48: 24 bytes of cmd, cmdsize and name, then four address and size fields and
    // two protections of 4 bytes each.
    return find_section_in<section>(segment, LC_SEGMENT, sizeof(segment_command), 48, name);
}

const section_64* find_section_64(const segment_command_64* segment, const char* name) {
    // The four address and size fields take 8 bytes each here, which moves nsects to 64.
    return find_section_in<section_64>(segment, LC_SEGMENT_64, sizeof(segment_command_64), 64, name);
}

namespace {

// Real Info.plists are a few kilobytes; a huge one is refused before it is read.
constexpr uint64_t kInfoPlistLimit = 1u << 20;

// A plain file name: a name with a "/" or a "." or ".." would start a program
// outside the bundle's Contents/MacOS.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The name that follows the first CFBundleExecutable key of the plist's dict.
bool read_bundle_executable_name(const std::string& plist, std::string& name) {
    if (file_size(plist.c_str()) > kInfoPlistLimit) return false;
    pugi::xml_document document;
    // The default parse drops comments and whitespace between elements, so next_sibling below goes
    // from a key straight to its value.
    if (!document.load_file(plist.c_str(), pugi::parse_default, pugi::encoding_auto)) return false;
    pugi::xml_node dict = document.child("plist").child("dict");
    if (!dict) return false;
    // Only direct children of the outer dict are looked at, so a key of the same name in a nested
    // dict is passed over.
    for (pugi::xml_node node : dict.children()) {
        if (strcasecmp(node.name(), "key") != 0) continue;
        // pugixml gives an empty string for a missing child, so an empty key element simply does
        // not match.
        if (strcasecmp(node.first_child().value(), "CFBundleExecutable") != 0) continue;
        pugi::xml_node value = node.next_sibling();
        if (!value) return false;
        name = value.first_child().value();
        // `name` is already set when this refuses it, so it may be used only after true.
        return is_plain_file_name(name);
    }
    return false;
}

}  // namespace

// The extension counts from the first dot, in either case of letters: "Sea.app" passes, while
// "Sea.1.app" has ".1.app" and is refused. `out` stays empty unless every step succeeds.
bool get_executable_path_from_app(const char* bundle, std::string& out) {
    out.clear();
    std::string extension, plist, name, executable;
    if (!bundle || !file_extension(bundle, extension) || strcasecmp(extension.c_str(), ".app") != 0 ||
        !is_directory(bundle))
        return false;
    // Only a regular file can be a property list, and reading a fifo would wait.
    if (!string_format(plist, "%s/Contents/Info.plist", bundle) || !is_file(plist.c_str())) return false;
    // The name is known to be a single path component once this returns true, so the path built
    // from it below names an entry directly in Contents/MacOS.
    if (!read_bundle_executable_name(plist, name)) return false;
    if (!string_format(executable, "%s/Contents/MacOS/%s", bundle, name.c_str()) || !file_exists(executable.c_str()))
        return false;
    out = executable;
    return true;
}
