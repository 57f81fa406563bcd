// Packing a file tree into a zip file, for the tools that build installers
// and the tests; the extractor itself only unpacks.
#pragma once

#include <string>

// Writes a zip file holding `source` (a file, or a folder's files) under
// `entry_name`: one deflated entry per file, "/" separators, no folder
// entries, the files' modification times and Unix modes, names in UTF-8
// (flagged as such when they are not plain ASCII).
// `progress`, when given, hears the share of the writing done (0 to 1);
// `cancelled`, when given, is asked as it goes and stops the writing with
// true; `reason`, when given, receives why it failed (a path and the
// system's text).
typedef void (*zip_write_progress)(double done, void* context);
bool zip_archive_write(const char* zip_path, const char* entry_name, const char* source,
                       zip_write_progress progress = nullptr, void* context = nullptr,
                       bool (*cancelled)() = nullptr, std::string* reason = nullptr);
