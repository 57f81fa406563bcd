// bundlesign: signs a bundle or a bare program and verifies signatures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/security/Security.h"
#include "tools/bundlesign/Signer.h"
#include "tools/bundlesign/VerifyReport.h"

namespace {

const char kUsage[] =
    "usage: bundlesign sign (--key KEY --cert CERT.pem | --pkcs12 FILE.p12) [--chain CHAIN.pem]\n"
    "                       [--pass-file FILE | --pass-env NAME] [--timestamp URL] PATH\n"
    "       bundlesign sign (--timestamp URL | --timestamp-token REPLY) PATH\n"
    "       bundlesign verify [--json] PATH\n"
    "       bundlesign remove PATH\n"
    "       bundlesign extract [--code-directory OUT] [--signature OUT.der] [--timestamp-query OUT.tsq] PATH\n"
    "       bundlesign --help | --version\n";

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

int Verify(const std::string& path, bool json) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                          CFIndex(path.size()), false);
    SecStaticCodeRef code = nullptr;
    OSStatus status = url ? SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code) : errSecParam;
    CFRelease(url);
    if (status == errSecSuccess) status = SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, nullptr, nullptr);
    const char* failure = code ? SecStaticCodeGetFailureReason(code) : nullptr;
    const std::string reason = failure ? failure : "";
    VerifyReport report;
    report.organization = code && status != errSecCSUnsigned ? SignerOrganization(code) : "";
    CFRelease(code);
    report.status = StatusName(status);
    report.code = int(status);
    report.description = StatusReason(status);
    if (status != errSecSuccess && report.description != reason) report.reason = reason;
    SignerDetails signer;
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
    return status == errSecSuccess ? 0 : kFailed;
}

// Reads --name VALUE pairs and the one PATH; false for anything else.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::pair<const char*, std::string*>>& options,
                  std::string* path) {
    for (size_t i = 0; i < args.size(); ++i) {
        bool matched = false;
        for (const auto& [name, into] : options) {
            if (args[i] != name) continue;
            if (i + 1 >= args.size() || !into->empty()) return false;
            *into = args[++i];
            matched = true;
        }
        if (matched) continue;
        if (!path->empty() || args[i].empty() || (args[i][0] == '-' && args[i] != "-")) return false;
        *path = args[i];
    }
    return !path->empty();
}

// A key from one place, with its certificate; or no key and a timestamp for
// the signature already there.
bool SignOptionsFit(const signing_key::KeyOptions& key, const TimestampRequest& timestamp) {
    if (!timestamp.url.empty() && !timestamp.replyFile.empty()) return false;
    if (!key.passphrase.file.empty() && !key.passphrase.environment.empty()) return false;
    if (!key.keyFile.empty()) return key.pkcs12File.empty() && !key.certFile.empty();
    if (!key.pkcs12File.empty()) return key.certFile.empty();
    return timestamp.Wanted() && key.certFile.empty() && key.chainFile.empty();
}

bool ParseTimeout(const std::string& text, long* seconds) {
    if (text.empty()) return true;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < 1 || value > 3600) return false;
    *seconds = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--help") {
        std::printf("%s%s", kUsage, kHelp);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("bundlesign %s\n", SUITE_VERSION);
        return 0;
    }
    if (args.empty()) return Usage();
    std::string command = args[0], path, error;
    args.erase(args.begin());
    if (command == "sign") {
        SignRequest request;
        signing_key::KeyOptions& key = request.key;
        std::string timeout;
        if (!ParseOptions(args, {{"--key", &key.keyFile}, {"--pkcs12", &key.pkcs12File}, {"--cert", &key.certFile},
                                 {"--chain", &key.chainFile}, {"--pass-file", &key.passphrase.file},
                                 {"--pass-env", &key.passphrase.environment}, {"--timestamp", &request.timestamp.url},
                                 {"--timestamp-token", &request.timestamp.replyFile}, {"--timestamp-timeout", &timeout}},
                          &path) ||
            !SignOptionsFit(key, request.timestamp) || !ParseTimeout(timeout, &request.timestamp.timeoutSeconds)) {
            return Usage();
        }
        request.path = path;
        if (key.keyFile.empty() && key.pkcs12File.empty()) return TimestampItem(path, request.timestamp, &error) ? 0 : Error(error);
        return SignItem(request, &error) ? 0 : Error(error);
    }
    if (command == "verify") {
        auto json = std::find(args.begin(), args.end(), "--json");
        bool wantJson = json != args.end();
        if (wantJson) args.erase(json);
        if (!ParseOptions(args, {}, &path)) return Usage();
        return Verify(path, wantJson);
    }
    if (command == "remove") {
        if (!ParseOptions(args, {}, &path)) return Usage();
        return RemoveSignature(path, &error) ? 0 : Error(error);
    }
    if (command == "extract") {
        ExtractRequest request;
        if (!ParseOptions(args, {{"--code-directory", &request.directoryFile}, {"--signature", &request.signatureFile},
                                 {"--timestamp-query", &request.queryFile}},
                          &path) ||
            (request.directoryFile.empty() && request.signatureFile.empty() && request.queryFile.empty())) {
            return Usage();
        }
        return ExtractSignature(path, request, &error) ? 0 : Error(error);
    }
    return Usage();
}
