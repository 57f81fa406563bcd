#include "prepatch/LauncherStart.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/Source/Base/OsPath.h"
#include "Win32/Paths.h"
#include "platform/common/FileOps.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/security/LaunchUser.h"
#include "prepatch/LauncherSignature.h"
#include "prepatch/TitleTable.h"
#include "runtime/String.h"

namespace {

constexpr uint32_t kPathSize = 4096;
// Where the bundle keeps its own `open` tool.
constexpr const char* kOpenToolInBundle = "/Contents/Helpers/open";

bool HasAppExtension(const char* path) {
    const char* dot = std::strrchr(path, '.');
    return dot && strcasecmp(dot, ".app") == 0;
}

// The `open` tool of the running application's bundle.
std::string OpenToolPath() {
    CFURLRef bundleURL = CFBundleCopyBundleURL(CFBundleGetMainBundle());
    char folder[kPathSize];
    bool found = bundleURL && CFURLGetFileSystemRepresentation(bundleURL, true, reinterpret_cast<UInt8*>(folder),
                                                               sizeof folder);
    CFRelease(bundleURL);
    return found ? std::string(folder) + kOpenToolInBundle : std::string();
}

// Forks a child that takes on the launch user and runs exec (which only
// returns when the exec failed). The child's pid once its exec succeeded, else -1.
template <class Exec>
pid_t StartChild(const codesign::LaunchUser& user, Exec exec) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        int error = codesign::BecomeLaunchUser(user) ? (exec(), errno) : EPERM;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (pid > 0 && got > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

// Pointers into a list of "NAME=value" texts, null-terminated.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs the bundle's open tool as the launch user and gives its exit status, or -1.
int RunOpenTool(std::vector<std::string> argv) {
    codesign::LaunchUser user;
    if (!codesign::FindLaunchUser(&user)) return -1;
    std::vector<std::string> environment = codesign::LaunchEnvironment(user);
    std::vector<char*> args = Pointers(argv), envp = Pointers(environment);
    pid_t pid = StartChild(user, [&] { execve(args[0], args.data(), envp.data()); });
    int status = 0;
    if (pid < 0) return -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool checks the bundle once more, by the same policy, and starts the
// very file it checked, so a bundle swapped after our own check is not started.
bool OpenBundle(const char* path, const char* launchArguments) {
    std::string tool = OpenToolPath();
    if (tool.empty()) return false;
    std::vector<std::string> argv = {tool, "--signed-by", LauncherSignerOrganization, path};
    if (launchArguments) {
        argv.push_back("--args");
        std::string text = launchArguments;
        for (size_t start = 0; (start = text.find_first_not_of(" \t", start)) != std::string::npos;) {
            size_t end = text.find_first_of(" \t", start);
            argv.push_back(text.substr(start, end - start));
            start = end;
        }
    }
    // The tool says whether it started the bundle; a refusal is no start.
    return RunOpenTool(argv) == 0;
}

// A sealed in-memory copy of a bare program: what is checked is what is
// started, whatever is written to the file or renamed onto its path meanwhile.
class SealedProgram {
public:
    explicit SealedProgram(const char* path) {
        int source = platform_internal::OpenRegularFile(path, O_RDONLY | O_CLOEXEC);
        if (source < 0) return;
        const char* name = std::strrchr(path, '/');
        fd_ = memfd_create(name ? name + 1 : path, MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd_ >= 0 && !(Copy(source) && fcntl(fd_, F_ADD_SEALS, kSeals) == 0)) Close();
        close(source);
        if (fd_ >= 0) std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
    }
    ~SealedProgram() { Close(); }
    SealedProgram(const SealedProgram&) = delete;
    SealedProgram& operator=(const SealedProgram&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // The copy's path, for the check.
    const char* Path() const { return path_; }

    // Starts the copy as the launch user under the name shownPath, without waiting.
    bool Start(const char* shownPath) const {
        codesign::LaunchUser user;
        if (fd_ < 0 || !codesign::FindLaunchUser(&user)) return false;
        std::vector<std::string> environment = codesign::LaunchEnvironment(user);
        std::vector<char*> envp = Pointers(environment);
        char* const argv[] = {const_cast<char*>(shownPath), nullptr};
        return StartChild(user, [&] { fexecve(fd_, argv, envp.data()); }) > 0;
    }

private:
    static constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

    bool Copy(int source) {
        char buffer[1 << 16];
        for (;;) {
            ssize_t got = read(source, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got == 0;
            for (ssize_t done = 0; done < got;) {
                ssize_t put = write(fd_, buffer + done, size_t(got - done));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) return false;
                done += put;
            }
        }
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    char path_[32] = {};
};

}  // namespace

bool TryStartLauncher(const char* path, const char* launchArguments) {
    if (!path || !(PathIsFile(path) || PathIsDirectory(path))) return false;
    char posixPath[kPathSize];
    std::memset(posixPath, 0, sizeof posixPath);
    if (IsMacPathForm(path)) {
        if (!PathToPosix(path, posixPath, kPathSize)) posixPath[0] = '\0';
    } else {
        StringCopy(posixPath, path, kPathSize);
    }
    if (HasAppExtension(posixPath)) return IsVendorSigned(posixPath) && LaunchPath(posixPath, launchArguments);
    SealedProgram program(posixPath);
    if (!program.IsOpen() || !IsVendorSigned(program.Path())) return false;
    chmod(posixPath, 0755);
    return program.Start(posixPath);
}

bool LaunchPath(const char* path, const char* launchArguments) {
    if (!path || !*path) return false;
    if (HasAppExtension(path)) return OpenBundle(path, launchArguments);
    chmod(path, 0755);
    SealedProgram program(path);
    return program.Start(path);
}
