#include "platform/workspace/Workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/corefoundation/BundleInfo.h"

extern char** environ;

namespace {

std::unique_ptr<NSError> launch_error(int code, const std::string& bundle, const std::string& reason) {
    return std::make_unique<NSError>(code, "The application \"" + bundle + "\" could not be launched: " + reason);
}

bool read_full(int fd, void* out, size_t length) {
    auto* bytes = static_cast<char*>(out);
    size_t done = 0;
    while (done < length) {
        ssize_t got = read(fd, bytes + done, length - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

// What the intermediate child reports: the program's process id, or the
// errno of a fork or exec that failed.
struct SpawnReport {
    pid_t pid = -1;
    int error = 0;
};

// Runs in the intermediate child: forks the program and waits only until its
// exec has happened (the status pipe closes) or failed (it carries the errno).
SpawnReport spawn_program(const char* program, char* const* argv) {
    SpawnReport report;
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        report.error = errno;
        return report;
    }
    report.pid = fork();
    if (report.pid == 0) {
        close(status[0]);
        execve(program, argv, environ);
        int error = errno;
        (void)!write(status[1], &error, sizeof error);
        _exit(127);
    }
    if (report.pid < 0) report.error = errno;
    close(status[1]);
    if (report.pid > 0 && !read_full(status[0], &report.error, sizeof report.error)) report.error = 0;
    close(status[0]);
    return report;
}

// Starts the program in a session of its own through an intermediate child,
// so nothing is left for the caller to wait for. The intermediate child sends
// one report, written only after the program's exec succeeded or failed.
int spawn_detached(const std::string& program, const std::string& shownName, const std::vector<std::string>& arguments,
                   pid_t* started) {
    std::vector<char*> argv{const_cast<char*>(shownName.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return errno;
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(channel[0]);
        close(channel[1]);
        return error;
    }
    if (child == 0) {
        close(channel[0]);
        setsid();
        SpawnReport report = spawn_program(program.c_str(), argv.data());
        (void)!write(channel[1], &report, sizeof report);
        _exit(0);
    }
    close(channel[1]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    SpawnReport report;
    bool reported = read_full(channel[0], &report, sizeof report);
    close(channel[0]);
    if (!reported) return ECHILD;
    if (report.error != 0) return report.error;
    *started = report.pid;
    return 0;
}

// Starts the bundle's executable, or the open file the configuration gives
// under the executable's name. That file is passed on without close-on-exec,
// so that a script's interpreter can still open it.
int spawn_named(const std::string& executable, const NSWorkspaceLaunchConfiguration& configuration, pid_t* started) {
    if (configuration.executableDescriptor < 0) return spawn_detached(executable, executable, configuration.arguments, started);
    int inherited = fcntl(configuration.executableDescriptor, F_DUPFD, 3);
    if (inherited < 0) return errno;
    int code = spawn_detached("/proc/self/fd/" + std::to_string(inherited), executable, configuration.arguments, started);
    close(inherited);
    return code;
}

}  // namespace

NSWorkspace& NSWorkspace::sharedWorkspace() {
    static NSWorkspace workspace;
    return workspace;
}

std::unique_ptr<NSRunningApplication> NSWorkspace::launchApplicationAtURL(
    CFURLRef url, NSWorkspaceLaunchOptions, const NSWorkspaceLaunchConfiguration& configuration,
    std::unique_ptr<NSError>* error) {
    std::unique_ptr<NSError> failure;
    std::unique_ptr<NSRunningApplication> application;
    char path[PATH_MAX];
    if (error) error->reset();
    if (!url || !CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path)) {
        failure = launch_error(EINVAL, "", "the URL names no file");
    } else if (std::string name = platform_internal::BundleExecutableName(path); name.empty()) {
        failure = launch_error(ENOENT, path, "it has no executable named in Contents/Info.plist");
    } else {
        std::string executable = std::string(path) + "/Contents/MacOS/" + name;
        pid_t pid = 0;
        if (int code = spawn_named(executable, configuration, &pid); code != 0) {
            failure = launch_error(code, path, strerror(code));
        } else {
            application = std::make_unique<NSRunningApplication>();
            application->processIdentifier = pid;
        }
    }
    if (failure && error) *error = std::move(failure);
    return application;
}
