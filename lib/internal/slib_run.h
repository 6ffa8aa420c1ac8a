// Running a program and reading what it printed, as one answer. Internal to
// the library.
#pragma once

#include <string>

namespace slib {

// What a program printed and how it ended, handed over together: a caller
// that reads the output has the status beside it. Ok() only for a program
// that exited with 0 and whose output was read whole; anything else (a
// non-zero status, a program that could not run, died by a signal or was
// killed at its time-out, an output that could not be read back) is an
// answer nobody can tell anything from.
struct CommandOutput {
    // The exit status (0 to 255), or -1: not run, killed, timed out, or the
    // output could not be read back whole.
    int status = -1;
    std::string text;
    bool Ok() const { return status == 0; }
};

// Which of the program's streams the output holds.
enum class OutStreams { kOut, kErr, kBoth };

// Runs argv[0] with the argument vector argv (ending with NULL), without a
// shell, input (NULL: none) on its standard input, and collects the chosen
// streams through an unnamed file of this call alone. Waits at most timeout
// seconds (0: until it ends, or at most kHeldLockCommandTimeout while a lock
// is held, see slib_proc.h; below 0: until it ends). Never throws: out of memory gives
// status -1 with 0x0200. A status of -1 sets the SDK error code.
CommandOutput RunCommand(const char *const *argv, int timeout = 0, const char *input = nullptr,
                         OutStreams which = OutStreams::kOut);

}  // namespace slib
