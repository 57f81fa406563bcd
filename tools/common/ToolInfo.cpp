#include "tools/common/ToolInfo.h"

#include <cstdio>

std::string ToolVersionLine(const char* tool) { return std::string(tool) + " " + SUITE_VERSION; }

bool ToolAnswersInfo(const char* tool, const char* usage, const std::vector<std::string>& args) {
    if (args.size() != 1) return false;
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(usage, stdout);
        return true;
    }
    if (args[0] == "--version") {
        std::printf("%s\n", ToolVersionLine(tool).c_str());
        return true;
    }
    return false;
}
