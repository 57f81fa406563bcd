// The launcher's options record, stored in its own image as the section
// "__ARCHIVE","__options" beside the zip archive in "__ARCHIVE","__data".
//
//   0x000  u32 LE   version                    must be 1
//   0x004  16       uuid                       UUID of the carried bundle's executable
//   0x014  1024     name                       bundle name without ".app", NUL-padded
//   0x414  1        extract_beside_executable  else a per-user cache folder
//   0x415  1        remove_executable          delete the launcher after the run
//   0x416  1        replace_existing           else move to "name (N).app"
//   0x417  1        launch                     start the bundle
//   0x418  1        request_admin              restart with rights if needed
//   0x419  3        reserved                   zero
// A flag counts as set when its byte is non-zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t EXTRACTION_OPTIONS_SIZE = 1052;
inline constexpr uint32_t EXTRACTION_OPTIONS_VERSION = 1;
inline constexpr size_t EXTRACTION_OPTIONS_NAME_SIZE = 1024;
inline constexpr const char* ARCHIVE_SEGMENT = "__ARCHIVE";
inline constexpr const char* ARCHIVE_DATA_SECTION = "__data";
inline constexpr const char* ARCHIVE_OPTIONS_SECTION = "__options";

struct extraction_options {
    uint32_t version = EXTRACTION_OPTIONS_VERSION;
    uint8_t uuid[16] = {};
    char name[EXTRACTION_OPTIONS_NAME_SIZE] = {};
    uint8_t extract_beside_executable = 0;
    uint8_t remove_executable = 0;
    uint8_t replace_existing = 0;
    uint8_t launch = 1;
    uint8_t request_admin = 0;
    uint8_t reserved[3] = {};

    // `name` up to its first NUL, at most all 1024 bytes.
    std::string bundle_name() const;
};

// Reads a stored record over `options`. Throws std::runtime_error with
// "No extraction options" (null data), "Invalid extraction options size" or
// "Invalid extraction options version", in that order of checks.
void parse_extraction_options(const void* data, size_t size, extraction_options& options);

// The 1052 bytes of the record.
std::string serialize_extraction_options(const extraction_options& options);
