// Verifying a signed bundle of 10,000 files and 200 MiB with `bundlesign
// verify`, against `sha256sum` of the same files, both as programs started
// the same way, interleaved, files in the page cache. Goal: not slower. The
// second row verifies the same bundle timestamped, with a revocation list to
// check.
//   bench_security [--table] [--quick]
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Builds a throwaway signed bundle and times an external verify command on it against sha256sum
// over the same files. main runs the steps in order: MakeBundle writes the files and returns the
// paths that become sha256sum's arguments, MakePki writes keys and certificates, and Measure
// alternates the two commands and hands medians to PrintRow. The plain measurement has to finish
// before Timestamp runs, because that alters the same bundle. Child processes take their settings
// from this process's environment. Once a step fails, the remaining signing and timing is skipped,
// but the scratch folder is still removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// table switches PrintRow to tab-separated rows; quick picks the smaller Sizes in main.
struct Options {
    bool table = false;
    bool quick = false;
};

// files and totalBytes describe only the generated resources. MakeBundle adds Info.plist and a 1
// MiB launcher on top, so a full run gives sha256sum 10,002 paths.
struct Sizes {
    int files;
    size_t totalBytes;
    int runs;
};

// Runs argv with standard output (and standard error when asked) on
// /dev/null; the exit status, or -1.
int RunQuietly(const std::vector<std::string>& args, bool noErrors = false) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay alive and unchanged until the
    // spawn returns. The cast only satisfies the char* signature of posix_spawnp.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (noErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Searches PATH, so bare names such as sha256sum and openssl work. Passing environ is what
    // carries main's setenv calls to the child.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by a signal has no exit status and gives -1, as does one that could not be
    // started, so callers need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A bundle whose resources are `files` files of varied sizes adding up to
// totalBytes; the file list (executable and Info.plist included) for sha256sum.
std::vector<std::string> MakeBundle(const std::string& bundle, const Sizes& sizes) {
    // The fixed seed repeats the same sizes and contents each time, so separate runs of the bench
    // measure the same work.
    std::mt19937_64 random(42);
    std::vector<std::string> paths;
    fs::create_directories(bundle + "/Contents/MacOS");
    WriteBytes(bundle + "/Contents/Info.plist",
               "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>launcher</string></dict></plist>\n");
    std::string program(1 << 20, '\0');
    for (char& c : program) c = char(random());
    WriteBytes(bundle + "/Contents/MacOS/launcher", program);
    paths = {bundle + "/Contents/Info.plist", bundle + "/Contents/MacOS/launcher"};
    // 200 MiB over 10,000 files gives 20,971 bytes. Files before the last then draw between 10,485
    // and 31,455 bytes, or less once the remaining total runs short.
    const size_t average = sizes.totalBytes / size_t(sizes.files);
    std::string block(2 * average, '\0');
    for (char& c : block) c = char(random());
    size_t left = sizes.totalBytes;
    for (int i = 0; i < sizes.files; ++i) {
        std::string folder = bundle + "/Contents/Resources/d" + std::to_string(i / 100);
        // A hundred files share a folder: file 0 creates d0, file 100 creates d1. The folder has
        // to exist before WriteBytes, since an ofstream creates only the file.
        if (i % 100 == 0) fs::create_directories(folder);
        size_t size = i + 1 == sizes.files ? left : std::min(left, average / 2 + size_t(random() % average));
        left -= size;
        std::string path = folder + "/f" + std::to_string(i) + ".dat";
        // Contents are windows into one random block, shifted by the file's index, so neighbouring
        // files differ without drawing fresh random bytes for each one.
        WriteBytes(path, block.substr(size_t(i) % average, size));
        paths.push_back(path);
    }
    return paths;
}

// Wall time of a whole process from spawn to exit, start-up included. *failed is set on failure
// but not cleared on success, so one flag can cover a series of runs.
double MillisecondsOf(const std::vector<std::string>& argv, bool* failed) {
    auto start = std::chrono::steady_clock::now();
    if (RunQuietly(argv) != 0) *failed = true;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's order is kept. With 7 values index 3 is the true middle; an
// even count would give the upper of the two middle values. The list must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}


// Writes whichever of the two is not null, so certificates and keys can go to separate files. No
// cipher is given, so the key is stored unencrypted and can be read without a passphrase.
void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return;
    if (certificate) PEM_write_X509(out, certificate);
    if (key) PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

// value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension as
// critical.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension) X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so this one is still owned here. Freeing null does nothing.
    X509_EXTENSION_free(extension);
}

// A certificate named cn for key under issuer (itself when null); usage is
// the extended key usage of a leaf, empty for a CA.
X509* Certify(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* usage, long serial) {
    X509* certificate = X509_new();
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench Signer"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_set_subject_name(certificate, name);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    // Valid from an hour ago until a day from now, so all verifying has to happen within that day.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509* signer = issuer ? issuer : certificate;
    // The usage string alone decides the kind: an empty one gives a certificate that may sign
    // certificates and revocation lists, any other gives a leaf limited to digital signatures and
    // that usage.
    bool ca = usage[0] == '\0';
    AddExtension(certificate, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(certificate, signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!ca) AddExtension(certificate, signer, NID_ext_key_usage, usage);
    // Signing comes last because the signature covers every field and extension set above. Without
    // an issuerKey the certificate is signed with its own key. The caller owns the result.
    X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256());
    X509_NAME_free(name);
    return certificate;
}

// A revocation list of the CA naming 100 serials that no certificate here has.
void WriteRevocationList(const std::string& path, X509* ca, EVP_PKEY* key) {
    X509_CRL* list = X509_CRL_new();
    // Also counted from zero: 1 means a version 2 list.
    X509_CRL_set_version(list, 1);
    X509_CRL_set_issuer_name(list, X509_get_subject_name(ca));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    X509_CRL_set1_lastUpdate(list, now);
    X509_CRL_set1_nextUpdate(list, now);
    for (long serial = 1000; serial < 1100; ++serial) {
        X509_REVOKED* entry = X509_REVOKED_new();
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, serial);
        X509_REVOKED_set_serialNumber(entry, number);
        X509_REVOKED_set_revocationDate(entry, now);
        // The list takes ownership of entry and frees it with itself. The serial number was copied
        // into the entry, so number is freed separately.
        X509_CRL_add0_revoked(list, entry);
        ASN1_INTEGER_free(number);
    }
    ASN1_TIME_free(now);
    // Sorting has to precede signing, since the signature covers the entries in their final order.
    X509_CRL_sort(list);
    X509_CRL_sign(list, key, EVP_sha256());
    FILE* out = std::fopen(path.c_str(), "w");
    if (out) PEM_write_X509_CRL(out, list);
    if (out) std::fclose(out);
    X509_CRL_free(list);
}

// A CA (ca.pem), a code-signing leaf (leaf.pem, leaf.key), a timestamp
// authority (tsa.pem, tsa.key, tsa.cnf for `openssl ts`) and the CA's
// revocation list (crl.pem), in the folder.
void MakePki(const std::string& folder) {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* leafKey = EVP_EC_gen("P-256");
    EVP_PKEY* tsaKey = EVP_EC_gen("P-256");
    X509* ca = Certify("Bench CA", caKey, nullptr, nullptr, "", 1);
    X509* leaf = Certify("Bench Launcher", leafKey, ca, caKey, "critical,codeSigning", 2);
    // openssl ts accepts a signing certificate only if timeStamping is its sole extended key usage
    // and is marked critical.
    X509* tsa = Certify("Bench Timestamps", tsaKey, ca, caKey, "critical,timeStamping", 3);
    WritePem(folder + "/ca.pem", ca, nullptr);
    WritePem(folder + "/leaf.pem", leaf, nullptr);
    WritePem(folder + "/leaf.key", nullptr, leafKey);
    WritePem(folder + "/tsa.pem", tsa, nullptr);
    WritePem(folder + "/tsa.key", nullptr, tsaKey);
    WriteRevocationList(folder + "/crl.pem", ca, caKey);
    for (X509* certificate : {ca, leaf, tsa}) X509_free(certificate);
    for (EVP_PKEY* key : {caKey, leafKey, tsaKey}) EVP_PKEY_free(key);
    // The serial counter, in hexadecimal, that openssl ts reads and advances for each reply;
    // tsa.cnf names this path.
    WriteBytes(folder + "/serial", "01\n");
    WriteBytes(folder + "/tsa.cnf", "[ tsa ]\ndefault_tsa = t\n[ t ]\nserial = " + folder + "/serial\nsigner_cert = " +
                                        folder + "/tsa.pem\nsigner_key = " + folder +
                                        "/tsa.key\ncerts = " + folder + "/ca.pem\ncrypto_device = builtin\n"
                                        "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.1\n"
                                        "other_policies = 1.3.6.1.4.1.99999.2\ndigests = sha256\naccuracy = secs:1\n"
                                        "ordering = no\ntsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n");
}

// Adds a timestamp made by `openssl ts` to the bundle's signature.
bool Timestamp(const std::string& folder, const std::string& bundle) {
    // Each step feeds the next through a file: the signed bundle yields query.tsq, openssl answers
    // it with reply.tsr, and sign attaches that reply. The chain stops at the first failure, so no
    // step runs on a missing input.
    return RunQuietly({BUNDLESIGN, "extract", "--timestamp-query", folder + "/query.tsq", bundle}) == 0 &&
           RunQuietly({"openssl", "ts", "-reply", "-config", folder + "/tsa.cnf", "-queryfile", folder + "/query.tsq",
                       "-out", folder + "/reply.tsr"},
                      true) == 0 &&
           RunQuietly({BUNDLESIGN, "sign", "--timestamp-token", folder + "/reply.tsr", bundle}) == 0;
}

// Medians of interleaved runs of verify and its baseline; false on a failure.
bool Measure(const std::vector<std::string>& verify, const std::vector<std::string>& baseline, int runs, double* ours,
             double* theirs) {
    bool failed = false;
    std::vector<double> project, reference;
    MillisecondsOf(verify, &failed);  // warms the page cache for both
    MillisecondsOf(baseline, &failed);
    // Alternating the two commands spreads slow changes in machine load over both sides. The
    // warm-up times above are not recorded.
    for (int run = 0; run < runs && !failed; ++run) {
        project.push_back(MillisecondsOf(verify, &failed));
        reference.push_back(MillisecondsOf(baseline, &failed));
    }
    // Leaves *ours and *theirs untouched, and keeps a failed warm-up from passing empty lists to
    // Median.
    if (failed) return false;
    *ours = Median(project);
    *theirs = Median(reference);
    return true;
}

void PrintRow(const Options& options, const Sizes& sizes, const char* what, double ours, double theirs) {
    // Above 1 means verify is faster: 200 ms against sha256sum's 300 ms gives 1.50.
    const double ratio = theirs / ours;
    char label[160], mine[32], base[32], share[32];
    std::snprintf(label, sizeof label, "bundlesign verify%s, %d files %zu MiB", what, sizes.files, sizes.totalBytes >> 20);
    std::snprintf(mine, sizeof mine, "%.0f ms", ours);
    std::snprintf(base, sizeof base, "%.0f ms", theirs);
    std::snprintf(share, sizeof share, "%.2f", ratio);
    char note[96];
    std::snprintf(note, sizeof note, "median of %d interleaved runs; baseline sha256sum of the same files", sizes.runs);
    if (options.table) {
        // The verdict uses the unrounded ratio, so 0.996 prints as 1.00 yet counts as MISS.
        std::printf("ROW\t%s\t%s\t%s\t%s\t>= 1.0\t%s\t%s\n", label, mine, base, share, ratio >= 1.0 ? "ok" : "MISS", note);
    } else {
        std::printf("%s: %s, sha256sum %s, speed ratio %s (goal >= 1.0)\n", label, mine, base, share);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--table") == 0) options.table = true;
        else if (std::strcmp(argv[i], "--quick") == 0) options.quick = true;
        else {
            std::fprintf(stderr, "usage: bench_security [--table] [--quick]\n");
            return 2;
        }
    }
    const Sizes sizes = options.quick ? Sizes{1000, 20u << 20, 3} : Sizes{10000, 200u << 20, 7};
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-security-XXXXXX";
    // mkdtemp overwrites the trailing X's in place, so folder holds the real name from here on.
    if (!mkdtemp(folder.data())) return 1;
    std::string bundle = folder + "/Bench.app";
    std::vector<std::string> files = MakeBundle(bundle, sizes);
    MakePki(folder);
    // The result is kept rather than returned at once, so the cleanup below still runs.
    bool failed =
        RunQuietly({BUNDLESIGN, "sign", "--key", folder + "/leaf.key", "--cert", folder + "/leaf.pem", bundle}) != 0;
    setenv("MACPLATFORM_TRUST_ANCHORS", (folder + "/ca.pem").c_str(), 1);
    std::vector<std::string> verify = {BUNDLESIGN, "verify", bundle};
    std::vector<std::string> baseline = {"sha256sum"};
    // One sha256sum process gets all the paths, so both sides pay for a single program start.
    baseline.insert(baseline.end(), files.begin(), files.end());
    double plain = 0, plainBaseline = 0, stamped = 0, stampedBaseline = 0;
    failed = failed || !Measure(verify, baseline, sizes.runs, &plain, &plainBaseline);
    failed = failed || !Timestamp(folder, bundle);
    // Set only after the plain measurement, so the first row runs without this list.
    setenv("MACPLATFORM_REVOCATION_LISTS", (folder + "/crl.pem").c_str(), 1);
    failed = failed || !Measure(verify, baseline, sizes.runs, &stamped, &stampedBaseline);
    fs::remove_all(folder);
    if (failed) {
        std::fprintf(stderr, "bench_security: signing or verifying the bench bundle failed\n");
        return 1;
    }
    PrintRow(options, sizes, "", plain, plainBaseline);
    PrintRow(options, sizes, " (timestamp, revocation list)", stamped, stampedBaseline);
    return 0;
}
