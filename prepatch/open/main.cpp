// open: starts a bundle's CFBundleExecutable in a new session, with the
// arguments after "--args", and does not wait for it.
//
// With --signed-by the bundle is verified first by the platform's launch
// policy (the one the prepatch applies: a valid signature from a trusted
// chain whose leaf names that organization, letter case aside, in a bundle
// no other user can change), and the very file that was verified is started.
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/security/LaunchPolicy.h"
#include "platform/security/Security.h"
#include "platform/workspace/Workspace.h"

namespace {

const char kUsage[] = "usage: open [--signed-by ORGANIZATION] BUNDLE.app [--args ARGUMENT...]\n"
                      "       open --help | --version\n";

const char kHelp[] =
    "\n"
    "Starts Contents/MacOS/<CFBundleExecutable> of the bundle in a new session.\n"
    "--signed-by  start it only when its signature is valid, its chain trusted, its\n"
    "             signer organization is ORGANIZATION (letter case aside) and no\n"
    "             other user can change the bundle.\n"
    "Exit status: 0 started; 1 not started; 2 bad arguments.\n";

constexpr int kNotStarted = 1;
constexpr int kBadArguments = 2;

struct Request {
    std::string bundle;
    std::string organization;  // empty: no signature check
    std::vector<std::string> arguments;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "open: %s (see 'open --help')\n", message.c_str());
    return kBadArguments;
}

// Options end at the bundle: what follows "--args" belongs to the bundle's
// program. -1 to go on, else the exit status.
int Parse(int argc, char** argv, Request* request) {
    const option options[] = {{"signed-by", required_argument, nullptr, 's'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int code = 0;
    while ((code = getopt_long(argc, argv, "+:h", options, nullptr)) != -1) {
        std::string written = argv[optind - 1];
        written = written.substr(0, written.find('='));
        if (code == 'h') {
            std::printf("%s%s", kUsage, kHelp);
            return 0;
        }
        if (code == 'V') {
            std::printf("open %s\n", SUITE_VERSION);
            return 0;
        }
        if (code == ':') return UsageError("option '" + written + "' needs a value");
        if (code == '?') {
            if (optopt == 'h' || optopt == 'V') return UsageError("option '" + written + "' takes no value");
            return UsageError("unknown option '" + (optopt ? std::string("-") + char(optopt) : written) + "'");
        }
        request->organization = optarg;
        if (request->organization.empty()) return UsageError("--signed-by needs an organization");
    }
    int i = optind;
    if (i >= argc || argv[i][0] == '\0') return UsageError("a BUNDLE.app is needed");
    request->bundle = argv[i++];
    if (i < argc && std::strcmp(argv[i++], "--args") != 0) return UsageError("unexpected operand '" + std::string(argv[i - 1]) + "'");
    for (; i < argc; ++i) request->arguments.push_back(argv[i]);
    return -1;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "open: %s\n", message.c_str());
    return kNotStarted;
}

// Verifies the bundle by the launch policy for this user and keeps its code
// object, whose open executable is then started; null with a message when
// it does not pass.
SecStaticCodeRef VerifiedCode(CFURLRef url, const std::string& organization) {
    SecStaticCodeRef code = nullptr;
    OSStatus status = SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code);
    if (status == errSecSuccess) status = SecStaticCodeCheckLaunchPolicy(code, organization.c_str(), getuid());
    if (status == errSecSuccess) return code;
    const char* reason = code ? SecStaticCodeGetFailureReason(code) : nullptr;
    if (status == errSecCSReqFailed) {
        Fail(std::string("the bundle is not accepted: ") + (reason ? reason : "?"));
    } else {
        Fail("the bundle's signature did not pass its check (status " + std::to_string(status) + ")" +
             (reason ? std::string(": ") + reason : std::string()));
    }
    if (code) CFRelease(code);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Request request;
    if (argc == 1) {
        std::fputs(kUsage, stderr);
        return kBadArguments;
    }
    if (int status = Parse(argc, argv, &request); status >= 0) return status;
    // Resolved once, so no link on the way can lead elsewhere between the check and the start.
    char resolved[PATH_MAX];
    if (!request.organization.empty() && realpath(request.bundle.c_str(), resolved)) request.bundle = resolved;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(request.bundle.data()), CFIndex(request.bundle.size()), true);
    if (!url) return Fail("not a usable path: " + request.bundle);
    NSWorkspaceLaunchConfiguration configuration;
    configuration.arguments = request.arguments;
    SecStaticCodeRef code = nullptr;
    if (!request.organization.empty()) {
        code = VerifiedCode(url, request.organization);
        if (!code) {
            CFRelease(url);
            return kNotStarted;
        }
        configuration.executableDescriptor = SecStaticCodeGetExecutableDescriptor(code);
    }
    std::unique_ptr<NSError> error;
    auto application = NSWorkspace::sharedWorkspace().launchApplicationAtURL(url, NSWorkspaceLaunchAsync, configuration, &error);
    CFRelease(code);
    CFRelease(url);
    if (!application) return Fail(error ? error->description() : "the bundle could not be started");
    return 0;
}
