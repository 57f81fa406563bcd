/*
 * Stores a profile's strings in a list of blocks, each a header followed directly by its
 * characters. Parsed texts join at the tail as full blocks, while single strings are packed into
 * the head block until one does not fit and a new head is made. Strings are not moved or freed
 * singly, so their pointers hold until FreeAll.
 */
#include "Engine/Source/Services/ProfileStringPool.h"

#include <cstring>
#include <new>

#include "runtime/Error.h"
#include "runtime/Memory.h"

namespace {

const char* const kProfileSource = "Profile.cpp";
constexpr int32_t kBlockLine = 123;
constexpr DWORD kMinimumParseBlock = 4;
constexpr DWORD kCopyBlock = 4096;
constexpr DWORD kHeader = sizeof(ProfilePoolBlock);

}  // namespace

ProfilePoolBlock* ProfileStringPool::NewBlock(DWORD capacity) {
    // Keeps the sum of header and capacity below from wrapping around 32 bits and yielding a tiny
    // block.
    if (capacity > 0xFFFFFFFFu - kHeader) FatalError("profile text of %u bytes", capacity);
    void* memory = MemoryAlloc(kHeader + capacity, kProfileSource, kBlockLine, 0);
    auto* block = new (memory) ProfilePoolBlock{};
    block->capacity = capacity;
    return block;
}

ProfilePoolBlock* ProfileStringPool::AppendText(const char* text, DWORD length) {
    // For this length, length + 1 would wrap to 0.
    if (length == 0xFFFFFFFFu) FatalError("profile text of %u bytes", length);
    DWORD capacity = length + 1 < kMinimumParseBlock ? kMinimumParseBlock : length + 1;
    ProfilePoolBlock* block = NewBlock(capacity);
    if (length != 0) std::memcpy(block->Data(), text, length);
    block->Data()[length] = '\0';
    // Marking the block full leaves no spare room, so Copy starts a new block if it finds this one
    // at the head.
    block->used = capacity;
    blocks_.AddTail(block);
    return block;
}

ProfilePoolBlock* ProfileStringPool::BlockHolding(const char* text) const {
    for (ProfilePoolBlock* block = blocks_.Head(); block != nullptr; block = blocks_.Next(block))
        if (block->Holds(text)) return block;
    return nullptr;
}

const char* ProfileStringPool::Store(const char* text) {
    if (ProfilePoolBlock* block = BlockHolding(text)) return Share(block, text);
    return Copy(text);
}

char* ProfileStringPool::Copy(const char* text, ProfilePoolBlock** holder) {
    size_t length = std::strlen(text);
    if (length >= 0xFFFFFFFFu - kHeader) FatalError("profile string of %zu bytes", length);
    DWORD needed = static_cast<DWORD>(length) + 1;
    ProfilePoolBlock* block = blocks_.Head();
    // used does not exceed capacity, so the subtraction cannot wrap. A string of 5000 characters
    // gets a block of exactly 5001 bytes, and the next copy then needs another.
    if (block == nullptr || block->capacity - block->used < needed) {
        block = NewBlock(needed > kCopyBlock ? needed : kCopyBlock);
        blocks_.AddHead(block);
    }
    char* copy = block->Data() + block->used;
    std::memcpy(copy, text, needed);
    block->used += needed;
    ++block->refCount;
    if (holder != nullptr) *holder = block;
    return copy;
}

void ProfileStringPool::FreeAll() {
    while (ProfilePoolBlock* block = blocks_.Head()) {
        // The link lies inside the block, so it must leave the list before its memory is freed.
        blocks_.Unlink(block);
        MemoryFree(block, kProfileSource, kBlockLine, 0);
    }
}

DWORD ProfileStringPool::BlockCount() const {
    DWORD count = 0;
    for (ProfilePoolBlock* block = blocks_.Head(); block != nullptr; block = blocks_.Next(block)) ++count;
    return count;
}
