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

// Signs the item, replacing an earlier signature. A bundle gets its resource
// seal first. On failure nothing of the item has changed and *error says why.
bool SignItem(const SignRequest& request, std::string* error);

// Writes the code directory of a signed item (as the files give it now) and
// its DER signature to two files.
bool ExtractSignature(const std::string& path, const std::string& directoryFile, const std::string& signatureFile,
                      std::string* error);
