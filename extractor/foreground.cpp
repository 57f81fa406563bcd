/*
 * Decides whether the bundle should share this terminal, and if so runs its executable as a child
 * and waits for its end. The child stays in this process group, so it can read the terminal and
 * receives the interrupt keys, while the launcher ignores them for that time. The launcher's
 * signal settings come back when the run returns or throws.
 */
#include "extractor/foreground.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "extractor/macho_utils.h"

extern char** environ;

namespace {

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = getenv(name);
        // A variable that is set but empty counts as no display.
        if (value && *value) return true;
    }
    return false;
}

// SIGINT and SIGQUIT ignored while the bundle runs, as system() does; the
// bundle gets them back at its start.
class InterruptsIgnored {
public:
    InterruptsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &interrupt_);
        sigaction(SIGQUIT, &ignore, &quit_);
    }
    ~InterruptsIgnored() {
        sigaction(SIGINT, &interrupt_, nullptr);
        sigaction(SIGQUIT, &quit_, nullptr);
    }
    InterruptsIgnored(const InterruptsIgnored&) = delete;
    InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

    const struct sigaction& interrupt() const { return interrupt_; }

private:
    struct sigaction interrupt_ {}, quit_ {};
};

}  // namespace

bool bundle_talks_on_this_terminal() {
    if (has_display() || !isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) return false;
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    // tcgetpgrp gives -1 when there is no controlling terminal to ask about.
    return foreground >= 0 && foreground == getpgrp();
}

int run_bundle_in_foreground(const std::string& bundle, const std::vector<std::string>& arguments) {
    std::string executable;
    if (!get_executable_path_from_app(bundle.c_str(), executable))
        throw std::runtime_error("The application \"" + bundle + "\" has no executable named in Contents/Info.plist");
    // The array only borrows its strings; `executable` and `arguments` outlive the spawn.
    std::vector<char*> argv{executable.data()};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // This comes before the spawn, so no interrupt key can end the launcher once the child exists.
    InterruptsIgnored ignored;
    // The child starts with the dispositions this process had before.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, so the child needs them reset. If SIGINT was
    // ignored before the launcher changed it, the child keeps ignoring both.
    if (ignored.interrupt().sa_handler != SIG_IGN) {
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int error = posix_spawn(&child, executable.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error(strerror(error));
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(strerror(errno));
    }
    // A child ended by SIGINT, signal 2, gives 130, as in a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
