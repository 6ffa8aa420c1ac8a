// Helpers shared by the service switch, the built-in services and the
// download-manager settings. Internal to the library.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_proc.h"
#include "slib_run.h"
#include "slib_util.h"

namespace qsvc {

// The AppleTalk and AFP settings' name in the log.
inline constexpr const char *kAppleSource = "sdk/qavoatnet";

enum class PidSignal {
    kSent,        // the daemon got the signal
    kNotRunning,  // no daemon to signal: no or damaged pid file, or a stale one
    kFailed       // the daemon runs but kill(2) refused
};

// The result of a writer after its locks are released: an unlock failure
// turns it into -1 (0x0500).
inline int Finish(slib::ScopedLock &locks, int result) {
    if (!locks.Release()) {
        SLIBErrSet(ERR_UNLOCK_FAILED);
        return -1;
    }
    return result;
}

// Where the services' start scripts are.
inline constexpr const char *kRcDir = "/usr/qavo/etc/rc.d/";

// Runs path with one word (nullptr: none) within
// slib::kHeldLockCommandTimeout, also when no lock is held;
// its exit status (255 when it cannot be run) or -1 (0x2A00, also at the
// time-out).
inline int RunBounded(const char *path, const char *word) {
    const char *argv[] = {path, word, nullptr};
    return SLIBProcExecWaitIO(argv, nullptr, -1, -1, slib::kHeldLockCommandTimeout);
}

// Waits until no earlier run of the start script path is left: a run whose
// caller was killed goes on in its own session after the caller's locks
// have gone, and would finish after the switch made since. One still there
// after slib::kHeldLockCommandTimeout (the longest its own caller would
// have let it run) is stopped. False (0x0A00) when the processes cannot be
// listed, also on a second try: nothing is run then.
inline bool EndEarlierRuns(const std::string &path) {
    constexpr int kMax = 64;
    int pids[kMax];
    int n = SLIBProcGetPidsByName(path.c_str(), pids, kMax);
    if (n < 0) n = SLIBProcGetPidsByName(path.c_str(), pids, kMax);
    if (n < 0) {
        SLIBLog(LOG_ERR, "%s: cannot look for earlier runs", path.c_str());
        SLIBErrSet(ERR_READ_FAILED);
        return false;
    }
    for (int i = 0; i < std::min(n, kMax); ++i) {
        if (!slib::MaySignal(pids[i])) continue;
        SLIBLog(LOG_WARNING, "%s: an earlier run (%d) still goes on; waiting for it", path.c_str(),
                pids[i]);
        if (slib::WaitStopped(pids[i], slib::kHeldLockCommandTimeout * 1000)) continue;
        SLIBLog(LOG_ERR, "%s: stopping the earlier run (%d)", path.c_str(), pids[i]);
        // What it started meanwhile is the next run's to stop or keep.
        slib::Signal(pids[i], SIGKILL);
        slib::WaitStopped(pids[i], 5000);
    }
    return true;
}

// Runs a start script of kRcDir with one word, logged as source(line),
// within slib::kHeldLockCommandTimeout, once an earlier run of it has ended
// (EndEarlierRuns); its exit status (255 when it cannot be run) or -1.
inline int RunRcScript(const char *source, int line, const char *script, const char *word) {
    const std::string path = std::string(kRcDir) + script;
    if (!EndEarlierRuns(path)) return -1;
    SLIBLog(LOG_INFO, "%s(%d): %s %s", source, line, path.c_str(), word);
    return RunBounded(path.c_str(), word);
}

// Signals the daemon a pid file names (see slib::SignallablePid).
inline PidSignal SignalPidFile(const char *path, int sig) {
    const int pid = slib::SignallablePid(path);
    if (pid == 0) return PidSignal::kNotRunning;
    if (slib::Signal(pid, sig) == 0) return PidSignal::kSent;
    return errno == ESRCH ? PidSignal::kNotRunning : PidSignal::kFailed;
}

// True when a key of "/etc/qavoinfo.conf" reads "yes" without regard to
// case, read under the qavoinfo lock held shared; false also when the lock
// cannot be taken within 10 s.
inline bool QavoinfoKeyIsYes(const char *key) {
    if (ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_SH, 10) != 0) return false;
    char value[20];
    const bool yes = SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, key, value, sizeof(value), 0) > 0 &&
                     strcasecmp(value, "yes") == 0;
    SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    return yes;
}

}  // namespace qsvc

namespace qsvc {

// Runs a program without a shell and collects what it prints (the library's
// runner). Waits at most timeout seconds (0: until it ends). The exit
// status, or -1 when it could not run, died, was killed at the time-out or
// its output could not be read back.
inline int CaptureOutput(const char *const *argv, int timeout, std::string &out) {
    slib::CommandOutput r = slib::RunCommand(argv, timeout);
    out = std::move(r.text);
    return r.status;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.emplace_back(text, at, nl - at);
        at = nl + 1;
    }
    return lines;
}

}  // namespace qsvc
