// A stand-in for an installed title's executable: a real program that stays
// running until it gets SIGTERM, until one of its trigger files appears, or
// until its lifetime runs out. Process checks find it by its executable, which
// a script would not give them (its executable is the interpreter).
//
//   sampletitle [--until FILE]... [--lifetime SECONDS]
//
// SAMPLETITLE_UNTIL names one more trigger file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tools/common/ToolOptions.h"

namespace {

volatile sig_atomic_t gStop = 0;

void OnTerminate(int) { gStop = 1; }

constexpr long kPollMs = 50;
// A year: far more than any run needs, and the poll count stays representable.
constexpr long kMaxLifetimeSeconds = 366L * 24 * 3600;

struct Options {
    std::vector<std::string> triggers;
    long lifetimeSeconds = 600;  // so a forgotten copy does not linger
};

bool ParseLifetime(const char* text, long* seconds) {
    char* end = nullptr;
    errno = 0;
    *seconds = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && *seconds > 0 && *seconds <= kMaxLifetimeSeconds;
}

bool AnyExists(const std::vector<std::string>& paths) {
    struct stat st;
    for (const std::string& path : paths) {
        if (stat(path.c_str(), &st) == 0) return true;
    }
    return false;
}

const char kUsage[] =
    "usage: sampletitle [--until FILE]... [--lifetime SECONDS]\n"
    "       sampletitle --help | --version\n"
    "Plays an installed title's executable: runs until SIGTERM, until a FILE appears\n"
    "(also $SAMPLETITLE_UNTIL) or for SECONDS (default 600).\n";

const std::vector<ToolOption> kOptions = {{"until", 0, true}, {"lifetime", 0, true}};

bool Apply(const ToolOption& option, const char* value, Options& options, std::string* error) {
    if (std::strcmp(option.name, "until") == 0) {
        options.triggers.push_back(value);
        return true;
    }
    if (ParseLifetime(value, &options.lifetimeSeconds)) return true;
    *error = std::string("bad --lifetime '") + value + "'";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const char* env = std::getenv("SAMPLETITLE_UNTIL"); env && *env) options.triggers.push_back(env);
    std::vector<std::string> operands;
    auto apply = [&](const ToolOption& option, const char* value, std::string* error) {
        return Apply(option, value, options, error);
    };
    if (int status = ToolParseArguments({"sampletitle", kUsage, kOptions}, argc, argv, apply, operands); status >= 0)
        return status;
    if (!operands.empty()) return ToolUsageError("sampletitle", "unexpected operand '" + operands[0] + "'");
    std::signal(SIGTERM, OnTerminate);
    std::signal(SIGINT, OnTerminate);

    long remainingPolls = options.lifetimeSeconds * (1000 / kPollMs);
    const timespec pause = {0, kPollMs * 1000000L};
    while (!gStop && remainingPolls-- > 0 && !AnyExists(options.triggers)) nanosleep(&pause, nullptr);
    return 0;
}
