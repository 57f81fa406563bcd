#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/alerts/AlertJson.h"
#include "platform/alerts/Alerts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/sandbox.h"

using suite_test::ChildOutcome;
using suite_test::RunInChild;
using suite_test::ReadUntil;

namespace {

TEST(AlertJson, EscapesEverythingJsonNeeds) {
    struct Case {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
        {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
        {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
        {"\xE3\x81\xAF\xE3\x81\x84 Arr\xC3\xAAt", "\"\xE3\x81\xAF\xE3\x81\x84 Arr\xC3\xAAt\""},  // valid UTF-8 passes
        {"bad \xFF byte", "\"bad \\ufffd byte\""},
        {"cut \xE3\x81", "\"cut \\ufffd\\ufffd\""},
        {"overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\""},
        {"surrogate \xED\xA0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.text), c.quoted);
    EXPECT_EQ(AlertJsonLine("T", "M", {"Yes", "No"}), "{\"title\":\"T\",\"message\":\"M\",\"buttons\":[\"Yes\",\"No\"]}\n");
}

DialogRef MakeYesNoCancel(DialogItemIndex defaultButton, const char* title = "Quit?") {
    AlertStdCFStringAlertParamRec param;
    param.defaultText = "Yes";
    param.cancelText = "No";
    param.otherText = "Cancel";
    param.defaultButton = defaultButton;
    DialogRef alert = nullptr;
    if (CreateStandardAlert(kAlertCautionAlert, title, "Unsaved changes.", &param, &alert) != noErr) return nullptr;
    return alert;
}

DialogItemIndex RunAlert(DialogRef alert) {
    DialogItemIndex hit = -1;
    if (RunStandardAlert(alert, nullptr, &hit) != noErr) return -1;
    return hit;
}

TEST(StandardAlert, LogsEachAlertAndTakesTheDefaultWithoutATerminal) {
    std::string logPath = suite_test::ProcessSandbox().Path("alerts.jsonl");
    ChildOutcome child = RunInChild([] {
        if (RunAlert(MakeYesNoCancel(2)) != 2) _exit(2);
        if (RunAlert(MakeYesNoCancel(0, "Second \"one\"")) != 1) _exit(3);  // no default named: button 1
        DialogRef plain = nullptr;
        CreateStandardAlert(kAlertNoteAlert, "Note", nullptr, nullptr, &plain);
        if (RunAlert(plain) != 1) _exit(4);
    }, {{"MACPLATFORM_ALERT_LOG", logPath}});
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(suite_test::ReadFile(logPath),
              "{\"title\":\"Quit?\",\"message\":\"Unsaved changes.\",\"buttons\":[\"Yes\",\"No\",\"Cancel\"]}\n"
              "{\"title\":\"Second \\\"one\\\"\",\"message\":\"Unsaved changes.\",\"buttons\":[\"Yes\",\"No\",\"Cancel\"]}\n"
              "{\"title\":\"Note\",\"message\":\"\",\"buttons\":[\"OK\"]}\n");
    EXPECT_NE(child.err.find("Quit?\nUnsaved changes.\n"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("2) No (default)"), std::string::npos) << child.err;
}

TEST(StandardAlert, RecordedAnswersAreTakenInOrderAcrossAlerts) {
    ChildOutcome child = RunInChild([] {
        // 3, then 2, then a number naming no button and a non-number (the
        // default, 1), then the answers are used up (the default again).
        const DialogItemIndex expected[] = {3, 2, 1, 1, 1};
        for (DialogItemIndex want : expected)
            if (RunAlert(MakeYesNoCancel(1)) != want) _exit(10 + want);
    }, {{"MACPLATFORM_ALERT_ANSWERS", "3, 2,7,x"}});
    EXPECT_EQ(child.status, 0) << child.err;
}

TEST(StandardAlert, BadArguments) {
    DialogRef alert = nullptr;
    EXPECT_EQ(CreateStandardAlert(kAlertStopAlert, "t", "m", nullptr, nullptr), paramErr);
    DialogItemIndex hit = 0;
    EXPECT_EQ(RunStandardAlert(nullptr, nullptr, &hit), paramErr);
    ASSERT_EQ(CreateStandardAlert(kAlertStopAlert, nullptr, nullptr, nullptr, &alert), noErr);
    DisposeStandardAlert(alert);
}

TEST(StandardAlert, OnATerminalTheButtonIsReadBack) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        _exit(RunAlert(MakeYesNoCancel(1)));
    }
    std::string seen;
    ASSERT_TRUE(ReadUntil(master, "]: ", seen)) << seen;
    for (std::string wrong : {"9\n", "4294967297\n"}) {  // no such button, also not after a wrap: asked again
        ASSERT_EQ(write(master, wrong.data(), wrong.size()), ssize_t(wrong.size()));
        seen.clear();
        ASSERT_TRUE(ReadUntil(master, "]: ", seen)) << seen;
    }
    ASSERT_EQ(write(master, "3\n", 2), 2);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A terminal that a shell's line editor left without line editing ends a
// line with a carriage return; the answer must still be taken.
TEST(StandardAlert, ATerminalWithoutLineEditingEndsTheAnswerWithEnter) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        struct termios raw;
        tcgetattr(STDIN_FILENO, &raw);
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        _exit(RunAlert(MakeYesNoCancel(1)));
    }
    std::string seen;
    ASSERT_TRUE(ReadUntil(master, "]: ", seen)) << seen;
    ASSERT_EQ(write(master, "2\r", 2), 2);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << "the answer was not taken";
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// A program in the terminal's background (its own process group, as a
// shell's "&" makes it) never reads the terminal: it would be stopped, or
// take the shell's keys. It takes the default button.
TEST(StandardAlert, InTheTerminalsBackgroundTheDefaultIsTaken) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a reader stopped in the background would hang the test
        pid_t background = fork();
        if (background == 0) {
            setpgid(0, 0);
            _exit(RunAlert(MakeYesNoCancel(3)));
        }
        int status = 0;
        waitpid(background, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
    }
    std::string seen;
    ReadUntil(master, "no such marker", seen);  // everything until the child is gone
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 3) << seen;
    EXPECT_NE(seen.find("not the terminal's foreground program"), std::string::npos) << seen;
}

}  // namespace

namespace {

std::string BuiltPlugin() {
    return suite_test::BinaryPath("platform/alerts/gtk/MacPlatformAlertsGtk.so");
}

size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// Which presenter is chosen, and the one line that says why there is no
// graphical one. Every case runs two alerts without a terminal: the default
// button is taken both times and the line comes once at most.
TEST(AlertPresenter, ChoiceAndTheReasonWhenThereIsNoDialog) {
    const std::string noDisplay = ":987654";  // no such server, here or on any desktop
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        const char* line;  // expected on standard error `times` times; null: none
        size_t times;
        size_t presenterLines;  // lines starting "alerts: "
    } cases[] = {
        {{}, nullptr, 0, 0},  // no display: the plug-in is not even looked for
        // With a display and no plug-in, a dialog program is looked for next: none on this PATH.
        {{{"DISPLAY", noDisplay}, {"MACPLATFORM_ALERT_PLUGIN", "/nonexistent/alerts.so"}, {"PATH", ""}},
         "alerts: no graphical presenter: /nonexistent/alerts.so: cannot open shared object file", 1, 2},
        {{{"WAYLAND_DISPLAY", "wayland-987654"}, {"MACPLATFORM_ALERT_PLUGIN", "/nonexistent/alerts.so"}, {"PATH", ""}},
         "alerts: no dialog program (zenity, kdialog, xmessage) on the PATH", 1, 2},
        {{{"MACPLATFORM_ALERT_PRESENTER", "gtk"}, {"MACPLATFORM_ALERT_PLUGIN", "/nonexistent/alerts.so"}, {"PATH", ""}},
         "alerts: no graphical presenter: /nonexistent/alerts.so", 1, 2},
        {{{"MACPLATFORM_ALERT_PRESENTER", "program"}, {"PATH", ""}},
         "alerts: no dialog program (zenity, kdialog, xmessage) on the PATH", 1, 1},
        {{{"MACPLATFORM_ALERT_PRESENTER", "none"}, {"DISPLAY", noDisplay},
          {"MACPLATFORM_ALERT_PLUGIN", "/nonexistent/alerts.so"}}, nullptr, 0, 0},
        {{{"MACPLATFORM_ALERT_PRESENTER", "fancy"}}, "alerts: unknown MACPLATFORM_ALERT_PRESENTER \"fancy\"", 1, 1},
        {{{"MACPLATFORM_ALERT_PRESENTER", "terminal"}}, "Button number [2]: ", 2, 0},  // asks even a pipe
    };
    for (const Case& c : cases) {
        ChildOutcome child = RunInChild([] {
            if (RunAlert(MakeYesNoCancel(2)) != 2 || RunAlert(MakeYesNoCancel(2)) != 2) _exit(1);
        }, c.env);
        EXPECT_EQ(child.status, 0) << child.err;
        if (c.line) {
            EXPECT_EQ(Count(child.err, c.line), c.times) << child.err;
        }
        EXPECT_EQ(Count(child.err, "alerts: "), c.presenterLines) << child.err;
    }
}

TEST(AlertPresenter, PluginThatCannotOpenTheDisplayFallsBack) {
    if (access(BuiltPlugin().c_str(), R_OK) != 0) GTEST_SKIP() << "built without the GTK plug-in";
    ChildOutcome child = RunInChild([] {
        if (RunAlert(MakeYesNoCancel(3)) != 3) _exit(1);
    }, {{"DISPLAY", ":987654"}, {"MACPLATFORM_ALERT_PLUGIN", BuiltPlugin()}});
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(Count(child.err, "alerts: no graphical presenter: the display cannot be opened\n"), 1u) << child.err;
}

TEST(AlertPresenter, ForcedNoneOnATerminalAsksNothing) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        setenv("MACPLATFORM_ALERT_PRESENTER", "none", 1);
        _exit(RunAlert(MakeYesNoCancel(3)));
    }
    std::string seen;
    ReadUntil(master, "no such marker", seen);  // everything until the child is gone
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(seen.find("Quit?"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Button number"), std::string::npos) << seen;
}

}  // namespace
