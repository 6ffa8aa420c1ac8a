// Failing a program the library starts, and checking what the call that
// started it does with the failure: one table runner for every area's cases.
// A row names the call's place (file:function, as the table of program
// starts in tests/storage/program_starts_test.cpp has it), the program
// failed, how to arrange, fail and call, the result that tells the failure,
// the state the failure must leave as it was, and the programs the call may
// still run after it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "appliance.h"
#include "slib_errcode.h"

namespace qtest {

enum class Way { kExit1, kKilled, kCut };

inline const char *WayName(Way w) {
    return w == Way::kExit1 ? "exit 1" : w == Way::kKilled ? "killed" : "killed half-way";
}

// Fails the next call of a storage program (sim/qavo-storage) whose
// arguments hold mode ("" for any).
inline void FailStorage(const std::string &name, const std::string &mode, Way w) {
    WriteFile("/sim/standin/" + name + "." + mode + ".once", w == Way::kExit1    ? "1\n"
                                                             : w == Way::kKilled ? "kill\n"
                                                                                 : "cut\n");
}

inline void ClearStorage(const std::string &name, const std::string &mode) {
    RemoveFile("/sim/standin/" + name + "." + mode + ".once");
}

// Fails every call of a recording stand-in (sim/standin) until cleared: a
// cut one prints a part of its output (part) and dies by SIGKILL.
inline void FailStandin(const std::string &name, Way w, const std::string &part = "part") {
    const std::string base = "/sim/standin/" + name;
    if (w == Way::kExit1) WriteFile(base + ".status", "1\n");
    if (w == Way::kCut) WriteFile(base + ".out", part);
    if (w != Way::kExit1) WriteFile(base + ".signal", "KILL\n");
}

inline void ClearStandin(const std::string &name) {
    for (const char *end : {".status", ".out", ".signal"})
        RemoveFile("/sim/standin/" + name + end);
}

// The recorded calls of a program, by its base name: its arguments.
inline std::vector<std::vector<std::string>> CallsOfProgram(const std::string &program) {
    std::vector<std::vector<std::string>> out;
    for (const auto &c : Calls())
        if (c[0].substr(c[0].rfind('/') + 1) == program) out.emplace_back(c.begin() + 1, c.end());
    return out;
}

// The programs called after the first call of program whose arguments hold
// mode (any call when mode is empty), by base name and first argument.
inline std::vector<std::string> CalledAfter(const std::string &program, const std::string &mode) {
    std::vector<std::string> after;
    bool seen = false;
    for (const auto &c : Calls()) {
        const std::string name = c[0].substr(c[0].rfind('/') + 1);
        if (seen) after.push_back(name + (c.size() > 1 ? " " + c[1] : ""));
        if (!seen && name == program &&
            (mode.empty() || std::find(c.begin() + 1, c.end(), mode) != c.end()))
            seen = true;
    }
    return after;
}

struct FailedProgramRow {
    const char *caller;   // file:function, its row in the table of program starts
    const char *program;  // the program failed, by base name
    const char *mode;     // its first call holding this argument ("": any)
    std::function<void()> arrange;
    std::function<void(Way)> fail;
    std::function<int()> call;
    int failed;                             // the result that tells the failure
    std::function<std::string()> state;     // what a failure must leave as it was
    std::vector<std::string> allowedAfter;  // programs the call may run after it
    std::function<void()> clear;
    // The ways the program's stand-in can fail (a program whose output is
    // not read has no cut of its own: there a cut is a kill once it acted).
    std::vector<Way> ways = {Way::kExit1, Way::kKilled, Way::kCut};
};

// Each row's program fails each way: the call says it failed, the program
// ran, nothing ran after it but what the row allows, and what the row
// guards is as it was. A row is arranged once for the rows of its caller
// that follow one another.
inline void DriveFailures(const std::vector<FailedProgramRow> &rows) {
    std::string arranged;
    for (const FailedProgramRow &row : rows) {
        SCOPED_TRACE(std::string(row.caller) + " with " + row.program);
        if (arranged != row.caller) row.arrange();
        arranged = row.caller;
        for (Way w : row.ways) {
            SCOPED_TRACE(WayName(w));
            const std::string before = row.state();
            ClearCalls();
            row.fail(w);
            SLIBErrSet(0);
            EXPECT_EQ(row.call(), row.failed);
            row.clear();
            EXPECT_FALSE(CallsOfProgram(row.program).empty()) << "the program was not run";
            for (const std::string &p : CalledAfter(row.program, row.mode))
                EXPECT_TRUE(std::find(row.allowedAfter.begin(), row.allowedAfter.end(), p) !=
                            row.allowedAfter.end())
                    << p << " ran after the failure";
            EXPECT_EQ(row.state(), before);
        }
    }
}

}  // namespace qtest
