/*
 * Converts the launcher's options between the fixed-size stored record and the struct. Both
 * directions use the same offsets and copy field by field, so the stored layout does not depend on
 * the compiler's padding. Parsing makes its checks before the first write, so a rejected record
 * leaves the caller's options untouched; serializing checks nothing and writes the version it is
 * given.
 */
#include "extractor/extraction_options.h"

#include <cstring>
#include <stdexcept>

#include "platform/common/ByteOrder.h"

namespace {

constexpr size_t kUuidOffset = 0x004;
constexpr size_t kNameOffset = 0x014;
// The name ends here: 0x014 + 1024 = 0x414. Five flags and three reserved bytes then reach 0x41C,
// which is 1052.
constexpr size_t kFlagsOffset = 0x414;

}  // namespace

std::string extraction_options::bundle_name() const {
    return std::string(name, strnlen(name, sizeof name));
}

void parse_extraction_options(const void* data, size_t size, extraction_options& options) {
    if (!data) throw std::runtime_error("No extraction options");
    // The exact size keeps every fixed-offset read below inside the data.
    if (size != EXTRACTION_OPTIONS_SIZE) throw std::runtime_error("Invalid extraction options size");
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (ReadLE32(bytes) != EXTRACTION_OPTIONS_VERSION) throw std::runtime_error("Invalid extraction options version");
    options.version = ReadLE32(bytes);
    memcpy(options.uuid, bytes + kUuidOffset, sizeof options.uuid);
    memcpy(options.name, bytes + kNameOffset, sizeof options.name);
    const uint8_t* flags = bytes + kFlagsOffset;
    // Flag bytes are kept as stored, not reduced to 0 or 1, so a 2 is written back as 2.
    options.extract_beside_executable = flags[0];
    options.remove_executable = flags[1];
    options.replace_existing = flags[2];
    options.launch = flags[3];
    options.request_admin = flags[4];
    memcpy(options.reserved, flags + 5, sizeof options.reserved);
}

std::string serialize_extraction_options(const extraction_options& options) {
    std::string record(EXTRACTION_OPTIONS_SIZE, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(record.data());
    // Lowest byte first on any machine: version 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(options.version >> (8 * i));
    memcpy(bytes + kUuidOffset, options.uuid, sizeof options.uuid);
    memcpy(bytes + kNameOffset, options.name, sizeof options.name);
    uint8_t* flags = bytes + kFlagsOffset;
    flags[0] = options.extract_beside_executable;
    flags[1] = options.remove_executable;
    flags[2] = options.replace_existing;
    flags[3] = options.launch;
    flags[4] = options.request_admin;
    memcpy(flags + 5, options.reserved, sizeof options.reserved);
    return record;
}
