// The user a launcher is started for, and starting it as that user.
//
// Normally that is the process's own user. A process that runs as root after
// a privileged restart starts it for the user who asked for the restart
// (pkexec records that user in PKEXEC_UID, sudo in SUDO_UID), and a
// set-user-ID process for its real user: a launcher never runs with rights
// the user did not have. Root's own session (no such record) stays root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace codesign {

struct LaunchUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name, home, shell;
    bool switches = false;  // the process must become this user to start a launcher
};

// False when the user who asked is not known to the system.
bool FindLaunchUser(LaunchUser* user);

// The environment a launcher gets: the process's own; after a switch a clean
// one: without the loader's and the C library's unsafe variables (LD_*,
// GCONV_PATH, ...), without root's folders (TMPDIR, XDG_*_HOME,
// XDG_RUNTIME_DIR), with the user's HOME, USER, LOGNAME, SHELL and a plain PATH.
std::vector<std::string> LaunchEnvironment(const LaunchUser& user);

// In a child between fork and exec: takes on the user's groups and ids when
// the process must switch. Async-signal-safe; false when a step fails.
bool BecomeLaunchUser(const LaunchUser& user);

}  // namespace codesign
