/*
 * Splits each request into a partial first block, a run of whole blocks and a partial last block.
 * The partial ends go through FetchBlock and the cached slots, while the whole run goes past the
 * cache through TransferBelow. Since both routes reach the same bytes, Read writes dirty slots
 * back before a direct transfer and Write discards the slots it replaces. size_ holds the stream's
 * current size, which can run ahead of the unit beneath until dirty blocks are written back.
 */
#include "runtime/archive/IOUnit/IOAlignUnit.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/Memory.h"

IOAlignUnit* IOAlignUnitCreate(const IOAlignUnitParams& params, IOUnit* below) {
    if (below == nullptr) return nullptr;
    DWORD size = 0;
    // The product is taken in 64 bits: 0x10000 blocks of 0x10000 bytes would wrap to 0 in 32 bits
    // and pass the limit.
    uint64_t bytes = uint64_t(params.blockSize) * params.blockCount;
    if (params.blockSize == 0 || params.blockCount == 0 || bytes > 0x7FFFFFFF ||
        !below->GetSize(&size)) {
        UnitRelease(below);
        return nullptr;
    }
    BYTE* blocks = static_cast<BYTE*>(MemoryAllocPlain(DWORD(bytes)));
    auto* slots = static_cast<IOAlignUnit::Slot*>(
        MemoryAllocArrayZeroed(params.blockCount, sizeof(IOAlignUnit::Slot)));
    void* memory = MemoryAllocPlain(sizeof(IOAlignUnit));
    if (blocks == nullptr || slots == nullptr || memory == nullptr) {
        MemoryFreePlain(blocks);
        MemoryFreePlain(slots);
        MemoryFreePlain(memory);
        UnitRelease(below);
        return nullptr;
    }
    return new (memory) IOAlignUnit(params, below, size, blocks, slots);
}

IOAlignUnit::IOAlignUnit(const IOAlignUnitParams& params, IOUnit* below, DWORD size,
                         BYTE* blocks, Slot* slots)
    : IOUnit(below),
      origin_(params.originOffset % params.blockSize),
      blockSize_(params.blockSize),
      blockCount_(params.blockCount),
      directTransfer_(params.directTransfer),
      size_(size),
      blocks_(blocks),
      slots_(slots) {
    for (DWORD i = 0; i < blockCount_; ++i) {
        // A zeroed slot would claim to hold the block at offset 0, so empty slots need -1.
        slots_[i].blockOffset = -1;
        slots_[i].dirty = 0;
        slots_[i].data = blocks_ + uint64_t(i) * blockSize_;
    }
}

void IOAlignUnit::Destroy() {
    // Dirty blocks must go down while the buffers still exist; UnitRelease keeps the unit beneath
    // alive until this returns.
    Flush();
    MemoryFreePlain(blocks_);
    MemoryFreePlain(slots_);
    blocks_ = nullptr;
    slots_ = nullptr;
}

uint64_t IOAlignUnit::BlockStart(uint64_t offset) const {
    // Blocks are counted from origin_: with origin 32 and block size 512, offset 600 lies in the
    // block at 544. The offset must not be below origin_, or the subtraction wraps.
    return origin_ + (offset - origin_) / blockSize_ * blockSize_;
}

void IOAlignUnit::MoveToFront(DWORD index) {
    // The whole slot moves, data pointer included, so each block stays with its buffer and no
    // block bytes are copied.
    Slot slot = slots_[index];
    for (DWORD i = index; i > 0; --i) slots_[i] = slots_[i - 1];
    slots_[0] = slot;
}

void IOAlignUnit::MoveToBack(DWORD index) {
    Slot slot = slots_[index];
    for (DWORD i = index; i + 1 < blockCount_; ++i) slots_[i] = slots_[i + 1];
    slots_[blockCount_ - 1] = slot;
}

bool IOAlignUnit::WriteBack(Slot& slot) {
    if (!slot.dirty) return true;
    slot.dirty = 0;
    if (slot.blockOffset < 0 || slot.blockOffset >= int64_t(size_)) return true;
    // The last block is cut at the stream's end: with size 1000, the block at 512 writes 488
    // bytes, so its zero padding does not lengthen the stream beneath.
    DWORD length = DWORD(std::min<uint64_t>(blockSize_, size_ - uint64_t(slot.blockOffset)));
    if (Below()->Write(slot.data, DWORD(slot.blockOffset), length)) return true;
    slot.dirty = 1;  // keep the data so that a later flush can try again
    return false;
}

BYTE* IOAlignUnit::FetchBlock(uint64_t blockOffset, bool markDirty) {
    for (DWORD i = 0; i < blockCount_; ++i) {
        if (slots_[i].blockOffset == int64_t(blockOffset)) {
            MoveToFront(i);
            if (markDirty) slots_[0].dirty = 1;
            return slots_[0].data;
        }
    }
    // The last slot is the least recently used or an emptied one. If its dirty data cannot be
    // written, the fetch fails and the slot keeps its block.
    Slot& victim = slots_[blockCount_ - 1];
    if (!WriteBack(victim)) return nullptr;
    victim.blockOffset = int64_t(blockOffset);
    // Zeroing first gives a short read at the stream's end a zero tail instead of bytes from the
    // evicted block.
    std::memset(victim.data, 0, blockSize_);
    DWORD got = 0;
    if (!Below()->Read(victim.data, DWORD(blockOffset), blockSize_, &got)) {
        // A block that starts at or past the end beneath is new: it stays zero.
        DWORD belowSize = 0;
        if (!Below()->GetSize(&belowSize) || blockOffset < belowSize) {
            // The slot's old contents are already gone, so it is marked empty lest a later lookup
            // find a block that was never read.
            victim.blockOffset = -1;
            return nullptr;
        }
    }
    MoveToFront(blockCount_ - 1);
    if (markDirty) slots_[0].dirty = 1;
    return slots_[0].data;
}

bool IOAlignUnit::TransferBelow(BYTE* buffer, uint64_t offset, uint64_t length, bool write) {
    // With directTransfer_ the loop runs once for the full length; otherwise it makes one call per
    // block.
    uint64_t step = directTransfer_ ? length : blockSize_;
    for (uint64_t done = 0; done < length; done += step) {
        DWORD piece = DWORD(std::min(step, length - done));
        bool ok = write ? Below()->Write(buffer + done, DWORD(offset + done), piece)
                        : Below()->Read(buffer + done, DWORD(offset + done), piece, nullptr);
        if (!ok) return false;
    }
    return true;
}

bool IOAlignUnit::Read(void* buffer, DWORD offset, DWORD count, DWORD* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (buffer == nullptr || offset < origin_ || offset >= size_) return false;
    // Without bytesRead the caller could not learn of a short read, so a range past the end is
    // refused instead of clipped.
    if (bytesRead == nullptr && uint64_t(offset) + count > size_) return false;
    uint64_t n = std::min<uint64_t>(count, size_ - offset);
    BYTE* out = static_cast<BYTE*>(buffer);
    uint64_t pos = offset;
    uint64_t end = pos + n;
    // With origin 0 and block size 512, 1500 bytes at offset 100 split into 412 from the first
    // block, 1024 directly and 64 from the last. An aligned start skips this part, and a short
    // aligned read goes to the last part alone.
    if (pos != BlockStart(pos) && pos < end) {
        uint64_t start = BlockStart(pos);
        uint64_t piece = std::min(end, start + blockSize_) - pos;
        BYTE* data = FetchBlock(start, false);
        if (data == nullptr) return false;
        std::memcpy(out, data + (pos - start), piece);
        out += piece;
        pos += piece;
    }
    uint64_t whole = (end - pos) / blockSize_ * blockSize_;
    if (whole > 0) {
        for (DWORD i = 0; i < blockCount_; ++i) {
            int64_t b = slots_[i].blockOffset;
            // The direct read bypasses the cache, so newer bytes held in dirty slots must reach
            // the unit beneath first.
            if (b >= int64_t(pos) && b < int64_t(pos + whole) && !WriteBack(slots_[i])) return false;
        }
        if (!TransferBelow(out, pos, whole, false)) return false;
        out += whole;
        pos += whole;
    }
    if (pos < end) {
        BYTE* data = FetchBlock(pos, false);
        if (data == nullptr) return false;
        std::memcpy(out, data, end - pos);
    }
    if (bytesRead) *bytesRead = DWORD(n);
    return true;
}

bool IOAlignUnit::Write(const void* buffer, DWORD offset, DWORD count) {
    if (buffer == nullptr || offset < origin_) return false;
    uint64_t end = uint64_t(offset) + count;
    if (end > 0xFFFFFFFF) return false;
    // The size grows before any block is touched, because WriteBack cuts at size_ and a later
    // fetch in this call may evict the block just filled.
    if (end > size_) size_ = DWORD(end);
    const BYTE* in = static_cast<const BYTE*>(buffer);
    uint64_t pos = offset;
    if (pos != BlockStart(pos) && pos < end) {
        uint64_t start = BlockStart(pos);
        uint64_t piece = std::min(end, start + blockSize_) - pos;
        BYTE* data = FetchBlock(start, true);
        if (data == nullptr) return false;
        std::memcpy(data + (pos - start), in, piece);
        in += piece;
        pos += piece;
    }
    uint64_t whole = (end - pos) / blockSize_ * blockSize_;
    if (whole > 0) {
        // Backwards, so that moving a slot to the end never skips one.
        for (DWORD i = blockCount_; i-- > 0;) {
            int64_t b = slots_[i].blockOffset;
            if (b >= int64_t(pos) && b < int64_t(pos + whole)) {
                // The new data replaces these blocks entirely, so their old contents are dropped
                // unwritten; a dirty copy left here could later overwrite the new bytes. Emptied
                // slots go to the back to be reused first.
                slots_[i].blockOffset = -1;
                slots_[i].dirty = 0;
                MoveToBack(i);
            }
        }
        if (!TransferBelow(const_cast<BYTE*>(in), pos, whole, true)) return false;
        in += whole;
        pos += whole;
    }
    if (pos < end) {
        BYTE* data = FetchBlock(pos, true);
        if (data == nullptr) return false;
        std::memcpy(data, in, end - pos);
    }
    return true;
}

bool IOAlignUnit::Flush() {
    DWORD order[256];
    DWORD* indices = blockCount_ <= 256 ? order
                                        : static_cast<DWORD*>(MemoryAllocPlain(blockCount_ * 4));
    if (indices == nullptr) return false;
    for (DWORD i = 0; i < blockCount_; ++i) indices[i] = i;
    // Sorting indices gives writes in ascending offset order while the slots keep their recency
    // order.
    std::sort(indices, indices + blockCount_,
              [this](DWORD a, DWORD b) { return slots_[a].blockOffset < slots_[b].blockOffset; });
    bool ok = true;
    // WriteBack stands before ok so that one failure does not keep the remaining slots from being
    // written.
    for (DWORD i = 0; i < blockCount_; ++i) ok = WriteBack(slots_[indices[i]]) && ok;
    if (indices != order) MemoryFreePlain(indices);
    return ok;
}

bool IOAlignUnit::GetSize(DWORD* size) {
    if (size) *size = size_;
    return true;
}

bool IOAlignUnit::SetSize(DWORD size) {
    for (DWORD i = 0; i < blockCount_; ++i) {
        Slot& slot = slots_[i];
        if (slot.blockOffset < 0) continue;
        if (slot.blockOffset >= int64_t(size)) {
            slot.blockOffset = -1;
            slot.dirty = 0;
        } else if (uint64_t(slot.blockOffset) + blockSize_ > size) {
            // Bytes past the new end are cleared so that they do not reappear if the stream grows
            // again. With size 700, the block at 512 keeps 188 bytes and zeroes 324.
            DWORD keep = DWORD(size - slot.blockOffset);
            std::memset(slot.data + keep, 0, blockSize_ - keep);
        }
    }
    size_ = size;
    return Below()->SetSize(size);
}

HANDLE IOAlignUnit::GetHandle() { return Below()->GetHandle(); }
