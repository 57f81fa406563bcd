// Test support: a throw-away home for every test process, and a way to run the
// programs the build makes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace suite_test {

// A fresh folder that stands in for the user's home. While it lives, HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR point into it; the
// previous values come back and the folder is removed when it goes.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

private:
    std::string root_;
    std::vector<std::pair<std::string, std::string>> saved_;  // name, value ("\x01" = was unset)
};

// The process-wide sandbox that test_main.cpp sets up before any test runs.
const Sandbox& ProcessSandbox();

// A path inside the build tree, for programs and bundles the build makes.
std::string BinaryPath(const std::string& relative);
// A path inside the source tree, for fixtures.
std::string SourcePath(const std::string& relative);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
void MakeDirs(const std::string& path);  // like mkdir -p
void RemoveTree(const std::string& path);

struct RunResult {
    int status = -1;        // exit status, or 128 + signal
    bool timedOut = false;  // killed after the time limit
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs argv[0] directly (no shell) with the current environment plus `env`
// (NAME=VALUE entries that override), feeding `input` on standard input.
RunResult Run(const std::vector<std::string>& argv,
              const std::vector<std::string>& env = {},
              const std::string& input = "",
              int timeoutSeconds = 120);

// Reads from fd (a pipe or a pseudo-terminal's master side) and appends to
// `seen` until `marker` has appeared; false when the other side is gone first
// or nothing arrives for timeoutMs.
bool ReadUntil(int fd, const std::string& marker, std::string& seen, int timeoutMs = 20000);

}  // namespace suite_test
