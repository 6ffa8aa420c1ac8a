#include "sdk_smbglobal.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "slib_errcode.h"
#include "slib_rewrite.h"
#include "slib_section.h"
#include "slib_util.h"

namespace qsmb {

namespace {

constexpr const char *kGlobal = "global";
constexpr const char *kLineFormat = "\t%s=%s\n";

// A parameter name as the SMB server compares it: blanks left out, letters
// in lower case.
std::string Canonical(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// A line's text without its end (LF, CR) and the blanks before it.
std::string_view Body(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

// True when the server reads the next line as part of this one: its text
// ends in a backslash (blanks after it do not count).
bool Continues(std::string_view line) {
    const std::string_view b = Body(line);
    return !b.empty() && b.back() == '\\';
}

// A comment or blank line of a section body: never continued, no key.
bool CommentOrBlank(std::string_view line) {
    // A carriage return is a blank: "\rsecurity=ads" holds a key.
    const size_t at = line.find_first_not_of(" \t\r");
    return at == std::string_view::npos || line[at] == '#' || line[at] == ';' || line[at] == '\n';
}

// The physical lines of a text, each with its end.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return lines;
}

bool ValueOk(const std::string &value) {
    if (!slib::OneLine(value.c_str()) || value.find('\0') != std::string::npos) return false;
    return !Continues(value);
}

int Change(const char *path, const std::vector<GlobalKey> &keys) {
    for (const GlobalKey &k : keys) {
        if (k.key.empty() || !slib::OneLine(k.key.c_str()) ||
            k.key.find_first_of("=[]#;\\") != std::string::npos || (k.value && !ValueOk(*k.value)))
            return slib::Fail(ERR_BAD_PARAMETERS);
    }
    slib::Input in;
    switch (in.Read(path)) {
        case slib::Input::kOpenFailed:
            return slib::Fail(ERR_OPEN_FAILED);
        case slib::Input::kReadFailed:
            return slib::Fail(ERR_READ_FAILED);
        case slib::Input::kRead:
            break;
    }
    if (in.IsDirectory()) return slib::Fail(ERR_OPEN_FAILED);
    const std::vector<std::string_view> lines = SplitLines(in.Text());

    std::vector<std::string> canonical;
    for (const GlobalKey &k : keys)
        canonical.push_back(Canonical(k.key));
    auto lineOf = [&](size_t i) {
        return slib::FormatKeyValue(kLineFormat, keys[i].key, *keys[i].value);
    };

    std::string out;
    out.reserve(in.Text().size() + 256);
    std::vector<bool> seen(keys.size(), false);
    size_t firstHeaderEnd = std::string::npos;  // where absent keys go
    // Inside a [global] section; inside the first one, which the library's
    // own section reader reads (the server reads every one of them): a key
    // set only in a later one is added to the first as well.
    bool inside = false, first = false, found = false;
    for (size_t i = 0; i < lines.size();) {
        const std::string_view line = lines[i];
        if (!line.empty() && line[0] == '[') {
            inside = BlSLIBFileIsSectionNamed(line.data(), line.size(), kGlobal) == 1;
            first = inside && !found;
            out.append(line);
            // A header without its newline (the file's last line) gets one
            // when keys follow it.
            if (first) {
                found = true;
                if (line.back() != '\n') out += '\n';
                firstHeaderEnd = out.size();
            }
            ++i;
            continue;
        }
        // One logical line: this one and the lines it continues onto.
        size_t end = i + 1;
        if (!CommentOrBlank(line)) {
            while (end < lines.size() && Continues(lines[end - 1]))
                ++end;
        }
        size_t match = keys.size();
        if (inside && !CommentOrBlank(line)) {
            const size_t eq = line.find('=');
            if (eq != std::string_view::npos) {
                const std::string name = Canonical(line.substr(0, eq));
                for (size_t k = 0; k < keys.size(); ++k)
                    if (canonical[k] == name) match = k;
            }
        }
        if (match == keys.size()) {
            for (size_t j = i; j < end; ++j)
                out.append(lines[j]);
        } else {
            if (first) seen[match] = true;
            if (!out.empty() && out.back() != '\n') out += '\n';
            if (keys[match].value) out += lineOf(match);
        }
        i = end;
    }
    if (!found) {
        SLIBErrSet(ERR_NOT_FOUND);
        return 0;
    }
    std::string added;
    for (size_t k = 0; k < keys.size(); ++k)
        if (!seen[k] && keys[k].value) added += lineOf(k);
    out.insert(firstHeaderEnd, added);

    slib::RewriteSet rw;
    FILE *fp = rw.Open(path, in.Stat());
    if (!fp) return -1;
    if (!slib::WriteAll(fp, out)) return slib::Fail(ERR_WRITE_FAILED);
    return rw.Commit() ? 1 : -1;
}

}  // namespace

int SetGlobalKeys(const char *path, const std::vector<GlobalKey> &keys) {
    if (!path) return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        return Change(path, keys);
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

}  // namespace qsmb
