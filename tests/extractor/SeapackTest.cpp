#include <gtest/gtest.h>

#include <string>

#include "extractor/macho_utils.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

namespace {

class Seapack : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = seatest::MakeBundle(sandbox_.Path("src"), "Tool");
        seatest::SetBundleUuid(bundle_, 0x5C);
    }
    suite_test::RunResult Pack(std::vector<std::string> args) {
        args.insert(args.begin(), SEAPACK);
        return suite_test::Run(args);
    }
    std::string Uuid(const std::string& path) {
        uint8_t uuid[16];
        return get_uuid_executable(path.c_str(), uuid) ? std::string(reinterpret_cast<char*>(uuid), 16) : "";
    }
    suite_test::Sandbox sandbox_;
    std::string bundle_;
};

TEST_F(Seapack, ShowsWhatItPacked) {
    std::string out = sandbox_.Path("out/tool-extractor");
    suite_test::MakeDirs(sandbox_.Path("out"));
    auto packed = Pack({"--bundle", bundle_, "--keep-existing", "--cache-folder", "--request-admin", "--extractor",
                        EXTRACTOR, "-o", out});
    ASSERT_EQ(0, packed.status) << packed.err;
    auto shown = Pack({"--show", out});
    ASSERT_EQ(0, shown.status) << shown.err;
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
    EXPECT_EQ(16u, Uuid(out).size());
    EXPECT_NE(Uuid(out), Uuid(again));
    EXPECT_NE(Uuid(out), Uuid(EXTRACTOR));
}

TEST_F(Seapack, RefusesWhatCannotBePacked) {
    std::string out = sandbox_.Path("out");
    std::string no_uuid = seatest::MakeBundle(sandbox_.Path("src"), "Plain");
    suite_test::WriteFile(no_uuid + "/Contents/MacOS/seatest_app", "#!/bin/sh\n");
    suite_test::WriteFile(sandbox_.Path("not.zip"), "no zip");
    const std::vector<std::string> refused[] = {
        {"--bundle", no_uuid, "--extractor", EXTRACTOR, "-o", out},
        {"--bundle", sandbox_.Path("src/Missing.app"), "--extractor", EXTRACTOR, "-o", out},
        {"--bundle", bundle_, "--zip", sandbox_.Path("not.zip"), "--extractor", EXTRACTOR, "-o", out},
        {"--bundle", bundle_, "--extractor", sandbox_.Path("not.zip"), "-o", out},
        {"--bundle", bundle_, "--extractor", EXTRACTOR, "-o", sandbox_.Path("no/such/folder/out")},
    };
    for (const auto& args : refused) {
        auto result = Pack(args);
        EXPECT_EQ(1, result.status) << args[1];
        EXPECT_EQ(0u, result.err.rfind("seapack: ", 0)) << result.err;
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
        EXPECT_FALSE(seatest::Exists(out)) << args[1];
    }
    EXPECT_EQ(2, Pack({"--bundle", bundle_}).status);
    EXPECT_EQ(2, Pack({"--frobnicate"}).status);
    EXPECT_EQ(1, Pack({"--show", sandbox_.Path("not.zip")}).status);

    // A packed extractor does not take a second payload.
    std::string packed = sandbox_.Path("packed");
    ASSERT_EQ(0, Pack({"--bundle", bundle_, "--extractor", EXTRACTOR, "-o", packed}).status);
    EXPECT_EQ(1, Pack({"--bundle", bundle_, "--extractor", packed, "-o", out}).status);
    EXPECT_FALSE(seatest::Exists(out));
}

}  // namespace
