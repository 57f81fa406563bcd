// What `kvx create` puts into an archive: the files of a folder, or the lines
// of a manifest, with archive-wide settings and per-file flags.
//
// Manifest lines (fields split at blanks; "double quotes" keep blanks):
//   # comment
//   set KEY=VALUE...            archive-wide settings, as the --KEY=VALUE options
//   file SOURCE [NAME] [OPTION...]  SOURCE relative to the manifest's folder;
//                                   NAME (without "=") defaults to SOURCE with backslashes
//   delete NAME [locale=N] [platform=N]  a deletion marker for NAME
// Per-file options: compress=none|zlib|huffman|adpcm-mono|adpcm-stereo|implode,
// mask=0xNN, encipher, key-adjusted, single-unit, locale=N, platform=N,
// (archive-wide: sector-shift=N, header-offset=N (a multiple of 512), hash-size=N,
// attributes=crc32,time,md5|none, names=on|off),
// huffman-type=N, adpcm-shift=N, implode-literal=N, implode-dict=N, zlib-level=N.
#pragma once

#include <string>
#include <vector>

#include "tools/kvx/KvxWriter.h"

// Applies one setting (without its leading "--") to the archive options or the
// per-file defaults. False with error for an unknown key or a bad value.
bool KvxApplyOption(const std::string& option, KvxOptions& archive, KvxEntry& defaults,
                    std::string* error);

// Every regular file below folder, named by its relative path with backslashes;
// the files are read only when the archive is written. A file whose name
// differs from an earlier one only in letter case cannot be told apart in an
// archive; it is left out and named in skipped. The file leaveOut names (the
// archive being made) is left out too.
bool KvxEntriesFromFolder(const std::string& folder, const KvxEntry& defaults, std::vector<KvxEntry>& entries,
                          std::vector<std::string>* skipped, std::string* error, const std::string& leaveOut = "");

bool KvxEntriesFromManifest(const std::string& manifest, KvxOptions& archive, const KvxEntry& defaults,
                            std::vector<KvxEntry>& entries, std::string* error);

// Splits a manifest line into fields.
std::vector<std::string> KvxSplitFields(const std::string& line);
