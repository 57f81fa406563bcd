#include "platform/loader/Loader.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/common/Elf.h"
#include "platform/common/SystemCalls.h"

namespace {

bool find_section(int fd, const std::string& name, uint64_t* offset, uint64_t* size) {
    return platform_internal::ElfReader(fd).findSection(name, offset, size);
}

struct MappedSection {
    char* address = nullptr;
    unsigned long size = 0;
};

std::mutex gSectionsLock;
std::map<std::string, MappedSection> gSections;  // "segment,section" -> mapping, kept for the process's life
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
            uint64_t start = offset - offset % page;
            void* base = mmap(nullptr, size_t(size + (offset - start)), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd,
                              off_t(start));
            if (base != MAP_FAILED) {
                mapped.address = static_cast<char*>(base) + (offset - start);
                mapped.size = (unsigned long)size;
            }
        }
    }
    close(fd);
    return mapped;
}

}  // namespace

char* getsectdata(const char* segname, const char* sectname, unsigned long* size) {
    if (size) *size = 0;
    if (!segname || !sectname) return nullptr;
    std::string name = std::string(segname) + "," + sectname;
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

intptr_t _dyld_get_image_vmaddr_slide(uint32_t) { return 0; }

int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
    if (!bufsize) return -1;
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length < 0 || size_t(length) >= sizeof path) return -1;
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
std::set<std::string> gImageNames;  // names stay valid for the process's life

const char* intern(const std::string& name) { return gImageNames.insert(name).first->c_str(); }

int collect_image(dl_phdr_info* info, size_t, void* data) {
    auto* images = static_cast<std::vector<LoadedImage>*>(data);
    LoadedImage image;
    image.slide = intptr_t(info->dlpi_addr);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
            image.header = reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr);
            break;
        }
    }
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (images->empty() && name.empty()) {
        char path[PATH_MAX];
        uint32_t size = sizeof path;
        if (_NSGetExecutablePath(path, &size) == 0) name = path;
    }
    image.name = intern(name);
    images->push_back(image);
    return 0;
}

std::vector<LoadedImage> loaded_images() {
    std::vector<LoadedImage> images;
    std::lock_guard<std::mutex> lock(gImagesLock);
    dl_iterate_phdr(collect_image, &images);
    return images;
}

}  // namespace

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
    return imageIndex < images.size() ? images[imageIndex].slide : 0;
}

bool LoaderFindFileSection(const char* path, const char* segname, const char* sectname, uint64_t* offset,
                           uint64_t* size) {
    if (!path || !segname || !sectname || !offset || !size) return false;
    // Non-blocking, so that a FIFO at the path is refused (as no regular file) instead of waited on.
    int fd = platform_sys::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool found = find_section(fd, std::string(segname) + "," + sectname, offset, size);
    close(fd);
    return found;
}
