// Fuzz target: any bytes as a signed program for the signature reader and
// verifier: the code object, the validity check, the signing information and
// the signer certificate's values and organization.
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzSandbox.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/security/Security.h"

namespace {

// Each input overwrites one file in the sandbox, and the URL made for that file at start-up is
// reused by every run. An input goes from the file to a static code object, through the validity
// check, then to ReadSigner, which walks the certificates found in the signing information. The
// initializer must run first, because both globals are empty until then.
std::string g_path;
CFURLRef g_url = nullptr;

void ReadSigner(SecStaticCodeRef code) {
    CFDictionaryRef information = nullptr;
    if (SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) != errSecSuccess || !information)
        return;
    // Borrowed from the dictionary under the Get rule, as the certificates are from the chain, so
    // none is released here and the dictionary must stay alive until the loop ends.
    CFTypeRef trust = CFDictionaryGetValue(information, kSecCodeInfoTrust);
    if (trust) {
        SecTrustRef chain = SecTrustRef(const_cast<void*>(trust));
        SecTrustResultType result = kSecTrustResultInvalid;
        SecTrustEvaluate(chain, &result);
        for (CFIndex i = 0; i < SecTrustGetCertificateCount(chain); ++i) {
            SecCertificateRef certificate = SecTrustGetCertificateAtIndex(chain, i);
            if (CFStringRef organization = SecCertificateCopyOrganization(certificate)) CFRelease(organization);
            if (CFDictionaryRef values = SecCertificateCopyValues(certificate, nullptr, nullptr)) CFRelease(values);
        }
    }
    CFRelease(information);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzz::SandboxRoot() + "/program";
    g_url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(g_path.data()),
                                                    CFIndex(g_path.size()), false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::WriteWholeFile(g_path, data, size)) return 0;
    SecStaticCodeRef code = nullptr;
    if (SecStaticCodeCreateWithPath(g_url, kSecCSDefaultFlags, &code) != errSecSuccess || !code) return 0;
    // The verdict is ignored, so a program that fails validation still reaches ReadSigner.
    SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr);
    ReadSigner(code);
    CFRelease(code);
    return 0;
}
