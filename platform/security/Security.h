// Code signatures and certificate trust. A signature is the DER of a detached
// CMS SignedData over a code directory: a bundle keeps it in
// Contents/_CodeSignature/CodeSignature, a bare program carries it appended
// (see CodeDirectory.h). Verification is done with OpenSSL; what counts as
// trusted is TrustPolicy.h's.
//
// Every object here is a platform object: CFRelease gives it back.
#pragma once

#include "platform/corefoundation/CoreFoundation.h"

typedef const struct __SecCode* SecStaticCodeRef;
typedef SecStaticCodeRef SecCodeRef;
typedef const struct __SecRequirement* SecRequirementRef;
typedef struct __SecTrust* SecTrustRef;
typedef struct __SecCertificate* SecCertificateRef;
typedef UInt32 SecCSFlags;
typedef UInt32 SecTrustResultType;

inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
// Accepted for their names only: validation always checks the executable's
// and the resources' hashes, so a changed program is never taken as valid.
inline constexpr SecCSFlags kSecCSDoNotValidateExecutable = 2;
inline constexpr SecCSFlags kSecCSDoNotValidateResources = 4;
inline constexpr SecCSFlags kSecCSSigningInformation = 2;

// --- Status codes ------------------------------------------------------------

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;  // nothing at the path
inline constexpr OSStatus errSecCSUnsigned = -67062;            // no signature
inline constexpr OSStatus errSecCSSignatureFailed = -67061;     // signature does not match the code
inline constexpr OSStatus errSecCSBadObjectFormat = -67049;     // no usable executable (missing, not a regular file, a link)
inline constexpr OSStatus errSecCSBadResource = -67045;         // a sealed resource changed, vanished or was added
inline constexpr OSStatus errSecCSSignatureNotVerifiable = -67054;  // an I/O error while reading the code
inline constexpr OSStatus errSecCSReqFailed = -67050;  // valid, but not what the caller requires
// The signer's chain does not reach a trust anchor.
inline constexpr OSStatus CSSMERR_TP_NOT_TRUSTED = -2147409622;
// A certificate of the chain is expired or not yet valid.
inline constexpr OSStatus CSSMERR_TP_CERT_EXPIRED = -2147408842;

// --- Static code -------------------------------------------------------------

// A code object for a bundle folder (its Contents/MacOS/<CFBundleExecutable>)
// or a bare program. The executable is opened here and every later call
// reads that same open file. Fails with errSecCSStaticCodeNotFound for a
// missing path and errSecCSBadObjectFormat when the executable is not a
// regular file of its own (a link, a FIFO, a device, none named).
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);
// The same for a POSIX path, for callers that hold one: the URL form only
// converts its URL to that path.
OSStatus SecStaticCodeCreateWithFilePath(const char* path, SecCSFlags flags, SecStaticCodeRef* staticCode);
// errSecSuccess for a valid signature from a trusted chain; otherwise the
// status of the first failed check (see above), and its reason through
// SecStaticCodeGetFailureReason. flags never skip a check.
OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef staticCode, SecCSFlags flags,
                                              SecRequirementRef requirement, CFErrorRef* errors);
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags, SecRequirementRef requirement);

// Signing information, kSecCSSigningInformation: the dictionary holds
// kSecCodeInfoTrust (a SecTrust over the signer's chain, already evaluated)
// and kSecCodeInfoCertificates (the leaf first). An unsigned or unreadable
// signature gives its status and no dictionary.
extern const CFStringRef kSecCodeInfoTrust;         // "trust"
extern const CFStringRef kSecCodeInfoCertificates;  // "certificates"
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags, CFDictionaryRef* information);

// Linux additions. The executable's open descriptor (owned by the code
// object) and its path; -1 and null for no object.
int SecStaticCodeGetExecutableDescriptor(SecStaticCodeRef code);
const char* SecStaticCodeGetExecutablePath(SecStaticCodeRef code);
// Why the last check of the object failed, as one line; null when none did.
const char* SecStaticCodeGetFailureReason(SecStaticCodeRef code);

// --- Trust ---------------------------------------------------------------------

inline constexpr SecTrustResultType kSecTrustResultInvalid = 0;
inline constexpr SecTrustResultType kSecTrustResultProceed = 1;
inline constexpr SecTrustResultType kSecTrustResultDeny = 3;
inline constexpr SecTrustResultType kSecTrustResultUnspecified = 4;
inline constexpr SecTrustResultType kSecTrustResultRecoverableTrustFailure = 5;
inline constexpr SecTrustResultType kSecTrustResultFatalTrustFailure = 6;

// One entry per certificate of an evaluated chain.
struct CSSM_TP_APPLE_EVIDENCE_INFO {
    UInt32 StatusBits;
    UInt32 NumStatusCodes;
    const SInt32* StatusCodes;
};

// Evaluates the chain against the trust anchors and the signing rules of
// TrustPolicy.h: kSecTrustResultUnspecified when it passes,
// kSecTrustResultRecoverableTrustFailure otherwise.
OSStatus SecTrustEvaluate(SecTrustRef trust, SecTrustResultType* result);
// After an evaluation: the chain built, leaf first; before it: the
// certificates given, leaf first.
CFIndex SecTrustGetCertificateCount(SecTrustRef trust);
SecCertificateRef SecTrustGetCertificateAtIndex(SecTrustRef trust, CFIndex index);
// The stored result of the last evaluation, a copy of its chain (the caller
// releases it) and one evidence entry per chain element (owned by the trust).
OSStatus SecTrustGetResult(SecTrustRef trust, SecTrustResultType* result, CFArrayRef* certChain,
                           CSSM_TP_APPLE_EVIDENCE_INFO** statusChain);

// --- Certificates ------------------------------------------------------------

struct CSSM_DATA {
    size_t Length;
    UInt8* Data;
};
typedef CSSM_DATA CSSM_OID;
typedef UInt8 CSSM_BER_TAG;
inline constexpr CSSM_BER_TAG BER_TAG_PRINTABLE_STRING = 19;
inline constexpr CSSM_BER_TAG BER_TAG_PKIX_UTF8_STRING = 12;

struct CSSM_X509_TYPE_VALUE_PAIR {
    CSSM_OID type;
    CSSM_BER_TAG valueType;
    CSSM_DATA value;
};
struct CSSM_X509_RDN {
    UInt32 numberOfPairs;
    CSSM_X509_TYPE_VALUE_PAIR* AttributeTypeAndValue;
};
struct CSSM_X509_NAME {
    UInt32 numberOfRDNs;
    CSSM_X509_RDN* RelativeDistinguishedName;
};

// The DER object identifier of the O attribute (2.5.4.10).
extern const CSSM_OID CSSMOID_OrganizationName;

// The subject's relative distinguished names in certificate order, values
// as their raw bytes with their BER tags; owned by the certificate.
OSStatus SecCertificateGetSubject(SecCertificateRef certificate, const CSSM_X509_NAME** subject);

// Keys and labels of SecCertificateCopyValues: object identifiers in dotted form.
extern const CFStringRef kSecOIDX509V1SubjectName;
extern const CFStringRef kSecOIDOrganizationName;
extern const CFStringRef kSecPropertyKeyType;
extern const CFStringRef kSecPropertyKeyLabel;
extern const CFStringRef kSecPropertyKeyValue;

// For each key asked for that the certificate has, a dictionary of type,
// label and value; the subject's value is an array of {type, label = the
// attribute's identifier, value = its text as a string, whatever its string
// kind; raw bytes as data for a value that holds a NUL or is not well formed}.
// Found at run time through MacDlsym from system version 10.7 on.
CFDictionaryRef SecCertificateCopyValues(SecCertificateRef certificate, CFArrayRef keys, CFErrorRef* error);

// The certificate's DER bytes.
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
// Linux addition for this layer's tools: the text of the subject's first O
// attribute, whatever its string kind; null when there is none or its value
// holds a NUL or is not well formed for its kind.
CFStringRef SecCertificateCopyOrganization(SecCertificateRef certificate);
