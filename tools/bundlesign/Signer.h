// Writing and taking apart signatures (the layout is in
// platform/security/CodeDirectory.h).
#pragma once

#include <string>

struct SignRequest {
    std::string keyFile;    // PEM private key; read, never copied or shown
    std::string certFile;   // PEM signer certificate
    std::string chainFile;  // PEM intermediates, or empty
    std::string path;       // bundle folder or bare program
};

// Signs the item, replacing an earlier signature: a bundle gets its resource
// seal and Contents/_CodeSignature/CodeSignature (its executable stays as it
// is), a bare program (an ELF file) the signature appended. On failure
// nothing of the item has changed and *error says why.
bool SignItem(const SignRequest& request, std::string* error);

// Writes the code directory of a signed item (as the files give it now) and
// its DER signature to two files.
bool ExtractSignature(const std::string& path, const std::string& directoryFile, const std::string& signatureFile,
                      std::string* error);

// Who signed an item, as its signature says (whether or not it is trusted).
struct SignerDetails {
    std::string subject, issuer;  // RFC 2253 text, control bytes escaped
    std::string serial;           // hexadecimal
    std::string notBefore, notAfter, signingTime;  // ISO 8601; signingTime may be empty
};
bool ReadSignerDetails(const std::string& path, SignerDetails* details);
