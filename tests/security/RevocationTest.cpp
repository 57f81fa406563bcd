// Revocation lists against a chain: revoked before or after the signing time,
// a list its issuer did not sign, a list past its next update, and the ways a
// folder of lists is read.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/security/Revocation.h"
#include "tests/security/TimestampFixture.h"
#include "tests/support/sandbox.h"

namespace {

using timestamp_test::kDay;

// Gives null when the file cannot be opened or holds no PEM certificate. Only the first
// certificate in the file is read, and the caller owns it.
X509* ReadCertificate(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "r");
    X509* certificate = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in) std::fclose(in);
    return certificate;
}

// SetUp issues a leaf and builds the chain by hand, leaf first and then the anchor. The tests
// write lists through the same PKI and pass their paths to Check.
class RevocationTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("revocation");
        pki_ = std::make_unique<timestamp_test::Pki>(folder_ + "/pki");
        leaf_ = pki_->Issue("vendor");
        chain_ = sk_X509_new_null();
        // The stack stores the pointer without copying, so the chain owns both certificates from
        // here on.
        sk_X509_push(chain_, ReadCertificate(leaf_.certificate));
        sk_X509_push(chain_, ReadCertificate(pki_->Anchors()));
    }
    // Frees the certificates together with the stack that holds them.
    void TearDown() override { sk_X509_pop_free(chain_, X509_free); }

    // Loads a file or folder of lists into a new object, so nothing carries over between calls.
    // The time is an offset in seconds from now, negative for the past. An empty result means no
    // objection to the chain.
    std::string Check(const std::string& lists, long when) {
        codesign::RevocationLists revocations;
        revocations.Load(lists);
        return revocations.CheckChain(chain_, time(nullptr) + when);
    }

    std::string folder_;
    std::unique_ptr<timestamp_test::Pki> pki_;
    timestamp_test::Identity leaf_;
    STACK_OF(X509)* chain_ = nullptr;
};

// With a revocation ten days ago, a signing time eleven days ago passes, while ten days ago and
// now are both refused.
TEST_F(RevocationTest, ARevocationCountsFromItsDateOn) {
    std::string revokedTenDaysAgo = pki_->RevocationList("revoked", {{leaf_.certificate, -10 * kDay}});
    std::string otherSerial = pki_->RevocationList("other", {{pki_->Issue("other").certificate, -10 * kDay}});
    // This list has no entries, so the refusal can only come from its signature.
    std::string forged = pki_->RevocationList("forged", {}, "root", "stranger");
    // The last argument puts the next update two days into the past.
    std::string expired = pki_->RevocationList("expired", {{leaf_.certificate, -10 * kDay}}, "root", "", -2 * kDay);
    struct Case {
        const char* name;
        std::string lists;
        long when;  // signing time, seconds from now
        std::string reason;
    } cases[] = {
        {"no list", folder_ + "/none", 0, ""},
        {"signed after the revocation", revokedTenDaysAgo, 0, "was revoked on"},
        {"signed at the revocation date", revokedTenDaysAgo, -10 * kDay, "was revoked on"},
        {"timestamped before the revocation", revokedTenDaysAgo, -11 * kDay, ""},
        {"another certificate revoked", otherSerial, 0, ""},
        {"a list the issuer did not sign", forged, 0, "is not signed by it"},
        {"a list past its next update still counts", expired, 0, "was revoked on"},
        {"a list past its next update, timestamp before", expired, -11 * kDay, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason = Check(c.lists, c.when);
        // An empty expectation needs an exact comparison, because find("") succeeds at position 0
        // of any string and would hide an unwanted reason.
        if (c.reason.empty()) {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

TEST_F(RevocationTest, AFolderHoldsListsInEitherEncoding) {
    std::string lists = folder_ + "/lists";
    suite_test::MakeDirs(lists + "/nested");
    std::string pem = pki_->RevocationList("revoked", {{leaf_.certificate, -kDay}});
    suite_test::Run({"/usr/bin/openssl", "crl", "-in", pem, "-outform", "DER", "-out", lists + "/revoked.crl"});
    EXPECT_NE(Check(lists, 0).find("was revoked on"), std::string::npos) << "a DER list in the folder";
    // Only the folder's own regular files count: no sub-folder, no link.
    rename((lists + "/revoked.crl").c_str(), (lists + "/nested/revoked.crl").c_str());
    // Both the moved list and the link's target still revoke the leaf, so the empty result below
    // shows that neither was read. The garbage file must be passed over without giving a reason of
    // its own.
    symlink(pem.c_str(), (lists + "/link.crl").c_str());
    suite_test::WriteFile(lists + "/garbage.crl", "not a list");
    EXPECT_EQ(Check(lists, 0), "");
    // The link's target does revoke the leaf when it is named directly, so the empty result above
    // came from the folder rules and not from the list.
    EXPECT_NE(Check(pem, 0).find("was revoked on"), std::string::npos) << "a PEM file named directly";
}

}  // namespace
