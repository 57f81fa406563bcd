// Signatures judged at their timestamp's time: a launcher whose certificate
// expired after a timestamped signing still starts, one without a timestamp
// does not; a timestamp that does not hold breaks the signature; a revocation
// counts from its date against the timestamp's time.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/ts.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/security/CodeDirectory.h"
#include "platform/security/Timestamp.h"
#include "tests/security/SigningFixture.h"
#include "tests/security/TimestampFixture.h"
#include "tests/support/sandbox.h"

namespace {

using suite_test::ReadFile;
using suite_test::RunResult;
using suite_test::WriteFile;
using timestamp_test::Identity;
using timestamp_test::kDay;

// Runs bundlesign and the open tool on signed launchers and checks the verdict of the one and the
// launch by the other. SetUp starts an authority with a shifted clock, SignedBundle makes items
// with or without its stamp, Status reads the verdict and Started tries a real start. The other
// dates are chosen around this one: an expiry at -5 days or a revocation at -10 comes after the
// stamp, a revocation at -30 before it. TokenOf, ResignToken and ReplaceToken put a different
// timestamp into a finished signature.
constexpr long kStampOffset = -20 * kDay;  // the authority's clock: the signing happened 20 days ago

// A copy of the token's TSTInfo signed by another identity.
std::string ResignToken(const std::string& token, const Identity& signer) {
    const auto* p = reinterpret_cast<const unsigned char*>(token.data());
    PKCS7* parsed = d2i_PKCS7(nullptr, &p, long(token.size()));
    // Only the inner TSTInfo is kept, with its time and the hash it was made over, so the new
    // token differs in who signed it and not in what it states.
    TS_TST_INFO* info = parsed ? PKCS7_to_TS_TST_INFO(parsed) : nullptr;
    unsigned char* infoDer = nullptr;
    int infoLength = info ? i2d_TS_TST_INFO(info, &infoDer) : -1;
    FILE* keyFile = std::fopen(signer.key.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    std::fclose(keyFile);
    FILE* certFile = std::fopen(signer.certificate.c_str(), "r");
    X509* certificate = PEM_read_X509(certFile, nullptr, nullptr, nullptr);
    std::fclose(certFile);
    BIO* content = BIO_new_mem_buf(infoDer, infoLength);
    // CMS_PARTIAL keeps the structure open so that the content type can be changed to TSTInfo
    // first: the type is one of the signed attributes, and CMS_final signs what stands there then.
    // Without CMS_DETACHED the content is carried inside, as a token needs.
    CMS_ContentInfo* cms = CMS_sign(certificate, key, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP);
    CMS_set1_eContentType(cms, OBJ_nid2obj(NID_id_smime_ct_TSTInfo));
    CMS_final(cms, content, nullptr, CMS_BINARY);
    unsigned char* out = nullptr;
    int length = i2d_CMS_ContentInfo(cms, &out);
    std::string result(reinterpret_cast<char*>(out), size_t(length > 0 ? length : 0));
    OPENSSL_free(out);
    OPENSSL_free(infoDer);
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    X509_free(certificate);
    EVP_PKEY_free(key);
    TS_TST_INFO_free(info);
    PKCS7_free(parsed);
    return result;
}

class TrustedTimeTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("trusted-time");
        pki_ = std::make_unique<timestamp_test::Pki>(folder_ + "/pki");
        // Valid from 60 days ago until 5 days ago: expired now, valid at the timestamp.
        expired_ = pki_->Issue("expired", {.notBefore = -60 * kDay, .notAfter = -5 * kDay});
        vendor_ = pki_->Issue("vendor");
        authority_ = pki_->Issue("tsa", {.extendedUsage = "critical,timeStamping"});
        tsa_ = std::make_unique<timestamp_test::TimestampAuthority>(folder_ + "/tsa", authority_, "good",
                                                                     timestamp_test::FakeTime(kStampOffset));
        marker_ = folder_ + "/marker";
    }

    std::vector<std::string> Env(const std::string& revocations = "") {
        return {"MACPLATFORM_TRUST_ANCHORS=" + pki_->Anchors(), "MACPLATFORM_REVOCATION_LISTS=" + revocations,
                "SAMPLELAUNCHER_MARKER=" + marker_};
    }

    RunResult Bundlesign(const std::vector<std::string>& args, const std::string& revocations = "") {
        std::vector<std::string> argv = {signing_test::BundlesignPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return suite_test::Run(argv, Env(revocations));
    }

    std::string SignedBundle(const std::string& name, const Identity& identity, bool timestamped) {
        std::string bundle = signing_test::MakeLauncherBundle(folder_, name);
        std::vector<std::string> args = {"sign", "--key", identity.key, "--cert", identity.certificate};
        if (timestamped) args.insert(args.end(), {"--timestamp", tsa_->Url()});
        args.push_back(bundle);
        RunResult signedRun = Bundlesign(args);
        // EXPECT and not ASSERT, since GoogleTest's fatal checks need a function returning void.
        // After a failed signing the path is still returned and the test goes on.
        EXPECT_EQ(signedRun.status, 0) << signedRun.err;
        return bundle;
    }

    // The status line's class and the reason line of bundlesign verify.
    std::string Status(const std::string& item, const std::string& revocations = "") {
        RunResult verified = Bundlesign({"verify", item}, revocations);
        std::string out = verified.out;
        std::string status = out.substr(0, out.find(':'));
        size_t reason = out.find("\nreason: ");
        // The searched mark is 9 characters long, and the search for the end starts at reason + 1
        // to pass over the newline the mark begins with. With the mark at 40 and the next newline
        // at 73, this takes 73 - 40 - 9 = 24 characters from 49. If no newline follows, substr
        // stops at the end of the output.
        if (reason != std::string::npos) status += " " + out.substr(reason + 9, out.find('\n', reason + 1) - reason - 9);
        return status;
    }

    // Starts the bundle through the open tool as the prepatch does.
    bool Started(const std::string& bundle, const std::string& revocations = "") {
        // A marker left by an earlier start would count as this one's.
        std::filesystem::remove(marker_);
        RunResult opened = suite_test::Run({signing_test::OpenToolPath(), "--signed-by", signing_test::kVendor, bundle},
                                           Env(revocations));
        // An exit status of 0 alone is not enough: the marker must hold the expected text as well.
        // When the tool fails, the result is false at once, without waiting for the marker.
        return opened.status == 0 && signing_test::WaitForMarker(marker_) == "started\n";
    }

    // The bundle's signature with its token replaced by the given one.
    void ReplaceToken(const std::string& bundle, const std::string& token) {
        std::string path = bundle + "/" + codesign::kBundleSignature;
        std::string der = ReadFile(path);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.size()));
        ASSERT_NE(cms, nullptr);
        // The token is an unsigned attribute, so it can be swapped without touching what the
        // signer's key signed. A failing ASSERT leaves only this helper; the test itself goes on.
        ASSERT_TRUE(codesign::AttachTimestampToken(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0), token));
        unsigned char* out = nullptr;
        int length = i2d_CMS_ContentInfo(cms, &out);
        WriteFile(path, std::string(reinterpret_cast<char*>(out), size_t(length)));
        OPENSSL_free(out);
        CMS_ContentInfo_free(cms);
    }

    // The token of a bundle's signature.
    std::string TokenOf(const std::string& bundle) {
        std::string der = ReadFile(bundle + "/" + codesign::kBundleSignature);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.size()));
        std::string token;
        if (cms) codesign::FindTimestampToken(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0), &token);
        CMS_ContentInfo_free(cms);
        return token;
    }

    std::string folder_, marker_;
    std::unique_ptr<timestamp_test::Pki> pki_;
    Identity expired_, vendor_, authority_;
    std::unique_ptr<timestamp_test::TimestampAuthority> tsa_;
};

// The certificate ended 5 days ago and the stamp is 20 days old, so the stamped bundle is judged
// inside the validity and the plain one, judged now, outside it.
TEST_F(TrustedTimeTest, AnExpiredCertificateCountsAtTheTimestampsTime) {
    std::string stamped = SignedBundle("Stamped.app", expired_, true);
    EXPECT_EQ(Status(stamped), "SIGNATURE_VALID");
    EXPECT_TRUE(Started(stamped));
    RunResult shown = Bundlesign({"verify", stamped});
    EXPECT_NE(shown.out.find("\ntimestamp: 20"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\ntimestamp authority: "), std::string::npos) << shown.out;
    RunResult json = Bundlesign({"verify", "--json", stamped});
    EXPECT_EQ(json.out.rfind("{\"status\":\"SIGNATURE_VALID\",\"code\":0,", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"timestamp\":{\"time\":\"20"), std::string::npos) << json.out;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << "one object, one line";

    std::string plain = SignedBundle("Plain.app", expired_, false);
    EXPECT_EQ(Status(plain).rfind("SIGNATURE_UNTRUSTED", 0), 0u) << Status(plain);
    EXPECT_FALSE(Started(plain));
    RunResult plainJson = Bundlesign({"verify", "--json", plain});
    // The closing brace is part of the match: the timestamp is the last member of the object, and
    // null rather than left out.
    EXPECT_NE(plainJson.out.find("\"timestamp\":null}"), std::string::npos) << plainJson.out;
}

TEST_F(TrustedTimeTest, ATimestampThatDoesNotHoldBreaksTheSignature) {
    std::string bundle = SignedBundle("Launcher.app", vendor_, true);
    const std::string good = TokenOf(bundle);
    ASSERT_FALSE(good.empty());
    std::string other = TokenOf(SignedBundle("Other.app", vendor_, true));
    Identity stranger = pki_->Issue("stranger-tsa", {.issuer = "stranger", .extendedUsage = "critical,timeStamping"});
    Identity early = pki_->Issue("early", {.notBefore = -10 * kDay});  // valid only after the timestamp's time
    std::string damaged = good;
    // One flipped bit keeps the length. Which field it hits depends on the token, so the table
    // expects only the status here and no reason.
    damaged[damaged.size() / 2] ^= 0x20;
    struct Case {
        const char* name;
        std::string token;
        std::string status;
    } cases[] = {
        {"over another signature", other, "SIGNATURE_INVALID the timestamp is not over this signature"},
        {"signed by an untrusted authority", ResignToken(good, stranger),
         "SIGNATURE_INVALID the timestamp authority is not trusted"},
        {"signed by a code-signing certificate", ResignToken(good, vendor_),
         "SIGNATURE_INVALID the timestamp is signed by a certificate not made for timestamps"},
        {"damaged", damaged, "SIGNATURE_INVALID"},
        {"not a token at all", "\x30\x03\x02\x01\x01", "SIGNATURE_INVALID the timestamp is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplaceToken(bundle, c.token);
        // rfind with position 0 can match only at the start, so this is a prefix test, and an
        // expected status may leave out the reason or its end.
        EXPECT_EQ(Status(bundle).rfind(c.status, 0), 0u) << Status(bundle);
        EXPECT_FALSE(Started(bundle));
    }
    // The valid result with the first token back shows that the failures came from the tokens and
    // not from rewriting the signature file.
    ReplaceToken(bundle, good);
    EXPECT_EQ(Status(bundle), "SIGNATURE_VALID");

    // An authority whose key is too weak to vouch for anything.
    Identity weak = pki_->Issue("weak-tsa", {.extendedUsage = "critical,timeStamping", .rsaBits = 1024});
    timestamp_test::TimestampAuthority weakAuthority(folder_ + "/weak-tsa", weak);
    std::string weakly = signing_test::MakeLauncherBundle(folder_, "Weak.app");
    // Signing itself goes through with this authority; the short key counts only when the
    // signature is verified. SignedBundle does not fit here because it asks tsa_ for the stamp.
    ASSERT_EQ(Bundlesign({"sign", "--key", vendor_.key, "--cert", vendor_.certificate, "--timestamp", weakAuthority.Url(),
                          weakly}).status, 0);
    EXPECT_EQ(Status(weakly).rfind("SIGNATURE_INVALID the timestamp authority's chain: ", 0), 0u) << Status(weakly);

    // A timestamp from before the signer's certificate was valid.
    std::string premature = SignedBundle("Premature.app", early, true);
    EXPECT_EQ(Status(premature).rfind("SIGNATURE_UNTRUSTED", 0), 0u) << Status(premature);
}

TEST_F(TrustedTimeTest, ARevocationCountsFromItsDateAgainstTheSigningTime) {
    std::string stamped = SignedBundle("Stamped.app", vendor_, true);
    std::string plain = SignedBundle("Plain.app", vendor_, false);
    std::string afterStamp = pki_->RevocationList("after", {{vendor_.certificate, -10 * kDay}});
    std::string beforeStamp = pki_->RevocationList("before", {{vendor_.certificate, -30 * kDay}});
    std::string authorityRevoked = pki_->RevocationList("tsa", {{authority_.certificate, -30 * kDay}});
    // The list names the root as its issuer but is signed with the stranger's key. It revokes
    // nothing, so a refusal can come only from that signature.
    std::string forged = pki_->RevocationList("forged", {}, "root", "stranger");
    // The stamp stands at -20 days. Revoking the signer at -10 leaves the stamped bundle valid, at
    // -30 it does not, and the plain bundle, judged now, falls to the -10 entry as well. A revoked
    // signer gives UNTRUSTED; a revoked authority takes away the timestamp and gives INVALID.
    struct Case {
        const char* name;
        std::string item, lists, status;
        bool started;
    } cases[] = {
        {"revoked after the timestamp", stamped, afterStamp, "SIGNATURE_VALID", true},
        {"revoked before the timestamp", stamped, beforeStamp, "SIGNATURE_UNTRUSTED the certificate", false},
        {"no timestamp, revoked since", plain, afterStamp, "SIGNATURE_UNTRUSTED the certificate", false},
        {"the authority revoked before its timestamp", stamped, authorityRevoked, "SIGNATURE_INVALID the certificate",
         false},
        {"a list its issuer did not sign", stamped, forged, "SIGNATURE_INVALID a revocation list", false},
        {"no lists", plain, "", "SIGNATURE_VALID", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Status(c.item, c.lists).rfind(c.status, 0), 0u) << Status(c.item, c.lists);
        EXPECT_EQ(Started(c.item, c.lists), c.started);
    }
}

// The lists a prepatch bundle carries count for the tools inside it.
TEST_F(TrustedTimeTest, TheBundlesRevocationListsCount) {
    std::string launcher = SignedBundle("Launcher.app", vendor_, false);
    std::string prepatch = folder_ + "/Prepatch.app/Contents";
    suite_test::MakeDirs(prepatch + "/Helpers");
    suite_test::MakeDirs(prepatch + "/Resources/RevocationLists");
    std::string open = prepatch + "/Helpers/open";
    std::filesystem::copy_file(signing_test::OpenToolPath(), open);
    std::filesystem::permissions(open, std::filesystem::perms::owner_all);
    // Unlike Started, this runs the copy of the tool inside the prepatch bundle, and Env() passes
    // it no list.
    auto start = [&] {
        std::filesystem::remove(marker_);
        RunResult opened = suite_test::Run({open, "--signed-by", signing_test::kVendor, launcher}, Env());
        return opened.status == 0 && signing_test::WaitForMarker(marker_) == "started\n";
    };
    // The list folder is still empty here. This start shows that the copied tool and the launcher
    // work, so the refusal below is due to the added list.
    EXPECT_TRUE(start());
    std::filesystem::copy_file(pki_->RevocationList("revoked", {{vendor_.certificate, -kDay}}),
                               prepatch + "/Resources/RevocationLists/vendor.crl");
    EXPECT_FALSE(start());
}

}  // namespace
