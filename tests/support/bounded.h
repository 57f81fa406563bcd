// Runs a piece of work in a child process and reports what it cost, for tests
// that a hostile input gets a bounded result: within seconds, with little memory.
#pragma once

#include <functional>

namespace suite_test {

struct BoundedRun {
    bool finished = false;    // ended by itself (not killed at the time limit)
    int status = -1;          // the work's result, as the child's exit status
    double seconds = 0;       // wall time
    long peakKilobytes = 0;   // the child's peak resident memory
};

// work's result (0..255) becomes the child's exit status. The child is killed
// after timeoutSeconds.
BoundedRun RunBounded(const std::function<int()>& work, int timeoutSeconds);

}  // namespace suite_test
