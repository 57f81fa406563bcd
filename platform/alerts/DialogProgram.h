// Alerts on a display where the graphical plug-in cannot start (its toolkit
// is missing): a dialog program of the desktop, the first of zenity, kdialog
// and xmessage found on the PATH, run directly with an argument list.
#pragma once

#include <string>
#include <vector>

#include "platform/alerts/AlertPlugin.h"

enum class DialogProgramKind { Zenity, Kdialog, Xmessage };

struct DialogProgram {
    DialogProgramKind kind;
    std::string path;
};

// The first dialog program on `searchPath` (a PATH value); false when none is there.
bool DialogProgramFind(const char* searchPath, DialogProgram& found);

// The argument list (argv[0] included) that shows the alert; `windowTitle`
// names the window, as a dialog of the program itself would be named.
std::vector<std::string> DialogProgramArguments(DialogProgramKind kind, const MacPlatformAlert& alert,
                                                const std::string& windowTitle);

// The button the player took, from the program's exit status and output;
// 0 when the dialog was not shown (the program could not start or was killed).
int DialogProgramButton(DialogProgramKind kind, const MacPlatformAlert& alert, int exitStatus,
                        const std::string& output);

// Shows the alert and waits for the answer: the button taken, or 0.
int DialogProgramRun(const DialogProgram& program, const MacPlatformAlert& alert);
