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

#include "platform/common/SystemCalls.h"

namespace {

// An ELF file read through bounded reads at offsets.
class ElfFile {
public:
    explicit ElfFile(int fd) : fd_(fd) {
        struct stat st;
        size_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    }

    bool read(uint64_t offset, void* out, size_t length) const {
        if (offset > size_ || length > size_ - offset) return false;
        auto* bytes = static_cast<char*>(out);
        for (size_t done = 0; done < length;) {
            ssize_t got = platform_sys::pread(fd_, bytes + done, length - done, off_t(offset + done));
            if (got <= 0) return false;
            done += size_t(got);
        }
        return true;
    }
    uint64_t value(uint64_t offset, int width, bool* ok) const {
        uint8_t bytes[8] = {};
        if (!read(offset, bytes, size_t(width))) *ok = false;
        uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = v << 8 | bytes[i];
        return v;
    }
    uint64_t size() const { return size_; }

private:
    int fd_;
    uint64_t size_ = 0;
};

struct SectionHeader {
    uint32_t name = 0, type = 0, link = 0;
    uint64_t offset = 0, size = 0;
};

// Little-endian ELF of either class: where the section headers are.
struct ElfLayout {
    bool is64 = false;
    uint64_t shoff = 0, shentsize = 0, shnum = 0, shstrndx = 0;
};

constexpr uint32_t kNoBits = 8;         // SHT_NOBITS: no data in the file
constexpr uint64_t kExtendedIndex = 0xFFFF;  // SHN_XINDEX

bool read_section_header(const ElfFile& file, const ElfLayout& layout, uint64_t index, SectionHeader& out) {
    if (index >= layout.shnum) return false;
    uint64_t at = layout.shoff + index * layout.shentsize;
    bool ok = true;
    int word = layout.is64 ? 8 : 4;
    out.name = uint32_t(file.value(at, 4, &ok));
    out.type = uint32_t(file.value(at + 4, 4, &ok));
    out.offset = file.value(at + (layout.is64 ? 0x18 : 0x10), word, &ok);
    out.size = file.value(at + (layout.is64 ? 0x20 : 0x14), word, &ok);
    out.link = uint32_t(file.value(at + (layout.is64 ? 0x28 : 0x18), 4, &ok));
    return ok;
}

bool read_layout(const ElfFile& file, ElfLayout& layout) {
    uint8_t ident[6];
    if (!file.read(0, ident, sizeof ident) || memcmp(ident, "\x7f" "ELF", 4) != 0) return false;
    if ((ident[4] != 1 && ident[4] != 2) || ident[5] != 1) return false;
    layout.is64 = ident[4] == 2;
    bool ok = true;
    layout.shoff = file.value(layout.is64 ? 0x28 : 0x20, layout.is64 ? 8 : 4, &ok);
    layout.shentsize = file.value(layout.is64 ? 0x3A : 0x2E, 2, &ok);
    layout.shnum = file.value(layout.is64 ? 0x3C : 0x30, 2, &ok);
    layout.shstrndx = file.value(layout.is64 ? 0x3E : 0x32, 2, &ok);
    if (!ok || layout.shoff == 0 || layout.shentsize < (layout.is64 ? 64u : 40u)) return false;
    // Many sections: the real count and string-table index live in section 0.
    SectionHeader first;
    uint64_t declared = layout.shnum;
    layout.shnum = 1;
    if (!read_section_header(file, layout, 0, first)) return false;
    layout.shnum = declared == 0 ? first.size : declared;
    if (layout.shstrndx == kExtendedIndex) layout.shstrndx = first.link;
    return layout.shnum <= file.size() / layout.shentsize;
}

bool section_name_is(const ElfFile& file, const SectionHeader& strings, uint32_t offset, const std::string& name) {
    if (offset >= strings.size || name.size() + 1 > strings.size - offset) return false;
    std::vector<char> stored(name.size() + 1);
    return file.read(strings.offset + offset, stored.data(), stored.size()) &&
           memcmp(stored.data(), name.c_str(), stored.size()) == 0;
}

bool find_section(int fd, const std::string& name, uint64_t* offset, uint64_t* size) {
    ElfFile file(fd);
    ElfLayout layout;
    SectionHeader strings, header;
    if (!read_layout(file, layout) || !read_section_header(file, layout, layout.shstrndx, strings)) return false;
    for (uint64_t i = 0; i < layout.shnum; ++i) {
        if (!read_section_header(file, layout, i, header)) return false;
        if (header.type == kNoBits || !section_name_is(file, strings, header.name, name)) continue;
        if (header.offset > file.size() || header.size > file.size() - header.offset) return false;
        *offset = header.offset;
        *size = header.size;
        return true;
    }
    return false;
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
