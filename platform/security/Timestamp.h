// Trusted signing times: an RFC 3161 timestamp token carried as the signer's
// unsigned attribute id-aa-timeStampToken. Its imprint is the digest of the
// signer's signature value, so it proves the signature existed at its time.
#pragma once

#include <openssl/cms.h>
#include <openssl/ts.h>

#include <ctime>
#include <string>

#include "platform/security/Revocation.h"
#include "platform/security/TrustPolicy.h"

namespace codesign {

// What a token tells once it has been checked.
struct TimestampFacts {
    time_t time = 0;
    std::string authority;  // the timestamp authority's subject, one line
};

enum class TokenPresence { kNone, kOne, kMalformed };

// The DER of the signer's one token; kMalformed for several tokens or an
// attribute that holds something else.
TokenPresence FindTimestampToken(CMS_SignerInfo* signer, std::string* token);

// Puts the token in place of any earlier one.
bool AttachTimestampToken(CMS_SignerInfo* signer, const std::string& token);

// True when the token info's imprint is the digest, SHA-256 or stronger, of
// the signature value.
bool ImprintCoversSignature(TS_TST_INFO* info, const ASN1_OCTET_STRING* signatureValue);

// What a token says, unchecked (for showing it); false when it is damaged.
bool DescribeTimestampToken(const std::string& token, TimestampFacts* facts);

// Checks the token for the signer: it covers the signature value, its signer
// has extended key usage timeStamping and chains to the anchors at the
// token's time, unrevoked then. Empty on success, else why not; the facts
// are filled on success.
std::string CheckTimestampToken(const std::string& token, CMS_SignerInfo* signer, X509_STORE* anchors,
                                const RevocationLists& revocations, TimestampFacts* facts);

// The time at which the signer's chain is judged: the token's, after it has
// been checked, or now when the signer carries none. Empty on success, else
// why the token does not hold (the signature then does not match).
std::string SigningTime(CMS_SignerInfo* signer, X509_STORE* anchors, const RevocationLists& revocations, time_t* at,
                        TimestampFacts* facts);

}  // namespace codesign
