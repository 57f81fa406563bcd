// seapack: builds an extractor that carries one bundle, and shows what an
// extractor carries.
#pragma once

#include <stdexcept>
#include <string>

// A failure reported as one line "seapack: <message>".
struct SeapackError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PackRequest {
    std::string bundle;     // PATH.app
    std::string ready_zip;  // used as the payload instead of packing the bundle
    std::string extractor;  // the program the result is made from
    std::string output;
    bool launch = true;
    bool remove_executable = true;
    bool replace_existing = true;
    bool beside_executable = true;
    bool request_admin = false;
};

// Writes request.output, or throws and leaves it as it was.
void pack_extractor(const PackRequest& request);

// Prints the options record and the archive's entries of an extractor.
void show_extractor(const std::string& path);

// The contents of section "__ARCHIVE",<section> of an ELF file; throws without.
std::string read_payload_section(const std::string& path, const char* section);

std::string uuid_text(const unsigned char uuid[16]);
