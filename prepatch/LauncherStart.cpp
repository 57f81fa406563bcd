#include "prepatch/LauncherStart.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/Source/Base/OsPath.h"
#include "Win32/Paths.h"
#include "platform/common/FileOps.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "prepatch/ChildProcess.h"
#include "prepatch/LauncherSignature.h"
#include "prepatch/TitleTable.h"
#include "runtime/String.h"

extern char** environ;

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

// The tool checks the bundle once more and starts the very file it checked,
// so a bundle swapped after our own check is not started.
bool OpenBundle(const char* path, const char* launchArguments) {
    std::string tool = OpenToolPath();
    if (tool.empty()) return false;
    std::vector<std::string> words;
    if (launchArguments) {
        std::string text = launchArguments;
        for (size_t start = 0; (start = text.find_first_not_of(" \t", start)) != std::string::npos;) {
            size_t end = text.find_first_of(" \t", start);
            words.push_back(text.substr(start, end - start));
            start = end;
        }
    }
    std::vector<const char*> argv = {tool.c_str(), "--signed-by", LauncherSignerOrganization, path};
    if (launchArguments) argv.push_back("--args");
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    // The tool says whether it started the bundle; a refusal is no start.
    return RunToolForExitStatus(argv.data()) == 0;
}

// Starts the program file at execPath under the name shownPath.
bool StartBareProgram(const char* execPath, const char* shownPath) {
    chmod(execPath, 0755);
    char* const argv[] = {const_cast<char*>(shownPath), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, execPath, nullptr, nullptr, argv, environ) == 0;
}

// A bare candidate held open, so that the check and the start both reach the
// same file through /proc/self/fd/N, whatever is renamed onto its path
// meanwhile. The descriptor is inherited by the started program, so that a
// script's interpreter can still open it.
class PinnedProgram {
public:
    explicit PinnedProgram(const char* path) {
        struct stat info;
        if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return;
        fd_ = platform_internal::OpenRegularFile(path, O_RDONLY);
        if (fd_ >= 0) std::snprintf(pinned_, sizeof pinned_, "/proc/self/fd/%d", fd_);
    }
    ~PinnedProgram() { Close(); }
    PinnedProgram(const PinnedProgram&) = delete;
    PinnedProgram& operator=(const PinnedProgram&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    const char* Path() const { return pinned_; }

private:
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    char pinned_[32] = {};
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
    PinnedProgram program(posixPath);
    return program.IsOpen() && IsVendorSigned(program.Path()) && StartBareProgram(program.Path(), posixPath);
}

bool LaunchPath(const char* path, const char* launchArguments) {
    if (!path || !*path) return false;
    if (HasAppExtension(path)) return OpenBundle(path, launchArguments);
    return StartBareProgram(path, path);
}
