// The two locale readers against archives made by the kvx tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "prepatch/LocaleCarryOver.h"
#include "tests/prepatch/PrepatchTestSupport.h"

namespace {

using prepatch_test::FreshFolder;
using prepatch_test::MakeArchive;

// One row per config text. The expected code is a std::string rather than a C string because a
// short code begins with zero bytes, which would end a C string early. Rows with a false result
// leave it empty, and it is not compared.
struct ConfigCase {
    const char* name;
    std::string config;
    bool result;
    std::string code;  // the four bytes written after a successful read
};

// A code is treated as a number whose highest byte is written first. So 1701729619, which is
// 0x656E5553, comes out as "enUS", and 'ab' comes out as two zero bytes followed by "ab".
TEST(ReadConfigLocale, ReadsTheLangIdCode) {
    const ConfigCase cases[] = {
        {"quoted code", "[QuellorNet]\r\nLANGID='deDE'\r\n", true, "deDE"},
        {"other sections around it", "[Video]\nLANGID='frFR'\n[QuellorNet]\nServer=eu\nLANGID='koKR'\n[Audio]\n",
         true, "koKR"},
        {"short code packs into the low bytes", "[QuellorNet]\nLANGID='ab'\n", true, std::string("\0\0ab", 4)},
        {"numeric value", "[QuellorNet]\nLANGID=1701729619\n", true, "enUS"},
        {"key in another section", "[Other]\nLANGID='deDE'\n", false, ""},
        {"no section at all", "LANGID='deDE'\n", false, ""},
        {"section without the key", "[QuellorNet]\nServer=eu\n", false, ""},
        {"empty file", "", false, ""},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = FreshFolder("apps") + "/Grim3.kvx";
        MakeArchive(archive, {{"config.txt", c.config}});
        char out[260];
        // Filling the buffer with a nonzero byte means the zero checked at out[4] must have been
        // written by the reader.
        std::memset(out, 'x', sizeof out);
        // A mismatch here ends the whole test, so later rows do not run.
        ASSERT_EQ(ReadConfigLocale(archive.c_str(), "config.txt", out, sizeof out), c.result);
        if (c.result) {
            // The length is given explicitly so that leading zero bytes are compared too.
            EXPECT_EQ(std::string(out, 4), c.code);
            EXPECT_EQ(out[4], '\0');
        }
    }
}

// A false result does not always mean an untouched buffer: when the archive opens but lacks the
// entry, "enUS" is still written.
TEST(ReadConfigLocale, MissingFileInTheArchiveLeavesTheDefaultCode) {
    std::string archive = FreshFolder("apps") + "/Grim3.kvx";
    MakeArchive(archive, {{"other.txt", "[QuellorNet]\nLANGID='deDE'\n"}});
    char out[8] = {};
    EXPECT_FALSE(ReadConfigLocale(archive.c_str(), "config.txt", out, sizeof out));
    EXPECT_STREQ(out, "enUS");
}

struct IndexCase {
    const char* name;
    std::string bytes;
    bool result;
    const char* code;
};

// The rows sit on both sides of the table's end: 13 has a code, 14 has none. Index 0 is built with
// an explicit length, since a plain "\0" literal would make an empty string.
TEST(ReadLocaleIndexFile, MapsTheFirstByteThroughTheCodeTable) {
    const IndexCase cases[] = {
        {"index 0", std::string(1, '\0'), true, "enUS"},
        {"index 2", "\x02", true, "deDE"},
        {"index 13 is the seven-letter code", "\x0d", true, "Unknown"},
        {"only the first byte counts", "\x0b\x02\x03", true, "ruRU"},
        {"index 14 has no code", "\x0e", false, nullptr},
        {"index 255 has no code", "\xff", false, nullptr},
        {"empty file", "", false, nullptr},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = FreshFolder("apps") + "/a2data.kvx";
        MakeArchive(archive, {{"data\\local\\use", c.bytes}});
        char out[260] = "untouched";
        ASSERT_EQ(ReadLocaleIndexFile(archive.c_str(), "data\\local\\use", out, sizeof out), c.result);
        // The null code of a failing row is never compared; the buffer must keep its starting text
        // instead.
        EXPECT_STREQ(out, c.result ? c.code : "untouched");
    }
}

TEST(LocaleReaders, RefuseBadArgumentsAndBadArchives) {
    std::string folder = FreshFolder("apps");
    std::string garbage = folder + "/garbage.kvx";
    suite_test::WriteFile(garbage, std::string(4096, '\x5a'));
    std::string truncated = folder + "/truncated.kvx";
    std::string wholePath = folder + "/whole.kvx";
    // Both entries are present and valid, so a refusal with this archive can only come from the
    // bad argument.
    MakeArchive(wholePath, {{"config.txt", "[QuellorNet]\nLANGID='deDE'\n"},
                                        {"data\\local\\use", "\x02"}});
    std::string whole = suite_test::ReadFile(wholePath);
    suite_test::WriteFile(truncated, whole.substr(0, 16));

    struct Case {
        const char* name;
        const char* archive;
        // The size passed to the readers, separate from the real 260-byte buffer. Four is one
        // short of a four-letter code plus its terminator.
        uint32_t size;
    };
    const Case cases[] = {
        {"missing archive", "/no/such/archive.kvx", 260},
        {"not an archive", garbage.c_str(), 260},
        {"cut after 16 bytes", truncated.c_str(), 260},
        {"null archive path", nullptr, 260},
        {"buffer below five bytes", wholePath.c_str(), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[260] = "untouched";
        EXPECT_FALSE(ReadConfigLocale(c.archive, "config.txt", out, c.size));
        EXPECT_FALSE(ReadLocaleIndexFile(c.archive, "data\\local\\use", out, c.size));
        EXPECT_STREQ(out, "untouched");
    }
    char out[260] = "untouched";
    EXPECT_FALSE(ReadConfigLocale(wholePath.c_str(), nullptr, out, sizeof out));
    EXPECT_FALSE(ReadLocaleIndexFile(wholePath.c_str(), "data\\local\\use", nullptr, 260));
    EXPECT_FALSE(ReadNoLocale(wholePath.c_str(), nullptr, out, sizeof out));
    EXPECT_STREQ(out, "untouched");
}

}  // namespace
