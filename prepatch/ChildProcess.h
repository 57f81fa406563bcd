// Starting system tools directly, with an argument list and no command shell,
// so that blanks, quotes and other shell characters in paths reach the tool
// unchanged.
#pragma once

// Starts argv[0] (an absolute path) with argv (null-terminated) and the
// current environment, and waits until it exits. True when it could be
// started; the exit status is not examined.
bool RunToolAndWait(const char* const argv[]);
// The same, for a caller that needs the tool's verdict: its exit status, or
// -1 when it could not be started or was ended by a signal.
int RunToolForExitStatus(const char* const argv[]);
