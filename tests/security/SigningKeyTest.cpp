// Signing keys where they live: encrypted PEM, DER, PKCS#12 and a SoftHSM2
// token each give a signature OpenSSL's CMS tool accepts; every wrong
// passphrase, PIN or file is one line, exit status 1 and an untouched program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/security/SigningFixture.h"
#include "tests/security/TimestampFixture.h"
#include "tests/support/sandbox.h"

namespace {

using suite_test::ReadFile;
using suite_test::RunResult;
using suite_test::WriteFile;

// The tests search the tool's output for this text and the PIN, so neither may be something that a
// path or message contains by chance.
const std::string kPassphrase = "correct horse battery";
const std::string kPin = "481516";
const std::string kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// Each test gets its own fixture object with a new PKI, a vendor identity and an unsigned
// launcher, all under one "keys" folder of the process's sandbox. Helpers put derived key files
// and tokens in that same folder.
class SigningKeyTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("keys");
        pki_ = std::make_unique<timestamp_test::Pki>(folder_ + "/pki");
        vendor_ = pki_->Issue("vendor");
        program_ = folder_ + "/Launcher";
        signing_test::MakeBareLauncher(program_);
        // The trailing newline is not part of the passphrase: the keys are encrypted without it,
        // so the cases using --pass-file succeed only if the tool drops it.
        WriteFile(folder_ + "/pass.txt", kPassphrase + "\n");
    }

    // A failed ASSERT returns from this helper alone. The test is marked failed but carries on
    // with its next statement.
    void OpenSsl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result = suite_test::Run(argv);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // A SoftHSM2 token in the sandbox holding the vendor's key as "signer".
    std::vector<std::string> MakeToken() {
        // The returned variables must reach every process that is to see this token, because
        // SOFTHSM2_CONF is what points the library at this folder instead of the system's token
        // store.
        std::string tokens = folder_ + "/tokens", config = folder_ + "/softhsm2.conf";
        suite_test::MakeDirs(tokens);
        WriteFile(config, "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        // LeakSanitizer matches suppressions against stack frames. The slower unwinder asked for
        // in ASAN_OPTIONS gives complete stacks through libraries built without frame pointers, so
        // those matches can work.
        std::vector<std::string> env = {"SOFTHSM2_CONF=" + config,
                                        "LSAN_OPTIONS=print_suppressions=0:suppressions=" + suite_test::SourcePath("tests/security/pkcs11-engine.supp"),
                                        "ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:strict_string_checks=1"};
        // softhsm2-util imports keys in PKCS#8 form, so the vendor's key is converted first,
        // without encryption.
        OpenSsl({"pkcs8", "-topk8", "-nocrypt", "-in", vendor_.key, "-out", folder_ + "/plain8.pem"});
        // The order is fixed: the first command creates the token "release", and the second finds
        // it by that label to import the key.
        for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
                 {"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "release", "--pin", kPin, "--so-pin", "12345678"},
                 {"/usr/bin/softhsm2-util", "--import", folder_ + "/plain8.pem", "--token", "release", "--label", "signer",
                  "--id", "01", "--pin", kPin}}) {
            RunResult made = suite_test::Run(argv, env);
            // EXPECT is used because ASSERT cannot return from a function that has a result.
            EXPECT_EQ(made.status, 0) << made.out << made.err;
        }
        return env;
    }

    // The question mark opens the query part of the URI. More attributes can therefore be added
    // with "&", as the case with a PIN inside the URI does.
    std::string TokenUri(const std::string& object) {
        return "pkcs11:token=release;object=" + object + ";type=private?module-path=" + kSoftHsm;
    }

    // The program goes last, after the options. Repeated calls sign the same file, so a later
    // signature takes the place of an earlier one.
    RunResult Sign(const std::vector<std::string>& options, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {signing_test::BundlesignPath(), "sign"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(program_);
        return suite_test::Run(argv, env);
    }

    // The program's signature checks out with OpenSSL's CMS tool.
    void ExpectOpenSslAccepts() {
        // The signature is detached: extract writes the signed code directory and the signature to
        // separate files, and openssl gets the first through -content.
        std::string directory = folder_ + "/cd.txt", signature = folder_ + "/sig.der";
        RunResult extract = suite_test::Run({signing_test::BundlesignPath(), "extract", "--code-directory", directory, "--signature",
                                 signature, program_});
        ASSERT_EQ(extract.status, 0) << extract.err;
        // Without -binary, openssl would convert line endings and digest other bytes than those
        // signed. Without "-purpose any", it would require a certificate fit for S/MIME mail. The
        // anchors file supplies the root that the chain must reach.
        RunResult verified = suite_test::Run({"/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in", signature, "-content",
                                  directory, "-binary", "-CAfile", pki_->Anchors(), "-purpose", "any", "-out", "/dev/null"});
        EXPECT_EQ(verified.status, 0) << verified.err;
    }

    std::string folder_, program_;
    std::unique_ptr<timestamp_test::Pki> pki_;
    timestamp_test::Identity vendor_;
};

// All forms hold the same vendor key, so one certificate fits each of them and only the way the
// key is loaded differs between cases.
TEST_F(SigningKeyTest, EveryKeyFormSigns) {
    const std::string pass = "pass:" + kPassphrase;
    // "pkey" writes encrypted PKCS#8, while "ec" on the next line writes the older format specific
    // to EC keys, with its encryption described in PEM headers. The two take different decoding
    // paths.
    OpenSsl({"pkey", "-in", vendor_.key, "-aes256", "-passout", pass, "-out", folder_ + "/pkcs8.pem"});
    OpenSsl({"ec", "-in", vendor_.key, "-aes256", "-passout", pass, "-out", folder_ + "/traditional.pem"});
    OpenSsl({"pkey", "-in", vendor_.key, "-outform", "DER", "-out", folder_ + "/plain.der"});
    OpenSsl({"pkcs8", "-topk8", "-in", vendor_.key, "-outform", "DER", "-passout", pass, "-out", folder_ + "/pkcs8.der"});
    // The root is packed beside the vendor's certificate, so the tool has to pick the certificate
    // that belongs to the key.
    OpenSsl({"pkcs12", "-export", "-inkey", vendor_.key, "-in", vendor_.certificate, "-certfile", pki_->Anchors(),
             "-passout", pass, "-out", folder_ + "/vendor.p12"});
    std::vector<std::string> token = MakeToken();
    const std::string& cert = vendor_.certificate;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> env;
    } cases[] = {
        {"encrypted PEM, passphrase file", {"--key", folder_ + "/pkcs8.pem", "--cert", cert, "--pass-file", folder_ + "/pass.txt"}, {}},
        {"traditional encrypted PEM, variable", {"--key", folder_ + "/traditional.pem", "--cert", cert, "--pass-env", "KEY_PASS"},
         {"KEY_PASS=" + kPassphrase}},
        {"plain DER", {"--key", folder_ + "/plain.der", "--cert", cert}, {}},
        {"encrypted DER", {"--key", folder_ + "/pkcs8.der", "--cert", cert, "--pass-file", folder_ + "/pass.txt"}, {}},
        {"PKCS#12", {"--pkcs12", folder_ + "/vendor.p12", "--pass-env", "KEY_PASS"}, {"KEY_PASS=" + kPassphrase}},
        {"SoftHSM2 token", {"--key", TokenUri("signer"), "--cert", cert, "--pass-env", "TOKEN_PIN"}, {"TOKEN_PIN=" + kPin}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The token variables go to every case, as the sanitizer options in them apply to any run
        // of the tool.
        c.env.insert(c.env.end(), token.begin(), token.end());
        RunResult signedRun = Sign(c.options, c.env);
        ASSERT_EQ(signedRun.status, 0) << signedRun.err;
        // Success has to be silent on both streams.
        EXPECT_EQ(signedRun.out + signedRun.err, "");
        ExpectOpenSslAccepts();
    }
}

TEST_F(SigningKeyTest, WrongSecretsAndDamagedFilesAreOneLine) {
    OpenSsl({"pkey", "-in", vendor_.key, "-aes256", "-passout", "pass:" + kPassphrase, "-out", folder_ + "/encrypted.pem"});
    OpenSsl({"pkcs12", "-export", "-inkey", vendor_.key, "-in", vendor_.certificate, "-passout", "pass:" + kPassphrase,
             "-out", folder_ + "/vendor.p12"});
    std::string p12 = ReadFile(folder_ + "/vendor.p12");
    // Half the file breaks the outer DER structure, whose length field now promises more bytes
    // than there are. That is why a damaged-file message is expected even though the passphrase is
    // wrong too.
    WriteFile(folder_ + "/damaged.p12", p12.substr(0, p12.size() / 2));
    std::vector<std::string> token = MakeToken();
    const std::string& cert = vendor_.certificate;
    // An environment entry in NAME=value form; the cases refer to it with --pass-env WRONG.
    const std::string wrong = "WRONG=not the passphrase";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> env;
        // A part of the expected message, not the whole line, so the text around it may vary.
        std::string error;
    } cases[] = {
        {"wrong passphrase", {"--key", folder_ + "/encrypted.pem", "--cert", cert, "--pass-env", "WRONG"}, {wrong},
         "wrong passphrase for " + folder_ + "/encrypted.pem"},
        {"no passphrase, no terminal", {"--key", folder_ + "/encrypted.pem", "--cert", cert}, {},
         "is encrypted: no terminal to ask for it"},
        {"unset variable", {"--key", folder_ + "/encrypted.pem", "--cert", cert, "--pass-env", "NOT_SET_ANYWHERE"}, {},
         "is encrypted: the environment variable NOT_SET_ANYWHERE is not set"},
        {"PKCS#12, wrong passphrase", {"--pkcs12", folder_ + "/vendor.p12", "--pass-env", "WRONG"}, {wrong},
         "wrong passphrase for " + folder_ + "/vendor.p12"},
        {"damaged PKCS#12", {"--pkcs12", folder_ + "/damaged.p12", "--pass-env", "WRONG"}, {wrong},
         "is not a readable PKCS#12 file"},
        {"token URI naming no key", {"--key", TokenUri("nothing"), "--cert", cert, "--pass-env", "PIN"}, {"PIN=" + kPin},
         "no private key in a token at"},
        {"wrong PIN", {"--key", TokenUri("signer"), "--cert", cert, "--pass-env", "PIN"}, {"PIN=000000"},
         "the token refused the PIN"},
        {"PIN inside the URI", {"--key", TokenUri("signer") + "&pin-value=" + kPin, "--cert", cert}, {},
         "a PIN does not belong in the key URI"},
    };
    // Read once before the loop: no case may change the program, so all of them compare with the
    // same bytes and a change made by one would show in the later ones too.
    const std::string original = ReadFile(program_);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.env.insert(c.env.end(), token.begin(), token.end());
        RunResult result = Sign(c.options, c.env);
        EXPECT_EQ(result.status, 1);
        // rfind with position 0 tests for a prefix.
        EXPECT_EQ(result.err.rfind("bundlesign: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        // One newline in total means a single message, with no OpenSSL error queue or usage text
        // after it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one line: " << result.err;
        EXPECT_EQ(result.out, "");
        // Secrets must stay out of messages, even in the last case, where the PIN is part of the
        // argument being refused.
        EXPECT_EQ(result.err.find(kPassphrase), std::string::npos);
        EXPECT_EQ(result.err.find(kPin), std::string::npos);
        EXPECT_EQ(ReadFile(program_), original);
    }
}

// Without a passphrase source, the terminal is asked, and what is typed is
// not echoed.
TEST_F(SigningKeyTest, ThePassphraseIsAskedOnTheTerminalWithoutEcho) {
    std::string encrypted = folder_ + "/encrypted.pem";
    OpenSsl({"pkey", "-in", vendor_.key, "-aes256", "-passout", "pass:" + kPassphrase, "-out", encrypted});
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process itself.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that later calls reuse, so the name is copied.
    const std::string terminal = ptsname(master);
    std::vector<std::string> argv = {signing_test::BundlesignPath(), "sign", "--key", encrypted, "--cert",
                                     vendor_.certificate, program_};
    // Built before the fork, so that the child only has to make system calls. The pointers refer
    // into argv, which must stay unchanged until execv.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // A process that leads a new session has no controlling terminal, and on Linux the next
        // terminal it opens becomes one. Opening first would leave the child without a terminal to
        // ask on.
        setsid();
        int slave = open(terminal.c_str(), O_RDWR);  // the session's controlling terminal
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
        // from the test process.
        _exit(127);
    }
    std::string seen;
    // Typing waits for the prompt, since text sent while echo is still on would come back on the
    // terminal.
    EXPECT_TRUE(suite_test::ReadUntil(master, "Passphrase for " + encrypted + ": ", seen)) << seen;
    std::string typed = kPassphrase + "\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
    // The text searched for is not expected, so this call reads on until the program closes the
    // terminal or 5 seconds pass. Draining before waitpid also keeps the child from blocking on a
    // full terminal buffer.
    suite_test::ReadUntil(master, "never appears", seen, 5000);  // the rest, until the program ends
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // What was read includes anything the terminal echoed, so finding the passphrase there means
    // echo was on.
    EXPECT_EQ(seen.find(kPassphrase), std::string::npos) << "echoed: " << seen;
    ExpectOpenSslAccepts();
}

}  // namespace
