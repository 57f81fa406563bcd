// kvx: make and inspect kvx archives.
//   kvx create ARCHIVE (FOLDER | --manifest FILE) [OPTION...]
//   kvx list ARCHIVE
//   kvx cat ARCHIVE NAME
//   kvx extract ARCHIVE FOLDER [NAME...]
//   kvx verify ARCHIVE
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/ToolInfo.h"
#include "tools/kvx/KvxCommands.h"

namespace {

const char* kUsage =
    "usage: kvx create ARCHIVE (FOLDER | --manifest FILE) [OPTION...]\n"
    "       kvx list ARCHIVE\n"
    "       kvx cat ARCHIVE NAME\n"
    "       kvx extract ARCHIVE FOLDER [NAME...]\n"
    "       kvx verify ARCHIVE\n"
    "       kvx --help | --version\n"
    "create, extract and verify show a progress line on a terminal; --quiet hides it.\n"
    "options of create: --sector-shift=N --header-offset=N --hash-size=N\n"
    "  --attributes=crc32,time,md5|none --names=on|off, and per-file defaults:\n"
    "  --compress=none|zlib|huffman|adpcm-mono|adpcm-stereo|implode --mask=0xNN\n"
    "  --encipher --key-adjusted --single-unit --locale=N --platform=N\n"
    "  --huffman-type=N --adpcm-shift=N --implode-literal=0|1 --implode-dict=N --zlib-level=N\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (ToolAnswersInfo("kvx", kUsage, args)) return 0;
    const auto quietFlag = std::find_if(args.begin(), args.end(),
                                        [](const std::string& a) { return a == "--quiet" || a == "-q"; });
    const bool quiet = quietFlag != args.end();
    if (quiet) args.erase(quietFlag);
    if (args.empty()) return Usage();
    std::string command = args[0];
    args.erase(args.begin());
    KvxCommandResult result;
    if (command == "create" && args.size() >= 2) result = KvxCreateCommand(args, quiet);
    else if (command == "list" && args.size() == 1) result = KvxListCommand(args[0]);
    else if (command == "cat" && args.size() == 2) result = KvxCatCommand(args[0], args[1]);
    else if (command == "extract" && args.size() >= 2) result = KvxExtractCommand(args, quiet);
    else if (command == "verify" && args.size() == 1) result = KvxVerifyCommand(args[0], quiet);
    else return Usage();
    if (result.usage) return Usage();
    if (!result.ok) {
        std::fprintf(stderr, "kvx: %s\n", result.message.c_str());
        return 1;
    }
    return 0;
}
