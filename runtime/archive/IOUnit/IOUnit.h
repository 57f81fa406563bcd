// Stream units: reference-counted objects offering positioned reads and writes
// on a byte stream, usually forwarding to the unit beneath. The archive reader
// never touches files directly; it reads through a stack of these.
#pragma once

#include "Win32/WinTypes.h"

class IOUnit {
public:
    // Takes over the caller's reference to below (may be null for a bottom unit).
    explicit IOUnit(IOUnit* below) : below_(below) {}
    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

    // The table of operations, in slot order.
    virtual void Destroy() {}                 // releases what the unit owns
    virtual void DestroyAndFree();            // Destroy, then frees the unit
    virtual bool Read(void* buffer, DWORD offset, DWORD count, DWORD* bytesRead) = 0;
    virtual bool Write(const void* buffer, DWORD offset, DWORD count) = 0;
    virtual bool Flush() = 0;
    virtual bool GetSize(DWORD* size) = 0;
    virtual bool SetSize(DWORD size) = 0;
    virtual HANDLE GetHandle() = 0;

    IOUnit* Below() const { return below_; }
    void AddRef() { ++refCount_; }
    int32_t RefCount() const { return refCount_; }

protected:
    virtual ~IOUnit() = default;

private:
    friend void UnitRelease(IOUnit* unit);
    IOUnit* below_;
    int32_t refCount_ = 1;
};

// Drops one reference; the last one destroys the unit and then releases the
// unit beneath it, so that a unit can still write back to it while it goes.
void UnitRelease(IOUnit* unit);
