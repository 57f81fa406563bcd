// A pool of equal-sized elements taken from the memory service in chunks, so
// that many small nodes cost one allocation per chunk and a whole pool is
// given back in one pass.
#pragma once

#include "Win32/WinTypes.h"

class CDataAllocator {
public:
    // The element size is raised to the size of a pointer (a free element
    // holds the free-list link) and rounded up to a pointer multiple so that
    // elements stay aligned; 0 elements per chunk becomes 1.
    CDataAllocator(DWORD elementSize, DWORD elementsPerChunk);
    // The chunks stay: they are released only by FreeAll.
    ~CDataAllocator() = default;
    CDataAllocator(const CDataAllocator&) = delete;
    CDataAllocator& operator=(const CDataAllocator&) = delete;

    // Never null: the memory service ends the process when memory runs out.
    // The tag names the requester only when it is given and chunks hold more
    // than one element; otherwise the allocator's own tag is used.
    void* Allocate(BOOL zeroFill, const char* source, int32_t line);
    // The element becomes free again; its memory stays in the pool.
    void Free(void* element);
    // Gives every chunk back; every element handed out becomes invalid.
    void FreeAll(const char* source, int32_t line);

    DWORD ElementSize() const { return elementSize_; }
    DWORD ElementsPerChunk() const { return elementsPerChunk_; }
    DWORD ChunkCount() const;

private:
    void AddChunk(const char* source, int32_t line);

    DWORD elementSize_;
    DWORD elementsPerChunk_;
    void* chunks_ = nullptr;    // first chunk; each begins with the link to the next
    void* freeList_ = nullptr;  // first free element; each begins with the link to the next
};
