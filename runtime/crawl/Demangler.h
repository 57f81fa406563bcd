// The demangler channel of the stack crawl: the platform's demangler tool,
// started once on a pseudo-terminal (so that it answers every line at once)
// and fed one symbol text per line.
#pragma once

#include "Win32/WinTypes.h"

namespace System_StackCrawl {

// Starts the tool at path on a new pseudo-terminal with echo and newline
// translation off; the descriptor of its terminal, or -1 when the tool does
// not exist or cannot be started.
int CreatePseudoTTY(const char* path);
// Writes the whole text; FALSE (with a message on standard output) when not
// every byte could be written within the answer time.
BOOL WriteLine(int descriptor, const char* text);
// Reads one line into buffer without its newline, then ends the text with a
// newline and a terminator (also when the buffer filled first). FALSE (with a
// message on standard output) when the tool ends, fails or does not answer
// within the answer time.
BOOL ReadLine(int descriptor, char* buffer, DWORD size);

}  // namespace System_StackCrawl

// How long the tool may take for a line before it counts as hung.
inline constexpr int DEMANGLER_ANSWER_WAIT_MS = 500;
// After a hung tool is given up, no new one is started for this long, so that
// a crawl with a hanging tool still ends in well under a second.
inline constexpr int DEMANGLER_RESTART_HOLDOFF_MS = 2000;

// The demangled form of a text through the channel (started when needed).
// False, out untouched, when the channel is unavailable or failed; a failed
// channel is closed, its child reaped, and a new one started at the next call.
bool DemanglerTranslate(const char* text, char* out, DWORD size);

// The tool that the channel starts; "/usr/bin/c++filt" unless changed (tests
// point it elsewhere). Closes a running channel.
void DemanglerSetToolPath(const char* path);
