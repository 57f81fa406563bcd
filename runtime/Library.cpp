#include "runtime/Library.h"

#include <atomic>
#include <cstdio>

#include "Win32/Layer.h"
#include "platform/alerts/Events.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/Preferences.h"
#include "runtime/String.h"
#include "runtime/archive/Archive.h"
#include "runtime/archive/decompress/Compression.h"

namespace {

// Read once, at the first report; leak reports come only from shutdown, so
// neither needs a lock.
int32_t gLeakReportSwitch = 0;
bool gLeakReportSwitchRead = false;

// Each step runs once per process, also when a program calls one itself
// before the exit handler does.
std::atomic<bool> gStarted{false};
std::atomic<bool> gShutDown{false};

bool LeakReportEnabled() {
    if (!gLeakReportSwitchRead) {
        gLeakReportSwitchRead = true;
        int32_t value = 0;
        if (PrefReadNumber("Internal", "Debug Memory", 0, &value)) gLeakReportSwitch = value;
    }
    return gLeakReportSwitch != 0;
}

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

void LeakReport(const char* typeName, const char* detail) {
    if (!LeakReportEnabled()) return;
    if (!typeName) typeName = "";
    char description[256];
    if (detail && detail[0] != '\0') {
        StringFormat(description, sizeof description, "%s (%s)", typeName, detail);
    } else {
        StringFormat(description, sizeof description, "%s", typeName);
    }
    std::fprintf(stderr, "Korvex Error : handle never released -- %s\n", description);
    std::fflush(stderr);
}
