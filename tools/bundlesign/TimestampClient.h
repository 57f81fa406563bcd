// Getting an RFC 3161 timestamp for a signature: the query carries the
// SHA-256 of the signer's signature value; the token in the reply becomes the
// signer's unsigned attribute id-aa-timeStampToken.
#pragma once

#include <string>

struct TimestampRequest {
    std::string url;        // --timestamp: the authority, over HTTP(S)
    std::string replyFile;  // --timestamp-token: a reply (or a bare token) made another way
    long timeoutSeconds = 30;

    bool Wanted() const { return !url.empty() || !replyFile.empty(); }
};

// Adds the token to the DER CMS signature, in place of an earlier one. On
// failure the signature is unchanged and *error says why in one line.
bool TimestampSignature(const TimestampRequest& request, std::string* signature, std::string* error);

// The DER timestamp query for the signature, to be sent by other means.
bool TimestampQuery(const std::string& signature, std::string* query, std::string* error);
