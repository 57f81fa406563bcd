// A stream cipher over another unit: bytes read are XORed with the RC4 key
// stream, bytes written are XORed before they go down. The key stream does not
// follow the offset: the unit reads or writes one stream once, in order.
#pragma once

#include "Win32/WinTypes.h"
#include "runtime/archive/IOUnit/IOUnit.h"

struct IOARC4UnitParams {
    const BYTE* key;
    DWORD keyLength;
    DWORD writeBufferSize;
};

class IOARC4Unit;

// None when below is missing or the key is empty. Takes over the caller's
// reference to below, also on failure.
IOARC4Unit* IOARC4UnitCreate(const IOARC4UnitParams& params, IOUnit* below);

class IOARC4Unit final : public IOUnit {
public:
    IOARC4Unit(const IOARC4UnitParams& params, IOUnit* below, BYTE* writeBuffer);

    void Destroy() override;
    bool Read(void* buffer, DWORD offset, DWORD count, DWORD* bytesRead) override;
    bool Write(const void* buffer, DWORD offset, DWORD count) override;
    bool Flush() override;
    bool GetSize(DWORD* size) override;
    bool SetSize(DWORD size) override;
    HANDLE GetHandle() override { return 0; }

private:
    void Apply(BYTE* bytes, DWORD count);
    BYTE NextByte();

    BYTE state_[256];
    BYTE i_ = 0;
    BYTE j_ = 0;
    DWORD writeBufferSize_;
    BYTE* writeBuffer_;
};
