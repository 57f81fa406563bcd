// Interrupts of tools that make temporary files: SIGINT, SIGTERM and SIGHUP
// are noted, the work stops at its next check and removes what it made, and
// the process then ends by the same signal (status 130, 143 or 129 to a
// shell). A second signal ends it at once, after removing the one temporary
// file named with ToolSetTemporary.
#pragma once

#include <string>

void ToolCatchInterrupts();

// The signal that arrived, or 0.
int ToolInterruptSignal();
inline bool ToolInterrupted() { return ToolInterruptSignal() != 0; }

// The temporary file being written (empty: none), for the second signal.
void ToolSetTemporary(const std::string& path);

// Ends the process by the signal that arrived; returns when none did.
void ToolEndIfInterrupted();
