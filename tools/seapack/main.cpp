#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/file_utils.h"
#include "platform/loader/Loader.h"
#include "tools/common/ToolInfo.h"
#include "tools/seapack/Seapack.h"

namespace {

const char kUsage[] =
    "usage: seapack --bundle PATH.app [--zip READY.zip] [--no-launch] [--keep-executable] [--keep-existing]\n"
    "               [--cache-folder] [--request-admin] [--extractor PROGRAM] [--trust-anchors PEM] [--crl FILE]... [--quiet] -o OUT\n"
    "       seapack --show EXTRACTOR\n"
    "       seapack --help | --version\n"
    "Builds an extractor program that carries the bundle and unpacks and starts it.\n"
    "  --zip READY.zip    carry this zip of the bundle instead of packing the bundle\n"
    "  --no-launch        unpack only, do not start the bundle\n"
    "  --keep-executable  the extractor does not delete itself after the run\n"
    "  --keep-existing    keep another build found at the destination; use a numbered name\n"
    "  --cache-folder     unpack into the user's cache folder instead of beside the extractor\n"
    "  --request-admin    ask for administrator rights when the destination is not writable\n"
    "  --extractor PATH   the extractor program to start from (default: the installed one)\n"
    "  --trust-anchors PEM  carry these certificates as the bundle's code-signing trust anchors\n"
    "                     (Contents/Resources/TrustAnchors.pem), replacing any it has\n"
    "  --crl FILE         carry this revocation list (PEM or DER) in Contents/Resources/RevocationLists/\n"
    "  --quiet            no progress line\n"
    "  --show EXTRACTOR   print the options and the archive entries an extractor carries\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

// The extractor installed with seapack (bin/../lib/<package>/), else one
// beside it, else the one this build made.
std::string default_extractor() {
    char path[4096];
    uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) == 0) {
        std::string folder;
        file_dirname(path, folder);
        for (const std::string& candidate : {folder + "/" + SEAPACK_INSTALLED_EXTRACTOR, folder + "/extractor"})
            if (is_file(candidate.c_str())) return candidate;
    }
    return SEAPACK_BUILT_EXTRACTOR;
}

// Fills the request from the arguments; false for anything unexpected.
bool parse(const std::vector<std::string>& args, PackRequest& request, std::string& show) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        if (a == "--bundle" || a == "--zip" || a == "--extractor" || a == "-o" || a == "--show" || a == "--trust-anchors") {
            std::string& into = a == "--bundle" ? request.bundle : a == "--zip" ? request.ready_zip
                              : a == "--extractor" ? request.extractor : a == "-o" ? request.output
                              : a == "--trust-anchors" ? request.trust_anchors : show;
            if (!value(into)) return false;
        } else if (a == "--crl") {
            if (!value(request.revocation_lists.emplace_back()) || request.revocation_lists.back().empty()) return false;
        } else if (a == "--no-launch") request.launch = false;
        else if (a == "--keep-executable") request.remove_executable = false;
        else if (a == "--keep-existing") request.replace_existing = false;
        else if (a == "--cache-folder") request.beside_executable = false;
        else if (a == "--request-admin") request.request_admin = true;
        else if (a == "--quiet" || a == "-q") request.quiet = true;
        else return false;
    }
    if (!show.empty()) return args.size() == 2 || (args.size() == 3 && request.quiet);
    return !request.bundle.empty() && !request.output.empty();
}

}  // namespace

int main(int argc, char** argv) {
    PackRequest request;
    std::string show;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (ToolAnswersInfo("seapack", kUsage, args)) return 0;
    if (!parse(args, request, show)) return usage();
    try {
        if (!show.empty()) {
            show_extractor(show);
        } else {
            if (request.extractor.empty()) request.extractor = default_extractor();
            pack_extractor(request);
        }
    } catch (const SeapackError& e) {
        fprintf(stderr, "seapack: %s\n", e.what());
        return e.status;
    } catch (const std::exception& e) {
        fprintf(stderr, "seapack: %s\n", e.what());
        return kSeapackFailed;
    }
    return 0;
}
