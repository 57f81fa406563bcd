/*
 * Loads a signing key, its certificate and any chain certificates into one SigningIdentity, from a
 * PKCS#12 file, a PEM or DER key file, or a token. LoadSigningIdentity picks the source, then
 * checks that key and certificate match, and last appends the chain file. The file loaders share a
 * PassphraseRequest, which the OpenSSL password callbacks consult only when they meet encrypted
 * data, and which later tells a missing passphrase from a wrong one. The helpers report through
 * *error, which must be empty when LoadPkcs12 starts.
 */
#include "tools/bundlesign/SigningKey.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstring>

namespace signing_key {

namespace {

// 1 MiB, the bound handed to ReadSecretFile; lengths up to it also fit the int and long casts that
// the OpenSSL calls need.
constexpr size_t kMaxKeyFile = 1u << 20;

bool Fail(std::string* error, const std::string& message) {
    *error = message;
    // Entries left in OpenSSL's per-thread error queue could be mistaken for the outcome of a
    // later call.
    ERR_clear_error();
    return false;
}

// The passphrase asked for at most once, and only when a file turns out to be
// encrypted.
struct PassphraseRequest {
    // Keeps only a pointer to the source, so the KeyOptions it comes from must outlive the
    // request.
    PassphraseRequest(const PassphraseSource* source, const std::string& file) : source(source), file(file) {}
    const PassphraseSource* source;
    std::string file;
    Secret passphrase;
    bool asked = false;
    std::string failure;  // why none could be had

    // The first call asks, and later calls repeat that outcome, so a decoder that calls back
    // several times does not prompt again. Null means no passphrase could be had, with the reason
    // in failure.
    const Secret* Get() {
        if (!asked) {
            asked = true;
            if (!ObtainPassphrase(*source, "Passphrase for " + file + ": ", &passphrase, &failure)) passphrase.Clear();
        }
        return failure.empty() ? &passphrase : nullptr;
    }
};

// PEM callback: returns the passphrase length, or -1 to stop the read. A passphrase longer than
// the buffer is refused rather than cut short, since a truncated one would be reported as wrong.
// No terminating zero is written, as the length is what counts.
int PemPassword(char* buffer, int size, int, void* data) {
    const Secret* secret = static_cast<PassphraseRequest*>(data)->Get();
    if (!secret || secret->Text().size() > size_t(size)) return -1;
    std::memcpy(buffer, secret->Text().data(), secret->Text().size());
    return int(secret->Text().size());
}

// The same for the decoder API, which wants 1 or 0 as the result and the length through a pointer.
int DecoderPassword(char* buffer, size_t size, size_t* length, const OSSL_PARAM*, void* data) {
    const Secret* secret = static_cast<PassphraseRequest*>(data)->Get();
    if (!secret || secret->Text().size() > size) return 0;
    std::memcpy(buffer, secret->Text().data(), secret->Text().size());
    *length = secret->Text().size();
    return 1;
}

// Leaves the structure and key type open, so the decoder works out which DER form it has. Returns
// a key the caller owns, or null.
EVP_PKEY* DecodeDer(const Secret& bytes, PassphraseRequest* request) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* context =
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (!context) return nullptr;
    OSSL_DECODER_CTX_set_passphrase_cb(context, DecoderPassword, request);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.Text().data());
    size_t length = bytes.Text().size();
    // The result is not needed: key stays null unless a key was decoded. The decoder moves data
    // and length forward, so both are local copies.
    OSSL_DECODER_from_data(context, &data, &length);
    OSSL_DECODER_CTX_free(context);
    return key;
}

// Reports why a key file gave no key: no passphrase to be had, a wrong one, or
// no key at all.
bool KeyFailure(const PassphraseRequest& request, const std::string& what, std::string* error) {
    // The order separates the cases: asked with a failure text means no passphrase was had, asked
    // without one means it did not open the file, and never asked means that encryption was not
    // what stopped the read.
    if (request.asked && !request.failure.empty()) return Fail(error, what + " is encrypted: " + request.failure);
    if (request.asked) return Fail(error, "wrong passphrase for " + what);
    return Fail(error, "cannot read a private key from " + what);
}

bool LoadKeyFile(const KeyOptions& options, KeyPointer* key, std::string* error) {
    Secret bytes;
    if (!ReadSecretFile(options.keyFile, kMaxKeyFile, &bytes)) return Fail(error, "cannot read a private key from " + options.keyFile);
    PassphraseRequest request(&options.passphrase, options.keyFile);
    if (bytes.Text().find("-----BEGIN") != std::string::npos) {
        // A read-only view of the secret's own bytes, not a copy, so bytes must outlive the BIO.
        BIO* in = BIO_new_mem_buf(bytes.Text().data(), int(bytes.Text().size()));
        key->reset(in ? PEM_read_bio_PrivateKey(in, nullptr, PemPassword, &request) : nullptr);
        BIO_free(in);
    } else {
        key->reset(DecodeDer(bytes, &request));
    }
    ERR_clear_error();
    return *key ? true : KeyFailure(request, options.keyFile, error);
}

bool ReadCertificate(const std::string& file, CertificatePointer* certificate, std::string* error) {
    BIO* in = BIO_new_file(file.c_str(), "r");
    certificate->reset(in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(in);
    return *certificate ? true : Fail(error, "cannot read a certificate from " + file);
}

bool ReadChain(const std::string& file, STACK_OF(X509)* chain, std::string* error) {
    BIO* in = BIO_new_file(file.c_str(), "r");
    if (!in) return Fail(error, "cannot read " + file);
    // The chain may already hold certificates from a PKCS#12 file, so success is judged by growth:
    // with 2 before and still 2 after, the file gave none.
    int before = sk_X509_num(chain);
    while (X509* next = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) sk_X509_push(chain, next);
    BIO_free(in);
    if (sk_X509_num(chain) == before) return Fail(error, "no certificate in " + file);
    ERR_clear_error();  // the end of the PEM file
    return true;
}

// The passphrase that opens a PKCS#12 file: none, or the one asked for.
bool Pkcs12Passphrase(PKCS12* p12, PassphraseRequest* request, const char** passphrase, std::string* error) {
    if (!PKCS12_mac_present(p12)) return Fail(error, "the PKCS#12 file " + request->file + " has no integrity check");
    for (const char* none : {"", static_cast<const char*>(nullptr)}) {
        // A file that opens here returns without calling Get(), so nobody is prompted for it.
        if (PKCS12_verify_mac(p12, none, none ? 0 : -1) == 1) {
            *passphrase = none;
            return true;
        }
    }
    const Secret* secret = request->Get();
    if (!secret) return Fail(error, request->file + " is encrypted: " + request->failure);
    // The integrity check tells a wrong passphrase apart before PKCS12_parse runs. The pointer
    // handed back on success points into the request, which must therefore live until the parse is
    // done.
    if (PKCS12_verify_mac(p12, secret->Text().c_str(), int(secret->Text().size())) != 1) {
        return Fail(error, "wrong passphrase for " + request->file);
    }
    *passphrase = secret->Text().c_str();
    return true;
}

bool LoadPkcs12(const KeyOptions& options, SigningIdentity* identity, std::string* error) {
    Secret bytes;
    const std::string& file = options.pkcs12File;
    if (!ReadSecretFile(file, kMaxKeyFile, &bytes)) return Fail(error, "cannot read " + file);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.Text().data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &data, long(bytes.Text().size()));
    if (!p12) return Fail(error, file + " is not a readable PKCS#12 file");
    PassphraseRequest request(&options.passphrase, file);
    const char* passphrase = nullptr;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    bool ok = Pkcs12Passphrase(p12, &request, &passphrase, error) &&
              PKCS12_parse(p12, passphrase, &key, &certificate, &chain) == 1;
    PKCS12_free(p12);
    // Ownership passes to the identity before any check, so the failure returns below leak
    // nothing.
    identity->key.reset(key);
    identity->certificate.reset(certificate);
    while (chain && sk_X509_num(chain) > 0) sk_X509_push(identity->chain.get(), sk_X509_shift(chain));
    // The loop has moved each certificate to the identity's chain, so only the empty stack is
    // freed here.
    sk_X509_free(chain);
    // Keeps the precise message from Pkcs12Passphrase; a failed parse leaves *error empty and gets
    // the general one below.
    if (!error->empty()) return false;
    if (!ok || !identity->key || !identity->certificate) return Fail(error, file + " holds no key with its certificate");
    ERR_clear_error();
    return true;
}

}  // namespace

// Compares the first seven characters, case included; a shorter string does not match.
bool IsTokenUri(const std::string& key) { return key.compare(0, 7, "pkcs11:") == 0; }

bool LoadSigningIdentity(const KeyOptions& options, SigningIdentity* identity, std::string* error) {
    // LoadPkcs12 takes a non-empty *error as a failure, so an old message must not survive to that
    // point.
    error->clear();
    if (!options.pkcs12File.empty()) {
        if (!LoadPkcs12(options, identity, error)) return false;
    } else {
        bool loaded = IsTokenUri(options.keyFile) ? LoadTokenKey(options.keyFile, options.passphrase, &identity->key, error)
                                                  : LoadKeyFile(options, &identity->key, error);
        if (!loaded || !ReadCertificate(options.certFile, &identity->certificate, error)) return false;
    }
    // Key and certificate can come from separate files, and a mismatched pair would yield
    // signatures that the certificate cannot verify.
    if (X509_check_private_key(identity->certificate.get(), identity->key.get()) != 1) {
        return Fail(error, "the key does not belong to the certificate " +
                               (options.certFile.empty() ? options.pkcs12File : options.certFile));
    }
    return options.chainFile.empty() || ReadChain(options.chainFile, identity->chain.get(), error);
}

}  // namespace signing_key
