/*
 * Answers classic Mac OS system queries from Linux sources: environment variables, the monotonic
 * clock, the C library's time zone data and the per-user folders. The functions keep no state of
 * their own, so a changed environment variable counts from the next call. Dates pass through one
 * scale, local seconds since 1904, which is Unix time plus the zone offset plus a fixed epoch
 * offset.
 */
#include "platform/system/System.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/common/UserFolders.h"

namespace {

struct SystemVersion {
    bool valid;
    SInt32 major, minor, bugFix;
};

// "10", "10.6" or "10.6.8"; anything else is no version.
SystemVersion ParseVersion(const char* text) {
    // Stays invalid on every early return, even when some parts have been filled in, so callers
    // must test valid first.
    SystemVersion v{false, 0, 0, 0};
    SInt32* parts[3] = {&v.major, &v.minor, &v.bugFix};
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        // Each part needs at least one digit, which rejects "", "10." and "10..6".
        if (*p < '0' || *p > '9') return v;
        long n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p++ - '0');
            // Checked after each digit, so a long run of digits cannot overflow n.
            if (n > 9999) return v;
        }
        *parts[i] = SInt32(n);
        if (*p == '\0') {
            v.valid = v.major > 0;
            return v;
        }
        if (*p++ != '.') return v;
    }
    return v;
}

SystemVersion CurrentVersion() {
    const char* setting = getenv("MACPLATFORM_SYSTEM_VERSION");
    // Unset and empty both mean the default; only a non-empty setting can be invalid.
    if (setting == nullptr || *setting == '\0') return SystemVersion{true, 10, 15, 0};
    return ParseVersion(setting);
}

// Packs the last two decimal digits into one byte: 10 becomes 0x10.
SInt32 Bcd(SInt32 n) { return ((n / 10) % 10) << 4 | (n % 10); }

uint64_t MonotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Seconds from 1904-01-01 to 1970-01-01.
constexpr int64_t kMacEpochOffset = 2082844800;

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so the leap day
// falls at the end of a year and needs no special case. For 1970-01-01, y becomes 1969, era 4, yoe
// 369 and doy 306; the sum 719468 less the same constant gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string ConfigurationText(int name, bool* known) {
    *known = true;
    std::string folder;
    switch (name) {
    case _CS_DARWIN_USER_TEMP_DIR: return WithSlash(platform_internal::TemporaryFolder());
    case _CS_DARWIN_USER_CACHE_DIR: folder = platform_internal::XdgFolder("XDG_CACHE_HOME", ".cache"); break;
    case _CS_DARWIN_USER_DIR: folder = platform_internal::HomeFolder(); break;
    default:
        *known = false;
        return std::string();
    }
    // An empty folder must stay empty, because WithSlash would turn it into "/", a real folder.
    return folder.empty() ? std::string() : WithSlash(folder);
}

// Only the first two letters count, so "fr_CA" gives France as well.
SInt32 RegionForLocale(const char* locale) {
    if (strncmp(locale, "fr", 2) == 0) return verFrance;
    if (strncmp(locale, "de", 2) == 0) return verGermany;
    if (strncmp(locale, "ja", 2) == 0) return verJapan;
    return verUS;
}

}  // namespace

OSErr Gestalt(OSType selector, SInt32* response) {
    if (response == nullptr) return paramErr;
    const SystemVersion v = CurrentVersion();
    if (!v.valid) return gestaltUndefSelectorErr;
    switch (selector) {
    // The default 10.15.0 gives 0x1090 here; the separate minor selector still returns 15.
    case gestaltSystemVersion: {
        // The packed form has one digit for minor and bug fix; larger ones show as 9.
        const SInt32 minor = v.minor > 9 ? 9 : v.minor;
        const SInt32 bugFix = v.bugFix > 9 ? 9 : v.bugFix;
        *response = Bcd(v.major) << 8 | minor << 4 | bugFix;
        return noErr;
    }
    case gestaltSystemVersionMajor: *response = v.major; return noErr;
    case gestaltSystemVersionMinor: *response = v.minor; return noErr;
    case gestaltSystemVersionBugFix: *response = v.bugFix; return noErr;
    default: return gestaltUndefSelectorErr;
    }
}

void Microseconds(UnsignedWide* microTickCount) {
    if (microTickCount == nullptr) return;
    const uint64_t us = MonotonicNanoseconds() / 1000;
    microTickCount->hi = UInt32(us >> 32);
    microTickCount->lo = UInt32(us);
}

uint64_t mach_absolute_time() { return MonotonicNanoseconds(); }

int mach_timebase_info(mach_timebase_info_data_t* info) {
    if (info == nullptr) return 4;  // an invalid-argument kernel result
    info->numer = 1;
    info->denom = 1;
    return 0;
}

// The divisor is the whole number 16666666, and the count wraps to 0 after 2^32 ticks, about 828
// days.
UInt32 TickCount() { return UInt32(MonotonicNanoseconds() / (1000000000u / 60)); }

void GetDateTime(UInt32* secs) {
    if (secs == nullptr) return;
    const time_t now = time(nullptr);
    tm local{};
    // tm_gmtoff is the offset in force at this moment, daylight saving time included.
    localtime_r(&now, &local);
    *secs = UInt32(int64_t(now) + local.tm_gmtoff + kMacEpochOffset);
}

void SecondsToDate(UInt32 secs, DateTimeRec* d) {
    if (d == nullptr) return;
    // The seconds already are local wall-clock time, so no zone applies here.
    const time_t unixSeconds = time_t(int64_t(secs) - kMacEpochOffset);
    tm t{};
    gmtime_r(&unixSeconds, &t);
    d->year = SInt16(t.tm_year + 1900);
    d->month = SInt16(t.tm_mon + 1);
    d->day = SInt16(t.tm_mday);
    d->hour = SInt16(t.tm_hour);
    d->minute = SInt16(t.tm_min);
    d->second = SInt16(t.tm_sec);
    d->dayOfWeek = SInt16(t.tm_wday + 1);
}

void DateToSeconds(const DateTimeRec* d, UInt32* secs) {
    if (d == nullptr || secs == nullptr) return;
    // dayOfWeek is not read. The time fields are simply added up, so hour 25 means 01:00 on the
    // next day.
    const int64_t days = DaysFromCivil(d->year, unsigned(d->month), unsigned(d->day));
    const int64_t seconds = days * 86400 + int64_t(d->hour) * 3600 + int64_t(d->minute) * 60 + d->second;
    *secs = UInt32(seconds + kMacEpochOffset);
}

void ReadLocation(MachineLocation* loc) {
    if (loc == nullptr) return;
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    loc->latitude = 0;
    loc->longitude = 0;
    // Masking keeps a negative offset in 24-bit two's complement: -3600 becomes 0xFFF1F0. The top
    // byte is then free for the daylight saving flag.
    UInt32 delta = UInt32(local.tm_gmtoff) & 0x00FFFFFFu;
    if (local.tm_isdst > 0) delta |= 0x80000000u;
    loc->u.gmtDelta = SInt32(delta);
}

size_t MacConfstr(int name, char* buf, size_t len) {
    bool known = false;
    const std::string text = ConfigurationText(name, &known);
    if (!known || text.empty()) {
        errno = EINVAL;
        return 0;
    }
    // A null buffer or zero length only asks for the size. With "/tmp/" and len 4 the buffer gets
    // "/tm" and the result is 6; a result above len tells the caller that the text was cut.
    if (buf != nullptr && len > 0) {
        const size_t n = text.size() < len - 1 ? text.size() : len - 1;
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size() + 1;
}

SInt32 GetScriptManagerVariable(SInt16 selector) {
    if (selector != smRegionCode) return 0;
    // The first non-empty variable decides alone: LC_ALL set to "C" gives verUS even when LANG is
    // French.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0') return RegionForLocale(value);
    }
    return verUS;
}
