/*
 * Builds throwaway certificate hierarchies with OpenSSL, lays out launcher programs and bundles,
 * and signs them. The constructor fills a map of authorities by name, and an issuer has to be in
 * that map before anything it signs. Leaf then issues from the map and leaves PEM files whose
 * paths, as an Identity, are what Sign hands to the signing tool. SignWithOpenssl builds on Sign:
 * the tool signs first, and its signature is then swapped for one made by the openssl program.
 * Key, certificate and openssl failures throw, while Sign reports failure through its result.
 */
#include "tests/security/SigningFixture.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/security/CodeDirectory.h"
#include "tests/security/CertificateParts.h"
#include "tests/support/sandbox.h"

namespace signing_test {

// Owns both OpenSSL objects. The free functions accept null, so an authority whose certificate was
// never made can still be destroyed.
struct TestPki::Authority {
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

// Shared by all TestPki objects of the process, so certificates from two of them differ in serial
// even when their issuers have the same name.
long gSerial = 1;

// The prefix picks the algorithm and the rest is its parameter: "ec:P-256" passes "P-256" to
// EVP_EC_gen, "rsa:2048" passes 2048 to EVP_RSA_gen. An unknown kind or a curve OpenSSL refuses
// leaves the key null and throws. The caller frees the result.
EVP_PKEY* NewKey(const std::string& kind) {
    EVP_PKEY* key = nullptr;
    if (kind.rfind("ec:", 0) == 0) key = EVP_EC_gen(kind.substr(3).c_str());
    if (kind.rfind("rsa:", 0) == 0) key = EVP_RSA_gen(unsigned(std::stoul(kind.substr(4))));
    if (kind == "ed25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) throw std::runtime_error("cannot make a key " + kind);
    return key;
}

// The choice depends on the key that signs, not on the key being certified. Ed25519 hashes
// internally, and X509_sign fails unless its digest is null. A name other than "sha1" or "md5"
// gives SHA-256, a misspelled one included.
const EVP_MD* DigestNamed(const std::string& name, EVP_PKEY* signingKey) {
    if (EVP_PKEY_get_base_id(signingKey) == EVP_PKEY_ED25519) return nullptr;
    if (name == "sha1") return EVP_sha1();
    if (name == "md5") return EVP_md5();
    return EVP_sha256();
}

// Values in OpenSSL's configuration syntax, such as "critical,CA:TRUE"; an empty one stands for no
// extension.
struct Extensions {
    std::string basicConstraints, keyUsage, extendedKeyUsage;
};

// A certificate for subject and key, signed by the issuer (itself when null).
X509* MakeCertificate(X509_NAME* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const Extensions& extensions,
                      bool expired, const std::string& digest) {
    X509* certificate = X509_new();
    // X.509 counts versions from zero, so 2 means version 3, the first that may carry extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), gSerial++);
    X509_set_subject_name(certificate, subject);
    // Chain building matches this name against the issuer's subject, so it is taken from the
    // issuer's certificate and not composed again.
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject);
    const long day = 24 * 3600;
    // An expired certificate was valid from 30 days ago until 2 days ago. Otherwise validity began
    // yesterday and lasts 30 more days.
    X509_gmtime_adj(X509_getm_notBefore(certificate), expired ? -30 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(certificate), expired ? -2 * day : 30 * day);
    X509_set_pubkey(certificate, key);
    // A self-signed certificate acts as its own issuer when the extensions are built.
    X509* signer = issuer ? issuer : certificate;
    AddExtension(certificate, signer, NID_basic_constraints, extensions.basicConstraints);
    AddExtension(certificate, signer, NID_key_usage, extensions.keyUsage);
    AddExtension(certificate, signer, NID_ext_key_usage, extensions.extendedKeyUsage);
    EVP_PKEY* signingKey = issuer ? issuerKey : key;
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, so zero or less is a failure.
    if (X509_sign(certificate, signingKey, DigestNamed(digest, signingKey)) <= 0) {
        throw std::runtime_error("cannot sign a certificate with " + digest);
    }
    return certificate;
}

// Length -1 takes the text up to its terminating NUL, and the last two arguments append the entry
// as a component of its own. The caller frees the name, since certificates keep a copy.
X509_NAME* NameOf(const std::string& commonName) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return name;
}

}  // namespace

void TestPki::AddAuthority(const std::string& name, const std::string& issuerName, const std::string& constraints,
                           const std::string& key) {
    auto* authority = new Authority();
    authority->key = NewKey(key);
    X509_NAME* subject = NameOf("Test " + name + " CA");
    // An empty issuer name makes a self-signed root; an unknown one throws std::out_of_range.
    Authority* issuer = issuerName.empty() ? nullptr : authorities_.at(issuerName);
    // "critical,CA:TRUE,pathlen:0" counts as a CA and gets the certificate-signing usage.
    // "CA:FALSE" gets no key usage at all, yet the authority can still be named as an issuer.
    bool ca = constraints.find("CA:TRUE") != std::string::npos;
    authority->certificate = MakeCertificate(subject, authority->key, issuer ? issuer->certificate : nullptr,
                                             issuer ? issuer->key : nullptr,
                                             {constraints, ca ? "critical,keyCertSign,cRLSign" : "", ""}, false, "sha256");
    X509_NAME_free(subject);
    authorities_[name] = authority;
}

TestPki::TestPki(const std::string& folder) : folder_(folder) {
    suite_test::MakeDirs(folder_);
    // Order matters from here on: "intermediate0" needs "root", and "sub" needs "intermediate0".
    AddAuthority("root", "", "critical,CA:TRUE", "ec:P-256");
    AddAuthority("rsaroot", "", "critical,CA:TRUE", "rsa:2048");
    AddAuthority("stranger", "", "critical,CA:TRUE", "ec:P-256");
    AddAuthority("intermediate", "root", "critical,CA:TRUE", "ec:P-256");
    AddAuthority("intermediate0", "root", "critical,CA:TRUE,pathlen:0", "ec:P-256");
    AddAuthority("sub", "intermediate0", "critical,CA:TRUE", "ec:P-256");
    AddAuthority("notca", "root", "CA:FALSE", "ec:P-256");
    AddAuthority("edca", "root", "critical,CA:TRUE", "ed25519");
    anchors_ = folder_ + "/anchors.pem";
    WritePem(anchors_, authorities_["root"]->certificate, nullptr);
    // The last argument appends, so the file ends up with both roots. "stranger" is left out,
    // which is why chains ending there reach no anchor.
    WritePem(anchors_, authorities_["rsaroot"]->certificate, nullptr, true);
    intermediateChain_ = ChainOf({"intermediate"});
}

TestPki::~TestPki() {
    for (auto& [name, authority] : authorities_) delete authority;
}

// The file name comes from the list: {"intermediate"} gives chain-intermediate.pem. Certificates
// are appended in the order given, so the old file is removed first; without that, a repeated call
// would double its contents.
std::string TestPki::ChainOf(const std::vector<std::string>& names) {
    std::string path = folder_ + "/chain";
    for (const std::string& name : names) path += "-" + name;
    path += ".pem";
    std::remove(path.c_str());
    for (const std::string& name : names) WritePem(path, authorities_.at(name)->certificate, nullptr, true);
    return path;
}

std::string TestPki::CertificateOf(const std::string& name) { return ChainOf({name}); }

Identity TestPki::Leaf(const std::string& name, const LeafOptions& options) {
    EVP_PKEY* key = NewKey(options.key);
    X509_NAME* subject = NameOf(name);
    const auto* organization = reinterpret_cast<const unsigned char*>(options.organization.data());
    // -1 puts O into the same name component as the CN before it, making one component with two
    // attributes; 0 starts a new component.
    int position = options.organizationBesideCommonName ? -1 : 0;
    // A raw type takes precedence over withoutOrganization. The explicit length keeps NUL bytes
    // inside the value, where the -1 in the other branch would stop at the first one.
    if (options.organizationType != 0) {
        X509_NAME_add_entry_by_txt(subject, "O", options.organizationType, organization,
                                   int(options.organization.size()), -1, position);
    } else if (!options.withoutOrganization) {
        int type = options.printableOrganization ? V_ASN1_PRINTABLESTRING : MBSTRING_UTF8;
        X509_NAME_add_entry_by_txt(subject, "O", type, organization, -1, -1, position);
    }
    // "self" leaves the issuer null, so MakeCertificate signs with the leaf's own key.
    Authority* issuer = options.issuer == "self" ? nullptr : authorities_.at(options.issuer);
    Extensions extensions{options.ca ? "critical,CA:TRUE" : "CA:FALSE", options.keyUsage, options.extendedKeyUsage};
    X509* certificate = MakeCertificate(subject, key, issuer ? issuer->certificate : nullptr,
                                        issuer ? issuer->key : nullptr, extensions, options.expired, options.digest);
    X509_NAME_free(subject);
    // Both paths depend on the name alone, so a second leaf of the same name in this folder takes
    // over the first one's files.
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
    // Only the bytes were copied, so the execute permission has to be set here.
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

// The item may be a bundle or a bare program. The options go to openssl after the fixed arguments.
void SignWithOpenssl(const std::string& path, const Identity& identity, const std::vector<std::string>& options) {
    const std::string directory = path + ".cd", der = path + ".der", old = path + ".old";
    if (!Sign(path, identity)) throw std::runtime_error("cannot sign " + path);
    // The extracted code directory is the content to sign again; the old signature is kept for its
    // size.
    suite_test::Run({BundlesignPath(), "extract", "--code-directory", directory, "--signature", old, path});
    std::vector<std::string> argv = {"/usr/bin/openssl", "cms", "-sign", "-binary", "-in", directory, "-signer",
                                     identity.certificate, "-inkey", identity.key, "-outform", "DER", "-out", der};
    argv.insert(argv.end(), options.begin(), options.end());
    suite_test::RunResult signedRun = suite_test::Run(argv);
    if (signedRun.status != 0) throw std::runtime_error("openssl cms -sign: " + signedRun.err);
    std::string signature = suite_test::ReadFile(der);
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        suite_test::WriteFile(path + "/" + codesign::kBundleSignature, signature);
    } else {
        std::string bytes = suite_test::ReadFile(path);
        // A bare program ends with its signature and then a trailer. With 1000 program bytes and a
        // 300-byte signature, the file has 1300 bytes plus the trailer, and taking off both leaves
        // the 1000. The new trailer must record the new signature's size.
        bytes.resize(bytes.size() - codesign::kTrailerSize - suite_test::ReadFile(old).size());
        suite_test::WriteFile(path, bytes + signature + codesign::EncodeTrailer(uint32_t(signature.size())));
    }
    for (const std::string& file : {directory, der, old}) std::remove(file.c_str());
}

// The result points to storage owned by the C library, which a later getpwnam call may overwrite.
const struct passwd* UnprivilegedAccount() {
    const struct passwd* account = getpwnam("nobody");
    return geteuid() == 0 && account && account->pw_uid != 0 ? account : nullptr;
}

std::string MakeSharedFolder(const std::string& name) {
    const std::string folder = suite_test::BinaryPath("tests") + "/shared-" + name + "-" + std::to_string(getpid());
    // Visits each parent in turn: for /a/tests/shared-x-7 it checks /a/tests and then /a. The bit
    // tested is search permission for others, without which they cannot pass through a folder.
    for (std::string above = folder.substr(0, folder.rfind('/')); !above.empty(); above = above.substr(0, above.rfind('/'))) {
        struct stat info;
        if (stat(above.c_str(), &info) != 0 || !(info.st_mode & 0001)) return "";
    }
    suite_test::RemoveTree(folder);
    suite_test::MakeDirs(folder);
    // The umask may have narrowed the mode at creation, so it is set explicitly.
    chmod(folder.c_str(), 0755);
    return folder;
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
