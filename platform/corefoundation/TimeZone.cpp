/*
 * Describes the system time zone by name, abbreviation and offset. The name is worked out once,
 * when the zone object is made; abbreviation and offset come from localtime_r, which uses the
 * process's current zone, and the object passed in is only checked for its type.
 */
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/corefoundation/Object.h"

using namespace cf_internal;

namespace {

// The zone's name: TZ, else /etc/timezone, else the zoneinfo path that
// /etc/localtime points at, else "UTC".
std::string SystemZoneName() {
    const char* tz = getenv("TZ");
    if (tz != nullptr && *tz != '\0') return tz[0] == ':' ? tz + 1 : tz;
    std::ifstream file("/etc/timezone");
    std::string line;
    if (std::getline(file, line) && !line.empty()) return line;
    char target[PATH_MAX];
    // readlink adds no terminator, so the text is built from the count. A target of
    // /usr/share/zoneinfo/Europe/Paris gives "Europe/Paris".
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        const std::string link(target, size_t(n));
        const size_t at = link.find("zoneinfo/");
        if (at != std::string::npos) return link.substr(at + 9);
    }
    return "UTC";
}

bool LocalTimeAt(CFAbsoluteTime at, tm* out) {
    // Rounds down, also before 1970: -0.5 becomes -1, where a plain cast would give 0.
    const double seconds = std::floor(at + kCFAbsoluteTimeIntervalSince1970);
    // Written as a negated range so that NaN fails too, since converting NaN or a huge double to
    // time_t is undefined.
    if (!(seconds > -9.0e15 && seconds < 9.0e15)) return false;
    const time_t t = time_t(seconds);
    return localtime_r(&t, out) != nullptr;
}

}  // namespace

__CFTimeZone::~__CFTimeZone() { CFRelease(name); }

CFTypeID CFTimeZoneGetTypeID() { return kTimeZoneTypeID; }

CFTimeZoneRef CFTimeZoneCopySystem() {
    tzset();  // take up a changed TZ
    auto* zone = new __CFTimeZone;
    zone->name = CFStringCreateWithCString(nullptr, SystemZoneName().c_str(), kCFStringEncodingUTF8);
    // A name that does not decode as UTF-8 is replaced by "UTC".
    if (zone->name == nullptr) zone->name = CFStringCreateWithCString(nullptr, "UTC", kCFStringEncodingUTF8);
    return zone;
}

// The name stays owned by the zone; the abbreviation below is a new string for the caller to
// release.
CFStringRef CFTimeZoneGetName(CFTimeZoneRef tz) {
    const __CFTimeZone* zone = As<__CFTimeZone>(tz, kTimeZoneTypeID);
    return zone == nullptr ? nullptr : zone->name;
}

CFStringRef CFTimeZoneCopyAbbreviation(CFTimeZoneRef tz, CFAbsoluteTime at) {
    tm local{};
    if (As<__CFTimeZone>(tz, kTimeZoneTypeID) == nullptr || !LocalTimeAt(at, &local)) return nullptr;
    if (local.tm_zone == nullptr || *local.tm_zone == '\0') return nullptr;
    return CFStringCreateWithCString(nullptr, local.tm_zone, kCFStringEncodingUTF8);
}

// Zero stands for failure as well as for a zone level with GMT.
CFTimeInterval CFTimeZoneGetSecondsFromGMT(CFTimeZoneRef tz, CFAbsoluteTime at) {
    tm local{};
    if (As<__CFTimeZone>(tz, kTimeZoneTypeID) == nullptr || !LocalTimeAt(at, &local)) return 0;
    return double(local.tm_gmtoff);
}
