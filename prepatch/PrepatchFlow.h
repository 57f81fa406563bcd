// The whole pre-patch sequence of VantrellPrepatch, run once on the main thread.
#pragma once

// Returns the process exit status: 0 once a launcher was started, -1 after a
// fatal alert.
int PrepatchMain();
