// Test support for code signatures: certificate authorities and leaf
// certificates made with OpenSSL in a folder of the sandbox, launcher bundles
// and bare programs made of the sample launcher, and signing through the
// bundlesign tool.
#pragma once

#include <pwd.h>

#include <map>
#include <string>
#include <vector>

namespace signing_test {

inline const std::string kVendor = "Vantrell Entertainment, Inc.";

// PEM files of one signing identity.
struct Identity {
    std::string key;
    std::string certificate;
};

// A leaf certificate; the defaults make a proper code-signing certificate.
struct LeafOptions {
    std::string organization = kVendor;
    bool withoutOrganization = false;
    bool printableOrganization = false;  // O as a PrintableString instead of a UTF8String
    bool organizationBesideCommonName = false;  // O as the second attribute of the CN's name
    int organizationType = 0;  // an ASN.1 string type: O is `organization` as raw bytes of that type
    // "root", "intermediate", "sub" (below intermediate0, whose path length is 0),
    // "notca" (not a CA), "edca" (an Ed25519 CA below root), "rsaroot" (an RSA anchor), "stranger" (a CA nobody trusts) or "self".
    std::string issuer = "root";
    bool expired = false;
    std::string extendedKeyUsage = "codeSigning";  // empty: none
    std::string keyUsage = "critical,digitalSignature";  // empty: none
    bool ca = false;
    std::string key = "ec:P-256";   // also "ec:P-224", "rsa:BITS", "ed25519"
    std::string digest = "sha256";  // of the issuer's signature: "sha1", "md5"
};

// Certificate authorities made on construction; "root" and "rsaroot" are the
// trust anchors, in Anchors().
class TestPki {
public:
    explicit TestPki(const std::string& folder);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& Anchors() const { return anchors_; }
    // A PEM file holding the intermediate CA, for --chain.
    const std::string& IntermediateChain() const { return intermediateChain_; }
    // A PEM file holding the named authorities, for --chain.
    std::string ChainOf(const std::vector<std::string>& names);
    // A PEM file holding the one named authority's certificate.
    std::string CertificateOf(const std::string& name);
    Identity Leaf(const std::string& name, const LeafOptions& options = {});

private:
    struct Authority;
    void AddAuthority(const std::string& name, const std::string& issuer, const std::string& constraints,
                      const std::string& key);
    std::string folder_, anchors_, intermediateChain_;
    std::map<std::string, Authority*> authorities_;
};

// A launcher bundle folder/name: Contents/Info.plist naming the executable,
// the sample launcher as Contents/MacOS/<executable>, one resource.
std::string MakeLauncherBundle(const std::string& folder, const std::string& name,
                               const std::string& executable = "launcher");
// The sample launcher copied to path (mode 0755).
void MakeBareLauncher(const std::string& path);
// The bundle's executable path as its Info.plist names it.
std::string BundleExecutable(const std::string& bundle, const std::string& executable = "launcher");

// Runs bundlesign sign; true on exit status 0.
bool Sign(const std::string& path, const Identity& identity, const std::string& chain = "");

// Signs the item's code directory with `openssl cms` (digest, flags as given)
// and puts that signature where the item keeps it, as bundlesign would.
void SignWithOpenssl(const std::string& path, const Identity& identity, const std::vector<std::string>& options);

// An unprivileged account (nobody) that a child of this process can become,
// or null when the process cannot switch users (it is not root).
const struct passwd* UnprivilegedAccount();
// A new folder that every user can reach (mode 0755, beside the test
// programs, as the sandbox may be closed to others), or empty when a folder
// above it keeps others out. The caller removes it.
std::string MakeSharedFolder(const std::string& name);

std::string BundlesignPath();
std::string OpenToolPath();

// The sample launcher's marker: "started" and one line per argument, or
// "<none>" when it did not appear within the wait.
std::string WaitForMarker(const std::string& marker, int milliseconds = 5000);

}  // namespace signing_test
