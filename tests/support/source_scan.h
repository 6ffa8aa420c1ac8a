// Helpers of the tests that list places from the sources.
#pragma once

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"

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

// A source of the library or the updater: its path from the top of the
// tree and its lines.
struct Source {
    std::string file;
    std::vector<std::string> lines;
};

// Every .cpp, .h and .c of lib/, sdk/ and updater/; empty when they cannot
// be listed (the caller's expectations then fail).
inline std::vector<Source> ProductSources() {
    const std::string src = SourceDir();
    std::string files;
    std::vector<Source> out;
    if (Sh("cd '" + src + "' && find lib sdk updater -name '*.cpp' -o -name '*.h' -o -name '*.c'",
           &files) != 0)
        return out;
    std::istringstream list(files);
    for (std::string file; std::getline(list, file);) {
        std::ifstream in(src + "/" + file);
        Source s{file, {}};
        for (std::string l; std::getline(in, l);)
            s.lines.push_back(l);
        out.push_back(std::move(s));
    }
    return out;
}

// Whether a line holds no code: blank, or a comment's line.
inline bool IsCommentLine(const std::string &l) {
    const size_t code = l.find_first_not_of(" \t");
    return code == std::string::npos || l.compare(code, 2, "//") == 0 ||
           l.compare(code, 1, "*") == 0 || l.compare(code, 2, "/*") == 0;
}

// The line with its string literals emptied (""): texts are no calls.
inline std::string WithoutTexts(const std::string &l) {
    static const std::regex text(R"("(?:[^"\\]|\\.)*")");
    return std::regex_replace(l, text, "\"\"");
}

}  // namespace qtest
