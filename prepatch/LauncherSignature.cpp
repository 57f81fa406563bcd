#include "prepatch/LauncherSignature.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <mutex>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/security/FrameworkLookup.h"
#include "platform/security/Security.h"
#include "platform/system/System.h"
#include "prepatch/TitleTable.h"

namespace {

constexpr uint32_t kOrganizationSize = 512;

enum TrustResultMethod { TRUST_EVALUATE, TRUST_STORED_RESULT };

typedef CFDictionaryRef (*CopyValuesFunction)(SecCertificateRef, CFArrayRef, CFErrorRef*);

CFURLRef MakeFileURL(const char* path) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path),
                                                   CFIndex(std::strlen(path)), false);
}

CodeSignatureStatus StatusClass(OSStatus status) {
    switch (status) {
        case errSecSuccess: return SIGNATURE_VALID;
        case errSecCSUnsigned: return SIGNATURE_UNSIGNED;
        case errSecCSSignatureFailed:
        case errSecCSBadResource: return SIGNATURE_INVALID;
        case CSSMERR_TP_NOT_TRUSTED:
        case CSSMERR_TP_CERT_EXPIRED: return SIGNATURE_UNTRUSTED;
        default: return SIGNATURE_ERROR;
    }
}

// The evaluating method from system version 10.7 on, else the stored result.
TrustResultMethod DecideTrustResultMethod() {
    SInt32 major = 0, minor = 0;
    if (Gestalt(gestaltSystemVersionMajor, &major) == 0 && Gestalt(gestaltSystemVersionMinor, &minor) == 0 &&
        (major >= 11 || (major == 10 && minor >= 7))) {
        return TRUST_EVALUATE;
    }
    return TRUST_STORED_RESULT;
}

TrustResultMethod ProcessTrustResultMethod() {
    static std::once_flag decided;
    static TrustResultMethod method = TRUST_STORED_RESULT;
    std::call_once(decided, [] { method = DecideTrustResultMethod(); });
    return method;
}

bool IsTrustedResult(SecTrustResultType result) {
    return result == kSecTrustResultProceed || result == kSecTrustResultUnspecified;
}

// The leaf certificate of the trust object, retained; null when the chain is not trusted.
SecCertificateRef CopyLeaf(SecTrustRef trust, TrustResultMethod method) {
    SecTrustResultType result = kSecTrustResultInvalid;
    SecCertificateRef leaf = nullptr;
    if (method == TRUST_EVALUATE) {
        if (SecTrustEvaluate(trust, &result) == errSecSuccess && IsTrustedResult(result) &&
            SecTrustGetCertificateCount(trust) > 0) {
            leaf = SecTrustGetCertificateAtIndex(trust, 0);
        }
    } else {
        CFArrayRef chain = nullptr;
        CSSM_TP_APPLE_EVIDENCE_INFO* statusChain = nullptr;
        if (SecTrustGetResult(trust, &result, &chain, &statusChain) == errSecSuccess && IsTrustedResult(result) &&
            chain && CFArrayGetCount(chain) > 0) {
            leaf = SecCertificateRef(const_cast<void*>(CFArrayGetValueAtIndex(chain, 0)));
        }
        if (leaf) CFRetain(leaf);
        CFRelease(chain);
        return leaf;
    }
    if (leaf) CFRetain(leaf);
    return leaf;
}

SecCertificateRef CopySignerLeaf(CFURLRef url, TrustResultMethod method) {
    SecStaticCodeRef code = nullptr;
    CFDictionaryRef information = nullptr;
    SecCertificateRef leaf = nullptr;
    if (SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code) == errSecSuccess && code &&
        SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) == errSecSuccess && information) {
        CFTypeRef trust = CFDictionaryGetValue(information, kSecCodeInfoTrust);
        if (trust) leaf = CopyLeaf(SecTrustRef(const_cast<void*>(trust)), method);
    }
    CFRelease(information);
    CFRelease(code);
    return leaf;
}

// The organization from the certificate's values: the first subject entry
// labelled with the organization identifier. Retained, or null.
CFStringRef CopyOrganizationFromValues(CopyValuesFunction copyValues, SecCertificateRef leaf) {
    const void* keys[] = {kSecOIDX509V1SubjectName};
    CFArrayRef wanted = CFArrayCreate(kCFAllocatorDefault, keys, 1, &kCFTypeArrayCallBacks);
    CFDictionaryRef values = copyValues(leaf, wanted, nullptr);
    CFRelease(wanted);
    CFStringRef organization = nullptr;
    CFTypeRef subject = values ? CFDictionaryGetValue(values, kSecOIDX509V1SubjectName) : nullptr;
    CFTypeRef entries = subject && CFGetTypeID(subject) == CFDictionaryGetTypeID()
                            ? CFDictionaryGetValue(CFDictionaryRef(subject), kSecPropertyKeyValue)
                            : nullptr;
    if (entries && CFGetTypeID(entries) == CFArrayGetTypeID()) {
        for (CFIndex i = 0; i < CFArrayGetCount(CFArrayRef(entries)); ++i) {
            CFTypeRef entry = CFArrayGetValueAtIndex(CFArrayRef(entries), i);
            if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
            if (!CFEqual(CFDictionaryGetValue(CFDictionaryRef(entry), kSecPropertyKeyLabel), kSecOIDOrganizationName)) {
                continue;
            }
            CFTypeRef value = CFDictionaryGetValue(CFDictionaryRef(entry), kSecPropertyKeyValue);
            if (value && CFGetTypeID(value) == CFStringGetTypeID()) organization = CFStringRef(CFRetain(value));
            break;
        }
    }
    CFRelease(values);
    return organization;
}

bool IsOrganizationOid(const CSSM_OID& oid) {
    return oid.Length == CSSMOID_OrganizationName.Length &&
           std::memcmp(oid.Data, CSSMOID_OrganizationName.Data, oid.Length) == 0;
}

// The organization from the subject's names: the first attribute of each
// name decides; only a UTF8String value counts.
CFStringRef CopyOrganizationFromSubject(SecCertificateRef leaf) {
    const CSSM_X509_NAME* subject = nullptr;
    if (SecCertificateGetSubject(leaf, &subject) != errSecSuccess || !subject) return nullptr;
    for (UInt32 i = 0; i < subject->numberOfRDNs; ++i) {
        const CSSM_X509_RDN& rdn = subject->RelativeDistinguishedName[i];
        if (rdn.numberOfPairs == 0 || !rdn.AttributeTypeAndValue) continue;
        const CSSM_X509_TYPE_VALUE_PAIR& first = rdn.AttributeTypeAndValue[0];
        if (!IsOrganizationOid(first.type)) continue;
        if (first.valueType != BER_TAG_PKIX_UTF8_STRING) return nullptr;
        return CFStringCreateWithBytes(kCFAllocatorDefault, first.value.Data, CFIndex(first.value.Length),
                                       kCFStringEncodingUTF8, false);
    }
    return nullptr;
}

CFStringRef CopyOrganization(SecCertificateRef leaf) {
    void* framework = MacDlopen(kSecurityFrameworkPath, RTLD_GLOBAL | RTLD_NOW);
    auto copyValues = framework ? reinterpret_cast<CopyValuesFunction>(MacDlsym(framework, "SecCertificateCopyValues"))
                                : nullptr;
    CFStringRef organization = copyValues ? CopyOrganizationFromValues(copyValues, leaf) : CopyOrganizationFromSubject(leaf);
    if (framework) MacDlclose(framework);
    return organization;
}

}  // namespace

bool IsVendorSigned(const char* path) {
    if (CheckCodeSignature(path) != SIGNATURE_VALID) return false;
    char organization[kOrganizationSize];
    if (!GetSignerOrganization(path, organization, sizeof organization)) return false;
    return strncasecmp(organization, LauncherSignerOrganization, kOrganizationSize) == 0;
}

CodeSignatureStatus CheckCodeSignature(const char* path) {
    if (!path || !*path) return SIGNATURE_ERROR;
    CFURLRef url = MakeFileURL(path);
    if (!url) return SIGNATURE_ERROR;
    SecStaticCodeRef code = nullptr;
    CodeSignatureStatus result = SIGNATURE_ERROR;
    if (SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code) == errSecSuccess && code) {
        // Always the full check: the executable's and the resources' hashes too.
        result = StatusClass(SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, nullptr, nullptr));
    }
    CFRelease(code);
    CFRelease(url);
    return result;
}

bool GetSignerOrganization(const char* path, char* buffer, uint32_t size) {
    if (!path || !*path || !buffer || size == 0) return false;
    CFURLRef url = MakeFileURL(path);
    if (!url) return false;
    SecCertificateRef leaf = CopySignerLeaf(url, ProcessTrustResultMethod());
    CFRelease(url);
    CFStringRef organization = leaf ? CopyOrganization(leaf) : nullptr;
    CFRelease(leaf);
    if (!organization) return false;
    CFIndex written = 0;
    CFStringGetBytes(organization, CFRangeMake(0, CFStringGetLength(organization)), kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8*>(buffer), CFIndex(size), &written);
    buffer[size_t(written) < size ? size_t(written) : size - 1] = '\0';
    CFRelease(organization);
    return true;
}
