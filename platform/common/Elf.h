// One reader of ELF images, of either class and byte order, held in memory or
// read from a file: the loader finds sections in it, the extractor the build
// ID that is a program's UUID. Every read is bounded by the image's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform_internal {

class ElfReader {
public:
    ElfReader(const uint8_t* bytes, uint64_t size);  // an image in memory
    explicit ElfReader(int fd);                       // a regular file (through the system call table)

    // An ELF identification of a known class and byte order, and a whole header.
    bool valid() const { return valid_; }
    bool is64() const { return is64_; }

    bool has(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
    bool read(uint64_t offset, void* out, size_t length) const;
    // A field of `width` bytes (1 to 8) in the image's byte order; clears *ok when it lies outside.
    uint64_t field(uint64_t offset, int width, bool* ok) const;
    // A field of the class's address width.
    uint64_t word(uint64_t offset, bool* ok) const { return field(offset, is64_ ? 8 : 4, ok); }

    struct Table {
        uint64_t offset = 0, entrySize = 0, count = 0;
    };
    Table programHeaders() const;
    Table sectionHeaders() const;  // as the header states them, extended numbering not resolved

    struct Entry {
        uint32_t type = 0, name = 0, link = 0;
        uint64_t offset = 0, size = 0;  // in the file
    };
    // Program header `index` (type, offset, file size) or section header `index`.
    bool programHeader(const Table& table, uint64_t index, Entry* out) const;
    bool sectionHeader(const Table& table, uint64_t index, Entry* out) const;

    // The section named `name` that has data in the file: where it lies.
    bool findSection(const std::string& name, uint64_t* offset, uint64_t* size) const;

private:
    void identify();
    Table tableAt(uint64_t offsetField, uint64_t entrySizeField) const;
    bool sectionNameIs(const Entry& strings, uint32_t offset, const std::string& name) const;

    const uint8_t* bytes_ = nullptr;  // null: read from fd_
    int fd_ = -1;
    uint64_t size_ = 0;
    bool valid_ = false;
    bool is64_ = false;
    bool bigEndian_ = false;
};

}  // namespace platform_internal
