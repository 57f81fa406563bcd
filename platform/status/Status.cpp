/*
 * Turns a numeric status into a fixed English text. A table of known codes is searched first, then
 * the C library's errno descriptions for codes above the POSIX base, and one general text covers
 * the rest.
 */
#include "platform/status/Status.h"

#include <string.h>

namespace {

struct StatusText {
    OSStatus status;
    const char* text;
};

// The codes that the system's callers can meet.
constexpr StatusText kTexts[] = {
    {0, "No error"},
    {-34, "Disk full"},
    {-35, "No such volume"},
    {-36, "I/O error"},
    {-37, "Bad file name or volume name"},
    {-39, "End of file"},
    {-43, "File not found"},
    {-44, "Disk is write-protected"},
    {-45, "File is locked"},
    {-47, "File is busy"},
    {-48, "Duplicate file name"},
    {-49, "File already open with write permission"},
    {-50, "Error in user parameter list"},
    {-51, "Reference number invalid"},
    {-54, "Permission error opening file"},
    {-61, "Write permissions error"},
    {-108, "Not enough memory"},
    {-120, "Directory not found"},
    {-128, "User cancelled"},
    {-5551, "Gestalt selector not defined"},
    {-60005, "The authorization was denied"},
    {-60006, "The authorization was cancelled by the user"},
    {-60007, "The authorization requires interaction, which is not allowed"},
    {-60008, "Internal error in the authorization service"},
    {-60031, "The privileged program could not be started"},
};

}  // namespace

const char* GetMacOSStatusCommentString(OSStatus status) {
    // The first match wins. The result points at a string literal, so the caller must not free it.
    for (const auto& entry : kTexts)
        if (entry.status == status) return entry.text;
    // POSIX errors keep the C library's own (static) description.
    if (status > kPOSIXErrorBase && status < kPOSIXErrorBase + 4096)
        if (const char* text = strerrordesc_np(status - kPOSIXErrorBase)) return text;
    // Also reached from the POSIX range: 100012 becomes errno 12, which has a text, but 104000
    // becomes 4000, for which the library returns null.
    return "Unknown error";
}
