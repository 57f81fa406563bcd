/*
 * Signs, timestamps, strips and inspects bundles and bare programs. Signing hashes the code into a
 * code directory text, makes a detached CMS signature over that text and installs it; the
 * operations on signed items start by reading the signature already there. The layout decides
 * where it lives: a bundle keeps a seal and a signature file in its own folder, while a bare ELF
 * program carries the signature and a trailer after its code. New contents are written in full
 * beside the target before they replace it, so a failed write leaves the target alone.
 */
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
#include "platform/common/SystemCalls.h"
#include "platform/security/CodeDirectory.h"
#include "platform/security/ResourceSeal.h"
#include "platform/security/Security.h"
#include "tools/bundlesign/SigningKey.h"
#include "tools/common/ToolFailure.h"

namespace {

typedef std::unique_ptr<CMS_ContentInfo, signing_key::Deleter<CMS_ContentInfo, CMS_ContentInfo_free>> CmsPointer;
typedef signing_key::SigningIdentity Credentials;

// An open descriptor closed on every way out.
struct FileDescriptor {
    // Copying this struct would close the same descriptor twice, so it is handed on by pointer.
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

// A failure also drops what OpenSSL queued about it: the message says it.
bool Fail(std::string* error, const std::string& message) {
    ERR_clear_error();
    return FailWithMessage(error, message);
}

// A detached SHA-256 CMS SignedData over the text, with the signer's
// certificate and the chain included.
bool SignText(const Credentials& credentials, const std::string& text, std::string* der) {
    BIO* content = BIO_new_mem_buf(text.data(), int(text.size()));
    // CMS_PARTIAL holds the structure open so that the signer can be added with SHA-256 named
    // explicitly; CMS_final then digests the text and signs. CMS_BINARY stops line ends from being
    // translated, so the signature covers the exact bytes.
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
    CmsPointer cms(content ? CMS_sign(nullptr, nullptr, credentials.chain.get(), nullptr, flags) : nullptr);
    bool ok = cms && CMS_add1_signer(cms.get(), credentials.certificate.get(), credentials.key.get(), EVP_sha256(),
                                     CMS_BINARY) != nullptr &&
              CMS_final(cms.get(), content, nullptr, CMS_DETACHED | CMS_BINARY) == 1;
    BIO_free(content);
    unsigned char* bytes = nullptr;
    // Given a null pointer, i2d allocates the buffer itself, which is why it is released with
    // OPENSSL_free. After a failure bytes is still null and freeing it does nothing.
    int length = ok ? i2d_CMS_ContentInfo(cms.get(), &bytes) : -1;
    if (length > 0) der->assign(reinterpret_cast<char*>(bytes), size_t(length));
    OPENSSL_free(bytes);
    return length > 0;
}

using platform_internal::FileReplacement;

// The replacement of target, its temporary written beside it.
FileReplacement Replacement(const std::string& target, mode_t mode) {
    // Being in the same folder keeps both names on one file system, which a rename needs.
    return FileReplacement(target, target + ".signing-XXXXXX", mode, platform_internal::Flush::File);
}

// Fills the replacement with head bytes of source (when given) and then tail,
// and finishes it, ready to be committed.
bool WriteReplacement(FileReplacement& file, int source, uint64_t head, const std::string& tail) {
    bool ok = file.Created();
    std::string chunk;
    // Copies at most 1 MiB at a time, so a large program is never held in memory whole: a head of
    // 2.5 MiB takes chunks of 1, 1 and 0.5 MiB. With a head of 0 the source is never read, so
    // callers may pass -1 for it.
    for (uint64_t done = 0; ok && done < head; done += chunk.size()) {
        ok = codesign::ReadRange(source, done, std::min<uint64_t>(head - done, 1u << 20), &chunk) &&
             file.Write(chunk.data(), chunk.size());
    }
    return ok && file.Write(tail.data(), tail.size()) && file.Finish();
}

// The bytes the signature covers: a bundle's whole executable, a bare
// program's bytes before any earlier signature.
bool CodeLength(const codesign::Layout& layout, int fd, uint64_t* length, std::string* error) {
    struct stat info;
    if (layout.bundle) {
        if (fstat(fd, &info) != 0) return Fail(error, "cannot read the program");
        *length = uint64_t(info.st_size);
        return true;
    }
    if (!codesign::IsElfFile(fd)) {
        return Fail(error, "a bare program must be an ELF file (a script can be signed inside a bundle): " +
                               layout.executable);
    }
    std::string reason;
    return codesign::UnsignedLength(fd, length, &reason) || Fail(error, reason);
}

bool RefuseSetId(const codesign::Layout& layout, int fd, std::string* error) {
    struct stat st;
    // An unreadable mode is refused like a set-id one. The install step copies all the mode bits,
    // so these two would otherwise be carried over to the newly written file.
    if (fstat(fd, &st) == 0 && !(st.st_mode & (S_ISUID | S_ISGID))) return true;
    return Fail(error, "a setuid or setgid executable cannot be signed: " + layout.executable);
}

bool HashOf(const std::string& bytes, codesign::Digest* digest) {
    unsigned int size = 0;
    // SHA-256 writes 32 bytes, so Digest must have room for at least that many.
    return EVP_Digest(bytes.data(), bytes.size(), digest->data(), &size, EVP_sha256(), nullptr) == 1;
}

bool OpenLayout(const std::string& path, codesign::Layout* layout, FileDescriptor* executable, std::string* error) {
    OSStatus status = codesign::FindLayout(path, layout);
    if (status == errSecCSStaticCodeNotFound) return Fail(error, "no such file or folder: " + path);
    if (status != errSecSuccess) return Fail(error, "no executable named in Contents/Info.plist of " + path);
    // Hashing and copying both go through this one descriptor and not through the path again, so
    // they see the same file even if the name is replaced meanwhile.
    executable->fd = codesign::OpenExecutable(*layout);
    if (executable->fd < 0) return Fail(error, "the executable is not a regular file: " + layout->executable);
    return true;
}

// The code directory the signature will cover, and the seal that goes with it.
bool DirectoryForSigning(const codesign::Layout& layout, int fd, uint64_t codeLength, std::string* seal,
                         std::string* directory, std::string* error) {
    codesign::Digest executable, info, sealDigest;
    if (!codesign::HashDescriptor(fd, codeLength, &executable)) return Fail(error, "cannot read the program");
    // A bare program has no property list or resources to cover: its directory holds just the hash
    // and length of the code, and seal stays empty.
    if (!layout.bundle) {
        *directory = codesign::CodeDirectoryText(executable, codeLength, nullptr, nullptr);
        return true;
    }
    std::string reason;
    // The seal must exist before the directory, which contains its digest. The signature thus
    // covers the exact bytes of the seal, and the install step has to write that same string
    // unchanged.
    if (!codesign::MakeResourceSeal(layout, seal, &reason)) return Fail(error, reason);
    FileDescriptor infoFile;
    struct stat st;
    // O_NOFOLLOW refuses a symbolic link in place of the property list, so what is hashed is a
    // file in the bundle itself.
    infoFile.fd = platform_internal::OpenRegularFile((layout.root + "/" + codesign::kInfoPlist).c_str(),
                                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC, &st);
    if (infoFile.fd < 0 || !codesign::HashDescriptor(infoFile.fd, uint64_t(st.st_size), &info) || !HashOf(*seal, &sealDigest)) {
        return Fail(error, "cannot read Contents/Info.plist");
    }
    *directory = codesign::CodeDirectoryText(executable, codeLength, &info, &sealDigest);
    return true;
}

// A bare program gets its signature appended, written whole beside it first.
bool InstallAppended(const codesign::Layout& layout, int fd, uint64_t codeLength, const std::string& signature,
                     std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(error, "cannot read the program");
    FileReplacement program(Replacement(layout.executable, st.st_mode & 07777));
    // The new file is code, signature, trailer. With 10000 bytes of code and a signature of 3000,
    // the trailer starts at offset 13000 and records 3000. Copying stops at codeLength, so an
    // earlier signature is replaced and not stacked. Callers check the size against
    // kMaxSignatureSize before it is narrowed to 32 bits.
    if (!WriteReplacement(program, fd, codeLength, signature + codesign::EncodeTrailer(uint32_t(signature.size())))) {
        return Fail(error, "cannot write beside " + layout.executable + ": " + strerror(errno));
    }
    if (!program.Commit()) return Fail(error, "cannot replace " + layout.executable + ": " + strerror(errno));
    return true;
}

// A bundle gets its seal and then its signature file, each written whole
// beside its place first; when the second rename fails, the old seal is put
// back, so a failed signing leaves the bundle as it was.
bool InstallInBundle(const codesign::Layout& layout, const std::string& seal, const std::string& signature,
                     std::string* error) {
    const std::string folder = layout.root + "/" + codesign::kSignatureFolder;
    const std::string sealPath = layout.root + "/" + codesign::kResourceSeal;
    // The folder may be there from an earlier signing, so EEXIST is no failure.
    if (platform_sys::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return Fail(error, "cannot make " + folder);
    FileReplacement sealFile(Replacement(sealPath, 0644));
    FileReplacement signatureFile(Replacement(layout.root + "/" + codesign::kBundleSignature, 0644));
    // Both temporaries are complete before either takes its place, so a full disk is noticed while
    // the bundle still has its old seal and signature.
    if (!WriteReplacement(sealFile, -1, 0, seal) || !WriteReplacement(signatureFile, -1, 0, signature)) {
        return Fail(error, "cannot write beside the signature of " + layout.root + ": " + strerror(errno));
    }
    const std::string previous = sealPath + ".previous";
    // A copy left by an interrupted run would make link fail with EEXIST, and the present seal
    // would then have no backup.
    unlink(previous.c_str());
    // The hard link keeps the old seal reachable after the commit gives its name to the new one.
    // On a first signing there is no seal to link, and hadSeal is false.
    bool hadSeal = link(sealPath.c_str(), previous.c_str()) == 0;
    bool ok = sealFile.Commit();
    // Saved at once, because the cleanup calls below can overwrite errno before the message is
    // built.
    int failure = errno;
    if (ok && !(ok = signatureFile.Commit())) {
        failure = errno;
        // Undoes the first commit: the old seal is renamed back, or, where there was none, the new
        // one is deleted. If that fails too, the early return skips the unlink below, so the
        // backup survives for the user.
        if (hadSeal ? rename(previous.c_str(), sealPath.c_str()) != 0 : unlink(sealPath.c_str()) != 0) {
            return Fail(error, "cannot write the signature of " + layout.root + ", and the old seal is in " + previous);
        }
    }
    // After a successful signing this drops the old seal. After a rollback by rename the name is
    // already gone, and the failed unlink does no harm.
    unlink(previous.c_str());
    return ok || Fail(error, "cannot write the signature of " + layout.root + ": " + strerror(failure));
}

// A bare program back to its bytes before the signature, written whole beside it first.
bool InstallBare(const codesign::Layout& layout, int fd, uint64_t codeLength, std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(error, "cannot read the program");
    FileReplacement program(Replacement(layout.executable, st.st_mode & 07777));
    // With an empty tail just the first codeLength bytes remain, so signature and trailer both go.
    if (!WriteReplacement(program, fd, codeLength, "")) {
        return Fail(error, "cannot write beside " + layout.executable + ": " + strerror(errno));
    }
    if (!program.Commit()) return Fail(error, "cannot replace " + layout.executable + ": " + strerror(errno));
    return true;
}

bool ReadSmallFile(const std::string& path, std::string* bytes) {
    FileDescriptor file;
    struct stat st;
    file.fd = platform_internal::OpenRegularFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, &st);
    // The size is checked before the read, so a file above 64 MiB is never loaded. The open has to
    // come first in the chain because it fills st.
    return file.fd >= 0 && st.st_size <= (64 << 20) && codesign::ReadRange(file.fd, 0, uint64_t(st.st_size), bytes);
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
    // Each step uses what the ones before it filled in, so their order matters. Nothing is written
    // until all have passed: a wrong passphrase or an unreadable resource leaves the item
    // untouched.
    if (!signing_key::LoadSigningIdentity(request.key, &credentials, error) ||
        !OpenLayout(request.path, &layout, &executable, error) ||
        !CodeLength(layout, executable.fd, &codeLength, error) || !RefuseSetId(layout, executable.fd, error) ||
        !DirectoryForSigning(layout, executable.fd, codeLength, &seal, &directory, error)) {
        return false;
    }
    if (!SignText(credentials, directory, &signature)) return Fail(error, "cannot make the signature");
    if (request.timestamp.Wanted() && !TimestampSignature(request.timestamp, &signature, error)) return false;
    // Checked after timestamping, which can make the signature larger, so that the limit applies
    // to what is really installed.
    if (signature.size() > codesign::kMaxSignatureSize) return Fail(error, "the signature is too large");
    return layout.bundle ? InstallInBundle(layout, seal, signature, error)
                         : InstallAppended(layout, executable.fd, codeLength, signature, error);
}

namespace {

// The signature an item carries, with a one-line reason when it has none.
bool ReadItem(const std::string& path, codesign::Layout* layout, FileDescriptor* executable,
              codesign::Signature* signature, std::string* error) {
    if (!OpenLayout(path, layout, executable, error)) return false;
    OSStatus status = codesign::ReadSignature(*layout, executable->fd, signature);
    // An unsigned item gets its own message; any other status but success is reported as damage.
    if (status == errSecCSUnsigned) return Fail(error, "not signed: " + path);
    return status == errSecSuccess || Fail(error, "damaged signature: " + path);
}

}  // namespace

bool ReadItemSignature(const std::string& path, std::string* der) {
    codesign::Layout layout;
    FileDescriptor executable;
    codesign::Signature signature;
    std::string error;
    // The reason is dropped, since callers learn just whether there is a signature; der is left
    // alone on failure.
    if (!ReadItem(path, &layout, &executable, &signature, &error)) return false;
    *der = signature.der;
    return true;
}

bool TimestampItem(const std::string& path, const TimestampRequest& request, std::string* error) {
    codesign::Layout layout;
    FileDescriptor executable;
    codesign::Signature signature;
    std::string seal;
    if (!ReadItem(path, &layout, &executable, &signature, error)) return false;
    // InstallInBundle writes seal and signature together, so the present seal is read back and
    // passed on byte for byte. A different one would no longer match the digest in the signed code
    // directory.
    if (layout.bundle && !ReadSmallFile(layout.root + "/" + codesign::kResourceSeal, &seal)) {
        return Fail(error, "cannot read the resource seal of " + path);
    }
    if (!TimestampSignature(request, &signature.der, error)) return false;
    if (signature.der.size() > codesign::kMaxSignatureSize) return Fail(error, "the signature is too large");
    // The recorded code length makes the copy stop where the old signature begins, so the
    // timestamped one takes its place.
    return layout.bundle ? InstallInBundle(layout, seal, signature.der, error)
                         : InstallAppended(layout, executable.fd, signature.codeLength, signature.der, error);
}

bool RemoveSignature(const std::string& path, std::string* error) {
    codesign::Layout layout;
    FileDescriptor executable;
    codesign::Signature signature;
    // An unsigned or damaged item is refused here, before anything is deleted.
    if (!ReadItem(path, &layout, &executable, &signature, error)) return false;
    if (!layout.bundle) return InstallBare(layout, executable.fd, signature.codeLength, error);
    // The signature goes first: a bundle left with a seal alone is unsigned.
    for (const char* name : {codesign::kBundleSignature, codesign::kResourceSeal}) {
        std::string file = layout.root + "/" + name;
        // A file that is already missing counts as removed, so a bundle without its seal can still
        // be stripped.
        if (unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(error, "cannot remove " + file + ": " + strerror(errno));
    }
    rmdir((layout.root + "/" + codesign::kSignatureFolder).c_str());  // only when nothing else is in it
    return true;
}

bool ExtractSignature(const std::string& path, const ExtractRequest& request, std::string* error) {
    codesign::Layout layout;
    FileDescriptor executable;
    codesign::Signature signature;
    if (!ReadItem(path, &layout, &executable, &signature, error)) return false;
    std::string directory, query;
    // The signature is detached and does not contain the text it covers, so the directory is
    // computed again from the files as they are now. If they changed after signing, the extracted
    // text does not match the signature.
    if (codesign::BuildCodeDirectory(layout, executable.fd, signature.codeLength, &directory) != errSecSuccess) {
        return Fail(error, "cannot read the signed files of " + path);
    }
    // The query is made before any output is written, so a failure here leaves no files behind.
    if (!request.queryFile.empty() && !TimestampQuery(signature.der, &query, error)) return false;
    // An empty file name means that output is not wanted. The first failed write stops the rest,
    // but files already written stay.
    return (request.directoryFile.empty() || WriteWhole(request.directoryFile, directory, error)) &&
           (request.signatureFile.empty() || WriteWhole(request.signatureFile, signature.der, error)) &&
           (request.queryFile.empty() || WriteWhole(request.queryFile, query, error));
}

namespace {

// Takes ownership of the BIO. The text is copied out before the free because data points into the
// BIO's own memory, and the explicit length keeps any NUL bytes.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text = length > 0 ? std::string(data, size_t(length)) : std::string();
    BIO_free(bio);
    return text;
}

// A name with every value as UTF-8 and control bytes (a NUL too) escaped.
std::string NameText(X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Dropping the MSB flag leaves letters beyond ASCII readable: an é is printed as itself and
    // not as \C3\A9.
    X509_NAME_print_ex(bio, name, 0, (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT);
    return BioText(bio);
}

std::string TimeText(const ASN1_TIME* time) {
    BIO* bio = BIO_new(BIO_s_mem());
    // A null time prints nothing, so the result is an empty string.
    if (time) ASN1_TIME_print_ex(bio, time, ASN1_DTFLGS_ISO8601);
    return BioText(bio);
}

std::string SerialText(const ASN1_INTEGER* serial) {
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    char* hex = number ? BN_bn2hex(number) : nullptr;
    // A serial of 255 becomes "0xFF"; one that cannot be converted becomes "?".
    std::string text = hex ? std::string("0x") + hex : "?";
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

std::string SigningTime(CMS_SignerInfo* signer) {
    // The signing time is an optional signed attribute, and it is the signer's own claim, not a
    // timestamp service's. The -1 starts the search at the first attribute.
    int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
    X509_ATTRIBUTE* attribute = index >= 0 ? CMS_signed_get_attr(signer, index) : nullptr;
    ASN1_TYPE* value = attribute ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    // These two types share their representation with ASN1_TIME, which makes the cast below valid.
    // A missing attribute or another type gives an empty string.
    if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) return "";
    return TimeText(reinterpret_cast<const ASN1_TIME*>(value->value.asn1_string));
}

}  // namespace

bool ReadSignerDetails(const std::string& path, SignerDetails* details) {
    codesign::Layout layout;
    FileDescriptor executable;
    std::string error;
    codesign::Signature signature;
    // The signature is parsed for display but not verified, so true does not mean that it is
    // valid. On false the details are left as they were.
    if (!OpenLayout(path, &layout, &executable, &error) ||
        codesign::ReadSignature(layout, executable.fd, &signature) != errSecSuccess) {
        return false;
    }
    // d2i moves this pointer past what it parsed, so it gets its own variable, which is not used
    // again afterwards.
    const auto* p = reinterpret_cast<const unsigned char*>(signature.der.data());
    CmsPointer cms(d2i_CMS_ContentInfo(nullptr, &p, long(signature.der.size())));
    STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
    // SignText adds exactly one signer, so another count is refused instead of picking one to
    // describe.
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1) {
        ERR_clear_error();
        return false;
    }
    // Matches the signer with the certificates embedded in the CMS. Without this step the call
    // below would have no certificate to return.
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    X509* certificate = nullptr;
    // The certificate is borrowed from cms: it is not freed here and must not be used after cms
    // goes.
    CMS_SignerInfo_get0_algs(signer, nullptr, &certificate, nullptr, nullptr);
    ERR_clear_error();
    if (!certificate) return false;
    details->subject = NameText(X509_get_subject_name(certificate));
    details->issuer = NameText(X509_get_issuer_name(certificate));
    details->serial = SerialText(X509_get0_serialNumber(certificate));
    details->notBefore = TimeText(X509_get0_notBefore(certificate));
    details->notAfter = TimeText(X509_get0_notAfter(certificate));
    details->signingTime = SigningTime(signer);
    return true;
}
