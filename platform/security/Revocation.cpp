/*
 * Gathers certificate revocation lists from files and judges a certificate chain against them at a
 * given time. Loading tells PEM from DER by a text marker and silently passes over what it cannot
 * read. The chain check then takes each certificate with the one after it as its issuer and stops
 * at the first refusal. Lists must be loaded before the check, since with none loaded every chain
 * passes.
 */
#include "platform/security/Revocation.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/security/CodeDirectory.h"

namespace codesign {

namespace {

constexpr uint64_t kMaxListFile = 64u << 20;

// The bytes of a regular file, or false.
bool ReadListFile(const std::string& path, std::string* bytes) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG test then
    // turns it away.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxListFile &&
              ReadRange(fd, 0, uint64_t(st.st_size), bytes);
    if (fd >= 0) close(fd);
    return ok;
}

std::string OneLine(X509_NAME* name) {
    char text[512];
    X509_NAME_oneline(name, text, sizeof text);
    return text;
}

std::string TimeText(const ASN1_TIME* time) {
    struct tm parts {};
    char text[32] = "an unknown time";
    if (ASN1_TIME_to_tm(time, &parts) == 1) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Why the issuer's lists refuse the certificate at `when`, or empty.
std::string CheckAgainst(const std::vector<X509_CRL*>& lists, X509* certificate, X509* issuer, time_t when) {
    for (X509_CRL* list : lists) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(list), X509_get_issuer_name(certificate)) != 0) continue;
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        // OpenSSL reports every usage bit as set when the key usage extension is absent, so this
        // refuses only an issuer that has the extension without CRL signing.
        bool mayIssue = (X509_get_key_usage(issuer) & KU_CRL_SIGN) != 0;
        if (!key || !mayIssue || X509_CRL_verify(list, key) != 1) {
            ERR_clear_error();
            return "a revocation list for " + OneLine(X509_get_subject_name(issuer)) + " is not signed by it";
        }
        X509_REVOKED* entry = nullptr;
        // OpenSSL gives 2 for an entry that takes a certificate off the list again, so only 1 goes
        // on to the date.
        if (X509_CRL_get0_by_cert(list, &entry, certificate) != 1) continue;
        const ASN1_TIME* date = X509_REVOKED_get0_revocationDate(entry);
        int order = ASN1_TIME_cmp_time_t(date, when);
        // -2 is a date that cannot be compared, and counts as revoked. With a revocation at second
        // 1000, a check at 999 gives 1 and passes; one at 1000 gives 0 and refuses.
        if (order == -2 || order <= 0) {
            return "the certificate " + OneLine(X509_get_subject_name(certificate)) + " was revoked on " + TimeText(date);
        }
    }
    return "";
}

}  // namespace

RevocationLists::~RevocationLists() {
    for (X509_CRL* list : lists_) X509_CRL_free(list);
}

void RevocationLists::Add(X509_CRL* list) {
    if (list) lists_.push_back(list);
}

void RevocationLists::Load(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR* folder = opendir(path.c_str())) {
            while (dirent* entry = readdir(folder)) {
                struct stat item;
                std::string name = path + "/" + entry->d_name;
                // Regular files only: no sub-folders, no links.
                if (lstat(name.c_str(), &item) == 0 && S_ISREG(item.st_mode)) names.push_back(name);
            }
            closedir(folder);
        }
        // readdir has no set order; sorting keeps the first reason found the same from run to run.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) LoadFile(name);
        return;
    }
    LoadFile(path);
}

void RevocationLists::LoadFile(const std::string& path) {
    std::string bytes;
    if (!ReadListFile(path, &bytes)) return;
    if (bytes.find("-----BEGIN X509 CRL-----") != std::string::npos) {
        BIO* in = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
        while (X509_CRL* list = in ? PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr) : nullptr) Add(list);
        BIO_free(in);
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        Add(d2i_X509_CRL(nullptr, &p, long(bytes.size())));
    }
    // The PEM loop ends on an error even after a good last list, so the queue is emptied for later
    // OpenSSL calls.
    ERR_clear_error();
}

std::string RevocationLists::CheckChain(STACK_OF(X509)* chain, time_t when) const {
    // The anchor, last, vouches for itself; its lists would be its own word.
    for (int i = 0; chain && i + 1 < sk_X509_num(chain); ++i) {
        // A chain of three gives the pairs (0, 1) and (1, 2).
        std::string reason = CheckAgainst(lists_, sk_X509_value(chain, i), sk_X509_value(chain, i + 1), when);
        if (!reason.empty()) return reason;
    }
    return "";
}

void LoadProcessRevocations(const std::string& appBundle, RevocationLists* lists) {
    if (!appBundle.empty()) lists->Load(appBundle + "/" + kBundleRevocationLists);
    const char* setting = std::getenv("MACPLATFORM_REVOCATION_LISTS");
    if (setting && *setting) lists->Load(setting);
}

}  // namespace codesign
