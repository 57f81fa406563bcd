#include <openssl/cms.h>
#include <openssl/err.h>
#include <unistd.h>

#include <climits>

#include "platform/security/SecObjects.h"

using namespace sec_internal;

namespace {

struct CmsDeleter {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
typedef std::unique_ptr<CMS_ContentInfo, CmsDeleter> CmsPointer;

// The signature of the code as a CMS SignedData with exactly one signer.
OSStatus LoadSignature(const __SecCode& code, codesign::SignatureSpan* span, CmsPointer* cms) {
    OSStatus status = codesign::ReadSignatureSpan(code.fd, span);
    if (status != errSecSuccess) return status;
    std::string der;
    if (!codesign::ReadRange(code.fd, span->signatureOffset, span->signatureLength, &der)) {
        return errSecCSSignatureNotVerifiable;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cms->reset(d2i_CMS_ContentInfo(nullptr, &p, long(der.size())));
    ERR_clear_error();
    // Only a detached signature: one that carried its own content would be
    // checked against that content instead of against these files.
    if (!*cms || OBJ_obj2nid(CMS_get0_type(cms->get())) != NID_pkcs7_signed || CMS_is_detached(cms->get()) != 1 ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms->get())) != 1) {
        return errSecCSSignatureFailed;
    }
    return errSecSuccess;
}

// The one signer's certificate, found among the certificates the CMS carries.
X509* SignerCertificate(CMS_ContentInfo* cms) {
    CMS_set1_signers_certs(cms, nullptr, 0);
    ERR_clear_error();
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0), nullptr, &signer, nullptr,
                             nullptr);
    return signer;
}

SecTrustRef MakeSignerTrust(CMS_ContentInfo* cms) {
    X509* signer = SignerCertificate(cms);
    if (!signer) return nullptr;
    STACK_OF(X509)* certificates = CMS_get1_certs(cms);
    SecTrustRef trust = MakeTrust(signer, certificates);
    sk_X509_pop_free(certificates, X509_free);
    return trust;
}

// The CMS signs the code directory the files give now.
OSStatus CheckSignatureMatches(const __SecCode& code, const codesign::SignatureSpan& span, CMS_ContentInfo* cms) {
    std::string directory;
    OSStatus status = codesign::BuildCodeDirectory(code.layout, code.fd, span.codeLength, &directory);
    if (status != errSecSuccess) return status;
    // CMS_verify copies memory content into a BIO of its own and leaks that copy
    // when the signature names a digest it does not know; content behind a
    // buffer is read as it is.
    BIO* memory = BIO_new_mem_buf(directory.data(), int(directory.size()));
    BIO* buffer = memory ? BIO_new(BIO_f_buffer()) : nullptr;
    if (!buffer) BIO_free(memory);
    BIO* content = buffer ? BIO_push(buffer, memory) : nullptr;
    int verified = content ? CMS_verify(cms, nullptr, nullptr, content, nullptr,
                                        CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY)
                           : 0;
    BIO_free_all(content);
    ERR_clear_error();
    return verified == 1 ? errSecSuccess : errSecCSSignatureFailed;
}

}  // namespace

const CFStringRef kSecCodeInfoTrust = CFSTR("trust");
const CFStringRef kSecCodeInfoCertificates = CFSTR("certificates");

__SecCode::~__SecCode() {
    if (fd >= 0) close(fd);
}

OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags, SecStaticCodeRef* staticCode) {
    if (!staticCode) return errSecParam;
    *staticCode = nullptr;
    char text[PATH_MAX];
    if (!path || !CFURLGetFileSystemRepresentation(path, true, reinterpret_cast<UInt8*>(text), sizeof text)) {
        return errSecParam;
    }
    auto* code = new __SecCode();
    OSStatus status = codesign::FindLayout(text, &code->layout);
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
    const auto* code = cf_internal::As<__SecCode>(staticCode, kCodeTypeID);
    if (!code) return errSecParam;
    codesign::SignatureSpan span;
    CmsPointer cms;
    OSStatus status = LoadSignature(*code, &span, &cms);
    if (status == errSecSuccess) status = CheckSignatureMatches(*code, span, cms.get());
    if (status == errSecSuccess && code->layout.bundle) status = codesign::CheckResourceSeal(code->layout);
    if (status != errSecSuccess) return status;
    SecTrustRef trust = MakeSignerTrust(cms.get());
    status = trust ? EvaluateTrust(trust) : errSecCSSignatureFailed;
    CFRelease(trust);
    return status;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags, SecRequirementRef requirement) {
    return SecStaticCodeCheckValidityWithErrors(staticCode, flags, requirement, nullptr);
}

OSStatus SecCodeCopySigningInformation(SecStaticCodeRef staticCode, SecCSFlags, CFDictionaryRef* information) {
    if (!information) return errSecParam;
    *information = nullptr;
    const auto* code = cf_internal::As<__SecCode>(staticCode, kCodeTypeID);
    if (!code) return errSecParam;
    codesign::SignatureSpan span;
    CmsPointer cms;
    OSStatus status = LoadSignature(*code, &span, &cms);
    if (status != errSecSuccess) return status;
    SecTrustRef trust = MakeSignerTrust(cms.get());
    if (!trust) return errSecCSSignatureFailed;
    EvaluateTrust(trust);  // so that the stored result is there to read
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
