#include "runtime/Error.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "Win32/MessageBox.h"
#include "Win32/Time.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "runtime/crawl/StackCrawl.h"
#include "runtime/String.h"

namespace {

constexpr DWORD kCrawlBufferSize = 16384;
constexpr DWORD kCrawlFramesPerThread = 40;
constexpr DWORD kFatalMessageSize = 256;
constexpr DWORD kZoneSize = 64;
constexpr int32_t kFatalExitCode = -1;

const char kRule[] = "=========================================================\n";
const char kDivider[] = "---------------------------------------------------------\n";
const char kUnknown[] = "(unknown)";

struct ReportSite {
    const char* source;  // compared by identity; null marks a free entry
    int32_t line;
};

std::atomic<DWORD> gLastError{0};
std::atomic<bool> gReportInProgress{false};
ReportSite gReportedSites[REPORT_SITE_COUNT];  // only touched by the report in progress
std::atomic<int16_t> gAlertSuppression{0};
void CrawlAllThreads(char* buffer, DWORD size, DWORD maxFramesPerThread) {
    StackCrawlAllThreads(buffer, size, maxFramesPerThread);
}

std::atomic<ErrorStackCrawlHook> gStackCrawlHook{CrawlAllThreads};
std::atomic<const char*> gReportAppName{nullptr};
std::atomic<ErrorReportHook> gReportHook{nullptr};
char gCrawlText[kCrawlBufferSize];  // only touched by the report in progress

struct ReportTime {
    SYSTEMTIME local;
    char zone[kZoneSize];
};

// The zone abbreviation of the system time zone now, or false. A report may
// come from an allocation failure, so running out of memory here is no error.
bool ReadZoneAbbreviation(char* zone, DWORD size) {
    bool found = false;
    try {
        CFTimeZoneRef system = CFTimeZoneCopySystem();
        CFStringRef abbreviation = system ? CFTimeZoneCopyAbbreviation(system, CFAbsoluteTimeGetCurrent()) : nullptr;
        found = abbreviation && CFStringGetCString(abbreviation, zone, CFIndex(size), kCFStringEncodingUTF8);
        CFRelease(abbreviation);
        CFRelease(system);
    } catch (const std::bad_alloc&) {
        found = false;
    }
    return found && zone[0] != '\0';
}

// The one place where a report learns the local time and its zone's
// abbreviation; the abbreviation falls back to "GMT".
void ReadReportTime(ReportTime& t) {
    GetLocalTime(&t.local);
    if (!ReadZoneAbbreviation(t.zone, sizeof t.zone)) StringCopy(t.zone, "GMT", sizeof t.zone);
}

// Claims a free entry for a new site. False when the site was reported
// already or the table is full.
bool ClaimSite(const char* source, int32_t line) {
    for (ReportSite& site : gReportedSites) {
        if (!site.source) {
            site = ReportSite{source, line};
            return true;
        }
        if (site.source == source && site.line == line) return false;
    }
    return false;
}

void CollectStackCrawl() {
    gCrawlText[0] = '\0';
    if (ErrorStackCrawlHook hook = gStackCrawlHook.load()) {
        hook(gCrawlText, kCrawlBufferSize, kCrawlFramesPerThread);
        gCrawlText[kCrawlBufferSize - 1] = '\0';
    }
}

void WriteTimeLine(FILE* out, const ReportTime& t) {
    const SYSTEMTIME& l = t.local;
    std::fprintf(out, " Time:        %04d-%02d-%02d %02d.%02d.%02d %s\n", l.wYear, l.wMonth, l.wDay, l.wHour,
                 l.wMinute, l.wSecond, t.zone);
}

void WriteCodeLine(FILE* out, DWORD code) {
    if (code != KERR_NO_CODE) std::fprintf(out, " Error Code:  0x%08X\n", code);
}

void WriteReport(FILE* out, DWORD code, const char* source, int32_t line, const char* text,
                 const ReportTime& t) {
    const bool exception = line == REPORT_LINE_EXCEPTION;
    std::fputs("\n", out);
    std::fputs(kRule, out);
    std::fputs(exception ? "Exception Raised!\n\n" : "Assertion Failed!\n\n", out);
    const char* app = gReportAppName.load();
    std::fprintf(out, " App:         %s\n", app ? app : REPORT_APP_NAME);
    if (exception) {
        std::fprintf(out, " Exception:   %s\n", source);
    } else {
        std::fprintf(out, " File:        %s\n", source);
        std::fprintf(out, " Line:        %d\n", line);
    }
    WriteCodeLine(out, code);
    WriteTimeLine(out, t);
    std::fputs("\n", out);
    std::fprintf(out, exception ? " Error:       %s\n\n" : " Assertion:   %s\n\n", text);
    std::fputs(kDivider, out);
    std::fputs(gCrawlText, out);
    std::fputs(kRule, out);
    std::fflush(out);
}

}  // namespace

void ErrorSetLast(DWORD code) { gLastError.store(code, std::memory_order_relaxed); }

DWORD ErrorGetLast() { return gLastError.load(std::memory_order_relaxed); }

void ErrorSetStackCrawlHook(ErrorStackCrawlHook hook) { gStackCrawlHook.store(hook); }

void ErrorSetReportAppName(const char* name) { gReportAppName.store(name); }

void ErrorSetReportHook(ErrorReportHook hook) { gReportHook.store(hook); }

BOOL ErrorReport(DWORD code, const char* source, int32_t line, const char* text, DWORD, DWORD) {
    if (ErrorReportHook hook = gReportHook.load()) {
        hook(code, source, line, text);
        return TRUE;
    }
    // A report asked for while one runs (on this thread from inside the
    // report, or on another) is dropped, so a failing report cannot recurse.
    if (gReportInProgress.exchange(true)) return TRUE;
    // A null source would leave its table entry looking free; it gets a text of its own.
    const char* site = source ? source : kUnknown;
    if (ClaimSite(site, line)) {
        CollectStackCrawl();
        ReportTime t;
        ReadReportTime(t);
        flockfile(stderr);
        WriteReport(stderr, code, site, line, text ? text : kUnknown, t);
        funlockfile(stderr);
    }
    gReportInProgress.store(false);
    return TRUE;
}

void FatalAlertsSuppress(BOOL raise) { gAlertSuppression.fetch_add(raise ? 1 : -1); }

void FatalError(const char* format, ...) {
    char message[kFatalMessageSize];
    message[0] = '\0';
    va_list args;
    va_start(args, format);
    if (format) StringFormatV(message, sizeof message, format, args);
    va_end(args);
    if (gAlertSuppression.load() <= 0) MessageBox(0, message, "Fatal Error", MB_ICONSTOP);
    ExitProcess(kFatalExitCode);
}

// Exit handlers do not run. Fatal paths come from any thread, often with a
// library lock held (the archive read thread, a handle-pool lock); library
// shutdown would then wait on that lock or join the very thread that is
// ending the process. Buffered output is flushed so no report or message is
// lost; the code becomes the exit status.
void ExitProcess(int32_t code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
