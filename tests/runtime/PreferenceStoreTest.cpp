// The registry-style preferences store over the platform preferences: the
// (key name, value name, flags) mapping and the failure rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/preferences/Preferences.h"
#include "runtime/Error.h"
#include "runtime/Preferences.h"
#include "tests/platform/PlatformTestSupport.h"

using namespace platform_test;

namespace {

// Points the preferences at a fresh folder before each test, so no test sees values stored by
// another or by the user. The fixture holds the setting so that it lasts through the test body.
class PreferenceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = FreshFolder("store-config");
        env_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", folder.c_str());
    }
    std::unique_ptr<ScopedEnv> env_;
};

// The text the platform holds under (application id, key), or "<none>".
std::string Platform(const char* application, const char* key) {
    // Create functions hand ownership to the caller, hence the matching releases at the end.
    CFStringRef app = CFStringCreateWithCString(kCFAllocatorDefault, application, kCFStringEncodingUTF8);
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFPropertyListRef value = CFPreferencesCopyAppValue(k, app);
    std::string text = "<none>";
    char buffer[512];
    if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID() &&
        CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8)) {
        text = buffer;
    }
    CFRelease(value);
    CFRelease(k);
    CFRelease(app);
    return text;
}

// Writes past the store, so that a test can place a number no int32 can hold.
void StoreNumberOnPlatform(const char* application, const char* key, int64_t value) {
    CFStringRef app = CFStringCreateWithCString(kCFAllocatorDefault, application, kCFStringEncodingUTF8);
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    CFPreferencesSetAppValue(k, number, app);
    CFRelease(number);
    CFRelease(k);
    CFRelease(app);
}

// The key name is split at its first slash or backslash. The part before it joins the prefix to
// form the application id; the rest and the value name form the key, with backslashes in the key
// name turned into slashes. So "A/B\C" with "D" gives an id ending in "A" and the key "B/C/D".
// Flags 2 and 3 choose one prefix, 0 and 1 the other.
TEST_F(PreferenceStoreTest, MappingTable) {
    struct Row {
        const char* keyName;
        const char* valueName;
        DWORD flags;
        const char* application;
        const char* key;
    } rows[] = {
        {"Patch", "Launcher", 2, "net.quellor.Patch", "Launcher"},
        {"Grimward III", "Locale", 1, "com.vantrell.Grimward III", "Locale"},
        {"VantrellPrepatch", "Grim3-128aMacBadUserDataMigrationComplete", 2, "net.quellor.VantrellPrepatch",
         "Grim3-128aMacBadUserDataMigrationComplete"},
        {"Internal", "Debug Memory", 0, "com.vantrell.Internal", "Debug Memory"},
        {"A\\B", "C", 0, "com.vantrell.A", "B/C"},
        {"/Lead", "V", 0, "com.vantrell", "Lead/V"},       // empty leading component: the bare prefix
        {"\\Lead", "W", 2, "net.quellor", "Lead/W"},
        {"K", "a/b", 0, "com.vantrell.K", "a/b"},          // a slash in the value name stays in the key
        {"K", "flags", 1, "com.vantrell.K", "flags"},      // flags 1 and 0 address the same id
        {"A/B\\C", "D", 3, "net.quellor.A", "B/C/D"},
    };
    for (const Row& row : rows) {
        // The text is made from the row's own names, so a value that landed under another row's
        // key would not match.
        const std::string text = std::string(row.keyName) + "|" + row.valueName;
        ASSERT_TRUE(PrefWriteString(row.keyName, row.valueName, row.flags, text.c_str())) << text;
        // Checked on the platform first: a write and a read that shared the same wrong mapping
        // would still agree with each other.
        EXPECT_EQ(text, Platform(row.application, row.key)) << text;
        char buffer[256] = {};
        ASSERT_TRUE(PrefReadString(row.keyName, row.valueName, row.flags, buffer, sizeof buffer)) << text;
        EXPECT_EQ(text, buffer);
    }
    char buffer[64];
    // The value was written with flags 1 and is read here with flags 0.
    EXPECT_TRUE(PrefReadString("K", "flags", 0, buffer, sizeof buffer));
}

TEST_F(PreferenceStoreTest, MissingArgumentsSetInvalidParameter) {
    char buffer[16];
    int32_t number = 0;
    // The cases are lambdas without captures, so they convert to a plain function pointer; the
    // buffer and the number reach them as arguments.
    auto check = [](const char* what, BOOL (*call)(char*, int32_t*), char* b, int32_t* n) {
        // Sets a marker first, so an error code left by the previous case cannot pass for this
        // one's.
        ErrorSetLast(0xDEADBEEF);
        const BOOL result = call(b, n);
        EXPECT_FALSE(result) << what;
        EXPECT_EQ(KERR_INVALID_PARAMETER, ErrorGetLast()) << what;
    };
    check("read, null key", [](char* b, int32_t*) { return PrefReadString(nullptr, "v", 0, b, 16); }, buffer, &number);
    check("read, empty key", [](char* b, int32_t*) { return PrefReadString("", "v", 0, b, 16); }, buffer, &number);
    check("read, empty value", [](char* b, int32_t*) { return PrefReadString("k", "", 0, b, 16); }, buffer, &number);
    check("read, null buffer", [](char*, int32_t*) { return PrefReadString("k", "v", 0, nullptr, 16); }, buffer, &number);
    check("read, size 0", [](char* b, int32_t*) { return PrefReadString("k", "v", 0, b, 0); }, buffer, &number);
    check("number, null pointer", [](char*, int32_t*) { return PrefReadNumber("k", "v", 0, nullptr); }, buffer, &number);
    check("number, null value", [](char*, int32_t* n) { return PrefReadNumber("k", nullptr, 0, n); }, buffer, &number);
    check("write, null text", [](char*, int32_t*) { return PrefWriteString("k", "v", 0, nullptr); }, buffer, &number);
    check("write, empty key", [](char*, int32_t*) { return PrefWriteString("", "v", 0, "t"); }, buffer, &number);
    check("write number, null key", [](char*, int32_t*) { return PrefWriteNumber(nullptr, "v", 0, 1); }, buffer, &number);
    // This is the place the write with null text would have used, so the refusal must have come
    // before anything was stored.
    EXPECT_EQ("<none>", Platform("com.vantrell.k", "v"));
}

TEST_F(PreferenceStoreTest, ReadsWritesAndTheirFailures) {
    ASSERT_TRUE(PrefWriteNumber("VantrellPrepatch", "Marker", 2, 1));
    int32_t number = 0;
    EXPECT_TRUE(PrefReadNumber("VantrellPrepatch", "Marker", 2, &number));
    EXPECT_EQ(1, number);

    // Never written: false, outputs untouched.
    number = 77;
    char buffer[8];
    // Filling the buffer makes any write by a failed read visible, even a lone terminator at the
    // start.
    memset(buffer, 'X', sizeof buffer);
    EXPECT_FALSE(PrefReadNumber("Nothing", "Here", 0, &number));
    EXPECT_EQ(77, number);
    EXPECT_FALSE(PrefReadString("Nothing", "Here", 0, buffer, sizeof buffer));
    EXPECT_EQ('X', buffer[0]);

    // A stored number that is no int32: false, the converted value still stored.
    StoreNumberOnPlatform("com.vantrell.Big", "Value", 5000000000);
    EXPECT_FALSE(PrefReadNumber("Big", "Value", 0, &number));
    // The number is clamped to the int32 limit, not cut to its low 32 bits, which would give
    // 5000000000 - 4294967296 = 705032704.
    EXPECT_EQ(INT32_MAX, number);

    // The other type: no success.
    EXPECT_FALSE(PrefReadString("VantrellPrepatch", "Marker", 2, buffer, sizeof buffer));
    ASSERT_TRUE(PrefWriteString("Text", "Value", 0, "words"));
    EXPECT_FALSE(PrefReadNumber("Text", "Value", 0, &number));

    // Text that is not UTF-8 is refused and stores nothing.
    EXPECT_FALSE(PrefWriteString("Text", "Latin", 0, "caf\xE9"));
    EXPECT_EQ("<none>", Platform("com.vantrell.Text", "Latin"));

    // A text longer than the buffer: success, cut after the last whole character.
    ASSERT_TRUE(PrefWriteString("Text", "Long", 0, "abcd\xC3\xA9xyz"));
    // Six bytes leave room for five and the terminator. The fifth would be 0xC3, the first half of
    // a two-byte character, so the text is cut after "abcd".
    char small[6];
    EXPECT_TRUE(PrefReadString("Text", "Long", 0, small, sizeof small));
    EXPECT_STREQ("abcd", small);
}

}  // namespace
