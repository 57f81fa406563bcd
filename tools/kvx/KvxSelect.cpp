/*
 * Resolves a command's operands against the archive's stored names and returns the names to work
 * on, plus the patterns that picked nothing. A pass over the stored names picks in stored order; a
 * second pass over the operands handles those that hit nothing. Both share a set of folded names,
 * so a name is returned once however many operands pick it.
 */
#include "tools/kvx/KvxSelect.h"

#include <fnmatch.h>

#include <set>

#include "tools/kvx/KvxWriter.h"

namespace {

std::string Backslashed(std::string text) {
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// "\" separates names, so patterns have no escape character.
bool Matches(const std::string& pattern, const std::string& name) {
    // "*" also spans "\", so "*.txt" matches "sub\a.txt".
    return fnmatch(Backslashed(pattern).c_str(), name.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0;
}

}  // namespace

bool KvxIsPattern(const std::string& operand) { return operand.find_first_of("*?[") != std::string::npos; }

KvxSelection KvxSelect(const std::vector<std::string>& stored, const std::vector<std::string>& operands) {
    KvxSelection selection;
    if (operands.empty()) {
        selection.names = stored;
        return selection;
    }
    std::vector<bool> used(operands.size(), false);
    std::set<std::string> taken;
    for (const std::string& name : stored) {
        bool picked = false;
        for (size_t i = 0; i < operands.size(); ++i) {
            // The loop goes on after a hit so that each matching operand is marked used; otherwise
            // a later pattern could be reported as unmatched.
            bool hit = KvxIsPattern(operands[i]) ? Matches(operands[i], name)
                                                 : KvxFoldName(operands[i]) == KvxFoldName(name);
            used[i] = used[i] || hit;
            picked = picked || hit;
        }
        if (picked && taken.insert(KvxFoldName(name)).second) selection.names.push_back(name);
    }
    for (size_t i = 0; i < operands.size(); ++i) {
        if (used[i]) continue;
        if (KvxIsPattern(operands[i])) selection.unmatched.push_back(operands[i]);
        else if (taken.insert(KvxFoldName(operands[i])).second) selection.names.push_back(Backslashed(operands[i]));
    }
    return selection;
}
