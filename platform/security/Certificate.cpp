/*
 * Wraps an OpenSSL certificate in a record that holds a reference to it, and gives out its subject
 * and DER encoding. The subject comes in two forms: SecCertificateGetSubject builds a C structure
 * once per certificate and lends out pointers into it, while SecCertificateCopyValues builds new
 * property dictionaries for its caller. Values wanted as text, the organization among them, go
 * through IsWellFormed and CopyWholeText, which give no text for a malformed value; the C
 * structure carries the undecoded bytes instead.
 */
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/common/Utf8.h"
#include "platform/security/SecObjects.h"

using namespace sec_internal;

namespace {

// Only the content bytes, without tag and length. BuildSubject stores an entry's type in the same
// form, so the two can be compared byte by byte.
const UInt8 kOrganizationOid[] = {0x55, 0x04, 0x0A};

// OBJ_obj2txt returns the length that the full text needs even when it had to cut it. A length of
// 128 or more therefore gives an empty string, not a shortened OID that could be taken for another
// one.
std::string DottedOid(const ASN1_OBJECT* object) {
    char text[128];
    int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 && size_t(length) < sizeof text ? std::string(text, size_t(length)) : std::string();
}

// The subject's entries grouped by relative distinguished name, in order.
void BuildSubject(__SecCertificate* certificate) {
    X509_NAME* name = X509_get_subject_name(certificate->x509);
    int count = name ? X509_NAME_entry_count(name) : 0;
    // The pairs point into bytes, so neither may move once filled.
    certificate->bytes.reserve(size_t(count) * 2);
    // OpenSSL numbers the entries by the set they belong to: entries numbered 0, 1, 1, 2 give
    // three groups of one, two and one pairs. Starting at -1 makes the first entry open a group.
    int currentSet = -1;
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        if (X509_NAME_ENTRY_set(entry) != currentSet) {
            currentSet = X509_NAME_ENTRY_set(entry);
            certificate->pairs.emplace_back();
        }
        std::string& oid = certificate->bytes.emplace_back(reinterpret_cast<const char*>(OBJ_get0_data(object)),
                                                           OBJ_length(object));
        std::string& data = certificate->bytes.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                                            size_t(ASN1_STRING_length(value)));
        CSSM_X509_TYPE_VALUE_PAIR pair{};
        pair.type = {oid.size(), reinterpret_cast<UInt8*>(oid.data())};
        // The value bytes keep their original encoding, so a reader needs this tag to interpret
        // them.
        pair.valueType = CSSM_BER_TAG(ASN1_STRING_type(value));
        pair.value = {data.size(), reinterpret_cast<UInt8*>(data.data())};
        certificate->pairs.back().push_back(pair);
    }
    // The groups' addresses are taken only now, because push_back may move a group's storage while
    // it grows. The address of rdns waits until this loop has ended for the same reason.
    for (auto& set : certificate->pairs) certificate->rdns.push_back({UInt32(set.size()), set.data()});
    certificate->subject = {UInt32(certificate->rdns.size()), certificate->rdns.data()};
}

bool IsPrintableCharacter(unsigned char c) {
    return std::isalnum(c) || std::strchr(" '()+,-./:=?", c) != nullptr;
}

// True when the value's bytes are well formed for its string type.
bool IsWellFormed(const ASN1_STRING* value) {
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    const size_t length = size_t(ASN1_STRING_length(value));
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING: {
            std::string text(reinterpret_cast<const char*>(bytes), length);
            uint32_t codePoint = 0;
            // A step of 0 marks a malformed sequence. An empty value skips the loop and counts as
            // well formed.
            for (size_t at = 0, step; at < length; at += step) {
                if ((step = platform_internal::Utf8Decode(text, at, &codePoint)) == 0) return false;
            }
            return true;
        }
        case V_ASN1_PRINTABLESTRING: return std::all_of(bytes, bytes + length, IsPrintableCharacter);
        case V_ASN1_IA5STRING: return std::all_of(bytes, bytes + length, [](unsigned char c) { return c < 0x80; });
        case V_ASN1_BMPSTRING:
            // Characters are two bytes, high byte first. With 5 bytes the loop looks at offsets 0
            // and 2, and the remainder test after it then rejects the value.
            for (size_t i = 0; i + 1 < length; i += 2) {
                if (bytes[i] >= 0xD8 && bytes[i] <= 0xDF) return false;  // no surrogates in UCS-2
            }
            return length % 2 == 0;
        case V_ASN1_UNIVERSALSTRING:
            for (size_t i = 0; i + 3 < length; i += 4) {
                uint32_t c = uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 | uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
                if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
            }
            return length % 4 == 0;
        case V_ASN1_T61STRING: return true;
        default: return false;
    }
}

// The value as text: null when it is not well formed or holds a NUL.
CFStringRef CopyWholeText(const ASN1_STRING* value) {
    if (!IsWellFormed(value)) return nullptr;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    // A failed conversion gives a negative length and leaves utf8 null, so the length is tested
    // before memchr reads the buffer. A NUL would end the text early for a C-string reader: the
    // bytes A, B, NUL, C give null here, not "AB".
    CFStringRef text = length >= 0 && std::memchr(utf8, 0, size_t(length)) == nullptr
                           ? CFStringCreateWithBytes(nullptr, utf8, length, kCFStringEncodingUTF8, false)
                           : nullptr;
    OPENSSL_free(utf8);
    return text;
}

// The dictionary retains what it is given, so callers still release their own references. No
// argument may be null.
CFDictionaryRef MakeProperty(CFStringRef type, CFStringRef label, CFTypeRef value) {
    const void* keys[] = {kSecPropertyKeyType, kSecPropertyKeyLabel, kSecPropertyKeyValue};
    const void* values[] = {type, label, value};
    return CFDictionaryCreate(nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

// The subject as {type "section", label, value [ {type "string", label OID, value text} ... ]}.
CFDictionaryRef SubjectValues(X509* x509) {
    CFMutableArrayRef entries = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    X509_NAME* name = X509_get_subject_name(x509);
    // Each entry becomes an item of its own, so the grouping of entries into sets that
    // BuildSubject keeps is not visible in this form.
    for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        std::string oid = DottedOid(X509_NAME_ENTRY_get_object(entry));
        CFStringRef label = CFStringCreateWithCString(nullptr, oid.c_str(), kCFStringEncodingUTF8);
        // A value that is no clean text keeps its place as raw bytes, so it
        // cannot make a later entry of the same kind look like the first.
        CFTypeRef text = CopyWholeText(value);
        if (!text) text = CFDataCreate(nullptr, ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
        if (label && text) {
            // The type string tells a reader whether the value is a CFString or a CFData, which
            // must be known before the value is used.
            CFDictionaryRef property = MakeProperty(CFGetTypeID(text) == CFStringGetTypeID() ? CFSTR("string") : CFSTR("data"),
                                                    label, text);
            CFArrayAppendValue(entries, property);
            CFRelease(property);
        }
        if (label) CFRelease(label);
        if (text) CFRelease(text);
    }
    CFDictionaryRef subject = MakeProperty(CFSTR("section"), CFSTR("Subject Name"), entries);
    CFRelease(entries);
    return subject;
}

}  // namespace

const CSSM_OID CSSMOID_OrganizationName = {sizeof kOrganizationOid, const_cast<UInt8*>(kOrganizationOid)};
const CFStringRef kSecOIDX509V1SubjectName = CFSTR("2.16.840.1.113741.2.1.1.1.5");
// Dotted text as DottedOid produces it, so it matches an entry's label in SubjectValues;
// CSSMOID_OrganizationName is the counterpart for the pairs from BuildSubject.
const CFStringRef kSecOIDOrganizationName = CFSTR("2.5.4.10");
const CFStringRef kSecPropertyKeyType = CFSTR("type");
const CFStringRef kSecPropertyKeyLabel = CFSTR("label");
const CFStringRef kSecPropertyKeyValue = CFSTR("value");

// Gives back the reference that MakeCertificate took.
__SecCertificate::~__SecCertificate() { X509_free(x509); }

namespace sec_internal {

// Takes a reference of its own, so the caller keeps the one it had and must still free it.
SecCertificateRef MakeCertificate(X509* x509) {
    auto* certificate = new __SecCertificate();
    X509_up_ref(x509);
    certificate->x509 = x509;
    return certificate;
}

}  // namespace sec_internal

OSStatus SecCertificateGetSubject(SecCertificateRef certificate, const CSSM_X509_NAME** subject) {
    auto* record = AsMutable<__SecCertificate>(certificate, kCertificateTypeID);
    if (!record || !subject) return errSecParam;
    // Running BuildSubject once lets simultaneous callers share one result and keeps pointers
    // handed out earlier valid. They point into the record, so they last as long as the
    // certificate and are not the caller's to free.
    std::call_once(record->subjectOnce, BuildSubject, record);
    *subject = &record->subject;
    return errSecSuccess;
}

// A null key list, or one without the subject's key, gives an empty dictionary; null is returned
// when the certificate is not accepted. The error is cleared but not set, so callers must test the
// result.
CFDictionaryRef SecCertificateCopyValues(SecCertificateRef certificate, CFArrayRef keys, CFErrorRef* error) {
    if (error) *error = nullptr;
    auto* record = AsMutable<__SecCertificate>(certificate, kCertificateTypeID);
    if (!record) return nullptr;
    CFMutableDictionaryRef values = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    for (CFIndex i = 0; keys && i < CFArrayGetCount(keys); ++i) {
        CFTypeRef key = CFArrayGetValueAtIndex(keys, i);
        if (!CFEqual(key, kSecOIDX509V1SubjectName)) continue;  // the only value this layer describes
        CFDictionaryRef subject = SubjectValues(record->x509);
        CFDictionarySetValue(values, key, subject);
        CFRelease(subject);
    }
    return values;
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate) {
    auto* record = AsMutable<__SecCertificate>(certificate, kCertificateTypeID);
    if (!record) return nullptr;
    unsigned char* der = nullptr;
    // Because der is null, i2d_X509 allocates the buffer itself. It must go back through
    // OPENSSL_free once CFDataCreate has copied the bytes.
    int length = i2d_X509(record->x509, &der);
    if (length < 0) return nullptr;
    CFDataRef data = CFDataCreate(nullptr, der, length);
    OPENSSL_free(der);
    return data;
}

CFStringRef SecCertificateCopyOrganization(SecCertificateRef certificate) {
    auto* record = AsMutable<__SecCertificate>(certificate, kCertificateTypeID);
    X509_NAME* name = record ? X509_get_subject_name(record->x509) : nullptr;
    // Starting from -1 makes the search begin at the first entry. Only the first organization is
    // considered: if CopyWholeText refuses it, the result is null and no later one takes its
    // place.
    int index = name ? X509_NAME_get_index_by_NID(name, NID_organizationName, -1) : -1;
    if (index < 0) return nullptr;
    return CopyWholeText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}
