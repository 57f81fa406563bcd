// Writing and taking apart signatures (the layout is in
// platform/security/CodeDirectory.h).
#pragma once

#include <string>

#include "tools/bundlesign/SigningKey.h"
#include "tools/bundlesign/TimestampClient.h"

struct SignRequest {
    signing_key::KeyOptions key;  // read, never copied or shown
    TimestampRequest timestamp;   // none wanted by default
    std::string path;             // bundle folder or bare program
};

// Signs the item, replacing an earlier signature: a bundle gets its resource
// seal and Contents/_CodeSignature/CodeSignature (its executable stays as it
// is), a bare program (an ELF file) the signature appended. On failure
// nothing of the item has changed and *error says why.
bool SignItem(const SignRequest& request, std::string* error);

// The DER signature an item carries; false when it has none that can be read.
bool ReadItemSignature(const std::string& path, std::string* der);

// Adds a timestamp to the signature an item carries, in place of an earlier
// one; the signed files stay as they are.
bool TimestampItem(const std::string& path, const TimestampRequest& request, std::string* error);

// Takes the signature off: a bare program back to its bytes before it, a
// bundle's signature and seal files removed.
bool RemoveSignature(const std::string& path, std::string* error);

// What extract writes; an empty name is skipped.
struct ExtractRequest {
    std::string directoryFile;  // the code directory, as the files give it now
    std::string signatureFile;  // the DER CMS signature
    std::string queryFile;      // a DER timestamp query for the signature
};
bool ExtractSignature(const std::string& path, const ExtractRequest& request, std::string* error);

// Who signed an item, as its signature says (whether or not it is trusted).
struct SignerDetails {
    std::string subject, issuer;  // RFC 2253 text, control bytes escaped
    std::string serial;           // hexadecimal
    std::string notBefore, notAfter, signingTime;  // ISO 8601; signingTime may be empty
};
bool ReadSignerDetails(const std::string& path, SignerDetails* details);
