// Changing keys of smb.conf's [global] section in place. Internal to the
// library.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qsmb {

// One key of [global]: set to value, or removed when there is none.
struct GlobalKey {
    std::string key;
    std::optional<std::string> value;
};

// Sets and removes keys of [global] of the smb.conf at path, under the
// caller's smb lock, and changes nothing else: every other line stays as it
// was, where it was (comments, include lines, values continued onto further
// lines with a trailing backslash). Keys compare as the SMB server compares
// parameter names, without regard to case or blanks. Each line of a key is
// written "\t<key>=<value>" (a value continued over several lines is one
// line then), and a key [global] lacks goes right below its header, before
// any include line can open another section. A value with a line break or
// a trailing backslash is refused (0x0D00). 1 done; 0 no [global] (0x2000,
// the file unchanged); -1 (0x0900 / 0x0A00 the file cannot be read, the
// rewriter's code, 0x0200).
int SetGlobalKeys(const char *path, const std::vector<GlobalKey> &keys);

}  // namespace qsmb
