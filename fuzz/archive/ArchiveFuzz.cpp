// Fuzz target: any bytes as a kvx archive file, opened in each of the reader's
// three ways (on the caller's thread, through the read thread, through the
// enciphered and cached unit stack), and every file that "(names)" lists read
// in steps, at an offset with a completion record, and loaded whole.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Win32/Events.h"
#include "Win32/Handles.h"
#include "fuzz/support/FuzzSandbox.h"
#include "runtime/archive/Archive.h"

namespace {

// What one input may make the harness read; the reader's own bounds are what
// is tested, not the harness's patience.
constexpr DWORD kMaxNames = 16;
constexpr DWORD kMaxNameLength = 259;
constexpr DWORD kMaxReadPerFile = 1u << 18;
constexpr size_t kMaxInput = 1u << 20;

const BYTE kKey[] = {'f', 'u', 'z', 'z', 'k', 'e', 'y'};

std::string g_path;

std::vector<std::string> ListedNames(HKARCHIVE archive) {
    std::vector<std::string> names = {"(names)", "(attributes)", "config.txt"};
    void* buffer = nullptr;
    DWORD size = 0;
    if (!ArchiveFileLoadFrom(archive, "(names)", &buffer, &size, 0, 0, nullptr)) return names;
    std::string current;
    const char* text = static_cast<const char*>(buffer);
    for (DWORD i = 0; i <= size && names.size() < kMaxNames; ++i) {
        char c = i < size ? text[i] : '\n';
        if (c != '\n' && c != '\r') {
            if (current.size() < kMaxNameLength) current += c;
            continue;
        }
        if (!current.empty()) names.push_back(current);
        current.clear();
    }
    ArchiveFileUnload(buffer);
    return names;
}

// Small steps first (read-ahead and sector buffer), then large ones.
void ReadInSteps(HKFILE file, DWORD size) {
    static const DWORD kSteps[] = {1, 3, 17, 4096, 65536};
    std::vector<BYTE> buffer(65536);
    DWORD done = 0;
    for (DWORD step : kSteps) {
        if (done >= size || done >= kMaxReadPerFile) return;
        DWORD got = 0;
        if (!ArchiveFileRead(file, buffer.data(), step, &got, nullptr)) return;
        done += got;
    }
    while (done < size && done < kMaxReadPerFile) {
        DWORD got = 0;
        if (!ArchiveFileRead(file, buffer.data(), DWORD(buffer.size()), &got, nullptr) || got == 0) return;
        done += got;
    }
}

void ReadWithCompletion(HKFILE file, DWORD size) {
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (event == 0) return;
    BYTE buffer[600];
    OVERLAPPED completion;
    std::memset(&completion, 0, sizeof completion);
    completion.Offset = size / 2;
    completion.hEvent = event;
    if (ArchiveFileRead(file, buffer, sizeof buffer, nullptr, &completion)) WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
}

void ReadFile(HKARCHIVE archive, const std::string& name) {
    HKFILE file = nullptr;
    if (ArchiveFileOpenIn(archive, name.c_str(), 0, &file)) {
        DWORD size = ArchiveFileGetSize(file, nullptr);
        ReadInSteps(file, size);
        ReadWithCompletion(file, size);
        ArchiveFileClose(file);
    }
    HKFILE probe = nullptr;
    if (!ArchiveFileOpenIn(archive, name.c_str(), 0, &probe)) return;
    DWORD size = ArchiveFileGetSize(probe, nullptr);
    ArchiveFileClose(probe);
    if (size > kMaxReadPerFile) return;
    void* buffer = nullptr;
    if (ArchiveFileLoadFrom(archive, name.c_str(), &buffer, nullptr, 1, 0, nullptr)) ArchiveFileUnload(buffer);
}

void OpenAndReadAll(DWORD flags) {
    HKARCHIVE archive = nullptr;
    const bool enciphered = flags & ARCHIVE_OPEN_ENCIPHERED;
    if (!ArchiveOpen(g_path.c_str(), 0, flags, &archive, enciphered ? kKey : nullptr, enciphered ? sizeof kKey : 0))
        return;
    for (const std::string& name : ListedNames(archive)) ReadFile(archive, name);
    ArchiveClose(archive);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzz::SandboxRoot() + "/input.kvx";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput || !fuzz::WriteWholeFile(g_path, data, size)) return 0;
    OpenAndReadAll(0);
    OpenAndReadAll(ARCHIVE_OPEN_READ_THREAD);
    OpenAndReadAll(ARCHIVE_OPEN_ENCIPHERED | ARCHIVE_OPEN_READ_THREAD);
    return 0;
}
