/*
 * Decides whether signed code may be started, by checking its signature, reading the organization
 * from the signer's leaf certificate and comparing it with the expected one.
 * SecStaticCodeCheckLaunchPolicy runs these checks in order and stops at the first failure, with a
 * last look at write access for bundles. The organization passes through CopySignerLeaf and then
 * one of two readers, chosen by whether SecCertificateCopyValues can be looked up. How trust
 * results are read is decided once and then shared by the whole process. Functions with Copy in
 * their name return retained objects that the caller must release.
 */
#include "platform/security/LaunchPolicy.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/common/Utf8.h"
#include "platform/security/BundleAccess.h"
#include "platform/security/FrameworkLookup.h"
#include "platform/security/SecObjects.h"
#include "platform/system/System.h"

using namespace sec_internal;

namespace {

// MacDlsym returns an untyped pointer that is cast to this type, so it has to match the signature
// of SecCertificateCopyValues exactly.
typedef CFDictionaryRef (*CopyValuesFunction)(SecCertificateRef, CFArrayRef, CFErrorRef*);

// Versions 10.7 and 11.0 give the evaluating method, 10.6 the stored result. A failed Gestalt call
// also falls back to the stored result.
SecTrustResultMethod DecideTrustResultMethod() {
    SInt32 major = 0, minor = 0;
    if (Gestalt(gestaltSystemVersionMajor, &major) == 0 && Gestalt(gestaltSystemVersionMinor, &minor) == 0 &&
        (major >= 11 || (major == 10 && minor >= 7))) {
        return kSecTrustResultMethodEvaluate;
    }
    return kSecTrustResultMethodStoredResult;
}

// Unspecified is the ordinary result for a valid chain on which the user has set no preference, so
// it has to count beside Proceed.
bool IsTrustedResult(SecTrustResultType result) {
    return result == kSecTrustResultProceed || result == kSecTrustResultUnspecified;
}

// The leaf certificate of the trust object, retained; null when the chain is not trusted.
SecCertificateRef CopyLeaf(SecTrustRef trust, SecTrustResultMethod method) {
    SecTrustResultType result = kSecTrustResultInvalid;
    SecCertificateRef leaf = nullptr;
    if (method == kSecTrustResultMethodEvaluate) {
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
        // The leaf is only borrowed from the chain array, so it must be retained before the array
        // is released.
        if (leaf) CFRetain(leaf);
        if (chain) CFRelease(chain);
        return leaf;
    }
    if (leaf) CFRetain(leaf);
    return leaf;
}

// The trust object belongs to the information dictionary. CopyLeaf retains the certificate, which
// therefore outlives the release of the dictionary below.
SecCertificateRef CopySignerLeaf(SecStaticCodeRef code) {
    CFDictionaryRef information = nullptr;
    SecCertificateRef leaf = nullptr;
    if (SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) == errSecSuccess && information) {
        CFTypeRef trust = CFDictionaryGetValue(information, kSecCodeInfoTrust);
        if (trust) leaf = CopyLeaf(SecTrustRef(const_cast<void*>(trust)), SecProcessTrustResultMethod());
    }
    if (information) CFRelease(information);
    return leaf;
}

// The first subject entry labelled with the organization identifier decides. Retained, or null.
CFStringRef CopyOrganizationFromValues(CopyValuesFunction copyValues, SecCertificateRef leaf) {
    // Asking for the subject alone limits the result to one key. Its value is a dictionary whose
    // own value is the array of labelled entries; a missing level or another type ends in null.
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
            // Retained here because the values dictionary that owns the string is released below.
            if (value && CFGetTypeID(value) == CFStringGetTypeID()) organization = CFStringRef(CFRetain(value));
            // The loop ends even if the value was not a string, so a later organization entry
            // cannot stand in for an unusable first one.
            break;
        }
    }
    if (values) CFRelease(values);
    return organization;
}

// Lengths are compared first, so memcmp never reads past the shorter identifier.
bool IsOrganizationOid(const CSSM_OID& oid) {
    return oid.Length == CSSMOID_OrganizationName.Length &&
           std::memcmp(oid.Data, CSSMOID_OrganizationName.Data, oid.Length) == 0;
}

// The first attribute of each name decides; only a well-formed UTF8String counts.
CFStringRef CopyOrganizationFromSubject(SecCertificateRef leaf) {
    const CSSM_X509_NAME* subject = nullptr;
    if (SecCertificateGetSubject(leaf, &subject) != errSecSuccess || !subject) return nullptr;
    for (UInt32 i = 0; i < subject->numberOfRDNs; ++i) {
        const CSSM_X509_RDN& rdn = subject->RelativeDistinguishedName[i];
        if (rdn.numberOfPairs == 0 || !rdn.AttributeTypeAndValue) continue;
        const CSSM_X509_TYPE_VALUE_PAIR& first = rdn.AttributeTypeAndValue[0];
        if (!IsOrganizationOid(first.type)) continue;
        // This returns instead of moving on: with a PrintableString organization first and a
        // UTF8String one second, the result is null.
        if (first.valueType != BER_TAG_PKIX_UTF8_STRING) return nullptr;
        std::string bytes(reinterpret_cast<const char*>(first.value.Data), first.value.Length);
        // Each step advances by the length of one decoded character, 2 for the bytes C3 A9; a
        // length of 0 marks a malformed sequence and ends the search.
        for (size_t at = 0, length; at < bytes.size(); at += length) {
            uint32_t codePoint = 0;
            if ((length = platform_internal::Utf8Decode(bytes, at, &codePoint)) == 0) return nullptr;
        }
        return CFStringCreateWithBytes(kCFAllocatorDefault, first.value.Data, CFIndex(first.value.Length),
                                       kCFStringEncodingUTF8, false);
    }
    return nullptr;
}

CFStringRef CopyOrganization(SecCertificateRef leaf) {
    void* framework = MacDlopen(kSecurityFrameworkPath, RTLD_GLOBAL | RTLD_NOW);
    // The lookup gives null on systems before 10.7, and that alone selects the walk over the
    // subject. The handle stays open until the function has been called.
    auto copyValues = framework ? reinterpret_cast<CopyValuesFunction>(MacDlsym(framework, "SecCertificateCopyValues"))
                                : nullptr;
    CFStringRef organization = copyValues ? CopyOrganizationFromValues(copyValues, leaf) : CopyOrganizationFromSubject(leaf);
    if (framework) MacDlclose(framework);
    return organization;
}

// The whole text as UTF-8; false when it holds a NUL (a C string would end there).
bool WholeText(CFStringRef text, std::string* bytes) {
    // The first call has no buffer and only measures the UTF-8 size, which can exceed the
    // character count; the second fills a buffer of that size.
    CFIndex length = CFStringGetLength(text), needed = 0;
    CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr, 0, &needed);
    bytes->assign(size_t(needed), '\0');
    CFIndex written = 0;
    CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(bytes->data()), needed, &written);
    bytes->resize(size_t(written));
    return bytes->find('\0') == std::string::npos;
}

// Leaves the reason in the code object and returns the status in one step. The caller has already
// checked the object's type.
OSStatus Refuse(SecStaticCodeRef code, const std::string& reason) {
    AsMutable<__SecCode>(code, kCodeTypeID)->reason = reason;
    return errSecCSReqFailed;
}

}  // namespace

// call_once lets several threads make the first call together. A later change of the reported
// version has no effect on the method.
SecTrustResultMethod SecProcessTrustResultMethod() {
    static std::once_flag decided;
    static SecTrustResultMethod method = kSecTrustResultMethodStoredResult;
    std::call_once(decided, [] { method = DecideTrustResultMethod(); });
    return method;
}

CFStringRef SecStaticCodeCopySignerOrganization(SecStaticCodeRef code) {
    SecCertificateRef leaf = cf_internal::As<__SecCode>(code, kCodeTypeID) ? CopySignerLeaf(code) : nullptr;
    CFStringRef organization = leaf ? CopyOrganization(leaf) : nullptr;
    if (leaf) CFRelease(leaf);
    std::string text;
    // A NUL inside the name is refused here, since a comparison of C strings would see only the
    // part before it.
    if (organization && !WholeText(organization, &text)) {
        CFRelease(organization);
        return nullptr;
    }
    return organization;
}

OSStatus SecStaticCodeCheckLaunchPolicy(SecStaticCodeRef code, const char* organization, uid_t user) {
    const auto* record = cf_internal::As<__SecCode>(code, kCodeTypeID);
    if (!record || !organization) return errSecParam;
    // Validity comes first, so the organization is read only from code whose signature has held.
    // Its status is passed on unchanged, without Refuse.
    OSStatus status = SecStaticCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, nullptr, nullptr);
    if (status != errSecSuccess) return status;
    CFStringRef signer = SecStaticCodeCopySignerOrganization(code);
    std::string text;
    if (!signer) return Refuse(code, "the signing certificate names no usable organization");
    // The result can be ignored, because a name with a NUL was already turned into null by the
    // copy function.
    WholeText(signer, &text);
    CFRelease(signer);
    // The size test forces a whole match: strncasecmp over 4 characters alone would accept "Acme"
    // for "Acme Games".
    if (text.size() != std::strlen(organization) || strncasecmp(text.c_str(), organization, text.size()) != 0) {
        return Refuse(code, "signed by \"" + text + "\", not by \"" + organization + "\"");
    }
    if (record->layout.bundle) {
        // The call returns the path it objects to, which goes into the reason; an empty string
        // means it found none.
        std::string writable = codesign::FindWritableByOthers(record->layout.root, user);
        if (!writable.empty()) return Refuse(code, "another user can change " + writable);
    }
    return errSecSuccess;
}
