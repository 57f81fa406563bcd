#include "tools/bundlesign/Signer.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/common/FileOps.h"
#include "platform/security/CodeDirectory.h"
#include "platform/security/Security.h"
#include "tools/common/ToolFailure.h"

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
typedef std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> KeyPointer;
typedef std::unique_ptr<X509, Deleter<X509, X509_free>> CertificatePointer;
typedef std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>> CmsPointer;
void FreeChain(STACK_OF(X509)* chain) { sk_X509_pop_free(chain, X509_free); }
typedef std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeChain>> ChainPointer;

// An open descriptor closed on every way out.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

struct Credentials {
    KeyPointer key;
    CertificatePointer certificate;
    ChainPointer chain{sk_X509_new_null()};
};

// A failure also drops what OpenSSL queued about it: the message says it.
bool Fail(std::string* error, const std::string& message) {
    ERR_clear_error();
    return FailWithMessage(error, message);
}

// A key without a passphrase prompt: an encrypted key fails instead of asking.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool LoadCredentials(const SignRequest& request, Credentials* credentials, std::string* error) {
    BIO* in = BIO_new_file(request.keyFile.c_str(), "r");
    credentials->key.reset(in ? PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr) : nullptr);
    BIO_free(in);
    if (!credentials->key) return Fail(error, "cannot read a private key from " + request.keyFile);
    in = BIO_new_file(request.certFile.c_str(), "r");
    credentials->certificate.reset(in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(in);
    if (!credentials->certificate) return Fail(error, "cannot read a certificate from " + request.certFile);
    if (X509_check_private_key(credentials->certificate.get(), credentials->key.get()) != 1) {
        return Fail(error, "the key does not belong to the certificate " + request.certFile);
    }
    if (request.chainFile.empty()) return true;
    in = BIO_new_file(request.chainFile.c_str(), "r");
    if (!in) return Fail(error, "cannot read " + request.chainFile);
    while (X509* next = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) sk_X509_push(credentials->chain.get(), next);
    BIO_free(in);
    if (sk_X509_num(credentials->chain.get()) == 0) return Fail(error, "no certificate in " + request.chainFile);
    ERR_clear_error();  // the end of the PEM file
    return true;
}

// A detached SHA-256 CMS SignedData over the text, with the signer's
// certificate and the chain included.
bool SignText(const Credentials& credentials, const std::string& text, std::string* der) {
    BIO* content = BIO_new_mem_buf(text.data(), int(text.size()));
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
    CmsPointer cms(content ? CMS_sign(nullptr, nullptr, credentials.chain.get(), nullptr, flags) : nullptr);
    bool ok = cms && CMS_add1_signer(cms.get(), credentials.certificate.get(), credentials.key.get(), EVP_sha256(),
                                     CMS_BINARY) != nullptr &&
              CMS_final(cms.get(), content, nullptr, CMS_DETACHED | CMS_BINARY) == 1;
    BIO_free(content);
    unsigned char* bytes = nullptr;
    int length = ok ? i2d_CMS_ContentInfo(cms.get(), &bytes) : -1;
    if (length > 0) der->assign(reinterpret_cast<char*>(bytes), size_t(length));
    OPENSSL_free(bytes);
    return length > 0;
}

using platform_internal::FileReplacement;

// The replacement of target, its temporary written beside it.
FileReplacement Replacement(const std::string& target, mode_t mode) {
    return FileReplacement(target, target + ".signing-XXXXXX", mode, platform_internal::Flush::File);
}

// Fills the replacement with head bytes of source (when given) and then tail,
// and finishes it, ready to be committed.
bool WriteReplacement(FileReplacement& file, int source, uint64_t head, const std::string& tail) {
    bool ok = file.Created();
    std::string chunk;
    for (uint64_t done = 0; ok && done < head; done += chunk.size()) {
        ok = codesign::ReadRange(source, done, std::min<uint64_t>(head - done, 1u << 20), &chunk) &&
             file.Write(chunk.data(), chunk.size());
    }
    return ok && file.Write(tail.data(), tail.size()) && file.Finish();
}

// The program's bytes before any earlier signature.
bool CodeLength(int fd, uint64_t* length, std::string* error) {
    codesign::SignatureSpan span;
    OSStatus status = codesign::ReadSignatureSpan(fd, &span);
    if (status == errSecSuccess || status == errSecCSUnsigned) {
        *length = span.codeLength;
        return true;
    }
    return Fail(error, status == errSecCSSignatureFailed ? "the program carries a damaged signature"
                                                         : "cannot read the program");
}

bool HashOf(const std::string& bytes, codesign::Digest* digest) {
    unsigned int size = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest->data(), &size, EVP_sha256(), nullptr) == 1;
}

bool OpenLayout(const std::string& path, codesign::Layout* layout, FileDescriptor* executable, std::string* error) {
    OSStatus status = codesign::FindLayout(path, layout);
    if (status == errSecCSStaticCodeNotFound) return Fail(error, "no such file or folder: " + path);
    if (status != errSecSuccess) return Fail(error, "no executable named in Contents/Info.plist of " + path);
    executable->fd = codesign::OpenExecutable(*layout);
    if (executable->fd < 0) return Fail(error, "the executable is not a regular file: " + layout->executable);
    return true;
}

// The code directory the signature will cover, and the seal that goes with it.
bool DirectoryForSigning(const codesign::Layout& layout, int fd, uint64_t codeLength, std::string* seal,
                         std::string* directory, std::string* error) {
    codesign::Digest executable, info, sealDigest;
    if (!codesign::HashDescriptor(fd, codeLength, &executable)) return Fail(error, "cannot read the program");
    if (!layout.bundle) {
        *directory = codesign::CodeDirectoryText(executable, codeLength, nullptr, nullptr);
        return true;
    }
    std::string reason, infoBytes;
    if (!codesign::MakeResourceSeal(layout, seal, &reason)) return Fail(error, reason);
    FileDescriptor infoFile;
    struct stat st;
    infoFile.fd = platform_internal::OpenRegularFile((layout.root + "/" + codesign::kInfoPlist).c_str(),
                                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC, &st);
    if (infoFile.fd < 0 || !codesign::HashDescriptor(infoFile.fd, uint64_t(st.st_size), &info) || !HashOf(*seal, &sealDigest)) {
        return Fail(error, "cannot read Contents/Info.plist");
    }
    *directory = codesign::CodeDirectoryText(executable, codeLength, &info, &sealDigest);
    return true;
}

bool WriteSeal(const codesign::Layout& layout, const std::string& seal) {
    const std::string folder = layout.root + "/Contents/_CodeSignature";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    FileReplacement file(Replacement(layout.root + "/" + codesign::kResourceSeal, 0644));
    return WriteReplacement(file, -1, 0, seal) && file.Commit();
}

// Puts the seal and the signed program in place; each was written whole
// beside its target first.
bool Install(const codesign::Layout& layout, int fd, uint64_t codeLength, const std::string& seal,
             const std::string& signature, std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(error, "cannot read the program");
    FileReplacement program(Replacement(layout.executable, st.st_mode & 07777));
    if (!WriteReplacement(program, fd, codeLength, signature)) {
        return Fail(error, "cannot write beside " + layout.executable + ": " + strerror(errno));
    }
    if (layout.bundle && !WriteSeal(layout, seal)) return Fail(error, "cannot write the resource seal of " + layout.root);
    if (!program.Commit()) return Fail(error, "cannot replace " + layout.executable + ": " + strerror(errno));
    return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes, std::string* error) {
    FileReplacement file(Replacement(path, 0644));
    if (!WriteReplacement(file, -1, 0, bytes) || !file.Commit()) return Fail(error, "cannot write " + path);
    return true;
}

}  // namespace

bool SignItem(const SignRequest& request, std::string* error) {
    Credentials credentials;
    codesign::Layout layout;
    FileDescriptor executable;
    uint64_t codeLength = 0;
    std::string seal, directory, signature;
    if (!LoadCredentials(request, &credentials, error) || !OpenLayout(request.path, &layout, &executable, error) ||
        !CodeLength(executable.fd, &codeLength, error) ||
        !DirectoryForSigning(layout, executable.fd, codeLength, &seal, &directory, error)) {
        return false;
    }
    if (!SignText(credentials, directory, &signature) || signature.size() > codesign::kMaxSignatureSize) {
        return Fail(error, "cannot make the signature");
    }
    signature += codesign::EncodeTrailer(uint32_t(signature.size()));
    return Install(layout, executable.fd, codeLength, seal, signature, error);
}

bool ExtractSignature(const std::string& path, const std::string& directoryFile, const std::string& signatureFile,
                      std::string* error) {
    codesign::Layout layout;
    FileDescriptor executable;
    if (!OpenLayout(path, &layout, &executable, error)) return false;
    codesign::SignatureSpan span;
    OSStatus status = codesign::ReadSignatureSpan(executable.fd, &span);
    if (status == errSecCSUnsigned) return Fail(error, "not signed: " + path);
    std::string directory, der;
    if (status != errSecSuccess || !codesign::ReadRange(executable.fd, span.signatureOffset, span.signatureLength, &der)) {
        return Fail(error, "damaged signature: " + path);
    }
    if (codesign::BuildCodeDirectory(layout, executable.fd, span.codeLength, &directory) != errSecSuccess) {
        return Fail(error, "cannot read the signed files of " + path);
    }
    return WriteWhole(directoryFile, directory, error) && WriteWhole(signatureFile, der, error);
}
