// Thread-local slots, time, and the thread rules that need no second thread.
#include <cstdlib>
#include <ctime>

#include "tests/win32/Win32TestSupport.h"

namespace win32_test {
namespace {

// Success must leave a last error of 0, not the sentinel that Call plants, so a TlsSetValue that
// merely left the error alone would fail here.
TEST_F(Win32Layer, TlsSlotsRoundTripAndRefuseBadIndexes) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int value = 0;
    EXPECT_OUTCOME(Call([&] { return TlsSetValue(slot, &value); }), TRUE, 0);
    EXPECT_EQ(TlsGetValue(slot), &value);
    // The first index past the table, one well beyond it, and the value TlsAlloc itself gives on
    // failure, which a careless caller might pass on.
    for (DWORD bad : {TLS_SLOT_COUNT, DWORD(1000), TLS_OUT_OF_INDEXES}) {
        EXPECT_OUTCOME(Call([&] { return TlsSetValue(bad, &value); }), FALSE, ERROR_INVALID_PARAMETER);
        EXPECT_OUTCOME(Call([&] { return TlsFree(bad); }), FALSE, ERROR_INVALID_PARAMETER);
        // Null is also a legitimate stored value, so the last error is what tells a bad index from
        // an empty slot.
        EXPECT_OUTCOME(Call([&] { return uintptr_t(TlsGetValue(bad)); }), 0, ERROR_INVALID_PARAMETER);
    }
    EXPECT_OUTCOME(Call([&] { return TlsFree(slot); }), TRUE, 0);
    EXPECT_OUTCOME(Call([&] { return TlsSetValue(slot, &value); }), FALSE, ERROR_INVALID_PARAMETER)
        << "a freed slot is not in use";
    EXPECT_EQ(TlsAlloc(), slot) << "the first free slot is taken";
    TlsFree(slot);
}

TEST_F(Win32Layer, SixtyFifthTlsSlotIsFatal) {
    // The statement runs in the child process of a death test, so the slots it takes are not
    // missing from later tests. With <= the loop makes one call more than there are slots, so it
    // runs out even when none was taken before.
    EXPECT_FATAL(
        {
            for (DWORD i = 0; i <= TLS_SLOT_COUNT; ++i) TlsAlloc();
        },
        "couldn't allocate thread local storage - ran out of keys");
}

TEST(Win32ThreadRules, StackSizes) {
    struct Row {
        DWORD requested, stack;
    } rows[] = {{0, 65536}, {1, 16384}, {4096, 16384}, {16384, 16384}, {16385, 16385}, {1 << 20, 1 << 20}};
    // Zero selects the default of 65536, sizes from 1 to 16384 are raised to 16384, and larger
    // ones pass unrounded, as 16385 shows.
    for (const Row& row : rows) EXPECT_EQ(ThreadStackSize(row.requested), row.stack) << row.requested;
}

// HIGHEST and LOWEST lie midway between normal and the end of the range, rounded down: (31 + 47) /
// 2 = 39 and (15 + 31) / 2 = 23. The last row pins the rounding: (1 + 50) / 2 gives 25, where 50 -
// 49 / 2 would give 26.
TEST(Win32ThreadRules, PriorityTable) {
    struct Row {
        INT priority;
        int minimum, maximum, normal, value;
    } rows[] = {
        {THREAD_PRIORITY_NORMAL, 15, 47, 31, 31},
        {THREAD_PRIORITY_ABOVE_NORMAL, 15, 47, 31, 32},
        {THREAD_PRIORITY_HIGHEST, 15, 47, 31, 39},
        {THREAD_PRIORITY_BELOW_NORMAL, 15, 47, 31, 30},
        {THREAD_PRIORITY_LOWEST, 15, 47, 31, 23},
        {THREAD_PRIORITY_TIME_CRITICAL, 15, 47, 31, 47},
        {THREAD_PRIORITY_IDLE, 15, 47, 31, 15},
        {THREAD_PRIORITY_HIGHEST, 0, 0, 0, 0},
        {THREAD_PRIORITY_LOWEST, 1, 99, 50, 25},
    };
    for (const Row& row : rows) {
        // No row expects -1000, so a function that returns true without storing a value is caught.
        int value = -1000;
        EXPECT_TRUE(ThreadPriorityValue(row.priority, row.minimum, row.maximum, row.normal, &value));
        EXPECT_EQ(value, row.value) << "priority " << row.priority << " normal " << row.normal;
    }
    int value = 0;
    for (INT unknown : {3, -3, 14, 16, -16}) EXPECT_FALSE(ThreadPriorityValue(unknown, 0, 0, 0, &value));
}

TEST_F(Win32Layer, UnknownPriorityIsFatal) {
    EXPECT_FATAL(
        {
            HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr, nullptr);
            SetThreadPriority(thread, 5);
        },
        "unknown win32 thread priority");
}

TEST_F(Win32Layer, PriorityOfAnEndedThreadStillAnswers) {
    HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(thread, 0u);
    // The thread must be over before the loop, or the priorities would be set on a running one.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    for (INT priority : {0, 1, 2, -1, -2, 15, -15}) EXPECT_TRUE(SetThreadPriority(thread, priority)) << priority;
    EXPECT_FALSE(SetThreadPriority(0, 0));
    CloseHandle(thread);
}

TEST_F(Win32Layer, LocalTimeFollowsTheTickCountNotTheWallClock) {
    setenv("TZ", "UTC0", 1);
    tzset();
    SYSTEMTIME first;
    GetLocalTime(&first);
    // Moving the zone five hours moves the wall clock; the layer must not follow.
    setenv("TZ", "XYZ-5", 1);
    tzset();
    Sleep(1500);
    SYSTEMTIME second;
    GetLocalTime(&second);
    // The day is counted so that a pair of readings across midnight still subtracts correctly.
    // Late in a month the sum passes 2^31 milliseconds, hence the 64-bit start.
    auto milliseconds = [](const SYSTEMTIME& t) {
        return ((int64_t(t.wDay) * 24 + t.wHour) * 60 + t.wMinute) * 60000 + t.wSecond * 1000 + t.wMilliseconds;
    };
    int64_t apart = milliseconds(second) - milliseconds(first);
    EXPECT_GE(apart, 1500);
    // The slack allows for a slow machine, yet is far below the 18,000,000 ms that five hours
    // would add.
    EXPECT_LT(apart, 1500 + 2000) << "apart " << apart << " ms";
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    EXPECT_NEAR(first.wYear, utc.tm_year + 1900, 1);
    // The day of the week belongs to the date (0 = Sunday).
    struct tm date {};
    date.tm_year = first.wYear - 1900;
    date.tm_mon = first.wMonth - 1;
    date.tm_mday = first.wDay;
    // timegm fills in tm_wday as a side effect, and reads the fields as UTC whatever TZ says now.
    ASSERT_NE(timegm(&date), time_t(-1));
    EXPECT_EQ(first.wDayOfWeek, date.tm_wday);
}

TEST_F(Win32Layer, TickCountAdvancesWithSleep) {
    DWORD before = GetTickCount();
    Sleep(50);
    // Unsigned subtraction stays right even if the tick count wraps between the two readings.
    EXPECT_GE(GetTickCount() - before, 50u);
}

}  // namespace
}  // namespace win32_test
