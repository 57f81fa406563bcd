// System version, clocks, dates, per-user folders and the region code.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/system/System.h"
#include "tests/platform/PlatformTestSupport.h"

using namespace platform_test;

namespace {

// Compares version, clock, date, folder and region calls with values worked out beforehand. Where
// a result depends on the environment, ScopedEnv sets or unsets the variables before the call, so
// the user's own settings don't decide the outcome. Tables hold one input with its expected
// results per row, and a null setting means the variable is unset. The date table is checked in
// both directions.
TEST(System, GestaltReportsTheConfiguredVersion) {
    struct Row {
        const char* setting;  // null: unset
        OSErr expected;
        // packed holds the major version as two decimal digits, then one digit each for the minor
        // and third numbers, cut to 9: 10.4.11 gives 0x1049, 10.15 gives 0x1090 and 11.2.3 gives
        // 0x1123.
        SInt32 major, minor, packed;
    } rows[] = {
        {nullptr, noErr, 10, 15, 0x1090},
        {"10.6", noErr, 10, 6, 0x1060},
        {"10.4.11", noErr, 10, 4, 0x1049},
        {"11.2.3", noErr, 11, 2, 0x1123},
        {"ten", gestaltUndefSelectorErr, 0, 0, 0},
        {"10.", gestaltUndefSelectorErr, 0, 0, 0},
        {"0.1", gestaltUndefSelectorErr, 0, 0, 0},
    };
    for (const Row& row : rows) {
        ScopedEnv version("MACPLATFORM_SYSTEM_VERSION", row.setting);
        SInt32 major = 0, minor = 0, packed = 0;
        EXPECT_EQ(row.expected, Gestalt(gestaltSystemVersionMajor, &major)) << (row.setting ? row.setting : "unset");
        EXPECT_EQ(row.expected, Gestalt(gestaltSystemVersionMinor, &minor));
        EXPECT_EQ(row.expected, Gestalt(gestaltSystemVersion, &packed));
        if (row.expected != noErr) continue;
        EXPECT_EQ(row.major, major);
        EXPECT_EQ(row.minor, minor);
        EXPECT_EQ(row.packed, packed);
    }
    SInt32 response = 0;
    EXPECT_EQ(gestaltUndefSelectorErr, Gestalt(FourCC("zzzz"), &response));
}

TEST(System, ClocksFollowTheMonotonicClock) {
    UnsignedWide before{}, after{};
    Microseconds(&before);
    const uint64_t ns = mach_absolute_time();
    // 2,000,000 ns are 2000 microseconds, the least difference expected below.
    timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
    Microseconds(&after);
    // The cast comes before the shift because hi has only 32 bits. With hi 1 and lo 5 the sum is
    // 4294967301.
    const uint64_t b = uint64_t(before.hi) << 32 | before.lo;
    const uint64_t a = uint64_t(after.hi) << 32 | after.lo;
    EXPECT_GE(a - b, 2000u);
    // before was read first, so it can't lie past ns if both clocks count from the same start. The
    // 1 allows for rounding.
    EXPECT_LE(b, ns / 1000 + 1);
    mach_timebase_info_data_t base{};
    ASSERT_EQ(0, mach_timebase_info(&base));
    // Equal parts mean that one tick is one nanosecond, which the division by 1000 above relies
    // on.
    EXPECT_EQ(base.numer, base.denom);
}

TEST(System, SecondsAndDatesConvertBothWays) {
    struct Row {
        // Seconds count from the start of 1904 and weekdays from Sunday as 1. 3061152000 is 35430
        // days of 86400 seconds, which leads to 1 January 2001. UINT32_MAX is the last second that
        // fits.
        UInt32 seconds;
        DateTimeRec date;
    } rows[] = {
        {0, {1904, 1, 1, 0, 0, 0, 6}},                  // a Friday
        {3061152000u, {2001, 1, 1, 0, 0, 0, 2}},        // a Monday
        {3786912000u + 86399, {2024, 1, 1, 23, 59, 59, 2}},
        {UINT32_MAX, {2040, 2, 6, 6, 28, 15, 2}},
    };
    for (const Row& row : rows) {
        DateTimeRec d{};
        SecondsToDate(row.seconds, &d);
        EXPECT_EQ(row.date.year, d.year);
        EXPECT_EQ(row.date.month, d.month);
        EXPECT_EQ(row.date.day, d.day);
        EXPECT_EQ(row.date.hour, d.hour);
        EXPECT_EQ(row.date.minute, d.minute);
        EXPECT_EQ(row.date.second, d.second);
        EXPECT_EQ(row.date.dayOfWeek, d.dayOfWeek) << row.seconds;
        UInt32 back = 0;
        DateToSeconds(&row.date, &back);
        EXPECT_EQ(row.seconds, back);
    }
}

TEST(System, LocalTimeAndLocation) {
    // POSIX zones count westward, so -3 lies three hours east of Greenwich.
    ScopedEnv zone("TZ", "XST-3");
    tzset();
    MachineLocation location{};
    ReadLocation(&location);
    // The top byte of gmtDelta is shared with the daylight saving field, so the mask keeps the low
    // 24 bits: 10800 seconds.
    EXPECT_EQ(3 * 3600, location.u.gmtDelta & 0x00FFFFFF);
    EXPECT_EQ(0, location.u.dls.Delta);
    UInt32 now = 0;
    GetDateTime(&now);
    // 2082844800 seconds lie between the starts of 1904 and 1970. GetDateTime gives local time,
    // hence the three hours.
    const int64_t expected = int64_t(time(nullptr)) + 3 * 3600 + 2082844800;
    EXPECT_NEAR(double(expected), double(now), 2.0);
}

TEST(System, PerUserFoldersEndInASlash) {
    char buffer[256];
    {
        ScopedEnv tmp("TMPDIR", "/some/tmp");
        // The size told includes the terminator: ten characters and one more make 11.
        EXPECT_EQ(std::string("/some/tmp/").size() + 1, MacConfstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer));
        EXPECT_STREQ("/some/tmp/", buffer);
        EXPECT_EQ(11u, MacConfstr(_CS_DARWIN_USER_TEMP_DIR, buffer, 5));  // cut, but the full length is told
        EXPECT_STREQ("/som", buffer);
    }
    {
        ScopedEnv tmp("TMPDIR", nullptr);
        MacConfstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
        EXPECT_STREQ("/tmp/", buffer);
    }
    {
        // A slash that is already there is not doubled.
        ScopedEnv cache("XDG_CACHE_HOME", "/c/cache/");
        MacConfstr(_CS_DARWIN_USER_CACHE_DIR, buffer, sizeof buffer);
        EXPECT_STREQ("/c/cache/", buffer);
        ScopedEnv home("HOME", "/h");
        // A relative path is treated like an unset variable, and both fall back to .cache under
        // HOME. The cast gives the two list elements one type.
        for (const char* unusable : {static_cast<const char*>(nullptr), "relative/cache"}) {
            ScopedEnv noCache("XDG_CACHE_HOME", unusable);
            MacConfstr(_CS_DARWIN_USER_CACHE_DIR, buffer, sizeof buffer);
            EXPECT_STREQ("/h/.cache/", buffer) << (unusable ? unusable : "unset");
        }
    }
    // Cleared first, so EINVAL can only come from the call below.
    errno = 0;
    EXPECT_EQ(0u, MacConfstr(12345, buffer, sizeof buffer));
    EXPECT_EQ(EINVAL, errno);
}

TEST(System, RegionCodeFromTheLocale) {
    // LC_ALL goes before LC_MESSAGES and that before LANG, and an empty value counts as unset, as
    // the last row shows. The country makes no difference for German: de_AT gives 3 like de_DE.
    struct Row {
        const char* all;
        const char* messages;
        const char* lang;
        SInt32 region;
    } rows[] = {
        {nullptr, nullptr, "fr_FR.UTF-8", 1}, {nullptr, nullptr, "de_DE", 3},     {nullptr, nullptr, "ja_JP.UTF-8", 14},
        {nullptr, nullptr, "en_US", 0},       {nullptr, nullptr, "C", 0},         {nullptr, nullptr, nullptr, 0},
        {"de_AT", nullptr, "fr_FR", 3},       {nullptr, "ja_JP", "fr_FR", 14},    {"", "fr_CA", "de_DE", 1},
    };
    for (const Row& row : rows) {
        ScopedEnv all("LC_ALL", row.all), messages("LC_MESSAGES", row.messages), lang("LANG", row.lang);
        EXPECT_EQ(row.region, GetScriptManagerVariable(smRegionCode)) << (row.lang ? row.lang : "-");
    }
}

}  // namespace
