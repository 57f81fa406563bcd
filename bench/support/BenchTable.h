// What the benchmark programs share: their options, interleaved medians,
// the table rows they print, and running a program for its time and memory.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct BenchOptions {
    bool table = false;  // print only ROW lines on standard output
    bool quick = false;  // small sizes
    int runs = 7;
};

BenchOptions BenchParseOptions(int argc, char** argv);

// Runs every function `runs` times, round-robin, after one untimed warm-up
// round; the median seconds of each.
std::vector<double> BenchInterleavedMedians(const std::vector<std::function<void()>>& runs, int count);

struct BenchRow {
    std::string label, project, baseline, ratio, goal, verdict, note;
};
void BenchPrint(const BenchOptions& options, const BenchRow& row);

std::string BenchRate(double bytes, double seconds);  // "1843 MiB/s"
std::string BenchMillis(double seconds);              // "212.4 ms"
std::string BenchRatio(double ratio);                 // "1.07"
// "ok" when ratio >= goal, else "MISS".
std::string BenchAtLeast(double ratio, double goal);

// Runs argv with its standard output read through a pipe and dropped; false
// when it did not exit 0. Its peak resident memory in bytes goes to *peak
// when given; the child starts as a copy of this process, so that counts
// this process's memory at the start too.
bool BenchRunProgram(const std::vector<std::string>& argv, size_t* peak = nullptr);

// A scratch folder for the run's files, removed by BenchRemoveScratch.
std::string BenchScratch(const std::string& name);
void BenchRemoveScratch();

// Fails the run: a message on standard error and exit status 1.
[[noreturn]] void BenchFail(const std::string& what);
