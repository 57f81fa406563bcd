/*
 * Builds an installer by adding a zip payload and an options record, as two sections, to a copy of
 * an extractor program. pack_extractor checks all the inputs before it creates anything, then does
 * its work in a temporary folder beside the output. There the zip is written or copied, given
 * extra resources if asked, and joined to the program by objcopy. The result gets a fresh UUID and
 * is renamed over the output as the last step, so a failure before that leaves the old output
 * alone. Errors travel as SeapackError, and WorkFolder's destructor removes the temporary files on
 * either way out.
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
#include "platform/common/SystemCalls.h"
#include "tools/common/ZipWriter.h"
#include "platform/loader/Loader.h"
#include "tools/common/Interrupts.h"
#include "tools/common/Progress.h"
#include "tools/seapack/Seapack.h"

extern char** environ;

namespace {

// The base name without ".app" of a bundle path without trailing "/".
std::string bundle_name(const std::string& bundle) {
    std::string base;
    file_basename(bundle.c_str(), base);
    // The extension is compared without regard to case, and a bare ".app" is refused because no
    // name would be left.
    if (base.size() <= 4 || strcasecmp(base.c_str() + base.size() - 4, ".app") != 0)
        throw SeapackError(bundle + ": not a bundle named NAME.app", kSeapackBadInput);
    base.resize(base.size() - 4);
    // The limit is ">=" so that a name is always shorter than EXTRACTION_OPTIONS_NAME_SIZE.
    // make_options copies the name without a length test of its own and relies on this.
    if (base.size() >= EXTRACTION_OPTIONS_NAME_SIZE)
        throw SeapackError(bundle + ": the bundle's name is too long", kSeapackBadInput);
    return base;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw SeapackError("cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so each round goes on from done. An interrupted
        // call is simply repeated.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // close can change errno, so the write's error is kept first. close's own result counts too,
    // because some file systems report a failed write only there.
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (done != bytes.size() || !closed)
        throw SeapackError("cannot write " + path + ": " + strerror(done != bytes.size() ? saved : errno));
}

// Opening with ZIP_CHECKCONS makes libzip compare the archive's headers with each other. Entry
// data is not read here.
void check_zip(const std::string& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) throw SeapackError(path + ": not a readable zip archive", kSeapackBadInput);
    zip_discard(archive);
}

// The last line a program wrote, without its end.
std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // For "a\nb" the break is at 1 and the result is "b". Text without a break is returned whole.
    size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

// Runs a program with arguments (no shell) and waits; true on exit status 0.
// Its standard error goes to *said. An interrupt ends it and throws.
bool run_program(const std::vector<std::string>& args, std::string* said) {
    std::vector<char*> argv;
    // argv only points into args, so args must stay unchanged until the program has been started.
    // posix_spawn does not write to the strings, which makes the const_cast harmless.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int channel[2];
    // Both ends close on exec, so the child keeps only the copy that adddup2 makes as its standard
    // error.
    if (pipe2(channel, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDERR_FILENO);
    pid_t pid = 0;
    // Returns an error number instead of setting errno, which is why strerror gets spawned below.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must not hold the write end, or the pipe would never report its end.
    close(channel[1]);
    if (spawned != 0) {
        close(channel[0]);
        *said = strerror(spawned);
        return false;
    }
    // A blocking read would hold up the loop while the child is silent, and an interrupt would go
    // unnoticed.
    fcntl(channel[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    // Each round empties the pipe, asks whether the child has ended and passes on an interrupt.
    // Emptying it matters, since a child that writes into a full pipe would wait forever.
    for (;;) {
        char chunk[4096];
        ssize_t n = 0;
        while ((n = read(channel[0], chunk, sizeof chunk)) > 0) said->append(chunk, size_t(n));
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        // The loop does not leave here: it keeps waiting until the child has ended, so no process
        // is left behind using the work folder.
        if (ToolInterrupted()) kill(pid, SIGTERM);
        usleep(20000);
    }
    close(channel[0]);
    if (ToolInterrupted()) throw SeapackError("interrupted");
    // A child ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The UUID is the bundle's build ID, not the one the finished installer gets for itself.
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
    if (!is_file(program.c_str())) throw SeapackError(program + ": no such extractor program", kSeapackBadInput);
    // pack_extractor puts a fresh UUID into the copy of this program at the end, so a program
    // without one is refused before any work is done.
    if (!get_uuid_executable(program.c_str(), uuid))
        throw SeapackError(program + ": the extractor has no 16-byte build ID to carry its UUID", kSeapackBadInput);
    // One of the two sections is enough to refuse the program, since objcopy would otherwise add a
    // second section of the same name.
    for (const char* section : {ARCHIVE_DATA_SECTION, ARCHIVE_OPTIONS_SECTION})
        if (LoaderFindFileSection(program.c_str(), ARCHIVE_SEGMENT, section, &offset, &size))
            throw SeapackError(program + ": the extractor already carries a payload", kSeapackBadInput);
}

// A relative path that begins with "-" would reach objcopy as an option.
std::string as_operand(const std::string& path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

// sizes is a reference, so the list must outlive the progress object. total is its sum, kept so
// that it need not be added up at each report.
struct PackProgress {
    ProgressLine line;
    const std::vector<uint64_t>& sizes;
    uint64_t total;
};

uint64_t total_of(const std::vector<uint64_t>& sizes) {
    uint64_t total = 0;
    for (uint64_t size : sizes) total += size;
    return total;
}

// libzip reports the share of the archive written; the files done are those
// whose bytes lie wholly behind it.
void report_packing(double done, void* context) {
    // With sizes 100, 300 and 600 and done = 0.5, bytes is 500. The sums 100 and 400 fit but 1000
    // does not, so two files are shown as done. The count is right only if sizes has the order in
    // which the files are packed.
    auto* progress = static_cast<PackProgress*>(context);
    const uint64_t bytes = uint64_t(done * double(progress->total));
    uint64_t files = 0, sum = 0;
    while (files < progress->sizes.size() && sum + progress->sizes[files] <= bytes) sum += progress->sizes[files++];
    progress->line.Set(files, bytes);
}

// The work folder beside the output, so that the result is renamed into place.
class WorkFolder {
public:
    // The folder lies beside the output because rename cannot cross file systems. If mkdtemp
    // fails, the constructor throws, the destructor does not run and there is nothing to delete.
    explicit WorkFolder(const std::string& output) {
        std::string folder;
        file_dirname(output.c_str(), folder);
        std::string pattern = folder + "/.seapack-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw SeapackError("cannot write in " + folder + ": " + strerror(errno));
        path_ = buffer.data();
    }
    ~WorkFolder() { directory_delete(path_.c_str()); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// An empty file is a success with empty text; *ok is false only when the file cannot be opened or
// a read fails.
std::string read_bytes(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *ok = in.is_open() && !in.bad();
    return text;
}

// The anchors file, read whole; bad input unless it holds a PEM certificate.
std::string read_trust_anchors(const std::string& path) {
    bool ok = false;
    std::string text = read_bytes(path, &ok);
    if (!ok) throw SeapackError(path + ": cannot read the trust anchors", kSeapackBadInput);
    // Text that passes is never empty, so pack_extractor can take an empty string to mean that no
    // anchors were asked for.
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw SeapackError(path + ": no PEM certificate in the trust anchors", kSeapackBadInput);
    return text;
}

// A revocation list, read whole; bad input unless it looks like one (PEM, or DER's outer SEQUENCE).
std::string read_revocation_list(const std::string& path) {
    bool ok = false;
    std::string bytes = read_bytes(path, &ok);
    if (!ok) throw SeapackError(path + ": cannot read the revocation list", kSeapackBadInput);
    // The empty test comes first because bytes[0] is read next. For DER only this first byte is
    // looked at.
    if (bytes.find("-----BEGIN X509 CRL-----") == std::string::npos && (bytes.empty() || bytes[0] != '\x30'))
        throw SeapackError(path + ": not a revocation list", kSeapackBadInput);
    return bytes;
}

// Puts a file into the payload as <name>.app/Contents/Resources/<resource> (mode 0644).
void add_resource(const std::string& zip_path, const std::string& name, const std::string& resource,
                  const std::string& anchors) {
    int error = 0;
    zip_t* archive = zip_open(zip_path.c_str(), 0, &error);
    if (!archive) throw SeapackError(zip_path + ": cannot add " + resource);
    const std::string entry = name + ".app/Contents/Resources/" + resource;
    // libzip borrows the bytes and reads them in zip_close, so anchors must live until then.
    zip_source_t* data = zip_source_buffer(archive, anchors.data(), anchors.size(), 0);
    // An entry of the same name is replaced, not doubled. The archive takes over the source only
    // on success, hence the free on the next line.
    zip_int64_t index = data ? zip_file_add(archive, entry.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (index < 0 && data) zip_source_free(data);
    // Unix modes sit in the upper 16 bits of the attributes: S_IFREG | 0644 is 0x81A4, stored as
    // 0x81A40000.
    bool ok = index >= 0 &&
              zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                               zip_uint32_t(S_IFREG | 0644) << 16) == 0;
    if (!ok) {
        zip_discard(archive);
        throw SeapackError(zip_path + ": cannot add " + resource);
    }
    // The archive is written here, so a full disk shows up now. A failed zip_close leaves it open,
    // and it has to be discarded.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw SeapackError(zip_path + ": cannot add " + resource);
    }
}

}  // namespace

void pack_extractor(const PackRequest& request) {
    uint8_t fresh[16];
    // A folder named with a trailing "/" (as shells complete it) has no
    // extension for the bundle lookup.
    std::string bundle = request.bundle;
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    std::string name = bundle_name(bundle);
    BundleContents contents = check_bundle(bundle, request.output);
    check_extractor(request.extractor);
    if (!request.ready_zip.empty()) check_zip(request.ready_zip);
    const std::string anchors = request.trust_anchors.empty() ? "" : read_trust_anchors(request.trust_anchors);
    std::vector<std::string> lists;
    for (const std::string& list : request.revocation_lists) lists.push_back(read_revocation_list(list));

    // Created only after every input has passed, so refused input leaves no trace beside the
    // output.
    WorkFolder work(request.output);
    std::string zip_path = request.ready_zip, options_path = work.file("options"), result = work.file("result");
    if (zip_path.empty()) {
        zip_path = work.file("payload.zip");
        // The progress object refers to contents.file_sizes, which check_bundle filled and which
        // stays unchanged until packing ends.
        PackProgress progress{ProgressLine("seapack", contents.file_sizes.size(), total_of(contents.file_sizes),
                                           request.quiet),
                              contents.file_sizes, total_of(contents.file_sizes)};
        std::string reason;
        if (!zip_archive_write(zip_path.c_str(), (name + ".app").c_str(), bundle.c_str(), report_packing, &progress,
                               ToolInterrupted, &reason))
            throw SeapackError("cannot pack " + bundle + ": " + (reason.empty() ? "the zip writer failed" : reason));
        progress.line.Finish();
        check_zip(zip_path);
    }
    if (!anchors.empty() || !lists.empty()) {
        // add_resource changes the zip in place, so a zip that the caller supplied is copied into
        // the work folder first. A freshly packed one is there already.
        if (zip_path == request.ready_zip) {
            zip_path = work.file("payload.zip");
            bool ok = false;
            std::string ready = read_bytes(request.ready_zip, &ok);
            if (!ok) throw SeapackError(request.ready_zip + ": cannot read");
            write_bytes(zip_path, ready);
        }
        if (!anchors.empty()) add_resource(zip_path, name, "TrustAnchors.pem", anchors);
        for (size_t i = 0; i < lists.size(); ++i) {
            // "lists/ca.crl" has its last "/" at 5, so the base is "ca.crl". Without a "/" the
            // search gives npos, and npos + 1 wraps to 0, which takes the whole name.
            std::string base = request.revocation_lists[i].substr(request.revocation_lists[i].find_last_of('/') + 1);
            add_resource(zip_path, name, "RevocationLists/" + base, lists[i]);
        }
    }
    write_bytes(options_path, serialize_extraction_options(make_options(request, name, contents.uuid)));

    std::string data = std::string(ARCHIVE_SEGMENT) + "," + ARCHIVE_DATA_SECTION;
    std::string options = std::string(ARCHIVE_SEGMENT) + "," + ARCHIVE_OPTIONS_SECTION;
    std::string said;
    // objcopy writes to result and leaves the extractor program as it was. The arguments go to it
    // as a list, so spaces in paths need no quoting.
    if (!run_program({"objcopy", "--add-section", data + "=" + zip_path, "--add-section", options + "=" + options_path,
                      as_operand(request.extractor), result},
                     &said))
        throw SeapackError("cannot write " + request.output + ": objcopy could not add the payload sections" +
                           (said.empty() ? "" : ": " + last_line(said)));
    // The copy still has the extractor's UUID at this point. A new one makes each result distinct,
    // even when the same bundle is packed twice.
    uuid_generate(fresh);
    if (!set_uuid_executable(result.c_str(), fresh)) throw SeapackError(result + ": cannot give the result its UUID");
    // The mode is set before the rename, so the output is executable from the moment it appears.
    // rename replaces an existing output in one step.
    if (chmod(result.c_str(), 0755) != 0 || platform_sys::rename(result.c_str(), request.output.c_str()) != 0)
        throw SeapackError("cannot write " + request.output + ": " + strerror(errno));
}
