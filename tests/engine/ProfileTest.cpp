/*
 * Feeds configuration texts to the profile functions and checks what lookups give back: how lines
 * split into sections, keys and value lists, how values read as integers, which calls fail, and
 * how the hash tables hold up under huge or colliding input. Tests on the fixture share one
 * profile that is created before the test and released after it. Parsing adds to what a profile
 * already holds, so texts parsed in one test accumulate, and the table-driven tests make a new
 * profile for each case. The last test uses no fixture, because it creates and releases its
 * profiles between engine startup and shutdown.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Engine/Source/Base/Engine.h"
#include "Engine/Source/Services/Profile.h"
#include "Engine/Source/Services/ProfileObject.h"
#include "runtime/Error.h"

namespace {

class Profile : public ::testing::Test {
protected:
    void SetUp() override { profile_ = ProfileCreate(); }
    // ObjectRelease gives null when the last reference goes and the object itself while others
    // remain, so this also fails a test that leaves a reference behind.
    void TearDown() override { EXPECT_EQ(ObjectRelease(profile_), nullptr); }

    // ASSERT_TRUE returns from this helper alone: a failed parse is recorded, but the calling test
    // goes on.
    void Parse(const std::string& text) {
        ASSERT_TRUE(ProfileParseText(profile_, text.data(), static_cast<DWORD>(text.size())));
    }
    // Reads indexes from 0 up until the null that ends the list. An empty value is a non-null ""
    // and does not stop the walk.
    std::vector<std::string> Values(const char* section, const char* key) {
        std::vector<std::string> out;
        for (DWORD i = 0; const char* v = ProfileGetString(profile_, section, key, i); ++i) out.push_back(v);
        return out;
    }
    const char* Get(const char* section, const char* key, DWORD index = 0) {
        return ProfileGetString(profile_, section, key, index);
    }

    HPROFILE profile_ = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(Profile, LocaleCodeInAnyLetterCase) {
    Parse("[QuellorNet]\r\nLANGID='enUS'\r\n");
    const char* names[][2] = {{"QuellorNet", "LANGID"}, {"quellornet", "langid"}, {"QUELLORNET", "LangId"}};
    for (auto& n : names) {
        int32_t code = -1;
        EXPECT_TRUE(ProfileReadInt(profile_, n[0], n[1], &code, 0)) << n[0] << " " << n[1];
        // The first character lands in the highest byte: 'e' is 0x65, 'n' 0x6E, 'U' 0x55 and 'S'
        // 0x53.
        EXPECT_EQ(static_cast<uint32_t>(code), 0x656E5553u);
    }
}

TEST_F(Profile, BlanksAroundTheEqualsSignBelongToKeyAndValue) {
    Parse("[QuellorNet]\nLANGID = 'enUS'\n");
    EXPECT_EQ(Get("QuellorNet", "LANGID"), nullptr);
    ASSERT_NE(Get("QuellorNet", "LANGID "), nullptr);
    EXPECT_STREQ(Get("QuellorNet", "LANGID "), " 'enUS'");
    int32_t code = -1;
    // The value begins with a blank, not a quote, so it is read as a number. It has no digits and
    // gives 0, yet the call succeeds because the value exists.
    EXPECT_TRUE(ProfileReadInt(profile_, "QuellorNet", "LANGID ", &code, 0));
    EXPECT_EQ(code, 0);
}

TEST_F(Profile, ByteOrderMarkIsSkipped) {
    // If the three bytes stayed, the line would not begin with "[" and k would belong to no
    // section.
    Parse("\xEF\xBB\xBF[S]\nk=v\n");
    EXPECT_STREQ(Get("S", "k"), "v");
}

TEST_F(Profile, KeysOutsideACompleteSectionAreIgnored) {
    Parse("early=1\n[First]\na=1\n[Broken\nb=2\n[Second]x\nc=3\n");
    EXPECT_EQ(Get("", "early"), nullptr);
    EXPECT_STREQ(Get("First", "a"), "1");
    EXPECT_STREQ(Get("First", "b"), "2");  // the unterminated header left First current
    EXPECT_EQ(Get("Broken", "b"), nullptr);
    EXPECT_STREQ(Get("Second", "c"), "3");  // text after "]" is ignored
}

// Quotes protect commas and are removed, and text after a closing quote starts a value of its own,
// so "q"tail,x gives three. A comma ends a value even when it is empty, but nothing behind the
// last comma adds none: "a=1," gives one value and "a=," one empty one.
TEST_F(Profile, ValueListsSplitAtCommasOutsideQuotes) {
    const struct {
        const char* line;
        Strings values;
    } cases[] = {
        {"a=1,2,3", {"1", "2", "3"}},
        {"a=\"x,y\",z", {"x,y", "z"}},
        {"a=1,,2", {"1", "", "2"}},
        {"a=1,", {"1"}},
        {"a=", {}},
        {"a=,", {""}},
        {"a=\"unterminated, quote", {"unterminated, quote"}},
        {"a=\"\"", {""}},
        {"a=\"q\"tail,x", {"q", "tail", "x"}},
        {"a==b", {"=b"}},
    };
    // Each case needs its own profile, since the same key in a shared one would append to the
    // values of the case before.
    for (const auto& c : cases) {
        HPROFILE profile = ProfileCreate();
        std::string text = std::string("[s]\n") + c.line + "\n";
        ProfileParseText(profile, text.data(), static_cast<DWORD>(text.size()));
        Strings got;
        for (DWORD i = 0; const char* v = ProfileGetString(profile, "s", "a", i); ++i) got.push_back(v);
        EXPECT_EQ(got, c.values) << c.line;
        ObjectRelease(profile);
    }
    Parse("[s]\na=1,2,3\n");
    EXPECT_STREQ(Get("s", "a", 2), "3");
    EXPECT_EQ(Get("s", "a", 3), nullptr);
    // The largest index must also give null instead of wrapping round into the list.
    EXPECT_EQ(Get("s", "a", 0xFFFFFFFF), nullptr);
}

// Section and key names match in any letter case, so [s] and K continue the list of S and k: 1,
// then 2 and 3, then 4, although [T] came in between.
TEST_F(Profile, RepeatedKeysAndSectionsAppend) {
    Parse("[S]\nk=1\nk=2,3\n[T]\nk=x\n[s]\nK=4\n");
    EXPECT_EQ(Values("S", "k"), (Strings{"1", "2", "3", "4"}));
    EXPECT_EQ(Values("T", "k"), (Strings{"x"}));
}

TEST_F(Profile, CommentsStartInTheFirstColumn) {
    Parse("[S]\n//a=1\n //b=2\nc=3 // not a comment\n");
    EXPECT_EQ(Get("S", "//a"), nullptr);
    EXPECT_STREQ(Get("S", " //b"), "2");
    EXPECT_STREQ(Get("S", "c"), "3 // not a comment");
}

TEST_F(Profile, LineBreaksAndTheEndOfTheText) {
    // A carriage return and a newline each end a line, alone or together, and the empty lines
    // between them add nothing.
    Parse("[S]\r\ra=1\r\n\n\rb=2");  // last line without a break
    EXPECT_STREQ(Get("S", "a"), "1");
    EXPECT_STREQ(Get("S", "b"), "2");

    // The explicit length takes the bytes behind the embedded NUL into the string, where a plain
    // literal would stop at it. The 13 also counts the literal's own terminator.
    const std::string withNul("[N]\nc=3\0d=4\n", 13);
    Parse(withNul);
    EXPECT_STREQ(Get("N", "c"), "3");
    EXPECT_EQ(Get("N", "d"), nullptr);

    Parse("[L]\ne=5\nf=6");
    int32_t v = 0;
    EXPECT_TRUE(ProfileReadInt(profile_, "L", "f", &v, 0));
    EXPECT_EQ(v, 6);
}

TEST_F(Profile, LinesWithoutAnEqualsSignAreDropped) {
    // The first character of a line always starts the key, even an "=".
    Parse("[S]\nnokey\nk=v\n[\n]\n=dropped\n==v\n");
    EXPECT_EQ(Get("S", "nokey"), nullptr);
    EXPECT_STREQ(Get("S", "k"), "v");
    EXPECT_EQ(Get("S", ""), nullptr);
    EXPECT_EQ(Get("S", "=dropped"), nullptr);
    // In "==v" the first "=" is the key and the second separates, while "=dropped" has no second
    // one. The lookup also shows that the lines "[" and "]" left S current.
    EXPECT_STREQ(Get("S", "="), "v");
}

// A leading quote packs up to four characters, the last one lowest: 'ab' gives 0x6162 and 'abcdef'
// stops after d. The closing quote may be missing. Other texts read as decimal, hexadecimal or
// octal numbers, with text behind the digits ignored and results clamped to the int32_t range.
TEST_F(Profile, ReadIntConvertsCodesAndNumbers) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"'enUS'", 0x656E5553}, {"'ab'", 0x6162}, {"'abcdef'", 0x61626364}, {"'", 0},
        {"'a", 0x61}, {"42", 42}, {"-7", -7}, {"0x1F", 31}, {"010", 8}, {" \t12", 12},
        {"+5x", 5}, {"abc", 0}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
        {"'\xFF\xFF\xFF\xFF'", -1},
    };
    for (const auto& c : cases) {
        HPROFILE profile = ProfileCreate();
        ASSERT_TRUE(ProfileAddValue(profile, "s", "k", c.text));
        // No case expects this number, so a call that left v untouched would show.
        int32_t v = 12345;
        // A text with commas would split; none of these has one.
        EXPECT_TRUE(ProfileReadInt(profile, "s", "k", &v, 0)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        ObjectRelease(profile);
    }
}

TEST_F(Profile, ReadIntFailures) {
    Parse("[s]\nk=9\n");
    // Clearing the error first makes sure that the code read below comes from this call and not
    // from an earlier one.
    ErrorSetLast(0);
    EXPECT_FALSE(ProfileReadInt(profile_, "s", "k", nullptr, 0));
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);

    int32_t v = 77;
    ErrorSetLast(0);
    // A failing call still writes 0 to the output; the 77 set before makes that visible.
    EXPECT_FALSE(ProfileReadInt(nullptr, "s", "k", &v, 0));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);

    v = 77;
    EXPECT_FALSE(ProfileReadInt(profile_, "s", "k", &v, 1));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(ProfileReadInt(profile_, "t", "k", &v, 0));
    EXPECT_TRUE(ProfileReadInt(profile_, "s", "k", &v, 0));
    EXPECT_EQ(v, 9);

    ErrorSetLast(0);
    EXPECT_EQ(ProfileGetString(profile_, nullptr, "k", 0), nullptr);
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
    ErrorSetLast(0);
    EXPECT_FALSE(ProfileLoad(profile_, nullptr, TRUE));
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
}

TEST_F(Profile, TextsMergeAndAddedValuesAreCopied) {
    Parse("[S]\nk=1\n");
    std::string section = "S", key = "k", value = "\"2,3\",4";
    // An added value is split like a parsed one: the quoted 2,3 stays whole and 4 becomes a second
    // value.
    ASSERT_TRUE(ProfileAddValue(profile_, section.c_str(), key.c_str(), value.c_str()));
    section = "X", key = "X", value = "X";  // the profile keeps its own copies
    Parse("[s]\nK=5\n[Other]\nq=r\n");
    EXPECT_EQ(Values("S", "k"), (Strings{"1", "2,3", "4", "5"}));
    EXPECT_STREQ(Get("other", "Q"), "r");
    EXPECT_EQ(value, "X");
}

TEST_F(Profile, ProfilesAreIndependent) {
    HPROFILE other = ProfileCreate();
    ProfileParseText(other, "[S]\nk=other\n", 12);
    Parse("[S]\nk=mine\n");
    EXPECT_EQ(ObjectRelease(ObjectAddRef(other)), other);  // a second reference keeps it
    EXPECT_STREQ(ProfileGetString(other, "S", "k", 0), "other");
    EXPECT_EQ(ObjectRelease(other), nullptr);
    EXPECT_STREQ(Get("S", "k"), "mine");
}

// Outside input of odd shapes: every case must finish, stay inside the text
// and leave a consistent profile. Sizes are bounded; speed is measured in the
// benchmark.
TEST_F(Profile, PathologicalTextsParse) {
    // One line of 1 MiB whose section name is the 499 characters between the brackets; the rest is
    // text after "]".
    std::string noBreaks(1 << 20, 'x');
    noBreaks[0] = '[';
    noBreaks[500] = ']';
    Parse(noBreaks);

    std::string sections;
    for (int i = 0; i < 100000; ++i) sections += "[s" + std::to_string(i) + "]ignored=1\nk=" + std::to_string(i) + "\n";
    // Reopens a section that exists already, and ends the text without a line break.
    sections += "[s99999]\nlast=1";
    Parse(sections);
    EXPECT_STREQ(Get("S99999", "last"), "1");
    EXPECT_STREQ(Get("s12345", "k"), "12345");
    EXPECT_EQ(Get("s12345", "ignored"), nullptr);
    EXPECT_GT(profile_->sections.BucketCount(), HASH_TABLE_MAX_BUCKETS);  // chains stay short

    std::string keys = "[K]\n";
    for (int i = 0; i < 100000; ++i) keys += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    Parse(keys);
    EXPECT_STREQ(Get("k", "KEY77777"), "77777");

    std::string commas = "[C]\nv=";
    commas.append(1 << 20, ',');
    Parse(commas);
    // As "a=," gives one empty value, 1 << 20 commas give exactly that many, so the last index is
    // one less.
    EXPECT_STREQ(Get("C", "v", (1 << 20) - 1), "");
    EXPECT_EQ(Get("C", "v", 1 << 20), nullptr);

    std::string longName = "[" + std::string(300000, 'n') + "]\n";
    for (int i = 0; i < 1000; ++i) longName += "k=" + std::to_string(i) + "\n";
    Parse(longName);
    EXPECT_STREQ(Get(std::string(300000, 'N').c_str(), "k", 999), "999");

    // Names hash only their first 1023 characters: keys that share those all
    // fall into one chain and must not be compared in full one by one.
    std::string sharedPrefix = "[P]\n";
    const std::string prefix(1023, 'p');
    for (int i = 0; i < 1000; ++i) sharedPrefix += prefix + std::to_string(i) + "=" + std::to_string(i) + "\n";
    Parse(sharedPrefix);
    EXPECT_STREQ(Get("P", (prefix + "999").c_str()), "999");
    EXPECT_STREQ(Get("P", (prefix + "0").c_str()), "0");
    // Shares the first 1023 characters with every key in the section, but the suffixes end at 999.
    EXPECT_EQ(Get("P", (prefix + "1000").c_str()), nullptr);

    // These must only be accepted: Parse demands success even for the empty text.
    for (const char* odd : {"[", "[unterminated", "\"", "=", "a=\"", "//", "/", "\xEF\xBB", "\r\n\r\n", ""})
        Parse(odd);
}

// The nodes in the key table's bucket that the given key falls into.
size_t ChainLength(const ProfileSectionEntry* section, const char* key) {
    size_t length = 0;
    for (HashNode* n = section->keys.BucketFirst(ProfileName(key).hash); n; n = HashTableBase::BucketNext(n)) ++length;
    return length;
}

// Names that differ only in "/" against "\" or after their first 1023
// characters are different keys, though the file-name hash folds them
// together. They must not pile up in one chain (each lookup would walk all
// of them), nor drive the table to grow at every insertion.
TEST_F(Profile, DifferentNamesThatFileNameHashingFoldsStaySpreadOut) {
    // Twelve separators with two choices each give 2^12 = 4096 names.
    constexpr int kVariants = 4096;
    // Bit b of the number picks separator b, so 0 gives only slashes, 4095 only backslashes, and
    // no two numbers share a name.
    auto separators = [](int bits) {
        std::string name = "k";
        for (int b = 0; b < 12; ++b) name += (bits >> b & 1) ? '\\' : '/';
        return name;
    };
    const std::string prefix(1023, 'p');
    std::string text = "[Slashes]\n";
    for (int i = 0; i < kVariants; ++i) text += separators(i) + "=" + std::to_string(i) + "\n";
    text += "[Prefix]\n";
    for (int i = 0; i < kVariants; ++i) text += prefix + std::to_string(i) + "=" + std::to_string(i) + "\n";
    Parse(text);

    const struct {
        const char* section;
        std::string key;
        const char* value;
    } probes[] = {{"Slashes", separators(0), "0"}, {"Slashes", separators(kVariants - 1), "4095"},
                  {"Prefix", prefix + "0", "0"}, {"Prefix", prefix + "4095", "4095"}};
    for (const auto& p : probes) {
        EXPECT_STREQ(Get(p.section, p.key.c_str()), p.value) << p.section;
        const ProfileSectionEntry* section = profile_->FindSection(ProfileName(p.section));
        ASSERT_NE(section, nullptr);
        EXPECT_LT(ChainLength(section, p.key.c_str()), 16u) << p.section;
        // Allows 8192 buckets for 4096 keys; growth at every insertion would go far beyond that.
        EXPECT_LE(section->keys.BucketCount(), 2u * kVariants) << p.section;
    }
}

}  // namespace

namespace {

// One section, one key and three values make each pool take a chunk. The profile is released
// before the shutdown, which must bring all three counts to 0. The second bracket shows that
// emptied pools can fill again.
TEST(EngineBracket, ShutdownGivesThePoolsBackAndProfilesWorkAfterIt) {
    EngineStartup();
    HPROFILE profile = ProfileCreate();
    const char text[] = "[S]\nk=1,2,3\n";
    ProfileParseText(profile, text, sizeof text - 1);
    EXPECT_GT(g_profileKeyPool.ChunkCount(), 0u);
    EXPECT_GT(g_profileValuePool.ChunkCount(), 0u);
    EXPECT_GT(g_profileSectionPool.ChunkCount(), 0u);
    ObjectRelease(profile);
    EngineShutdown();
    EXPECT_EQ(g_profileKeyPool.ChunkCount(), 0u);
    EXPECT_EQ(g_profileValuePool.ChunkCount(), 0u);
    EXPECT_EQ(g_profileSectionPool.ChunkCount(), 0u);

    EngineStartup();
    profile = ProfileCreate();
    ProfileParseText(profile, text, sizeof text - 1);
    EXPECT_STREQ(ProfileGetString(profile, "s", "K", 2), "3");
    ObjectRelease(profile);
    EngineShutdown();
}

}  // namespace
