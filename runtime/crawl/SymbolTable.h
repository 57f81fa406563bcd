// The process-wide symbol table of the stack crawl: entries (address, name)
// sorted by address, filled one image segment at a time from the image file
// on disk and never emptied. After a segment's entries comes an end entry at
// the segment's last address with an empty name, so that a lookup never runs
// on into the next segment.
#pragma once

#include <cstdint>

#include "Win32/WinTypes.h"

// One loaded segment of an image file. For a Mach-O image the segment is
// found by name and its size comes from the file; for an ELF image it is the
// file range [fileAddress, fileAddress + size).
struct ImageSegment {
    const char* path;
    const char* name;
    uint64_t fileAddress;
    uint64_t size;
    uint64_t loadAddress;
    int32_t cpuType;  // Mach-O images: the architecture to pick
    int32_t cpuSubtype;
};

// Reads the segment's symbols from its file (mapped, read-only; at least 4096
// bytes) and merges them into the table. A segment is read once: a later call
// for the same load address does nothing. False when the file is missing,
// short, of no known form or damaged; then nothing was added.
bool SymbolTableLoadSegment(const ImageSegment& segment);

// "NAME + OFFSET" of the last entry at or below the address into text, or
// false when there is none or it is an end entry.
bool SymbolTableLookup(uint64_t address, char* text, DWORD size);

// Whether the segment at this load address was read already.
bool SymbolTableHasSegment(uint64_t loadAddress);
