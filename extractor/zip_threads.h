// How many threads the unpacking may start: each holds a few descriptors,
// and the process may open only so many.
#pragma once

// At most `wanted` threads, fewer when the descriptors the process may still
// open would not carry each thread's few open files; at least 1.
unsigned zip_threads_for_descriptors(unsigned wanted);
