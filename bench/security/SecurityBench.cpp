// Verifying a signed bundle of 10,000 files and 200 MiB with `bundlesign
// verify`, against `sha256sum` of the same files, both as programs started
// the same way, interleaved, files in the page cache. Goal: not slower.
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
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Options {
    bool table = false;
    bool quick = false;
};

struct Sizes {
    int files;
    size_t totalBytes;
    int runs;
};

// Runs argv with standard output on /dev/null; the exit status, or -1.
int RunQuietly(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A bundle whose resources are `files` files of varied sizes adding up to
// totalBytes; the file list (executable and Info.plist included) for sha256sum.
std::vector<std::string> MakeBundle(const std::string& bundle, const Sizes& sizes) {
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
    const size_t average = sizes.totalBytes / size_t(sizes.files);
    std::string block(2 * average, '\0');
    for (char& c : block) c = char(random());
    size_t left = sizes.totalBytes;
    for (int i = 0; i < sizes.files; ++i) {
        std::string folder = bundle + "/Contents/Resources/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        size_t size = i + 1 == sizes.files ? left : std::min(left, average / 2 + size_t(random() % average));
        left -= size;
        std::string path = folder + "/f" + std::to_string(i) + ".dat";
        WriteBytes(path, block.substr(size_t(i) % average, size));
        paths.push_back(path);
    }
    return paths;
}

// A self-signed signing identity that the anchors file trusts.
bool MakeIdentity(const std::string& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench Signer"), -1, -1, 0);
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_set_subject_name(certificate, name);
    X509_set_issuer_name(certificate, name);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    // What a code-signing certificate must say of itself.
    bool ok = key != nullptr;
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_key_usage, "critical,digitalSignature"},
                              std::pair{NID_ext_key_usage, "codeSigning"}}) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        ok = ok && extension && X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    ok = ok && X509_sign(certificate, key, EVP_sha256()) > 0;
    FILE* keyFile = std::fopen((folder + "/key.pem").c_str(), "w");
    FILE* certFile = std::fopen((folder + "/cert.pem").c_str(), "w");
    ok = ok && keyFile && certFile && PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) &&
         PEM_write_X509(certFile, certificate);
    if (keyFile) std::fclose(keyFile);
    if (certFile) std::fclose(certFile);
    X509_NAME_free(name);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return ok;
}

double MillisecondsOf(const std::vector<std::string>& argv, bool* failed) {
    auto start = std::chrono::steady_clock::now();
    if (RunQuietly(argv) != 0) *failed = true;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    if (!mkdtemp(folder.data())) return 1;
    std::string bundle = folder + "/Bench.app";
    std::vector<std::string> files = MakeBundle(bundle, sizes);
    bool failed = !MakeIdentity(folder) ||
                  RunQuietly({BUNDLESIGN, "sign", "--key", folder + "/key.pem", "--cert", folder + "/cert.pem", bundle}) != 0;
    setenv("MACPLATFORM_TRUST_ANCHORS", (folder + "/cert.pem").c_str(), 1);
    std::vector<std::string> verify = {BUNDLESIGN, "verify", bundle};
    std::vector<std::string> baseline = {"sha256sum"};
    baseline.insert(baseline.end(), files.begin(), files.end());
    std::vector<double> project, reference;
    MillisecondsOf(verify, &failed);  // warms the page cache for both
    MillisecondsOf(baseline, &failed);
    for (int run = 0; run < sizes.runs && !failed; ++run) {
        project.push_back(MillisecondsOf(verify, &failed));
        reference.push_back(MillisecondsOf(baseline, &failed));
    }
    fs::remove_all(folder);
    if (failed) {
        std::fprintf(stderr, "bench_security: signing or verifying the bench bundle failed\n");
        return 1;
    }
    const double ours = Median(project), theirs = Median(reference), ratio = theirs / ours;
    char label[128], mine[32], base[32], share[32];
    std::snprintf(label, sizeof label, "bundlesign verify, %d files %zu MiB", sizes.files, sizes.totalBytes >> 20);
    std::snprintf(mine, sizeof mine, "%.0f ms", ours);
    std::snprintf(base, sizeof base, "%.0f ms", theirs);
    std::snprintf(share, sizeof share, "%.2f", ratio);
    char note[96];
    std::snprintf(note, sizeof note, "median of %d interleaved runs; baseline sha256sum of the same files", sizes.runs);
    if (options.table) {
        std::printf("ROW\t%s\t%s\t%s\t%s\t>= 1.0\t%s\t%s\n", label, mine, base, share, ratio >= 1.0 ? "ok" : "MISS", note);
    } else {
        std::printf("%s: %s, sha256sum %s, speed ratio %s (goal >= 1.0)\n", label, mine, base, share);
    }
    return 0;
}
