#include "platform/alerts/Alerts.h"

#include <fcntl.h>
#include <termios.h>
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
#include "platform/alerts/DialogProgram.h"
#include "platform/alerts/GraphicalPresenter.h"
#include "platform/alerts/Windows.h"
#include "platform/common/FileOps.h"

struct OpaqueAlertDialog {
    AlertType type;
    std::string error;
    std::string explanation;
    std::string buttons[3];  // by button number - 1; empty: no such button
    DialogItemIndex defaultButton;
    DialogItemIndex cancelButton;  // 0: none
};

namespace {

constexpr int kMaxTerminalTries = 5;

enum class Presenter { Graphical, Program, Terminal, LogOnly };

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

// Reads one line from the terminal in whatever mode it is in: a terminal
// without line editing (a shell's line editor left it so) ends a line with
// a carriage return. False at end of input or on an error.
bool ReadTerminalLine(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n' || c == '\r') return true;
        line += c;
    }
}

// Only a program in the terminal's foreground may read it: another (a
// program started in the background, or in a session of its own) would
// compete with the shell for the player's keys. Input that is no terminal
// (a forced presenter reading a pipe) has nobody to compete with.
bool MayReadInput() {
    if (!isatty(STDIN_FILENO)) return true;
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground >= 0 && foreground == getpgrp();
}

DialogItemIndex AskTerminal(const OpaqueAlertDialog& alert) {
    if (!MayReadInput()) {
        WriteAll(STDERR_FILENO, "(not the terminal's foreground program: taking the default button)\n");
        return alert.defaultButton;
    }
    // Keys typed before the question are no answer to it.
    if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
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

bool OnTerminal() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

Presenter TextPresenter() { return OnTerminal() ? Presenter::Terminal : Presenter::LogOnly; }

// The desktop's dialog program, found once.
DialogProgram gDialogProgram;

bool DialogProgramStart() {
    if (DialogProgramFind(std::getenv("PATH"), gDialogProgram)) return true;
    std::fprintf(stderr, "alerts: no dialog program (zenity, kdialog, xmessage) on the PATH\n");
    return false;
}

// With a display: the plug-in's dialog, else a dialog program's.
Presenter DesktopPresenter() {
    if (GraphicalPresenterStart()) return Presenter::Graphical;
    if (DialogProgramStart()) return Presenter::Program;
    return TextPresenter();
}

Presenter ChoosePresenter() {
    const char* forced = std::getenv("MACPLATFORM_ALERT_PRESENTER");
    const std::string choice = forced ? forced : "";
    if (choice == "terminal") return Presenter::Terminal;
    if (choice == "none") return Presenter::LogOnly;
    if (choice == "gtk") return DesktopPresenter();
    if (choice == "program") return DialogProgramStart() ? Presenter::Program : TextPresenter();
    if (!choice.empty()) std::fprintf(stderr, "alerts: unknown MACPLATFORM_ALERT_PRESENTER \"%s\"\n", choice.c_str());
    return HasDisplay() ? DesktopPresenter() : TextPresenter();
}

// Chosen at the first alert and kept: the plug-in is loaded at most once.
Presenter ChosenPresenter() {
    static const Presenter chosen = ChoosePresenter();
    return chosen;
}

DialogItemIndex ShowOnDesktop(const OpaqueAlertDialog& alert, Presenter presenter) {
    const std::string title = Utf8Repaired(alert.error);
    const std::string message = Utf8Repaired(alert.explanation);
    std::string buttons[3];
    MacPlatformAlert shown{alert.type, title.c_str(), message.c_str(), {}, alert.defaultButton, alert.cancelButton};
    for (int i = 0; i < 3; ++i) {
        if (alert.buttons[i].empty()) continue;
        buttons[i] = Utf8Repaired(alert.buttons[i]);
        shown.buttons[i] = buttons[i].c_str();
    }
    int hit = presenter == Presenter::Graphical ? GraphicalPresenterRun(shown) : DialogProgramRun(gDialogProgram, shown);
    if (HasButton(alert, hit)) return DialogItemIndex(hit);
    // The dialog could not be shown (the display went away): ask as without one.
    return OnTerminal() ? AskTerminal(alert) : alert.defaultButton;
}

DialogItemIndex ChooseButton(const OpaqueAlertDialog& alert) {
    int answer = 0;
    if (NextAlertAnswer(answer)) return HasButton(alert, answer) ? DialogItemIndex(answer) : alert.defaultButton;
    switch (ChosenPresenter()) {
    case Presenter::Graphical:
    case Presenter::Program: return ShowOnDesktop(alert, ChosenPresenter());
    case Presenter::Terminal: return AskTerminal(alert);
    case Presenter::LogOnly: break;
    }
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
                                                {}, kAlertStdAlertOKButton, 0};
        alert->buttons[0] = param->defaultText && *param->defaultText ? param->defaultText : "OK";
        if (param->cancelText) alert->buttons[1] = param->cancelText;
        if (param->otherText) alert->buttons[2] = param->otherText;
        if (HasButton(*alert, param->defaultButton)) alert->defaultButton = param->defaultButton;
        if (HasButton(*alert, param->cancelButton)) alert->cancelButton = param->cancelButton;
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
        WindowRef window = AlertWindowOpen();
        try {
            WriteAll(STDERR_FILENO, AlertText(*alert));
            AppendToLog(*alert);
            hit = ChooseButton(*alert);
        } catch (const std::bad_alloc&) {
            WriteAll(STDERR_FILENO, alert->error);  // no room to format: the bare message
            WriteAll(STDERR_FILENO, "\n");
            hit = alert->defaultButton;
        }
        AlertWindowClose(window);
    }
    delete alert;
    if (outItemHit) *outItemHit = hit;
    return noErr;
}

void DisposeStandardAlert(DialogRef alert) { delete alert; }
