// Library shutdown of the archive module: the read thread, then every file
// and archive still open (each reported as a leak), then the module state.
#include "runtime/LeakReport.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/ReadThread.h"

void ArchiveShutdown() {
    ArchiveModule* module = ArchiveModuleGet();
    if (module == nullptr) return;
    // A read thread or reader that did not let go may still touch every
    // record: they stay (the process is ending), and nothing is freed.
    if (!ReadThreadStop()) return;
    for (;;) {
        EnterCriticalSection(&module->fileListLock);
        ArchiveFile* file = module->files.PopFront();
        LeaveCriticalSection(&module->fileListLock);
        if (file == nullptr) break;
        LeakReport("HKFILE", file->name);
        ArchiveFileDestroy(file);
    }
    for (;;) {
        EnterCriticalSection(&module->archiveListLock);
        Archive* archive = module->archives.PopFront();
        LeaveCriticalSection(&module->archiveListLock);
        if (archive == nullptr) break;
        LeakReport("HKARCHIVE", archive->path);
        ArchiveDestroy(archive);
    }
    ArchiveModuleDrop();
}

bool ArchiveShutdownLeftRunning() { return ArchiveModuleGet() != nullptr; }
