// The backtrace facility: the program counters of a stack, innermost first,
// found with the platform's unwinder from the unwind tables of every loaded
// image, so frames of code built without frame pointers (the C library's)
// are walked like any other.
#pragma once

#include <cstdint>

#include "platform/mach/MachThreads.h"

// Walks the stack of a stopped thread from its registers (thread_get_state).
// The first address is the interrupted instruction itself. Returns the number
// of addresses stored, at most maxFrames.
uint32_t BacktraceFromThreadState(const x86_thread_state64_t& state, uint64_t* addresses, uint32_t maxFrames);

// Walks the calling thread's own stack, beginning with this call's caller;
// signal frames are stepped through to the interrupted code.
uint32_t BacktraceCurrentThread(uint64_t* addresses, uint32_t maxFrames);
