/*
 * Builds a self-extracting program by adding two sections, a zip archive and an options record, to
 * a copy of an extractor program. Bundle and extractor are checked first, before anything is
 * written. Intermediate files then go into a temporary folder next to the output, where objcopy
 * joins them and the copy gets a new UUID. The last step renames the finished copy over the
 * output, so a failure at any point throws SeapackError and leaves an earlier output untouched.
 */
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "extractor/extraction_options.h"
#include "extractor/file_utils.h"
#include "extractor/macho_utils.h"
#include "extractor/zip.h"
#include "platform/loader/Loader.h"
#include "tools/seapack/seapack.h"

extern char** environ;

namespace {

// The base name without ".app" of a bundle path without trailing "/".
std::string bundle_name(const std::string& bundle) {
    std::string base;
    file_basename(bundle.c_str(), base);
    // The comparison ignores case and a bare ".app" is refused: "Foo.APP" yields "Foo", which
    // pack_extractor then archives as "Foo.app".
    if (base.size() <= 4 || strcasecmp(base.c_str() + base.size() - 4, ".app") != 0)
        throw SeapackError(bundle + ": not a bundle named NAME.app");
    base.resize(base.size() - 4);
    // Using >= keeps the name at least one byte below the limit; make_options copies it with no
    // length check of its own and relies on this.
    if (base.size() >= EXTRACTION_OPTIONS_NAME_SIZE) throw SeapackError(bundle + ": the bundle's name is too long");
    return base;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one test covers all
    // three steps.
    if (!out.flush()) throw SeapackError(path + ": cannot write");
}

void check_zip(const std::string& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) throw SeapackError(path + ": not a readable zip archive");
    zip_discard(archive);
}

// Runs a program with arguments (no shell) and waits; true on exit status 0.
bool run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn; the array must end in a null
    // pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries instead of abandoning the child.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

extraction_options make_options(const PackRequest& request, const std::string& name, const uint8_t uuid[16]) {
    extraction_options options;
    memcpy(options.uuid, uuid, sizeof options.uuid);
    memcpy(options.name, name.data(), name.size());
    options.extract_beside_executable = request.beside_executable;
    options.remove_executable = request.remove_executable;
    options.replace_existing = request.replace_existing;
    options.launch = request.launch;
    options.request_admin = request.request_admin;
    return options;
}

void check_extractor(const std::string& program) {
    uint8_t uuid[16];
    uint64_t offset = 0, size = 0;
    if (!is_file(program.c_str())) throw SeapackError(program + ": no such extractor program");
    // The value read is not used; this only finds out early whether the extractor has a UUID,
    // since set_uuid_executable later replaces it in the copy.
    if (!get_uuid_executable(program.c_str(), uuid))
        throw SeapackError(program + ": the extractor has no 16-byte build ID to carry its UUID");
    for (const char* section : {ARCHIVE_DATA_SECTION, ARCHIVE_OPTIONS_SECTION})
        if (LoaderFindFileSection(program.c_str(), ARCHIVE_SEGMENT, section, &offset, &size))
            throw SeapackError(program + ": the extractor already carries a payload");
}

// The work folder beside the output, so that the result is renamed into place.
class WorkFolder {
public:
    explicit WorkFolder(const std::string& output) {
        std::string folder;
        file_dirname(output.c_str(), folder);
        std::string pattern = folder + "/.seapack-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated
        // buffer.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw SeapackError(folder + ": cannot write: " + strerror(errno));
        path_ = buffer.data();
    }
    // Also runs when pack_extractor throws, so partial files go with the folder.
    ~WorkFolder() { directory_delete(path_.c_str()); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace

void pack_extractor(const PackRequest& request) {
    uint8_t bundle_uuid[16], fresh[16];
    // A folder named with a trailing "/" (as shells complete it) has no
    // extension for the bundle lookup.
    std::string bundle = request.bundle;
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    if (!get_uuid_app(bundle.c_str(), bundle_uuid))
        throw SeapackError(bundle + ": the bundle's executable has no readable UUID");
    std::string name = bundle_name(bundle);
    check_extractor(request.extractor);

    WorkFolder work(request.output);
    std::string zip_path = request.ready_zip, options_path = work.file("options"), result = work.file("result");
    // With a ready zip the bundle is not packed, but it still supplies the UUID and name for the
    // options.
    if (zip_path.empty()) {
        zip_path = work.file("payload.zip");
        if (!zip_archive_write(zip_path.c_str(), (name + ".app").c_str(), bundle.c_str()))
            throw SeapackError(bundle + ": cannot pack the bundle");
    }
    check_zip(zip_path);
    write_bytes(options_path, serialize_extraction_options(make_options(request, name, bundle_uuid)));

    std::string data = std::string(ARCHIVE_SEGMENT) + "," + ARCHIVE_DATA_SECTION;
    std::string options = std::string(ARCHIVE_SEGMENT) + "," + ARCHIVE_OPTIONS_SECTION;
    if (!run_program({"objcopy", "--add-section", data + "=" + zip_path, "--add-section", options + "=" + options_path,
                      request.extractor, result}))
        throw SeapackError("objcopy could not add the payload sections");
    // The bundle's UUID travels in the options, while the program itself gets a new one, so two
    // results from one extractor differ.
    uuid_generate(fresh);
    if (!set_uuid_executable(result.c_str(), fresh)) throw SeapackError(result + ": cannot give the result its UUID");
    // Permissions are set before the rename, so the output is executable from the moment it
    // appears.
    if (chmod(result.c_str(), 0755) != 0 || rename(result.c_str(), request.output.c_str()) != 0)
        throw SeapackError(request.output + ": " + strerror(errno));
}
