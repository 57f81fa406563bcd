#include "prepatch/LauncherStart.h"

// The launcher's code signature and signer organization are checked here
// before it is started. Until that check exists no candidate can pass it, so
// none is started and the flow ends with its "could not start" alert.
bool TryStartLauncher(const char* path, const char* launchArguments) {
    (void)path;
    (void)launchArguments;
    return false;
}
