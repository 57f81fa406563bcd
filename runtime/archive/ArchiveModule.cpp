// Module state, reference counting of archive records and the path helpers.
#include <mutex>

#include "Win32/Files.h"
#include "Win32/Modules.h"
#include "Win32/Paths.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/String.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/IOUnit/IOUnit.h"

namespace {
// Guards the pointer only; what the state holds is covered by its own critical sections.
std::mutex gModuleMutex;  // creation and teardown of the state
ArchiveModule* gModule = nullptr;
}  // namespace

ArchiveModule* ArchiveModuleGet() {
    std::lock_guard<std::mutex> guard(gModuleMutex);
    return gModule;
}

// Creation runs under the mutex, so two first callers get the same state. The zero fill leaves the
// preferred locale and platform at 0, the neutral values of a lookup.
ArchiveModule* ArchiveModuleEnsure() {
    std::lock_guard<std::mutex> guard(gModuleMutex);
    if (gModule == nullptr) {
        auto* module = static_cast<ArchiveModule*>(
            MemoryAlloc(sizeof(ArchiveModule), "ArchiveModule", REPORT_LINE_TAG, MEM_ZEROFILL));
        InitializeCriticalSection(&module->settingsLock);
        InitializeCriticalSection(&module->fileListLock);
        InitializeCriticalSection(&module->archiveListLock);
        InitializeCriticalSection(&module->requestLock);
        // Published only after the four locks are initialized.
        gModule = module;
    }
    return gModule;
}

// Pointers handed out by ArchiveModuleGet are not counted, so no thread may still use the state or
// hold one of its locks here.
void ArchiveModuleDrop() {
    std::lock_guard<std::mutex> guard(gModuleMutex);
    if (gModule == nullptr) return;
    DeleteCriticalSection(&gModule->settingsLock);
    DeleteCriticalSection(&gModule->fileListLock);
    DeleteCriticalSection(&gModule->archiveListLock);
    DeleteCriticalSection(&gModule->requestLock);
    MemoryFree(gModule, "ArchiveModule", REPORT_LINE_TAG, 0);
    gModule = nullptr;
}

bool ArchiveInList(ArchiveModule* module, Archive* archive) {
    if (module == nullptr || archive == nullptr) return false;
    return module->archives.Contains(archive);
}

void ArchiveReleaseReference(Archive* archive) {
    if (archive == nullptr) return;
    ArchiveModule* module = ArchiveModuleGet();
    bool last;
    if (module != nullptr) {
        EnterCriticalSection(&module->archiveListLock);
        // The outcome is taken inside the lock: once it is released, another holder may drop the
        // last reference and free the record.
        last = --archive->refCount == 0;
        LeaveCriticalSection(&module->archiveListLock);
    } else {
        // With the module state gone there is no list lock left to take.
        last = --archive->refCount == 0;
    }
    if (last) ArchiveDestroy(archive);
}

void ArchiveRelease(HKARCHIVE archive) { ArchiveReleaseReference(archive); }

// Frees the record and what it owns without unlinking it. It must therefore be out of the search
// list, or not yet in it, as when ArchiveOpen fails halfway.
void ArchiveDestroy(Archive* archive) {
    UnitRelease(archive->unit);
    MemoryFreePlain(archive->spareSector);
    MemoryFreePlain(archive->hashTable);
    MemoryFreePlain(archive->blocks);
    ArchiveNameIndexFree(archive);
    DeleteCriticalSection(&archive->objectLock);
    DeleteCriticalSection(&archive->ioLock);
    MemoryFree(archive, "HKARCHIVE", REPORT_LINE_TAG, 0);
}

void ArchiveReportDamage(Archive* archive, DWORD code) {
    // The record's own path text is the report's source, so each archive is
    // reported once.
    ErrorReport(code, archive->path, REPORT_LINE_ARCHIVE, nullptr, 0, 1);
}

// With no archive open a name can only be on disk, hence the disk scope; otherwise 0, which makes
// ArchiveLookup skip its disk test.
DWORD ArchiveDefaultScope() {
    ArchiveModule* module = ArchiveModuleGet();
    if (module == nullptr) return ARCHIVE_SCOPE_DISK;
    EnterCriticalSection(&module->archiveListLock);
    bool none = module->archives.Empty();
    LeaveCriticalSection(&module->archiveListLock);
    return none ? ARCHIVE_SCOPE_DISK : 0;
}

bool ArchiveAppFolder(char* out, DWORD size) {
    char module[ARCHIVE_PATH_SIZE];
    out[0] = 0;
    if (GetModuleFileName(0, module, sizeof(module)) == 0) {
        return CurrentDirectoryPath(size, out) != 0;
    }
    char* cut = StringFindLastChar(module, '\\');
    char* slash = StringFindLastChar(module, '/');
    // The later of the two separators wins, so a path mixing both is still cut right before the
    // file name.
    if (slash != nullptr && (cut == nullptr || slash > cut)) cut = slash;
    if (cut == nullptr) return CurrentDirectoryPath(size, out) != 0;
    cut[1] = 0;
    // A copy that fills the buffer to its last character counts as cut off and fails.
    return StringCopy(out, module, size) + 1 < size;
}

bool ArchivePathIsAbsolute(const char* path) {
    // A POSIX path that starts at the root is absolute on this platform too.
    if (path[0] == '\\' || path[0] == '/') return true;
    // These marks count anywhere in the path: "C:\data" is absolute, "data\a" is not.
    return StringFindSubstring(path, ":\\") != nullptr || StringFindSubstring(path, "\\\\") != nullptr;
}
