// System version, clocks, dates, per-user folders and the region code.
#pragma once

#include "platform/common/MacTypes.h"

// --- Gestalt ------------------------------------------------------------------

inline constexpr OSType gestaltSystemVersion = FourCC("sysv");       // BCD, 10.6.8 is 0x1068
inline constexpr OSType gestaltSystemVersionMajor = FourCC("sys1");
inline constexpr OSType gestaltSystemVersionMinor = FourCC("sys2");
inline constexpr OSType gestaltSystemVersionBugFix = FourCC("sys3");
inline constexpr OSErr gestaltUndefSelectorErr = -5551;

// The version is 10.15 unless MACPLATFORM_SYSTEM_VERSION ("10.6", "11.2.3")
// says otherwise; a setting that is no version makes the query fail with
// gestaltUndefSelectorErr, as does an unknown selector.
OSErr Gestalt(OSType selector, SInt32* response);

// --- Clocks --------------------------------------------------------------------

// Microseconds of the monotonic clock.
void Microseconds(UnsignedWide* microTickCount);
// Nanoseconds of the monotonic clock; the time base is 1/1.
uint64_t mach_absolute_time();
struct mach_timebase_info_data_t {
    uint32_t numer;
    uint32_t denom;
};
int mach_timebase_info(mach_timebase_info_data_t* info);
// Ticks (1/60 s) of the monotonic clock.
UInt32 TickCount();

// --- Dates ------------------------------------------------------------------------

struct DateTimeRec {
    SInt16 year;
    SInt16 month;      // 1-12
    SInt16 day;        // 1-31
    SInt16 hour;
    SInt16 minute;
    SInt16 second;
    SInt16 dayOfWeek;  // 1 = Sunday
};

// Local wall-clock seconds since 1904-01-01 00:00.
void GetDateTime(UInt32* secs);
void SecondsToDate(UInt32 secs, DateTimeRec* d);
void DateToSeconds(const DateTimeRec* d, UInt32* secs);

struct MachineLocation {
    SInt32 latitude;
    SInt32 longitude;
    union {
        SInt32 gmtDelta;  // low 24 bits: seconds east of UTC, sign-extended from bit 23
        struct {
            SInt8 pad[3];
            SInt8 Delta;  // the top byte: 0x80 while daylight saving time is in force
        } dls;
    } u;
};
// Latitude and longitude are 0.
void ReadLocation(MachineLocation* loc);

// --- Per-user folders ------------------------------------------------------------

// Darwin-style configuration strings: the per-user temporary folder ($TMPDIR,
// else /tmp) and cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache),
// each ending in "/". Same contract as confstr: the length needed including
// the NUL, 0 with errno EINVAL for another name; the text is cut to len - 1 bytes.
inline constexpr int _CS_DARWIN_USER_DIR = 65536;
inline constexpr int _CS_DARWIN_USER_TEMP_DIR = 65537;
inline constexpr int _CS_DARWIN_USER_CACHE_DIR = 65538;
size_t MacConfstr(int name, char* buf, size_t len);

// --- Script Manager -------------------------------------------------------------

inline constexpr SInt16 smRegionCode = 40;
inline constexpr SInt32 verUS = 0;
inline constexpr SInt32 verFrance = 1;
inline constexpr SInt32 verGermany = 3;
inline constexpr SInt32 verJapan = 14;

// smRegionCode: from the language of LC_ALL, LC_MESSAGES or LANG (the first
// that is set): fr 1, de 3, ja 14, anything else 0. Other selectors give 0.
SInt32 GetScriptManagerVariable(SInt16 selector);
