// Test support for code signatures: a certificate authority and leaf
// certificates made with OpenSSL in a folder of the sandbox, launcher bundles
// and bare programs made of the sample launcher, and signing through the
// bundlesign tool.
#pragma once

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

struct LeafOptions {
    std::string organization = kVendor;
    bool withoutOrganization = false;
    bool printableOrganization = false;  // O as a PrintableString instead of a UTF8String
    bool organizationBesideCommonName = false;  // O as the second attribute of the CN's name
    std::string issuer = "root";         // "root", "intermediate", "stranger" (a CA nobody trusts) or "self"
    bool expired = false;
};

// Certificate authorities made on construction: "root" (the one trust anchor,
// in Anchors()), "intermediate" (issued by root) and "stranger" (untrusted).
class TestPki {
public:
    explicit TestPki(const std::string& folder);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& Anchors() const { return anchors_; }
    // A PEM file holding the intermediate CA, for --chain.
    const std::string& IntermediateChain() const { return intermediateChain_; }
    Identity Leaf(const std::string& name, const LeafOptions& options = {});

private:
    struct Authority;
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

std::string BundlesignPath();
std::string OpenToolPath();

// The sample launcher's marker: "started" and one line per argument, or
// "<none>" when it did not appear within the wait.
std::string WaitForMarker(const std::string& marker, int milliseconds = 5000);

}  // namespace signing_test
