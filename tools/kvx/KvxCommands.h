// The kvx subcommands. Each returns what main reports: success, a one-line
// error, or a request for the usage text.
#pragma once

#include <string>
#include <vector>

struct KvxCommandResult {
    bool ok = true;
    bool usage = false;
    std::string message;
};

// create, extract and verify show a progress line on a terminal unless quiet.
// args: ARCHIVE (FOLDER | --manifest FILE) [OPTION...]
KvxCommandResult KvxCreateCommand(const std::vector<std::string>& args, bool quiet = false);
KvxCommandResult KvxListCommand(const std::string& archive);
KvxCommandResult KvxCatCommand(const std::string& archive, const std::string& name);
// args: ARCHIVE FOLDER [NAME...]
KvxCommandResult KvxExtractCommand(const std::vector<std::string>& args, bool quiet = false);
KvxCommandResult KvxVerifyCommand(const std::string& archive, bool quiet = false);
