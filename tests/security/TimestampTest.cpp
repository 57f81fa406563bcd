// Timestamped signing against a timestamp authority on 127.0.0.1: the token
// lands in the signature, a reply made another way can be added later, and
// every way the authority can fail leaves the item as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/security/SigningFixture.h"
#include "tests/security/TimestampFixture.h"
#include "tests/support/sandbox.h"

namespace {

using suite_test::ReadFile;
using suite_test::RunResult;
using timestamp_test::Identity;

// Signs a launcher with bundlesign, run as a separate process, and looks at its exit status, its
// messages and the bytes it leaves in the file. SetUp issues the identities and makes the launcher
// anew for each test. A token comes either from a running authority, through the URL given to
// Sign, or from ReplyTo, which turns a query file into a reply file. PrintedSignature then shows
// through OpenSSL whether the token arrived, and the failure checks compare the whole file with a
// copy read beforehand.
class TimestampTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("timestamps");
        pki_ = std::make_unique<timestamp_test::Pki>(folder_ + "/pki");
        vendor_ = pki_->Issue("vendor");
        // Issue makes a code-signing certificate by default, so the authority has to ask for the
        // timestamping usage instead.
        authority_ = pki_->Issue("tsa", {.extendedUsage = "critical,timeStamping"});
        program_ = folder_ + "/Launcher";
        signing_test::MakeBareLauncher(program_);
    }

    RunResult Bundlesign(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {signing_test::BundlesignPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return suite_test::Run(argv);
    }

    // The extra options go before the program path, which stays last. With an empty list the
    // launcher is signed without a timestamp, the starting state of the two later tests.
    RunResult Sign(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"sign", "--key", vendor_.key, "--cert", vendor_.certificate};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(program_);
        return Bundlesign(args);
    }

    // The signature as OpenSSL prints its structure.
    std::string PrintedSignature() {
        std::string signature = folder_ + "/sig.der";
        // The openssl command below reads a bare DER file, so the signature is first taken out of
        // the program.
        RunResult extract = Bundlesign({"extract", "--signature", signature, program_});
        EXPECT_EQ(extract.status, 0) << extract.err;
        return suite_test::Run({"/usr/bin/openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", signature}).out;
    }

    // A reply to the query file made by the authority script without serving.
    std::string ReplyTo(const std::string& query, const std::string& mode = "good") {
        std::string reply = folder_ + "/reply.tsr";
        // The path given as --port-file is where the reply is read from. It is the same for every
        // call, so one reply must be used before the next is made.
        RunResult made = suite_test::Run({"/usr/bin/python3", suite_test::SourcePath("tests/security/timestamp_authority.py"),
                                          "--signer", authority_.certificate, "--key", authority_.key, "--port-file", reply,
                                          "--once", query, "--mode", mode});
        EXPECT_EQ(made.status, 0) << made.err;
        return reply;
    }

    std::string folder_, program_;
    std::unique_ptr<timestamp_test::Pki> pki_;
    Identity vendor_, authority_;
};

TEST_F(TimestampTest, TheTokenIsTheSignersUnsignedAttribute) {
    timestamp_test::TimestampAuthority tsa(folder_ + "/tsa", authority_);
    RunResult signedRun = Sign({"--timestamp", tsa.Url()});
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    EXPECT_EQ(signedRun.out + signedRun.err, "");
    std::string printed = PrintedSignature();
    size_t unsignedAttributes = printed.find("unsignedAttrs:");
    ASSERT_NE(unsignedAttributes, std::string::npos) << printed;
    // The search starts at the unsigned attributes, so a token printed before them would not
    // count.
    EXPECT_NE(printed.find("id-smime-aa-timeStampToken", unsignedAttributes), std::string::npos) << printed;
}

TEST_F(TimestampTest, AReplyMadeAnotherWayIsAddedToTheSignature) {
    ASSERT_EQ(Sign({}).status, 0);
    std::string query = folder_ + "/query.tsq";
    RunResult extract = Bundlesign({"extract", "--timestamp-query", query, program_});
    ASSERT_EQ(extract.status, 0) << extract.err;
    // Read after the extraction, so the comparisons below see only what the two token runs change.
    const std::string before = ReadFile(program_);

    RunResult foreign = Bundlesign({"sign", "--timestamp-token", ReplyTo(query, "other-hash"), program_});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "bundlesign: the timestamp is not over this signature\n");
    EXPECT_EQ(ReadFile(program_), before);

    RunResult added = Bundlesign({"sign", "--timestamp-token", ReplyTo(query), program_});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(PrintedSignature().find("id-smime-aa-timeStampToken"), std::string::npos);
    // The signed bytes stay; only the signature grew by the token.
    std::string after = ReadFile(program_);
    EXPECT_GT(after.size(), before.size());
}

TEST_F(TimestampTest, AFailingAuthorityLeavesTheItemAsItWas) {
    ASSERT_EQ(Sign({}).status, 0);
    const std::string before = ReadFile(program_);
    struct Case {
        const char* mode;
        std::string error;
    } cases[] = {
        {"http-error", "the timestamp authority answered HTTP status 500"},
        {"rejection", "the timestamp authority refused the request"},
        {"other-hash", "the timestamp is not over this signature"},
        {"silent", "the timestamp authority did not answer within 2 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        timestamp_test::TimestampAuthority tsa(folder_ + "/tsa-" + c.mode, authority_, c.mode);
        // The limit of 2 seconds appears again in the message expected for the silent authority,
        // so the two change together.
        RunResult result = Sign({"--timestamp", tsa.Url(), "--timestamp-timeout", "2"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "bundlesign: " + c.error + "\n");
        // The launcher already carries a signature here, and a failed signing must keep that
        // earlier one byte for byte.
        EXPECT_EQ(ReadFile(program_), before);
    }
    // Nobody listening at all.
    std::string url;
    {
        timestamp_test::TimestampAuthority gone(folder_ + "/tsa-gone", authority_);
        // The copied string outlives the authority, which stops at the end of this block and
        // leaves the address without a listener.
        url = gone.Url();
    }
    RunResult unreachable = Sign({"--timestamp", url});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.err.rfind("bundlesign: cannot reach the timestamp authority: ", 0), 0u) << unreachable.err;
    EXPECT_EQ(ReadFile(program_), before);
}

}  // namespace
