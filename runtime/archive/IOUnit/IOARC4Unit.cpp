/*
 * Schedules the key into a 256-byte permutation and steps it once per key stream byte. Read
 * fetches from the unit beneath and then XORs in the caller's buffer, while Write XORs a private
 * copy, so the caller's data stays unchanged. Both advance the same state, so their order and
 * sizes decide which key bytes meet which data.
 */
#include "runtime/archive/IOUnit/IOARC4Unit.h"

#include <cstring>
#include <utility>
#include <new>

#include "runtime/Memory.h"

IOARC4Unit* IOARC4UnitCreate(const IOARC4UnitParams& params, IOUnit* below) {
    if (below == nullptr) return nullptr;
    BYTE* buffer = nullptr;
    void* memory = nullptr;
    // A refused key leaves both pointers null and shares the cleanup of a failed allocation.
    if (params.key != nullptr && params.keyLength > 0) {
        buffer = static_cast<BYTE*>(MemoryAllocPlain(params.writeBufferSize ? params.writeBufferSize : 1));
        memory = MemoryAllocPlain(sizeof(IOARC4Unit));
    }
    if (buffer == nullptr || memory == nullptr) {
        MemoryFreePlain(buffer);
        MemoryFreePlain(memory);
        UnitRelease(below);
        return nullptr;
    }
    return new (memory) IOARC4Unit(params, below, buffer);
}

IOARC4Unit::IOARC4Unit(const IOARC4UnitParams& params, IOUnit* below, BYTE* writeBuffer)
    : IOUnit(below), writeBufferSize_(params.writeBufferSize), writeBuffer_(writeBuffer) {
    for (int k = 0; k < 256; ++k) state_[k] = BYTE(k);
    BYTE j = 0;
    for (int k = 0; k < 256; ++k) {
        // The key repeats as often as needed; keyLength must not be zero here, which
        // IOARC4UnitCreate ensures.
        j = BYTE(j + state_[k] + params.key[k % params.keyLength]);
        std::swap(state_[k], state_[j]);
    }
}

void IOARC4Unit::Destroy() {
    MemoryFreePlain(writeBuffer_);
    writeBuffer_ = nullptr;
    std::memset(state_, 0, sizeof(state_));
    i_ = j_ = 0;
}

BYTE IOARC4Unit::NextByte() {
    i_ = BYTE(i_ + 1);
    j_ = BYTE(j_ + state_[i_]);
    std::swap(state_[i_], state_[j_]);
    return state_[BYTE(state_[i_] + state_[j_])];
}

// The key stream moves in steps of four bytes; a request that is not a
// multiple of four drops the rest of its last step.
void IOARC4Unit::Apply(BYTE* bytes, DWORD count) {
    // A count of 5 uses 8 key bytes. Reads of 5 and 3 therefore use 16 where one read of 8 uses 8,
    // so both sides must split the data alike.
    uint64_t stream = (uint64_t(count) + 3) / 4 * 4;
    for (uint64_t k = 0; k < stream; ++k) {
        BYTE b = NextByte();
        if (k < count) bytes[k] ^= b;
    }
}

bool IOARC4Unit::Read(void* buffer, DWORD offset, DWORD count, DWORD* bytesRead) {
    if (buffer == nullptr) return false;
    if (!Below()->Read(buffer, offset, count, bytesRead)) return false;
    // After a short read the key stream advances by the bytes that came, not those requested.
    Apply(static_cast<BYTE*>(buffer), bytesRead != nullptr ? *bytesRead : count);
    return true;
}

bool IOARC4Unit::Write(const void* buffer, DWORD offset, DWORD count) {
    if (buffer == nullptr || count > writeBufferSize_) return false;
    std::memcpy(writeBuffer_, buffer, count);
    Apply(writeBuffer_, count);
    return Below()->Write(writeBuffer_, offset, count);
}

bool IOARC4Unit::Flush() { return Below()->Flush(); }

bool IOARC4Unit::GetSize(DWORD* size) { return Below()->GetSize(size); }

bool IOARC4Unit::SetSize(DWORD size) { return Below()->SetSize(size); }
