// Certificate revocation lists, read from files only (a check never goes to
// the network): the folder beside the bundle's trust anchors and the file or
// folder MACPLATFORM_REVOCATION_LISTS names.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

namespace codesign {

inline constexpr const char* kBundleRevocationLists = "Contents/Resources/RevocationLists";

class RevocationLists {
public:
    RevocationLists() = default;
    ~RevocationLists();
    RevocationLists(const RevocationLists&) = delete;
    RevocationLists& operator=(const RevocationLists&) = delete;

    // Adds every list (PEM or DER) of a file, or of each regular file of a
    // folder; a path that does not exist adds nothing.
    void Load(const std::string& path);
    size_t Count() const { return lists_.size(); }

    // Why the chain (leaf first, anchor last) is not good at `when`: a
    // certificate revoked at or before it, or a list naming a certificate's
    // issuer that the issuer did not sign; empty when it is good.
    // A list past its next update still counts: revocations are final, and an
    // offline check has no newer list to wait for.
    std::string CheckChain(STACK_OF(X509)* chain, time_t when) const;

private:
    void LoadFile(const std::string& path);
    void Add(X509_CRL* list);
    std::vector<X509_CRL*> lists_;
};

// The lists this process checks against: those of the app bundle folder
// given (empty for none) and those MACPLATFORM_REVOCATION_LISTS names.
void LoadProcessRevocations(const std::string& appBundle, RevocationLists* lists);

}  // namespace codesign
