// One argument style for every tool, over glibc's getopt_long: "--opt=value"
// and "--opt value", short options where a tool has them, "--" ends the
// options, -h/--help prints the usage and --version the version (both exit 0),
// and a usage error is one line naming what was wrong, with exit status 2.
#pragma once

#include <functional>
#include <string>
#include <vector>

inline constexpr int kToolUsageStatus = 2;

struct ToolOption {
    const char* name;     // the long name, without "--"
    char shortName;       // 0: none
    bool takesValue;
};

struct ToolArguments {
    const char* tool;     // "kvx": names the messages
    const char* usage;    // --help prints it on standard output
    std::vector<ToolOption> options;  // --help and --version are added
    // Options end at the first operand (a tool whose operands carry options of
    // their own, such as a subcommand or the arguments passed on to a program).
    bool stopAtOperand = false;
};

// apply gets each option as it comes (value null for one without); it returns
// false with *error set for a bad value.
typedef std::function<bool(const ToolOption& option, const char* value, std::string* error)> ToolOptionHandler;

// Parses argv[1..argc). Returns -1 when the caller goes on with operands (in
// order); otherwise the exit status: 0 after --help or --version, 2 after a
// usage error (its line printed).
int ToolParseArguments(const ToolArguments& arguments, int argc, char** argv, const ToolOptionHandler& apply,
                       std::vector<std::string>& operands);

// Prints "<tool>: <message> (see '<tool> --help')" on standard error; returns 2.
int ToolUsageError(const char* tool, const std::string& message);
