// bundlesign: signs a bundle or a bare program and verifies signatures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/security/Security.h"
#include "tools/bundlesign/Signer.h"
#include "tools/common/ToolOptions.h"

namespace {

const char kUsage[] =
    "usage: bundlesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] PATH\n"
    "       bundlesign verify PATH\n"
    "       bundlesign extract --code-directory OUT --signature OUT.der PATH\n"
    "       bundlesign --help | --version\n";

const char kHelp[] =
    "\n"
    "sign     signs a bundle folder (writes Contents/_CodeSignature/CodeResources and\n"
    "         Contents/_CodeSignature/CodeSignature; the executable stays as it is) or a\n"
    "         bare ELF program (the signature is appended); an earlier signature is\n"
    "         replaced. The key is only read.\n"
    "verify   prints the status, why it is not valid, and the signer: organization,\n"
    "         subject, issuer, serial, validity dates and signing time.\n"
    "extract  writes the code directory and the DER CMS signature of a signed PATH, for\n"
    "         checking with other CMS tools.\n"
    "\n"
    "Trust anchors: the PEM file MACPLATFORM_TRUST_ANCHORS names (and the system's CA\n"
    "store only with MACPLATFORM_TRUST_SYSTEM_CAS=1). The signing certificate must be for\n"
    "code signing (extended key usage codeSigning, key usage digitalSignature, no CA).\n"
    "Exit status: 0 success (verify: a valid signature from a trusted chain); 1 the item is\n"
    "not validly signed or the command failed; 2 bad arguments.\n";

// What --help prints.
const std::string kHelpText = std::string(kUsage) + kHelp;

constexpr int kFailed = 1;
constexpr int kBadArguments = 2;

int Usage() {
    std::fputs(kUsage, stderr);
    return kBadArguments;
}

int Error(const std::string& message) {
    std::fprintf(stderr, "bundlesign: %s\n", message.c_str());
    return kFailed;
}

// The status class of a validity check and what it means.
const char* StatusName(OSStatus status) {
    switch (status) {
        case errSecSuccess: return "SIGNATURE_VALID";
        case errSecCSUnsigned: return "SIGNATURE_UNSIGNED";
        case errSecCSSignatureFailed:
        case errSecCSBadResource: return "SIGNATURE_INVALID";
        case CSSMERR_TP_NOT_TRUSTED:
        case CSSMERR_TP_CERT_EXPIRED: return "SIGNATURE_UNTRUSTED";
        default: return "SIGNATURE_ERROR";
    }
}

const char* StatusReason(OSStatus status) {
    switch (status) {
        case errSecSuccess: return "valid signature from a trusted chain";
        case errSecCSUnsigned: return "not signed";
        case errSecCSSignatureFailed: return "the signature does not match the code";
        case errSecCSBadResource: return "a sealed resource changed, vanished or was added";
        case CSSMERR_TP_NOT_TRUSTED: return "the signer's chain reaches no trust anchor";
        case CSSMERR_TP_CERT_EXPIRED: return "a certificate of the chain is expired or not yet valid";
        case errSecCSStaticCodeNotFound: return "no such file or folder";
        case errSecCSBadObjectFormat: return "no executable that is a regular file of its own";
        case errSecCSReqFailed: return "not what the caller requires";
        default: return "the signature could not be checked";
    }
}

// The O attribute of the leaf's subject, or empty.
std::string SignerOrganization(SecStaticCodeRef code) {
    CFDictionaryRef information = nullptr;
    if (SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) != errSecSuccess) return "";
    auto trust = SecTrustRef(const_cast<void*>(CFDictionaryGetValue(information, kSecCodeInfoTrust)));
    CFStringRef organization = SecCertificateCopyOrganization(SecTrustGetCertificateAtIndex(trust, 0));
    const char* text = organization ? CFStringGetCStringPtr(organization, kCFStringEncodingUTF8) : nullptr;
    std::string result = text ? text : "";
    CFRelease(organization);
    CFRelease(information);
    return result;
}

int Verify(const std::string& path) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                          CFIndex(path.size()), false);
    SecStaticCodeRef code = nullptr;
    OSStatus status = url ? SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code) : errSecParam;
    CFRelease(url);
    if (status == errSecSuccess) status = SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, nullptr, nullptr);
    const char* reason = code ? SecStaticCodeGetFailureReason(code) : nullptr;
    std::string detail = status != errSecSuccess && reason ? reason : "";
    std::string organization = code && status != errSecCSUnsigned ? SignerOrganization(code) : "";
    CFRelease(code);
    std::printf("%s: %s (%d)\n", StatusName(status), StatusReason(status), int(status));
    if (!detail.empty() && detail != StatusReason(status)) std::printf("reason: %s\n", detail.c_str());
    if (!organization.empty()) std::printf("organization: %s\n", organization.c_str());
    SignerDetails signer;
    if (status != errSecCSUnsigned && ReadSignerDetails(path, &signer)) {
        std::printf("signer: %s\nissuer: %s\nserial: %s\nvalid from: %s\nvalid until: %s\n", signer.subject.c_str(),
                    signer.issuer.c_str(), signer.serial.c_str(), signer.notBefore.c_str(), signer.notAfter.c_str());
        std::printf("signing time: %s\n", signer.signingTime.empty() ? "not given" : signer.signingTime.c_str());
    }
    return status == errSecSuccess ? 0 : kFailed;
}

// One value option of a command, where its value goes and whether the
// command needs it.
struct ValueOption {
    ToolOption option;
    std::string* into;
    bool required;
};

// Parses a command's options (argv[0] is the command) and its one PATH; -1 to
// go on, else the exit status.
int ParseCommand(int argc, char** argv, const std::vector<ValueOption>& options, std::string* path) {
    ToolArguments arguments{"bundlesign", kHelpText.c_str(), {}};
    for (const ValueOption& o : options) arguments.options.push_back(o.option);
    auto apply = [&](const ToolOption& option, const char* value, std::string* error) {
        for (const ValueOption& o : options) {
            if (std::strcmp(o.option.name, option.name) != 0) continue;
            if (!o.into->empty()) {
                *error = std::string("option '--") + option.name + "' given twice";
                return false;
            }
            *o.into = value;
        }
        return true;
    };
    std::vector<std::string> operands;
    if (int status = ToolParseArguments(arguments, argc, argv, apply, operands); status >= 0) return status;
    if (operands.size() != 1 || operands[0].empty())
        return ToolUsageError("bundlesign", std::string(argv[0]) + " takes one PATH");
    *path = operands[0];
    for (const ValueOption& o : options)
        if (o.required && o.into->empty())
            return ToolUsageError("bundlesign", std::string("--") + o.option.name + " is needed");
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rest;
    auto none = [](const ToolOption&, const char*, std::string*) { return true; };
    if (int status = ToolParseArguments({"bundlesign", kHelpText.c_str(), {}, true}, argc, argv, none, rest); status >= 0)
        return status;
    if (rest.empty()) return Usage();
    const std::string command = rest[0];
    char** commandArgv = argv + (argc - int(rest.size()));
    const int commandArgc = int(rest.size());
    std::string path, error;
    if (command == "sign") {
        SignRequest request;
        const std::vector<ValueOption> options = {{{"key", 0, true}, &request.keyFile, true},
                                                  {{"cert", 0, true}, &request.certFile, true},
                                                  {{"chain", 0, true}, &request.chainFile, false}};
        if (int status = ParseCommand(commandArgc, commandArgv, options, &path); status >= 0) return status;
        request.path = path;
        return SignItem(request, &error) ? 0 : Error(error);
    }
    if (command == "verify") {
        if (int status = ParseCommand(commandArgc, commandArgv, {}, &path); status >= 0) return status;
        return Verify(path);
    }
    if (command == "extract") {
        std::string directory, signature;
        const std::vector<ValueOption> options = {{{"code-directory", 0, true}, &directory, true},
                                                  {{"signature", 0, true}, &signature, true}};
        if (int status = ParseCommand(commandArgc, commandArgv, options, &path); status >= 0) return status;
        return ExtractSignature(path, directory, signature, &error) ? 0 : Error(error);
    }
    return ToolUsageError("bundlesign", "unknown command '" + command + "'");
}
