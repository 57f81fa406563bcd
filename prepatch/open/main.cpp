// open: starts a bundle's CFBundleExecutable in a new session, with the
// arguments after "--args", and does not wait for it.
//
// With --signed-by the bundle is verified first (a valid signature from a
// trusted chain whose leaf names that organization, letter case aside), and
// the very file that was verified is started, so nothing swapped in after a
// caller's own check can run.
#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/security/Security.h"
#include "platform/workspace/Workspace.h"

namespace {

const char kUsage[] = "usage: open [--signed-by ORGANIZATION] BUNDLE.app [--args ARGUMENT...]\n"
                      "       open --help | --version\n";

const char kHelp[] =
    "\n"
    "Starts Contents/MacOS/<CFBundleExecutable> of the bundle in a new session.\n"
    "--signed-by  start it only when its signature is valid, its chain trusted and its\n"
    "             signer organization is ORGANIZATION (letter case aside).\n"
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

// The O attribute of the signing certificate's subject once its chain is
// trusted, or empty.
std::string LeafOrganization(SecStaticCodeRef code) {
    CFDictionaryRef information = nullptr;
    if (SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) != errSecSuccess) return "";
    auto trust = SecTrustRef(const_cast<void*>(CFDictionaryGetValue(information, kSecCodeInfoTrust)));
    SecTrustResultType result = kSecTrustResultInvalid;
    CFStringRef organization = nullptr;
    if (SecTrustEvaluate(trust, &result) == errSecSuccess && result == kSecTrustResultUnspecified) {
        organization = SecCertificateCopyOrganization(SecTrustGetCertificateAtIndex(trust, 0));
    }
    const char* text = organization ? CFStringGetCStringPtr(organization, kCFStringEncodingUTF8) : nullptr;
    std::string signer = text ? text : "";
    CFRelease(organization);
    CFRelease(information);
    return signer;
}

// Verifies the bundle and keeps its code object, whose open executable is
// then started; null with a message when it does not pass.
SecStaticCodeRef VerifiedCode(CFURLRef url, const std::string& organization) {
    SecStaticCodeRef code = nullptr;
    OSStatus status = SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code);
    if (status == errSecSuccess) status = SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, nullptr, nullptr);
    if (status != errSecSuccess) {
        Fail("the bundle's signature did not pass its check (status " + std::to_string(status) + ")");
    } else if (std::string signer = LeafOrganization(code); strcasecmp(signer.c_str(), organization.c_str()) != 0) {
        Fail("the bundle is not signed by \"" + organization + "\"");
        status = errSecCSSignatureFailed;
    }
    if (status == errSecSuccess) return code;
    CFRelease(code);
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
