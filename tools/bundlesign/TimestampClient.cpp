/*
 * Obtains an RFC 3161 timestamp token for a CMS signature and puts it into that signature.
 * TimestampSignature parses the signature, gets a token either by posting a fresh query to the
 * authority or from a file, and re-encodes the result; both ways check that the token covers this
 * signature's value. TimestampQuery makes only the query, for sending by other means. The signer
 * passed between the helpers points into the parsed CMS object, which must stay alive throughout.
 */
#include "tools/bundlesign/TimestampClient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/security/Timestamp.h"
#include "tools/bundlesign/Passphrase.h"

namespace {

// 1 MiB, the bound for a reply from the network and for one read from a file.
constexpr size_t kMaxReply = 1u << 20;

// Makes the OpenSSL free function part of the pointer type, so early returns release the objects
// without cleanup code.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
typedef std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>> CmsPointer;
typedef std::unique_ptr<TS_REQ, Deleter<TS_REQ, TS_REQ_free>> QueryPointer;
typedef std::unique_ptr<TS_RESP, Deleter<TS_RESP, TS_RESP_free>> ReplyPointer;
typedef std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>> TokenPointer;
typedef std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>> InfoPointer;
typedef std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>> IntegerPointer;

// Returns false so that callers can report and leave in one statement, and empties OpenSSL's error
// queue so that old entries do not reach later calls.
bool Fail(std::string* error, const std::string& message) {
    *error = message;
    ERR_clear_error();
    return false;
}

template <class T, class Encoder>
bool Encode(T* object, Encoder encode, std::string* der) {
    // Given a null pointer, the i2d functions allocate the buffer themselves, so it must be freed
    // with OPENSSL_free. On failure the length is zero or negative and *der is left as it was.
    unsigned char* bytes = nullptr;
    int length = object ? encode(object, &bytes) : -1;
    if (length > 0) der->assign(reinterpret_cast<char*>(bytes), size_t(length));
    OPENSSL_free(bytes);
    return length > 0;
}

// The signature and its one signer.
CMS_SignerInfo* ParseSignature(const std::string& der, CmsPointer* cms) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cms->reset(d2i_CMS_ContentInfo(nullptr, &p, long(der.size())));
    STACK_OF(CMS_SignerInfo)* signers = *cms ? CMS_get0_SignerInfos(cms->get()) : nullptr;
    // Any number of signers other than one gives null, as it would be unclear which signature
    // value to timestamp. The result belongs to *cms and must not be freed or used after it.
    return signers && sk_CMS_SignerInfo_num(signers) == 1 ? sk_CMS_SignerInfo_value(signers, 0) : nullptr;
}

// A query over the SHA-256 of the signature value, asking for the
// authority's certificate; with a random nonce when one is given.
bool MakeQuery(CMS_SignerInfo* signer, const ASN1_INTEGER* nonce, std::string* der) {
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    unsigned char digest[32];
    unsigned int length = 0;
    QueryPointer query(TS_REQ_new());
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* algorithm = X509_ALGOR_new();
    // The chain stops at the first failure, so later calls never see a null object. The hash is
    // taken over the raw signature value, not over the whole CMS structure, so adding an unsigned
    // attribute later does not change what was stamped.
    bool ok = query && imprint && algorithm &&
              EVP_Digest(ASN1_STRING_get0_data(value), size_t(ASN1_STRING_length(value)), digest, &length, EVP_sha256(),
                         nullptr) == 1 &&
              X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) == 1 &&
              TS_MSG_IMPRINT_set_algo(imprint, algorithm) == 1 && TS_MSG_IMPRINT_set_msg(imprint, digest, int(length)) == 1 &&
              TS_REQ_set_version(query.get(), 1) == 1 && TS_REQ_set_msg_imprint(query.get(), imprint) == 1 &&
              TS_REQ_set_cert_req(query.get(), 1) == 1 && (!nonce || TS_REQ_set_nonce(query.get(), nonce) == 1);
    // The setters store copies of the algorithm, the imprint and the nonce, so the originals are
    // freed here whether or not the chain succeeded.
    X509_ALGOR_free(algorithm);
    TS_MSG_IMPRINT_free(imprint);
    return ok && Encode(query.get(), i2d_TS_REQ, der);
}

// A 64-bit random number that ties a reply to its query. Null when the random generator or an
// allocation fails, which makes FetchToken give up before anything is sent.
IntegerPointer RandomNonce() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return nullptr;
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    IntegerPointer nonce(number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr);
    BN_free(number);
    return nonce;
}

// libcurl write callback, which may run many times for one reply. Returning a count other than the
// one offered makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    // The body starts empty and never grows past the limit, so the subtraction cannot wrap. With
    // 1048000 bytes held, 576 remain: a chunk of 576 is taken, one of 577 is refused.
    if (size * count > kMaxReply - body->size()) return 0;
    body->append(data, size * count);
    return size * count;
}

// Posts the query; the reply's body, or false with the reason.
bool Post(const TimestampRequest& request, const std::string& query, std::string* reply, std::string* error) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/timestamp-query");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps a URL with another scheme, such as file:, from being opened.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which could disturb the rest of the
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps the pointer without copying, so query must stay unchanged until the transfer
    // ends. DER may contain zero bytes, hence the explicit size below.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, query.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(query.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    // A failed curl_easy_init shows up only here; the option calls above merely return an error
    // for a null handle.
    CURLcode result = curl ? curl_easy_perform(curl) : CURLE_FAILED_INIT;
    long status = 0;
    if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to this list during the transfer, so it is freed only afterwards.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    if (result == CURLE_OPERATION_TIMEDOUT) {
        return Fail(error, "the timestamp authority did not answer within " + std::to_string(request.timeoutSeconds) + " s");
    }
    if (result != CURLE_OK) return Fail(error, "cannot reach the timestamp authority: " + std::string(curl_easy_strerror(result)));
    // libcurl counts an HTTP error page as a successful transfer, so the status needs its own
    // check. Redirects are not followed by default, so a 302 also ends here.
    if (status != 200) return Fail(error, "the timestamp authority answered HTTP status " + std::to_string(status));
    return true;
}

// The token of a reply over the signature (and the nonce, when one was sent).
bool TokenOfReply(TS_RESP* reply, CMS_SignerInfo* signer, const ASN1_INTEGER* nonce, std::string* token,
                  std::string* error) {
    TS_STATUS_INFO* status = TS_RESP_get_status_info(reply);
    long granted = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status));
    // In RFC 3161, 0 is granted and 1 is granted with modifications; the other values carry no
    // token.
    if (granted != 0 && granted != 1) return Fail(error, "the timestamp authority refused the request");
    // Borrowed from the reply, which frees it; TokenOfFile, by contrast, owns the info it extracts
    // from a bare token.
    TS_TST_INFO* info = TS_RESP_get_tst_info(reply);
    if (!info || !TS_RESP_get_token(reply)) return Fail(error, "the timestamp reply holds no token");
    if (!codesign::ImprintCoversSignature(info, CMS_SignerInfo_get0_signature(signer))) {
        return Fail(error, "the timestamp is not over this signature");
    }
    if (nonce && ASN1_INTEGER_cmp(TS_TST_INFO_get_nonce(info), nonce) != 0) {
        return Fail(error, "the timestamp reply does not answer this request");
    }
    return Encode(TS_RESP_get_token(reply), i2d_PKCS7, token) ? true : Fail(error, "the timestamp reply holds no token");
}

// A reply file, or a bare token, made for this signature.
bool TokenOfFile(const std::string& file, CMS_SignerInfo* signer, std::string* token, std::string* error) {
    Secret bytes;  // not secret, but read the same bounded way
    if (!ReadSecretFile(file, kMaxReply, &bytes)) return Fail(error, "cannot read " + file);
    const std::string& der = bytes.Text();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ReplyPointer reply(d2i_TS_RESP(nullptr, &p, long(der.size())));
    // There is no nonce to compare, because a query written by TimestampQuery carries none. The
    // imprint check still ties the reply to this signature.
    if (reply) return TokenOfReply(reply.get(), signer, nullptr, token, error);
    // Starts again from the first byte for the second format. The two cannot be confused: a reply
    // begins with a status sequence, a bare token with an object identifier.
    p = reinterpret_cast<const unsigned char*>(der.data());
    TokenPointer bare(d2i_PKCS7(nullptr, &p, long(der.size())));
    InfoPointer info(bare ? PKCS7_to_TS_TST_INFO(bare.get()) : nullptr);
    if (!info) return Fail(error, file + " is neither a timestamp reply nor a token");
    if (!codesign::ImprintCoversSignature(info.get(), CMS_SignerInfo_get0_signature(signer))) {
        return Fail(error, "the timestamp in " + file + " is not over this signature");
    }
    *token = der;
    return true;
}

// The same nonce goes into the query and on to TokenOfReply, so it has to outlive the exchange.
bool FetchToken(const TimestampRequest& request, CMS_SignerInfo* signer, std::string* token, std::string* error) {
    IntegerPointer nonce = RandomNonce();
    std::string query, body;
    if (!nonce || !MakeQuery(signer, nonce.get(), &query)) return Fail(error, "cannot make the timestamp request");
    if (!Post(request, query, &body, error)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    ReplyPointer reply(d2i_TS_RESP(nullptr, &p, long(body.size())));
    if (!reply) return Fail(error, "the timestamp authority's answer is no timestamp reply");
    return TokenOfReply(reply.get(), signer, nonce.get(), token, error);
}

}  // namespace

bool TimestampSignature(const TimestampRequest& request, std::string* signature, std::string* error) {
    CmsPointer cms;
    CMS_SignerInfo* signer = ParseSignature(*signature, &cms);
    if (!signer) return Fail(error, "the signature cannot be read");
    std::string token, timestamped;
    // A reply file takes precedence: when both it and a URL are given, the network is not used.
    bool ok = request.replyFile.empty() ? FetchToken(request, signer, &token, error)
                                        : TokenOfFile(request.replyFile, signer, &token, error);
    if (!ok) return false;
    // The token is added to the parsed copy, and the caller's string is replaced only once that
    // copy has been encoded, so a failure at either step leaves the old signature in place.
    if (!codesign::AttachTimestampToken(signer, token) || !Encode(cms.get(), i2d_CMS_ContentInfo, &timestamped)) {
        return Fail(error, "cannot add the timestamp to the signature");
    }
    *signature = timestamped;
    return true;
}

bool TimestampQuery(const std::string& signature, std::string* query, std::string* error) {
    CmsPointer cms;
    CMS_SignerInfo* signer = ParseSignature(signature, &cms);
    // Without a nonce the query depends on the signature value alone, so making it again for the
    // same signature gives the same bytes.
    if (!signer || !MakeQuery(signer, nullptr, query)) return Fail(error, "cannot make a timestamp request for the signature");
    return true;
}
