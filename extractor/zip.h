// Unpacking a zip archive held in memory.
#pragma once

#include <cstddef>

// Unpacks every entry of the archive below `output` (which must exist). Names
// that are absolute, contain "..", "\" or empty components, make a path
// "<output>/<name>" longer than 1023 bytes, symbolic links, duplicates and
// names that clash with another entry's folders are refused before anything
// is written; a damaged entry stops the unpacking. Files get
// mode 0777 less the file-creation mask and their entry's modification time.
// Files written before a failure stay. Entries are written on as many
// threads as the cores allow (fewer for small archives), each with its own
// handle over the same bytes; the result is that of a one-thread unpacking.
bool zip_archive_extract(const void* data, size_t size, const char* output);
// The same on at most `threads` threads (0: as many as the cores allow).
bool zip_archive_extract(const void* data, size_t size, const char* output, unsigned threads);
