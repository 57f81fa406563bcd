// The bundlesign tool: signing, signing again, verifying, refusing to leave
// a half-signed item, and signatures that OpenSSL's own CMS tool accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/common/SystemCalls.h"
#include "tests/security/SigningFixture.h"
#include "tests/support/sandbox.h"
#include "tools/bundlesign/Signer.h"

namespace {

namespace fs = std::filesystem;
using signing_test::BundlesignPath;
using suite_test::ReadFile;

using suite_test::RunResult;
using suite_test::WriteFile;

class BundlesignTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("bundlesign");
        pki_ = std::make_unique<signing_test::TestPki>(folder_ + "/pki");
        vendor_ = pki_->Leaf("vendor");
    }

    RunResult Verify(const std::string& path, bool trusted = true) {
        return suite_test::Run({BundlesignPath(), "verify", path},
                   {"MACPLATFORM_TRUST_ANCHORS=" + (trusted ? pki_->Anchors() : std::string())});
    }

    // Every file of the folder with its bytes.
    std::map<std::string, std::string> Snapshot(const std::string& root) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path().string());
        }
        return files;
    }

    std::string folder_;
    std::unique_ptr<signing_test::TestPki> pki_;
    signing_test::Identity vendor_;
};

TEST_F(BundlesignTest, VerifyNamesStatusAndOrganization) {
    std::string bundle = signing_test::MakeLauncherBundle(folder_, "Launcher.app");
    RunResult unsignedRun = Verify(bundle);
    EXPECT_EQ(unsignedRun.status, 1);
    EXPECT_EQ(unsignedRun.out.rfind("SIGNATURE_UNSIGNED:", 0), 0u) << unsignedRun.out;

    ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
    RunResult valid = Verify(bundle);
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    // Dates and the serial vary: each line is compared up to its value's start.
    const std::vector<std::string> expected = {
        "SIGNATURE_VALID: valid signature from a trusted chain (0)", "organization: Vantrell Entertainment, Inc.",
        "signer: O=Vantrell Entertainment\\, Inc.,CN=vendor", "issuer: CN=Test root CA", "serial: 0x",
        "valid from: 20", "valid until: 20", "signing time: 20", "timestamp: not given"};
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = valid.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(valid.out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), expected.size()) << valid.out;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    EXPECT_EQ(lines[7].size(), std::string("signing time: 2026-12-19 08:01:07Z").size()) << lines[7];

    // A certificate unfit for code signing: the reason, and who signed.
    std::string server = signing_test::MakeLauncherBundle(folder_, "Server.app");
    ASSERT_TRUE(signing_test::Sign(server, pki_->Leaf("server", {.extendedKeyUsage = "serverAuth"})));
    RunResult unfit = Verify(server);
    EXPECT_EQ(unfit.status, 1);
    EXPECT_EQ(unfit.out.rfind("SIGNATURE_UNTRUSTED: the signer's chain reaches no trust anchor (-2147409622)\n"
                              "reason: the signing certificate is not for code signing (extended key usage)\n", 0), 0u)
        << unfit.out;
    EXPECT_NE(unfit.out.find("signer: O=Vantrell Entertainment\\, Inc.,CN=server\n"), std::string::npos) << unfit.out;

    // An organization with a NUL is shown whole, never cut at the NUL.
    std::string tail = signing_test::MakeLauncherBundle(folder_, "Tail.app");
    ASSERT_TRUE(signing_test::Sign(
        tail, pki_->Leaf("tail", {.organization = signing_test::kVendor + std::string("\0 Ltd.", 6), .organizationType = 12})));
    RunResult nul = Verify(tail);
    EXPECT_EQ(nul.out.find("organization:"), std::string::npos) << nul.out;
    EXPECT_NE(nul.out.find("O=Vantrell Entertainment\\, Inc.\\00 Ltd."), std::string::npos) << nul.out;

    RunResult untrusted = Verify(bundle, false);
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_EQ(untrusted.out.rfind("SIGNATURE_UNTRUSTED:", 0), 0u) << untrusted.out;

    WriteFile(bundle + "/Contents/Resources/added", "x");
    RunResult invalid = Verify(bundle);
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(invalid.out.rfind("SIGNATURE_INVALID:", 0), 0u) << invalid.out;

    RunResult missing = Verify(folder_ + "/missing");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out.rfind("SIGNATURE_ERROR:", 0), 0u) << missing.out;
}

TEST_F(BundlesignTest, SigningAgainReplacesTheSignature) {
    std::string program = folder_ + "/Launcher";
    signing_test::MakeBareLauncher(program);
    const std::string original = ReadFile(program);
    struct stat before;
    chmod(program.c_str(), 0750);
    ASSERT_EQ(stat(program.c_str(), &before), 0);
    ASSERT_TRUE(signing_test::Sign(program, pki_->Leaf("other", {.organization = "Other Games Ltd."})));
    ASSERT_TRUE(signing_test::Sign(program, vendor_));
    std::string signedBytes = ReadFile(program);
    EXPECT_EQ(signedBytes.compare(0, original.size(), original), 0);
    EXPECT_LT(signedBytes.size(), original.size() + 4096) << "one signature, not two";
    RunResult valid = Verify(program);
    EXPECT_EQ(valid.status, 0) << valid.out;
    EXPECT_NE(valid.out.find("organization: Vantrell Entertainment, Inc."), std::string::npos) << valid.out;
    struct stat after;
    ASSERT_EQ(stat(program.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    // The signed program still runs.
    RunResult started = suite_test::Run({program}, {"SAMPLELAUNCHER_MARKER=" + folder_ + "/marker"});
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(ReadFile(folder_ + "/marker"), "started\n");
}

TEST_F(BundlesignTest, AFailedSignLeavesEverythingAsItWas) {
    std::string bundle = signing_test::MakeLauncherBundle(folder_, "Launcher.app");
    ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
    const auto before = Snapshot(bundle);
    signing_test::Identity otherKey = pki_->Leaf("other");
    std::string garbage = folder_ + "/garbage.pem";
    WriteFile(garbage, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string error;
    } cases[] = {
        {"key of another certificate", {"--key", otherKey.key, "--cert", vendor_.certificate},
         "the key does not belong to the certificate"},
        {"unreadable key", {"--key", garbage, "--cert", vendor_.certificate}, "cannot read a private key"},
        {"missing certificate", {"--key", vendor_.key, "--cert", folder_ + "/none.pem"}, "cannot read a certificate"},
        {"missing chain", {"--key", vendor_.key, "--cert", vendor_.certificate, "--chain", folder_ + "/none.pem"},
         "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {BundlesignPath(), "sign"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        argv.push_back(bundle);
        RunResult result = suite_test::Run(argv);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("bundlesign: " + c.error, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one line: " << result.err;
        EXPECT_EQ(Snapshot(bundle), before);
    }
    // A FIFO inside the bundle cannot be sealed; nothing changes, no temporary file stays.
    mkfifo((bundle + "/Contents/Resources/pipe").c_str(), 0644);
    RunResult fifo = suite_test::Run({BundlesignPath(), "sign", "--key", vendor_.key, "--cert", vendor_.certificate, bundle});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_NE(fifo.err.find("not a regular file"), std::string::npos) << fifo.err;
    EXPECT_EQ(Snapshot(bundle), before);
    // Nor can a name that no property list can hold.
    fs::remove(bundle + "/Contents/Resources/pipe");
    WriteFile(bundle + "/Contents/Resources/\xff.txt", "x");
    auto withName = Snapshot(bundle);
    RunResult name = suite_test::Run({BundlesignPath(), "sign", "--key", vendor_.key, "--cert", vendor_.certificate, bundle});
    EXPECT_EQ(name.status, 1);
    EXPECT_NE(name.err.find("not valid UTF-8"), std::string::npos) << name.err;
    EXPECT_EQ(Snapshot(bundle), withName);
}

TEST_F(BundlesignTest, ABundleExecutableStaysAsBuilt) {
    // A shell-script launcher: the signature goes beside it, so it still runs.
    std::string bundle = signing_test::MakeLauncherBundle(folder_, "Script.app");
    std::string executable = signing_test::BundleExecutable(bundle);
    const std::string script = "#!/bin/sh\necho started > \"$SAMPLELAUNCHER_MARKER\"\n";
    WriteFile(executable, script);
    ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
    EXPECT_EQ(ReadFile(executable), script);
    EXPECT_TRUE(fs::is_regular_file(bundle + "/Contents/_CodeSignature/CodeSignature"));
    EXPECT_EQ(Verify(bundle).status, 0);
    std::string marker = folder_ + "/marker";
    RunResult opened = suite_test::Run({signing_test::OpenToolPath(), "--signed-by", signing_test::kVendor, bundle},
                                       {"MACPLATFORM_TRUST_ANCHORS=" + pki_->Anchors(), "SAMPLELAUNCHER_MARKER=" + marker});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(signing_test::WaitForMarker(marker), "started\n");
}

TEST_F(BundlesignTest, WhatCannotBeSignedIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the item to sign
        const char* error;
    } cases[] = {
        {"a bare script",
         [&] {
             WriteFile(folder_ + "/launch.sh", "#!/bin/sh\nexit 0\n");
             return folder_ + "/launch.sh";
         },
         "a bare program must be an ELF file (a script can be signed inside a bundle)"},
        {"a setuid file in a bundle",
         [&] {
             std::string b = signing_test::MakeLauncherBundle(folder_, "Setuid.app");
             chmod((b + "/Contents/Resources/motd.txt").c_str(), 04755);
             return b;
         },
         "a setuid or setgid file: Contents/Resources/motd.txt"},
        {"a setgid executable",
         [&] {
             std::string b = signing_test::MakeLauncherBundle(folder_, "Setgid.app");
             chmod(signing_test::BundleExecutable(b).c_str(), 02755);
             return b;
         },
         "a setuid or setgid executable cannot be signed"},
        {"a link out of the bundle",
         [&] {
             std::string b = signing_test::MakeLauncherBundle(folder_, "Link.app");
             fs::create_symlink("../../../elsewhere", b + "/Contents/Resources/out");
             return b;
         },
         "a link that leads out of the bundle: Contents/Resources/out"},
        {"a hard link", [&] {
             std::string b = signing_test::MakeLauncherBundle(folder_, "Hard.app");
             fs::create_hard_link(b + "/Contents/Resources/motd.txt", b + "/Contents/Resources/again.txt");
             return b;
         },
         "a file with several hard links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string item = c.make();
        auto state = [&] { return fs::is_directory(item) ? Snapshot(item) : std::map<std::string, std::string>{{item, ReadFile(item)}}; };
        const auto before = state();
        RunResult result = suite_test::Run({BundlesignPath(), "sign", "--key", vendor_.key, "--cert", vendor_.certificate, item});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind(std::string("bundlesign: ") + c.error, 0), 0u) << result.err;
        EXPECT_EQ(state(), before);
    }
}

TEST_F(BundlesignTest, AFailedSecondRenamePutsTheOldSealBack) {
    std::string bundle = signing_test::MakeLauncherBundle(folder_, "Launcher.app");
    ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
    WriteFile(bundle + "/Contents/Resources/new.txt", "added after signing");
    const auto before = Snapshot(bundle);
    SignRequest request;
    request.key.keyFile = vendor_.key;
    request.key.certFile = vendor_.certificate;
    request.path = bundle;
    std::string error;
    // The seal's rename goes through; the signature's fails.
    platform_sys::FailSystemCall(platform_sys::SystemCall::Rename, 2, EIO, 1);
    EXPECT_FALSE(SignItem(request, &error));
    platform_sys::ClearSystemCallFaults();
    EXPECT_NE(error.find("cannot write the signature"), std::string::npos) << error;
    EXPECT_EQ(Snapshot(bundle), before);
    EXPECT_EQ(Verify(bundle).out.rfind("SIGNATURE_INVALID:", 0), 0u) << "the old seal, which lacks new.txt";
    EXPECT_TRUE(SignItem(request, &error)) << error;
    EXPECT_EQ(Verify(bundle).status, 0);
}

TEST_F(BundlesignTest, TheKeyNeverShows) {
    std::string program = folder_ + "/Launcher";
    signing_test::MakeBareLauncher(program);
    RunResult result = suite_test::Run({BundlesignPath(), "sign", "--key", vendor_.key, "--cert", vendor_.certificate, program});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string key = ReadFile(vendor_.key);
    std::string body = key.substr(key.find('\n') + 1, 40);  // base64 of the key's first bytes
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(ReadFile(program).find(body), std::string::npos);
    for (const auto& entry : fs::directory_iterator(folder_)) {
        if (entry.path() != program) {
            EXPECT_TRUE(entry.is_directory()) << "left behind: " << entry.path();
        }
    }
}

TEST_F(BundlesignTest, SignatureIsStandardCms) {
    std::string bundle = signing_test::MakeLauncherBundle(folder_, "Launcher.app");
    ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
    std::string directory = folder_ + "/cd.txt", signature = folder_ + "/sig.der";
    RunResult extract = suite_test::Run({BundlesignPath(), "extract", "--code-directory", directory, "--signature", signature, bundle});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(ReadFile(directory).rfind("code-directory 1\nexecutable ", 0), 0u);
    auto opensslVerify = [&] {
        return suite_test::Run({"/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in", signature, "-content", directory,
                    "-binary", "-CAfile", pki_->Anchors(), "-purpose", "any", "-out", "/dev/null"});
    };
    RunResult accepted = opensslVerify();
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    std::string text = ReadFile(directory);
    text[text.size() / 2] ^= 0x01;
    WriteFile(directory, text);
    RunResult refused = opensslVerify();
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("Verification failure"), std::string::npos) << refused.err;
}

TEST_F(BundlesignTest, UsageHelpAndVersion) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"sign", folder_}, {"verify"}, {"verify", "a", "b"}, {"frobnicate"}, {"extract", folder_}}) {
        std::vector<std::string> argv = {BundlesignPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result = suite_test::Run(argv);
        EXPECT_EQ(result.status, 2);
        // No arguments print the usage; a usage error is one line that names it.
        EXPECT_EQ(result.err.rfind(args.empty() ? "usage: bundlesign" : "bundlesign: ", 0), 0u) << result.err;
    }
    RunResult version = suite_test::Run({BundlesignPath(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "bundlesign 1.0.0\n");
    RunResult help = suite_test::Run({BundlesignPath(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(BundlesignTest, RemoveTakesTheSignatureOff) {
    std::string program = folder_ + "/Launcher";
    signing_test::MakeBareLauncher(program);
    const std::string built = ReadFile(program);
    std::string bundle = signing_test::MakeLauncherBundle(folder_, "Launcher.app");
    const auto unsignedBundle = Snapshot(bundle);
    for (const std::string& item : {program, bundle}) {
        SCOPED_TRACE(item);
        ASSERT_TRUE(signing_test::Sign(item, vendor_));
        RunResult removed = suite_test::Run({BundlesignPath(), "remove", item});
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(Verify(item).out.rfind("SIGNATURE_UNSIGNED:", 0), 0u) << Verify(item).out;
        RunResult again = suite_test::Run({BundlesignPath(), "remove", item});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err.rfind("bundlesign: not signed: ", 0), 0u) << again.err;
    }
    EXPECT_EQ(ReadFile(program), built);
    EXPECT_EQ(Snapshot(bundle), unsignedBundle);
    EXPECT_FALSE(fs::exists(bundle + "/Contents/_CodeSignature"));
}

}  // namespace
