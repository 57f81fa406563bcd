// Library shutdown of the archive module: the read thread, then every file
// and archive still open (each reported as a leak), then the module state.
#include "runtime/LeakReport.h"
#include "runtime/archive/ArchiveInternal.h"
#include "runtime/archive/ReadThread.h"

namespace {

// Takes each record still in the list out under its lock, reports it as a
// leak under tag and the record's own text, and destroys it.
template <typename T>
void DestroyLeftOpen(CRITICAL_SECTION* lock, IntrusiveList<T>* list, const char* tag, const char* (*text)(T*),
                     void (*destroy)(T*)) {
    for (;;) {
        EnterCriticalSection(lock);
        T* record = list->PopFront();
        LeaveCriticalSection(lock);
        if (record == nullptr) return;
        LeakReport(tag, text(record));
        destroy(record);
    }
}

const char* FileName(ArchiveFile* file) { return file->name; }
const char* ArchivePath(Archive* archive) { return archive->path; }

}  // namespace

void ArchiveShutdown() {
    ArchiveModule* module = ArchiveModuleGet();
    if (module == nullptr) return;
    // A read thread or reader that did not let go may still touch every
    // record: they stay (the process is ending), and nothing is freed.
    if (!ReadThreadStop()) return;
    DestroyLeftOpen(&module->fileListLock, &module->files, "HKFILE", FileName, ArchiveFileDestroy);
    DestroyLeftOpen(&module->archiveListLock, &module->archives, "HKARCHIVE", ArchivePath, ArchiveDestroy);
    ArchiveModuleDrop();
}

bool ArchiveShutdownLeftRunning() { return ArchiveModuleGet() != nullptr; }
