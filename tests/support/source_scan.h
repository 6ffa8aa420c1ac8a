// Helpers of the tests that list places from the sources.
#pragma once

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace qtest {

// The function a line of a source belongs to: the name before the "(" of
// the nearest line above that starts a definition in the first column.
inline std::string Enclosing(const std::vector<std::string> &lines, size_t at) {
    static const std::regex def(R"(([A-Za-z_]\w*)\s*\()");
    for (size_t k = at + 1; k-- > 0;) {
        const std::string &l = lines[k];
        if (l.empty() || strchr(" \t}#/", l[0]) || l.find('(') == std::string::npos) continue;
        std::smatch m;
        const std::string head = l.substr(0, l.find('(') + 1);
        if (std::regex_search(head, m, def)) return m[1];
        return l;
    }
    return "?";
}

}  // namespace qtest
