/*
 * Joins a tool's name and the suite's version with a space.
 */
#include "tools/common/ToolInfo.h"

std::string ToolVersionLine(const char* tool) { return std::string(tool) + " " + SUITE_VERSION; }
