// Packing a file tree into a zip file and unpacking a zip archive held in
// memory.
#pragma once

#include <cstddef>

// Writes a zip file holding `source` (a file, or a folder's files) under
// `entry_name`: one deflated entry per file, "/" separators, no folder
// entries, the files' modification times and Unix modes, names in UTF-8
// (flagged as such when they are not plain ASCII).
// `progress`, when given, hears the share of the writing done (0 to 1).
typedef void (*zip_write_progress)(double done, void* context);
bool zip_archive_write(const char* zip_path, const char* entry_name, const char* source,
                       zip_write_progress progress = nullptr, void* context = nullptr);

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
