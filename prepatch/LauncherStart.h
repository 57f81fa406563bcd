// Starts the title's new launcher after checking it.
#pragma once

// True when the candidate passed the launcher checks and its start was
// initiated. `launchArguments` may be null (the main flow always passes null).
bool TryStartLauncher(const char* path, const char* launchArguments);
