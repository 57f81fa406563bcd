// seapack: builds an extractor that carries one bundle, and shows what an
// extractor carries.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Exit statuses: bad input (what the caller gave cannot be packed) and a
// failure while doing the work.
constexpr int kSeapackBadInput = 2;
constexpr int kSeapackFailed = 1;

// A failure reported as one line "seapack: <message>".
struct SeapackError : std::runtime_error {
    explicit SeapackError(const std::string& message, int exit_status = kSeapackFailed)
        : std::runtime_error(message), status(exit_status) {}
    int status;
};

struct PackRequest {
    std::string bundle;     // PATH.app
    std::string ready_zip;  // used as the payload instead of packing the bundle
    std::string extractor;  // the program the result is made from
    std::string output;
    std::string trust_anchors;  // PEM file carried as the bundle's Contents/Resources/TrustAnchors.pem
    std::vector<std::string> revocation_lists;  // carried in Contents/Resources/RevocationLists/
    bool launch = true;
    bool remove_executable = true;
    bool replace_existing = true;
    bool beside_executable = true;
    bool request_admin = false;
    bool quiet = false;  // no progress line
    std::string check;   // --check: the installer to check instead
};

// What check_bundle found in a bundle that can be packed.
struct BundleContents {
    std::string executable;           // the main executable's path
    uint8_t uuid[16] = {};            // its build ID
    std::vector<uint64_t> file_sizes;  // every file, in the order they are packed
};

// Throws (bad input) for a bundle without Contents/Info.plist or without an
// executable that has a 16-byte build ID, a symbolic link that points outside
// the bundle (or to a folder, or nowhere), a file that is neither a file nor a
// folder, and an output path inside the bundle.
BundleContents check_bundle(const std::string& bundle, const std::string& output);

// Writes request.output, or throws and leaves it as it was.
void pack_extractor(const PackRequest& request);

// Prints the options record and the archive's entries of an extractor.
void show_extractor(const std::string& path);

// Throws for a path that is no installer (no file, or no payload sections).
void require_installer(const std::string& path);

// Checks the options record, every payload entry's CRC-32 and, when the bundle
// is signed, its signature; prints one line for each and throws naming what
// failed.
void check_installer(const std::string& path);

// The contents of section "__ARCHIVE",<section> of an ELF file; throws without.
std::string read_payload_section(const std::string& path, const char* section);

std::string uuid_text(const unsigned char uuid[16]);
