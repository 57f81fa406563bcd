// What the archive benchmarks add to BenchTable.h: running a program with its
// output read through a pipe, and a scratch folder for their files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/BenchTable.h"

namespace bench {

// Runs argv with its standard output read through a pipe and dropped; false
// when it did not exit 0. Its peak resident memory in bytes goes to *peak
// when given; the child starts as a copy of this process, so that counts
// this process's memory at the start too.
bool RunProgram(const std::vector<std::string>& argv, size_t* peak = nullptr);
// The same with its standard output going to the file at path (/dev/null, say).
bool RunProgramInto(const std::vector<std::string>& argv, const char* path);

// A path in the run's scratch folder, made on first use; RemoveScratch
// removes the folder.
std::string ScratchPath(const std::string& name);
void RemoveScratch();

// bench::Main, with the scratch folder removed however the measurement ends.
int MainWithScratch(int argc, char** argv, const char* name, const std::function<void(const Options&)>& measure);

// Ends the measurement: throws, so bench::Main reports it and exits non-zero.
[[noreturn]] void Fail(const std::string& what);

}  // namespace bench
