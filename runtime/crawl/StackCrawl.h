// Stack crawls for error reports: the frames of every thread of the process,
// innermost first, with the enclosing function's demangled name and offset
// where the loaded images' symbol tables know it. Addresses are 64-bit.
#pragma once

#include <cstdint>

#include "Win32/WinTypes.h"
#include "platform/mach/MachThreads.h"

// Frames collected for one thread at most.
inline constexpr DWORD STACK_CRAWL_MAX_FRAMES = 256;

// One block per thread, in the order the system lists them:
//   "Thread %d %s\n" (label "(Current)" for the calling thread), then one
//   "%3d 0x%08llx %s\n" per frame (at most maxFramesPerThread), then "\n\n\n".
// The text is cut to bufferSize - 1 characters and always terminated (an
// empty text when the threads cannot be listed). Returns the number of frames
// listed for the last thread.
DWORD StackCrawlAllThreads(char* buffer, DWORD bufferSize, DWORD maxFramesPerThread);

// The program counters of a thread (MACH_PORT_NULL: the calling thread, whose
// list begins with this call's caller), innermost first. *frameCount gives the
// room on entry and the number stored on return. Another thread must be
// suspended; when its registers cannot be read it has no frames.
void ThreadBacktrace(thread_act_t thread, DWORD* frameCount, uint64_t addresses[]);

// "NAME + OFFSET" of the function that holds the address, demangled when the
// demangler tool answers, or "<unknown>" outside every loaded segment and
// where no symbol is known. Bounded by textSize.
void SymbolizeAddress(uint64_t address, char* text, DWORD textSize);
