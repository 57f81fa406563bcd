/*
 * Decides whether a signing certificate, its chain and the CMS digest are fit and strong enough,
 * and gathers the anchors a chain must reach. CheckSigningChain tests the leaf with CheckLeaf,
 * lets OpenSSL build and verify the chain at the given time, then passes the built chain to
 * CheckBelowAnchor for its keys and signature digests. LoadProcessAnchors makes a new AnchorSet on
 * each call from the bundle, a named file and, if asked, the system store. A refusal is a Verdict
 * with a nonzero status and a reason, and the first one found ends the check.
 */
#include "platform/security/TrustPolicy.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/security/Security.h"

namespace codesign {
namespace {

constexpr size_t kPathSize = 4096;

Verdict Refuse(OSStatus status, const std::string& reason) { return Verdict{status, reason}; }

bool IsStrongDigest(int nid) {
    switch (nid) {
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
        case NID_sha512_256:
        case NID_sha3_256:
        case NID_sha3_384:
        case NID_sha3_512: return true;
        default: return false;
    }
}

std::string DigestName(int nid) {
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return name ? name : "an unknown digest";
}

// Empty when the key is strong enough, else what is wrong with it.
std::string KeyWeakness(EVP_PKEY* key) {
    if (!key) return "no public key";
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS: {
            int bits = EVP_PKEY_get_bits(key);
            return bits >= 2048 ? "" : "an RSA key of " + std::to_string(bits) + " bits (at least 2048 needed)";
        }
        case EVP_PKEY_EC: {
            char group[64] = {};
            size_t length = 0;
            EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length);
            // OpenSSL may name a curve in either style, such as prime256v1 or P-256, so both
            // spellings are listed. If the name cannot be read, group stays empty and the key is
            // refused with a question mark for the curve.
            for (const char* strong : {"prime256v1", "P-256", "secp384r1", "P-384", "secp521r1", "P-521"}) {
                if (std::strcmp(group, strong) == 0) return "";
            }
            return std::string("an EC key on curve ") + (group[0] ? group : "?") + " (P-256 or larger needed)";
        }
        case EVP_PKEY_ED25519: return "";
        default: return "a key of a type not allowed for code signing";
    }
}

// Empty when the certificate's own signature uses SHA-256 or stronger (or Ed25519).
std::string SignatureWeakness(X509* certificate) {
    int digest = NID_undef, key = NID_undef;
    if (X509_get_signature_info(certificate, &digest, &key, nullptr, nullptr) != 1) return "an unknown signature algorithm";
    // Ed25519 names no separate digest, so its digest is NID_undef and would fail the list; the
    // key type lets it through.
    if (key == NID_ED25519 || IsStrongDigest(digest)) return "";
    return "signed with " + DigestName(digest) + " (SHA-256 or stronger needed)";
}

std::string SubjectText(X509* certificate) {
    char text[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

// The leaf's fitness for code signing.
Verdict CheckLeaf(X509* leaf) {
    X509_check_purpose(leaf, -1, 0);  // caches the extensions
    uint32_t flags = X509_get_extension_flags(leaf);
    // The usage getters return all bits set when the extension is absent, so the mask alone would
    // accept a certificate without it. The flag test makes the extension required, here and for
    // key usage below.
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN)) {
        return Refuse(CSSMERR_TP_NOT_TRUSTED, "the signing certificate is not for code signing (extended key usage)");
    }
    if (!(flags & EXFLAG_KUSAGE) || !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE)) {
        return Refuse(CSSMERR_TP_NOT_TRUSTED, "the signing certificate's key usage lacks digitalSignature");
    }
    // Key usage is known to be present by now, so a set certificate-signing bit is real.
    // X509_check_ca also counts older forms, such as a self-signed version 1 certificate.
    if ((flags & EXFLAG_CA) || (X509_get_key_usage(leaf) & KU_KEY_CERT_SIGN) || X509_check_ca(leaf) != 0) {
        return Refuse(CSSMERR_TP_NOT_TRUSTED, "the signing certificate is a CA");
    }
    return Verdict();
}

Verdict ChainError(X509_STORE_CTX* context) {
    int error = X509_STORE_CTX_get_error(context);
    std::string where = " (certificate " + std::to_string(X509_STORE_CTX_get_error_depth(context)) + " of the chain)";
    // Both date errors get CSSMERR_TP_CERT_EXPIRED, which keeps them apart from a lack of trust.
    // The depth in the text counts from the leaf at 0.
    if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
        return Refuse(CSSMERR_TP_CERT_EXPIRED, std::string("the chain: ") + X509_verify_cert_error_string(error) + where);
    }
    return Refuse(CSSMERR_TP_NOT_TRUSTED, std::string("the chain: ") + X509_verify_cert_error_string(error) + where);
}


}  // namespace

// Keys and signatures of every certificate below the anchor.
Verdict CheckBelowAnchor(STACK_OF(X509)* built) {
    // Stops one short of the end, since the last certificate is the anchor, which counts because
    // it is configured. In a chain of 3, indexes 0 and 1 are tested; a leaf that is itself an
    // anchor can form a chain of 1, where nothing is tested.
    for (int i = 0; i + 1 < sk_X509_num(built); ++i) {
        X509* certificate = sk_X509_value(built, i);
        std::string weakness = KeyWeakness(X509_get0_pubkey(certificate));
        if (weakness.empty()) weakness = SignatureWeakness(certificate);
        if (!weakness.empty()) {
            return Refuse(CSSMERR_TP_NOT_TRUSTED, (i == 0 ? std::string("the signing certificate") : SubjectText(certificate)) +
                                                      ": " + weakness);
        }
    }
    return Verdict();
}

// The .app bundle that holds the running program (in Contents/MacOS or, as
// the open tool, in Contents/Helpers), or empty.
std::string OwnAppBundle() {
    char path[kPathSize];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    std::string executable(path, size_t(length));
    // The last match picks the innermost bundle. In /opt/Foo.app/Contents/MacOS/foo it is at 8,
    // and 8 + 4 characters keep /opt/Foo.app.
    size_t contents = executable.rfind(".app/Contents/");
    return contents == std::string::npos ? "" : executable.substr(0, contents + 4);
}

AnchorSet::AnchorSet() : store_(X509_STORE_new()) {}
AnchorSet::~AnchorSet() { X509_STORE_free(store_); }

bool AnchorSet::AddFile(const std::string& path) {
    bool ok = store_ && X509_STORE_load_file(store_, path.c_str()) == 1;
    ERR_clear_error();
    return ok;
}

void AnchorSet::AddSystemStore() {
    // The built-in paths only: X509_STORE_set_default_paths would also read
    // SSL_CERT_FILE and SSL_CERT_DIR from the environment.
    if (!store_) return;
    X509_STORE_load_file(store_, X509_get_default_cert_file());
    X509_STORE_load_path(store_, X509_get_default_cert_dir());
    ERR_clear_error();
}

std::unique_ptr<AnchorSet> LoadProcessAnchors() {
    auto anchors = std::make_unique<AnchorSet>();
    std::string bundle = OwnAppBundle();
    // The results of AddFile are not looked at: a file that cannot be read adds no anchors, and
    // with fewer anchors fewer chains can pass.
    if (!bundle.empty()) anchors->AddFile(bundle + "/" + kBundleTrustAnchors);
    const char* file = std::getenv("MACPLATFORM_TRUST_ANCHORS");
    if (file && *file) anchors->AddFile(file);
    const char* system = std::getenv("MACPLATFORM_TRUST_SYSTEM_CAS");
    if (system && std::strcmp(system, "1") == 0) anchors->AddSystemStore();
    return anchors;
}

Verdict CheckSigningChain(X509* leaf, STACK_OF(X509)* intermediates, const AnchorSet& anchors, time_t at,
                          std::vector<X509*>* chain) {
    chain->clear();
    if (!leaf) return Refuse(CSSMERR_TP_NOT_TRUSTED, "no signing certificate");
    Verdict verdict = CheckLeaf(leaf);
    if (!verdict.ok()) return verdict;
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if (!context || !anchors.Store() || X509_STORE_CTX_init(context, anchors.Store(), leaf, intermediates) != 1) {
        X509_STORE_CTX_free(context);
        return Refuse(errSecParam, "cannot check the chain");
    }
    // CheckLeaf has already judged the leaf's usage, so OpenSSL is not asked to test for a
    // particular one.
    X509_STORE_CTX_set_purpose(context, X509_PURPOSE_ANY);
    // Set after the init, which fills the parameters from the store, and on this context only, so
    // the anchors' store keeps no time.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context), at);
    if (X509_verify_cert(context) == 1) {
        STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context);
        verdict = CheckBelowAnchor(built);
        for (int i = 0; verdict.ok() && i < sk_X509_num(built); ++i) {
            // The built chain belongs to the context and goes with it below, so the caller is
            // given a reference of its own on each certificate.
            X509_up_ref(sk_X509_value(built, i));
            chain->push_back(sk_X509_value(built, i));
        }
    } else {
        verdict = ChainError(context);
    }
    X509_STORE_CTX_free(context);
    ERR_clear_error();
    return verdict;
}

Verdict CheckSignerDigest(CMS_SignerInfo* signer) {
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    int digestNid = digest ? OBJ_obj2nid(digest->algorithm) : NID_undef;
    if (!IsStrongDigest(digestNid)) {
        return Refuse(errSecCSSignatureFailed, "the signature's digest is " + DigestName(digestNid) +
                                                   " (SHA-256 or stronger needed)");
    }
    int named = NID_undef, key = NID_undef;
    // Some algorithms, such as rsaEncryption, name no digest; the lookup then fails or gives
    // NID_undef, and the digest field tested above decides. sha1WithRSAEncryption is refused here
    // even beside a SHA-256 digest field.
    if (signature && OBJ_find_sigid_algs(OBJ_obj2nid(signature->algorithm), &named, &key) == 1 &&
        named != NID_undef && !IsStrongDigest(named)) {
        return Refuse(errSecCSSignatureFailed, "the signature algorithm uses " + DigestName(named) +
                                                   " (SHA-256 or stronger needed)");
    }
    return Verdict();
}

}  // namespace codesign
