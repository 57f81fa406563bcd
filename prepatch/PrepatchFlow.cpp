/*
 * Runs the sequence in a fixed order: find the installed title, wait until it has quit, bring its
 * user data and language settings over, then start a launcher. The executable path found first
 * drives both the wait and the folder in which launchers are sought. Failing to find the title, to
 * see it closed or to start a launcher ends the run with an alert and -1; the data and language
 * steps report nothing back and cannot stop it.
 */
#include "prepatch/PrepatchFlow.h"

#include <cstring>

#include "Engine/Source/Base/OsModule.h"
#include "Engine/Source/Base/OsPath.h"
#include "Engine/Source/Base/OsSleep.h"
#include "platform/alerts/Alerts.h"
#include "prepatch/GameLocator.h"
#include "prepatch/LauncherSignature.h"
#include "prepatch/LauncherStart.h"
#include "prepatch/LocaleCarryOver.h"
#include "prepatch/TitleTable.h"
#include "prepatch/UserDataMigration.h"
#include "runtime/String.h"

namespace {

constexpr DWORD kPathSize = 4096;
constexpr DWORD kLocaleTextSize = 260;
constexpr int kCloseWaitPasses = 20;
constexpr int kWarningPass = 11;
constexpr uint32_t kCloseWaitPauseMs = 2000;

struct Alert {
    const char* title;
    const char* message;
};

const Alert kCannotLocate = {
    "Fatal Error", "Unable to determine the location of the application to patch."};
const Alert kPleaseClose = {
    "Error", "Unable to close the application.\nPlease manually close the application and then click ok."};
const Alert kCannotClose = {
    "Fatal Error",
    "Unable to close the application.\nPlease manually close the application and launch VantrellPrepatch again."};
const Alert kCannotStartLauncher = {
    "Fatal Error", "Could not start the application launcher.\n Please run the launcher manually or reinstall."};

// A modal stop alert with one OK button; returns once it was dismissed.
void ShowStopAlert(const Alert& alert) {
    DialogRef dialog = nullptr;
    // When no dialog can be made the message is dropped, and the caller carries on as if it had
    // been dismissed.
    if (CreateStandardAlert(kAlertStopAlert, alert.title, alert.message, nullptr, &dialog) != 0 || !dialog) {
        return;
    }
    DialogItemIndex itemHit = 0;
    RunStandardAlert(dialog, nullptr, &itemHit);
}

bool LocateTitle(char* executablePath, int32_t* titleIndex) {
    std::memset(executablePath, 0, kPathSize);
    if (!FindInstalledTitle(executablePath, kPathSize, titleIndex)) return false;
    return PathIsFile(executablePath) || PathIsDirectory(executablePath);
}

// Waits until no process runs from the executable: a check every 2 seconds,
// the warning before the 11th, giving up after the 20th.
bool WaitUntilTitleClosed(const char* executablePath) {
    // Passes 1 to 10 wait 20 seconds in silence, then the alert blocks until it is dismissed, and
    // passes 11 to 20 wait 20 seconds more. The pause precedes the check, so even a title that is
    // already closed costs 2 seconds.
    for (int pass = 1; pass <= kCloseWaitPasses; ++pass) {
        if (pass == kWarningPass) ShowStopAlert(kPleaseClose);
        SleepMilliseconds(kCloseWaitPauseMs);
        if (!IsApplicationRunning(executablePath)) return true;
    }
    return false;
}

// Each launcher name in the title folder first, then in the application folder.
bool StartFirstLauncher(const char* titleFolder) {
    char candidate[kPathSize];
    char appFolder[kPathSize];
    GetAppFolder(appFolder, kPathSize);
    // The name is the outer loop, so table order outranks the folder: the first name in the
    // application folder is tried before the second name in the title folder.
    for (const char* name : LauncherNameTable) {
        StringFormat(candidate, kPathSize, "%s%s", titleFolder, name);
        if (TryStartLauncher(candidate, nullptr)) return true;
        StringFormat(candidate, kPathSize, "%s%s", appFolder, name);
        if (TryStartLauncher(candidate, nullptr)) return true;
    }
    return false;
}

}  // namespace

int PrepatchMain() {
    char executablePath[kPathSize];
    char titleFolder[kPathSize];
    char localeText[kLocaleTextSize];
    int32_t titleIndex = 0;

    if (!LocateTitle(executablePath, &titleIndex)) {
        ShowStopAlert(kCannotLocate);
        return -1;
    }
    std::memset(titleFolder, 0, sizeof titleFolder);
    TitleFolderFromExecutable(executablePath, titleFolder, kPathSize);

    if (!WaitUntilTitleClosed(executablePath)) {
        ShowStopAlert(kCannotClose);
        return -1;
    }
    // Both steps come after the wait, so the title is no longer running from its executable while
    // its data is copied. Only row 0 has a folder to migrate, while the locales of all rows are
    // carried over whichever title was found.
    if (titleIndex == 0) MigrateUserDataOnce();
    CarryOverLocales(localeText, kLocaleTextSize);

    if (!StartFirstLauncher(titleFolder)) {
        ShowStopAlert(kCannotStartLauncher);
        return -1;
    }
    return 0;
}

void TitleFolderFromExecutable(const char* executablePath, char* titleFolder, uint32_t size) {
    StringCopy(titleFolder, executablePath, size);
    // Each round drops the last path component: /A/T.app/Contents/MacOS/T shrinks to /A/T.app,
    // which still matches, and then to /A. The break below keeps a path that cannot shrink from
    // looping forever.
    while (StringFindSubstring(titleFolder, ".app")) {
        size_t cut = PathSplitIndex(titleFolder);
        // A root form (a share name holding ".app") cannot be cut further.
        if (cut >= StringLength(titleFolder)) break;
        titleFolder[cut] = '\0';
    }
    StringAppend(titleFolder, "/", size);
}
