/*
 * Finds a desktop dialog program, builds its command line from an alert, runs it to completion and
 * turns its exit status and output back into a button number. The link between the two ends is the
 * button order: the argument builders for zenity and kdialog place buttons by position in that
 * order, and the decoder looks the answer up in the same order, so both must change together. The
 * xmessage path uses explicit exit codes instead. A result of 0 means that no button could be
 * determined.
 */
#include "platform/alerts/DialogProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/common/FileOps.h"

extern char** environ;

namespace {

constexpr int kNotStarted = 127;  // the exit status of a child whose exec failed
// Exit codes 101 to 103 stand for buttons 1 to 3, which keeps them apart from small statuses such
// as 0 or 1 that do not name a button.
constexpr int kXmessageFirstCode = 101;
constexpr size_t kOutputLimit = 4096;

struct Candidate {
    const char* name;
    DialogProgramKind kind;
};

// The order is the preference: a zenity in the last PATH folder wins over a kdialog in the first,
// since each name is searched through the whole PATH before the next.
const Candidate kCandidates[] = {
    {"zenity", DialogProgramKind::Zenity},
    {"kdialog", DialogProgramKind::Kdialog},
    {"xmessage", DialogProgramKind::Xmessage},
};

// The regular-file test is needed because a folder can also pass the X_OK check.
bool IsProgram(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Only absolute folders of the PATH: a relative one would depend on where
// the program happens to be started.
bool FindOnPath(const char* searchPath, const char* name, std::string& found) {
    std::string entries = searchPath ? searchPath : "";
    size_t start = 0;
    // The last entry has no ':' after it, so its end becomes the size and start then moves to size
    // + 1, which ends the loop. Empty entries are skipped.
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        std::string folder = entries.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/' && IsProgram(folder + "/" + name)) {
            found = folder + "/" + name;
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The button numbers: the default first, then the others in their order.
std::vector<int> ButtonOrder(const MacPlatformAlert& alert) {
    // With three buttons and default 2 this gives {2, 1, 3}; with buttons 1 and 2 and default 1 it
    // gives {1, 2}. The default goes in unchecked, so it must name a button that has a label.
    std::vector<int> order{alert.defaultButton};
    for (int number = 1; number <= 3; ++number)
        if (number != alert.defaultButton && alert.buttons[number - 1]) order.push_back(number);
    return order;
}

// The number must be 1 to 3 and its label non-null, because a std::string cannot be built from a
// null pointer.
std::string Label(const MacPlatformAlert& alert, int number) { return alert.buttons[number - 1]; }

std::string DialogText(const MacPlatformAlert& alert) {
    std::string text = alert.title ? alert.title : "";
    if (alert.message && *alert.message) text += std::string("\n\n") + alert.message;
    return text;
}

std::vector<std::string> ZenityArguments(const MacPlatformAlert& alert, const std::string& windowTitle) {
    const std::vector<int> order = ButtonOrder(alert);
    const char* single = alert.kind == 0 ? "--error" : alert.kind == 2 ? "--warning" : "--info";
    // A lone button gets a plain message dialog, as a question would add a second button. The
    // "--name=value" form keeps a text that starts with dashes from being read as another option.
    std::vector<std::string> argv{"zenity", order.size() == 1 ? single : "--question", "--no-markup",
                                  "--title=" + windowTitle, "--text=" + DialogText(alert),
                                  "--ok-label=" + Label(alert, order[0])};
    if (order.size() > 1) argv.push_back("--cancel-label=" + Label(alert, order[1]));
    if (order.size() > 2) argv.push_back("--extra-button=" + Label(alert, order[2]));
    return argv;
}

std::vector<std::string> KdialogArguments(const MacPlatformAlert& alert, const std::string& windowTitle) {
    const std::vector<int> order = ButtonOrder(alert);
    std::vector<std::string> argv{"kdialog", "--title", windowTitle};
    if (order.size() == 1) {
        argv.insert(argv.end(), {alert.kind == 0 ? "--error" : alert.kind == 2 ? "--sorry" : "--msgbox",
                                 DialogText(alert)});
        return argv;
    }
    // kdialog exits with 0 for yes, 1 for no and 2 for cancel, so labels given in this sequence
    // make the exit status an index into the button order.
    argv.insert(argv.end(), {order.size() == 2 ? "--yesno" : "--yesnocancel", DialogText(alert), "--yes-label",
                             Label(alert, order[0]), "--no-label", Label(alert, order[1])});
    if (order.size() > 2) argv.insert(argv.end(), {"--cancel-label", Label(alert, order[2])});
    return argv;
}

// xmessage reads ',' and ':' in its button list as separators.
std::string XmessageLabel(std::string label) {
    for (char& c : label)
        if (c == ',' || c == ':') c = ' ';
    return label;
}

// The text comes on standard input (-file -), so no part of it can be taken
// for an option.
std::vector<std::string> XmessageArguments(const MacPlatformAlert& alert, const std::string& windowTitle) {
    std::string buttons;
    // Buttons appear in number order here, as each carries its own code: "Save" and "Cancel" as
    // buttons 1 and 2 become "Save:101,Cancel:102". The -default label goes through the same
    // replacement, or it would not match its button.
    for (int number = 1; number <= 3; ++number) {
        if (!alert.buttons[number - 1]) continue;
        if (!buttons.empty()) buttons += ",";
        buttons += XmessageLabel(Label(alert, number)) + ":" + std::to_string(kXmessageFirstCode + number - 1);
    }
    return {"xmessage", "-title", windowTitle, "-center", "-buttons", buttons,
            "-default", XmessageLabel(Label(alert, alert.defaultButton)), "-file", "-"};
}

std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The text as standard input of the child, from a file in memory: a pipe
// could stall or end this process when the child does not read it all.
int TextInput(const std::string& text) {
    int fd = memfd_create("alert-text", MFD_CLOEXEC);
    if (fd < 0) return -1;
    // Writing leaves the file offset at the end, and the child shares that offset, so without the
    // rewind it would read an empty text.
    if (!platform_internal::WriteAll(fd, text.data(), text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ProgramName() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "Alert";
    // readlink adds no terminating zero, so the length has to come from its result.
    std::string path(self, size_t(n));
    return path.substr(path.rfind('/') + 1);
}

// Starts the program with `input` (or /dev/null) as standard input and its
// standard output into `output`; the exit status, -1 when it did not run.
int RunAndWait(const std::string& path, const std::vector<std::string>& arguments, int input, std::string& output) {
    int channel[2];
    // Close-on-exec keeps both pipe ends out of the program; the dup2 action below gives it a
    // standard output without that flag.
    if (pipe2(channel, O_CLOEXEC) != 0) return -1;
    int nothing = input >= 0 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input >= 0 ? input : nothing, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    int started = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before reading starts, or the read would never see end of
    // file after the child exits.
    close(channel[1]);
    if (nothing >= 0) close(nothing);
    if (started != 0) {
        close(channel[0]);
        return -1;
    }
    char buffer[512];
    for (;;) {
        ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output beyond the limit is still read but dropped, so a talkative child cannot block on
        // a full pipe. The test precedes the append, so the kept text may pass 4096 by less than
        // one buffer.
        if (output.size() < kOutputLimit) output.append(buffer, size_t(got));
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit status and counts as not run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool DialogProgramFind(const char* searchPath, DialogProgram& found) {
    for (const Candidate& candidate : kCandidates) {
        if (FindOnPath(searchPath, candidate.name, found.path)) {
            found.kind = candidate.kind;
            return true;
        }
    }
    return false;
}

std::vector<std::string> DialogProgramArguments(DialogProgramKind kind, const MacPlatformAlert& alert,
                                                const std::string& windowTitle) {
    switch (kind) {
    case DialogProgramKind::Zenity: return ZenityArguments(alert, windowTitle);
    case DialogProgramKind::Kdialog: return KdialogArguments(alert, windowTitle);
    case DialogProgramKind::Xmessage: return XmessageArguments(alert, windowTitle);
    }
    return {};
}

int DialogProgramButton(DialogProgramKind kind, const MacPlatformAlert& alert, int exitStatus,
                        const std::string& output) {
    if (exitStatus < 0 || exitStatus == kNotStarted) return 0;
    const std::vector<int> order = ButtonOrder(alert);
    switch (kind) {
    case DialogProgramKind::Zenity:
        if (exitStatus == 0) return order[0];
        // Zenity exits with 1 for both the cancel and the extra button, and prints the label of
        // the extra one. With order {1, 2, 3}, output equal to label 3 plus a line end gives 3,
        // and other output gives 2.
        if (exitStatus != 1) return 0;
        // Closing the window answers as the second button does.
        if (order.size() > 2 && WithoutLineEnd(output) == Label(alert, order[2])) return order[2];
        return order.size() > 1 ? order[1] : order[0];
    case DialogProgramKind::Kdialog:
        if (exitStatus >= 0 && size_t(exitStatus) < order.size()) return order[size_t(exitStatus)];
        // With one button, closing the dialog in whatever way counts as taking it. With more, a
        // status outside the order names none.
        return order.size() == 1 ? order[0] : 0;
    case DialogProgramKind::Xmessage: {
        // Status 102 gives 2. Status 1 gives -99, which fails the range test before the label
        // array is indexed.
        const int number = exitStatus - kXmessageFirstCode + 1;
        return number >= 1 && number <= 3 && alert.buttons[number - 1] ? number : 0;
    }
    }
    return 0;
}

int DialogProgramRun(const DialogProgram& program, const MacPlatformAlert& alert) {
    std::vector<std::string> arguments = DialogProgramArguments(program.kind, alert, ProgramName());
    int input = -1;
    // Only xmessage reads its text from a descriptor, so the others keep -1 and get /dev/null.
    if (program.kind == DialogProgramKind::Xmessage && (input = TextInput(DialogText(alert))) < 0) return 0;
    std::string output;
    int status = RunAndWait(program.path, arguments, input, output);
    if (input >= 0) close(input);
    return DialogProgramButton(program.kind, alert, status, output);
}
