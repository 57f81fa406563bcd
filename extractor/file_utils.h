// File-system helpers of the launcher. Paths are NUL-terminated UTF-8 with "/"
// as the only separator. Nothing here raises or prints: every operation
// reports by its result, and callers decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// An open directory stream (OpenDir .. CloseDir).
struct DirScan;

// The current entry of a scan; `name` is owned by the scan and valid until
// its next step.
struct DirEntry {
    const char* name = nullptr;
    bool is_directory = false;  // only when the listing says so; links are not followed
};

bool OpenDir(const char* path, DirScan** scan);
bool NextDirEntry(DirScan* scan, DirEntry* entry);  // skips "." and ".."; false at the end
void CloseDir(DirScan* scan);                       // null is accepted

// One whole-file mapping. An all-zero record maps nothing.
struct memmap_t {
    FILE* stream = nullptr;
    size_t length = 0;
    void* address = nullptr;
};

FILE* fopen_utf8(const char* path, const char* mode);
// Maps the whole regular file behind the stream, shared, with the protection
// of its access mode. Null for an empty file or anything not a regular file.
void* file_open_memmap(FILE* stream, memmap_t* map);
void file_close_memmap(memmap_t* map);

bool file_exists(const char* path);
uint64_t file_size(const char* path);  // 0 when the path cannot be examined
bool is_file(const char* path);
bool is_directory(const char* path);
bool file_delete(const char* path);
bool file_chmod(const char* path, uint16_t mode);
bool file_move(const char* source, const char* destination, bool overwrite);

bool make_directory(const char* path, bool recursive);  // true also when something exists there
bool directory_delete(const char* path);                // a symbolic link is removed as a link
bool get_user_temp_dir(std::string& out);               // ends with "/"
bool get_user_cache_dir(std::string& out);              // ends with "/"
bool get_temp_dir(const char* base, const char* prefix, const char* suffix, std::string& out);
bool get_temp_file(const char* base, const char* prefix, const char* suffix, std::string& out);
bool get_current_directory(std::string& out);

bool is_absolute_path(const char* path);
bool get_absolute_path(std::string& path);  // rewritten in place; unchanged on failure
void file_dirname(const char* path, std::string& out);
void file_basename(const char* path, std::string& out);
bool file_extension(const char* path, std::string& out);  // from the first "." of the last component
void file_remove_extension(const char* path, std::string& out);
