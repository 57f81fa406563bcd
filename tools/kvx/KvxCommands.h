// The kvx subcommands. Each returns what main reports: success or a one-line
// error.
#pragma once

#include <string>
#include <vector>

#include "tools/kvx/KvxWriter.h"

struct KvxCommandResult {
    bool ok = true;
    std::string message;
};

// What the command line asked for; main fills it in.
struct KvxRequest {
    std::string archive;
    std::string source;    // create: the folder
    std::string manifest;  // create: or the manifest
    KvxOptions options;    // create: archive-wide settings
    KvxEntry defaults;     // create: per-file defaults
    std::string directory = ".";       // extract: where the files go
    std::vector<std::string> names;    // list, cat, extract: names or shell patterns; none: every file
    bool keepExisting = false;         // extract: never replace a file that exists
    bool quiet = false;                // no progress line
    bool debug = false;                // the library's full error reports
};

KvxCommandResult KvxCreateCommand(const KvxRequest& request);
KvxCommandResult KvxListCommand(const KvxRequest& request);
KvxCommandResult KvxCatCommand(const KvxRequest& request);
KvxCommandResult KvxExtractCommand(const KvxRequest& request);
KvxCommandResult KvxVerifyCommand(const KvxRequest& request);
