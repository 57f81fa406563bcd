// Checks the unpacker makes before it writes anything: names as the archive
// stores them, and how many threads the descriptors allowed to the process
// can carry.
#pragma once

#include <cstddef>

// Whether every name in the archive's central directory is free of control
// characters (bytes below 0x20, and 0x7F). The zip library hands out a NUL
// inside a name as a blank, so the stored bytes are read here. False too
// when the directory cannot be walked.
bool zip_names_are_plain(const void* data, size_t size);

// At most `wanted` threads, fewer when the descriptors the process may still
// open would not carry each thread's few open files; at least 1.
unsigned zip_threads_for_descriptors(unsigned wanted);
