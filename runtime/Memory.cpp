#include "runtime/Memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

#include "Win32/MessageBox.h"
#include "runtime/Error.h"
#include "runtime/String.h"

namespace {

typedef void* (*AllocateFn)(size_t);
typedef void (*FreeFn)(void*);
typedef void* (*ResizeFn)(void*, size_t);
typedef void* (*AllocateZeroedFn)(size_t, size_t);
typedef size_t (*UsableSizeFn)(void*);

// The platform allocator's entry points, bound once and kept for the process.
std::atomic<AllocateFn> gAllocate{nullptr};
std::atomic<FreeFn> gFree{nullptr};
std::atomic<ResizeFn> gResize{nullptr};
std::atomic<AllocateZeroedFn> gAllocateZeroed{nullptr};
std::atomic<UsableSizeFn> gUsableSize{nullptr};

const char kUntaggedSource[] = "KMemAlloc()";
const char kLibraryCoreSource[] = "Library.cpp";
constexpr int32_t kLibraryObjectNewLine = 31;
constexpr int32_t kLibraryObjectDeleteLine = 36;
constexpr DWORD kFailureTextSize = 256;
constexpr int32_t kAllocFailureExitCode = 1;
constexpr int32_t kLayerFailureExitCode = -1;
constexpr size_t kMovableHeader = 16;  // the cell, padded so the data stays aligned

void* CoreAllocate(DWORD size, bool zero) {
    if (!gAllocate.load(std::memory_order_relaxed) || !gAllocateZeroed.load(std::memory_order_relaxed))
        MemoryBindAllocator();
    if (zero) return gAllocateZeroed.load(std::memory_order_relaxed)(size, 1);
    return gAllocate.load(std::memory_order_relaxed)(size);
}

void PlatformFree(void* block) {
    if (!gFree.load(std::memory_order_relaxed)) MemoryBindAllocator();
    gFree.load(std::memory_order_relaxed)(block);
}

[[noreturn]] void ReportAllocFailure(DWORD size, const char* source, int32_t line) {
    if (!source || source[0] == '\0') {
        source = kUntaggedSource;
        line = REPORT_LINE_NONE;
    }
    char text[kFailureTextSize];
    // Sizes are unsigned: a request above 2 GB must not read as a negative count.
    StringFormat(text, sizeof text, "%u bytes", size);
    ErrorReport(KERR_NOT_ENOUGH_MEMORY, source, line, text, 0, 1);
    ExitProcess(kAllocFailureExitCode);
}

[[noreturn]] void ReportLayerFailure() {
    MessageBox(0, "Out of Memory", "", MB_ICONEXCLAMATION);
    ExitProcess(kLayerFailureExitCode);
}

}  // namespace

// The C allocator is linked directly, so binding is taking its addresses.
void MemoryBindAllocator() {
    gAllocate.store(&std::malloc, std::memory_order_relaxed);
    gFree.store(&std::free, std::memory_order_relaxed);
    gResize.store(&std::realloc, std::memory_order_relaxed);
    gAllocateZeroed.store(&std::calloc, std::memory_order_relaxed);
    gUsableSize.store(&malloc_usable_size, std::memory_order_relaxed);
}

void* MemoryAlloc(DWORD size, const char* source, int32_t line, DWORD flags) {
    void* block = CoreAllocate(size, (flags & MEM_ZEROFILL) != 0);
    if (!block) ReportAllocFailure(size, source, line);
    return block;
}

void* MemoryRealloc(void* block, DWORD size, const char*, int32_t, DWORD flags) {
    if (block && (flags & MEM_NOMOVE)) return nullptr;
    if (!gResize.load(std::memory_order_relaxed)) MemoryBindAllocator();
    // The C library may free a block resized to 0 and answer null, which a
    // caller would take for a failure that kept the block: ask for 1 byte.
    return gResize.load(std::memory_order_relaxed)(block, size != 0 ? size : 1);
}

BOOL MemoryFree(void* block, const char*, int32_t, DWORD) {
    MemoryFreePlain(block);
    return TRUE;
}

void* MemoryAllocPlain(DWORD size) { return CoreAllocate(size, false); }

void* MemoryAllocArrayZeroed(DWORD count, DWORD size) {
    uint64_t total = uint64_t(count) * size;
    if (total > 0xFFFFFFFFu) return nullptr;
    return CoreAllocate(DWORD(total), true);
}

void MemoryFreePlain(void* block) {
    if (block) PlatformFree(block);
}

void* LayerAlloc(DWORD size) {
    void* block = CoreAllocate(size, false);
    if (!block) ReportLayerFailure();
    return block;
}

void* LayerAllocZeroed(DWORD size) {
    void* block = CoreAllocate(size, true);
    if (!block) ReportLayerFailure();
    return block;
}

void LayerFree(void* block) { MemoryFreePlain(block); }

// One block: the cell first, the data behind it.
MOVABLE MovableAlloc(DWORD size) {
    if (!gAllocate.load(std::memory_order_relaxed)) MemoryBindAllocator();
    char* block = static_cast<char*>(gAllocate.load(std::memory_order_relaxed)(kMovableHeader + size));
    if (!block) return nullptr;
    MOVABLE handle = reinterpret_cast<MOVABLE>(block);
    *handle = block + kMovableHeader;
    return handle;
}

void MovableFree(MOVABLE handle) { MemoryFreePlain(handle); }

void* CLibraryObject::operator new(size_t size) {
    // Library classes are small; a size beyond 32 bits cannot be asked for.
    if (size > 0xFFFFFFFFu) ReportAllocFailure(0xFFFFFFFFu, kLibraryCoreSource, kLibraryObjectNewLine);
    return MemoryAlloc(DWORD(size), kLibraryCoreSource, kLibraryObjectNewLine, 0);
}

void CLibraryObject::operator delete(void* block) {
    MemoryFree(block, kLibraryCoreSource, kLibraryObjectDeleteLine, 0);
}
