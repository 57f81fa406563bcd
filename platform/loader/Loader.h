// The dynamic loader's view of the running program. On Linux a "section" of
// the own image is an ELF section of the executable file whose name is the
// Mach-O segment and section joined by a comma ("__ARCHIVE,__data"); it is
// read from the file and mapped, so it need not be loaded by the ELF loader.
// Addresses handed out are final: the slide is always 0.
#pragma once

#include <cstdint>

// Address of the section `segname`,`sectname` of the running executable, its
// size in *size; null (size 0) when there is no such section or the file
// cannot be read. The mapping lives until the process ends. Thread-safe.
char* getsectdata(const char* segname, const char* sectname, unsigned long* size);

// Always 0: getsectdata already answers with the address in memory.
intptr_t _dyld_get_image_vmaddr_slide(uint32_t imageIndex);

// The running executable's path (/proc/self/exe) into buf. 0 on success; -1
// when *bufsize bytes are too short, with *bufsize set to the size needed.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

// Loaded images, main program first, in the loader's order. The header is the
// image's ELF header in memory; the slide is the difference between its load
// address and its link-time address. Index out of range: 0 / null.
uint32_t _dyld_image_count(void);
const void* _dyld_get_image_header(uint32_t imageIndex);
const char* _dyld_get_image_name(uint32_t imageIndex);
intptr_t LoaderImageSlide(uint32_t imageIndex);

// Linux form only: finds the section `segname`,`sectname` in an ELF file on
// disk, for tools that read other programs' payloads. True with the section's
// file offset and size.
bool LoaderFindFileSection(const char* path, const char* segname, const char* sectname,
                           uint64_t* offset, uint64_t* size);

// One loaded segment of an image (an ELF PT_LOAD program header): where the
// image's file puts it (fileAddress, the link-time address) and where it lies
// in memory (loadAddress = fileAddress + the image's slide).
struct LoaderSegment {
    const char* imagePath = nullptr;  // the image's file; valid for the process's life
    const void* header = nullptr;     // the image's header in memory
    char name[17] = {};               // "LOAD" and the program header's index
    uint64_t fileAddress = 0;
    uint64_t size = 0;
    uint64_t loadAddress = 0;
};

// The first segment, in the loader's image order, with loadAddress <= address
// < loadAddress + size. False when no loaded image holds the address.
bool LoaderFindSegment(uint64_t address, LoaderSegment* segment);
