// The launcher check and start on real signed launchers made with a test CA:
// only a valid, trusted signature from the title's organization (letter case
// aside) is started, bundles through the bundle's open tool, bare programs
// directly.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Engine/Source/Base/OsModule.h"
#include "Win32/Paths.h"
#include "platform/security/LaunchPolicy.h"
#include "prepatch/LauncherSignature.h"
#include "prepatch/LauncherStart.h"
#include "tests/security/SigningFixture.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using signing_test::Identity;
using signing_test::kVendor;
using signing_test::LeafOptions;
using signing_test::WaitForMarker;

class LauncherStartTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = suite_test::ProcessSandbox().Path("launchers");
        pki_ = std::make_unique<signing_test::TestPki>(folder_ + "/pki");
        // The trust decision depends on this variable: with it unset, even the vendor's own bundle
        // is untrusted, as one row of the reject table shows.
        setenv("MACPLATFORM_TRUST_ANCHORS", pki_->Anchors().c_str(), 1);
        vendor_ = pki_->Leaf("vendor");
    }

    // A fresh marker for the next start.
    std::string NextMarker() {
        // The counter gives each start its own file, so a launcher that writes late cannot fill
        // the marker of the next start.
        std::string marker = folder_ + "/marker-" + std::to_string(markers_++);
        setenv("SAMPLELAUNCHER_MARKER", marker.c_str(), 1);
        return marker;
    }

    // Signing is checked with EXPECT because ASSERT works only in functions that return void. The
    // path therefore comes back even when signing failed, and the caller's own checks fail after
    // it.
    std::string SignedBundle(const std::string& name, const Identity& identity) {
        std::string bundle = signing_test::MakeLauncherBundle(folder_, name);
        EXPECT_TRUE(signing_test::Sign(bundle, identity));
        return bundle;
    }

    // Has no trailing slash, so callers add one before a name.
    std::string folder_;
    std::unique_ptr<signing_test::TestPki> pki_;
    Identity vendor_;
    // Counts markers in any folder: the elevated test uses it too, with a marker folder of its
    // own.
    int markers_ = 0;
};

TEST_F(LauncherStartTest, GenuineLaunchersAreStarted) {
    std::string marker = NextMarker();
    // The argument string is split at spaces and a run of them counts as one: "one  two" gives the
    // marker lines one and two, with no empty line between them.
    EXPECT_TRUE(TryStartLauncher(SignedBundle("Grimward III Launcher.app", vendor_).c_str(), "one  two"));
    EXPECT_EQ(WaitForMarker(marker), "started\none\ntwo\n");

    marker = NextMarker();
    // Differs from the vendor's name in letter case alone, so the start shows that the comparison
    // ignores it.
    Identity upper = pki_->Leaf("upper", {.organization = "VANTRELL ENTERTAINMENT, INC."});
    EXPECT_TRUE(TryStartLauncher(SignedBundle("Upper.app", upper).c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker), "started\n");

    // A bare program is made 0755 and started without arguments.
    marker = NextMarker();
    std::string program = folder_ + "/Grimward III Launcher";
    signing_test::MakeBareLauncher(program);
    ASSERT_TRUE(signing_test::Sign(program, vendor_));
    // Taken away after signing, so the start has to put the execute bits back itself. It also
    // shows that a bare program's mode can change without breaking its signature.
    chmod(program.c_str(), 0644);
    EXPECT_TRUE(TryStartLauncher(program.c_str(), "ignored"));
    EXPECT_EQ(WaitForMarker(marker), "started\n");
    struct stat info;
    ASSERT_EQ(stat(program.c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so this also
    // proves that none of those three is set.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(LauncherStartTest, DirectoryTokenPathsAreStartedByTheirPosixPath) {
    // A token names a folder of the registry, here the application folder
    // (this program's own), so the bundle goes into a folder of its own there.
    char token[4096] = {};
    // Gives the folder in the token form, which PathToPosix below turns into a path that the file
    // calls here can use. Names are appended to both forms without a separator, so both must end
    // in one.
    GetAppFolder(token, sizeof token);
    ASSERT_TRUE(IsMacPathForm(token)) << token;
    char posixFolder[4096] = {};
    ASSERT_TRUE(PathToPosix(token, posixFolder, sizeof posixFolder));
    // The process id keeps two runs of this program at the same time out of each other's folder.
    std::string own = "launcher-token-" + std::to_string(getpid());
    std::string folder = std::string(posixFolder) + own;
    std::string bundle = signing_test::MakeLauncherBundle(folder, "Token Launcher.app");
    ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
    // The token followed by a tail with slashes. It names the same bundle that was made and signed
    // by its POSIX path above.
    std::string candidate = token + own + "/Token Launcher.app";
    std::string marker = NextMarker();
    EXPECT_TRUE(TryStartLauncher(candidate.c_str(), nullptr)) << candidate;
    EXPECT_EQ(WaitForMarker(marker), "started\n");
    // The folder was made beside the program, not under folder_, so the test removes it itself.
    suite_test::RemoveTree(folder);
}

// The launch policy's verdict on a candidate, as the prepatch asks for it.
struct Verdict {
    OSStatus status;
    // Empty when no code object could be made or when the policy gave no reason.
    std::string reason;
};

// Makes a code object for the path, asks the launch policy about it for the vendor's organization
// and this process's real user, and returns status and reason together. When the object cannot be
// made, that error is the verdict and the policy is not asked, as for a FIFO given as the
// candidate.
Verdict PolicyVerdict(const std::string& path) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                          CFIndex(path.size()), false);
    SecStaticCodeRef code = nullptr;
    Verdict verdict{SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code), ""};
    CFRelease(url);
    // Leaves before CFRelease(code), which must not be given a null reference.
    if (verdict.status != errSecSuccess) return verdict;
    verdict.status = SecStaticCodeCheckLaunchPolicy(code, signing_test::kVendor.c_str(), getuid());
    // The text comes from the code object, so it is copied into the verdict before that object is
    // released. A null pointer becomes an empty string, since std::string cannot be built from
    // null.
    const char* reason = SecStaticCodeGetFailureReason(code);
    verdict.reason = reason ? reason : "";
    CFRelease(code);
    return verdict;
}

// Flips the lowest bit, so the byte is sure to differ while the file keeps its length. The offset
// must lie inside the file.
void FlipByte(const std::string& path, size_t offset) {
    std::string bytes = suite_test::ReadFile(path);
    bytes[offset] ^= 0x01;
    suite_test::WriteFile(path, bytes);
}

// Puts text between a bare program's signature and its trailer, and raises the trailer's length to match.
void InsertBeforeTrailer(const std::string& path, const std::string& text) {
    // The trailer is the last 16 bytes of the file and its first four hold the signature's length.
    // They are copied with memcpy because that place in the string need not be aligned for a
    // uint32_t.
    std::string bytes = suite_test::ReadFile(path);
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + bytes.size() - 16, 4);
    // Pushes the trailer back by the text's size, so size() - 16 finds its start again below. With
    // 4096 bytes inserted, a length of 1500 becomes 5596: the trailer still reaches the
    // signature's first byte, and the inserted bytes now count as part of the signature.
    bytes.insert(bytes.size() - 16, text);
    length += uint32_t(text.size());
    std::memcpy(bytes.data() + bytes.size() - 16, &length, 4);
    suite_test::WriteFile(path, bytes);
}

// An account whose primary group is not root's, for files that others own or share.
const struct passwd* OtherAccount() {
    // The entry belongs to the C library and a later lookup may overwrite it, so callers use it at
    // once and do not keep it.
    const struct passwd* account = getpwnam("daemon");
    // Null when the account is absent or shares root's user or group, because then a file given to
    // it would not count as another user's.
    return account && account->pw_uid != 0 && account->pw_gid != 0 ? account : nullptr;
}

// One refused candidate and the answers expected for it. The two results differ on purpose: a
// bundle of a foreign organization has the class SIGNATURE_VALID, yet the policy answers
// errSecCSReqFailed, because the signature is sound but the signer is not the vendor.
struct RejectCase {
    const char* name;
    // Runs when the loop reaches the row, not when the table is built, so a row may change the
    // environment for its own checks.
    std::function<std::string()> make;  // gives the candidate path; empty: the row cannot be made here
    CodeSignatureStatus expectedClass;
    OSStatus expected;
    // An empty string matches every reason, since find then returns 0; such rows check the status
    // alone.
    const char* reason;  // a part of the policy's reason
};

TEST_F(LauncherStartTest, NothingElseIsStarted) {
    // Numbers the bundles, programs and scripts, so that no row reuses the files of another. The
    // lambdas share it by reference.
    int n = 0;
    auto bundleBy = [&](const Identity& identity, const std::string& chain = "") {
        std::string b = signing_test::MakeLauncherBundle(folder_, "Case " + std::to_string(n++) + ".app");
        EXPECT_TRUE(signing_test::Sign(b, identity, chain));
        return b;
    };
    // The leaf is made before bundleBy raises n, so leaf 5 signs Case 5, and the next call gets a
    // new leaf name.
    auto leafBundle = [&](LeafOptions options, const std::string& chain = "") {
        return bundleBy(pki_->Leaf("leaf " + std::to_string(n), options), chain);
    };
    // Signs first and changes afterwards, so the seal still describes the bundle as it was. What
    // must be present at signing time cannot go through here.
    auto changed = [&](std::function<void(const std::string&)> change) {
        std::string b = bundleBy(vendor_);
        change(b);
        return b;
    };
    auto bareBy = [&](const Identity& identity) {
        std::string program = folder_ + "/Bare " + std::to_string(n++);
        signing_test::MakeBareLauncher(program);
        EXPECT_TRUE(signing_test::Sign(program, identity));
        return program;
    };
    // For signatures that need special options, such as a weaker digest, a second signer or
    // embedded content. Without a signer the vendor signs, so the option is what gets the item
    // refused.
    auto withOpenssl = [&](std::vector<std::string> options, bool bare = false, const Identity* signer = nullptr) {
        std::string item = bare ? folder_ + "/Bare " + std::to_string(n++)
                                : signing_test::MakeLauncherBundle(folder_, "Case " + std::to_string(n++) + ".app");
        if (bare) signing_test::MakeBareLauncher(item);
        signing_test::SignWithOpenssl(item, signer ? *signer : vendor_, options);
        return item;
    };
    const std::string resource = "/Contents/Resources/motd.txt";
    // An ordinary leaf like the vendor's, so the row with two signers fails on their number.
    const Identity second = pki_->Leaf("second signer");
    const Identity rsaVendor = pki_->Leaf("rsa vendor", {.key = "rsa:2048"});  // MD5 goes with RSA only
    // The CA that issued the stranger's leaf. A check that took its anchors from the SSL_CERT
    // variables would accept that leaf.
    const std::string strangerCa = pki_->CertificateOf("stranger");
    const RejectCase cases[] = {
        // What got through before.
        {"TLS server certificate", [&] { return leafBundle({.extendedKeyUsage = "serverAuth"}); }, SIGNATURE_UNTRUSTED,
         CSSMERR_TP_NOT_TRUSTED, "not for code signing"},
        {"no extended key usage", [&] { return leafBundle({.extendedKeyUsage = ""}); }, SIGNATURE_UNTRUSTED,
         CSSMERR_TP_NOT_TRUSTED, "not for code signing"},
        {"key usage keyCertSign only", [&] { return leafBundle({.keyUsage = "critical,keyCertSign"}); },
         SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED, "lacks digitalSignature"},
        {"leaf is a CA", [&] { return leafBundle({.ca = true}); }, SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED, "is a CA"},
        {"512-bit RSA leaf", [&] { return leafBundle({.key = "rsa:512"}); }, SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED,
         "RSA key of 512 bits"},
        {"EC leaf on P-224", [&] { return leafBundle({.key = "ec:P-224"}); }, SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED,
         "P-256 or larger"},
        {"leaf signed md5WithRSA", [&] { return leafBundle({.issuer = "rsaroot", .digest = "md5"}); },
         SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED, "signed with MD5"},
        {"leaf signed sha1WithRSA", [&] { return leafBundle({.issuer = "rsaroot", .digest = "sha1"}); },
         SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED, "signed with SHA1"},
        {"CMS digest SHA-1", [&] { return withOpenssl({"-md", "sha1"}); }, SIGNATURE_INVALID, errSecCSSignatureFailed,
         "digest is SHA1"},
        {"CMS digest MD5", [&] { return withOpenssl({"-md", "md5"}, false, &rsaVendor); }, SIGNATURE_INVALID, errSecCSSignatureFailed,
         "digest is MD5"},
        {"O with a NUL and a tail (UTF8String)",
         [&] { return leafBundle({.organization = kVendor + std::string("\0 Ltd.", 6), .organizationType = V_ASN1_UTF8STRING}); },
         SIGNATURE_VALID, errSecCSReqFailed, "no usable organization"},
        {"O with a NUL and a tail (BMPString)",
         [&] {
             std::string bmp;
             // A BMPString holds two bytes for each character, high byte first, so every ASCII
             // byte gets a zero in front: V becomes 00 56. The 28 characters of the name and the 6
             // of the tail give 68 bytes. The tail's length is passed explicitly because a plain C
             // string would end at its leading NUL.
             for (char c : kVendor + std::string("\0 Ltd.", 6)) bmp += std::string(1, '\0') + c;
             return leafBundle({.organization = bmp, .organizationType = V_ASN1_BMPSTRING});
         },
         SIGNATURE_VALID, errSecCSReqFailed, "no usable organization"},
        {"O not valid UTF-8", [&] { return leafBundle({.organization = kVendor + "\xff", .organizationType = V_ASN1_UTF8STRING}); },
         SIGNATURE_VALID, errSecCSReqFailed, "no usable organization"},
        {"4096 bytes between the DER and the trailer",
         [&] {
             std::string program = bareBy(vendor_);
             // The signature and the code it covers stay as they were. DER states its own length,
             // so the check can tell that the signature ends before the trailer does.
             InsertBeforeTrailer(program, std::string(4096, 'A'));
             return program;
         },
         SIGNATURE_INVALID, errSecCSSignatureFailed, "bytes that no signature accounts for"},
        {"script lines between the DER and the trailer",
         [&] {
             std::string program = bareBy(vendor_);
             // The leading newline puts the command on a line of its own, where a shell reading
             // the file as a script would run it. The end of the test looks for the file it would
             // create.
             InsertBeforeTrailer(program, "\ntouch " + folder_ + "/pwned\n");
             return program;
         },
         SIGNATURE_INVALID, errSecCSSignatureFailed, "bytes that no signature accounts for"},
        {"bytes after the bundle's DER",
         [&] { return changed([](auto& b) { suite_test::WriteFile(b + "/Contents/_CodeSignature/CodeSignature",
                                                                   suite_test::ReadFile(b + "/Contents/_CodeSignature/CodeSignature") + "x"); }); },
         SIGNATURE_INVALID, errSecCSSignatureFailed, "bytes that no signature accounts for"},
        {"setuid resource", [&] { return changed([&](auto& b) { chmod((b + resource).c_str(), 04644); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "setuid or setgid"},
        {"setgid executable",
         [&] { return changed([](auto& b) { chmod(signing_test::BundleExecutable(b).c_str(), 02755); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "setuid or setgid"},
        {"empty folder added", [&] { return changed([](auto& b) { fs::create_directory(b + "/Contents/Empty"); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "not in the seal: Contents/Empty"},
        {"resource made executable", [&] { return changed([&](auto& b) { chmod((b + resource).c_str(), 0755); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "changed since signing"},
        {"hard link to a file outside",
         [&] {
             // Stands outside the bundle but on the same file system, which a hard link needs. The
             // row after this one points a symbolic link at it.
             suite_test::WriteFile(folder_ + "/outside.dylib", "x");
             return changed([&](auto& b) { fs::create_hard_link(folder_ + "/outside.dylib", b + "/Contents/Resources/l.dylib"); });
         },
         SIGNATURE_INVALID, errSecCSBadResource, "several hard links"},
        {"link to a file outside",
         [&] { return changed([&](auto& b) { fs::create_symlink(folder_ + "/outside.dylib", b + "/Contents/Resources/l"); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "leads out of the bundle"},
        {"link retargeted inside",
         [&] {
             // Does not use changed, because the link has to exist before signing for the seal to
             // record its target. The new target, Contents/Info.plist, is still inside the bundle,
             // so the row fails on the changed target and not on leading outside.
             std::string b = signing_test::MakeLauncherBundle(folder_, "Case " + std::to_string(n++) + ".app");
             fs::create_symlink("motd.txt", b + "/Contents/Resources/link");
             EXPECT_TRUE(signing_test::Sign(b, vendor_));
             fs::remove(b + "/Contents/Resources/link");
             fs::create_symlink("../Info.plist", b + "/Contents/Resources/link");
             return b;
         },
         SIGNATURE_INVALID, errSecCSBadResource, "changed since signing"},
        {"world-writable resource", [&] { return changed([&](auto& b) { chmod((b + resource).c_str(), 0666); }); },
         SIGNATURE_VALID, errSecCSReqFailed, "another user can change"},
        {"group-writable folder of a shared group",
         [&]() -> std::string {
             // Only root can give a file to a group it does not belong to. The empty path makes
             // the loop skip the row.
             if (!OtherAccount() || geteuid() != 0) return "";
             return changed([&](auto& b) {
                 // With mode 0775 the members of that group can add and replace files in the
                 // folder. The seal still matches, so the class stays SIGNATURE_VALID and the
                 // policy alone refuses.
                 EXPECT_EQ(chown((b + "/Contents/Resources").c_str(), 0, OtherAccount()->pw_gid), 0);
                 chmod((b + "/Contents/Resources").c_str(), 0775);
             });
         },
         SIGNATURE_VALID, errSecCSReqFailed, "another user can change"},
        {"a file of another user",
         [&]() -> std::string {
             if (!OtherAccount() || geteuid() != 0) return "";
             // The mode stays as it was: an owner can always give himself write permission, so
             // ownership by another user is enough to refuse.
             return changed([&](auto& b) { EXPECT_EQ(chown((b + resource).c_str(), OtherAccount()->pw_uid, 0), 0); });
         },
         SIGNATURE_VALID, errSecCSReqFailed, "another user can change"},
        {"SSL_CERT_FILE names the attacker's CA, even with the system store asked for",
         [&] {
             // These three settings outlive the row, so the loop clears them after its checks.
             setenv("MACPLATFORM_TRUST_SYSTEM_CAS", "1", 1);
             setenv("SSL_CERT_FILE", strangerCa.c_str(), 1);
             setenv("SSL_CERT_DIR", fs::path(strangerCa).parent_path().c_str(), 1);
             return leafBundle({.issuer = "stranger"});
         },
         SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED, "unable to get local issuer certificate"},
        {"no anchors at all",
         [&] {
             // The bundle itself is genuine. The loop sets the anchors again afterwards, or every
             // later row would be untrusted for this reason.
             unsetenv("MACPLATFORM_TRUST_ANCHORS");
             return bundleBy(vendor_);
         },
         SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED, "unable to get local issuer certificate"},
        // Refused before, and still.
        {"unsigned", [&] { return signing_test::MakeLauncherBundle(folder_, "Unsigned.app"); }, SIGNATURE_UNSIGNED,
         errSecCSUnsigned, "not signed"},
        {"signature removed",
         [&] { return changed([](auto& b) { fs::remove(b + "/Contents/_CodeSignature/CodeSignature"); }); },
         SIGNATURE_UNSIGNED, errSecCSUnsigned, "not signed"},
        {"tampered executable", [&] { return changed([](auto& b) { FlipByte(signing_test::BundleExecutable(b), 300); }); },
         SIGNATURE_INVALID, errSecCSSignatureFailed, "does not match"},
        {"Info.plist changed",
         [&] { return changed([](auto& b) { suite_test::WriteFile(b + "/Contents/Info.plist", suite_test::ReadFile(b + "/Contents/Info.plist") + " "); }); },
         SIGNATURE_INVALID, errSecCSSignatureFailed, "does not match"},
        {"seal changed",
         [&] { return changed([](auto& b) { FlipByte(b + "/Contents/_CodeSignature/CodeResources", 60); }); },
         SIGNATURE_INVALID, errSecCSSignatureFailed, "does not match"},
        {"tampered resource", [&] { return changed([&](auto& b) { suite_test::WriteFile(b + resource, "changed"); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "changed since signing"},
        {"added resource",
         [&] { return changed([](auto& b) { suite_test::WriteFile(b + "/Contents/MacOS/helper", "#!/bin/sh\n"); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "not in the seal"},
        {"removed resource", [&] { return changed([&](auto& b) { fs::remove(b + resource); }); }, SIGNATURE_INVALID,
         errSecCSBadResource, "missing"},
        {"renamed resource",
         [&] { return changed([&](auto& b) { fs::rename(b + resource, b + "/Contents/Resources/motd2.txt"); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "not in the seal"},
        {"FIFO added",
         [&] { return changed([](auto& b) { mkfifo((b + "/Contents/Resources/pipe").c_str(), 0644); }); },
         SIGNATURE_INVALID, errSecCSBadResource, "not a regular file"},
        {"executable a link out of the bundle",
         [&] {
             return changed([&](auto& b) {
                 std::string exe = signing_test::BundleExecutable(b);
                 // The same executable moves next to the bundle and an absolute link takes its
                 // place. Its bytes are unchanged, so its location is what gets it refused.
                 fs::rename(exe, b + ".outside");
                 fs::create_symlink(b + ".outside", exe);
             });
         },
         SIGNATURE_ERROR, errSecCSBadObjectFormat, ""},
        {"executable a FIFO",
         [&] {
             return changed([](auto& b) {
                 fs::remove(signing_test::BundleExecutable(b));
                 // A plain open of a FIFO for reading blocks until a writer comes, so the check
                 // has to recognize the file type without hanging here.
                 mkfifo(signing_test::BundleExecutable(b).c_str(), 0755);
             });
         },
         SIGNATURE_ERROR, errSecCSBadObjectFormat, ""},
        {"trailer cut off",
         [&] {
             std::string program = bareBy(vendor_);
             // Without its last three bytes the trailer is no longer recognized, so the program
             // counts as unsigned and not as badly signed.
             fs::resize_file(program, fs::file_size(program) - 3);
             return program;
         },
         SIGNATURE_UNSIGNED, errSecCSUnsigned, "not signed"},
        {"trailer length past the file start",
         [&] {
             std::string program = bareBy(vendor_);
             std::string bytes = suite_test::ReadFile(program);
             // Replaces only the four length bytes and leaves the rest of the trailer. The
             // explicit count is needed because the last of them is a NUL.
             bytes.replace(bytes.size() - 16, 4, std::string("\xF0\xFF\x0F\x00", 4));
             suite_test::WriteFile(program, bytes);
             return program;
         },
         SIGNATURE_INVALID, errSecCSSignatureFailed, ""},
        {"garbage DER",
         [&] {
             std::string program = bareBy(vendor_);
             std::string bytes = suite_test::ReadFile(program);
             // Overwrites the 300 bytes in front of the trailer with a pattern made from the
             // offset. Trailer and length stay whole, so a signature is found but cannot be
             // parsed.
             for (size_t i = bytes.size() - 16 - 300; i < bytes.size() - 16; ++i) bytes[i] = char(i * 7);
             suite_test::WriteFile(program, bytes);
             return program;
         },
         SIGNATURE_INVALID, errSecCSSignatureFailed, "no CMS"},
        {"two signers", [&] { return withOpenssl({"-signer", second.certificate, "-inkey", second.key}); },
         SIGNATURE_INVALID, errSecCSSignatureFailed, "one signer"},
        {"embedded content", [&] { return withOpenssl({"-nodetach", "-md", "sha256"}, true); }, SIGNATURE_INVALID,
         errSecCSSignatureFailed, "detached"},
        {"a script as a bare program",
         [&] {
             std::string script = folder_ + "/Script " + std::to_string(n++);
             suite_test::WriteFile(script, "#!/bin/sh\ntouch " + folder_ + "/pwned\n");
             chmod(script.c_str(), 0755);
             std::string genuine = bareBy(vendor_);
             // The plain sample launcher serves to find where the signed copy's code ends; what
             // follows is the signature and trailer.
             std::string bytes = suite_test::ReadFile(genuine), code = suite_test::ReadFile(suite_test::BinaryPath("tools/samplelauncher/samplelauncher"));
             // The script now ends like a signed program, with a genuine signature block for other
             // code. The expected reason is about the file type, so the script is refused for what
             // it is and not for a mismatch.
             suite_test::WriteFile(script, suite_test::ReadFile(script) + bytes.substr(code.size()));
             return script;
         },
         SIGNATURE_ERROR, errSecCSBadObjectFormat, "must be an ELF file"},
        {"non-CA intermediate", [&] { return leafBundle({.issuer = "notca"}, pki_->ChainOf({"notca"})); },
         SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED, "CA certificate"},
        {"intermediate beyond its path length",
         [&] { return leafBundle({.issuer = "sub"}, pki_->ChainOf({"sub", "intermediate0"})); }, SIGNATURE_UNTRUSTED,
         CSSMERR_TP_NOT_TRUSTED, "path length"},
        {"untrusted chain", [&] { return leafBundle({.issuer = "stranger"}); }, SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED,
         "local issuer"},
        {"self-signed", [&] { return leafBundle({.issuer = "self"}); }, SIGNATURE_UNTRUSTED, CSSMERR_TP_NOT_TRUSTED, ""},
        {"expired certificate", [&] { return leafBundle({.expired = true}); }, SIGNATURE_UNTRUSTED,
         CSSMERR_TP_CERT_EXPIRED, "expired"},
        {"foreign organization", [&] { return leafBundle({.organization = "Other Games Ltd."}); }, SIGNATURE_VALID,
         errSecCSReqFailed, "signed by \"Other Games Ltd.\""},
        {"organization with a suffix", [&] { return leafBundle({.organization = kVendor + " Ltd."}); }, SIGNATURE_VALID,
         errSecCSReqFailed, "signed by"},
        {"no organization", [&] { return leafBundle({.withoutOrganization = true}); }, SIGNATURE_VALID,
         errSecCSReqFailed, "no usable organization"},
        {"dotless i", [&] { return leafBundle({.organization = "Vantrell Enterta\xC4\xB1nment, Inc."}); },
         SIGNATURE_VALID, errSecCSReqFailed, "signed by"},
        {"fullwidth V", [&] { return leafBundle({.organization = "\xEF\xBC\xB6" "antrell Entertainment, Inc."}); },
         SIGNATURE_VALID, errSecCSReqFailed, "signed by"},
        {"Cyrillic a", [&] { return leafBundle({.organization = "V\xD0\xB0ntrell Entertainment, Inc."}); },
         SIGNATURE_VALID, errSecCSReqFailed, "signed by"},
        {"zero-width space", [&] { return leafBundle({.organization = "Vantrell\xE2\x80\x8B Entertainment, Inc."}); },
         SIGNATURE_VALID, errSecCSReqFailed, "signed by"},
        {"no-break space", [&] { return leafBundle({.organization = "Vantrell\xC2\xA0" "Entertainment, Inc."}); },
         SIGNATURE_VALID, errSecCSReqFailed, "signed by"},
        {"a FIFO",
         [&] {
             std::string fifo = folder_ + "/Launcher FIFO";
             mkfifo(fifo.c_str(), 0755);
             return fifo;
         },
         SIGNATURE_ERROR, errSecCSBadObjectFormat, ""},
    };
    // Every candidate is put to all the entry points in turn, so a row also shows that they agree:
    // the class, the policy, the vendor check and the start itself.
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string marker = NextMarker();
        std::string candidate = c.make();
        // This skips the restoring at the end of the loop, so a row that returns an empty path
        // must not have touched the environment before.
        if (candidate.empty()) continue;  // needs root and a second account
        EXPECT_EQ(CheckCodeSignature(candidate.c_str()), c.expectedClass);
        Verdict verdict = PolicyVerdict(candidate);
        EXPECT_EQ(verdict.status, c.expected);
        EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << verdict.reason;
        EXPECT_FALSE(IsVendorSigned(candidate.c_str()));
        EXPECT_FALSE(TryStartLauncher(candidate.c_str(), nullptr));
        // A start that must not happen can only be waited out, so the limit is short; the wait
        // runs to its end on each row that passes.
        EXPECT_EQ(WaitForMarker(marker, 200), "<none>");
        // Undoes what a row may have set or unset, so that the next one begins with the fixture's
        // anchors and no system store.
        setenv("MACPLATFORM_TRUST_ANCHORS", pki_->Anchors().c_str(), 1);
        for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR", "MACPLATFORM_TRUST_SYSTEM_CAS"}) unsetenv(variable);
    }
    // Script lines in two of the rows would create this file, had anything run them.
    EXPECT_FALSE(fs::exists(folder_ + "/pwned"));
    EXPECT_FALSE(TryStartLauncher((folder_ + "/Missing Launcher.app").c_str(), nullptr));
    EXPECT_FALSE(TryStartLauncher("", nullptr));
    // Empty and null paths are answered with an error like any unusable candidate, so callers need
    // not test for them first.
    EXPECT_EQ(CheckCodeSignature(""), SIGNATURE_ERROR);
    EXPECT_EQ(CheckCodeSignature(nullptr), SIGNATURE_ERROR);
}

// Plays a process running as root with a recorded asking user, and reads from the marker's owner
// which user the launcher ran as. Both kinds of candidate are tried, since bundles and bare
// programs are started in different ways.
TEST_F(LauncherStartTest, AnElevatedPrepatchStartsTheLauncherAsTheUserWhoAsked) {
    const struct passwd* account = signing_test::UnprivilegedAccount();
    if (!account) GTEST_SKIP() << "needs root and an unprivileged account";
    const uid_t uid = account->pw_uid;
    // What the launcher, as that user, reads and writes: the bundle, the anchors, its marker.
    const std::string shared = signing_test::MakeSharedFolder("elevated");
    if (shared.empty()) GTEST_SKIP() << "no folder other users can reach";
    // The anchors are copied because the fixture's own file may lie where the other user cannot
    // read it.
    suite_test::WriteFile(shared + "/anchors.pem", suite_test::ReadFile(pki_->Anchors()));
    setenv("MACPLATFORM_TRUST_ANCHORS", (shared + "/anchors.pem").c_str(), 1);
    const std::string markers = shared + "/markers";
    suite_test::MakeDirs(markers);
    // The launcher runs as the other user and creates its marker here, so the folder must be open
    // to all. The explicit chmod is not reduced by the umask.
    chmod(markers.c_str(), 0777);
    std::string program = shared + "/Elevated Launcher";
    signing_test::MakeBareLauncher(program);
    ASSERT_TRUE(signing_test::Sign(program, vendor_));
    std::string bundle = signing_test::MakeLauncherBundle(shared, "Elevated.app");
    ASSERT_TRUE(signing_test::Sign(bundle, vendor_));
    // As the extractor's privileged restart leaves it: root, with the asking user recorded.
    setenv("PKEXEC_UID", std::to_string(uid).c_str(), 1);
    for (const std::string& candidate : {program, bundle}) {
        SCOPED_TRACE(candidate);
        // NextMarker is not used here, because it would name a file in folder_ and not in the
        // shared folder.
        std::string marker = markers + "/marker-" + std::to_string(markers_++);
        setenv("SAMPLELAUNCHER_MARKER", marker.c_str(), 1);
        EXPECT_TRUE(TryStartLauncher(candidate.c_str(), nullptr));
        EXPECT_EQ(WaitForMarker(marker), "started\n");
        struct stat info;
        ASSERT_EQ(stat(marker.c_str(), &info), 0);
        // A new file belongs to the user of the process that creates it, so the owner tells who
        // the launcher ran as.
        EXPECT_EQ(info.st_uid, uid) << "written by the launcher, as the user who asked";
    }
    // A recorded user the system does not know: nothing is started at all.
    setenv("PKEXEC_UID", "2147483000", 1);
    std::string marker = NextMarker();
    // The same program started in the loop above, so the unknown user is the only reason left for
    // the refusal.
    EXPECT_FALSE(TryStartLauncher(program.c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker, 200), "<none>");
    unsetenv("PKEXEC_UID");
    suite_test::RemoveTree(shared);
}

TEST_F(LauncherStartTest, OrganizationIsCutToTheBuffer) {
    std::string b = SignedBundle("Launcher.app", vendor_);
    // Room for seven characters and the closing NUL, which leaves "Vantrel". The call still
    // succeeds: a cut name is not an error, so a caller that compares names needs a buffer large
    // enough for the whole one.
    char buffer[8];
    ASSERT_TRUE(GetSignerOrganization(b.c_str(), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "Vantrel");
    char full[512];
    ASSERT_TRUE(GetSignerOrganization(b.c_str(), full, sizeof full));
    EXPECT_STREQ(full, "Vantrell Entertainment, Inc.");
    // Without a signature there is no signer to name, so the call returns false instead of an
    // empty name.
    EXPECT_FALSE(GetSignerOrganization(signing_test::MakeLauncherBundle(folder_, "Unsigned.app").c_str(), full, 512));
}

// The trust-result method is chosen once per process, so each system version
// gets a test (a process) of its own.
TEST_F(LauncherStartTest, OnSystem10_6APrintableStringOrganizationIsRejected) {
    // Set before the first check in this process, because the method chosen then stays for the
    // rest of it.
    setenv("MACPLATFORM_SYSTEM_VERSION", "10.6", 1);
    std::string printable = SignedBundle("Printable.app", pki_->Leaf("printable", {.printableOrganization = true}));
    std::string marker = NextMarker();
    char organization[512];
    EXPECT_FALSE(GetSignerOrganization(printable.c_str(), organization, sizeof organization));
    EXPECT_FALSE(TryStartLauncher(printable.c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker, 200), "<none>");
    // Only the first attribute of each name counts in the subject walk.
    std::string beside = SignedBundle("Beside.app", pki_->Leaf("beside", {.organizationBesideCommonName = true}));
    EXPECT_FALSE(GetSignerOrganization(beside.c_str(), organization, sizeof organization));
    // A UTF8String organization passes the stored-result method and the subject walk.
    marker = NextMarker();
    // The counterpart to the refusals above: same system version and same organization, so the
    // kind of string and its place in the subject made the difference.
    EXPECT_TRUE(TryStartLauncher(SignedBundle("Utf8.app", vendor_).c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker), "started\n");
}

TEST_F(LauncherStartTest, OnSystem10_15APrintableStringOrganizationIsAccepted) {
    // The same two certificates as in the 10.6 test, with the opposite result, because the later
    // version reads the organization another way.
    setenv("MACPLATFORM_SYSTEM_VERSION", "10.15", 1);
    std::string printable = SignedBundle("Printable.app", pki_->Leaf("printable", {.printableOrganization = true}));
    std::string marker = NextMarker();
    EXPECT_TRUE(TryStartLauncher(printable.c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker), "started\n");
    // The certificate's values list every attribute, wherever it stands.
    std::string beside = SignedBundle("Beside.app", pki_->Leaf("beside", {.organizationBesideCommonName = true}));
    char organization[512];
    ASSERT_TRUE(GetSignerOrganization(beside.c_str(), organization, sizeof organization));
    EXPECT_STREQ(organization, "Vantrell Entertainment, Inc.");
}

TEST_F(LauncherStartTest, TheNameDecidesBundleOrProgram) {
    struct Case {
        const char* name;
        bool folder;   // a bundle folder, else a bare program file
        bool started;
    } cases[] = {
        {"Capitals.APP", true, true},
        {"a.b.app", true, true},
        {"a.app.bak", true, false},  // a folder taken as a program cannot be spawned
        {"b.app.bak", false, true},
        {"NoDotAtAll", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder_ + "/" + c.name;
        if (c.folder) {
            signing_test::MakeLauncherBundle(folder_, c.name);
        } else {
            signing_test::MakeBareLauncher(path);
        }
        // Signed in every case, even the folder that cannot be started, so a missing signature
        // cannot be the reason for a refusal.
        ASSERT_TRUE(signing_test::Sign(path, vendor_));
        std::string marker = NextMarker();
        // Calls the start alone, without IsVendorSigned before it, so the result depends on how
        // the name is read.
        EXPECT_EQ(LaunchPath(path.c_str(), c.folder ? "arg" : nullptr), c.started);
        // Bundles get the argument through the open tool, so it shows in their marker; bare
        // programs are started without one.
        EXPECT_EQ(WaitForMarker(marker, c.started ? 5000 : 200),
                  c.started ? (c.folder ? "started\narg\n" : "started\n") : "<none>");
    }
}

TEST_F(LauncherStartTest, ABundleChangedAfterTheCheckIsNotStarted) {
    std::string b = SignedBundle("Launcher.app", vendor_);
    ASSERT_TRUE(IsVendorSigned(b.c_str()));
    // Swapped between the check and the start: the open tool checks the
    // file it is about to start and refuses.
    std::string exe = signing_test::BundleExecutable(b);
    std::string bytes = suite_test::ReadFile(exe);
    bytes[400] ^= 1;
    // The changed copy is written beside the executable and renamed over it, so the path switches
    // in one step from the checked file to another one.
    suite_test::WriteFile(exe + ".swap", bytes);
    fs::rename(exe + ".swap", exe);
    std::string marker = NextMarker();
    // The earlier IsVendorSigned succeeded, so this refusal comes from the second check, made at
    // the start itself.
    EXPECT_FALSE(LaunchPath(b.c_str(), nullptr));
    EXPECT_EQ(WaitForMarker(marker, 300), "<none>");
}

// Counts the closes of one file of a folder and renames `replacement` onto
// it right after the close numbered `swapAt` (0: never).
class SwapAfterClose {
public:
    // Watches the folder and not the file, so events carry a name and go on after the file is
    // replaced. IN_CLOSE_NOWRITE reports descriptors that were not open for writing, as when a
    // check has read the file. The watch is in place before the thread starts, and the kernel
    // queues events, so closes after the constructor are not missed.
    SwapAfterClose(const std::string& folder, const std::string& name, int swapAt, const std::string& replacement)
        : fd_(inotify_init1(IN_CLOEXEC)) {
        inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE);
        // Gives the destructor a way to wake the thread, which otherwise sleeps in select without
        // a time limit.
        pipe(stop_);
        // The strings are captured by copy, because the constructor's reference parameters may be
        // gone while the thread still runs.
        watcher_ = std::thread([=, this] {
            alignas(inotify_event) char buffer[4096];
            while (true) {
                // Filled anew on each round, because select overwrites the set with the
                // descriptors that are ready.
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(fd_, &readable);
                FD_SET(stop_[0], &readable);
                // The first argument is the highest descriptor plus one. A stop request wins over
                // waiting events, so closes not yet read are dropped when the object goes.
                if (select(std::max(fd_, stop_[0]) + 1, &readable, nullptr, nullptr, nullptr) <= 0 ||
                    FD_ISSET(stop_[0], &readable)) {
                    return;
                }
                ssize_t got = read(fd_, buffer, sizeof buffer);
                // One read can return several events of different lengths. On an error or an empty
                // read, got is not positive and the loop does nothing.
                for (char* p = buffer; got > 0 && p < buffer + got;) {
                    auto* event = reinterpret_cast<inotify_event*>(p);
                    // Events of the folder itself have no name and a len of 0. The count rises
                    // only when the name matches, and before the comparison: with swapAt 3 the
                    // third close triggers the swap, and 0 never matches because the first value
                    // compared is 1.
                    if (event->len > 0 && name == event->name && ++closes_ == swapAt) {
                        // Moves the replacement away from its old path, so both must be on one
                        // file system and the swap can happen once.
                        rename(replacement.c_str(), (folder + "/" + name).c_str());
                    }
                    // The name follows the fixed header, and len includes its padding, so the sum
                    // leads to the next event.
                    p += sizeof(inotify_event) + event->len;
                }
            }
        });
    }
    ~SwapAfterClose() {
        (void)!write(stop_[1], "x", 1);
        // The join comes before the closes, because the thread uses these descriptors until it
        // ends; destroying a thread that was not joined would also end the program.
        watcher_.join();
        close(stop_[0]);
        close(stop_[1]);
        close(fd_);
    }
    int Closes() const { return closes_; }

private:
    int fd_;
    int stop_[2];
    // Atomic because the thread counts while the test reads. Its initializer runs before the
    // constructor's body, so it is zero by the time the thread starts.
    std::atomic<int> closes_{0};
    std::thread watcher_;
};

// Works in two passes: the first counts how often a check closes the file, the second puts another
// program in its place at exactly that close. The genuine launcher must still run, so the start
// has to use what was checked and not open the path again.
TEST_F(LauncherStartTest, ABareProgramSwappedAfterItsCheckIsNotStarted) {
    std::string folder = folder_ + "/swap";
    std::string program = folder + "/Grimward III Launcher";
    signing_test::MakeBareLauncher(program);
    ASSERT_TRUE(signing_test::Sign(program, vendor_));
    std::string impostorMarker = folder_ + "/impostor-started";
    std::string impostor = folder_ + "/impostor";
    // Writes to a marker of its own, so a start of the wrong program is told apart from a start of
    // the genuine one.
    suite_test::WriteFile(impostor, "#!/bin/sh\necho started > '" + impostorMarker + "'\n");
    chmod(impostor.c_str(), 0755);
    // How many times a check closes the file, so that the swap lands just
    // after the check has read it for the last time.
    int closesOfACheck = 0;
    {
        SwapAfterClose counter(folder, "Grimward III Launcher", 0, "");
        ASSERT_TRUE(IsVendorSigned(program.c_str()));
        // Events reach the counting thread a little after the closes, so it gets time to catch up
        // before the number is read.
        usleep(100000);
        closesOfACheck = counter.Closes();
    }
    // A count of 0 would tell the swapper never to swap, and the rest of the test would pass
    // without testing anything.
    ASSERT_GT(closesOfACheck, 0);
    std::string marker = NextMarker();
    {
        SwapAfterClose swapper(folder, "Grimward III Launcher", closesOfACheck, impostor);
        EXPECT_TRUE(TryStartLauncher(program.c_str(), nullptr));
        EXPECT_EQ(WaitForMarker(marker), "started\n") << "the genuine launcher, as checked";
    }
    // Asked after the swapper is gone, so the file under the launcher's name can no longer change.
    // The genuine marker alone would not show that the other program stayed unused.
    EXPECT_EQ(WaitForMarker(impostorMarker, 300), "<none>") << "the file swapped in after the check";
}

}  // namespace
