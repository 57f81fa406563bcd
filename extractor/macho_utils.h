// Executable images: UUIDs, load commands, segments and sections of Mach-O
// images, and the UUID of ELF programs (their 16-byte GNU build-ID note).
//
// Every walk is bounded by the length of the image in memory and, for Mach-O,
// by the header's sizeofcmds: a command shorter than 8 bytes, not a multiple
// of 4 long, or reaching past either bound ends the walk as if nothing were
// found. Each field is read in the byte order that the header's magic gives
// (either order, on any host); the records handed out keep the image's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t MH_MAGIC = 0xFEEDFACE;
inline constexpr uint32_t MH_CIGAM = 0xCEFAEDFE;
inline constexpr uint32_t MH_MAGIC_64 = 0xFEEDFACF;
inline constexpr uint32_t MH_CIGAM_64 = 0xCFFAEDFE;
inline constexpr uint32_t LC_SEGMENT = 0x1;
inline constexpr uint32_t LC_UUID = 0x1B;
inline constexpr uint32_t LC_SEGMENT_64 = 0x19;

struct mach_header {
    uint32_t magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags;
};
struct mach_header_64 {
    uint32_t magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags, reserved;
};
struct load_command {
    uint32_t cmd, cmdsize;
};
struct uuid_command {
    uint32_t cmd, cmdsize;
    uint8_t uuid[16];
};
struct segment_command {
    uint32_t cmd, cmdsize;
    char segname[16];
    uint32_t vmaddr, vmsize, fileoff, filesize;
    int32_t maxprot, initprot;
    uint32_t nsects, flags;
};
struct section {
    char sectname[16], segname[16];
    uint32_t addr, size, offset, align, reloff, nreloc, flags, reserved1, reserved2;
};
struct segment_command_64 {
    uint32_t cmd, cmdsize;
    char segname[16];
    uint64_t vmaddr, vmsize, fileoff, filesize;
    int32_t maxprot, initprot;
    uint32_t nsects, flags;
};
struct section_64 {
    char sectname[16], segname[16];
    uint64_t addr, size;
    uint32_t offset, align, reloff, nreloc, flags, reserved1, reserved2, reserved3;
};
static_assert(sizeof(mach_header) == 28 && sizeof(mach_header_64) == 32);
static_assert(sizeof(segment_command) == 56 && sizeof(section) == 68);
static_assert(sizeof(segment_command_64) == 72 && sizeof(section_64) == 80);

// The first load command of type `cmd` of a Mach-O image of `length` bytes
// (any of the four magics), else null. The header must be 4-byte aligned.
const load_command* find_load_command(const void* header, size_t length, uint32_t cmd);
const uuid_command* find_uuid_command(const void* header, size_t length);

// UUID of a Mach-O image (its LC_UUID) or of an ELF image (its build ID).
bool get_uuid_memory(const void* header, size_t length, uint8_t uuid[16]);
bool set_uuid_memory(void* header, size_t length, const uint8_t uuid[16]);
bool get_uuid_executable(const char* path, uint8_t uuid[16]);
bool set_uuid_executable(const char* path, const uint8_t uuid[16]);  // changes the file itself
bool get_uuid_app(const char* bundle, uint8_t uuid[16]);
// The UUID of the running program as it was loaded (its build-ID note in
// memory), whatever became of its file since.
bool get_uuid_running_image(uint8_t uuid[16]);
bool set_uuid_app(const char* bundle, const uint8_t uuid[16]);

// Segments by name (at most 16 characters compared, stopping at a NUL). Each
// accepts only its own width's magics.
const segment_command* find_segment(const mach_header* header, size_t length, const char* name);
const segment_command_64* find_segment_64(const mach_header_64* header, size_t length, const char* name);
// Sections of a segment found above; nsects is bounded by the segment's cmdsize.
const section* find_section(const segment_command* segment, const char* name);
const section_64* find_section_64(const segment_command_64* segment, const char* name);

// The bundle's main executable: Contents/MacOS/<CFBundleExecutable of
// Contents/Info.plist>. False with `out` empty when there is none.
bool get_executable_path_from_app(const char* bundle, std::string& out);
