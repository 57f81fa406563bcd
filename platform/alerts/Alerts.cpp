#include "platform/alerts/Alerts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/alerts/AlertAnswers.h"
#include "platform/alerts/AlertJson.h"
#include "platform/common/FileOps.h"

struct OpaqueAlertDialog {
    AlertType type;
    std::string error;
    std::string explanation;
    std::string buttons[3];  // by button number - 1; empty: no such button
    DialogItemIndex defaultButton;
};

namespace {

constexpr int kMaxTerminalTries = 5;

// Serializes presentations, so two threads never interleave their alerts or
// take the same recorded answer.
std::mutex gPresentLock;

const char* AlertKindName(AlertType type) {
    switch (type) {
    case kAlertStopAlert: return "Stop";
    case kAlertCautionAlert: return "Caution";
    case kAlertNoteAlert: return "Note";
    default: return "Alert";
    }
}

bool HasButton(const OpaqueAlertDialog& alert, int number) {
    return number >= 1 && number <= 3 && !alert.buttons[number - 1].empty();
}

std::vector<std::string> ButtonTitles(const OpaqueAlertDialog& alert) {
    std::vector<std::string> titles;
    for (const std::string& b : alert.buttons)
        if (!b.empty()) titles.push_back(b);
    return titles;
}

// A lost alert text must not stop the program.
void WriteAll(int fd, const std::string& bytes) { (void)platform_internal::WriteAll(fd, bytes.data(), bytes.size()); }

std::string AlertText(const OpaqueAlertDialog& alert) {
    std::string text = "\n[" + std::string(AlertKindName(alert.type)) + "] " + alert.error + "\n";
    if (!alert.explanation.empty()) text += alert.explanation + "\n";
    for (int i = 1; i <= 3; ++i) {
        if (!HasButton(alert, i)) continue;
        text += "  " + std::to_string(i) + ") " + alert.buttons[i - 1];
        if (i == alert.defaultButton) text += " (default)";
        text += "\n";
    }
    return text;
}

void AppendToLog(const OpaqueAlertDialog& alert) {
    const char* path = std::getenv("MACPLATFORM_ALERT_LOG");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line, so alerts of several processes never interleave.
    WriteAll(fd, AlertJsonLine(alert.error, alert.explanation, ButtonTitles(alert)));
    close(fd);
}

// Reads one line from the terminal; false at end of input or on an error.
bool ReadTerminalLine(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

DialogItemIndex AskTerminal(const OpaqueAlertDialog& alert) {
    std::string line;
    for (int tries = 0; tries < kMaxTerminalTries; ++tries) {
        WriteAll(STDERR_FILENO, "Button number [" + std::to_string(alert.defaultButton) + "]: ");
        if (!ReadTerminalLine(line) || line.empty()) break;
        char* end = nullptr;
        long number = std::strtol(line.c_str(), &end, 10);
        // Range first: a huge number must not wrap onto a button.
        if (*end == '\0' && number >= 1 && number <= 3 && HasButton(alert, int(number)))
            return DialogItemIndex(number);
    }
    return alert.defaultButton;
}

DialogItemIndex ChooseButton(const OpaqueAlertDialog& alert) {
    int answer = 0;
    if (NextAlertAnswer(answer)) return HasButton(alert, answer) ? DialogItemIndex(answer) : alert.defaultButton;
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) return AskTerminal(alert);
    return alert.defaultButton;
}

}  // namespace

OSStatus CreateStandardAlert(AlertType alertType, const char* error, const char* explanation,
                             const AlertStdCFStringAlertParamRec* param, DialogRef* outAlert) {
    if (!outAlert) return paramErr;
    AlertStdCFStringAlertParamRec defaults;
    if (!param) param = &defaults;
    // Alerts are often about running out of memory; failing to make one must
    // not end the process in a different way.
    try {
        DialogRef alert = new OpaqueAlertDialog{alertType, error ? error : "", explanation ? explanation : "",
                                                {}, kAlertStdAlertOKButton};
        alert->buttons[0] = param->defaultText && *param->defaultText ? param->defaultText : "OK";
        if (param->cancelText) alert->buttons[1] = param->cancelText;
        if (param->otherText) alert->buttons[2] = param->otherText;
        if (HasButton(*alert, param->defaultButton)) alert->defaultButton = param->defaultButton;
        *outAlert = alert;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

OSStatus RunStandardAlert(DialogRef alert, void*, DialogItemIndex* outItemHit) {
    if (!alert) return paramErr;
    DialogItemIndex hit;
    {
        std::lock_guard<std::mutex> hold(gPresentLock);
        try {
            WriteAll(STDERR_FILENO, AlertText(*alert));
            AppendToLog(*alert);
            hit = ChooseButton(*alert);
        } catch (const std::bad_alloc&) {
            WriteAll(STDERR_FILENO, alert->error);  // no room to format: the bare message
            WriteAll(STDERR_FILENO, "\n");
            hit = alert->defaultButton;
        }
    }
    delete alert;
    if (outItemHit) *outItemHit = hit;
    return noErr;
}

void DisposeStandardAlert(DialogRef alert) { delete alert; }
