#include "tests/security/SigningFixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "tests/support/sandbox.h"

namespace signing_test {

struct TestPki::Authority {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~Authority() {
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
};

namespace {

long gSerial = 1;

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("cannot make a key");
    return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for subject and key, signed by the issuer (itself when null).
X509* MakeCertificate(X509_NAME* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, bool expired) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), gSerial++);
    X509_set_subject_name(certificate, subject);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject);
    const long day = 24 * 3600;
    X509_gmtime_adj(X509_getm_notBefore(certificate), expired ? -30 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(certificate), expired ? -2 * day : 30 * day);
    X509_set_pubkey(certificate, key);
    AddExtension(certificate, issuer ? issuer : certificate, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) AddExtension(certificate, issuer ? issuer : certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(certificate, issuer ? issuerKey : key, EVP_sha256());
    return certificate;
}

X509_NAME* NameOf(const std::string& commonName) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return name;
}

void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key, bool append = false) {
    FILE* out = std::fopen(path.c_str(), append ? "a" : "w");
    if (!out) throw std::runtime_error("cannot write " + path);
    if (certificate) PEM_write_X509(out, certificate);
    if (key) PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

}  // namespace

TestPki::TestPki(const std::string& folder) : folder_(folder) {
    suite_test::MakeDirs(folder_);
    for (const char* name : {"root", "stranger", "intermediate"}) {
        auto* authority = new Authority();
        authority->key = NewKey();
        X509_NAME* subject = NameOf(std::string("Test ") + name + " CA");
        Authority* issuer = std::string(name) == "intermediate" ? authorities_["root"] : nullptr;
        authority->certificate = MakeCertificate(subject, authority->key, issuer ? issuer->certificate : nullptr,
                                                 issuer ? issuer->key : nullptr, true, false);
        X509_NAME_free(subject);
        authorities_[name] = authority;
    }
    anchors_ = folder_ + "/anchors.pem";
    WritePem(anchors_, authorities_["root"]->certificate, nullptr);
    intermediateChain_ = folder_ + "/intermediate.pem";
    WritePem(intermediateChain_, authorities_["intermediate"]->certificate, nullptr);
}

TestPki::~TestPki() {
    for (auto& [name, authority] : authorities_) delete authority;
}

Identity TestPki::Leaf(const std::string& name, const LeafOptions& options) {
    EVP_PKEY* key = NewKey();
    X509_NAME* subject = NameOf(name);
    if (!options.withoutOrganization) {
        int type = options.printableOrganization ? V_ASN1_PRINTABLESTRING : MBSTRING_UTF8;
        X509_NAME_add_entry_by_txt(subject, "O", type,
                                   reinterpret_cast<const unsigned char*>(options.organization.c_str()), -1,
                                   -1, options.organizationBesideCommonName ? -1 : 0);
    }
    Authority* issuer = options.issuer == "self" ? nullptr : authorities_.at(options.issuer);
    X509* certificate = MakeCertificate(subject, key, issuer ? issuer->certificate : nullptr,
                                        issuer ? issuer->key : nullptr, false, options.expired);
    X509_NAME_free(subject);
    Identity identity{folder_ + "/" + name + ".key", folder_ + "/" + name + ".pem"};
    WritePem(identity.key, nullptr, key);
    WritePem(identity.certificate, certificate, nullptr);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

std::string BundleExecutable(const std::string& bundle, const std::string& executable) {
    return bundle + "/Contents/MacOS/" + executable;
}

void MakeBareLauncher(const std::string& path) {
    suite_test::WriteFile(path, suite_test::ReadFile(suite_test::BinaryPath("tools/samplelauncher/samplelauncher")));
    chmod(path.c_str(), 0755);
}

std::string MakeLauncherBundle(const std::string& folder, const std::string& name, const std::string& executable) {
    std::string bundle = folder + "/" + name;
    suite_test::MakeDirs(bundle + "/Contents/MacOS");
    suite_test::MakeDirs(bundle + "/Contents/Resources");
    suite_test::WriteFile(bundle + "/Contents/Info.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                          "  <key>CFBundleExecutable</key><string>" + executable + "</string>\n</dict>\n</plist>\n");
    suite_test::WriteFile(bundle + "/Contents/Resources/motd.txt", "Welcome back.\n");
    MakeBareLauncher(BundleExecutable(bundle, executable));
    return bundle;
}

bool Sign(const std::string& path, const Identity& identity, const std::string& chain) {
    std::vector<std::string> argv = {BundlesignPath(), "sign", "--key", identity.key, "--cert", identity.certificate};
    if (!chain.empty()) argv.insert(argv.end(), {"--chain", chain});
    argv.push_back(path);
    return suite_test::Run(argv).status == 0;
}

std::string BundlesignPath() { return suite_test::BinaryPath("tools/bundlesign/bundlesign"); }
std::string OpenToolPath() { return suite_test::BinaryPath("prepatch/open/open"); }

std::string WaitForMarker(const std::string& marker, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (access(marker.c_str(), F_OK) == 0) return suite_test::ReadFile(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "<none>";
}

}  // namespace signing_test
