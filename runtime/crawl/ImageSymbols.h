// Reading the symbols of one segment of an image file held in memory: the
// 32-bit Mach-O form (thin or fat, either byte order) and the ELF form of
// this platform's own images. Every offset and count taken from the file is
// checked against the file before it is used; a damaged file yields nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ImageSymbol {
    uint64_t address;  // where the symbol lies in memory
    const char* name;  // into the file's bytes, NUL-terminated there
    uint64_t size;     // bytes the symbol covers; 0 when the format does not say
};

// The segment named segmentName of the 32-bit Mach-O image for (cpuType,
// cpuSubtype), loaded at loadAddress: function stabs and symbols defined in a
// section whose value lies inside the segment. *segmentSize gets the
// segment's size. False when the file holds no such image or segment.
bool ReadMachOSegmentSymbols(const uint8_t* file, size_t fileSize, const char* segmentName, uint64_t loadAddress,
                             int32_t cpuType, int32_t cpuSubtype, std::vector<ImageSymbol>& symbols,
                             uint64_t* segmentSize);

// The function symbols of an ELF file of either class and byte order
// (".symtab", else ".dynsym") whose value lies in [fileAddress, fileAddress + size), moved to
// the segment's load address. False when the file is no such ELF file or has
// neither table.
bool ReadElfSegmentSymbols(const uint8_t* file, size_t fileSize, uint64_t fileAddress, uint64_t size,
                           uint64_t loadAddress, std::vector<ImageSymbol>& symbols);
