// Which stored files a command's NAME operands pick: names or shell patterns
// (*, ?, [...]), compared as the archive compares names (letter case aside,
// "/" read as "\").
#pragma once

#include <string>
#include <vector>

struct KvxSelection {
    std::vector<std::string> names;      // in the order of "(names)", then names it does not list
    std::vector<std::string> unmatched;  // patterns that picked nothing
};

// stored: the names of "(names)" (empty when the archive has none). No
// operands pick every stored name; a plain name that "(names)" does not list
// is still picked, to be looked up in the archive's tables.
KvxSelection KvxSelect(const std::vector<std::string>& stored, const std::vector<std::string>& operands);

bool KvxIsPattern(const std::string& operand);
