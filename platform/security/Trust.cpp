/*
 * Judges a trust object's certificates and serves the outcome through the SecTrust calls.
 * MakeTrust stores the leaf first and the others after it, ApplyTimestamp may then fix the signing
 * time, and Evaluate builds the chain and checks it against the anchors and revocation lists.
 * ApplyTimestamp has to run before an evaluation to affect it. Evaluate rewrites the status,
 * reason, chain and evidence on the shared record, and the accessors answer from what it last left
 * there.
 */
#include <ctime>

#include "platform/security/Revocation.h"
#include "platform/security/SecObjects.h"
#include "platform/security/Timestamp.h"
#include "platform/security/TrustPolicy.h"

using namespace sec_internal;

namespace {

void ReleaseAll(std::vector<SecCertificateRef>* certificates) {
    for (SecCertificateRef certificate : *certificates) CFRelease(certificate);
    certificates->clear();
}

// The built chain against the process's revocation lists at the signing time.
codesign::Verdict CheckRevocation(const std::vector<X509*>& chain, time_t at) {
    codesign::RevocationLists lists;
    codesign::LoadProcessRevocations(codesign::OwnAppBundle(), &lists);
    if (lists.Count() == 0) return codesign::Verdict();
    STACK_OF(X509)* stack = sk_X509_new_null();
    // The stack only borrows the certificates, so it alone is freed and the chain keeps its
    // references.
    for (X509* certificate : chain) sk_X509_push(stack, certificate);
    std::string reason = lists.CheckChain(stack, at);
    sk_X509_free(stack);
    return reason.empty() ? codesign::Verdict() : codesign::Verdict{CSSMERR_TP_NOT_TRUSTED, reason};
}

// Checks the leaf and the chain against the process's anchors at the signing
// time (a checked timestamp's, else now) and its revocation lists, with the
// other given certificates as intermediates in any order; fills the chain
// that was built.
void Evaluate(__SecTrust* trust) {
    trust->evaluated = true;
    trust->result = kSecTrustResultRecoverableTrustFailure;
    // Each evaluation starts afresh and releases the last chain, so a caller who keeps a
    // certificate got by index beyond this point must have retained it.
    ReleaseAll(&trust->chain);
    trust->evidence.clear();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t i = 1; untrusted && i < trust->given.size(); ++i) sk_X509_push(untrusted, trust->given[i]->x509);
    std::vector<X509*> chain;
    const time_t at = trust->signedAt ? trust->signedAt : time(nullptr);
    codesign::Verdict verdict = codesign::CheckSigningChain(trust->given.empty() ? nullptr : trust->given[0]->x509,
                                                            untrusted, *codesign::LoadProcessAnchors(), at, &chain);
    sk_X509_free(untrusted);
    if (verdict.ok()) verdict = CheckRevocation(chain, at);
    // CheckSigningChain leaves the chain empty when it refuses, but after a revocation refusal the
    // chain is full and its references must be dropped here.
    if (!verdict.ok()) {
        for (X509* certificate : chain) X509_free(certificate);
        chain.clear();
    }
    // A check that could not be set up reports errSecParam, which becomes an untrusted status
    // here, so EvaluateTrust returns errSecParam only for a bad trust object.
    trust->status = verdict.ok() ? errSecSuccess : verdict.status == errSecParam ? CSSMERR_TP_NOT_TRUSTED : verdict.status;
    trust->reason = verdict.reason;
    if (verdict.ok()) trust->result = kSecTrustResultUnspecified;
    for (X509* certificate : chain) {
        trust->chain.push_back(MakeCertificate(certificate));
        X509_free(certificate);
    }
    trust->evidence.assign(trust->chain.size(), CSSM_TP_APPLE_EVIDENCE_INFO{0, 0, nullptr});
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
        // The leaf may also be among the others. It is left out there so that it is given once, at
        // index 0, where Evaluate looks for it.
        if (X509_cmp(other, leaf) != 0) trust->given.push_back(MakeCertificate(other));
    }
    return trust;
}

void ApplyTimestamp(SecTrustRef trust, CMS_SignerInfo* signer) {
    auto* record = AsMutable<__SecTrust>(trust, kTrustTypeID);
    if (!record || !signer) return;
    codesign::RevocationLists lists;
    codesign::LoadProcessRevocations(codesign::OwnAppBundle(), &lists);
    codesign::TimestampFacts facts;
    time_t at = 0;
    record->timestampFailure = codesign::SigningTime(signer, codesign::LoadProcessAnchors()->Store(), lists, &at, &facts);
    // Without a token SigningTime also succeeds, with the current time, but leaves the authority
    // empty. signedAt is then 0 and Evaluate takes the time of its own run. A failed token gives 0
    // as well, with the reason in timestampFailure.
    record->signedAt = record->timestampFailure.empty() && !facts.authority.empty() ? at : 0;
}

OSStatus EvaluateTrust(SecTrustRef trust, std::string* reason) {
    auto* record = AsMutable<__SecTrust>(trust, kTrustTypeID);
    if (!record) return errSecParam;
    Evaluate(record);
    if (reason) *reason = record->reason;
    return record->status;
}

}  // namespace sec_internal

// An untrusted chain still returns errSecSuccess; the verdict is in *result alone.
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
    // The array retains its certificates, so it stays usable after a new evaluation, and the
    // caller must release it. Before the first evaluation it is empty.
    if (certChain) {
        *certChain = CFArrayCreate(nullptr, const_cast<const void**>(reinterpret_cast<void**>(record->chain.data())),
                                   CFIndex(record->chain.size()), &kCFTypeArrayCallBacks);
    }
    // This points into the record: the caller must not free it, and it is no longer valid after
    // the next evaluation.
    if (statusChain) *statusChain = record->evidence.empty() ? nullptr : record->evidence.data();
    return errSecSuccess;
}
