// kvx: make and inspect kvx archives.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/Interrupts.h"
#include "tools/common/ToolOptions.h"
#include "tools/kvx/KvxCommands.h"
#include "tools/kvx/KvxManifest.h"

namespace {

// Handed to both parsing passes in main, and printed to stderr when no command is given at all.
const char kUsage[] =
    "usage: kvx create [OPTION...] ARCHIVE (FOLDER | --manifest FILE)\n"
    "       kvx list ARCHIVE [NAME...]\n"
    "       kvx cat ARCHIVE NAME...\n"
    "       kvx extract [-k] [-C FOLDER] ARCHIVE [NAME...]\n"
    "       kvx extract ARCHIVE FOLDER [NAME...]\n"
    "       kvx verify ARCHIVE\n"
    "       kvx --help | --version\n"
    "A NAME may be a shell pattern (*, ?, [...]); letter case and / or \\ do not matter.\n"
    "  -q, --quiet        no progress line (it is shown only on a terminal)\n"
    "      --debug        the library's full error report for damaged data\n"
    "  -C, --directory=FOLDER  extract: into FOLDER (default: the current folder)\n"
    "  -k, --keep-old-files    extract: keep files that exist (default: replace them)\n"
    "options of create (--opt=VALUE or --opt VALUE):\n"
    "  --manifest=FILE --sector-shift=N --header-offset=N --hash-size=N\n"
    "  --attributes=crc32,time,md5|none --names=on|off, and per-file defaults:\n"
    "  --compress=none|zlib|huffman|adpcm-mono|adpcm-stereo|implode --mask=0xNN\n"
    "  --encipher --key-adjusted --single-unit --locale=N --platform=N\n"
    "  --huffman-type=N --adpcm-shift=N --implode-literal=0|1 --implode-dict=N --zlib-level=N\n"
    "Exit status: 0 success, 1 the work failed, 2 bad arguments.\n";

// Options of every command, also before the command.
const std::vector<ToolOption> kCommon = {{"quiet", 'q', false}, {"debug", 0, false}};

// The settings of create, as the manifest's KEY=VALUE words.
const std::vector<ToolOption> kCreate = {
    {"manifest", 0, true},       {"sector-shift", 0, true},  {"header-offset", 0, true}, {"hash-size", 0, true},
    {"attributes", 0, true},     {"names", 0, true},         {"compress", 0, true},      {"mask", 0, true},
    {"encipher", 0, false},      {"key-adjusted", 0, false}, {"single-unit", 0, false},  {"locale", 0, true},
    {"platform", 0, true},       {"huffman-type", 0, true},  {"adpcm-shift", 0, true},   {"implode-literal", 0, true},
    {"implode-dict", 0, true},   {"zlib-level", 0, true}};

const std::vector<ToolOption> kExtract = {{"directory", 'C', true}, {"keep-old-files", 'k', false}};

// Both parsing passes in main write into one Parsed, so an option given before the command and one
// given after it end up in the same request.
struct Parsed {
    KvxRequest request;
    // Kept apart from request.directory because TakeOperands must know whether the option was
    // used: it decides if extract's first operand after the archive is a folder or a name.
    bool directoryGiven = false;
};

// Returns false for an option that is not a common one, which lets Apply go on to its own names.
bool ApplyCommon(const ToolOption& o, Parsed& p) {
    if (std::strcmp(o.name, "quiet") == 0) p.request.quiet = true;
    else if (std::strcmp(o.name, "debug") == 0) p.request.debug = true;
    else return false;
    return true;
}

// Options that fill request fields directly are matched first; whatever is left is taken as an
// archive setting or a per-file default and goes to KvxApplyOption.
bool Apply(const ToolOption& o, const char* value, Parsed& p, std::string* error) {
    KvxRequest& r = p.request;
    if (ApplyCommon(o, p)) return true;
    if (std::strcmp(o.name, "manifest") == 0) {
        r.manifest = value;
        return true;
    }
    if (std::strcmp(o.name, "directory") == 0) {
        r.directory = value;
        p.directoryGiven = true;
        return true;
    }
    if (std::strcmp(o.name, "keep-old-files") == 0) {
        r.keepExisting = true;
        return true;
    }
    // Rebuilds the manifest's word form, so the command line and the manifest share one syntax:
    // "--sector-shift 4" becomes "sector-shift=4", while a flag such as --encipher has a null
    // value and becomes just "encipher".
    const std::string setting = value ? std::string(o.name) + "=" + value : o.name;
    if (!KvxApplyOption(setting, r.options, r.defaults, error)) {
        *error = "bad value in '--" + setting + "'";
        return false;
    }
    return true;
}

// Checks the operands of the command and puts them into the request; false
// with the usage error's text.
bool TakeOperands(const std::string& command, std::vector<std::string> operands, Parsed& p, std::string* error) {
    KvxRequest& r = p.request;
    if (operands.empty()) {
        *error = command + " needs an archive";
        return false;
    }
    // The archive comes first for every command; operands is a by-value copy, so removing it
    // leaves the caller's list alone.
    r.archive = operands[0];
    operands.erase(operands.begin());
    if (command == "create") {
        if (r.manifest.empty() && operands.size() == 1) r.source = operands[0];
        else if (!r.manifest.empty() && operands.empty()) return true;
        else *error = "create takes ARCHIVE and either FOLDER or --manifest FILE";
        // Success is read from the text itself, here and at the end, so the caller must pass in an
        // empty error string.
        return error->empty();
    }
    // "extract a.kvx out x.txt" unpacks x.txt into out, but with "-C out" the operands "a.kvx
    // x.txt" leave x.txt as a name. Without -C, a lone operand after the archive is thus always
    // the folder.
    if (command == "extract" && !p.directoryGiven && !operands.empty()) {
        r.directory = operands[0];
        operands.erase(operands.begin());
    }
    if (command == "verify" && !operands.empty()) *error = "verify takes the archive only";
    if (command == "cat" && operands.empty()) *error = "cat needs the names of the files to write";
    // For list and extract this may be empty, since their names are optional.
    r.names = operands;
    return error->empty();
}

// Null means an unknown command, which main turns into a usage error. The empty list is static
// because its address is returned.
const std::vector<ToolOption>* CommandOptions(const std::string& command) {
    static const std::vector<ToolOption> none;
    if (command == "create") return &kCreate;
    if (command == "extract") return &kExtract;
    if (command == "list" || command == "cat" || command == "verify") return &none;
    return nullptr;
}

// Verify is the fallthrough, which relies on main having rejected unknown names through
// CommandOptions. A command added there but not here would run verify.
KvxCommandResult Run(const std::string& command, const KvxRequest& request) {
    if (command == "create") return KvxCreateCommand(request);
    if (command == "list") return KvxListCommand(request);
    if (command == "cat") return KvxCatCommand(request);
    if (command == "extract") return KvxExtractCommand(request);
    return KvxVerifyCommand(request);
}

}  // namespace

int main(int argc, char** argv) {
    Parsed parsed;
    std::vector<std::string> rest;
    ToolArguments top{"kvx", kUsage, kCommon, true};
    auto common = [&](const ToolOption& o, const char*, std::string*) { return ApplyCommon(o, parsed); };
    // A status of zero or more ends the program with that status; a negative one means carry on.
    if (int status = ToolParseArguments(top, argc, argv, common, rest); status >= 0) return status;
    if (rest.empty()) {
        std::fputs(kUsage, stderr);
        return kToolUsageStatus;
    }
    const std::string command = rest[0];
    const std::vector<ToolOption>* own = CommandOptions(command);
    if (!own) return ToolUsageError("kvx", "unknown command '" + command + "'");

    ToolArguments arguments{"kvx", kUsage, kCommon};
    // The common options are joined with the command's own, so -q works on either side of the
    // command.
    arguments.options.insert(arguments.options.end(), own->begin(), own->end());
    // Counts back from the end of argv, so rest must be its unbroken tail. For "kvx -q list
    // a.kvx", argc is 4 and rest holds 2 words, so the copy starts at argv[2]; "list" then sits
    // where a program name would.
    std::vector<char*> commandArgv(argv + (argc - int(rest.size())), argv + argc);
    std::vector<std::string> operands;
    auto apply = [&](const ToolOption& o, const char* value, std::string* error) {
        return Apply(o, value, parsed, error);
    };
    if (int status = ToolParseArguments(arguments, int(commandArgv.size()), commandArgv.data(), apply, operands);
        status >= 0)
        return status;
    std::string error;
    if (!TakeOperands(command, operands, parsed, &error)) return ToolUsageError("kvx", error);

    ToolCatchInterrupts();
    KvxCommandResult result = Run(command, parsed.request);
    // Comes before the result is looked at, so a caught interrupt is dealt with ahead of the
    // failure message and status 1.
    ToolEndIfInterrupted();
    if (!result.ok) {
        // A command may fail with an empty message; then only the exit status tells of it.
        if (!result.message.empty()) std::fprintf(stderr, "kvx: %s\n", result.message.c_str());
        return 1;
    }
    return 0;
}
