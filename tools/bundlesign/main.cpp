// bundlesign: signs a bundle or a bare program and verifies signatures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/security/Security.h"
#include "tools/bundlesign/Signer.h"
#include "tools/bundlesign/VerifyReport.h"
#include "tools/common/ToolOptions.h"

namespace {

// The synopsis. It goes alone to standard error when no command is given, and it also opens the
// text --help prints.
const char kUsage[] =
    "usage: bundlesign sign (--key KEY --cert CERT.pem | --pkcs12 FILE.p12) [--chain CHAIN.pem]\n"
    "                       [--pass-file FILE | --pass-env NAME] [--timestamp URL] PATH\n"
    "       bundlesign sign (--timestamp URL | --timestamp-token REPLY) PATH\n"
    "       bundlesign verify [--json] PATH\n"
    "       bundlesign remove PATH\n"
    "       bundlesign extract [--code-directory OUT] [--signature OUT.der] [--timestamp-query OUT.tsq] PATH\n"
    "       bundlesign --help | --version\n";

// Begins with a newline so that a blank line parts it from the synopsis in kHelpText. The exit
// statuses at its end repeat kFailed and kBadArguments; change them together.
const char kHelp[] =
    "\n"
    "sign     signs a bundle folder (writes Contents/_CodeSignature/CodeResources and\n"
    "         Contents/_CodeSignature/CodeSignature; the executable stays as it is) or a\n"
    "         bare ELF program (the signature is appended); an earlier signature is\n"
    "         replaced. The key is only read.\n"
    "         --key takes a PEM or DER key file (plain or encrypted) or a pkcs11: URI of a key\n"
    "         in a token (the URI may name the module with module-path=); --pkcs12 a PKCS#12\n"
    "         file with the key, the certificate and the chain. A passphrase or PIN comes\n"
    "         from the first line of --pass-file, from the environment variable --pass-env\n"
    "         names, or is asked for on the terminal.\n"
    "         --timestamp URL has an RFC 3161 timestamp authority vouch for the signing time\n"
    "         (--timestamp-timeout SECONDS, 30 by default); without a key, the signature the\n"
    "         item carries gets the timestamp, and --timestamp-token takes a reply made for\n"
    "         it another way (see extract --timestamp-query).\n"
    "verify   prints the status, why it is not valid, and the signer: organization,\n"
    "         subject, issuer, serial, validity dates, signing time and the timestamp's\n"
    "         time and authority; --json prints the same as one JSON object.\n"
    "remove   takes the signature off: a bare program back to its bytes as built, a\n"
    "         bundle's Contents/_CodeSignature files removed.\n"
    "extract  writes the code directory and the DER CMS signature of a signed PATH, for\n"
    "         checking with other CMS tools, and a timestamp query for its signature.\n"
    "\n"
    "Trust anchors: the PEM file MACPLATFORM_TRUST_ANCHORS names (and the system's CA\n"
    "store only with MACPLATFORM_TRUST_SYSTEM_CAS=1). The signing certificate must be for\n"
    "code signing (extended key usage codeSigning, key usage digitalSignature, no CA).\n"
    "Exit status: 0 success (verify: a valid signature from a trusted chain); 1 the item is\n"
    "not validly signed or the command failed; 2 bad arguments.\n";

// What --help prints.
const std::string kHelpText = std::string(kUsage) + kHelp;

// Also what verify returns for every status but errSecSuccess: an unsigned item and a missing one
// both end in 1, and only the printed status tells them apart.
constexpr int kFailed = 1;
// The same number as kToolUsageStatus, which ToolUsageError returns, so a missing command and a
// bad option exit alike.
constexpr int kBadArguments = 2;

int Usage() {
    std::fputs(kUsage, stderr);
    return kBadArguments;
}

// Returns the exit status, so that a command can end in one expression: 0 on success, else
// Error(error).
int Error(const std::string& message) {
    std::fprintf(stderr, "bundlesign: %s\n", message.c_str());
    return kFailed;
}

// The status class of a validity check and what it means.
const char* StatusName(OSStatus status) {
    // Scripts can branch on these few classes. Where two codes share a class, the report's code
    // and description still tell them apart.
    switch (status) {
        case errSecSuccess: return "SIGNATURE_VALID";
        case errSecCSUnsigned: return "SIGNATURE_UNSIGNED";
        case errSecCSSignatureFailed:
        case errSecCSBadResource: return "SIGNATURE_INVALID";
        case CSSMERR_TP_NOT_TRUSTED:
        case CSSMERR_TP_CERT_EXPIRED: return "SIGNATURE_UNTRUSTED";
        // Codes that StatusReason knows by name also land here, such as
        // errSecCSStaticCodeNotFound: the item could not be judged, which differs from judged and
        // found invalid.
        default: return "SIGNATURE_ERROR";
    }
}

// Finer than StatusName, with a sentence for each code. Verify puts it in the report's description
// and compares it with the failure reason, so rewording a line here can make the two print side by
// side.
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
    // A failure here only leaves the organization empty; the status Verify reports stays as the
    // check set it.
    if (SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) != errSecSuccess) return "";
    // A Get function lends its result: trust belongs to the dictionary, so it is not released
    // here, and the dictionary has to stay until the certificate has been read.
    auto trust = SecTrustRef(const_cast<void*>(CFDictionaryGetValue(information, kSecCodeInfoTrust)));
    CFStringRef organization = SecCertificateCopyOrganization(SecTrustGetCertificateAtIndex(trust, 0));
    const char* text = organization ? CFStringGetCStringPtr(organization, kCFStringEncodingUTF8) : nullptr;
    // Copied before the releases below, because text points into the storage of the CFString.
    std::string result = text ? text : "";
    CFRelease(organization);
    CFRelease(information);
    return result;
}

// Gathers the report from two places: status, failure reason and organization come from the code
// object, while signer details and timestamp are read again from the path. What needs the object
// therefore stands before its release. The report is printed whatever the status is.
int Verify(const std::string& path, bool json) {
    SecStaticCodeRef code = nullptr;
    OSStatus status = SecStaticCodeCreateWithFilePath(path.c_str(), kSecCSDefaultFlags, &code);
    // Runs only when the object could be made; otherwise status keeps the error of the creation
    // and that is what gets reported.
    if (status == errSecSuccess) status = SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, nullptr, nullptr);
    const char* failure = code ? SecStaticCodeGetFailureReason(code) : nullptr;
    // Copied while the code object still exists, so the report does not depend on how long the
    // returned pointer lasts.
    const std::string reason = failure ? failure : "";
    VerifyReport report;
    // Only an unsigned item is skipped. A broken or untrusted signature still names its
    // organization, so the name means nothing without the status beside it.
    report.organization = code && status != errSecCSUnsigned ? SignerOrganization(code) : "";
    CFRelease(code);
    report.status = StatusName(status);
    report.code = int(status);
    report.description = StatusReason(status);
    // A reason equal to the description is dropped, so that the same sentence is not shown twice;
    // a valid item gets none.
    if (status != errSecSuccess && report.description != reason) report.reason = reason;
    SignerDetails signer;
    // Details that cannot be read leave hasSigner false and do not change the status or the exit
    // status.
    if (status != errSecCSUnsigned && ReadSignerDetails(path, &signer)) {
        report.hasSigner = true;
        report.subject = signer.subject;
        report.issuer = signer.issuer;
        report.serial = signer.serial;
        report.notBefore = signer.notBefore;
        report.notAfter = signer.notAfter;
        report.signingTime = signer.signingTime;
    }
    std::string signature;
    if (status != errSecCSUnsigned && ReadItemSignature(path, &signature)) {
        report.hasTimestamp = ReadTimestamp(signature, &report.timestampTime, &report.timestampAuthority);
    }
    std::fputs((json ? ReportJson(report) : ReportText(report)).c_str(), stdout);
    // Decided by the check alone: a missing timestamp or unreadable signer details do not turn a
    // valid result into a failure.
    return status == errSecSuccess ? 0 : kFailed;
}

// One option of a command, where its value goes ("1" for a flag) and
// whether the command needs it.
struct ValueOption {
    ToolOption option;
    // Has to be empty before the parse, because a filled string counts as an option already given,
    // and has to outlive ParseCommand.
    std::string* into;
    // The commands in main all pass false: sign and extract need combinations of options, which
    // they check themselves after the parse.
    bool required;
};

// Parses a command's options (argv[0] is the command) and its one PATH; -1 to
// go on, else the exit status.
int ParseCommand(int argc, char** argv, const std::vector<ValueOption>& options, std::string* path) {
    // stopAtOperand stays false here, so a command's options may also follow its PATH, as in
    // "verify app --json".
    ToolArguments arguments{"bundlesign", kHelpText.c_str(), {}};
    for (const ValueOption& o : options) arguments.options.push_back(o.option);
    auto apply = [&](const ToolOption& option, const char* value, std::string* error) {
        for (const ValueOption& o : options) {
            // Compared by name, not by address: the parser hands over an entry of its own copy of
            // the options.
            if (std::strcmp(o.option.name, option.name) != 0) continue;
            // With "--key a --key b" the second call finds "a" already stored and fails, so no
            // value silently replaces an earlier one.
            if (!o.into->empty()) {
                *error = std::string("option '--") + option.name + "' given twice";
                return false;
            }
            *o.into = value ? value : "1";
        }
        return true;
    };
    std::vector<std::string> operands;
    // 0 after --help or --version and 2 after a usage error both end the command; only -1 goes on.
    if (int status = ToolParseArguments(arguments, argc, argv, apply, operands); status >= 0) return status;
    // An empty PATH is refused as well, such as a quoted shell variable that is not set.
    if (operands.size() != 1 || operands[0].empty())
        return ToolUsageError("bundlesign", std::string(argv[0]) + " takes one PATH");
    *path = operands[0];
    for (const ValueOption& o : options)
        if (o.required && o.into->empty())
            return ToolUsageError("bundlesign", std::string("--") + o.option.name + " is needed");
    return -1;
}

// Why the sign options do not fit together, or empty: a key from one place,
// with its certificate; or no key and a timestamp for the signature there.
std::string SignOptionsMisfit(const signing_key::KeyOptions& key, const TimestampRequest& timestamp) {
    // The pairs that exclude each other are tested first, so the later lines can rely on at most
    // one key source being set. The first misfit found is the one reported.
    if (!timestamp.url.empty() && !timestamp.replyFile.empty()) return "--timestamp and --timestamp-token exclude each other";
    if (!key.passphrase.file.empty() && !key.passphrase.environment.empty()) {
        return "--pass-file and --pass-env exclude each other";
    }
    if (!key.keyFile.empty() && !key.pkcs12File.empty()) return "--key and --pkcs12 exclude each other";
    // A key file brings no certificate: "--key k.pem app" alone ends here with "--cert is needed",
    // and with --cert added it fits.
    if (!key.keyFile.empty()) return key.certFile.empty() ? "--cert is needed" : "";
    // Only --cert is refused beside --pkcs12; a --chain file is still accepted.
    if (!key.pkcs12File.empty()) return key.certFile.empty() ? "" : "--pkcs12 brings its certificate: no --cert";
    // From here on there is no key, so the one thing left to do is to timestamp the signature the
    // item already carries.
    if (!timestamp.Wanted()) return "--key or --pkcs12 is needed";
    return key.certFile.empty() && key.chainFile.empty() ? "" : "--cert and --chain need --key";
}

// The --timestamp-timeout value, 1 to 3600 seconds.
bool ParseTimeout(const std::string& text, long* seconds) {
    // The option was not given: *seconds keeps the default that the request came with.
    if (text.empty()) return true;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // "60s" stops at the "s" and is refused, as is "0". A number too large for long comes back as
    // LONG_MAX, which the upper limit catches.
    if (*end != '\0' || value < 1 || value > 3600) return false;
    *seconds = value;
    return true;
}

}  // namespace

// Parses in two passes: the first stops at the command's name and takes only --help and --version,
// the second, in ParseCommand, reads the options of that command.
int main(int argc, char** argv) {
    std::vector<std::string> rest;
    // The first pass has no options of its own, so there is nothing to store; the parser still
    // asks for a handler.
    auto none = [](const ToolOption&, const char*, std::string*) { return true; };
    if (int status = ToolParseArguments({"bundlesign", kHelpText.c_str(), {}, true}, argc, argv, none, rest); status >= 0)
        return status;
    if (rest.empty()) return Usage();
    const std::string command = rest[0];
    // The operands are the tail of argv. For "bundlesign verify --json app" argc is 4 and rest
    // holds 3, so this is argv + 1 and "verify" takes the place of the program name, which the
    // second parse skips.
    char** commandArgv = argv + (argc - int(rest.size()));
    const int commandArgc = int(rest.size());
    std::string path, error;
    if (command == "sign") {
        SignRequest request;
        // An alias into the request, so the option table below writes straight into what SignItem
        // gets.
        signing_key::KeyOptions& key = request.key;
        std::string timeout;
        const std::vector<ValueOption> options = {
            {{"key", 0, true}, &key.keyFile, false},
            {{"pkcs12", 0, true}, &key.pkcs12File, false},
            {{"cert", 0, true}, &key.certFile, false},
            {{"chain", 0, true}, &key.chainFile, false},
            {{"pass-file", 0, true}, &key.passphrase.file, false},
            {{"pass-env", 0, true}, &key.passphrase.environment, false},
            {{"timestamp", 0, true}, &request.timestamp.url, false},
            {{"timestamp-token", 0, true}, &request.timestamp.replyFile, false},
            {{"timestamp-timeout", 0, true}, &timeout, false}};
        if (int status = ParseCommand(commandArgc, commandArgv, options, &path); status >= 0) return status;
        if (std::string misfit = SignOptionsMisfit(key, request.timestamp); !misfit.empty()) {
            return ToolUsageError("bundlesign", misfit);
        }
        if (!ParseTimeout(timeout, &request.timestamp.timeoutSeconds)) {
            return ToolUsageError("bundlesign", "--timestamp-timeout takes 1 to 3600 seconds");
        }
        request.path = path;
        // Without a key SignOptionsMisfit has already insisted on a timestamp, so this branch has
        // one to add. The test has to match the one there.
        if (key.keyFile.empty() && key.pkcs12File.empty()) return TimestampItem(path, request.timestamp, &error) ? 0 : Error(error);
        return SignItem(request, &error) ? 0 : Error(error);
    }
    if (command == "verify") {
        // A flag is kept as a string like any other option: "1" when given, empty when not.
        std::string json;
        if (int status = ParseCommand(commandArgc, commandArgv, {{{"json", 0, false}, &json, false}}, &path); status >= 0)
            return status;
        return Verify(path, !json.empty());
    }
    if (command == "remove") {
        if (int status = ParseCommand(commandArgc, commandArgv, {}, &path); status >= 0) return status;
        return RemoveSignature(path, &error) ? 0 : Error(error);
    }
    if (command == "extract") {
        ExtractRequest request;
        const std::vector<ValueOption> options = {{{"code-directory", 0, true}, &request.directoryFile, false},
                                                  {{"signature", 0, true}, &request.signatureFile, false},
                                                  {{"timestamp-query", 0, true}, &request.queryFile, false}};
        if (int status = ParseCommand(commandArgc, commandArgv, options, &path); status >= 0) return status;
        // Each output is optional and they can be combined, but with none there would be nothing
        // to write.
        if (request.directoryFile.empty() && request.signatureFile.empty() && request.queryFile.empty()) {
            return ToolUsageError("bundlesign", "extract needs --code-directory, --signature or --timestamp-query");
        }
        return ExtractSignature(path, request, &error) ? 0 : Error(error);
    }
    return ToolUsageError("bundlesign", "unknown command '" + command + "'");
}
