/*
 * Answers Mach-O style questions about the running program's images and sections from ELF files
 * and the dynamic loader's list. Section data is found in the executable under the name
 * "segment,section", mapped on first use and remembered, while image and segment queries walk the
 * loader's list afresh each time. gSectionsLock guards the remembered sections and gImagesLock the
 * interned image names. Entries are not removed from either, so pointers handed out stay valid
 * while the process runs normally.
 */
#include "platform/loader/Loader.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/common/Elf.h"
#include "platform/common/FileOps.h"
#include "platform/common/SystemCalls.h"

namespace {

bool find_section(int fd, const std::string& name, uint64_t* offset, uint64_t* size) {
    return platform_internal::ElfReader(fd).findSection(name, offset, size);
}

// A null address means the section was not found or could not be mapped; an empty section has an
// address and size 0.
struct MappedSection {
    char* address = nullptr;
    unsigned long size = 0;
};

std::mutex gSectionsLock;
std::map<std::string, MappedSection> gSections;  // "segment,section" -> mapping, kept for the process's life
// Gives empty sections a non-null address, since mmap refuses a length of 0.
char gEmptySection[1];

MappedSection map_own_section(const std::string& name) {
    MappedSection mapped;
    int fd = platform_sys::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return mapped;
    uint64_t offset = 0, size = 0;
    if (find_section(fd, name, &offset, &size)) {
        if (size == 0) {
            mapped.address = gEmptySection;
        } else {
            uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
            // mmap accepts only page-aligned offsets. With 4096-byte pages, a section at 0x3210 is
            // mapped from 0x3000 with 0x210 extra bytes, and the address returned is base + 0x210.
            uint64_t start = offset - offset % page;
            // The private mapping lets callers write through the pointer without changing the
            // file, and needs no more than a descriptor open for reading.
            void* base = mmap(nullptr, size_t(size + (offset - start)), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd,
                              off_t(start));
            if (base != MAP_FAILED) {
                mapped.address = static_cast<char*>(base) + (offset - start);
                mapped.size = (unsigned long)size;
            }
        }
    }
    // The mapping outlives the descriptor.
    close(fd);
    return mapped;
}

}  // namespace

char* getsectdata(const char* segname, const char* sectname, unsigned long* size) {
    // Cleared before any check, so that a null result comes with a size of 0.
    if (size) *size = 0;
    if (!segname || !sectname) return nullptr;
    std::string name = std::string(segname) + "," + sectname;
    // Held while the section is mapped too, so that two threads asking for it first do not map it
    // twice.
    std::lock_guard<std::mutex> lock(gSectionsLock);
    auto found = gSections.find(name);
    if (found == gSections.end()) {
        MappedSection mapped = map_own_section(name);
        if (!mapped.address) return nullptr;  // not cached: a later query reads the file again
        found = gSections.emplace(name, mapped).first;
    }
    if (size) *size = found->second.size;
    return found->second.address;
}

// Reports 0 whatever the index; LoaderImageSlide gives the real load offset.
intptr_t _dyld_get_image_vmaddr_slide(uint32_t) { return 0; }

int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
    if (!bufsize) return -1;
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink cuts a long path without an error, so a result that fills the buffer is treated as
    // cut.
    if (length < 0 || size_t(length) >= sizeof path) return -1;
    // The terminating null counts: a path of 20 bytes needs 21. A null or short buffer gets -1
    // with the needed size in *bufsize, so the caller can allocate and try again.
    if (!buf || uint32_t(length) + 1 > *bufsize) {
        *bufsize = uint32_t(length) + 1;
        return -1;
    }
    memcpy(buf, path, size_t(length));
    buf[length] = '\0';
    return 0;
}

namespace {

struct LoadedImage {
    const char* name = nullptr;
    const void* header = nullptr;
    intptr_t slide = 0;
};

std::mutex gImagesLock;
// Names stay valid for the process's life; never destroyed, so that a stack
// crawl during exit, after the globals' destructors, can still name images.
std::set<std::string>& image_names() {
    static auto* names = new std::set<std::string>;
    return *names;
}

// The caller holds gImagesLock. Set nodes do not move when others are inserted, so the pointer
// stays good, and the same name gives the same pointer each time.
const char* intern(const std::string& name) { return image_names().insert(name).first->c_str(); }

// The image's header: the start of its segment that maps the file from offset 0.
const void* image_header(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        // dlpi_addr is an offset, not the start of the image: it is 0 for a program linked at
        // fixed addresses, so p_vaddr has to be added.
        if (ph.p_type == PT_LOAD && ph.p_offset == 0) return reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr);
    }
    return nullptr;
}

// The image's file, interned; the main program (first, without a name) is the executable.
const char* image_path(const dl_phdr_info* info, bool first) {
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (first && name.empty()) {
        char path[PATH_MAX];
        uint32_t size = sizeof path;
        if (_NSGetExecutablePath(path, &size) == 0) name = path;
    }
    return intern(name);
}

int collect_image(dl_phdr_info* info, size_t, void* data) {
    auto* images = static_cast<std::vector<LoadedImage>*>(data);
    LoadedImage image;
    image.slide = intptr_t(info->dlpi_addr);
    image.header = image_header(info);
    // The vector is still empty at the first callback, which is the main program's.
    image.name = image_path(info, images->empty());
    images->push_back(image);
    return 0;
}

std::vector<LoadedImage> loaded_images() {
    std::vector<LoadedImage> images;
    // Taken before the loader's own lock, here and in LoaderFindSegment; the callbacks intern
    // names under both.
    std::lock_guard<std::mutex> lock(gImagesLock);
    dl_iterate_phdr(collect_image, &images);
    return images;
}

}  // namespace

// Each of these calls takes a new snapshot, so an index may mean another image, or none, once a
// library has been loaded or unloaded in between.
uint32_t _dyld_image_count(void) { return uint32_t(loaded_images().size()); }

const void* _dyld_get_image_header(uint32_t imageIndex) {
    auto images = loaded_images();
    return imageIndex < images.size() ? images[imageIndex].header : nullptr;
}

const char* _dyld_get_image_name(uint32_t imageIndex) {
    auto images = loaded_images();
    return imageIndex < images.size() ? images[imageIndex].name : nullptr;
}

intptr_t LoaderImageSlide(uint32_t imageIndex) {
    auto images = loaded_images();
    // An index out of range gives 0, the same as an image loaded at its linked addresses.
    return imageIndex < images.size() ? images[imageIndex].slide : 0;
}

// Gives the section's place in the file instead of mapping it, so the file need not be loaded in
// this process.
bool LoaderFindFileSection(const char* path, const char* segname, const char* sectname, uint64_t* offset,
                           uint64_t* size) {
    if (!path || !segname || !sectname || !offset || !size) return false;
    int fd = platform_internal::OpenRegularFile(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = find_section(fd, std::string(segname) + "," + sectname, offset, size);
    close(fd);
    return found;
}

namespace {

// Carries the address in and the result out through the walk's single data pointer.
struct SegmentSearch {
    uint64_t address;
    LoaderSegment* found;
    bool hit;
};

int find_segment(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<SegmentSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        uint64_t load = uint64_t(info->dlpi_addr) + ph.p_vaddr;
        // Testing address < load first keeps the unsigned subtraction from wrapping. A segment at
        // 0x401000 of size 0x500 holds 0x4014FF but not 0x401500. p_memsz also covers zero-filled
        // data that has no bytes in the file.
        if (ph.p_type != PT_LOAD || search->address < load || search->address - load >= ph.p_memsz) continue;
        LoaderSegment& out = *search->found;
        try {
            out.imagePath = image_path(info, true);
        } catch (const std::bad_alloc&) {
            out.imagePath = "";  // no exception may pass through the loader's walk, which holds its lock
        }
        out.header = image_header(info);
        // The number is the position among all program headers, so the first loadable segment need
        // not be LOAD0.
        snprintf(out.name, sizeof out.name, "LOAD%d", i);
        // The address as linked; loadAddress is this plus the image's load offset.
        out.fileAddress = ph.p_vaddr;
        out.size = ph.p_memsz;
        out.loadAddress = load;
        search->hit = true;
        return 1;  // stops the walk
    }
    return 0;
}

}  // namespace

// When no segment holds the address, the result is false and *segment is left untouched.
bool LoaderFindSegment(uint64_t address, LoaderSegment* segment) {
    if (!segment) return false;
    SegmentSearch search{address, segment, false};
    std::lock_guard<std::mutex> lock(gImagesLock);
    dl_iterate_phdr(find_segment, &search);
    return search.hit;
}
