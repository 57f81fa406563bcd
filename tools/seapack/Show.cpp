/*
 * Reads back what an installer carries and prints it to standard output. show_extractor first
 * makes sure that the file has a payload section, then prints the program's own UUID, the options
 * record and the list of zip entries. read_payload_section finds a section through the loader's
 * lookup and returns its bytes; it and uuid_text also serve the --check run. Each part is printed
 * as soon as it is read, so an error in a later part comes after the earlier lines.
 */
#include <uuid/uuid.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "extractor/extraction_options.h"
#include "extractor/macho_utils.h"
#include "platform/loader/Loader.h"
#include "tools/seapack/Seapack.h"

std::string uuid_text(const unsigned char uuid[16]) {
    // 36 characters of UUID text and the closing zero.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

std::string read_payload_section(const std::string& path, const char* section) {
    uint64_t offset = 0, size = 0;
    if (!LoaderFindFileSection(path.c_str(), ARCHIVE_SEGMENT, section, &offset, &size))
        throw SeapackError(path + ": no section " + ARCHIVE_SEGMENT + "," + section);
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    in.seekg(std::streamoff(offset));
    // A failed seek or a short read both end here, since either sets the stream's fail state.
    // Callers therefore get the whole section or an exception, never a part of it.
    if (!in.read(bytes.data(), std::streamsize(size))) throw SeapackError(path + ": cannot read");
    return bytes;
}

namespace {

const char* yes_no(uint8_t flag) { return flag ? "yes" : "no"; }

void print_options(const extraction_options& options) {
    printf("options:\n");
    printf("  version: %u\n", options.version);
    printf("  bundle uuid: %s\n", uuid_text(options.uuid).c_str());
    printf("  name: %s\n", options.bundle_name().c_str());
    printf("  extract_beside_executable: %s\n", yes_no(options.extract_beside_executable));
    printf("  remove_executable: %s\n", yes_no(options.remove_executable));
    printf("  replace_existing: %s\n", yes_no(options.replace_existing));
    printf("  launch: %s\n", yes_no(options.launch));
    printf("  request_admin: %s\n", yes_no(options.request_admin));
}

void print_entries(const std::string& path, const std::string& archive_bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    // Opened without ZIP_CHECKCONS, unlike in check_payload, and no entry is read. An archive with
    // damaged contents can still be listed.
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        if (source) zip_source_free(source);
        throw SeapackError(path + ": the archive section is no readable zip archive");
    }
    zip_int64_t count = zip_get_num_entries(archive, 0);
    printf("archive: %zu bytes, %lld entries\n", archive_bytes.size(), static_cast<long long>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        // size is the unpacked size. name points into the archive's memory, so it is printed
        // before the archive is discarded.
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) == 0)
            printf("  %10llu  %s\n", static_cast<unsigned long long>(st.size), st.name);
    }
    zip_discard(archive);
}

}  // namespace

void show_extractor(const std::string& path) {
    uint8_t own[16];
    require_installer(path);
    printf("extractor: %s\n", path.c_str());
    // The program's own UUID, which differs from the bundle UUID in the options. The line is left
    // out when the file has no such ID.
    if (get_uuid_executable(path.c_str(), own)) printf("uuid: %s\n", uuid_text(own).c_str());
    std::string record = read_payload_section(path, ARCHIVE_OPTIONS_SECTION);
    extraction_options options;
    parse_extraction_options(record.data(), record.size(), options);
    print_options(options);
    print_entries(path, read_payload_section(path, ARCHIVE_DATA_SECTION));
}
