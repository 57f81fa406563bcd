/*
 * Runs the seapack program as a separate process and judges it by exit status, output and the
 * files it leaves. SetUp makes a bundle with a known UUID, Pack runs the program with given
 * arguments, and most tests pack that bundle and then inspect the result with --show or --check.
 * The refusal tests also look at the form of the message and at what is left on disk.
 * ChecksAnInstallerAndNamesWhatFailed damages copies of a finished installer at offsets found
 * through LoaderFindFileSection.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "extractor/extraction_options.h"
#include "extractor/macho_utils.h"
#include "platform/loader/Loader.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

namespace {

class Seapack : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = seatest::MakeBundle(sandbox_.Path("src"), "Tool");
        // All 16 bytes become 0x5C, which is the repeated 5C that --show is expected to print.
        seatest::SetBundleUuid(bundle_, 0x5C);
    }
    suite_test::RunResult Pack(std::vector<std::string> args) {
        // The program's path goes first, so tests list just its arguments.
        args.insert(args.begin(), SEAPACK);
        return suite_test::Run(args);
    }
    std::string Uuid(const std::string& path) {
        uint8_t uuid[16];
        // The length is given because a UUID may contain zero bytes. An empty string stands for a
        // file without a UUID.
        return get_uuid_executable(path.c_str(), uuid) ? std::string(reinterpret_cast<char*>(uuid), 16) : "";
    }
    suite_test::Sandbox sandbox_;
    std::string bundle_;
};

TEST_F(Seapack, ShowsWhatItPacked) {
    std::string out = sandbox_.Path("out/tool-extractor");
    // seapack does not create missing folders for its output, as the "no/such/folder" case below
    // shows.
    suite_test::MakeDirs(sandbox_.Path("out"));
    auto packed = Pack({"--bundle", bundle_, "--keep-existing", "--cache-folder", "--request-admin", "--extractor",
                        EXTRACTOR, "-o", out});
    ASSERT_EQ(0, packed.status) << packed.err;
    auto shown = Pack({"--show", out});
    ASSERT_EQ(0, shown.status) << shown.err;
    // --keep-existing shows as replace_existing: no, and --cache-folder as
    // extract_beside_executable: no. remove_executable and launch are yes without an option that
    // asks for them. The three entries are the bundle's files; its folders are not counted.
    for (const char* line : {"  version: 1\n", "  bundle uuid: 5C5C5C5C-5C5C-5C5C-5C5C-5C5C5C5C5C5C\n",
                             "  name: Tool\n", "  extract_beside_executable: no\n", "  remove_executable: yes\n",
                             "  replace_existing: no\n", "  launch: yes\n", "  request_admin: yes\n",
                             "archive: ", " 3 entries\n", "  Tool.app/Contents/Info.plist\n",
                             "  Tool.app/Contents/MacOS/seatest_app\n", "  Tool.app/Contents/Resources/readme.txt\n"})
        EXPECT_NE(std::string::npos, shown.out.find(line)) << line << "\n" << shown.out;

    // Every result gets a UUID of its own. The bundle path is written as a
    // shell completes a folder, with a trailing "/".
    std::string again = sandbox_.Path("out/again");
    auto repacked = Pack({"--bundle", bundle_ + "/", "--extractor", EXTRACTOR, "-o", again});
    ASSERT_EQ(0, repacked.status) << repacked.err;
    shown = Pack({"--show", again});
    for (const char* line : {"  name: Tool\n", "  Tool.app/Contents/MacOS/seatest_app\n"})
        EXPECT_NE(std::string::npos, shown.out.find(line)) << line << "\n" << shown.out;
    // A missing UUID would be an empty string and differ from any real one, so the length is
    // checked before the comparisons.
    EXPECT_EQ(16u, Uuid(out).size());
    EXPECT_NE(Uuid(out), Uuid(again));
    EXPECT_NE(Uuid(out), Uuid(EXTRACTOR));
}

TEST_F(Seapack, RefusesWhatCannotBePacked) {
    std::string out = sandbox_.Path("out");
    std::string no_uuid = seatest::MakeBundle(sandbox_.Path("src"), "Plain");
    // Replacing the program with a script leaves a complete bundle whose executable has no build
    // ID.
    suite_test::WriteFile(no_uuid + "/Contents/MacOS/seatest_app", "#!/bin/sh\n");
    std::string no_info = seatest::MakeBundle(sandbox_.Path("src"), "NoInfo");
    unlink((no_info + "/Contents/Info.plist").c_str());
    std::string leaking = seatest::MakeBundle(sandbox_.Path("src"), "Leaking");
    suite_test::WriteFile(sandbox_.Path("secret"), "not for the bundle");
    // The link's target is an absolute path outside the bundle, so packing it would carry a
    // foreign file along.
    ASSERT_EQ(0, symlink(sandbox_.Path("secret").c_str(), (leaking + "/Contents/Resources/link").c_str()));
    std::string linked = seatest::MakeBundle(sandbox_.Path("src"), "Linked");
    // This link stays inside the bundle, since it leads from Contents/Resources to Contents/MacOS,
    // and is refused because its target is a folder.
    ASSERT_EQ(0, symlink("../MacOS", (linked + "/Contents/Resources/folder").c_str()));
    suite_test::WriteFile(sandbox_.Path("not.zip"), "no zip");
    suite_test::WriteFile(sandbox_.Path("File.app"), "a file");
    // Status 2 stands for input or arguments that are refused, and 1 for an output that cannot be
    // written. The output path is listed in each case so that the loop can check that nothing was
    // created there.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* names;  // in the message
        std::string output;
    } cases[] = {
        {{"--bundle", no_uuid, "--extractor", EXTRACTOR, "-o", out}, 2, "16-byte build ID", out},
        {{"--bundle", no_info, "--extractor", EXTRACTOR, "-o", out}, 2, "no Contents/Info.plist", out},
        {{"--bundle", leaking, "--extractor", EXTRACTOR, "-o", out}, 2, "points outside the bundle", out},
        {{"--bundle", linked, "--extractor", EXTRACTOR, "-o", out}, 2, "link to a folder", out},
        {{"--bundle", bundle_, "--extractor", EXTRACTOR, "-o", bundle_ + "/Contents/x"}, 2, "inside the bundle",
         bundle_ + "/Contents/x"},
        {{"--bundle", sandbox_.Path("src/Missing.app"), "--extractor", EXTRACTOR, "-o", out}, 2, "Missing.app: No such file or directory", out},
        {{"--bundle", sandbox_.Path("File.app"), "--extractor", EXTRACTOR, "-o", out}, 2, "File.app: not a bundle folder", out},
        {{"--bundle", bundle_, "--zip", sandbox_.Path("not.zip"), "--extractor", EXTRACTOR, "-o", out}, 2,
         "not a readable zip", out},
        {{"--bundle", bundle_, "--extractor", sandbox_.Path("not.zip"), "-o", out}, 2, "build ID", out},
        {{"--bundle", bundle_, "--extractor", EXTRACTOR, "-o", sandbox_.Path("no/such/folder/out")}, 1, "cannot write",
         sandbox_.Path("no/such/folder/out")},
    };
    for (const Case& c : cases) {
        auto result = Pack(c.args);
        EXPECT_EQ(c.status, result.status) << c.names << ": " << result.err;
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(0u, result.err.rfind("seapack: ", 0)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(c.names)) << result.err;
        // Exactly one newline means that the whole message is a single line.
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
        EXPECT_FALSE(seatest::Exists(c.output)) << c.names;
    }
    // Nothing of the work is left beside the output either.
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.Path("")))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".seapack")) << entry.path();
    // A bundle without the other arguments and an unknown option count as wrong usage, while
    // --show of an unsuitable file gives 1.
    EXPECT_EQ(2, Pack({"--bundle", bundle_}).status);
    EXPECT_EQ(2, Pack({"--frobnicate"}).status);
    EXPECT_EQ(1, Pack({"--show", sandbox_.Path("not.zip")}).status);

    // A packed extractor does not take a second payload.
    std::string packed = sandbox_.Path("packed");
    ASSERT_EQ(0, Pack({"--bundle", bundle_, "--extractor", EXTRACTOR, "-o", packed}).status);
    EXPECT_EQ(2, Pack({"--bundle", bundle_, "--extractor", packed, "-o", out}).status);
    // No run in this test that was given this path may have created it, the last one included.
    EXPECT_FALSE(seatest::Exists(out));
}

// An extractor path that begins with "-" is a file, not an option of the
// tools seapack runs; --help and --version answer and never fail.
TEST_F(Seapack, DashPathsAndInfoOptions) {
    suite_test::MakeDirs(sandbox_.Path("work"));
    // A copy is needed because the name has to begin with "-".
    suite_test::WriteFile(sandbox_.Path("work/-extractor"), suite_test::ReadFile(EXTRACTOR));
    // env changes the folder first, so that both names can be given without a path. With a full
    // path in front, the "-" would no longer lead the argument.
    auto packed = suite_test::Run({"/usr/bin/env", "-C", sandbox_.Path("work"), SEAPACK, "--quiet", "--bundle",
                                   bundle_, "--extractor", "-extractor", "-o", "-packed"});
    ASSERT_EQ(0, packed.status) << packed.err;
    // --quiet leaves nothing on standard error after a success.
    EXPECT_EQ("", packed.err);
    auto shown = Pack({"--show", sandbox_.Path("work/-packed")});
    EXPECT_NE(std::string::npos, shown.out.find("  Tool.app/Contents/MacOS/seatest_app\n")) << shown.out;

    auto version = Pack({"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(0u, version.out.rfind("seapack ", 0)) << version.out;
    auto help = Pack({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.rfind("usage: seapack", 0)) << help.out;
}

// --check reads every part of an installer and names the one that failed;
// --show and --check of a file that is no installer say so.
TEST_F(Seapack, ChecksAnInstallerAndNamesWhatFailed) {
    std::string installer = sandbox_.Path("installer");
    ASSERT_EQ(0, Pack({"--bundle", bundle_, "--extractor", EXTRACTOR, "-o", installer}).status);
    // The whole installer is kept in memory, both to read the zip header from it and to derive the
    // damaged copies.
    std::string image = suite_test::ReadFile(installer);
    uint64_t optionsAt = 0, optionsSize = 0, dataAt = 0, dataSize = 0;
    // Both calls return positions within the file, so they can be used directly as indexes into
    // image.
    ASSERT_TRUE(LoaderFindFileSection(installer.c_str(), ARCHIVE_SEGMENT, ARCHIVE_OPTIONS_SECTION, &optionsAt, &optionsSize));
    // The payload is a zip. Its local header has the name's length at offset 26 and the extra
    // field's length at 28, low byte first. With lengths 28 and 0, the first data byte would be at
    // dataAt + 30 + 28 = dataAt + 58. The uint8_t casts keep a byte above 127 from counting as
    // negative.
    ASSERT_TRUE(LoaderFindFileSection(installer.c_str(), ARCHIVE_SEGMENT, ARCHIVE_DATA_SECTION, &dataAt, &dataSize));
    auto spoiled = [&](const std::string& name, uint64_t at) {
        // Each copy starts from the intact image, so it has exactly one damaged byte.
        std::string bytes = image;
        // XOR with a nonzero value changes the byte whatever it was. At optionsAt it meets the low
        // byte of the version, and 1 becomes 0x5B, hence the expected complaint about the version.
        bytes[at] = char(bytes[at] ^ 0x5A);
        suite_test::WriteFile(sandbox_.Path(name), bytes);
        return sandbox_.Path(name);
    };
    // The first entry's data begins after its 30-byte local header and name.
    const uint64_t firstData = dataAt + 30 + uint8_t(image[dataAt + 26]) + 256 * uint8_t(image[dataAt + 27]) +
                               uint8_t(image[dataAt + 28]) + 256 * uint8_t(image[dataAt + 29]);
    // An empty out or err is found in any text, so it leaves that stream unchecked. The options
    // and payload cases use different offsets so that each failure is reported under its own part.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // in the standard output
        const char* err;  // in the standard error
    } cases[] = {
        {{"--check", installer}, 0, "payload:       ok (3 entries, each CRC-32 checked)\nsignature:     ok (not signed)\n", ""},
        {{"--check", spoiled("options", optionsAt)}, 1, "options record: FAILED: Invalid extraction options version",
         "the options record failed the check"},
        {{"--check", spoiled("payload", firstData + 2)}, 1, "payload:       FAILED: Tool.app/", "the payload failed the check"},
        {{"--check", EXTRACTOR}, 1, "", "not an installer (it carries no payload)\n"},
        {{"--show", EXTRACTOR}, 1, "", "not an installer (it carries no payload)\n"},
        {{"--show", sandbox_.Path("missing")}, 1, "", "missing: No such file or directory\n"},
        {{"--check", sandbox_.Path("")}, 1, "", ": not a regular file\n"},
    };
    for (const Case& c : cases) {
        auto r = Pack(c.args);
        EXPECT_EQ(c.status, r.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.args.back() << ": " << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << c.args.back() << ": " << r.err;
        // A success may print nothing on standard error, and a failure at most one line.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(Seapack, CarriesTheVendorsTrustAnchors) {
    const std::string anchors = sandbox_.Path("vendor-ca.pem"), notPem = sandbox_.Path("not.pem");
    // The text between the markers is no complete certificate, so packing is expected to go by the
    // PEM form and not to decode it.
    suite_test::WriteFile(anchors, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    suite_test::WriteFile(notPem, "no certificate here\n");
    std::string out = sandbox_.Path("tool-extractor");
    auto packed = Pack({"--bundle", bundle_, "--trust-anchors", anchors, "--extractor", EXTRACTOR, "-o", out});
    ASSERT_EQ(0, packed.status) << packed.err;
    auto shown = Pack({"--show", out});
    // The anchors add one entry to the bundle's three. They are stored under a fixed name,
    // whatever the source file was called.
    EXPECT_NE(std::string::npos, shown.out.find(" 4 entries\n")) << shown.out;
    EXPECT_NE(std::string::npos, shown.out.find("  Tool.app/Contents/Resources/TrustAnchors.pem\n")) << shown.out;
    auto refused = Pack({"--bundle", bundle_, "--trust-anchors", notPem, "--extractor", EXTRACTOR, "-o", out + "2"});
    EXPECT_EQ(2, refused.status);
    // The message is compared in full, including the path at fault and the closing newline.
    EXPECT_EQ("seapack: " + notPem + ": no PEM certificate in the trust anchors\n", refused.err);
    EXPECT_FALSE(std::filesystem::exists(out + "2"));
}

}  // namespace

namespace {

TEST_F(Seapack, CarriesRevocationLists) {
    const std::string list = sandbox_.Path("vendor-ca.crl"), notList = sandbox_.Path("not.crl");
    suite_test::WriteFile(list, "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n");
    suite_test::WriteFile(notList, "no list here\n");
    std::string out = sandbox_.Path("tool-extractor");
    // The option is given in both spellings, with a space and with "=", and naming the same list
    // twice is no error.
    auto packed = Pack({"--bundle", bundle_, "--crl", list, "--crl=" + list, "--extractor", EXTRACTOR, "-o", out});
    ASSERT_EQ(0, packed.status) << packed.err;
    auto shown = Pack({"--show", out});
    // Unlike the trust anchors, a list keeps its own file name inside its folder.
    EXPECT_NE(std::string::npos, shown.out.find("  Tool.app/Contents/Resources/RevocationLists/vendor-ca.crl\n"))
        << shown.out;
    auto refused = Pack({"--bundle", bundle_, "--crl", notList, "--extractor", EXTRACTOR, "-o", out + "2"});
    EXPECT_EQ(2, refused.status);
    EXPECT_EQ("seapack: " + notList + ": not a revocation list\n", refused.err);
    // A refused list must leave no output behind.
    EXPECT_FALSE(std::filesystem::exists(out + "2"));
}

}  // namespace
