// Finds out whether a launcher candidate is the title's genuine launcher: its
// code signature and the organization that signed it.
#pragma once

#include <cstdint>

// The result classes of CheckCodeSignature.
enum CodeSignatureStatus {
    SIGNATURE_VALID = 0,
    SIGNATURE_UNSIGNED = 1,
    SIGNATURE_INVALID = 2,    // the signature does not match the code
    SIGNATURE_UNTRUSTED = 3,  // the certificate chain is not trusted
    SIGNATURE_ERROR = 4,      // anything else, or no code object at all
};

// A valid signature whose signer organization is the title table's.
bool IsVendorSigned(const char* path);
CodeSignatureStatus CheckCodeSignature(const char* path);
// The organization of the signing certificate's subject as UTF-8 text.
bool GetSignerOrganization(const char* path, char* buffer, uint32_t size);
