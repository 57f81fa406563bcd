/*
 * Builds a small signing setup with the openssl program: a root CA, two certificates issued by it
 * and a revocation list, then an unsigned launcher bundle beside them. The configuration files are
 * written first, because the openssl steps read them by relative name in the target folder. Each
 * step uses files left by earlier ones, so their order matters.
 */
#include "tests/tools/ReleaseFixture.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/sandbox.h"

namespace {

using suite_test::RunResult;

// env -C changes the working directory for the child alone; the test program stays where it is,
// and the steps can use bare file names.
RunResult Openssl(const std::string& folder, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", folder, "/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return suite_test::Run(argv);
}

}  // namespace

// ASSERT_EQ returns from this function, not from the calling test. After a failed step the caller
// goes on with a folder that is incomplete.
void MakeReleaseFolder(const std::string& folder) {
    suite_test::MakeDirs(folder);
    suite_test::WriteFile(folder + "/code-signing.ext",
                          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    // Timestamp verifiers expect this usage to be marked critical and to stand alone, unlike
    // codeSigning above.
    suite_test::WriteFile(folder + "/timestamping.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                                        "extendedKeyUsage=critical,timeStamping\n");
    // What `openssl ca -gencrl` needs for the CA's (empty) revocation list.
    suite_test::WriteFile(folder + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                                              "default_md = sha256\ndefault_crl_days = 30\ncertificate = vendor-ca.pem\n"
                                              "private_key = ca.key\n");
    // "openssl ca" wants the database file to exist even when no certificate is listed in it.
    suite_test::WriteFile(folder + "/index.txt", "");
    suite_test::WriteFile(folder + "/crlnumber", "01\n");
    // The root comes first since both x509 steps and the revocation list need ca.key. -nodes
    // leaves the keys without a passphrase, so no step stops to ask for one. The root lasts two
    // days and the certificates one, so they expire before their issuer.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
         "/CN=Vendor Root CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign", "-keyout", "ca.key", "-out", "vendor-ca.pem"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=Grimward III Launcher/O=Vantrell Entertainment, Inc.", "-keyout", "vendor.key", "-out", "vendor.csr"},
        {"x509", "-req", "-in", "vendor.csr", "-CA", "vendor-ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
         "1", "-extfile", "code-signing.ext", "-out", "vendor.pem"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Vendor Timestamps",
         "-keyout", "tsa.key", "-out", "tsa.csr"},
        {"x509", "-req", "-in", "tsa.csr", "-CA", "vendor-ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "1",
         "-extfile", "timestamping.ext", "-out", "tsa.pem"},
        {"ca", "-gencrl", "-config", "ca.cnf", "-out", "vendor-ca.crl"},
    };
    for (const auto& step : steps) {
        RunResult made = Openssl(folder, step);
        ASSERT_EQ(0, made.status) << made.err;
    }
    // Despite its name this is the Contents folder inside the bundle.
    const std::string launcher = folder + "/Grimward III Launcher.app/Contents";
    suite_test::MakeDirs(launcher + "/MacOS");
    // The file name has to equal CFBundleExecutable in Info.plist below. The bytes are copied, not
    // the file mode.
    suite_test::WriteFile(launcher + "/MacOS/Grimward III Launcher",
                          suite_test::ReadFile(suite_test::BinaryPath("tools/samplelauncher/samplelauncher")));
    suite_test::WriteFile(launcher + "/Info.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>CFBundleExecutable</key><string>Grimward III Launcher</string></dict></plist>\n");
}

