/*
 * Turns a finished VerifyReport into plain text or a single line of JSON, and reads the timestamp
 * facts out of a signature. ReportText leaves out a missing reason or organization, while
 * ReportJson keeps each key and writes null, so that programs can rely on a fixed shape. Neither
 * one verifies anything: they print the fields as they are given.
 */
#include "tools/bundlesign/VerifyReport.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <cstdio>
#include <ctime>

#include "platform/common/Utf8.h"
#include "platform/security/Timestamp.h"

namespace {

// UTC, so the result does not depend on the local time zone: 0 gives 1970-01-01T00:00:00Z. A time
// that gmtime_r cannot represent gives an empty string.
std::string IsoTime(time_t when) {
    struct tm parts {};
    char text[32] = "";
    if (gmtime_r(&when, &parts)) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A JSON string: quotes, backslashes and control characters escaped, and a
// byte that is not well-formed UTF-8 shown as U+FFFD.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        uint32_t codePoint = 0;
        size_t length = platform_internal::Utf8Decode(text, i, &codePoint);
        // Skips one byte only, so decoding can pick up again at the next one; three stray bytes in
        // a row give three replacement characters.
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        char escaped[8];
        if (codePoint == '"' || codePoint == '\\') {
            out += '\\';
            out += char(codePoint);
        } else if (codePoint < 0x20 || codePoint == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(codePoint));
            out += escaped;
        } else {
            // Other characters are copied in their original UTF-8 bytes, not escaped.
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

// Lets a reader of the JSON tell a missing value from a text.
std::string OrNull(const std::string& text) { return text.empty() ? "null" : Quoted(text); }

std::string Line(const char* name, const std::string& value) { return std::string(name) + ": " + value + "\n"; }

}  // namespace

bool ReadTimestamp(const std::string& signature, std::string* time, std::string* authority) {
    const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(signature.size()));
    STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms) : nullptr;
    std::string token;
    codesign::TimestampFacts facts;
    // Needs exactly one signer carrying exactly one token that can be described; anything else
    // counts as no timestamp, and the outputs stay untouched.
    bool found = signers && sk_CMS_SignerInfo_num(signers) == 1 &&
                 codesign::FindTimestampToken(sk_CMS_SignerInfo_value(signers, 0), &token) == codesign::TokenPresence::kOne &&
                 codesign::DescribeTimestampToken(token, &facts);
    // The token was copied into a string and the facts were taken from that, so the CMS object can
    // go before they are used.
    CMS_ContentInfo_free(cms);
    ERR_clear_error();
    if (!found) return false;
    *time = IsoTime(facts.time);
    *authority = facts.authority;
    return true;
}

std::string ReportText(const VerifyReport& report) {
    std::string text = report.status + ": " + report.description + " (" + std::to_string(report.code) + ")\n";
    if (!report.reason.empty()) text += Line("reason", report.reason);
    if (!report.organization.empty()) text += Line("organization", report.organization);
    // The certificate and timestamp lines depend on a signer; without one, the text ends after the
    // organization.
    if (report.hasSigner) {
        text += Line("signer", report.subject) + Line("issuer", report.issuer) + Line("serial", report.serial) +
                Line("valid from", report.notBefore) + Line("valid until", report.notAfter) +
                Line("signing time", report.signingTime.empty() ? "not given" : report.signingTime);
        text += Line("timestamp", report.hasTimestamp ? report.timestampTime : "not given");
        if (report.hasTimestamp) text += Line("timestamp authority", report.timestampAuthority);
    }
    return text;
}

std::string ReportJson(const VerifyReport& report) {
    std::string json = "{\"status\":" + Quoted(report.status) + ",\"code\":" + std::to_string(report.code) +
                       ",\"description\":" + Quoted(report.description) + ",\"reason\":" + OrNull(report.reason) +
                       ",\"organization\":" + OrNull(report.organization) + ",\"signer\":";
    if (report.hasSigner) {
        json += "{\"subject\":" + Quoted(report.subject) + ",\"issuer\":" + Quoted(report.issuer) +
                ",\"serial\":" + Quoted(report.serial) + ",\"notBefore\":" + Quoted(report.notBefore) +
                ",\"notAfter\":" + Quoted(report.notAfter) + ",\"signingTime\":" + OrNull(report.signingTime) + "}";
    } else {
        json += "null";
    }
    // Unlike in the text form, the timestamp stands beside the signer and is written even when
    // signer is null.
    json += ",\"timestamp\":";
    json += report.hasTimestamp ? "{\"time\":" + Quoted(report.timestampTime) +
                                      ",\"authority\":" + Quoted(report.timestampAuthority) + "}"
                                : std::string("null");
    return json + "}\n";
}
