// seapack --check: an installer's options record, every entry of its payload
// (read through, so that each CRC-32 is checked) and, when the bundle inside
// is signed, its signature.
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "extractor/extraction_options.h"
#include "extractor/file_utils.h"
#include "extractor/zip.h"
#include "platform/loader/Loader.h"
#include "platform/security/Security.h"
#include "tools/seapack/Seapack.h"

namespace {

// The failure of one part, or empty.
std::string check_options(const std::string& path, std::string* shown) {
    // Failures are returned as text, not thrown, so that check_installer can go on to the payload.
    // The wording put into *shown matters: check_installer cuts the bundle's name out of it.
    try {
        std::string record = read_payload_section(path, ARCHIVE_OPTIONS_SECTION);
        extraction_options options;
        parse_extraction_options(record.data(), record.size(), options);
        if (options.bundle_name().empty()) return "it names no bundle";
        *shown = "bundle " + options.bundle_name() + ".app, UUID " + uuid_text(options.uuid);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// libzip compares the CRC-32 when an entry has been read to its end, so the loop reads everything
// and drops the bytes. A mismatch shows up as a negative count.
std::string read_entry(zip_t* archive, zip_uint64_t index, const char* name) {
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) return std::string(name) + ": " + zip_strerror(archive);
    char buffer[65536];
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) {
    }
    // The message belongs to the open file and must be copied before zip_fclose.
    std::string problem = n < 0 ? std::string(name) + ": " + zip_file_strerror(file) : "";
    zip_fclose(file);
    return problem;
}

std::string check_payload(const std::string& zip_bytes, size_t* entries) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 means that libzip borrows the bytes, so zip_bytes must outlive the archive.
    zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    std::string problem = archive ? "" : std::string("not a readable zip archive: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!archive) {
        // An opened archive owns its source. When the open fails, the source still belongs to this
        // function.
        if (source) zip_source_free(source);
        return problem;
    }
    zip_int64_t count = zip_get_num_entries(archive, 0);
    *entries = size_t(count);
    // Stops at the first bad entry, so the problem names just that one.
    for (zip_int64_t i = 0; i < count && problem.empty(); ++i) {
        const char* name = zip_get_name(archive, zip_uint64_t(i), 0);
        problem = read_entry(archive, zip_uint64_t(i), name ? name : "?");
    }
    zip_discard(archive);
    return problem;
}

// The signature of the unpacked bundle: empty when valid, else why not;
// *shown says what was found.
std::string check_signature(const std::string& bundle, std::string* shown) {
    SecStaticCodeRef code = nullptr;
    OSStatus status = SecStaticCodeCreateWithFilePath(bundle.c_str(), kSecCSDefaultFlags, &code);
    if (status == errSecSuccess) status = SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, nullptr, nullptr);
    // The platform's own reason names the check that failed.
    const char* reason = code ? SecStaticCodeGetFailureReason(code) : nullptr;
    // Built for every status but returned only for a real failure. The reason is copied into a
    // string before code is released.
    const std::string problem =
        reason ? reason : "the signature could not be checked (status " + std::to_string(status) + ")";
    CFRelease(code);
    if (status == errSecSuccess) *shown = "valid, from a trusted chain";
    if (status == errSecCSUnsigned) *shown = "not signed";
    // A signature is optional, so an unsigned bundle passes and *shown says that it is not signed.
    return status == errSecSuccess || status == errSecCSUnsigned ? "" : problem;
}

// Unpacks the payload into a folder of its own and checks the bundle's signature.
std::string check_bundle_signature(const std::string& zip_bytes, const std::string& name,
                                   std::string* shown) {
    std::string pattern = std::string(getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                          "/seapack-check-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with a closing
    // zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return std::string("cannot unpack the bundle: ") + strerror(errno);
    const std::string work = buffer.data();
    // The name comes from the options record and must match the bundle folder in the zip, or the
    // signature check finds nothing at that path.
    std::string problem = zip_archive_extract(zip_bytes.data(), zip_bytes.size(), work.c_str())
                              ? check_signature(work + "/" + name + ".app", shown)
                              : "the bundle cannot be unpacked";
    // Runs whether or not unpacking worked, since a failed extraction can leave files behind.
    directory_delete(work.c_str());
    return problem;
}

// An empty problem means success, and shown is printed only then. For "signature" with shown "not
// signed" the line is "signature:", padding to 14 characters, a space and "ok (not signed)".
void say(const char* part, const std::string& problem, const std::string& shown) {
    printf("%-14s %s\n", (std::string(part) + ":").c_str(),
           problem.empty() ? ("ok" + (shown.empty() ? "" : " (" + shown + ")")).c_str() : ("FAILED: " + problem).c_str());
}

}  // namespace

void require_installer(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw SeapackError(path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) throw SeapackError(path + ": not a regular file");
    uint64_t offset = 0, size = 0;
    // Throws only when both sections are absent. A file with one of them passes, and a later read
    // reports the one it lacks.
    if (!LoaderFindFileSection(path.c_str(), ARCHIVE_SEGMENT, ARCHIVE_OPTIONS_SECTION, &offset, &size) &&
        !LoaderFindFileSection(path.c_str(), ARCHIVE_SEGMENT, ARCHIVE_DATA_SECTION, &offset, &size))
        throw SeapackError(path + ": not an installer (it carries no payload)");
}

void check_installer(const std::string& path) {
    require_installer(path);
    std::string shown, failed;
    std::string problem = check_options(path, &shown);
    say("options record", problem, shown);
    if (!problem.empty()) failed += failed.empty() ? "the options record" : ", the options record";
    // "bundle " is 7 characters long. In "bundle Foo.app, UUID ..." the text ".app, " is found at
    // 10, so 10 - 7 = 3 characters from index 7 give "Foo". A change to the text made in
    // check_options must be matched here.
    const std::string name = problem.empty() ? shown.substr(7, shown.find(".app, ") - 7) : "";
    std::string zip_bytes;
    size_t entries = 0;
    try {
        zip_bytes = read_payload_section(path, ARCHIVE_DATA_SECTION);
        problem = check_payload(zip_bytes, &entries);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    say("payload", problem, std::to_string(entries) + " entries, each CRC-32 checked");
    if (!problem.empty()) failed += failed.empty() ? "the payload" : ", the payload";
    // The signature check needs both the name from the record and a payload that can be read, so
    // it is left out when either part failed.
    if (failed.empty()) {
        shown.clear();
        problem = check_bundle_signature(zip_bytes, name, &shown);
        say("signature", problem, shown);
        if (!problem.empty()) failed = "the signature";
    }
    // Thrown last, so that the line for each part is printed first. With both early parts bad,
    // failed reads "the options record, the payload".
    if (!failed.empty()) throw SeapackError(path + ": " + failed + " failed the check");
}
