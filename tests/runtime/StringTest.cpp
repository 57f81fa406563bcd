#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/String.h"

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// A buffer pre-filled with 'X', so a test can see every byte a call wrote.
struct Buffer {
    char bytes[32];
    Buffer() { std::memset(bytes, 'X', sizeof bytes); }
    explicit Buffer(const char* text) : Buffer() { std::memcpy(bytes, text, std::strlen(text) + 1); }
};

TEST(StringCopy, BoundsAndTerminates) {
    struct Case {
        const char* src;
        DWORD size;
        const char* expected;  // text of dst afterwards, or null when nothing is written
        DWORD result;
    } cases[] = {
        {"abc", 1, "", 0},
        {"abcdefghi", 5, "abcd", 4},
        {"abc", 4, "abc", 3},
        {"abc", 20, "abc", 3},
        {"abc", 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        Buffer dst;
        EXPECT_EQ(StringCopy(dst.bytes, c.src, c.size), c.result) << c.src << " size " << c.size;
        if (c.expected) {
            EXPECT_STREQ(dst.bytes, c.expected);
            EXPECT_EQ(dst.bytes[std::strlen(c.expected) + 1], 'X') << "wrote past the terminator";
        } else {
            EXPECT_EQ(dst.bytes[0], 'X');
        }
    }
}

TEST(StringAppend, BoundsAndTerminates) {
    struct Case {
        const char* initial;
        const char* src;
        DWORD size;
        const char* expected;
        DWORD result;
    } cases[] = {
        {"abc", "def", 5, "abcd", 4},
        {"abc", "def", 10, "abcdef", 6},
        {"abcd", "ef", 5, "abcd", 4},  // already full: unchanged
        {"abcdefgh", "z", 5, "abcd", 4},  // text longer than the buffer ends at size - 1
        {"", "xyz", 2, "x", 1},
        {"ab", "", 10, "ab", 2},
    };
    for (const Case& c : cases) {
        Buffer dst(c.initial);
        EXPECT_EQ(StringAppend(dst.bytes, c.src, c.size), c.result) << c.initial << "+" << c.src;
        EXPECT_STREQ(dst.bytes, c.expected) << c.initial << "+" << c.src;
    }

    Buffer untouched("abc");
    EXPECT_EQ(StringAppend(untouched.bytes, "def", 0), 0u);
    EXPECT_STREQ(untouched.bytes, "abc");
}

TEST(StringAppend, UnboundedSizeWritesOnlyTheAppendedText) {
    Buffer dst("ab");
    EXPECT_EQ(StringAppend(dst.bytes, "cd", STRING_UNBOUNDED), 4u);
    EXPECT_STREQ(dst.bytes, "abcd");
    for (size_t i = 5; i < sizeof dst.bytes; ++i) ASSERT_EQ(dst.bytes[i], 'X') << "byte " << i;
}

TEST(StringFormat, ReportsTheFullLengthWhenCut) {
    Buffer dst;
    EXPECT_EQ(StringFormat(dst.bytes, 4, "%d", 12345), 5u);
    EXPECT_STREQ(dst.bytes, "123");
    EXPECT_EQ(StringFormat(dst.bytes, sizeof dst.bytes, "%s-%u", "id", 7u), 4u);
    EXPECT_STREQ(dst.bytes, "id-7");

    Buffer untouched;
    EXPECT_EQ(StringFormat(untouched.bytes, 0, "%d", 1), 0u);
    EXPECT_EQ(untouched.bytes[0], 'X');
}

// Every null argument gives code 87 and the null result, and writes nothing.
TEST(StringNullArguments, SetInvalidParameter) {
    Buffer dst("keep");
    auto run = [](auto call) {
        ErrorSetLast(kSentinel);
        long long result = call();
        return std::make_pair(result, ErrorGetLast());
    };
    const char* nullText = nullptr;
    char* nullDst = nullptr;
    std::pair<const char*, std::pair<long long, DWORD>> cases[] = {
        {"StringCopy dst", run([&] { return (long long)StringCopy(nullDst, "a", 4); })},
        {"StringCopy src", run([&] { return (long long)StringCopy(dst.bytes, nullText, 4); })},
        {"StringAppend dst", run([&] { return (long long)StringAppend(nullDst, "a", 4); })},
        {"StringAppend src", run([&] { return (long long)StringAppend(dst.bytes, nullText, 4); })},
        {"StringFormat dst", run([&] { return (long long)StringFormat(nullDst, 4, "a"); })},
        {"StringFormat format", run([&] { return (long long)StringFormat(dst.bytes, 4, nullText); })},
        {"StringLength", run([&] { return (long long)StringLength(nullText); })},
        {"StringDuplicate", run([&] { return (long long)(StringDuplicate(nullText) != nullptr); })},
        {"StringFindChar", run([&] { return (long long)(StringFindChar(nullText, 'a') != nullptr); })},
        {"StringFindLastChar", run([&] { return (long long)(StringFindLastChar(nullText, 'a') != nullptr); })},
        {"StringFindSubstring s", run([&] { return (long long)(StringFindSubstring(nullText, "a") != nullptr); })},
        {"StringFindSubstring sub", run([&] { return (long long)(StringFindSubstring("a", nullText) != nullptr); })},
        {"StringCompare both", run([&] { return (long long)StringCompare(nullText, nullText, 3); })},
        {"StringCompareNoCase both", run([&] { return (long long)StringCompareNoCase(nullText, nullText, 3); })},
    };
    for (const auto& [name, outcome] : cases) {
        EXPECT_EQ(outcome.first, 0) << name;
        EXPECT_EQ(outcome.second, KERR_INVALID_PARAMETER) << name;
    }
    EXPECT_STREQ(dst.bytes, "keep");

    ErrorSetLast(kSentinel);
    EXPECT_LT(StringCompare(nullText, "a", 3), 0);
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
    EXPECT_GT(StringCompare("a", nullText, 3), 0);
    EXPECT_LT(StringCompareNoCase(nullText, "a", 3), 0);
    EXPECT_GT(StringCompareNoCase("a", nullText, 3), 0);
}

TEST(StringFind, CharactersAndSubstrings) {
    const char* text = "a/b/c";
    EXPECT_EQ(StringFindChar(text, '/'), text + 1);
    EXPECT_EQ(StringFindLastChar(text, '/'), text + 3);
    EXPECT_EQ(StringFindChar(text, 'z'), nullptr);
    EXPECT_EQ(StringFindChar(text, 0), nullptr);
    EXPECT_EQ(StringFindLastChar(text, 0), nullptr);
    const char* accented = "t\xE9t\xE9";  // compared as 8-bit characters, whatever the sign
    EXPECT_EQ(StringFindChar(accented, 0xE9), accented + 1);
    EXPECT_EQ(StringFindLastChar(accented, static_cast<char>(0xE9)), accented + 3);

    const char* haystack = "config.txt";
    EXPECT_EQ(StringFindSubstring(haystack, ".txt"), haystack + 6);
    EXPECT_EQ(StringFindSubstring(haystack, "txt!"), nullptr);
    EXPECT_EQ(StringFindSubstring(haystack, ""), haystack);
    EXPECT_EQ(StringFindSubstring("", ""), nullptr);
    EXPECT_EQ(StringFindSubstring("", "a"), nullptr);
}

TEST(StringCompareNoCase, OrdersIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        int32_t count;
        int expected;
    } cases[] = {
        {"ABC", "abd", 3, -1},
        {"abc", "ABC", 10, 0},
        {"abd", "ABC", 3, 1},
        {"abX", "ABY", 2, 0},
        {"ab", "abc", 5, -1},
        {"\x80", "a", 1, -1},  // bytes from 0x80 sort before ASCII
        {"a", "b", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringCompareNoCase(c.a, c.b, c.count), c.expected) << c.a << " vs " << c.b;

    EXPECT_LT(StringCompare("abc", "abd", 3), 0);
    EXPECT_EQ(StringCompare("abc", "abd", 2), 0);
    EXPECT_GT(StringCompare("b", "a", 1), 0);
}

TEST(StringHash, KnownAnswers) {
    struct Case {
        const char* name;
        DWORD hash;
    } cases[] = {
        {"", 0xBD49D10D},
        {"QuellorNet", 0x07E7F754},
        {"quellornet", 0x07E7F754},
        {"data/local/use", 0x7C0E9B7B},
        {"DATA\\Local\\USE", 0x7C0E9B7B},
    };
    for (const Case& c : cases) EXPECT_EQ(StringHash(c.name), c.hash) << c.name;
    EXPECT_NE(StringHash("data/local/use"), StringHash("data/local/usf"));
}

TEST(StringHash, CountsOnlyTheFirst1023Characters) {
    std::string base(1022, 'a');
    std::string longer = base + "b" + "tail that is ignored";
    EXPECT_EQ(StringHash(longer.c_str()), StringHash((base + "b").c_str()));
    EXPECT_NE(StringHash((base + "b").c_str()), StringHash((base + "c").c_str()));
    // Block boundaries and every tail length go through the mixer.
    for (size_t n = 1; n <= 25; ++n)
        EXPECT_NE(StringHash(std::string(n, 'q').c_str()), StringHash(std::string(n - 1, 'q').c_str())) << n;
}

TEST(StringDuplicate, CopiesIntoAFreeableBlock) {
    char* copy = StringDuplicate("Grimward");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "Grimward");
    EXPECT_EQ(MemoryFree(copy, __FILE__, __LINE__, 0), TRUE);
    char* empty = StringDuplicate("");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    MemoryFreePlain(empty);
}

}  // namespace
