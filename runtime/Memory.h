// The memory service: every block of the library, the layer and the engine
// comes from here. Blocks carry no header of their own, so a block from any
// allocating call here may be freed by MemoryFree, MemoryFreePlain or LayerFree.
#pragma once

#include "Win32/WinTypes.h"

// Flags of the tagged calls; all other bits are accepted and ignored.
inline constexpr DWORD MEM_ZEROFILL = 0x8;  // MemoryAlloc: the block is zero-filled
inline constexpr DWORD MEM_NOMOVE = 0x10;   // MemoryRealloc: never move an existing block

// Takes the platform allocator's entry points; library start-up calls it and
// the first allocation that finds them unbound does too.
void MemoryBindAllocator();

// Tagged calls. The tag (source file and line, or a type tag with line -2)
// names the requester when memory runs out.
// Never null: a failure is reported (code 8) and the process ends with code 1.
void* MemoryAlloc(DWORD size, const char* source, int32_t line, DWORD flags);
// With MEM_NOMOVE and a non-null block: null, the block untouched (growth in
// place is not offered). Otherwise the platform resize; null on failure with
// the old block still valid (a size of 0 gives a minimal block). No report.
void* MemoryRealloc(void* block, DWORD size, const char* source, int32_t line, DWORD flags);
// A null block is allowed. Always TRUE.
BOOL MemoryFree(void* block, const char* source, int32_t line, DWORD flags);

// Untagged calls: null on failure, no report.
void* MemoryAllocPlain(DWORD size);
// Zero-filled count * size bytes; null also when the product does not fit 32 bits.
void* MemoryAllocArrayZeroed(DWORD count, DWORD size);
void MemoryFreePlain(void* block);

// The compatibility layer's object allocation: on failure an "Out of Memory"
// message box, then the process ends with code -1. Never null.
void* LayerAlloc(DWORD size);
void* LayerAllocZeroed(DWORD size);
void LayerFree(void* block);

// A relocatable block: a handle to a cell that holds the data's address. The
// holder dereferences the handle at each use.
typedef void** MOVABLE;
MOVABLE MovableAlloc(DWORD size);  // null on failure, no report
void MovableFree(MOVABLE handle);  // null is allowed

// The library's own class instances (archive objects, symbol tables) live in
// tagged blocks of the library core; deriving from this gives a class that.
struct CLibraryObject {
    static void* operator new(size_t size);
    static void operator delete(void* block);
};

// Tagged allocation with this file's name and line.
#define MEMORY_ALLOC(size, flags) MemoryAlloc((size), __FILE_NAME__, __LINE__, (flags))
#define MEMORY_FREE(block) MemoryFree((block), __FILE_NAME__, __LINE__, 0)
