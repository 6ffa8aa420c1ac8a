// Failing a program the library starts, and checking what the call that
// started it does with the failure: one table runner for every area's cases.
// A row names the call's place (file:function, as the table of program
// starts in tests/storage/program_starts_test.cpp has it), the program
// failed, how to arrange, fail and call, the result that tells the failure,
// the state the failure must leave as it was, and the programs the call may
// still run after it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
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

// The wrapper (sim/failing-program) laid over a program of the root to fail
// its calls: the program itself is bound at /sim/orig/NAME, and the wrapper
// records every call and hands it on but for the one a test fails.
inline constexpr const char *kFailingProgram = "/sim/bin/failing-program";

inline std::string BaseName(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

// Lays the wrapper over the program at path (over the file a link ends at).
// A program that records its calls itself (a stand-in) keeps doing so.
inline bool LayFailing(const std::string &path) {
    const std::string orig = "/sim/orig/" + BaseName(path);
    const std::string program = ReadFile(path);
    // Laid twice, the wrapper would hand each call on to itself.
    if (program == ReadFile(kFailingProgram) || FileExists(orig)) {
        ADD_FAILURE() << "the failing wrapper lies over " << path << " already";
        return false;
    }
    mkdir("/sim/orig", 0755);
    if (FileExists(orig + ".records")) RemoveFile(orig + ".records");
    // A program that records its calls itself is marked; a shell script
    // among them is read into the wrapper's shell, which keeps the name it
    // was called by.
    if (program.find("/sim/calls.log") != std::string::npos)
        WriteFile(orig + ".records", program.starts_with("#!/bin/bash\n") ? "bash" : "program");
    WriteFile(orig, "", 0755);
    if (mount(path.c_str(), orig.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "cannot bind " << path << " at " << orig << ": " << strerror(errno);
        return false;
    }
    if (mount(kFailingProgram, path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "cannot lay the failing wrapper over " << path << ": " << strerror(errno);
        umount2(orig.c_str(), MNT_DETACH);
        return false;
    }
    return true;
}

// Fails the first call of the wrapped program at path whose arguments hold
// mode (any call for ""), as how says: "N" exits N, "kill" dies before the
// program runs, "cut" dies after half its output, "done N" / "done kill"
// after it ran whole, "partial" after it removed the first entry of the
// folder its last argument names; "every HOW" fails each such call.
// The file that tells the wrapper how to fail a call of path holding mode
// (a slash of mode is written "%").
inline std::string FailFile(const std::string &path, std::string mode) {
    std::replace(mode.begin(), mode.end(), '/', '%');
    return "/sim/standin/" + BaseName(path) + "." + mode + ".fail";
}

inline void FailCall(const std::string &path, const std::string &mode, const std::string &how) {
    const std::string fail = FailFile(path, mode);
    RemoveFile(fail + ".taken");
    WriteFile(fail, how);
}

// The way of a row as the wrapper's words: exit 1 or killed before the
// program runs, or cut after half its output.
inline std::string WrapperWay(Way w) {
    return w == Way::kExit1 ? "1" : w == Way::kKilled ? "kill" : "cut";
}

inline void FailCall(const std::string &path, const std::string &mode, Way w) {
    FailCall(path, mode, WrapperWay(w));
}

inline void ClearFailCall(const std::string &path, const std::string &mode) {
    const std::string fail = FailFile(path, mode);
    RemoveFile(fail);
    RemoveFile(fail + ".taken");
}

// Takes the wrapper away from path, and every failure asked of it.
inline void LiftFailing(const std::string &path) {
    const std::string name = BaseName(path);
    const std::string orig = "/sim/orig/" + name;
    EXPECT_EQ(umount2(path.c_str(), MNT_DETACH), 0) << path << ": " << strerror(errno);
    if (umount2(orig.c_str(), MNT_DETACH) == 0) RemoveFile(orig);
    RemoveFile(orig + ".records");
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/sim/standin", ec)) {
        const std::string f = e.path().filename();
        const bool fail = f.ends_with(".fail") || f.ends_with(".fail.taken");
        if (fail && f.starts_with(name + ".")) RemoveFile(e.path());
    }
}

// The wrapper over path while it lives: lifted at the end of its scope, also
// after a failed assertion.
class FailingOver {
  public:
    explicit FailingOver(std::string path) : path_(std::move(path)), laid_(LayFailing(path_)) {}
    ~FailingOver() {
        if (laid_) LiftFailing(path_);
    }
    FailingOver(const FailingOver &) = delete;
    FailingOver &operator=(const FailingOver &) = delete;
    bool laid() const { return laid_; }

  private:
    std::string path_;
    bool laid_;
};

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

// A row failing the program at path through the wrapper on its first call
// holding mode: laid for each way and lifted after it. how turns a way into
// the wrapper's words (a program failed after it acted, a removal cut
// half-way).
inline FailedProgramRow Failing(const char *caller, const char *path, const char *mode,
                                std::function<void()> arrange, std::function<int()> call,
                                int failed, std::function<std::string()> state,
                                std::vector<std::string> allowedAfter, std::vector<Way> ways,
                                std::function<std::string(Way)> how = WrapperWay) {
    const std::string p = path, m = mode;
    return FailedProgramRow{caller,
                            strrchr(path, '/') + 1,
                            mode,
                            std::move(arrange),
                            [p, m, how](Way w) {
                                if (LayFailing(p)) FailCall(p, m, how(w));
                            },
                            std::move(call),
                            failed,
                            std::move(state),
                            std::move(allowedAfter),
                            [p] { LiftFailing(p); },
                            std::move(ways)};
}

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
