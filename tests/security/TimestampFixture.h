// Test support for timestamps and revocation: certificates with chosen
// validity dates (code signing and timestamping), revocation lists, and a
// timestamp authority on 127.0.0.1 run by tests/security/timestamp_authority.py.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace timestamp_test {

constexpr long kDay = 24 * 3600;

// PEM files of one identity.
struct Identity {
    std::string key;
    std::string certificate;
};

struct CertificateOptions {
    std::string issuer = "root";  // "root" (the anchor) or "stranger" (trusted by nobody)
    long notBefore = -60 * kDay;  // seconds from now
    long notAfter = 365 * kDay;
    std::string extendedUsage = "critical,codeSigning";  // "critical,timeStamping" for an authority
    std::string keyUsage = "critical,digitalSignature";
    int rsaBits = 0;  // an RSA key of that size instead of one on P-256
};

// A root CA (the one anchor, Anchors()) and a stranger CA, made in a folder.
class Pki {
public:
    explicit Pki(const std::string& folder);
    ~Pki();
    Pki(const Pki&) = delete;
    Pki& operator=(const Pki&) = delete;

    const std::string& Anchors() const { return anchors_; }
    Identity Issue(const std::string& name, const CertificateOptions& options = {});
    // A PEM revocation list of the issuer listing certificate files, each
    // revoked `when` seconds from now; signedBy another CA's key when given.
    std::string RevocationList(const std::string& name, const std::vector<std::pair<std::string, long>>& revoked,
                               const std::string& issuer = "root", const std::string& signedBy = "",
                               long nextUpdate = 30 * kDay);

private:
    struct Authority;
    std::string folder_, anchors_;
    std::map<std::string, std::unique_ptr<Authority>> authorities_;
};

// The timestamp authority script, started on construction and stopped on
// destruction. env entries (NAME=VALUE) are added to its environment, for
// example a libfaketime preload that moves its clock.
class TimestampAuthority {
public:
    TimestampAuthority(const std::string& folder, const Identity& signer, const std::string& mode = "good",
                       const std::vector<std::string>& env = {});
    ~TimestampAuthority();
    TimestampAuthority(const TimestampAuthority&) = delete;
    TimestampAuthority& operator=(const TimestampAuthority&) = delete;

    const std::string& Url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string url_;
};

// The environment that moves a program's clock by offset seconds (libfaketime).
std::vector<std::string> FakeTime(long offset);

}  // namespace timestamp_test
