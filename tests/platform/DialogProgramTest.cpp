/*
 * Checks how an alert becomes a command line for one of three dialog programs and how the
 * program's exit status and output become a button number again. Both directions use the same
 * alert builders, so a label placed on one option has to come back as the button it belongs to.
 * Two more tests run against real files in a sandbox: one searches a path list for a runnable
 * program, the other starts a script in a dialog program's place. Button numbers start at 1, and 0
 * means that nobody answered.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/alerts/DialogProgram.h"
#include "tests/support/sandbox.h"

namespace {

// Yes (default), No, Cancel; the cancel slot is button 2.
MacPlatformAlert ThreeButtons(int defaultButton) {
    return MacPlatformAlert{2, "Save changes?", "Unsaved work is lost.", {"Yes", "No", "Cancel"}, defaultButton, 2};
}

// An empty second text and null labels stand for absent parts: the expected arguments have neither
// a trailing blank line nor options for the unused buttons.
MacPlatformAlert OneButton() { return MacPlatformAlert{0, "Fatal Error", "", {"OK", nullptr, nullptr}, 1, 0}; }

TEST(DialogProgram, ArgumentsPutTheDefaultButtonWhereEachProgramDefaults) {
    struct Case {
        DialogProgramKind kind;
        MacPlatformAlert alert;
        std::vector<std::string> expected;
    };
    const std::string text = "Save changes?\n\nUnsaved work is lost.";
    // zenity gives the default to its OK button, so the labels rotate: with default 3, OK shows
    // "Cancel", the cancel slot wraps round to button 1 "Yes", and button 2 "No" is the extra one.
    // The other two keep the alert's order. xmessage gets the default by label and the text
    // through its input ("-file -").
    const Case cases[] = {
        {DialogProgramKind::Zenity, ThreeButtons(3),
         {"zenity", "--question", "--no-markup", "--title=App", "--text=" + text, "--ok-label=Cancel",
          "--cancel-label=Yes", "--extra-button=No"}},
        {DialogProgramKind::Zenity, OneButton(),
         {"zenity", "--error", "--no-markup", "--title=App", "--text=Fatal Error", "--ok-label=OK"}},
        {DialogProgramKind::Kdialog, ThreeButtons(1),
         {"kdialog", "--title", "App", "--yesnocancel", text, "--yes-label", "Yes", "--no-label", "No",
          "--cancel-label", "Cancel"}},
        {DialogProgramKind::Kdialog, OneButton(), {"kdialog", "--title", "App", "--error", "Fatal Error"}},
        {DialogProgramKind::Xmessage, ThreeButtons(2),
         {"xmessage", "-title", "App", "-center", "-buttons", "Yes:101,No:102,Cancel:103", "-default", "No", "-file",
          "-"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, DialogProgramArguments(c.kind, c.alert, "App")) << int(c.kind) << " " << c.alert.defaultButton;
}

TEST(DialogProgram, XmessageLabelsCannotSplitTheButtonList) {
    MacPlatformAlert alert{1, "t", "", {"Retry, later", "Now: go", nullptr}, 1, 0};
    auto argv = DialogProgramArguments(DialogProgramKind::Xmessage, alert, "App");
    // Comma separates buttons and colon introduces the exit code, so each becomes one space;
    // "Retry, later" therefore holds two spaces.
    EXPECT_EQ("Retry  later:101,Now  go:102", argv[5]);
    // The default is given by label, so it needs the same replacement to match an entry of the
    // list.
    EXPECT_EQ("Retry  later", argv[7]);
}

TEST(DialogProgram, AnswersMapBackToButtonNumbers) {
    struct Case {
        DialogProgramKind kind;
        int defaultButton;
        int status;
        const char* output;
        int button;
    };
    // xmessage statuses are the codes from the argument list, so 103 is button 3; status 0 is none
    // of them and counts as unanswered. For zenity with default 3, the output decides between the
    // two buttons that share status 1.
    const Case cases[] = {
        // zenity: OK is the default button, Cancel (or closing) the next, the extra one prints its label.
        {DialogProgramKind::Zenity, 3, 0, "", 3},
        {DialogProgramKind::Zenity, 3, 1, "", 1},
        {DialogProgramKind::Zenity, 3, 1, "No\n", 2},
        {DialogProgramKind::Zenity, 1, 5, "", 0},  // a time-out: not answered
        {DialogProgramKind::Kdialog, 2, 0, "", 2},
        {DialogProgramKind::Kdialog, 2, 1, "", 1},
        {DialogProgramKind::Kdialog, 2, 2, "", 3},
        {DialogProgramKind::Kdialog, 2, 254, "", 0},
        {DialogProgramKind::Xmessage, 1, 103, "", 3},
        {DialogProgramKind::Xmessage, 1, 0, "", 0},
        {DialogProgramKind::Xmessage, 1, 127, "", 0},  // could not start
        {DialogProgramKind::Zenity, 1, -1, "", 0},     // killed
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.button, DialogProgramButton(c.kind, ThreeButtons(c.defaultButton), c.status, c.output))
            << int(c.kind) << " status " << c.status;
    // With a single button the one after the default is the default itself, so closing the dialog
    // still answers 1.
    EXPECT_EQ(1, DialogProgramButton(DialogProgramKind::Zenity, OneButton(), 1, ""));
}

TEST(DialogProgram, FoundInTheFirstAbsoluteFolderOfThePath) {
    suite_test::Sandbox sandbox;
    const std::string program = "#!/bin/sh\nexit 0\n";
    suite_test::WriteFile(sandbox.Path("a/xmessage"), program);
    suite_test::WriteFile(sandbox.Path("b/kdialog"), program);
    suite_test::WriteFile(sandbox.Path("c/zenity"), "not runnable");
    chmod(sandbox.Path("a/xmessage").c_str(), 0755);
    chmod(sandbox.Path("b/kdialog").c_str(), 0755);
    DialogProgram found{};
    const std::string path = "relative:" + sandbox.Path("c") + ":" + sandbox.Path("a") + ":" + sandbox.Path("b");
    // The kind of program outranks the folder order: xmessage lies in an earlier folder than
    // kdialog, yet kdialog wins.
    ASSERT_TRUE(DialogProgramFind(path.c_str(), found));
    EXPECT_EQ(DialogProgramKind::Kdialog, found.kind);  // zenity is not runnable; kdialog comes before xmessage
    EXPECT_EQ(sandbox.Path("b/kdialog"), found.path);
    EXPECT_FALSE(DialogProgramFind(sandbox.Path("c").c_str(), found));
    EXPECT_FALSE(DialogProgramFind(nullptr, found));
}

TEST(DialogProgram, RunsTheProgramAndReadsItsAnswer) {
    suite_test::Sandbox sandbox;
    // Answers with the second button and checks that the text came on its input.
    suite_test::WriteFile(sandbox.Path("xmessage"),
                          "#!/bin/sh\ngrep -q 'Unsaved work is lost.' || exit 1\nexit 102\n");
    chmod(sandbox.Path("xmessage").c_str(), 0755);
    DialogProgram program{DialogProgramKind::Xmessage, sandbox.Path("xmessage")};
    // The default is 1 and the script answers 2, so returning the default unasked would fail here.
    // Without the text on its input the script exits with 1, which is no button code.
    EXPECT_EQ(2, DialogProgramRun(program, ThreeButtons(1)));
    // A program that cannot be started gives 0, the same as an unanswered dialog.
    program.path = sandbox.Path("missing");
    EXPECT_EQ(0, DialogProgramRun(program, ThreeButtons(1)));
}

}  // namespace
