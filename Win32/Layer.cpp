// Start-up and shutdown of the compatibility layer.
#include "Win32/Layer.h"

#include "Win32/Handles.h"
#include "Win32/Modules.h"
#include "Win32/Threads.h"

void LayerStartup() {
    ModuleTableStartup();
    ThreadRegistryStartup();
}

void LayerShutdown() {
    ThreadRegistryShutdown();
    ModuleTableShutdown();
    HandlePoolShutdown();
}
