// Where a signing key lives: a PEM or DER key file (plain or encrypted), a
// PKCS#12 bundle, or a key inside a PKCS#11 token (a "pkcs11:" URI), which
// then signs inside the token. The key, its passphrase and the PIN are only
// read into memory: never written, copied or printed.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "tools/bundlesign/Passphrase.h"

namespace signing_key {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
inline void FreeChain(STACK_OF(X509)* chain) { sk_X509_pop_free(chain, X509_free); }
typedef std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> KeyPointer;
typedef std::unique_ptr<X509, Deleter<X509, X509_free>> CertificatePointer;
typedef std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeChain>> ChainPointer;

struct KeyOptions {
    std::string keyFile;     // --key: PEM or DER file, or a pkcs11: URI
    std::string pkcs12File;  // --pkcs12: key, certificate and chain
    std::string certFile;    // --cert: PEM signer certificate (with --key)
    std::string chainFile;   // --chain: PEM intermediates, or empty
    PassphraseSource passphrase;
};

struct SigningIdentity {
    KeyPointer key;
    CertificatePointer certificate;
    ChainPointer chain{sk_X509_new_null()};
};

// Loads the key, the certificate it belongs to and the chain. False with a
// one-line *error; a wrong passphrase or PIN says so.
bool LoadSigningIdentity(const KeyOptions& options, SigningIdentity* identity, std::string* error);

// True for a key named by an RFC 7512 URI.
bool IsTokenUri(const std::string& key);

// The key inside a token (Pkcs11Key.cpp). The PIN comes from the passphrase
// source; a pin-value in the URI is refused, as it would stand in an argument.
bool LoadTokenKey(const std::string& uri, const PassphraseSource& source, KeyPointer* key, std::string* error);

}  // namespace signing_key
