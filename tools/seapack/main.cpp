/*
 * Turns the command line into one of three runs: showing an installer, checking one or packing a
 * bundle. ToolParseArguments hands each option to apply, which stores it in a PackRequest or in
 * show, and check_request then refuses combinations that make no sense. Only after that does main
 * start the work, inside a try block that turns exceptions into one line on standard error and an
 * exit status. Interrupts are caught for the length of the run, so that temporary files are
 * removed before the process ends.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/file_utils.h"
#include "platform/loader/Loader.h"
#include "tools/common/Interrupts.h"
#include "tools/common/ToolOptions.h"
#include "tools/seapack/Seapack.h"

namespace {

// Options are described here, listed in kOptions and handled in apply; a new one needs all three.
const char kUsage[] =
    "usage: seapack --bundle PATH.app [OPTION...] -o OUT\n"
    "       seapack --show EXTRACTOR\n"
    "       seapack --check INSTALLER\n"
    "       seapack --help | --version\n"
    "Builds an extractor program that carries the bundle and unpacks and starts it.\n"
    "Options take their value as --opt=VALUE or --opt VALUE.\n"
    "  -o, --output=OUT         the program to write\n"
    "      --zip=READY.zip      carry this zip of the bundle instead of packing the bundle\n"
    "      --no-launch          unpack only, do not start the bundle\n"
    "      --keep-executable    the extractor does not delete itself after the run\n"
    "      --keep-existing      keep another build found at the destination; use a numbered name\n"
    "      --cache-folder       unpack into the user's cache folder instead of beside the extractor\n"
    "      --request-admin      ask for administrator rights when the destination is not writable\n"
    "      --extractor=PROGRAM  the extractor program to start from (default: the installed one)\n"
    "      --trust-anchors=PEM  carry these certificates as the bundle's code-signing trust anchors\n"
    "                           (Contents/Resources/TrustAnchors.pem), replacing any it has\n"
    "      --crl=FILE           carry this revocation list (PEM or DER) in the bundle's\n"
    "                           Contents/Resources/RevocationLists/ (may be repeated)\n"
    "  -q, --quiet              no progress line (it is shown only on a terminal)\n"
    "      --show=EXTRACTOR     print the options and the archive entries an extractor carries\n"
    "      --check=INSTALLER    check its options record, every payload entry's CRC-32 and, when\n"
    "                           the bundle is signed, its signature\n"
    "Exit status: 0 success, 1 the work failed, 2 bad arguments or input that cannot be packed.\n";

// The extractor installed with seapack (bin/../lib/<package>/), else one
// beside it, else the one this build made.
std::string default_extractor() {
    char path[4096];
    uint32_t size = sizeof path;
    // Returns nonzero when the path does not fit the buffer, and the search then falls through to
    // the built extractor.
    if (_NSGetExecutablePath(path, &size) == 0) {
        std::string folder;
        file_dirname(path, folder);
        // The first candidate that is a file wins, so an installed extractor goes before one
        // beside the program.
        for (const std::string& candidate : {folder + "/" + SEAPACK_INSTALLED_EXTRACTOR, folder + "/extractor"})
            if (is_file(candidate.c_str())) return candidate;
    }
    // Returned without a test that it exists; check_extractor makes that test and reports the
    // path.
    return SEAPACK_BUILT_EXTRACTOR;
}

// Each entry has the long name, the short letter or 0, and whether a value follows. A name without
// a branch in apply would be accepted and have no effect.
const std::vector<ToolOption> kOptions = {
    {"bundle", 0, true},          {"zip", 0, true},          {"extractor", 0, true},
    {"output", 'o', true},        {"show", 0, true},         {"no-launch", 0, false},
    {"keep-executable", 0, false}, {"keep-existing", 0, false}, {"cache-folder", 0, false},
    {"request-admin", 0, false},  {"quiet", 'q', false},      {"trust-anchors", 0, true},
    {"crl", 0, true},             {"check", 0, true}};

bool apply(const ToolOption& option, const char* value, PackRequest& request, std::string& show) {
    const std::string name = option.name;
    // Options that just store a string share one assignment through this pointer, and given twice,
    // the last value wins. For the others it stays null and the chain below decides; there, crl
    // collects its values instead of replacing them.
    std::string* into = name == "bundle" ? &request.bundle : name == "zip" ? &request.ready_zip
                      : name == "extractor" ? &request.extractor : name == "output" ? &request.output
                      : name == "show" ? &show : name == "check" ? &request.check
                      : name == "trust-anchors" ? &request.trust_anchors : nullptr;
    if (into) *into = value;
    else if (name == "crl") request.revocation_lists.push_back(value);
    else if (name == "no-launch") request.launch = false;
    else if (name == "keep-executable") request.remove_executable = false;
    else if (name == "keep-existing") request.replace_existing = false;
    else if (name == "cache-folder") request.beside_executable = false;
    else if (name == "request-admin") request.request_admin = true;
    else if (name == "quiet") request.quiet = true;
    return true;
}

// The usage error of what the options and operands ask, or empty.
std::string check_request(const PackRequest& request, const std::string& show, const std::vector<std::string>& operands) {
    if (!operands.empty()) return "unexpected operand '" + operands[0] + "'";
    // An empty string stands for "not given" throughout, so an option with an empty value counts
    // as absent.
    if (!show.empty() && !request.check.empty()) return "--show and --check are two runs";
    // Both runs only read an existing file, so a bundle or an output beside them is a usage error
    // and not silently ignored.
    if (!show.empty() || !request.check.empty())
        return request.bundle.empty() && request.output.empty() ? "" : "--show and --check take no other work";
    if (request.bundle.empty()) return "--bundle PATH.app is needed";
    if (request.output.empty()) return "-o OUT is needed";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    PackRequest request;
    std::string show;
    std::vector<std::string> operands;
    // Binds request and show by reference, so apply fills main's own variables while the arguments
    // are parsed.
    auto take = [&](const ToolOption& option, const char* value, std::string*) {
        return apply(option, value, request, show);
    };
    // A status of 0 or more means that the run is already over and is the exit status. A negative
    // one means that the work should go on.
    if (int status = ToolParseArguments({"seapack", kUsage, kOptions}, argc, argv, take, operands); status >= 0)
        return status;
    // A call without arguments gets the full usage text. Without this case check_request would
    // answer only that --bundle is needed.
    if (argc == 1) {
        fputs(kUsage, stderr);
        return kToolUsageStatus;
    }
    if (std::string problem = check_request(request, show, operands); !problem.empty())
        return ToolUsageError("seapack", problem);
    try {
        // Comes before any work, because the packer polls ToolInterrupted while it writes the zip
        // and while objcopy runs.
        ToolCatchInterrupts();
        if (!show.empty()) {
            show_extractor(show);
        } else if (!request.check.empty()) {
            check_installer(request.check);
        } else {
            // Looked up only for packing, as the other two runs need no extractor program.
            if (request.extractor.empty()) request.extractor = default_extractor();
            pack_extractor(request);
        }
    } catch (const SeapackError& e) {
        // By now the stack is unwound and WorkFolder has deleted its files, so the process can end
        // here. This handler must stay ahead of the std::exception one, which would also match and
        // lose e.status.
        ToolEndIfInterrupted();
        fprintf(stderr, "seapack: %s\n", e.what());
        return e.status;
    } catch (const std::exception& e) {
        // Reached by library exceptions such as std::bad_alloc, which carry no status of their
        // own.
        ToolEndIfInterrupted();
        fprintf(stderr, "seapack: %s\n", e.what());
        return kSeapackFailed;
    }
    // Covers an interrupt that arrived too late for the work to notice it.
    ToolEndIfInterrupted();
    return 0;
}
