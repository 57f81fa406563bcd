// The --version answer every tool of the project gives.
#pragma once

#include <string>

// "<tool> <project version>".
std::string ToolVersionLine(const char* tool);
