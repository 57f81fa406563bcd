/*
 * Gives tests a private home through environment variables and runs programs with their output
 * captured. A Sandbox changes the variables of this process, and Run passes that environment on to
 * the child it starts, so a program under test lands in the same folders without being told. The
 * variables are process-wide state, so sandboxes that overlap have to end in the reverse order of
 * their creation. ReadFile and WriteFile throw when a file cannot be opened, whereas RemoveTree
 * drops errors and Run reports a failed start in its result.
 */
#include "tests/support/sandbox.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace suite_test {
namespace {

const char* const kSandboxVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"};
// An empty value and a missing variable are different states, so the saved list needs its own mark
// for the missing one.
const std::string kUnset = "\x01";

// Reads TMPDIR at the time of the call. A Sandbox made while another one lives therefore gets its
// folder inside the outer one's tmp.
std::string TempBase() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? tmp : "/tmp";
}

// An inherited entry is dropped when an override has the same name, since a child that sees a name
// twice may pick either value. With HOME=/a inherited and HOME=/b given, the result holds just
// HOME=/b.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& o : overrides)
            if (o.substr(0, o.find('=')) == name) overridden = true;
        if (!overridden) merged.push_back(entry);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

}  // namespace

Sandbox::Sandbox() {
    std::string pattern = TempBase() + "/suite-test-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable copy that ends in a null byte;
    // the real name is read back from that copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    root_ = buffer.data();
    for (const char* name : {"home", "home/.config", "home/.local/share", "home/.cache", "tmp"})
        MakeDirs(root_ + "/" + name);
    const std::pair<const char*, std::string> values[] = {
        {"HOME", root_ + "/home"},
        {"XDG_CONFIG_HOME", root_ + "/home/.config"},
        {"XDG_DATA_HOME", root_ + "/home/.local/share"},
        {"XDG_CACHE_HOME", root_ + "/home/.cache"},
        {"TMPDIR", root_ + "/tmp"},
    };
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? old : kUnset);
        setenv(name, value.c_str(), 1);
    }
}

Sandbox::~Sandbox() {
    for (const auto& [name, value] : saved_) {
        // A variable that was not set before has to be removed again, because an empty value would
        // still count as set.
        if (value == kUnset) unsetenv(name.c_str());
        else setenv(name.c_str(), value.c_str(), 1);
    }
    RemoveTree(root_);
}

std::string BinaryPath(const std::string& relative) { return std::string(SUITE_BINARY_DIR) + "/" + relative; }
std::string SourcePath(const std::string& relative) { return std::string(SUITE_SOURCE_DIR) + "/" + relative; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders itself and replaces an existing file. Binary mode keeps the bytes
// as given.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

void RemoveTree(const std::string& path) {
    std::error_code ec;
    // Tests may leave read-only folders behind; give the owner back its rights first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // permissions() follows symbolic links, so links are left out to keep targets outside the
        // tree unchanged. The iterator enters a folder when it is incremented, after this step has
        // made the folder readable.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& input, int timeoutSeconds) {
    RunResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child's copies are closed once 0, 1 and 2 are in place. If it kept the write end of its
    // own standard input, it would not see end of file there.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // envp points into these strings, so they have to live until posix_spawn returns.
    std::vector<std::string> envStrings = MergedEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
    // instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up the child's ends: while it held a write end of the output pipes,
    // reading them would not reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "spawn failed: " + std::string(strerror(rc));
        return result;
    }

    // A child may exit without reading its input. With SIGPIPE ignored, for the whole process, the
    // write below fails with an error instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // With nothing to send, closing at once gives the child end of file on its first read.
    if (input.empty()) { close(inPipe[1]); inPipe[1] = -1; }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool outOpen = true, errOpen = true;
    char buf[65536];
    // Input and both outputs are served in one loop, because a child blocked on a full output pipe
    // would stop reading its input. The loop ends when both outputs have closed.
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
        if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // After a timeout or an interrupted poll the revents are still 0, so the loop below does
        // nothing and the next round checks the deadline again.
        if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inPipe[1]) {
                ssize_t w = write(inPipe[1], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) { close(inPipe[1]); inPipe[1] = -1; }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                if (fds[i].fd == outPipe[0]) outOpen = false; else errOpen = false;
            } else {
                (fds[i].fd == outPipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
            }
        }
    }
    if (inPipe[1] >= 0) close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool ReadUntil(int fd, const std::string& marker, std::string& seen, int timeoutMs) {
    char chunk[512];
    // The whole of seen is searched each time, so a marker split between two reads is found, and
    // one already present returns true without reading.
    while (seen.find(marker) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The limit starts again with each poll: it bounds the silence between two pieces of
        // output, not the whole wait.
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        seen.append(chunk, size_t(n));
    }
    return true;
}

}  // namespace suite_test
