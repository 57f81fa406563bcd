#include "runtime/crawl/SymbolTable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "runtime/crawl/ImageSymbols.h"
#include "runtime/String.h"

namespace {

constexpr off_t kMinimumImageSize = 4096;

struct SymbolEntry {
    uint64_t address;
    const char* name;  // empty for an end entry
};

// End entries sort after symbols at the same address, so that the segment's
// last address always meets the end entry.
bool EntryBefore(const SymbolEntry& a, const SymbolEntry& b) {
    if (a.address != b.address) return a.address < b.address;
    return a.name[0] != '\0' && b.name[0] == '\0';
}

struct SymbolTableState {
    std::vector<SymbolEntry> entries;
    std::vector<std::unique_ptr<char[]>> nameBlocks;  // the names' storage, one block per segment
    std::set<uint64_t> loadedSegments;                // by load address
};

std::mutex gTableLock;
const char kEndName[] = "";

// Never destroyed: a report raised by the library's shutdown, after the
// globals' destructors have run, still crawls.
SymbolTableState& State() {
    static SymbolTableState* state = new SymbolTableState;
    return *state;
}

// The image file mapped read-only for as long as the object lives.
class MappedFile {
public:
    explicit MappedFile(const char* path) {
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMinimumImageSize) {
            void* base = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (base != MAP_FAILED) data_ = static_cast<const uint8_t*>(base), size_ = size_t(st.st_size);
        }
        close(fd);
    }
    ~MappedFile() {
        if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

bool IsMachOFile(const MappedFile& file) {
    static const uint32_t kMagics[] = {0xCAFEBABE, 0xBEBAFECA, 0xFEEDFACE, 0xCEFAEDFE};
    uint32_t magic = 0;
    std::memcpy(&magic, file.data(), sizeof magic);
    return std::find(std::begin(kMagics), std::end(kMagics), magic) != std::end(kMagics);
}

// The symbols of the segment and its size, read from the mapped file.
bool ReadSegment(const MappedFile& file, const ImageSegment& segment, std::vector<ImageSymbol>& symbols,
                 uint64_t* size) {
    if (IsMachOFile(file)) {
        return ReadMachOSegmentSymbols(file.data(), file.size(), segment.name, segment.loadAddress, segment.cpuType,
                                       segment.cpuSubtype, symbols, size);
    }
    *size = segment.size;
    return ReadElfSegmentSymbols(file.data(), file.size(), segment.fileAddress, segment.size, segment.loadAddress,
                                 symbols);
}

// End entries where the sized symbols stop short of the next one (ELF gives
// sizes), so that code between them is not named after the function before.
void AddGaps(const std::vector<ImageSymbol>& sorted, uint64_t lastAddress, std::vector<SymbolEntry>& entries) {
    bool bounded = false;  // the symbols so far end at coveredUntil
    uint64_t coveredUntil = 0;
    for (const ImageSymbol& s : sorted) {
        if (bounded && s.address > coveredUntil) entries.push_back(SymbolEntry{coveredUntil, kEndName});
        // A size that runs past the segment (a damaged table) says nothing.
        uint64_t size = s.size <= lastAddress - s.address ? s.size : 0;
        uint64_t end = s.address + size;
        coveredUntil = bounded && s.address <= coveredUntil && end < coveredUntil ? coveredUntil : end;
        bounded = size != 0;
    }
    if (bounded && coveredUntil < lastAddress) entries.push_back(SymbolEntry{coveredUntil, kEndName});
}

// Copies the names out of the file (it is unmapped afterwards) and merges the
// sorted entries, with the end entries, into the table.
void MergeSegment(std::vector<ImageSymbol>& symbols, uint64_t loadAddress, uint64_t size) {
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const ImageSymbol& a, const ImageSymbol& b) { return a.address < b.address; });
    size_t bytes = 0;
    for (const ImageSymbol& s : symbols) bytes += std::strlen(s.name) + 1;
    auto block = std::make_unique<char[]>(bytes + 1);
    std::vector<SymbolEntry> added;
    added.reserve(2 * symbols.size() + 1);
    char* next = block.get();
    for (const ImageSymbol& s : symbols) {
        size_t length = std::strlen(s.name) + 1;
        std::memcpy(next, s.name, length);
        added.push_back(SymbolEntry{s.address, next});
        next += length;
    }
    const uint64_t lastAddress = loadAddress + size - 1;
    AddGaps(symbols, lastAddress, added);
    added.push_back(SymbolEntry{lastAddress, kEndName});
    std::stable_sort(added.begin(), added.end(), EntryBefore);
    SymbolTableState& table = State();
    table.entries.reserve(table.entries.size() + added.size());
    table.nameBlocks.reserve(table.nameBlocks.size() + 1);
    size_t middle = table.entries.size();
    table.entries.insert(table.entries.end(), added.begin(), added.end());
    std::inplace_merge(table.entries.begin(), table.entries.begin() + std::ptrdiff_t(middle), table.entries.end(),
                       EntryBefore);
    table.nameBlocks.push_back(std::move(block));
}

}  // namespace

bool SymbolTableLoadSegment(const ImageSegment& segment) {
    if (!segment.path || !segment.name) return false;
    std::lock_guard<std::mutex> lock(gTableLock);
    try {
        // Marked before reading: a file that yields nothing is not read again at every lookup.
        if (!State().loadedSegments.insert(segment.loadAddress).second) return false;
        MappedFile file(segment.path);
        if (!file.data()) return false;
        std::vector<ImageSymbol> symbols;
        uint64_t size = 0;
        if (!ReadSegment(file, segment, symbols, &size) || size == 0) return false;
        MergeSegment(symbols, segment.loadAddress, size);
    } catch (const std::bad_alloc&) {
        return false;  // a report about exhausted memory still gets its crawl, unnamed
    }
    return true;
}

bool SymbolTableLookup(uint64_t address, char* text, DWORD size) {
    std::lock_guard<std::mutex> lock(gTableLock);
    const std::vector<SymbolEntry>& entries = State().entries;
    auto after = std::upper_bound(entries.begin(), entries.end(), address,
                                  [](uint64_t a, const SymbolEntry& e) { return a < e.address; });
    if (after == entries.begin()) return false;
    const SymbolEntry& entry = *(after - 1);
    if (entry.name[0] == '\0') return false;
    StringFormat(text, size, "%s + %llu", entry.name, (unsigned long long)(address - entry.address));
    return true;
}

bool SymbolTableHasSegment(uint64_t loadAddress) {
    std::lock_guard<std::mutex> lock(gTableLock);
    return State().loadedSegments.count(loadAddress) != 0;
}
