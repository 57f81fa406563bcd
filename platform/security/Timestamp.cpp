/*
 * Finds, checks and attaches the timestamp token in a CMS signer's unsigned attributes and turns
 * it into the time at which that signer is judged. SigningTime fetches the token's DER,
 * CheckTimestampToken parses it, and CheckParsedToken tests imprint, time and signer, digest,
 * authority chain, token signature and revocation, in that order. The token's time is read before
 * the chain is built because the certificate store and the revocation lookup both work at that
 * time. A check returns a string, empty for success, and CheckParsedToken fills the facts only
 * after all its tests have passed.
 */
#include "platform/security/Timestamp.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace codesign {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
typedef std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>> TokenPointer;
typedef std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>> InfoPointer;
typedef std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>> StorePointer;
typedef std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ContextPointer;
void FreeChain(STACK_OF(X509)* chain) { sk_X509_pop_free(chain, X509_free); }
typedef std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeChain>> ChainPointer;

bool StrongDigest(int nid) { return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512; }

// The anchors' certificates in a store of its own that judges at `when`.
X509_STORE* StoreAt(X509_STORE* anchors, time_t when) {
    X509_STORE* store = X509_STORE_new();
    // The get1 call hands over a new stack with a reference on each certificate. The store takes
    // references of its own, so the stack is released in full below.
    STACK_OF(X509)* certificates = anchors ? X509_STORE_get1_all_certs(anchors) : nullptr;
    for (int i = 0; store && certificates && i < sk_X509_num(certificates); ++i) {
        X509_STORE_add_cert(store, sk_X509_value(certificates, i));
    }
    sk_X509_pop_free(certificates, X509_free);
    // The time sits in the store's parameters, which a verification context made from the store
    // inherits. TS_RESP_verify_token builds such a context internally, where no time could be set
    // from here.
    if (store) X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), when);
    return store;
}

// The parts are in UTC, so timegm is used and the machine's time zone has no effect. *when is left
// alone when the time cannot be read.
bool TimeOf(TS_TST_INFO* info, time_t* when) {
    struct tm parts {};
    if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info), &parts) != 1) return false;
    *when = timegm(&parts);
    return true;
}

// The token's signer certificate among the certificates it carries.
X509* TokenSigner(PKCS7* token) {
    // The signers are looked up in the token's own certificates. The stack is new but its
    // certificates are borrowed, so only the stack is freed and the result lives no longer than
    // the token.
    STACK_OF(X509)* signers = PKCS7_get0_signers(token, nullptr, 0);
    X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    return signer;
}

// Builds the authority's chain at the store's time, for timestamping only.
std::string AuthorityChain(X509_STORE* store, PKCS7* token, X509* signer, ChainPointer* chain) {
    ContextPointer context(X509_STORE_CTX_new());
    // d.sign may be read only in a signed-data token, which ParseToken ensures before it yields an
    // info. These certificates only help to build the path; trust comes from the store.
    if (!context || X509_STORE_CTX_init(context.get(), store, signer, token->d.sign->cert) != 1) {
        return "the timestamp cannot be checked";
    }
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_TIMESTAMP_SIGN);
    if (X509_verify_cert(context.get()) != 1) {
        int error = X509_STORE_CTX_get_error(context.get());
        if (error == X509_V_ERR_INVALID_PURPOSE) return "the timestamp is signed by a certificate not made for timestamps";
        if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
            return "the timestamp authority's certificate was not valid at the timestamp's time";
        }
        return "the timestamp authority is not trusted";
    }
    // This chain has its own references and so outlives the context; CheckParsedToken hands it to
    // the revocation check.
    chain->reset(X509_STORE_CTX_get1_chain(context.get()));
    Verdict strength = CheckBelowAnchor(chain->get());
    return strength.ok() ? "" : "the timestamp authority's chain: " + strength.reason;
}

// The digest the token's signer used, SHA-256 or stronger.
bool TokenDigestIsStrong(PKCS7* token) {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token);
    X509_ALGOR* digest = nullptr;
    if (sk_PKCS7_SIGNER_INFO_num(signers) != 1) return false;
    PKCS7_SIGNER_INFO_get0_algs(sk_PKCS7_SIGNER_INFO_value(signers, 0), nullptr, &digest, nullptr);
    return digest && StrongDigest(OBJ_obj2nid(digest->algorithm));
}

// The token's own signature and its signing-certificate attribute.
bool TokenSignatureVerifies(X509_STORE* store, PKCS7* token) {
    TS_VERIFY_CTX* context = TS_VERIFY_CTX_new();
    if (!context) return false;
    // TS_VERIFY_CTX_free releases the store and the certificates set on the context, so it is
    // given references to spend. Without them the caller's store and the token would lose their
    // own.
    X509_STORE_up_ref(store);
    TS_VERIFY_CTX_set_store(context, store);
    TS_VERIFY_CTX_set_certs(context, X509_chain_up_ref(token->d.sign->cert));
    // The imprint is not among these flags because ImprintCoversSignature has compared it before
    // this call.
    TS_VERIFY_CTX_set_flags(context, TS_VFY_SIGNATURE | TS_VFY_VERSION);
    bool ok = TS_RESP_verify_token(context, token) == 1;
    TS_VERIFY_CTX_free(context);
    return ok;
}

std::string SubjectLine(X509* certificate) {
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    return subject;
}

// The token and its info; null info when the bytes are no whole token.
TokenPointer ParseToken(const std::string& token, InfoPointer* info) {
    const auto* p = reinterpret_cast<const unsigned char*>(token.data());
    TokenPointer parsed(d2i_PKCS7(nullptr, &p, long(token.size())));
    // d2i_PKCS7 moves p past what it decoded. For a 1000-byte string whose structure ends at byte
    // 990, p stops 10 bytes short and the info stays null, so nothing may trail the token.
    bool whole = parsed && p == reinterpret_cast<const unsigned char*>(token.data()) + token.size();
    info->reset(whole && PKCS7_type_is_signed(parsed.get()) ? PKCS7_to_TS_TST_INFO(parsed.get()) : nullptr);
    ERR_clear_error();
    return parsed;
}

std::string CheckParsedToken(PKCS7* token, TS_TST_INFO* info, CMS_SignerInfo* signer, X509_STORE* anchors,
                             const RevocationLists& revocations, TimestampFacts* facts) {
    if (!ImprintCoversSignature(info, CMS_SignerInfo_get0_signature(signer))) {
        return "the timestamp is not over this signature";
    }
    time_t when = 0;
    X509* authority = TokenSigner(token);
    if (!TimeOf(info, &when) || !authority) return "the timestamp is damaged";
    if (!TokenDigestIsStrong(token)) return "the timestamp's signature uses a digest weaker than SHA-256";
    StorePointer store(StoreAt(anchors, when));
    ChainPointer chain;
    if (!store) return "the timestamp cannot be checked";
    std::string reason = AuthorityChain(store.get(), token, authority, &chain);
    if (reason.empty() && !TokenSignatureVerifies(store.get(), token)) reason = "the timestamp's signature does not verify";
    if (reason.empty()) reason = revocations.CheckChain(chain.get(), when);
    if (!reason.empty()) return reason;
    facts->time = when;
    facts->authority = SubjectLine(authority);
    return "";
}

}  // namespace

TokenPresence FindTimestampToken(CMS_SignerInfo* signer, std::string* token) {
    int index = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
    if (index < 0) return TokenPresence::kNone;
    // The search resumes after the given index, so a hit here means a second attribute. Neither
    // token is then used, since nothing tells which one counts.
    if (CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, index) >= 0) return TokenPresence::kMalformed;
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, index);
    ASN1_TYPE* value = X509_ATTRIBUTE_count(attribute) == 1 ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    if (!value || value->type != V_ASN1_SEQUENCE) return TokenPresence::kMalformed;
    // For a SEQUENCE, OpenSSL keeps the whole encoding, tag and length included, so these bytes
    // can go straight to d2i_PKCS7.
    token->assign(reinterpret_cast<const char*>(value->value.sequence->data), size_t(value->value.sequence->length));
    return TokenPresence::kOne;
}

bool AttachTimestampToken(CMS_SignerInfo* signer, const std::string& token) {
    int index = 0;
    // Deleting shifts the later attributes down, so each round searches from the start. The
    // deleted attribute passes to the caller, who must free it.
    while ((index = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1)) >= 0) {
        X509_ATTRIBUTE_free(CMS_unsigned_delete_attr(signer, index));
    }
    return CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                         int(token.size())) == 1;
}

bool ImprintCoversSignature(TS_TST_INFO* info, const ASN1_OCTET_STRING* signatureValue) {
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
    const EVP_MD* digest = StrongDigest(OBJ_obj2nid(algorithm)) ? EVP_get_digestbyobj(algorithm) : nullptr;
    const ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
    unsigned char actual[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A weak or unknown algorithm leaves digest null and ends the test before any hashing. Lengths
    // are compared before bytes: SHA-256 gives 32, so an imprint of 20 bytes fails without memcmp
    // reading past its end.
    return digest && signatureValue &&
           EVP_Digest(ASN1_STRING_get0_data(signatureValue), size_t(ASN1_STRING_length(signatureValue)), actual, &length,
                      digest, nullptr) == 1 &&
           int(length) == ASN1_STRING_length(expected) && std::memcmp(actual, ASN1_STRING_get0_data(expected), length) == 0;
}

bool DescribeTimestampToken(const std::string& token, TimestampFacts* facts) {
    InfoPointer info;
    TokenPointer parsed = ParseToken(token, &info);
    X509* authority = info ? TokenSigner(parsed.get()) : nullptr;
    if (!authority || !TimeOf(info.get(), &facts->time)) return false;
    facts->authority = SubjectLine(authority);
    return true;
}

std::string CheckTimestampToken(const std::string& token, CMS_SignerInfo* signer, X509_STORE* anchors,
                                const RevocationLists& revocations, TimestampFacts* facts) {
    InfoPointer info;
    TokenPointer parsed = ParseToken(token, &info);
    std::string reason = info ? CheckParsedToken(parsed.get(), info.get(), signer, anchors, revocations, facts)
                              : "the timestamp is damaged";
    ERR_clear_error();
    return reason;
}

std::string SigningTime(CMS_SignerInfo* signer, X509_STORE* anchors, const RevocationLists& revocations, time_t* at,
                        TimestampFacts* facts) {
    std::string token;
    *at = time(nullptr);
    // By now *at is the current time, and it stays so when the token fails, so a caller must look
    // at the reason before using it.
    switch (FindTimestampToken(signer, &token)) {
        case TokenPresence::kNone: return "";
        case TokenPresence::kMalformed: return "the timestamp attribute is malformed";
        case TokenPresence::kOne: break;
    }
    std::string reason = CheckTimestampToken(token, signer, anchors, revocations, facts);
    if (reason.empty()) *at = facts->time;
    return reason;
}

}  // namespace codesign
