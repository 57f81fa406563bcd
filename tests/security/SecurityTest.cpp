// The security service on real signed files: every way a signature can be
// missing, damaged, stale or untrusted gives its status, and the trust and
// certificate calls give what the signer check reads.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/security/CodeDirectory.h"
#include "platform/security/FrameworkLookup.h"
#include "platform/security/LaunchUser.h"
#include "platform/security/Security.h"
#include "tests/security/SigningFixture.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using signing_test::Identity;
using signing_test::LeafOptions;
using suite_test::ReadFile;
using suite_test::WriteFile;

// The caller releases the URL. The last argument says "not a directory" even when the path is a
// bundle.
CFURLRef UrlOf(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                   CFIndex(path.size()), false);
}

// Creation status when that fails, else the validity status.
OSStatus Validity(const std::string& path) {
    CFURLRef url = UrlOf(path);
    SecStaticCodeRef code = nullptr;
    OSStatus status = SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code);
    // Released before the status is looked at, so the failing path does not leak it.
    CFRelease(url);
    if (status != errSecSuccess) return status;
    // The flags that would skip the hashes change nothing.
    status = SecStaticCodeCheckValidityWithErrors(code, kSecCSDoNotValidateExecutable | kSecCSDoNotValidateResources,
                                                  nullptr, nullptr);
    CFRelease(code);
    return status;
}

// The returned trust is borrowed from the information dictionary. The caller releases the
// dictionary, not the trust, and must not use the trust after that. Null comes back when there is
// no dictionary or it has no trust entry.
SecTrustRef CopyTrust(const std::string& path, CFDictionaryRef* information) {
    CFURLRef url = UrlOf(path);
    SecStaticCodeRef code = nullptr;
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_EQ(SecStaticCodeCreateWithPath(url, 0, &code), errSecSuccess);
    EXPECT_EQ(SecCodeCopySigningInformation(code, kSecCSSigningInformation, information), errSecSuccess);
    CFRelease(code);
    CFRelease(url);
    return *information ? SecTrustRef(const_cast<void*>(CFDictionaryGetValue(*information, kSecCodeInfoTrust)))
                        : nullptr;
}

// The tests call the security functions inside this process, so SetUp puts the trust anchors into
// the process's own environment. The helpers make a signed bundle or bare program and return its
// path, which the tests then hand to Validity or CopyTrust.
class SecurityTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("signing");
        pki_ = std::make_unique<signing_test::TestPki>(folder_ + "/pki");
        // Set anew before each test, which also restores it after a test that removes it.
        setenv("MACPLATFORM_TRUST_ANCHORS", pki_->Anchors().c_str(), 1);
        vendor_ = pki_->Leaf("vendor");
    }

    // The chain is the path of a PEM file with further certificates to put into the signature; an
    // empty one adds none.
    std::string SignedBundle(const std::string& name, const Identity& identity, const std::string& chain = "") {
        std::string bundle = signing_test::MakeLauncherBundle(folder_, name);
        EXPECT_TRUE(signing_test::Sign(bundle, identity, chain));
        return bundle;
    }

    // Signs a lone executable, with no bundle around it.
    std::string SignedProgram(const std::string& name, const Identity& identity) {
        std::string program = folder_ + "/" + name;
        signing_test::MakeBareLauncher(program);
        EXPECT_TRUE(signing_test::Sign(program, identity));
        return program;
    }

    std::string folder_;
    std::unique_ptr<signing_test::TestPki> pki_;
    Identity vendor_;
};

// Each row issues a leaf, signs a bundle with it and compares the validity status. The two
// intermediate rows use the same leaf options and differ only in whether the issuer's certificate
// travels with the signature: with it the chain reaches the root, without it the link is missing
// and the leaf is not trusted.
TEST_F(SecurityTest, ChainsAndCertificatesGiveTheirTrustStatus) {
    struct ChainCase {
        const char* name;
        LeafOptions options;
        bool withChain;
        OSStatus expected;
    };
    LeafOptions stranger, self, expired, intermediate, noOrganization;
    stranger.issuer = "stranger";
    self.issuer = "self";
    expired.expired = true;
    intermediate.issuer = "intermediate";
    noOrganization.withoutOrganization = true;
    const ChainCase cases[] = {
        {"issued by an unknown CA", stranger, false, CSSMERR_TP_NOT_TRUSTED},
        {"self-signed", self, false, CSSMERR_TP_NOT_TRUSTED},
        {"expired", expired, false, CSSMERR_TP_CERT_EXPIRED},
        {"intermediate included", intermediate, true, errSecSuccess},
        {"intermediate missing", intermediate, false, CSSMERR_TP_NOT_TRUSTED},
        {"without O: the signature itself is valid", noOrganization, false, errSecSuccess},
        {"signed by an Ed25519 intermediate", {.issuer = "edca"}, true, errSecSuccess},
        {"RSA 2048 leaf", {.key = "rsa:2048"}, false, errSecSuccess},
        {"P-384 leaf", {.key = "ec:P-384"}, false, errSecSuccess},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name goes into both the leaf and the bundle name, so the rows do not share
        // files.
        Identity leaf = pki_->Leaf(std::string("leaf ") + c.name, c.options);
        // The leaf's issuer also selects the chain to include, so a row with withChain set needs
        // an issuer that ChainOf knows.
        std::string bundle = SignedBundle(std::string(c.name) + ".app", leaf, c.withChain ? pki_->ChainOf({c.options.issuer}) : "");
        EXPECT_EQ(Validity(bundle), c.expected);
    }
}

TEST_F(SecurityTest, ChainOutOfOrderStillVerifies) {
    // The chain file lists the root before the intermediate; the chain is
    // built from the certificates, whatever their order.
    std::string chain = folder_ + "/reversed.pem";
    // Plain joining works because a PEM file may hold several certificates one after another.
    WriteFile(chain, ReadFile(pki_->Anchors()) + ReadFile(pki_->IntermediateChain()));
    LeafOptions options;
    options.issuer = "intermediate";
    std::string bundle = SignedBundle("Reversed.app", pki_->Leaf("below intermediate", options), chain);
    EXPECT_EQ(Validity(bundle), errSecSuccess);
}

TEST_F(SecurityTest, BareProgramsAndOddPaths) {
    std::string program = SignedProgram("Launcher", vendor_);
    EXPECT_EQ(Validity(program), errSecSuccess);
    std::string unsigned_ = folder_ + "/Unsigned";
    signing_test::MakeBareLauncher(unsigned_);
    EXPECT_EQ(Validity(unsigned_), errSecCSUnsigned);
    // A file of one byte is too short for any executable header, yet it counts as unsigned and not
    // as a bad format.
    WriteFile(folder_ + "/tiny", "x");
    EXPECT_EQ(Validity(folder_ + "/tiny"), errSecCSUnsigned);
    EXPECT_EQ(Validity(folder_ + "/missing"), errSecCSStaticCodeNotFound);
    // This device can be read without end, so it has to be refused for its kind before anyone
    // tries to read it whole.
    EXPECT_EQ(Validity("/dev/zero"), errSecCSBadObjectFormat);
    // A plain open for reading blocks on a FIFO until a writer appears, and here none ever does. A
    // check that opened it that way would hang the test.
    mkfifo((folder_ + "/fifo").c_str(), 0755);
    EXPECT_EQ(Validity(folder_ + "/fifo"), errSecCSBadObjectFormat);
    // An empty directory with a bundle's name has neither a property list nor an executable.
    fs::create_directories(folder_ + "/NoPlist.app");
    EXPECT_EQ(Validity(folder_ + "/NoPlist.app"), errSecCSBadObjectFormat);
}

TEST_F(SecurityTest, TheCheckReadsTheFileThatWasOpened) {
    std::string program = SignedProgram("Launcher", vendor_);
    CFURLRef url = UrlOf(program);
    SecStaticCodeRef code = nullptr;
    ASSERT_EQ(SecStaticCodeCreateWithPath(url, 0, &code), errSecSuccess);
    // Swapped after the code object was made: the object still checks and
    // hands out the file it opened.
    std::string impostor = folder_ + "/impostor";
    WriteFile(impostor, "#!/bin/sh\necho impostor\n");
    // The rename gives the path a new inode, while the descriptor held by the code object keeps
    // the old file alive.
    fs::rename(impostor, program);
    EXPECT_EQ(SecStaticCodeCheckValidity(code, 0, nullptr), errSecSuccess);
    struct stat opened, now;
    // fstat asks about the file the object holds, stat about whatever the path names now.
    ASSERT_EQ(fstat(SecStaticCodeGetExecutableDescriptor(code), &opened), 0);
    ASSERT_EQ(stat(program.c_str(), &now), 0);
    // The old inode is still open, so its number cannot have been reused for the new file.
    EXPECT_NE(opened.st_ino, now.st_ino);
    // A new code object starts from the path again and therefore sees the unsigned script.
    EXPECT_EQ(Validity(program), errSecCSUnsigned);
    CFRelease(code);
    CFRelease(url);
}

TEST_F(SecurityTest, TrustEvaluationAndStoredResult) {
    // Three signatures are evaluated in turn: one from the trusted vendor, one from an unknown
    // issuer, and the vendor's again without the test anchors. In each case the evaluation call
    // itself succeeds, and the verdict is in the result value.
    CFDictionaryRef information = nullptr;
    SecTrustRef trust = CopyTrust(SignedBundle("Valid.app", vendor_), &information);
    ASSERT_NE(trust, nullptr);
    // The stored result of the evaluation made with the signing information.
    SecTrustResultType result = kSecTrustResultInvalid;
    CFArrayRef chain = nullptr;
    CSSM_TP_APPLE_EVIDENCE_INFO* evidence = nullptr;
    ASSERT_EQ(SecTrustGetResult(trust, &result, &chain, &evidence), errSecSuccess);
    EXPECT_EQ(result, kSecTrustResultUnspecified);
    ASSERT_EQ(CFArrayGetCount(chain), 2);  // leaf, root
    EXPECT_NE(evidence, nullptr);
    // The chain array is the caller's to release, unlike the trust, which belongs to the
    // information dictionary.
    CFRelease(chain);
    // Evaluating again must agree with the stored result.
    ASSERT_EQ(SecTrustEvaluate(trust, &result), errSecSuccess);
    EXPECT_EQ(result, kSecTrustResultUnspecified);
    EXPECT_EQ(SecTrustGetCertificateCount(trust), 2);
    // Two certificates have the indexes 0 and 1, so 2 is the first one out of range and gives
    // null.
    EXPECT_EQ(SecTrustGetCertificateAtIndex(trust, 2), nullptr);
    // This ends the life of the trust as well. It has to come before the next CopyTrust, which
    // overwrites the pointer.
    CFRelease(information);

    LeafOptions stranger;
    stranger.issuer = "stranger";
    trust = CopyTrust(SignedBundle("Stranger.app", pki_->Leaf("stranger leaf", stranger)), &information);
    ASSERT_EQ(SecTrustEvaluate(trust, &result), errSecSuccess);
    EXPECT_EQ(result, kSecTrustResultRecoverableTrustFailure);
    // A failed evaluation leaves no chain, so not even the leaf is counted.
    EXPECT_EQ(SecTrustGetCertificateCount(trust), 0);
    CFRelease(information);

    // The same vendor identity was accepted above, so the changed result comes from the missing
    // anchors alone.
    unsetenv("MACPLATFORM_TRUST_ANCHORS");
    trust = CopyTrust(SignedBundle("Unanchored.app", vendor_), &information);
    ASSERT_EQ(SecTrustEvaluate(trust, &result), errSecSuccess);
    EXPECT_EQ(result, kSecTrustResultRecoverableTrustFailure) << "the test CA is in no system store";
    CFRelease(information);
}

// The organization as the subject walk and the value dictionary see it.
struct SubjectView {
    // The tag and both texts keep their empty defaults when the subject has no organization, and
    // the "no O" row relies on that.
    bool walkFound = false;
    CSSM_BER_TAG tag = 0;
    // The first holds the raw bytes from the subject, the second the text from the value
    // dictionary.
    std::string walkBytes, valueText;
};

// Reads the organization in two independent ways, so that a test can compare them: by walking the
// subject's name parts and matching the OID, and by looking up the label in the copied values.
SubjectView ViewSubject(SecCertificateRef leaf) {
    SubjectView view;
    const CSSM_X509_NAME* subject = nullptr;
    EXPECT_EQ(SecCertificateGetSubject(leaf, &subject), errSecSuccess);
    for (UInt32 i = 0; i < subject->numberOfRDNs; ++i) {
        // Only the first attribute of each name part is looked at.
        const CSSM_X509_TYPE_VALUE_PAIR& pair = subject->RelativeDistinguishedName[i].AttributeTypeAndValue[0];
        // The lengths are compared first, so memcmp does not read past the shorter OID.
        if (pair.type.Length == CSSMOID_OrganizationName.Length &&
            memcmp(pair.type.Data, CSSMOID_OrganizationName.Data, pair.type.Length) == 0) {
            view.walkFound = true;
            view.tag = pair.valueType;
            // The value comes with a length, so it is copied by length and not as a C string.
            view.walkBytes.assign(reinterpret_cast<char*>(pair.value.Data), pair.value.Length);
        }
    }
    // Asking for this one key limits the result to the subject.
    const void* keys[] = {kSecOIDX509V1SubjectName};
    CFArrayRef wanted = CFArrayCreate(nullptr, keys, 1, &kCFTypeArrayCallBacks);
    CFDictionaryRef values = SecCertificateCopyValues(leaf, wanted, nullptr);
    // The result is nested: the subject's section holds an array under its value key, and each
    // array entry is a dictionary with a label and a value.
    auto section = CFDictionaryRef(CFDictionaryGetValue(values, kSecOIDX509V1SubjectName));
    auto entries = CFArrayRef(CFDictionaryGetValue(section, kSecPropertyKeyValue));
    for (CFIndex i = 0; i < CFArrayGetCount(entries); ++i) {
        auto entry = CFDictionaryRef(CFArrayGetValueAtIndex(entries, i));
        if (CFEqual(CFDictionaryGetValue(entry, kSecPropertyKeyLabel), kSecOIDOrganizationName)) {
            view.valueText = CFStringGetCStringPtr(CFStringRef(CFDictionaryGetValue(entry, kSecPropertyKeyValue)),
                                                   kCFStringEncodingUTF8);
        }
    }
    // The section, its entries and their strings are borrowed from this dictionary, so it is
    // released only after the text has been copied into the view.
    CFRelease(values);
    CFRelease(wanted);
    return view;
}

// The walk must report how the string was encoded, while the value dictionary gives the same text
// for either kind.
TEST_F(SecurityTest, SubjectWalkKeepsTheStringKindAndValuesGiveText) {
    LeafOptions printable, none;
    printable.printableOrganization = true;
    none.withoutOrganization = true;
    struct Case {
        const char* name;
        LeafOptions options;
        bool found;
        CSSM_BER_TAG tag;
        std::string text;
    } cases[] = {
        {"UTF8String", {}, true, BER_TAG_PKIX_UTF8_STRING, signing_test::kVendor},
        {"PrintableString", printable, true, BER_TAG_PRINTABLE_STRING, signing_test::kVendor},
        {"no O", none, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFDictionaryRef information = nullptr;
        SecTrustRef trust = CopyTrust(SignedBundle(std::string(c.name) + ".app", pki_->Leaf(c.name, c.options)), &information);
        SubjectView view = ViewSubject(SecTrustGetCertificateAtIndex(trust, 0));
        EXPECT_EQ(view.walkFound, c.found);
        EXPECT_EQ(view.tag, c.tag);
        // The raw bytes equal the text for both string kinds because the vendor name is plain
        // ASCII.
        EXPECT_EQ(view.walkBytes, c.text);
        EXPECT_EQ(view.valueText, c.text);
        CFStringRef organization = SecCertificateCopyOrganization(SecTrustGetCertificateAtIndex(trust, 0));
        const char* text = organization ? CFStringGetCStringPtr(organization, kCFStringEncodingUTF8) : "";
        EXPECT_EQ(std::string(text), c.text);
        CFRelease(organization);
        CFRelease(information);
    }
}

TEST(SecurityFramework, CopyValuesExistsFromSystemVersion10_7) {
    // The parts of a version have to be compared as numbers: as text, "10.15" would sort before
    // "10.7" and the function would wrongly be missing. A version that cannot be read counts as
    // too old.
    const struct {
        const char* version;
        bool present;
    } cases[] = {{"10.6", false}, {"10.7", true}, {"10.15", true}, {"11.0", true}, {"junk", false}};
    // The framework is opened once, before the loop sets a version, so the version must be looked
    // up on each symbol query and not remembered from the opening.
    void* framework = MacDlopen(kSecurityFrameworkPath, RTLD_GLOBAL | RTLD_NOW);
    ASSERT_NE(framework, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        setenv("MACPLATFORM_SYSTEM_VERSION", c.version, 1);
        EXPECT_EQ(MacDlsym(framework, "SecCertificateCopyValues") != nullptr, c.present);
        // This function is there for each version in the table, even the unreadable one, so the
        // version rule does not hide the whole framework.
        EXPECT_NE(MacDlsym(framework, "SecCertificateGetSubject"), nullptr);
    }
    EXPECT_EQ(MacDlsym(framework, "NoSuchFunction"), nullptr);
    MacDlclose(framework);
}

// Who a launcher is started for, and with what environment.
TEST(LaunchUser, AfterAPrivilegedRestartTheUserWhoAskedWithACleanEnvironment) {
    const struct passwd* nobody = signing_test::UnprivilegedAccount();
    if (!nobody) GTEST_SKIP() << "needs root and an unprivileged account";
    const std::string nobodyUid = std::to_string(nobody->pw_uid);
    // The last two fields are the user to start for and whether that means changing away from the
    // current one. A number with trailing letters is treated as if nobody had asked, but a proper
    // number without an account refuses the start.
    struct Case {
        const char* variable;
        std::string value;
        bool found;
        uid_t uid;
        bool switches;
    } cases[] = {
        {"", "", true, 0, false},                       // root's own session
        {"PKEXEC_UID", nobodyUid, true, nobody->pw_uid, true},
        {"SUDO_UID", nobodyUid, true, nobody->pw_uid, true},
        {"PKEXEC_UID", "12ab", true, 0, false},         // no number: nobody asked
        {"PKEXEC_UID", "2147483000", false, 0, true},   // no such user: no start at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // The first row has no variable name, which leaves the environment as it is.
        if (*c.variable) setenv(c.variable, c.value.c_str(), 1);
        codesign::LaunchUser user;
        EXPECT_EQ(codesign::FindLaunchUser(&user), c.found);
        // A refused row has no user to compare, so its uid and switches values in the table are
        // not checked.
        if (c.found) {
            EXPECT_EQ(user.uid, c.uid);
            EXPECT_EQ(user.switches, c.switches);
        }
        // Removed at once, so that the next row sees only its own variable.
        if (*c.variable) unsetenv(c.variable);
    }

    // The second half plays a privileged restart whose environment carries loader settings from
    // the user who asked. The three harmful variables must not reach the launched program, while
    // the display setting must.
    setenv("PKEXEC_UID", nobodyUid.c_str(), 1);
    setenv("LD_PRELOAD", "/tmp/evil.so", 1);
    setenv("LD_LIBRARY_PATH", "/tmp/evil", 1);
    setenv("GCONV_PATH", "/tmp/evil", 1);
    setenv("DISPLAY", ":7", 1);
    codesign::LaunchUser user;
    ASSERT_TRUE(codesign::FindLaunchUser(&user));
    std::map<std::string, std::string> environment;
    for (const std::string& entry : codesign::LaunchEnvironment(user)) {
        // The entry is split at its first "=", so a value may contain more of them: "DISPLAY=:7"
        // gives "DISPLAY" and ":7". emplace reports false for a name already in the map, which
        // catches a variable listed twice.
        EXPECT_TRUE(environment.emplace(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1)).second)
            << "twice: " << entry;
    }
    // PKEXEC_UID is the exception in this list: it is expected exactly once, the others not at
    // all.
    for (const char* dropped : {"LD_PRELOAD", "LD_LIBRARY_PATH", "GCONV_PATH", "TMPDIR", "XDG_CONFIG_HOME", "PKEXEC_UID"}) {
        EXPECT_EQ(environment.count(dropped), dropped == std::string("PKEXEC_UID") ? 1u : 0u) << dropped;
    }
    // Home and user name must come from the account's own entry, not from the privileged session.
    // A missing variable reads as an empty string here and fails the comparison.
    EXPECT_EQ(environment["HOME"], nobody->pw_dir);
    EXPECT_EQ(environment["USER"], nobody->pw_name);
    // A fixed search path, whatever the test process itself has.
    EXPECT_EQ(environment["PATH"], "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(environment["DISPLAY"], ":7");
    // Left in place, these would reach later tests in this process and the programs they start.
    for (const char* variable : {"PKEXEC_UID", "LD_PRELOAD", "LD_LIBRARY_PATH", "GCONV_PATH", "DISPLAY"}) unsetenv(variable);
}

}  // namespace
