#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "platform/security/SecObjects.h"

using namespace sec_internal;

namespace {

// The system's CA store plus the PEM file MACPLATFORM_TRUST_ANCHORS names.
// An anchor file that cannot be read adds nothing.
X509_STORE* MakeAnchorStore() {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    X509_STORE_set_default_paths(store);
    const char* anchors = std::getenv("MACPLATFORM_TRUST_ANCHORS");
    if (anchors && *anchors) X509_STORE_load_file(store, anchors);
    return store;
}

OSStatus StatusOfVerifyError(int error) {
    if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) return CSSMERR_TP_CERT_EXPIRED;
    return CSSMERR_TP_NOT_TRUSTED;
}

void ReleaseAll(std::vector<SecCertificateRef>* certificates) {
    for (SecCertificateRef certificate : *certificates) CFRelease(certificate);
    certificates->clear();
}

// Verifies the leaf against the anchors with the other given certificates as
// intermediates, in any order; fills the chain that was built.
void Evaluate(__SecTrust* trust) {
    trust->evaluated = true;
    trust->result = kSecTrustResultRecoverableTrustFailure;
    trust->status = CSSMERR_TP_NOT_TRUSTED;
    ReleaseAll(&trust->chain);
    trust->evidence.clear();
    if (trust->given.empty()) return;
    X509_STORE* store = MakeAnchorStore();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t i = 1; untrusted && i < trust->given.size(); ++i) sk_X509_push(untrusted, trust->given[i]->x509);
    if (store && context && untrusted && X509_STORE_CTX_init(context, store, trust->given[0]->x509, untrusted) == 1) {
        X509_STORE_CTX_set_purpose(context, X509_PURPOSE_ANY);
        if (X509_verify_cert(context) == 1) {
            trust->result = kSecTrustResultUnspecified;
            trust->status = errSecSuccess;
        } else {
            trust->status = StatusOfVerifyError(X509_STORE_CTX_get_error(context));
        }
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
        for (int i = 0; trust->status == errSecSuccess && chain && i < sk_X509_num(chain); ++i) {
            trust->chain.push_back(MakeCertificate(sk_X509_value(chain, i)));
        }
    }
    trust->evidence.assign(trust->chain.size(), CSSM_TP_APPLE_EVIDENCE_INFO{0, 0, nullptr});
    sk_X509_free(untrusted);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
}

}  // namespace

__SecTrust::~__SecTrust() {
    ReleaseAll(&given);
    ReleaseAll(&chain);
}

namespace sec_internal {

SecTrustRef MakeTrust(X509* leaf, STACK_OF(X509)* others) {
    auto* trust = new __SecTrust();
    if (leaf) trust->given.push_back(MakeCertificate(leaf));
    for (int i = 0; leaf && others && i < sk_X509_num(others); ++i) {
        X509* other = sk_X509_value(others, i);
        if (X509_cmp(other, leaf) != 0) trust->given.push_back(MakeCertificate(other));
    }
    return trust;
}

OSStatus EvaluateTrust(SecTrustRef trust) {
    auto* record = AsMutable<__SecTrust>(trust, kTrustTypeID);
    if (!record) return errSecParam;
    Evaluate(record);
    return record->status;
}

}  // namespace sec_internal

OSStatus SecTrustEvaluate(SecTrustRef trust, SecTrustResultType* result) {
    auto* record = AsMutable<__SecTrust>(trust, kTrustTypeID);
    if (!record || !result) return errSecParam;
    Evaluate(record);
    *result = record->result;
    return errSecSuccess;
}

CFIndex SecTrustGetCertificateCount(SecTrustRef trust) {
    auto* record = AsMutable<__SecTrust>(trust, kTrustTypeID);
    if (!record) return 0;
    return CFIndex(record->evaluated ? record->chain.size() : record->given.size());
}

SecCertificateRef SecTrustGetCertificateAtIndex(SecTrustRef trust, CFIndex index) {
    auto* record = AsMutable<__SecTrust>(trust, kTrustTypeID);
    if (!record || index < 0) return nullptr;
    const auto& list = record->evaluated ? record->chain : record->given;
    return size_t(index) < list.size() ? list[size_t(index)] : nullptr;
}

OSStatus SecTrustGetResult(SecTrustRef trust, SecTrustResultType* result, CFArrayRef* certChain,
                           CSSM_TP_APPLE_EVIDENCE_INFO** statusChain) {
    auto* record = AsMutable<__SecTrust>(trust, kTrustTypeID);
    if (!record) return errSecParam;
    if (result) *result = record->evaluated ? record->result : kSecTrustResultInvalid;
    if (certChain) {
        *certChain = CFArrayCreate(nullptr, const_cast<const void**>(reinterpret_cast<void**>(record->chain.data())),
                                   CFIndex(record->chain.size()), &kCFTypeArrayCallBacks);
    }
    if (statusChain) *statusChain = record->evidence.empty() ? nullptr : record->evidence.data();
    return errSecSuccess;
}
