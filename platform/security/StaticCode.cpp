/*
 * Opens a bundle or bare program as a code object and decides whether its signature holds. A
 * validity check parses the CMS, verifies it over a code directory rebuilt from the files,
 * compares a bundle's resources with their seal, and last builds a trust object from the signer's
 * certificates and evaluates it. The first step that fails gives the status. The steps share the
 * code object's open descriptor and its reason text. Copying the signing information takes only
 * the parsing and trust steps, so its success does not tell that the files match the signature.
 */
#include <openssl/cms.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/security/ResourceSeal.h"
#include "platform/security/SecObjects.h"
#include "platform/security/TrustPolicy.h"

using namespace sec_internal;

namespace {

struct CmsDeleter {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
// Frees the CMS on every early return; pointers taken from it with get0 calls are good only while
// this lives.
typedef std::unique_ptr<CMS_ContentInfo, CmsDeleter> CmsPointer;

// The signature of the code as a CMS SignedData with exactly one signer, its
// DER filling its space exactly.
OSStatus LoadSignature(__SecCode& code, codesign::Signature* signature, CmsPointer* cms) {
    OSStatus status = codesign::ReadSignature(code.layout, code.fd, signature);
    if (status == errSecCSUnsigned) code.reason = "not signed";
    if (status != errSecSuccess) return status;
    struct stat info;
    // The mode is read from the open descriptor, so it is that of the very file whose bytes are
    // checked, even if the path now names another.
    if (fstat(code.fd, &info) != 0 || (info.st_mode & (S_ISUID | S_ISGID))) {
        code.reason = "a setuid or setgid executable";
        return errSecCSBadResource;
    }
    if (!code.layout.bundle && !codesign::IsElfFile(code.fd)) {
        code.reason = "a bare program must be an ELF file";
        return errSecCSBadObjectFormat;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(signature->der.data());
    const auto* end = p + signature->der.size();
    cms->reset(d2i_CMS_ContentInfo(nullptr, &p, long(signature->der.size())));
    ERR_clear_error();
    // d2i moves p past what it decoded. If 1000 bytes hold a structure of 990, p stops 10 short of
    // end and the signature is refused, so nothing can be tacked on unnoticed.
    if (!*cms || p != end) {
        code.reason = *cms ? "bytes that no signature accounts for" : "the signature is no CMS";
        return errSecCSSignatureFailed;
    }
    // Only a detached signature: one that carried its own content would be
    // checked against that content instead of against these files.
    if (OBJ_obj2nid(CMS_get0_type(cms->get())) != NID_pkcs7_signed || CMS_is_detached(cms->get()) != 1 ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms->get())) != 1) {
        code.reason = "the signature is not a detached SignedData with one signer";
        return errSecCSSignatureFailed;
    }
    // The index 0 here and in the functions below relies on the test above for exactly one signer.
    codesign::Verdict digest = codesign::CheckSignerDigest(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms->get()), 0));
    code.reason = digest.reason;
    return digest.status;
}

// The one signer's certificate, found among the certificates the CMS carries.
X509* SignerCertificate(CMS_ContentInfo* cms) {
    // Ties the signer to its certificate, which parsing alone does not do. Without this call the
    // signer would come back null when CMS_verify has not run, as when only the signing
    // information is copied.
    CMS_set1_signers_certs(cms, nullptr, 0);
    ERR_clear_error();
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0), nullptr, &signer, nullptr,
                             nullptr);
    // Borrowed from the CMS, and null when no carried certificate fits the signer; the caller does
    // not free it.
    return signer;
}

SecTrustRef MakeSignerTrust(CMS_ContentInfo* cms) {
    X509* signer = SignerCertificate(cms);
    if (!signer) return nullptr;
    // get1 hands over a stack with a reference to each certificate, so both the stack and its
    // elements are released below.
    STACK_OF(X509)* certificates = CMS_get1_certs(cms);
    SecTrustRef trust = MakeTrust(signer, certificates);
    sk_X509_pop_free(certificates, X509_free);
    // Must come before EvaluateTrust, which judges the chain at the time kept here.
    ApplyTimestamp(trust, sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0));
    return trust;
}

// The CMS signs the code directory the files give now.
OSStatus CheckSignatureMatches(__SecCode& code, const codesign::Signature& signature, CMS_ContentInfo* cms) {
    std::string directory;
    // The directory is made afresh from the files and not taken from the signature, so a change in
    // anything it covers changes the bytes that CMS_verify digests.
    OSStatus status = codesign::BuildCodeDirectory(code.layout, code.fd, signature.codeLength, &directory);
    if (status != errSecSuccess) {
        code.reason = "cannot read the signed files";
        return status;
    }
    // CMS_verify copies memory content into a BIO of its own and leaks that copy
    // when the signature names a digest it does not know; content behind a
    // buffer is read as it is.
    BIO* memory = BIO_new_mem_buf(directory.data(), int(directory.size()));
    BIO* buffer = memory ? BIO_new(BIO_f_buffer()) : nullptr;
    // Without a buffer the push never happens, so memory has to be freed by itself; once pushed,
    // BIO_free_all releases both. A failed allocation leaves content null and ends as a mismatch,
    // not as a pass.
    if (!buffer) BIO_free(memory);
    BIO* content = buffer ? BIO_push(buffer, memory) : nullptr;
    // The signer's chain is left to EvaluateTrust, hence no certificate check here. CMS_BINARY
    // keeps OpenSSL from converting line endings, which would alter the digested bytes.
    int verified = content ? CMS_verify(cms, nullptr, nullptr, content, nullptr,
                                        CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY)
                           : 0;
    BIO_free_all(content);
    ERR_clear_error();
    if (verified == 1) return errSecSuccess;
    code.reason = "the signature does not match the code";
    return errSecCSSignatureFailed;
}

}  // namespace

const CFStringRef kSecCodeInfoTrust = CFSTR("trust");
const CFStringRef kSecCodeInfoCertificates = CFSTR("certificates");

__SecCode::~__SecCode() {
    if (fd >= 0) close(fd);
}

OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode) {
    if (!staticCode) return errSecParam;
    *staticCode = nullptr;
    char text[PATH_MAX];
    if (!path || !CFURLGetFileSystemRepresentation(path, true, reinterpret_cast<UInt8*>(text), sizeof text)) {
        return errSecParam;
    }
    return SecStaticCodeCreateWithFilePath(text, flags, staticCode);
}

OSStatus SecStaticCodeCreateWithFilePath(const char* path, SecCSFlags, SecStaticCodeRef* staticCode) {
    if (!staticCode) return errSecParam;
    *staticCode = nullptr;
    if (!path || !*path) return errSecParam;
    auto* code = new __SecCode();
    OSStatus status = codesign::FindLayout(path, &code->layout);
    // The descriptor is stored even when it is -1, which the destructor knows to leave alone;
    // CFRelease below thus cleans up after either failure.
    if (status == errSecSuccess && (code->fd = codesign::OpenExecutable(code->layout)) < 0) {
        status = errSecCSBadObjectFormat;
    }
    if (status != errSecSuccess) {
        CFRelease(code);
        return status;
    }
    *staticCode = code;
    return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef staticCode, SecCSFlags, SecRequirementRef,
                                              CFErrorRef* errors) {
    if (errors) *errors = nullptr;
    auto* code = AsMutable<__SecCode>(staticCode, kCodeTypeID);
    if (!code) return errSecParam;
    // Drops the reason of an earlier check, so that it cannot be taken for the outcome of this
    // one.
    code->reason.clear();
    codesign::Signature signature;
    CmsPointer cms;
    OSStatus status = LoadSignature(*code, &signature, &cms);
    if (status == errSecSuccess) status = CheckSignatureMatches(*code, signature, cms.get());
    // Only a bundle has a resource seal; a bare program goes straight from its signature to trust.
    if (status == errSecSuccess && code->layout.bundle) status = codesign::CheckResourceSeal(code->layout, &code->reason);
    if (status != errSecSuccess) return status;
    SecTrustRef trust = MakeSignerTrust(cms.get());
    // A timestamp that does not hold is a broken signature, never one without a timestamp.
    if (trust && !trust->timestampFailure.empty()) {
        code->reason = trust->timestampFailure;
        CFRelease(trust);
        return errSecCSSignatureFailed;
    }
    // Every path from here releases the trust object, and EvaluateTrust writes its reason into the
    // code object first, so the text outlives it.
    status = trust ? EvaluateTrust(trust, &code->reason) : errSecCSSignatureFailed;
    if (!trust) code->reason = "the signer's certificate is not in the signature";
    if (trust) CFRelease(trust);
    return status;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags, SecRequirementRef requirement) {
    return SecStaticCodeCheckValidityWithErrors(staticCode, flags, requirement, nullptr);
}

OSStatus SecCodeCopySigningInformation(SecStaticCodeRef staticCode, SecCSFlags, CFDictionaryRef* information) {
    if (!information) return errSecParam;
    *information = nullptr;
    auto* code = AsMutable<__SecCode>(staticCode, kCodeTypeID);
    if (!code) return errSecParam;
    codesign::Signature signature;
    CmsPointer cms;
    OSStatus status = LoadSignature(*code, &signature, &cms);
    if (status != errSecSuccess) return status;
    SecTrustRef trust = MakeSignerTrust(cms.get());
    if (!trust) return errSecCSSignatureFailed;
    // The status is dropped on purpose: a signer that is not trusted still yields a dictionary,
    // and the caller reads the result from the trust object.
    EvaluateTrust(trust);  // so that the stored result is there to read
    // Uses the certificates as given, leaf first, not the chain the evaluation built. The array
    // and then the dictionary retain what they hold, so the two releases below give up only this
    // function's own references.
    CFArrayRef certificates = CFArrayCreate(nullptr, const_cast<const void**>(reinterpret_cast<void**>(trust->given.data())),
                                            CFIndex(trust->given.size()), &kCFTypeArrayCallBacks);
    const void* keys[] = {kSecCodeInfoTrust, kSecCodeInfoCertificates};
    const void* values[] = {trust, certificates};
    *information = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
    CFRelease(certificates);
    CFRelease(trust);
    return errSecSuccess;
}

int SecStaticCodeGetExecutableDescriptor(SecStaticCodeRef staticCode) {
    const auto* code = cf_internal::As<__SecCode>(staticCode, kCodeTypeID);
    return code ? code->fd : -1;
}

const char* SecStaticCodeGetExecutablePath(SecStaticCodeRef staticCode) {
    const auto* code = cf_internal::As<__SecCode>(staticCode, kCodeTypeID);
    return code ? code->layout.executable.c_str() : nullptr;
}

// The text belongs to the code object and is good until the next check changes it or the object is
// released; a caller that needs it longer must copy it.
const char* SecStaticCodeGetFailureReason(SecStaticCodeRef staticCode) {
    const auto* code = cf_internal::As<__SecCode>(staticCode, kCodeTypeID);
    return code && !code->reason.empty() ? code->reason.c_str() : nullptr;
}
