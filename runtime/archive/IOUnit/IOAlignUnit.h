// A block cache over another unit: a fixed number of slots kept in
// most-recently-used order, dirty slots written back on eviction and flush,
// and whole-block ranges transferred straight to or from the unit beneath.
#pragma once

#include "Win32/WinTypes.h"
#include "runtime/archive/IOUnit/IOUnit.h"

struct IOAlignUnitParams {
    DWORD originOffset;  // taken modulo blockSize; offsets below it are refused
    DWORD blockSize;
    DWORD blockCount;
    BYTE directTransfer;  // whole-block ranges in one call instead of one per block
};

class IOAlignUnit;

// None when below is missing, its size cannot be read, or the parameters are
// zero. Takes over the caller's reference to below, also on failure.
IOAlignUnit* IOAlignUnitCreate(const IOAlignUnitParams& params, IOUnit* below);

class IOAlignUnit final : public IOUnit {
public:
    struct Slot {
        int64_t blockOffset;  // -1 = empty
        BYTE dirty;
        BYTE* data;
    };

    IOAlignUnit(const IOAlignUnitParams& params, IOUnit* below, DWORD size, BYTE* blocks,
                Slot* slots);

    void Destroy() override;
    bool Read(void* buffer, DWORD offset, DWORD count, DWORD* bytesRead) override;
    bool Write(const void* buffer, DWORD offset, DWORD count) override;
    bool Flush() override;
    bool GetSize(DWORD* size) override;
    bool SetSize(DWORD size) override;
    HANDLE GetHandle() override;

    // Slot i in most-recently-used order (0 = used last); for tests.
    const Slot& SlotAt(DWORD i) const { return slots_[i]; }

private:
    BYTE* FetchBlock(uint64_t blockOffset, bool markDirty);
    bool WriteBack(Slot& slot);
    void MoveToFront(DWORD index);
    void MoveToBack(DWORD index);
    bool TransferBelow(BYTE* buffer, uint64_t offset, uint64_t length, bool write);
    uint64_t BlockStart(uint64_t offset) const;

    DWORD origin_;
    DWORD blockSize_;
    DWORD blockCount_;
    BYTE directTransfer_;
    DWORD size_;  // current stream size
    BYTE* blocks_;
    Slot* slots_;
};
