// The bottom unit: a file opened through the compatibility layer's CreateFile.
#pragma once

#include "Win32/CriticalSection.h"
#include "Win32/WinTypes.h"
#include "runtime/archive/IOUnit/IOUnit.h"

struct IOFileUnitParams {
    const char* path;
    DWORD desiredAccess;
    DWORD shareMode;
    DWORD creationDisposition;
    DWORD flagsAndAttributes;
};

class IOFileUnit;

// None when flag is non-zero or the file cannot be opened (CreateFile's last
// error stands).
IOFileUnit* IOFileUnitCreate(const IOFileUnitParams& params, DWORD flag);

class IOFileUnit final : public IOUnit {
public:
    IOFileUnit(HANDLE file);

    void Destroy() override;
    bool Read(void* buffer, DWORD offset, DWORD count, DWORD* bytesRead) override;
    bool Write(const void* buffer, DWORD offset, DWORD count) override;
    bool Flush() override;
    bool GetSize(DWORD* size) override;
    bool SetSize(DWORD size) override;
    HANDLE GetHandle() override { return file_; }

    // How many times the file pointer was actually moved (diagnostics, tests).
    DWORD SeekCount() const { return seekCount_; }

private:
    bool Seek(DWORD offset);

    HANDLE file_;
    int64_t position_ = 0;  // cached file position; -1 = unknown
    DWORD seekCount_ = 0;
    CRITICAL_SECTION lock_;  // the cached position and the file mark are shared
};
