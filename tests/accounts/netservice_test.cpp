/*
 * Exercises the service switch QAVONetService and the calls around it. The checks cover which
 * start or stop scripts and daemons each mask bit runs and in what order, the result bitmask of
 * what actually succeeded, and reloads that signal daemons through their pid files. They also
 * cover lock handling, run-key parsing, the event ids that the all-services start and stop record,
 * and SDKIProcKillAll. The tests share state through run keys written with SetKey, the call list
 * read by ServiceCalls and emptied by qtest::ClearCalls, and the signals each daemon records.
 * Started and SpawnNamed fork children that each test must kill and reap itself.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_netservice.h"
#include "qavo_windomain.h"
#include "services_support.h"
#include "slib_errcode.h"
#include "slib_lock.h"

namespace {

using svctest::RunningPid;
using svctest::ServiceCalls;
using svctest::SetKey;
using svctest::SignalsOf;
using Strings = std::vector<std::string>;

// Every service enabled that the switch asks about.
void EnableAll() {
    // Each key is one the switch reads before acting on its row, and "yes" enables that row;
    // RunKeysAndFtpSwitch shows the value is matched without regard to case.
    for (const char *key : {"runsamba", "runftpd", "runnetbkp", "runmysql", "runmediaservice",
                            "runweb", "runphoto", "download_enabled"}) {
        SetKey(key, "yes");
    }
}

bool Exists(const std::string &path) {
    return qtest::FileExists(path);
}

TEST(NetService, AllBitsStartAndStopRunEveryServiceOnceInOrder) {
    EnableAll();
    // With every run key on, each row acts, and the expected list shows the databases (pgsql, then
    // mysql) started before the download, index, media and iTunes scripts that come after them.
    const int started = QAVONetService(NETSERV_ALL, NETSERV_START);
    EXPECT_EQ(ServiceCalls(),
              (Strings{"S81atalk.sh start", "smbd -D", "nmbd -D", "S99ftpd.sh start",
                       "S20pgsql.sh start", "S21mysql.sh start", "S25download.sh start",
                       "S66qavoindexd.sh start", "S86qavodms.sh start", "S99iTunes.sh start",
                       "S84rsyncd.sh start", "S85qavonetbkpd.sh start", "S97apache-user.sh start",
                       "S55lpd.sh start", "S04crond.sh start", "S77qavomkthumbd.sh start"}));
    EXPECT_EQ(started, 0xFBFD);  // every result bit
    for (const char *name : {"smbd", "nmbd", "afpd", "papd", "ftpd", "httpd-user", "scheduler"})
        EXPECT_NE(RunningPid(name), 0) << name;

    // Emptying the call list here leaves only the stop's calls for the next comparison.
    qtest::ClearCalls();
    const int stopped = QAVONetService(NETSERV_ALL, NETSERV_STOP);
    // No smbd, nmbd or ftpd entry appears in the stop list because those daemons are ended by
    // signal rather than by a recorded script.
    EXPECT_EQ(ServiceCalls(),
              (Strings{"S81atalk.sh stop", "S99iTunes.sh stop", "S86qavodms.sh stop",
                       "S66qavoindexd.sh stop", "S25download.sh stop", "S20pgsql.sh stop",
                       "S21mysql.sh stop", "S84rsyncd.sh stop", "S85qavonetbkpd.sh stop",
                       "S97apache-user.sh stop", "S55lpd.sh stop", "S04crond.sh stop",
                       "S77qavomkthumbd.sh stop"}));
    EXPECT_EQ(stopped, 0xFBFD);
    // Each daemon must be gone after the stop, checked by its full path under /usr/qavo/sbin.
    for (const char *name : {"smbd", "nmbd", "afpd", "ftpd", "httpd-user", "scheduler"})
        EXPECT_FALSE(BlSLIBProcExist((std::string("/usr/qavo/sbin/") + name).c_str())) << name;
    // smbd and ftpd get SIGKILL at once: nothing they could record.
    EXPECT_TRUE(SignalsOf("smbd").empty());
    EXPECT_TRUE(SignalsOf("ftpd").empty());
}

// With the three rows disabled, every action must run nothing and answer 0, yet the SMB row still
// removes the cached validshare file.
TEST(NetService, DisabledServicesStartNothingAndSmbStillResetsTheShareCache) {
    SetKey("runsamba", "no");
    SetKey("runftpd", "no");
    SetKey("runnetbkp", "no");
    for (int action : {NETSERV_START, NETSERV_RESTART, NETSERV_RELOAD}) {
        // The directory and both files are recreated on each pass because the previous pass
        // removed the validshare file; mkdir failing with EEXIST after the first pass does no
        // harm.
        mkdir("/tmp/webfm", 0755);
        qtest::WriteFile("/tmp/webfm/admin.webfm.domain.validshare", "x");
        qtest::WriteFile("/tmp/webfm/admin.webfm.other", "x");
        qtest::ClearCalls();
        EXPECT_EQ(QAVONetService(NETSERV_SMB | NETSERV_FTP | NETSERV_NETBKP, action), 0) << action;
        EXPECT_TRUE(ServiceCalls().empty()) << action;
        // Only the entry named with domain.validshare is removed, and the other webfm entry beside
        // it survives.
        EXPECT_FALSE(Exists("/tmp/webfm/admin.webfm.domain.validshare")) << action;
        EXPECT_TRUE(Exists("/tmp/webfm/admin.webfm.other")) << action;
    }
}

TEST(NetService, ReloadOfPrinterCronAndThumbnailsRunsNothing) {
    for (uint32_t bit : {NETSERV_LPD, NETSERV_CROND, NETSERV_THUMB}) {
        // A reload of these three rows answers 0 with no bit set.
        EXPECT_EQ(QAVONetService(bit, NETSERV_RELOAD), 0) << bit;
    }
    // An action outside 1-4 matches nothing either.
    EXPECT_EQ(QAVONetService(NETSERV_ALL & ~NETSERV_SMB, 7), 0);
    // The call list was not cleared between the four calls above, so an empty list proves that
    // none of them ran anything.
    EXPECT_TRUE(ServiceCalls().empty());
}

TEST(NetService, PrinterCronAndThumbnailRowsStopStartAndRestart) {
    struct Case {
        uint32_t bit;
        const char *script;
        int done;
    } cases[] = {{NETSERV_LPD, "S55lpd.sh", NETSERV_DONE_LPD},
                 {NETSERV_CROND, "S04crond.sh", NETSERV_DONE_CROND},
                 {NETSERV_THUMB, "S77qavomkthumbd.sh", NETSERV_DONE_THUMB}};
    // Each case uses a different script, so the status of 3 set for one case never reaches the
    // next.
    for (const Case &c : cases) {
        qtest::ClearCalls();
        // A restart runs the script with stop and then start, and sets the row's bit when both
        // succeed.
        EXPECT_EQ(QAVONetService(c.bit, NETSERV_RESTART), c.done);
        // A script that fails did not do it, though it ran.
        qtest::SetStandinStatus(c.script, 3);
        EXPECT_EQ(QAVONetService(c.bit, NETSERV_STOP), 0);
        const std::string s = c.script;
        // Trace: the restart recorded "stop" and "start", then the failing stop added a third
        // "stop" while answering 0.
        EXPECT_EQ(ServiceCalls(), (Strings{s + " stop", s + " start", s + " stop"}));
    }
}

TEST(NetService, AfpCountsOnlyAStartScriptThatSucceeded) {
    struct Case {
        const char *what;
        int status;  // -1: the script is missing
        int action;
        int expected;
    } cases[] = {
        {"success", 0, NETSERV_START, NETSERV_DONE_AFP},
        {"failure", 1, NETSERV_START, 0},
        {"cannot run", 255, NETSERV_START, 0},
        {"missing", -1, NETSERV_START, 0},
        {"restart success", 0, NETSERV_RESTART, NETSERV_DONE_AFP},
        {"restart missing", -1, NETSERV_RESTART, 0},
        {"stop failure", 2, NETSERV_STOP, 0},
    };
    const std::string script = "/usr/qavo/etc/rc.d/S81atalk.sh";
    // The script body is read once so each case can write it back with mode 0755, undoing a
    // previous case that removed it.
    const std::string body = qtest::ReadFile(script);
    for (const Case &c : cases) {
        qtest::WriteFile(script, body, 0755);
        // A missing script gets status 0, so its absence alone is what makes the call fail.
        qtest::SetStandinStatus("S81atalk.sh", c.status < 0 ? 0 : c.status);
        if (c.status < 0) qtest::RemoveFile(script);
        // Only a successful start or restart returns NETSERV_DONE_AFP; a failing stop answers 0.
        EXPECT_EQ(QAVONetService(NETSERV_AFP, c.action), c.expected) << c.what;
    }
}

// A start counts only when it succeeded: a daemon or script that fails, or
// cannot run at all, started nothing. Each failure beside its control.
TEST(NetService, AStartThatFailedIsNotReportedAsStarted) {
    EnableAll();
    struct Case {
        const char *what;
        const char *program;  // the stand-in that fails
        int status;           // -1: it cannot be executed
        uint32_t mask;
        int bit;
    } cases[] = {
        {"smbd fails", "/usr/qavo/sbin/smbd", 1, NETSERV_SMB, NETSERV_DONE_SMB},
        {"smbd cannot run", "/usr/qavo/sbin/smbd", -1, NETSERV_SMB, NETSERV_DONE_SMB},
        {"nmbd fails", "/usr/qavo/sbin/nmbd", 1, NETSERV_SMB, NETSERV_DONE_SMB},
        {"ftp script fails", "/usr/qavo/etc/rc.d/S99ftpd.sh", 1, NETSERV_FTP, NETSERV_DONE_FTP},
        {"mysql script fails", "/usr/qavo/etc/rc.d/S21mysql.sh", 1, NETSERV_PACKAGES,
         NETSERV_DONE_MYSQL},
        {"user web script fails", "/usr/qavo/etc/rc.d/S97apache-user.sh", 1, NETSERV_USERWEB,
         NETSERV_DONE_USERWEB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The basename is the key SetStandinStatus takes, e.g. "/usr/qavo/etc/rc.d/S99ftpd.sh"
        // gives "S99ftpd.sh".
        const std::string name =
            std::string(c.program).substr(std::string(c.program).rfind('/') + 1);
        // Stopping first means the following start is a real start rather than one that finds the
        // service already up.
        ASSERT_GE(QAVONetService(c.mask, NETSERV_STOP), 0);
        if (c.status < 0)
            ASSERT_EQ(chmod(c.program, 0644), 0);
        else
            qtest::SetStandinStatus(name, c.status);
        const int failed = QAVONetService(c.mask, NETSERV_START);
        EXPECT_GE(failed, 0);
        // The failed service's bit must be clear; other bits of the same mask may still be set.
        EXPECT_EQ(failed & c.bit, 0);
        // Mode and status are restored before the control start, which must then set the bit.
        ASSERT_EQ(chmod(c.program, 0755), 0);
        qtest::SetStandinStatus(name, 0);
        ASSERT_GE(QAVONetService(c.mask, NETSERV_STOP), 0);
        EXPECT_EQ(QAVONetService(c.mask, NETSERV_START) & c.bit, c.bit);
    }
    // The domain join's switch answers the same.
    ASSERT_GE(QAVONetService(NETSERV_SMB, NETSERV_STOP), 0);
    qtest::SetStandinStatus("smbd", 1);
    // WINISmbServiceSet answers -1 when smbd fails to start and 1 once it starts.
    EXPECT_EQ(WINISmbServiceSet(1), -1);
    qtest::SetStandinStatus("smbd", 0);
    EXPECT_EQ(WINISmbServiceSet(1), 1);
    EXPECT_NE(RunningPid("smbd"), 0);
}

TEST(NetService, ReloadSignalsTheRunningDaemons) {
    SetKey("runsamba", "yes");
    SetKey("runftpd", "yes");
    SetKey("runafp", "yes");
    // The config has -tcp, so AFP has a transport and is reloaded.
    qtest::WriteFile("/usr/qavo/etc/afpd.conf",
                     "appliance -tcp -noddp -uamlist uams_guest.so -nouservol\n");
    for (const char *name : {"smbd", "ftpd", "atalkd", "afpd", "papd", "httpd-user"})
        ASSERT_EQ(svctest::StartDaemon(name), 0) << name;

    // ErrServiceHup reloads AFP, SMB and FTP only; the user web server needs its own reload
    // through the switch on the next line.
    EXPECT_EQ(ErrServiceHup(), NETSERV_DONE_AFP | NETSERV_DONE_SMB | NETSERV_DONE_FTP);
    EXPECT_EQ(QAVONetService(NETSERV_USERWEB, NETSERV_RELOAD), NETSERV_DONE_USERWEB);
    for (const char *name : {"smbd", "ftpd", "afpd", "papd", "httpd-user"})
        EXPECT_EQ(SignalsOf(name), Strings{"SIGHUP"}) << name;
    // atalkd is running yet gets no SIGHUP from either reload.
    EXPECT_TRUE(SignalsOf("atalkd").empty());

    // Mask bit 0x4 reloads FTP, 0x10 AFP; nothing else.
    EXPECT_EQ(ErrServiceHupByMask(0x4), NETSERV_DONE_FTP);
    EXPECT_EQ(ErrServiceHupByMask(0x10), NETSERV_DONE_AFP);
    // ftpd now holds two SIGHUPs and smbd still one, which shows that each mask reached only its
    // own service.
    EXPECT_EQ(SignalsOf("ftpd"), (Strings{"SIGHUP", "SIGHUP"}));
    EXPECT_EQ(SignalsOf("smbd"), Strings{"SIGHUP"});

    // With no AFP transport configured AFP is not reloaded.
    qtest::WriteFile("/usr/qavo/etc/afpd.conf",
                     "appliance -notcp -noddp -uamlist uams_guest.so -nouservol\n");
    EXPECT_EQ(ErrServiceHupByMask(0x10), 0);
    EXPECT_EQ(SignalsOf("afpd").size(), 2u);
}

// A pid file that names no daemon must not become a signal to every process
// (-1), the caller's group (0), init or the caller.
TEST(NetService, ReloadThroughADamagedPidFileSignalsNothing) {
    SetKey("runsamba", "yes");
    ASSERT_EQ(svctest::StartDaemon("smbd"), 0);
    ASSERT_EQ(svctest::StartDaemon("httpd-user"), 0);
    const std::string self = std::to_string(getpid());
    // Each content is one a reload might otherwise turn into kill(-1), kill(0), a signal to init
    // or to the test itself; an empty file and a number naming no running daemon are tried as
    // well.
    for (const std::string &content : {std::string("-1"), std::string("0"), std::string("1"), self,
                                       std::string(""), std::string("999999")}) {
        qtest::WriteFile("/var/run/smbd.pid", content + "\n");
        qtest::WriteFile("/var/run/httpd-user.pid", content + "\n");
        // Both reloads must answer 0, meaning neither DONE bit is set when the pid file is
        // unusable.
        EXPECT_EQ(QAVONetService(NETSERV_SMB | NETSERV_USERWEB, NETSERV_RELOAD), 0) << content;
    }
    EXPECT_TRUE(SignalsOf("smbd").empty());
    EXPECT_TRUE(SignalsOf("httpd-user").empty());
}

// A process started with argv, once it runs under that command line.
pid_t Started(const std::vector<std::string> &argv) {
    // The child's argv becomes its /proc cmdline, which the daemon stop routine might match
    // against.
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own lets the test kill the child and anything it spawned (such as
        // sh's sleep) with kill(-pid).
        setpgid(0, 0);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit rather than exit, so a failed exec does not run the test process's atexit handlers
        // in the child.
        _exit(127);
    }
    std::string want;
    for (const auto &a : argv)
        want += a + '\0';
    // The loop polls at most 500 times at 2 ms each, about one second, and returns the pid even if
    // the cmdline never matched.
    for (int i = 0; i < 500 && qtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline") != want;
         ++i)
        usleep(2000);
    return pid;
}

TEST(NetService, StoppingSmbAndFtpSparesProcessesThatOnlyMentionThem) {
    SetKey("runsamba", "yes");
    SetKey("runftpd", "yes");
    for (const char *name : {"smbd", "nmbd", "ftpd"})
        ASSERT_EQ(svctest::StartDaemon(name), 0);
    const int smbd = RunningPid("smbd"), ftpd = RunningPid("ftpd");
    qtest::WriteFile("/var/log/smbd.log", "");
    // Each bystander mentions smbd or ftpd in its arguments without being the daemon, so a stop
    // that matched by substring would kill it.
    const std::vector<pid_t> bystanders = {
        Started({"tail", "-f", "/var/log/smbd.log"}),
        Started({"/bin/sh", "-c", "sleep 60; :", "smbd"}),
        Started({"/bin/sh", "-c", "sleep 60; : ftpd"}),
    };
    // The rotator's name begins with ftpd, testing that a name prefix is not taken as the daemon.
    const pid_t rotator = svctest::SleepingAs("ftpd-log-rotator");
    EXPECT_EQ(QAVONetService(NETSERV_SMB | NETSERV_FTP, NETSERV_STOP),
              NETSERV_DONE_SMB | NETSERV_DONE_FTP);
    EXPECT_FALSE(svctest::ProcessRuns(smbd));
    EXPECT_FALSE(svctest::ProcessRuns(ftpd));
    for (pid_t p : bystanders)
        EXPECT_EQ(waitpid(p, nullptr, WNOHANG), 0) << p;
    EXPECT_EQ(waitpid(rotator, nullptr, WNOHANG), 0);
    for (pid_t p : bystanders) {
        // Killing the negative pid ends the whole group, including sh's sleep child.
        kill(-p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    kill(rotator, SIGKILL);
    waitpid(rotator, nullptr, 0);
}

// A stale pid file naming another process: that process gets no signal.
TEST(NetService, ReloadThroughAStalePidFileSignalsNoOtherProcess) {
    SetKey("runsamba", "yes");
    ASSERT_EQ(svctest::StartDaemon("smbd"), 0);
    ASSERT_EQ(svctest::StartDaemon("nmbd"), 0);
    const pid_t other = Started({"/bin/sleep", "60"});
    // The pid file names a process that is not smbd: first an unrelated sleep, then nmbd, which is
    // a real daemon of the same service.
    for (const int pid : {static_cast<int>(other), RunningPid("nmbd")}) {
        qtest::WriteFile("/var/run/smbd.pid", std::to_string(pid) + "\n");
        // The answer is ignored; only the absence of signals is checked.
        QAVONetService(NETSERV_SMB, NETSERV_RELOAD);
    }
    EXPECT_TRUE(SignalsOf("smbd").empty());
    EXPECT_TRUE(SignalsOf("nmbd").empty());
    // The 100 ms pause gives a misdelivered signal time to end the sleep before the WNOHANG check.
    usleep(100000);
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the process got a signal";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(NetService, RestartReplacesTheSmbAndFtpDaemons) {
    SetKey("runsamba", "yes");
    SetKey("runftpd", "yes");
    for (const char *name : {"smbd", "nmbd", "ftpd"})
        ASSERT_EQ(svctest::StartDaemon(name), 0);
    const int smbd = RunningPid("smbd"), nmbd = RunningPid("nmbd"), ftpd = RunningPid("ftpd");
    qtest::ClearCalls();
    EXPECT_EQ(QAVONetService(NETSERV_SMB | NETSERV_FTP, NETSERV_RESTART),
              NETSERV_DONE_SMB | NETSERV_DONE_FTP);
    // Only starts are recorded because the old daemons are ended by signal rather than by a
    // script.
    EXPECT_EQ(ServiceCalls(), (Strings{"smbd -D", "nmbd -D", "S99ftpd.sh start"}));
    // The old daemons are gone (SIGTERM, then SIGKILL for what is left),
    // new ones run.
    for (int old : {smbd, nmbd, ftpd})
        EXPECT_FALSE(svctest::ProcessRuns(old)) << old;
    for (const char *name : {"smbd", "nmbd", "ftpd"})
        EXPECT_NE(RunningPid(name), 0) << name;
}

TEST(NetService, PackageRowsRestartAroundTheDatabasesAndSingleBitsActAlone) {
    EXPECT_EQ(QAVONetService(NETSERV_PACKAGES | NETSERV_MEDIA, NETSERV_RESTART), 0);
    // The restart stops the dependent scripts in reverse order, restarts both databases, then
    // starts the dependents again in forward order.
    EXPECT_EQ(ServiceCalls(),
              (Strings{"S99iTunes.sh stop", "S86qavodms.sh stop", "S66qavoindexd.sh stop",
                       "S25download.sh stop", "S20pgsql.sh restart", "S21mysql.sh restart",
                       "S25download.sh start", "S66qavoindexd.sh start", "S86qavodms.sh start",
                       "S99iTunes.sh start"}));
    qtest::ClearCalls();
    // Download's row runs nothing on reload and adds no bit, while the other three rows each run a
    // script restart and set their bit.
    EXPECT_EQ(QAVONetService(NETSERV_MEDIA | NETSERV_ITUNES | NETSERV_INDEX | NETSERV_DOWNLOAD,
                             NETSERV_RELOAD),
              NETSERV_DONE_MEDIA | NETSERV_DONE_ITUNES | NETSERV_DONE_INDEX);
    EXPECT_EQ(ServiceCalls(), (Strings{"S86qavodms.sh restart", "S99iTunes.sh restart",
                                       "S66qavoindexd.sh restart"}));
}

TEST(NetService, EmptyMaskAndBadReloadMasksAreRefused) {
    // An empty mask is refused with ERR_BAD_PARAMETERS and a syslog error, and runs nothing.
    EXPECT_EQ(QAVONetService(0, NETSERV_START), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
    EXPECT_TRUE(qtest::SyslogHas("QAVONetService", LOG_ERR));
    // Zero, every bit set, and 0x8 are all refused by the reload-by-mask call.
    for (int mask : {0, -1, 0x8}) {
        // Clearing the error first makes sure each mask sets ERR_BAD_PARAMETERS itself.
        SLIBErrSet(0);
        EXPECT_EQ(ErrServiceHupByMask(mask), -1) << mask;
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS)) << mask;
    }
    EXPECT_TRUE(qtest::SyslogHas(" bad parameter", LOG_ERR));
    EXPECT_TRUE(ServiceCalls().empty());
}

TEST(NetService, CallerHoldingALockSharedFailsAtOnceAndAnExclusiveHoldNests) {
    for (uint32_t lock : {SLIB_LOCK_QAVOINFO, SLIB_LOCK_APPLE, SLIB_LOCK_SMB}) {
        // Holding one of the three locks shared makes the switch fail at once with ERR_LOCK_FAILED
        // and run nothing.
        ASSERT_EQ(ErrSLIBFileLock(lock | SLIB_LOCK_SH, 0), 0);
        SLIBErrSet(0);
        EXPECT_EQ(QAVONetService(NETSERV_CROND, NETSERV_START), -1) << lock;
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_LOCK_FAILED)) << lock;
        ASSERT_EQ(SLIBErrSLIBFileUnlock(lock), 0);

        // Under an exclusive hold by the same caller, the switch nests inside it and acts.
        ASSERT_EQ(ErrSLIBFileLock(lock | SLIB_LOCK_EX, 0), 0);
        EXPECT_EQ(QAVONetService(NETSERV_CROND, NETSERV_START), NETSERV_DONE_CROND) << lock;
        ASSERT_EQ(SLIBErrSLIBFileUnlock(lock), 0);
    }
    // Three starts were recorded, one per exclusive hold; the shared holds started nothing.
    EXPECT_EQ(ServiceCalls(), (Strings(3, "S04crond.sh start")));
    // Every hold was given back: another process takes the locks at once.
    EXPECT_EQ(qtest::Sh("flock -n -x /tmp/lock/lock_smb true && flock -n -x /tmp/lock/lock_apple "
                        "true && flock -n -x /tmp/lock/lock_qavoinfo true"),
              0);
}

TEST(NetService, RunKeysAndFtpSwitch) {
    struct Case {
        const char *key;
        const char *value;  // nullptr: absent
        int expected;
    } cases[] = {
        {"runx", "yes", 1}, {"runx", "NO", 0},     {"runx", "Yes", 1},  {"runx", "maybe", -1},
        {"runx", "", -1},   {"runx", nullptr, -1}, {"xrun", "yes", -1}, {"", "yes", -1},
    };
    for (const Case &c : cases) {
        // The key is removed under an exclusive QAVOINFO lock so each case starts with runx
        // absent.
        ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 5), 0);
        EXPECT_GE(SLIBFileRemoveKey(SLIB_QAVOINFO_PATH, "runx"), 0);
        SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
        // With an empty key the value is still written under runx, so the empty key's -1 does not
        // come from a missing value.
        if (c.value) SetKey(c.key[0] ? c.key : "runx", c.value);
        // "yes" and "no" are matched in any case; any other value, an absent key, "xrun" or an
        // empty key answers -1.
        EXPECT_EQ(QAVOINFORunKeyGet(c.key), c.expected)
            << c.key << "=" << (c.value ? c.value : "-");
    }
    EXPECT_EQ(QAVOINFORunKeyGet(nullptr), -1);
    SetKey("runftpd", "YES");
    // BlQAVOFTPIsEnabled answers 1 for any case of "yes", and 0 rather than -1 for other text.
    EXPECT_EQ(BlQAVOFTPIsEnabled(), 1);
    SetKey("runftpd", "yes please");
    EXPECT_EQ(BlQAVOFTPIsEnabled(), 0);
}

using Ids = std::vector<uint32_t>;

TEST(NetServiceEvents, AllServicesStartAndStopRecordEachEnabledService) {
    EnableAll();
    ASSERT_EQ(ErrNetServiceStart(), 0);
    ASSERT_EQ(ErrNetServiceStop(), 0);
    // Seven ids are recorded by the start and seven by the stop, one per enabled service group and
    // in the same order both times.
    EXPECT_EQ(
        svctest::SystemLogEvents(),
        (Ids{0x11B00002, 0x11B00400, 0x11B00500, 0x12100111, 0x12900001, 0x11B00300, 0x11B00200,
             0x11B00006, 0x11B00401, 0x11B00501, 0x12100112, 0x12900002, 0x11B00301, 0x11B00201}));
}

TEST(NetServiceEvents, MissingResultBitsRecordNotDoneAndDisabledServicesNothing) {
    struct Case {
        const char *what;
        bool all;  // every service enabled, else only the photo service
        int action;
        uint32_t result;
        Ids expected;
    } cases[] = {
        {"photo stop without the user web server",
         false,
         NETSERV_STOP,
         NETSERV_DONE_PGSQL,
         {0x11B00205}},
        {"photo stop done",
         false,
         NETSERV_STOP,
         NETSERV_DONE_PGSQL | NETSERV_DONE_USERWEB,
         {0x11B00201}},
        {"nothing started",
         true,
         NETSERV_START,
         0,
         {0x11B00000, 0x11B00402, 0x11B00503, 0x12100113, 0x12900021, 0x11B00303, 0x11B00204}},
        {"nothing stopped",
         true,
         NETSERV_STOP,
         0,
         {0x11B00014, 0x11B00403, 0x11B00504, 0x12100114, 0x12900022, 0x11B00304, 0x11B00205}},
        {"media and user web without the database",
         true,
         NETSERV_START,
         NETSERV_DONE_MEDIA | NETSERV_DONE_USERWEB,
         {0x11B00000, 0x11B00402, 0x11B00503, 0x12100113, 0x12900021, 0x11B00300, 0x11B00204}},
    };
    // With no run key set, logging a start records no event and still answers 0.
    EXPECT_EQ(SDKINetServEventLog(NETSERV_START, 0), 0);
    EXPECT_TRUE(svctest::SystemLogEvents().empty()) << "nothing is enabled";
    SetKey("runphoto", "yes");
    // The two photo-only cases come first because EnableAll is never undone, so every later case
    // has all services on.
    for (const Case &c : cases) {
        if (c.all) EnableAll();
        // Removing the system log makes each case's comparison see only its own events.
        qtest::RemoveFile("/var/log/qavosys.log");
        EXPECT_EQ(SDKINetServEventLog(c.action, c.result), 0) << c.what;
        EXPECT_EQ(svctest::SystemLogEvents(), c.expected) << c.what;
    }
    // Only start and stop are accepted; a restart is refused with ERR_BAD_PARAMETERS.
    EXPECT_EQ(SDKINetServEventLog(NETSERV_RESTART, 0), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST(NetServiceEvents, StartsThatFailedRecordNotStarted) {
    EnableAll();
    // The FTP and MySQL scripts fail, so their ids in the list differ from those of the successful
    // run in the first events test.
    qtest::SetStandinStatus("S99ftpd.sh", 1);
    qtest::SetStandinStatus("S21mysql.sh", 1);
    ASSERT_EQ(ErrNetServiceStart(), 0);
    EXPECT_EQ(svctest::SystemLogEvents(), (Ids{0x11B00000, 0x11B00402, 0x11B00500, 0x12100111,
                                               0x12900001, 0x11B00300, 0x11B00200}));
}

TEST(NetServiceEvents, FailedSwitchRecordsNothingAndFails) {
    EnableAll();
    // A shared SMB lock held by the caller makes both all-service calls fail, so they record no
    // events, log a syslog error each and run nothing.
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_SMB | SLIB_LOCK_SH, 0), 0);
    EXPECT_EQ(ErrNetServiceStart(), -1);
    EXPECT_EQ(ErrNetServiceStop(), -1);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_SMB);
    EXPECT_TRUE(qtest::SyslogHas("ErrNetServiceStart", LOG_ERR));
    EXPECT_TRUE(qtest::SyslogHas("ErrNetServiceStop", LOG_ERR));
    EXPECT_TRUE(svctest::SystemLogEvents().empty());
    EXPECT_TRUE(ServiceCalls().empty());
}

// Children of the test: a process named by its argv[0], reaped by the test.
pid_t SpawnNamed(const char *name, uid_t uid = 0) {
    pid_t pid = fork();
    if (pid == 0) {
        // Groups and gid are dropped before the uid, because once the uid leaves root the process
        // can no longer change its gid.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                         setresuid(uid, uid, uid) != 0)) {
            _exit(127);
        }
        // argv[0] becomes the name, so the process is found by that name while actually running
        // sleep.
        execl("/bin/sleep", name, "100", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST(ProcKillAll, KillsEveryProcessOfTheNameAndSkipsZombies) {
    std::vector<pid_t> kids;
    for (int i = 0; i < 3; ++i)
        kids.push_back(SpawnNamed("qkill-target"));
    // A zombie of the name: dead, only its parent (the test) can reap it.
    pid_t zombie = fork();
    if (zombie == 0) {
        // PR_SET_NAME gives the zombie the target's name even though it never execs.
        prctl(PR_SET_NAME, "qkill-target");
        _exit(0);
    }
    // The loop waits until all four processes (three sleepers plus the zombie) are visible by
    // name.
    while (SLIBProcGetPidsByName("qkill-target", nullptr, 0) < 4)
        usleep(10000);
    usleep(50000);
    EXPECT_EQ(SDKIProcKillAll("qkill-target"), 0);
    for (pid_t k : kids) {
        int status = 0;
        // Each sleeper must have died of SIGKILL, reaped here by the test as its parent.
        EXPECT_EQ(waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    waitpid(zombie, nullptr, 0);
    // With no process of the name left, the call still answers 0.
    EXPECT_EQ(SDKIProcKillAll("qkill-target"), 0);
}

TEST(ProcKillAll, EmptyNameIsRefusedAndAnotherAccountsProcessIsLeftAlone) {
    // Empty and null names are both refused with -1.
    EXPECT_EQ(SDKIProcKillAll(""), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
    EXPECT_EQ(SDKIProcKillAll(nullptr), -1);

    // The target belongs to another user: neither root nor a third user
    // finds it by its name, and it lives on.
    pid_t target = SpawnNamed("qkill-guarded", 4001);
    // Started once its first argument is the name (it is exec'd by then).
    const std::string cmdline = "/proc/" + std::to_string(target) + "/cmdline";
    // The loop waits until the target has exec'd, which is when its cmdline's first argument reads
    // as the name.
    for (;;) {
        // Zero-filled with a length one short of the buffer, so what fread leaves is always
        // NUL-terminated, and the NUL after argv[0] ends the strcmp.
        char line[32] = "";
        if (FILE *fp = fopen(cmdline.c_str(), "r")) {
            if (fread(line, 1, sizeof line - 1, fp) == 0) line[0] = '\0';
            fclose(fp);
        }
        if (strcmp(line, "qkill-guarded") == 0) break;
        usleep(10000);
    }
    pid_t killer = fork();
    if (killer == 0) {
        // The killer runs as a third uid; exit 3 marks that it could not switch to that uid.
        if (setresuid(4002, 4002, 4002) != 0) _exit(3);
        _exit(SDKIProcKillAll("qkill-guarded") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killer, &status, 0), killer);
    // The call answers 0 for the third user even though it kills nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Root's call also answers 0, and the next line shows the target still alive afterwards.
    EXPECT_EQ(SDKIProcKillAll("qkill-guarded"), 0);
    EXPECT_EQ(kill(target, 0), 0) << "the target was killed";
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
}

}  // namespace
