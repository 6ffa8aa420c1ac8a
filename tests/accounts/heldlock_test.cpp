// Programs the library runs while it holds a named lock: one that hangs
// never keeps the lock from the other processes for good.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "source_scan.h"
#include "qavo_apple.h"
#include "qavo_netservice.h"
#include "qavo_printer.h"
#include "qavo_service.h"
#include "qavo_usbmount.h"
#include "qavo_usbvol.h"
#include "services_support.h"
#include "slib_errcode.h"
#include "slib_lock.h"

namespace {

constexpr const char *kFifo = "/tmp/hang.fifo";
constexpr const char *kWaiting = "/tmp/hang.waiting";

// The program at path replaced, for the scope, by one that marks that it
// runs and then waits at a FIFO until Let(), which nothing else does.
class Hang {
  public:
    explicit Hang(std::string path) : path_(std::move(path)) {
        had_ = qtest::FileExists(path_);
        if (had_) keep_ = qtest::ReadFile(path_);
        qtest::RemoveFile(kFifo);
        qtest::RemoveFile(kWaiting);
        EXPECT_EQ(mkfifo(kFifo, 0600), 0);
        // A new file: the program may still run (a daemon started earlier).
        qtest::RemoveFile(path_);
        qtest::WriteFile(
            path_, std::string("#!/bin/bash\n: > ") + kWaiting + "\nread -r _ < " + kFifo + "\n",
            0755);
    }
    ~Hang() {
        Let();
        qtest::RemoveFile(path_);
        if (had_) qtest::WriteFile(path_, keep_, 0755);
        qtest::RemoveFile(kFifo);
        qtest::RemoveFile(kWaiting);
    }
    bool Reached() const {
        return qtest::WaitUntil([] { return qtest::FileExists(kWaiting); },
                                std::chrono::seconds(30));
    }
    // Lets a program that still waits go; one that was killed has no
    // reader at the FIFO.
    void Let() {
        const int fd = open(kFifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        (void)!write(fd, "go\n", 3);
        close(fd);
    }

  private:
    std::string path_, keep_;
    bool had_ = false;
};

// Time passes as it does on the appliance again (see qtest::FastTime).
void RealTime() {
    const std::string conf = "/sim/kernel.conf";
    if (!qtest::FileExists(conf)) return;
    std::string kept, text = qtest::ReadFile(conf);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        if (line != "time fast") kept += line + "\n";
        at = nl + 1;
    }
    qtest::WriteFile(conf, kept);
}

// A place that runs a program under a lock: what it needs, the program made
// to hang, the call, and a lock it holds that others read under.
struct Place {
    const char *name;
    std::function<void()> setup;
    const char *program;
    std::function<int()> call;
    uint32_t lock;
};

// While the program hangs, another process asks for the lock as a reader.
// It gets it: at once when the holder keeps it shared or not at all, or
// once the holder has given the program up at its bound (the time the
// holder waits passes at once here) and failed.
TEST(HeldLock, AHangingProgramNeverKeepsTheLock) {
    ASSERT_EQ(SLIBFileLockInit(), 0);
    const Place places[] = {
        {"smbd -D under the service switch", [] { svctest::SetKey("runsamba", "yes"); },
         "/usr/qavo/sbin/smbd", [] { return QAVONetService(NETSERV_SMB, NETSERV_START); },
         SLIB_LOCK_QAVOINFO},
        {"nmbd -D under the service switch", [] { svctest::SetKey("runsamba", "yes"); },
         "/usr/qavo/sbin/nmbd", [] { return QAVONetService(NETSERV_SMB, NETSERV_START); },
         SLIB_LOCK_SMB},
        {"a start script under the service switch", [] { svctest::SetKey("runftpd", "yes"); },
         "/usr/qavo/etc/rc.d/S99ftpd.sh", [] { return QAVONetService(NETSERV_FTP, NETSERV_START); },
         SLIB_LOCK_APPLE},
        {"afpd under the AppleTalk setting",
         [] {
             qtest::WriteFile(SZF_QAVO_AFPD_CONF, "nas -tcp -ddp -uamlist x.so -nouservol\n");
             svctest::SetKey("AppleTalk", "lo");
         },
         "/usr/qavo/sbin/afpd", [] { return QAVOAppleTalkSet("lo", "Lab"); }, SLIB_LOCK_APPLE},
        {"the camera probe under the batch mount",
         [] { qtest::WriteFile(SZF_USBINFOALL, "usbcam0=\"/proc/bus/usb/003/003\"\n"); },
         "/usr/qavo/bin/qavousbcam", [] { return QAVOUSBBatchMount(); }, SLIB_LOCK_USBIDMAP},
        {"the driver cache's shell command under the printer switch", [] {},
         "/usr/qavo/bin/QAVOClearTdb", [] { return QAVOPrinterEnableExt(1, nullptr, nullptr); },
         SLIB_LOCK_USBIDMAP},
    };
    for (const Place &p : places) {
        SCOPED_TRACE(p.name);
        p.setup();
        Hang hang(p.program);
        const pid_t holder = fork();
        if (holder == 0) _exit(p.call() & 0xff);
        ASSERT_GT(holder, 0);
        EXPECT_TRUE(hang.Reached());
        qtest::FastTime();
        const bool got = qtest::WaitUntil(
            [&] {
                if (ErrSLIBFileLock(p.lock | SLIB_LOCK_SH, 0) != 0) return false;
                SLIBErrSLIBFileUnlock(p.lock);
                return true;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(got);
        hang.Let();
        int status = 0;
        EXPECT_EQ(waitpid(holder, &status, 0), holder);
        RealTime();
    }
}

// Another process holds the rc lock, as a service switch does over its key
// and its script, or a move over its copy, until the scope ends.
class RcHeldElsewhere {
  public:
    RcHeldElsewhere() {
        EXPECT_EQ(pipe2(ready_, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(done_, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            const char held = ErrSLIBFileLock(SLIB_LOCK_RC | SLIB_LOCK_EX, 0) == 0 ? 'y' : 'n';
            (void)!write(ready_[1], &held, 1);
            char c;
            (void)!read(done_[0], &c, 1);
            _exit(0);
        }
        char held = 0;
        EXPECT_EQ(read(ready_[0], &held, 1), 1);
        EXPECT_EQ(held, 'y');
    }
    ~RcHeldElsewhere() {
        (void)!write(done_[1], "x", 1);
        waitpid(pid_, nullptr, 0);
        for (int fd : {ready_[0], ready_[1], done_[0], done_[1]})
            close(fd);
    }

  private:
    pid_t pid_ = -1;
    int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
};

std::string LinkOf(const char *path) {
    char buf[256];
    const ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A service's link and the network-service switch change nothing while a
// switch or move of a service holds the rc lock: they wait for it, and fail
// busy at their time-out (which passes at once here).
TEST(HeldLock, LinksAndTheServiceSwitchWaitForTheRcLock) {
    ASSERT_EQ(QAVOServiceLinkSet(SERVICE_WEB, "web", 1), 0);
    const std::string link = "/var/services/web";
    const std::string before = LinkOf(link.c_str());
    ASSERT_FALSE(before.empty());
    svctest::SetKey("runftpd", "yes");
    {
        RcHeldElsewhere rc;
        qtest::FastTime();
        qtest::ClearCalls();
        EXPECT_EQ(QAVOServiceLinkSet(SERVICE_WEB, "web", 2), -1);
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_LOCK_FAILED));
        EXPECT_EQ(QAVOServiceLinkRemove(SERVICE_WEB), -1);
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_LOCK_FAILED));
        EXPECT_EQ(LinkOf(link.c_str()), before);
        EXPECT_EQ(QAVONetService(NETSERV_FTP, NETSERV_START), -1);
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_LOCK_FAILED));
        EXPECT_TRUE(svctest::ServiceCalls().empty());
        RealTime();
    }
    EXPECT_EQ(QAVOServiceLinkSet(SERVICE_WEB, "web", 2), 0);
    EXPECT_NE(LinkOf(link.c_str()), before);
    EXPECT_EQ(QAVOServiceLinkRemove(SERVICE_WEB), 0);
}

}  // namespace

// The runner bounds every program it waits for while a lock is held: every
// place that starts a program some other way, or asks the runner for no
// bound at all (a time-out below 0), is named here with why no lock is kept
// waiting on it.
TEST(HeldLock, EveryProgramStartsThroughTheBoundedRunner) {
    const std::map<std::string, std::string> rows = {
        {"lib/slib_proc.cpp:RunAndWait", "the runner: bounded while a lock is held"},
        {"lib/slib_proc.cpp:ShellWithin", "the shell of SLIBSysSystem, bounded as the runner"},
        {"lib/slib_proc.cpp:SLIBProcExecBackground", "started in the background, not waited for"},
        {"sdk/system/qavo_smtp.cpp:Detach",
         "the delivery runs in a grandchild; the child between ends at once"},
    };
    const std::regex start(R"(\b(fork|vfork|system|popen|posix_spawnp?|exec[lv]p?e?|clone)\s*\()");
    // The time-out argument below 0 (the fifth, third and second).
    const std::regex unbounded(
        R"(\b(SLIBProcExecWaitIO\((?:[^,]*,){4}|SLIBProcExecWaitOutput\((?:[^,]*,){2}|)"
        R"(RunCommand\([^,]*,)\s*-\d+\s*[,)])");
    std::set<std::string> found;
    const std::vector<qtest::Source> sources = qtest::ProductSources();
    ASSERT_FALSE(sources.empty());
    for (const qtest::Source &source : sources) {
        const std::string &file = source.file;
        const std::vector<std::string> &lines = source.lines;
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string &l = lines[k];
            if (qtest::IsCommentLine(l)) continue;
            const std::string bare = qtest::WithoutTexts(l);
            // The look-ups run only on lines that name a candidate at all.
            const auto names = [&](std::initializer_list<const char *> words) {
                for (const char *w : words)
                    if (bare.find(w) != std::string::npos) return true;
                return false;
            };
            const bool starts = names({"fork", "system", "popen", "spawn", "exec", "clone"}) &&
                                std::regex_search(bare, start);
            const bool runs =
                names({"SLIBProcExecWait", "RunCommand"}) && std::regex_search(bare, unbounded);
            if (starts || runs) found.insert(file + ":" + qtest::Enclosing(lines, k));
        }
    }
    for (const std::string &place : found) {
        EXPECT_TRUE(rows.count(place))
            << place << " starts a program outside the runner's bound: run it through the "
            << "runner, or give it a row with why no lock waits on it";
    }
    for (const auto &[place, why] : rows)
        EXPECT_TRUE(found.count(place)) << place << " (" << why << ") starts no program now";
}
