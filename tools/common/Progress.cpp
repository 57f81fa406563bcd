/*
 * Keeps counts of files and bytes done and redraws one status line on standard error. Add goes
 * through Set, which stores the counts and asks Draw for a throttled redraw; Finish forces a last
 * one. lastDraw_ equals start_ until the first draw, and Clear and the destructor use that to tell
 * whether a line is there at all.
 */
#include "tools/common/Progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

// 1536 is divided once and gives "1.5 KiB"; 1023 stays "1023 B". The unit stops at TiB, so larger
// amounts just get a larger number.
std::string Bytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

}  // namespace

ProgressLine::ProgressLine(std::string what, uint64_t totalFiles, uint64_t totalBytes, bool quiet)
    : what_(std::move(what)), totalFiles_(totalFiles), totalBytes_(totalBytes),
      shown_(!quiet && isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()), lastDraw_(start_) {}

ProgressLine::~ProgressLine() {
    // Work that failed part-way leaves its last state on a line of its own,
    // so that the error message after it starts on a fresh line.
    if (shown_ && !finished_ && lastDraw_ != start_) std::fputs("\n", stderr);
}

void ProgressLine::Add(uint64_t files, uint64_t bytes) { Set(filesDone_ + files, bytesDone_ + bytes); }

void ProgressLine::Set(uint64_t filesDone, uint64_t bytesDone) {
    filesDone_ = filesDone;
    bytesDone_ = bytesDone;
    Draw(false);
}

void ProgressLine::Clear() {
    if (!shown_ || lastDraw_ == start_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

void ProgressLine::Finish() {
    // A second call does nothing, so the newline is printed once.
    if (finished_) return;
    Draw(true);
    if (shown_) std::fputs("\n", stderr);
    finished_ = true;
}

void ProgressLine::Draw(bool force) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // A skipped draw loses nothing: the counts are already stored and the next draw shows them.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // "\r" back to the line's start, ESC[K clears what a longer line left.
    std::fprintf(stderr, "\r%s\033[K",
                 Format(what_, filesDone_, totalFiles_, bytesDone_, totalBytes_, seconds).c_str());
    std::fflush(stderr);
}

std::string ProgressLine::Format(const std::string& what, uint64_t filesDone, uint64_t totalFiles, uint64_t bytesDone,
                                 uint64_t totalBytes, double seconds) {
    // The average since the start, not the current speed; 0 while no time has passed, which avoids
    // a division by zero.
    const double rate = seconds > 0 ? double(bytesDone) / seconds : 0;
    const std::string total = totalBytes != 0 ? " of " + Bytes(double(totalBytes)) : "";
    return what + ": " + std::to_string(filesDone) + "/" + std::to_string(totalFiles) + " files, " +
           Bytes(double(bytesDone)) + total + ", " + Bytes(rate) + "/s";
}
