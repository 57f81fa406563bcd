// What `bundlesign verify` tells: as lines of "name: value" for a person, or
// as one JSON object for scripts.
#pragma once

#include <string>

struct VerifyReport {
    std::string status;       // SIGNATURE_VALID, SIGNATURE_UNSIGNED, ...
    int code = 0;             // the platform status code
    std::string description;  // what the status means
    std::string reason;       // why the check failed, when it says more than the description
    std::string organization;
    bool hasSigner = false;
    std::string subject, issuer, serial, notBefore, notAfter, signingTime;
    bool hasTimestamp = false;
    std::string timestampTime, timestampAuthority;
};

// The timestamp of a DER CMS signature as it says (unchecked: the status
// tells whether it holds); false when it carries none.
bool ReadTimestamp(const std::string& signature, std::string* time, std::string* authority);

std::string ReportText(const VerifyReport& report);
std::string ReportJson(const VerifyReport& report);
