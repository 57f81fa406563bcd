// What a code signature must be to count: the trust anchors and the rules for
// the signing certificate, its chain and the CMS digest.
//
// Anchors come only from the prepatch bundle (Contents/Resources/TrustAnchors.pem
// of the running program's .app bundle), from the PEM file that
// MACPLATFORM_TRUST_ANCHORS names and, only when MACPLATFORM_TRUST_SYSTEM_CAS
// is 1, from the system's CA store at its built-in path. No environment
// variable of OpenSSL's adds any.
#pragma once

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/MacTypes.h"

namespace codesign {

inline constexpr const char* kBundleTrustAnchors = "Contents/Resources/TrustAnchors.pem";

// A set of trust anchors.
class AnchorSet {
public:
    AnchorSet();
    ~AnchorSet();
    AnchorSet(const AnchorSet&) = delete;
    AnchorSet& operator=(const AnchorSet&) = delete;

    // Adds the certificates of a PEM file; false when it cannot be read.
    bool AddFile(const std::string& path);
    // Adds the system's CA store at OpenSSL's built-in paths.
    void AddSystemStore();
    X509_STORE* Store() const { return store_; }

private:
    X509_STORE* store_;
};

// The .app bundle that holds the running program (also for a helper inside
// it, such as the open tool), or empty.
std::string OwnAppBundle();

// The anchors this process trusts now (see above).
std::unique_ptr<AnchorSet> LoadProcessAnchors();

// The outcome of a check: errSecSuccess, or a status and a one-line reason.
struct Verdict {
    OSStatus status = 0;
    std::string reason;
    bool ok() const { return status == 0; }
};

// The signer's chain judged at time `at`: the leaf must be fit for code
// signing, the chain must reach an anchor through CAs within their path
// length, keys must be strong enough and every certificate signature below
// the anchor SHA-256 or stronger. On success *chain holds the chain built,
// leaf first, anchor last (each with a reference of its own).
Verdict CheckSigningChain(X509* leaf, STACK_OF(X509)* intermediates, const AnchorSet& anchors, time_t at,
                          std::vector<X509*>* chain);

// Keys and certificate signatures of every certificate of a built chain (leaf
// first) below its anchor: strong enough keys, SHA-256 or stronger.
Verdict CheckBelowAnchor(STACK_OF(X509)* built);

// The CMS signer's digest (and a signature algorithm naming one) must be
// SHA-256 or stronger.
Verdict CheckSignerDigest(CMS_SignerInfo* signer);

}  // namespace codesign
