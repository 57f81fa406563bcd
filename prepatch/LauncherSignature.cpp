/*
 * Opens a path as a static code object and answers one question about it: whether the launch
 * policy accepts it for the expected signer, which class its validity check falls into, or who
 * signed it. Each public function creates its own code object and releases it before returning, so
 * calls share nothing.
 */
#include "prepatch/LauncherSignature.h"

#include <cstring>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/security/LaunchPolicy.h"
#include "platform/security/LaunchUser.h"
#include "platform/security/Security.h"
#include "prepatch/TitleTable.h"

namespace {

CodeSignatureStatus StatusClass(OSStatus status) {
    switch (status) {
        case errSecSuccess: return SIGNATURE_VALID;
        case errSecCSUnsigned: return SIGNATURE_UNSIGNED;
        case errSecCSSignatureFailed:
        case errSecCSBadResource: return SIGNATURE_INVALID;
        // An expired certificate counts as untrusted, not as a mismatch between signature and
        // code.
        case CSSMERR_TP_NOT_TRUSTED:
        case CSSMERR_TP_CERT_EXPIRED: return SIGNATURE_UNTRUSTED;
        default: return SIGNATURE_ERROR;
    }
}

// The code object for a path, or null.
SecStaticCodeRef CopyCode(const char* path) {
    SecStaticCodeRef code = nullptr;
    // Callers test only the pointer, and must release it when it is not null.
    if (SecStaticCodeCreateWithFilePath(path, kSecCSDefaultFlags, &code) != errSecSuccess) code = nullptr;
    return code;
}

}  // namespace

bool IsVendorSigned(const char* path) {
    codesign::LaunchUser user;
    // Without a launch user there is no uid to apply the policy for, so the path is not opened and
    // the answer is false.
    SecStaticCodeRef code = codesign::FindLaunchUser(&user) ? CopyCode(path) : nullptr;
    if (!code) return false;
    // The platform's launch policy, the one the bundle's open tool applies too.
    bool vendorSigned = SecStaticCodeCheckLaunchPolicy(code, LauncherSignerOrganization, user.uid) == errSecSuccess;
    CFRelease(code);
    return vendorSigned;
}

CodeSignatureStatus CheckCodeSignature(const char* path) {
    SecStaticCodeRef code = CopyCode(path);
    if (!code) return SIGNATURE_ERROR;
    // Always the full check: the executable's and the resources' hashes too.
    CodeSignatureStatus result = StatusClass(SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, nullptr, nullptr));
    CFRelease(code);
    return result;
}

bool GetSignerOrganization(const char* path, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return false;
    SecStaticCodeRef code = CopyCode(path);
    CFStringRef organization = code ? SecStaticCodeCopySignerOrganization(code) : nullptr;
    // The organization is a reference of its own, so the code object can go first.
    if (code) CFRelease(code);
    if (!organization) return false;
    CFIndex written = 0;
    CFStringGetBytes(organization, CFRangeMake(0, CFStringGetLength(organization)), kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8*>(buffer), CFIndex(size), &written);
    // The conversion may fill the whole buffer, and the terminator then replaces the last byte:
    // "ACME" with size 4 becomes "ACM", still reported as true.
    buffer[size_t(written) < size ? size_t(written) : size - 1] = '\0';
    CFRelease(organization);
    return true;
}
