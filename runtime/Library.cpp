#include "runtime/Library.h"

#include <atomic>

#include "Win32/Layer.h"
#include "platform/alerts/Events.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/decompress/Compression.h"

namespace {

// Each step runs once per process, also when a program calls one itself
// before the exit handler does.
std::atomic<bool> gStarted{false};
std::atomic<bool> gShutDown{false};

}  // namespace

void LibraryStartup() {
    if (gStarted.exchange(true)) return;
    NSCursorUnhide();
    FlushEvents(everyEvent, 0);
    MemoryBindAllocator();
    LayerStartup();
}

void LibraryShutdown() {
    if (gShutDown.exchange(true)) return;
    FatalAlertsSuppress(TRUE);
    CompressionShutdown();
    ArchiveShutdown();
    // Readers the archive shutdown could not wait out still use the layer's events and locks.
    if (ArchiveShutdownLeftRunning()) return;
    LayerShutdown();
}
