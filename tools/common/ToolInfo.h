// The --help and --version answers every tool of the project gives.
#pragma once

#include <string>
#include <vector>

// "<tool> <project version>".
std::string ToolVersionLine(const char* tool);

// Answers --help (the usage text on standard output) or --version when it is
// the only argument; true when it did, and the tool then exits with 0.
bool ToolAnswersInfo(const char* tool, const char* usage, const std::vector<std::string>& args);
