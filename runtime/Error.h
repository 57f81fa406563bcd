// The library's error conventions: the process-wide last-error word, error
// reports on the standard error stream, fatal errors and ending the process.
//
// Channels: every failing operation of the runtime, the archive reader and the
// engine sets the library's last-error word (ErrorSetLast) and never the
// layer's per-thread last error; a failure that comes from a layer call sets a
// code of its own. The one exception is an archive whose file cannot be opened:
// there the layer's CreateFile code stands (runtime/archive/Archive.h).
//
// The archive's file unit (IOFileUnit) is the one place of the runtime that
// writes the layer's last error itself: GetFileSize has no failure value, only
// that error, so the unit clears it before the call to tell a failure from a
// size that happens to be 0xFFFFFFFF. It never reaches the library's word.
#pragma once

#include "Win32/ErrorCodes.h"
#include "Win32/WinTypes.h"

// Library last-error codes: the Win32 numbers under the library's names, plus
// the library's own.
inline constexpr DWORD KERR_FILE_NOT_FOUND = ERROR_FILE_NOT_FOUND;
inline constexpr DWORD KERR_INVALID_HANDLE = ERROR_INVALID_HANDLE;
inline constexpr DWORD KERR_NOT_ENOUGH_MEMORY = ERROR_NOT_ENOUGH_MEMORY;
inline constexpr DWORD KERR_HANDLE_EOF = ERROR_HANDLE_EOF;
inline constexpr DWORD KERR_INVALID_PARAMETER = ERROR_INVALID_PARAMETER;
inline constexpr DWORD KERR_FILENAME_TOO_LONG = ERROR_FILENAME_EXCED_RANGE;
inline constexpr DWORD KERR_FILE_INVALID = ERROR_FILE_INVALID;
inline constexpr DWORD KERR_NO_ARCHIVE_HEADER = 0x8510006C;
// Passed to ErrorReport as code: the report has no error-code line.
inline constexpr DWORD KERR_NO_CODE = 0x85100000;

// Special line values of a source tag.
inline constexpr int32_t REPORT_LINE_EXCEPTION = -5;  // source is an exception name
inline constexpr int32_t REPORT_LINE_ARCHIVE = -4;    // a damaged archive; printed as is
inline constexpr int32_t REPORT_LINE_TAG = -2;        // source is a type tag, not a file
inline constexpr int32_t REPORT_LINE_NONE = -1;       // no line

// The report's application name and the number of sites it reports at most.
inline constexpr const char* REPORT_APP_NAME = "Grimward III";
inline constexpr int REPORT_SITE_COUNT = 10;

void ErrorSetLast(DWORD code);
// Sets the library's last-error word and gives back FALSE; the layer's
// per-thread last error (Win32/LastError.h, FailLastError) stays as it was.
inline BOOL FailLibrary(DWORD code) {
    ErrorSetLast(code);
    return FALSE;
}
// The last code written; the system itself never reads it, tests and
// diagnostics do.
DWORD ErrorGetLast();

// Writes one report block to standard error, at most once per (source, line)
// and for at most REPORT_SITE_COUNT sites per process; the source text is
// compared by identity. Always TRUE. The reserved words are not used.
BOOL ErrorReport(DWORD code, const char* source, int32_t line, const char* text,
                 DWORD reserved1, DWORD reserved2);

// Formats the message (at most 255 characters), shows it in a "Fatal Error"
// message box unless alerts are suppressed, and ends the process.
[[noreturn]] void FatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the process at once; see Error.cpp for why no exit handlers run.
[[noreturn]] void ExitProcess(int32_t code);

// TRUE raises the alert suppression counter by one, FALSE lowers it. While it
// is above 0, FatalError shows nothing.
void FatalAlertsSuppress(BOOL raise);

// Fills the stack-crawl part of a report: StackCrawlAllThreads unless another
// hook is set; null leaves the part empty. The hook must terminate buffer
// within size.
typedef void (*ErrorStackCrawlHook)(char* buffer, DWORD size, DWORD maxFramesPerThread);
void ErrorSetStackCrawlHook(ErrorStackCrawlHook hook);

// A program other than the application (a command-line tool linking the
// library) names itself in the report's "App:" line instead of
// REPORT_APP_NAME. name must outlive the process's reports; null restores it.
void ErrorSetReportAppName(const char* name);

// A hook set here gets every report (before the once-per-site rule) in place
// of the block on standard error, for a tool that says in its own words what
// went wrong; null restores the block.
typedef void (*ErrorReportHook)(DWORD code, const char* source, int32_t line, const char* text);
void ErrorSetReportHook(ErrorReportHook hook);

// Reports a failed expression with this file's name and line (no error code).
#define KORVEX_ASSERT(expr)                                                          \
    do {                                                                             \
        if (!(expr)) ErrorReport(KERR_NO_CODE, __FILE_NAME__, __LINE__, #expr, 0, 1);     \
    } while (0)
// Reports a failed expression together with an error code.
#define KORVEX_ASSERT_CODE(expr, code)                                               \
    do {                                                                             \
        if (!(expr)) ErrorReport((code), __FILE_NAME__, __LINE__, #expr, 0, 1);           \
    } while (0)
