// The pieces the test certificate authorities build their certificates from.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace certificate_parts {

// An extension in openssl's configuration syntax ("critical,CA:TRUE"); none when empty.
inline void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    if (value.empty()) return;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) throw std::runtime_error("bad extension " + value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// The certificate and the key (either may be null) as PEM, written or appended.
inline void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key, bool append = false) {
    FILE* out = std::fopen(path.c_str(), append ? "a" : "w");
    if (!out) throw std::runtime_error("cannot write " + path);
    if (certificate) PEM_write_X509(out, certificate);
    if (key) PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

}  // namespace certificate_parts
