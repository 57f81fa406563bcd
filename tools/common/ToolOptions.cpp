/*
 * Runs getopt_long over a table of the tool's options plus help and version, and hands each option
 * found to the tool's handler. CodeOf numbers the rows, getopt_long returns that number and Find
 * turns it back into the row, so the rows must keep their order during a parse. The scan's state
 * is global, so a handler must not start another parse.
 */
#include "tools/common/ToolOptions.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "tools/common/ToolInfo.h"

namespace {

// Long options without a short name get codes above every character.
constexpr int kLongOnlyBase = 256;

struct Table {
    std::vector<ToolOption> options;
    std::vector<option> longOptions;
    std::string shortOptions;
};

// A long-only option in row 3 gets 259, while "h" gives its character code, 104. The cast keeps a
// character above 127 from turning negative.
int CodeOf(const ToolOption& o, size_t index) { return o.shortName ? (unsigned char)o.shortName : kLongOnlyBase + int(index); }

Table MakeTable(const ToolArguments& arguments) {
    Table t;
    t.options = arguments.options;
    t.options.push_back({"help", 'h', false});
    t.options.push_back({"version", 0, false});
    // "+": stop at the first operand; ":": a missing value is told apart from an unknown option.
    t.shortOptions = arguments.stopAtOperand ? "+:" : ":";
    for (size_t i = 0; i < t.options.size(); ++i) {
        const ToolOption& o = t.options[i];
        t.longOptions.push_back({o.name, o.takesValue ? required_argument : no_argument, nullptr, CodeOf(o, i)});
        if (o.shortName) {
            t.shortOptions += o.shortName;
            if (o.takesValue) t.shortOptions += ':';
        }
    }
    // getopt_long takes no count; this row of zeros ends the array.
    t.longOptions.push_back({nullptr, 0, nullptr, 0});
    return t;
}

const ToolOption* Find(const Table& t, int code) {
    for (size_t i = 0; i < t.options.size(); ++i)
        if (CodeOf(t.options[i], i) == code) return &t.options[i];
    return nullptr;
}

// The option as the user wrote it, without a value after "=".
std::string Written(const char* argument) {
    std::string text = argument ? argument : "";
    return text.substr(0, text.find('='));
}

// In a cluster such as "-vx" the argument holds several options, so a short one is named by its
// code alone.
std::string Spelled(int code, const char* argument) {
    if (argument && std::strncmp(argument, "--", 2) == 0) return Written(argument);
    return std::string("-") + char(code);
}

}  // namespace

int ToolUsageError(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", tool, message.c_str(), tool);
    return kToolUsageStatus;
}

int ToolParseArguments(const ToolArguments& arguments, int argc, char** argv, const ToolOptionHandler& apply,
                       std::vector<std::string>& operands) {
    Table t = MakeTable(arguments);
    // Silences getopt's own messages, so that ToolUsageError prints the only line.
    opterr = 0;
    optind = 0;  // a fresh scan, also for a tool that parses twice
    int code = 0;
    while ((code = getopt_long(argc, argv, t.shortOptions.c_str(), t.longOptions.data(), nullptr)) != -1) {
        const char* written = argv[optind - 1];
        if (code == '?') {
            // optopt names a known option that was given a value it does not take.
            if (optopt != 0 && Find(t, optopt))
                return ToolUsageError(arguments.tool, "option '" + Spelled(optopt, written) + "' takes no value");
            // optopt is 0 for an unknown long option, whose name is then taken from argv.
            std::string unknown = optopt ? std::string("-") + char(optopt) : Written(written);
            return ToolUsageError(arguments.tool, "unknown option '" + unknown + "'");
        }
        if (code == ':') return ToolUsageError(arguments.tool, "option '" + Spelled(optopt, written) + "' needs a value");
        const ToolOption* o = Find(t, code);
        // Ends the parse at once: options before it have already been applied, later ones are not
        // looked at.
        if (std::strcmp(o->name, "help") == 0) {
            std::fputs(arguments.usage, stdout);
            return 0;
        }
        if (std::strcmp(o->name, "version") == 0) {
            std::printf("%s\n", ToolVersionLine(arguments.tool).c_str());
            return 0;
        }
        std::string error;
        if (!apply(*o, o->takesValue ? optarg : nullptr, &error)) return ToolUsageError(arguments.tool, error);
    }
    // Unless "+" stopped the scan early, getopt_long has moved the operands behind the options, so
    // they are the rest of argv.
    operands.assign(argv + optind, argv + argc);
    return -1;
}
