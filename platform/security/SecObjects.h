// Private to the security service: the records behind its reference types.
#pragma once

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/corefoundation/Object.h"
#include "platform/security/CodeDirectory.h"
#include "platform/security/Security.h"

namespace sec_internal {

enum TypeID : CFTypeID {
    kCodeTypeID = 64,
    kTrustTypeID,
    kCertificateTypeID,
};

template <class T>
T* AsMutable(CFTypeRef cf, CFTypeID id) {
    return const_cast<T*>(cf_internal::As<T>(cf, id));
}

// Makes a certificate object that holds its own reference to x509.
SecCertificateRef MakeCertificate(X509* x509);
// Makes a trust object over the leaf and the other certificates given.
SecTrustRef MakeTrust(X509* leaf, STACK_OF(X509)* others);
// Checks the signer's timestamp, if any, and keeps its time (or why it does
// not hold) in the trust object, whose chain is then judged at that time.
void ApplyTimestamp(SecTrustRef trust, CMS_SignerInfo* signer);
// Evaluates (once more) and gives the status of the chain check, and its
// reason when it failed.
OSStatus EvaluateTrust(SecTrustRef trust, std::string* reason = nullptr);

}  // namespace sec_internal

struct __SecCode : cf_internal::Object {
    __SecCode() : Object(sec_internal::kCodeTypeID) {}
    ~__SecCode() override;
    codesign::Layout layout;
    int fd = -1;         // the executable, open for the object's life
    std::string reason;  // why the last check failed
};

struct __SecCertificate : cf_internal::Object {
    __SecCertificate() : Object(sec_internal::kCertificateTypeID) {}
    ~__SecCertificate() override;
    X509* x509 = nullptr;
    // The subject in CSSM form, made on first request.
    std::once_flag subjectOnce;
    CSSM_X509_NAME subject{};
    std::vector<CSSM_X509_RDN> rdns;
    std::vector<std::vector<CSSM_X509_TYPE_VALUE_PAIR>> pairs;
    std::vector<std::string> bytes;  // OIDs and values the pairs point at
};

struct __SecTrust : cf_internal::Object {
    __SecTrust() : Object(sec_internal::kTrustTypeID) {}
    ~__SecTrust() override;
    std::vector<SecCertificateRef> given;  // leaf first
    bool evaluated = false;
    SecTrustResultType result = kSecTrustResultInvalid;
    OSStatus status = errSecSuccess;       // CSSMERR_TP_* of a failed evaluation
    std::string reason;                    // and why
    std::vector<SecCertificateRef> chain;  // leaf first, after an evaluation
    std::vector<CSSM_TP_APPLE_EVIDENCE_INFO> evidence;
    time_t signedAt = 0;                   // a checked timestamp's time; 0: judged now
    std::string timestampFailure;          // why the signer's timestamp does not hold
};
