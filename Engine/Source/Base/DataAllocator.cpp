/*
 * Carves memory chunks into equal slots and hands them out most recently freed first, from a list
 * threaded through the free slots themselves. Allocate pops that list and has AddChunk refill it
 * when it is empty, Free pushes onto it, and FreeAll walks the chain of chunks. No lock is taken
 * here, so threads sharing a pool must serialize their calls.
 */
#include "Engine/Source/Base/DataAllocator.h"

#include <cstring>

#include "runtime/Error.h"
#include "runtime/Memory.h"

namespace {

const char* const kAllocatorSource = "DataAllocator.cpp";
constexpr int32_t kChunkLine = 152;
constexpr int32_t kFreeLine = 127;
constexpr DWORD kWord = sizeof(void*);  // each chunk starts with one link word

DWORD RoundElementSize(DWORD size) {
    if (size < kWord) return kWord;
    if (size > 0xFFFFFFFFu - kWord) FatalError("pool element of %u bytes", size);
    // With 8-byte pointers a size of 20 becomes (20 + 7) / 8 * 8 = 24; the check above keeps the
    // sum from wrapping.
    return (size + kWord - 1) / kWord * kWord;
}

void* LoadLink(const void* at) {
    void* link;
    std::memcpy(&link, at, sizeof link);
    return link;
}

void StoreLink(void* at, void* link) { std::memcpy(at, &link, sizeof link); }

}  // namespace

CDataAllocator::CDataAllocator(DWORD elementSize, DWORD elementsPerChunk)
    : elementSize_(RoundElementSize(elementSize)),
      elementsPerChunk_(elementsPerChunk == 0 ? 1 : elementsPerChunk) {
    // AddChunk computes the chunk size in 32 bits, so the elements plus the link word must fit a
    // DWORD.
    if (elementsPerChunk_ > (0xFFFFFFFFu - kWord) / elementSize_)
        FatalError("pool chunk of %u x %u bytes", elementsPerChunk_, elementSize_);
}

void CDataAllocator::AddChunk(const char* source, int32_t line) {
    if (source == nullptr || elementsPerChunk_ <= 1) {
        source = kAllocatorSource;
        line = kChunkLine;
    }
    char* chunk = static_cast<char*>(MemoryAlloc(elementsPerChunk_ * elementSize_ + kWord, source, line, 0));
    StoreLink(chunk, chunks_);
    chunks_ = chunk;
    // Thread the elements in address order; the last one ends the list.
    char* element = chunk + kWord;
    for (DWORD i = 0; i + 1 < elementsPerChunk_; ++i, element += elementSize_)
        StoreLink(element, element + elementSize_);
    // Allocate calls this only when the free list is empty, so the last link stored here is null.
    StoreLink(element, freeList_);
    freeList_ = chunk + kWord;
}

void* CDataAllocator::Allocate(BOOL zeroFill, const char* source, int32_t line) {
    if (freeList_ == nullptr) AddChunk(source, line);
    void* element = freeList_;
    freeList_ = LoadLink(element);
    // The link has already been read, so clearing may erase it.
    if (zeroFill) std::memset(element, 0, elementSize_);
    return element;
}

void CDataAllocator::Free(void* element) {
    if (element == nullptr) return;
    StoreLink(element, freeList_);
    freeList_ = element;
}

void CDataAllocator::FreeAll(const char* source, int32_t line) {
    if (source == nullptr) {
        source = kAllocatorSource;
        line = kFreeLine;
    }
    while (chunks_ != nullptr) {
        // The link lies inside the chunk and must be read before the chunk is freed.
        void* next = LoadLink(chunks_);
        MemoryFree(chunks_, source, line, 0);
        chunks_ = next;
    }
    freeList_ = nullptr;
}

DWORD CDataAllocator::ChunkCount() const {
    DWORD count = 0;
    for (void* chunk = chunks_; chunk != nullptr; chunk = LoadLink(chunk)) ++count;
    return count;
}
