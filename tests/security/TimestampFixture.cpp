/*
 * Makes a small PKI, with leaf certificates and revocation lists whose dates the caller chooses,
 * and runs a local timestamp server as a child process. Pki creates two self-signed roots, and
 * Issue and RevocationList look them up by name to sign. An identity from Issue can be passed to
 * TimestampAuthority, which starts a Python script and learns its port through a file before it
 * offers a URL. FakeTime returns environment entries that shift the clock of a process started
 * with them.
 */
#include "tests/security/TimestampFixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "tests/security/CertificateParts.h"
#include "tests/support/sandbox.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace timestamp_test {

// Frees what it owns when the map's unique_ptr goes, so Pki needs no cleanup code of its own.
struct Pki::Authority {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~Authority() {
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
};

namespace {

using certificate_parts::AddExtension;
using certificate_parts::WritePem;

// A revocation list identifies a certificate by issuer and serial, so serials must not repeat or
// revoking one leaf would revoke another.
long gSerial = 1000;

// O comes first and CN second, each as a component of its own. The caller frees the name.
X509_NAME* NameOf(const std::string& commonName) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vantrell Entertainment, Inc."),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    return name;
}

// A certificate for the key, signed by the issuer (itself when null).
X509* MakeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                      const CertificateOptions& options) {
    X509* certificate = X509_new();
    // Versions count from zero: 2 is X.509 version 3, needed for extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), gSerial++);
    X509_NAME* subject = NameOf(commonName);
    X509_set_subject_name(certificate, subject);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject);
    // The certificate holds copies of the names, so the original can go.
    X509_NAME_free(subject);
    // Both limits are offsets in seconds from now; negative ones lie in the past.
    X509_gmtime_adj(X509_getm_notBefore(certificate), options.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate), options.notAfter);
    X509_set_pubkey(certificate, key);
    X509* signer = issuer ? issuer : certificate;
    AddExtension(certificate, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // A CA gets fixed usages and no extended usage; the options for these apply to leaves only.
    AddExtension(certificate, signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : options.keyUsage);
    if (!ca) AddExtension(certificate, signer, NID_ext_key_usage, options.extendedUsage);
    // "hash" derives the identifier from the certificate's public key, so the key must already be
    // set.
    AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
    // Signed last, as the signature covers everything set before it.
    X509_sign(certificate, issuer ? issuerKey : key, EVP_sha256());
    return certificate;
}

// A missing file and one without a PEM certificate end in the same exception. The caller frees the
// result.
X509* ReadCertificate(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "r");
    X509* certificate = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in) std::fclose(in);
    if (!certificate) throw std::runtime_error("cannot read " + path);
    return certificate;
}

// Null makes OpenSSL allocate a new time, which the caller frees.
ASN1_TIME* TimeFromNow(long seconds) { return X509_time_adj_ex(nullptr, 0, seconds, nullptr); }

}  // namespace

Pki::Pki(const std::string& folder) : folder_(folder) {
    suite_test::MakeDirs(folder_);
    for (const char* name : {"root", "stranger"}) {
        auto authority = std::make_unique<Authority>();
        authority->key = EVP_EC_gen("P-256");
        // Valid for 3650 days either way, so leaves dated well into the past or future, and checks
        // under a shifted clock, still fall within the root's own validity.
        authority->certificate = MakeCertificate(std::string("Test ") + name + " CA", authority->key, nullptr, nullptr,
                                                 true, CertificateOptions{.notBefore = -3650 * kDay, .notAfter = 3650 * kDay});
        authorities_[name] = std::move(authority);
    }
    anchors_ = folder_ + "/anchors.pem";
    // Only "root" is an anchor; what "stranger" issues chains to nothing in this file.
    WritePem(anchors_, authorities_["root"]->certificate, nullptr);
}

// Defined here because destroying the map needs the complete Authority type, which the header does
// not have.
Pki::~Pki() = default;

Identity Pki::Issue(const std::string& name, const CertificateOptions& options) {
    Authority* issuer = authorities_.at(options.issuer).get();
    // Zero RSA bits selects a P-256 key.
    EVP_PKEY* key = options.rsaBits ? EVP_RSA_gen(unsigned(options.rsaBits)) : EVP_EC_gen("P-256");
    X509* certificate = MakeCertificate(name, key, issuer->certificate, issuer->key, false, options);
    Identity identity{folder_ + "/" + name + ".key", folder_ + "/" + name + ".pem"};
    WritePem(identity.key, nullptr, key);
    WritePem(identity.certificate, certificate, nullptr);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

// Each revoked entry pairs a certificate's PEM path with the revocation time in seconds from now.
// Naming another authority in signedBy gives a list that carries the issuer's name but a signature
// its key does not verify.
std::string Pki::RevocationList(const std::string& name, const std::vector<std::pair<std::string, long>>& revoked,
                                const std::string& issuer, const std::string& signedBy, long nextUpdate) {
    Authority* authority = authorities_.at(issuer).get();
    X509_CRL* list = X509_CRL_new();
    // Counted from zero as well: 1 is CRL version 2.
    X509_CRL_set_version(list, 1);
    X509_CRL_set_issuer_name(list, X509_get_subject_name(authority->certificate));
    ASN1_TIME* thisUpdate = TimeFromNow(-kDay);
    // With a negative offset the list is already out of date.
    ASN1_TIME* next = TimeFromNow(nextUpdate);
    X509_CRL_set1_lastUpdate(list, thisUpdate);
    X509_CRL_set1_nextUpdate(list, next);
    // The set1 calls copied both times, so they are freed here.
    ASN1_TIME_free(thisUpdate);
    ASN1_TIME_free(next);
    for (const auto& [file, when] : revoked) {
        X509* certificate = ReadCertificate(file);
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(certificate));
        ASN1_TIME* date = TimeFromNow(when);
        X509_REVOKED_set_revocationDate(entry, date);
        ASN1_TIME_free(date);
        // add0 hands the entry to the list, which frees it later; freeing it here too would be a
        // double free.
        X509_CRL_add0_revoked(list, entry);
        X509_free(certificate);
    }
    // Sorting changes the order of the encoded entries, so it must come before signing.
    X509_CRL_sort(list);
    X509_CRL_sign(list, authorities_.at(signedBy.empty() ? issuer : signedBy)->key, EVP_sha256());
    std::string path = folder_ + "/" + name + ".crl";
    FILE* out = std::fopen(path.c_str(), "w");
    PEM_write_X509_CRL(out, list);
    std::fclose(out);
    X509_CRL_free(list);
    return path;
}

TimestampAuthority::TimestampAuthority(const std::string& folder, const Identity& signer, const std::string& mode,
                                       const std::vector<std::string>& env) {
    suite_test::MakeDirs(folder);
    const std::string portFile = folder + "/port";
    // A port file left by an earlier run would end the wait below at once and give a dead port.
    unlink(portFile.c_str());
    std::vector<std::string> argv = {"/usr/bin/python3", suite_test::SourcePath("tests/security/timestamp_authority.py"),
                                     "--signer", signer.certificate, "--key", signer.key, "--port-file", portFile,
                                     "--mode", mode};
    // The caller's entries go before the inherited ones, because glibc's getenv returns the first
    // match for a repeated name.
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    // These hold pointers into the strings above, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : environment) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start the timestamp authority");
    }
    // Waits up to 200 times 50 ms, about 10 seconds, for the server to announce its port.
    for (int i = 0; i < 200 && access(portFile.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string port = suite_test::ReadFile(portFile);
    if (port.empty()) throw std::runtime_error("the timestamp authority did not start");
    url_ = "http://127.0.0.1:" + port + "/";
}

TimestampAuthority::~TimestampAuthority() {
    if (pid_ <= 0) return;
    // waitpid after the signal collects the child, so no zombie stays behind.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

// An offset of 3600 gives "FAKETIME=+3600", and -60 gives "FAKETIME=-60", as to_string supplies
// the minus itself. The monotonic clock stays real, so timeouts and sleeps based on it keep their
// length.
std::vector<std::string> FakeTime(long offset) {
    return {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "FAKETIME=" + std::string(offset >= 0 ? "+" : "") + std::to_string(offset),
            "FAKETIME_DONT_FAKE_MONOTONIC=1"};
}

}  // namespace timestamp_test
