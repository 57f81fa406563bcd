// Runs a piece of a test in a forked child, for paths that end the process
// or that depend on process-wide state which must start fresh.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace suite_test {

struct ChildOutcome {
    int status = -1;  // exit status, or 128 + signal
    std::string err;  // everything the child wrote to standard error
};

// Standard input is /dev/null; `env` entries are set in the child only. A
// body that returns exits with status 0; a child that hangs is killed.
ChildOutcome RunInChild(const std::function<void()>& body,
                        const std::vector<std::pair<std::string, std::string>>& env = {});

// Lowers the address-space limit to a little above what the process uses, so
// that the next large allocation really fails.
void LimitAddressSpace();

// The report's time line depends on the clock: checks its shape and replaces
// it by " Time: <now>".
std::string MaskReportTime(const std::string& report);

}  // namespace suite_test
