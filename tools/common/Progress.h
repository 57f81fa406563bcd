// A progress line on standard error for long work: files done of the total,
// bytes and rate. Drawn only when standard error is a terminal (nothing in a
// pipe or a log) and the user did not ask for quiet; redrawn at most ten times
// a second, and ended with a newline once the work is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ProgressLine {
public:
    ProgressLine(std::string what, uint64_t totalFiles, uint64_t totalBytes, bool quiet);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Add(uint64_t files, uint64_t bytes);
    void Set(uint64_t filesDone, uint64_t bytesDone);
    // Takes the line away, so that a message can be printed; the next update draws it again.
    void Clear();
    // Draws the final state and ends the line.
    void Finish();

    // "create: 12/40 files, 3.4 MiB of 10.0 MiB, 25.1 MiB/s"; a total of 0
    // bytes is not known beforehand and is left out.
    static std::string Format(const std::string& what, uint64_t filesDone, uint64_t totalFiles, uint64_t bytesDone,
                              uint64_t totalBytes, double seconds);

private:
    void Draw(bool force);

    std::string what_;
    uint64_t totalFiles_, totalBytes_;
    uint64_t filesDone_ = 0, bytesDone_ = 0;
    bool shown_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_, lastDraw_;
};
