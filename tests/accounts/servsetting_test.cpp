// Service settings: keys of /etc/qavoinfo.conf, the FTP options, the PPPoE
// account and connection, the UPnP port-mapping and dynamic-DNS daemons and
// the SMB connections. Start scripts are recording stand-ins, daemons
// sleeping processes that carry the daemons' names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "qavo_servsetting.h"
#include "services_support.h"
#include "slib_errcode.h"
#include "slib_lock.h"

namespace {

using svctest::EndedBy;

// Full paths of the two start scripts; the recorded calls hold the path as their first word, so
// the expected call lists below compare against these exact strings.
const char *const kUPnPScript = "/usr/qavo/etc/rc.d/S10UPnPportmap.sh";
const char *const kDDNSScript = "/usr/qavo/etc/rc.d/S09DDNS.sh";

// A process whose command line reads "name 60", its id in the pid file.
pid_t FakeDaemon(const char *name, const char *pidFile) {
    const pid_t pid = svctest::SleepingAs(name);
    qtest::WriteFile(pidFile, std::to_string(pid) + "\n");
    return pid;
}

using Action = int (*)(int);

struct Daemon {
    Action act;
    const char *name, *pidFile, *script, *scriptName;
};
const Daemon kDaemons[] = {
    {QAVOUPnPService, "upnpd", "/var/run/upnpd.pid", kUPnPScript, "S10UPnPportmap.sh"},
    {QAVODDNSService, "/usr/qavo/sbin/ddnsd", "/var/run/ddnsd.pid", kDDNSScript, "S09DDNS.sh"},
};

// No fake daemon runs here. Actions 0 and 5 report 1 and call nothing; 1 and 4, which act on a
// running daemon, report 0 and call nothing; 2 and 3 each run the script with "restart". The calls
// are cleared first so that only this daemon's calls are compared.
TEST(ServiceDaemons, StoppedDaemonsAreOnlyStartedAndUnknownActionsDoNothing) {
    for (const Daemon &d : kDaemons) {
        SCOPED_TRACE(d.script);
        qtest::ClearCalls();
        EXPECT_EQ(d.act(0), 1);
        EXPECT_EQ(d.act(5), 1);
        EXPECT_EQ(d.act(1), 0);
        EXPECT_EQ(d.act(4), 0);
        // Checked after four actions: none of 0, 5, 1 or 4 may have reached a script.
        EXPECT_TRUE(qtest::Calls().empty());
        EXPECT_EQ(d.act(2), 1);
        EXPECT_EQ(d.act(3), 1);
        const std::vector<std::vector<std::string>> restart = {{d.script, "restart"},
                                                               {d.script, "restart"}};
        EXPECT_EQ(qtest::Calls(), restart);

        qtest::SetStandinStatus(d.scriptName, 3);
        EXPECT_EQ(d.act(3), -1);
        qtest::SetStandinStatus(d.scriptName, 0);
    }
    // Both daemons' errors go to syslog at LOG_ERR with this prefix; the two messages differ in
    // wording, one per daemon.
    EXPECT_TRUE(qtest::SyslogHas("sdk/qavonetserv(", LOG_ERR));
    EXPECT_TRUE(qtest::SyslogHas("Failed to do action 3 to upnpd, return=3", LOG_ERR));
    EXPECT_TRUE(qtest::SyslogHas("Failed to do action 3 on DDNS daemon, return value=3", LOG_ERR));
}

TEST(ServiceDaemons, RunningDaemonsAreReloadedWithHangupAndStoppedByScript) {
    for (const Daemon &d : kDaemons) {
        SCOPED_TRACE(d.script);
        const pid_t pid = FakeDaemon(d.name, d.pidFile);
        qtest::ClearCalls();
        EXPECT_EQ(d.act(4), 1);
        EXPECT_EQ(EndedBy(pid), SIGHUP);
        EXPECT_TRUE(qtest::Calls().empty());

        const pid_t again = FakeDaemon(d.name, d.pidFile);
        EXPECT_EQ(d.act(1), 1);
        const std::vector<std::vector<std::string>> stop = {{d.script, "stop"}};
        EXPECT_EQ(qtest::Calls(), stop);
        kill(again, SIGKILL);
        waitpid(again, nullptr, 0);
    }
}

// Each damaged pid file makes action 4 report -1. A hangup sent to -1 would reach every process
// the test may signal, and to 0 the test's own group, ending the test: the inline comment rests on
// that. Pid 1 is init; "abc" is no number.
TEST(ServiceDaemons, ADamagedPidFileHangsUpNobody) {
    for (const Daemon &d : kDaemons) {
        SCOPED_TRACE(d.script);
        const pid_t pid = FakeDaemon(d.name, d.pidFile);
        for (const char *bad : {"-1\n", "0\n", "1\n", "abc\n"}) {
            qtest::WriteFile(d.pidFile, bad);
            EXPECT_EQ(d.act(4), -1) << bad;  // we are still here to see it
        }
        // 0 means the fake daemon still ran after a second: none of the damaged files led to it.
        EXPECT_EQ(EndedBy(pid), 0);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The settings file every setter in this file writes and the scripts source.
const char *const kInfo = "/etc/qavoinfo.conf";

std::string Info() {
    return qtest::ReadFile(kInfo);
}

// A result of zero or below from SLIBFileGetKeyValue reads as "<absent>", a value no setter here
// writes, so a missing key cannot pass for an empty one. Values are cut to the 256-byte buffer.
std::string InfoKey(const char *key) {
    char v[256] = "";
    if (SLIBFileGetKeyValue(kInfo, key, v, sizeof v, 0) <= 0) return "<absent>";
    return v;
}

// Each switch writes "yes" or "no" under its key; where a reader exists it must agree.
// Out-of-range values 2 and -1 are refused with ERR_BAD_PARAMETERS and the file keeps every byte.
TEST(ServiceSettings, SwitchesRoundTripAndRefusalsLeaveTheFileAlone) {
    struct Case {
        const char *key;
        std::function<int(int)> set;
        std::function<int()> get;  // null: no reader
    } cases[] = {
        {"httpredirect", QAVOHttpRedirectSet, QAVOHttpRedirectGet},
        {"runtelnet", QAVOTelnetService, QAVOTelnetIsEnabled},
        {"runHTTPS", QAVOHttpsService, nullptr},
        {"redirectHTTPS", QAVOHttpsRedirectSet, nullptr},
        {"runphoto", QAVOPhotoService, nullptr},
        {"albumdefpublic", QAVOAlbumDefRightSet, nullptr},
        {"runweb", QAVOWebService, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // Switches without a reader skip the read check; the key itself is still checked through
        // InfoKey.
        auto reads = [&](int expected) {
            if (c.get) {
                EXPECT_EQ(c.get(), expected);
            }
        };
        EXPECT_EQ(c.set(1), 0);
        EXPECT_EQ(InfoKey(c.key), "yes");
        reads(1);
        EXPECT_EQ(c.set(0), 0);
        EXPECT_EQ(InfoKey(c.key), "no");
        reads(0);
        svctest::SetKey(c.key, "YES");  // the readers ignore case
        reads(1);
        // The whole file is kept, not just the key, so a refused call that rewrote any other line
        // would also fail the check at the loop's end.
        const std::string before = Info();
        for (int bad : {2, -1}) {
            // The error code is cleared first, so a matching ERR_BAD_PARAMETERS afterwards must
            // come from this call and not from an earlier one.
            SLIBErrSet(0);
            EXPECT_EQ(c.set(bad), -1) << bad;
            EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
        }
        EXPECT_EQ(Info(), before);
    }

    // Texts and ports.
    EXPECT_EQ(QAVOMediaCodepageSet("8"), 0);
    EXPECT_EQ(InfoKey("codepage_mediaservice"), "8");
    EXPECT_EQ(QAVOMediaLanguageSet("enu"), 0);
    EXPECT_EQ(InfoKey("language_mediaservice"), "enu");
    EXPECT_EQ(QAVOHttpPortSet("8080"), 0);
    EXPECT_EQ(InfoKey("httpport"), "8080");
    // A nonzero value (5 here) turns "addport" on, not just 1; 0 turns it off.
    EXPECT_EQ(QAVOHttpConfigSet(5), 0);
    EXPECT_EQ(InfoKey("addport"), "yes");
    EXPECT_EQ(QAVOHttpConfigSet(0), 0);
    EXPECT_EQ(InfoKey("addport"), "no");
    const std::string before = Info();
    // Refusals: a null codepage; a language with a newline that would add a second line,
    // "runsamba=yes", to the file; ports that are empty, have a trailing letter, are 0, exceed
    // 65535, are negative, start with a blank or overflow; and a null port.
    EXPECT_EQ(QAVOMediaCodepageSet(nullptr), -1);
    EXPECT_EQ(QAVOMediaLanguageSet("enu\nrunsamba=yes"), -1);
    for (const char *port : {"", "80a", "0", "65536", "-80", " 80", "99999999999"})
        EXPECT_EQ(QAVOHttpPortSet(port), -1) << port;
    EXPECT_EQ(QAVOHttpPortSet(nullptr), -1);
    EXPECT_EQ(Info(), before);
}

TEST(ServiceSettings, TextSettingsStayWhatTheShellAndTheLibraryRead) {
    // The scripts source the settings file: after every setter of a text,
    // good or hostile, the file sources cleanly, runs nothing, and the shell
    // and the library read the same value.
    const char *const hostile[] = {
        "$(touch /tmp/ran)", "x\"; touch /tmp/ran; \"", "`touch /tmp/ran`", "a\\", "936 ", "ENU"};
    // Each text setter with its key and values it must accept; every one of them also meets all
    // the hostile values above.
    const struct {
        const char *key;
        std::function<int(const char *)> set;
        std::vector<const char *> good;
    } setters[] = {
        {"codepage_mediaservice", QAVOMediaCodepageSet, {"8", "932", "2950", "11253"}},
        {"language_mediaservice", QAVOMediaLanguageSet, {"enu", "jpn", "cht"}},
        {"httpport", QAVOHttpPortSet, {"5000"}},
        {"ftpport",
         [](const char *port) {
             // Only the port is filled; every other FTP field is zero. snprintf cuts the text to
             // szPort and always ends it, so the setter sees a terminated string.
             QAVOFTPCONF c{};
             snprintf(c.szPort, sizeof c.szPort, "%s", port);
             return QAVOFTPConfSet(c);
         },
         {"2121"}},
    };
    for (const auto &s : setters) {
        for (const char *v : s.good) {
            EXPECT_EQ(s.set(v), 0) << s.key << " " << v;
            // SourcedKey reads the key as the shell does after sourcing the file; it must equal
            // the string passed in, as must the library's own read.
            EXPECT_EQ(qtest::SourcedKey("/etc/qavoinfo.conf", s.key), v);
            EXPECT_EQ(InfoKey(s.key), v);
        }
        // Command substitutions, quote breaks, backquotes, a trailing backslash, a trailing blank
        // and upper case: each must be refused and leave the file as it was.
        for (const char *v : hostile) {
            const std::string before = Info();
            SLIBErrSet(0);
            EXPECT_EQ(s.set(v), -1) << s.key << " " << v;
            EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS) << s.key << " " << v;
            EXPECT_EQ(Info(), before) << s.key << " " << v;
        }
        // After the refusals the shell and the library still agree on the last good value.
        EXPECT_EQ(qtest::SourcedKey("/etc/qavoinfo.conf", s.key), InfoKey(s.key));
    }
    // Sourcing the whole file under "sh -e" fails if any line makes a command fail; the next check
    // then shows no substitution created /tmp/ran.
    EXPECT_EQ(qtest::Exec({"sh", "-ec", ". /etc/qavoinfo.conf"}), 0);
    EXPECT_FALSE(qtest::FileExists("/tmp/ran"));
}

// The telnet switch hangs up inetd through /var/run/inetd.pid. A second process with the same name
// but another pid file is not touched once the pid file holds -1, and the switch still succeeds
// and writes its key, unlike the daemon actions above, which report -1.
TEST(ServiceSettings, InetdIsHungUpThroughItsPidFileOnly) {
    const pid_t inetd = FakeDaemon("inetd", "/var/run/inetd.pid");
    EXPECT_EQ(QAVOTelnetService(1), 0);
    EXPECT_EQ(EndedBy(inetd), SIGHUP);
    const pid_t bystander = FakeDaemon("inetd", "/var/run/other.pid");
    qtest::WriteFile("/var/run/inetd.pid", "-1\n");
    EXPECT_EQ(QAVOTelnetService(0), 0);
    EXPECT_EQ(InfoKey("runtelnet"), "no");
    EXPECT_EQ(EndedBy(bystander), 0);
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}

// An FTP configuration with fixed values in every field but the port and the passive range, so
// that the round trip can check each field.
QAVOFTPCONF FtpConf(const char *port, int low, int high) {
    QAVOFTPCONF c{};
    snprintf(c.szPort, sizeof c.szPort, "%s", port);
    c.fExtIP = 1;
    c.fFlowControl = 0;
    c.nMaxUploadRate = 300;
    c.nMaxDownloadRate = 500;
    c.fAnonymousLogin = 1;
    c.fIPAutoDeny = 0;
    c.nLowPort = low;
    c.nHighPort = high;
    c.fOnlySSL = 1;
    return c;
}

// Every field read back must equal what was set; the flow-control flag 0 is stored as "no".
TEST(FtpSettings, RoundTripPassiveRangeAndRefusals) {
    ASSERT_EQ(QAVOFTPConfSet(FtpConf("2121", 55536, 56559)), 0);
    QAVOFTPCONF got;
    ASSERT_EQ(QAVOFTPConfGet(&got), 0);
    EXPECT_STREQ(got.szPort, "2121");
    EXPECT_EQ(got.fExtIP, 1);
    EXPECT_EQ(got.fFlowControl, 0);
    EXPECT_EQ(got.nMaxUploadRate, 300);
    EXPECT_EQ(got.nMaxDownloadRate, 500);
    EXPECT_EQ(got.fAnonymousLogin, 1);
    EXPECT_EQ(got.fIPAutoDeny, 0);
    EXPECT_EQ(got.nLowPort, 55536);
    EXPECT_EQ(got.nHighPort, 56559);
    EXPECT_EQ(got.fOnlySSL, 1);
    EXPECT_EQ(InfoKey("ftpflowcontrol"), "no");

    // A range reaching below 1025 turns the range off; an empty port is 21.
    ASSERT_EQ(QAVOFTPConfSet(FtpConf("", 1024, 2000)), 0);
    // Low 1024 reaches below 1025, so both range keys are stored as "0"; the empty port is stored
    // as "21".
    EXPECT_EQ(InfoKey("ftplowport"), "0");
    EXPECT_EQ(InfoKey("ftphighport"), "0");
    EXPECT_EQ(InfoKey("ftpport"), "21");

    // Only exactly "yes" is on for the FTP reader.
    svctest::SetKey("ftpanonymouslogin", "YES");
    // Unlike the switch readers above, which took "YES" as on, the FTP reader needs exactly "yes"
    // and reports 0 here.
    ASSERT_EQ(QAVOFTPConfGet(&got), 0);
    EXPECT_EQ(got.fAnonymousLogin, 0);

    const std::string before = Info();
    // Refused: a port that is no number, one above 65535, port 0, a range with low above high, a
    // high end above 65535, and a low end above 65535.
    const QAVOFTPCONF bad[] = {FtpConf("abc", 0, 0),        FtpConf("70000", 0, 0),
                               FtpConf("0", 0, 0),          FtpConf("21", 5000, 4000),
                               FtpConf("21", 60000, 70000), FtpConf("21", 70000, 80)};
    for (const QAVOFTPCONF &c : bad) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOFTPConfSet(c), -1) << c.szPort << " " << c.nLowPort << "-" << c.nHighPort;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    QAVOFTPCONF full = FtpConf("", 0, 0);
    // szPort filled with '2' to its last byte leaves no terminator; the setter must refuse it
    // rather than read past the field.
    memset(full.szPort, '2', sizeof full.szPort);  // no terminator
    EXPECT_EQ(QAVOFTPConfSet(full), -1);
    EXPECT_EQ(Info(), before);

    // Without the settings file the reader reports -1.
    qtest::RemoveFile(kInfo);
    EXPECT_EQ(QAVOFTPConfGet(&got), -1);
}

// Switching on writes "yes" and runs the script with "start", switching off writes "no" and runs
// "stop". A script that exits 1 makes the switch report -1; value 2 is refused before any script
// runs.
TEST(FtpSettings, ServiceSwitchesNeedTheScriptToSucceed) {
    struct Case {
        int (*set)(int);
        const char *key, *script;
    } cases[] = {
        {QAVOFTPIService, "runftpd", "S99ftpd.sh"},
        {QAVOMySQLIService, "runmysql", "S21mysql.sh"},
        {QAVOMediaService, "runmediaservice", "S86qavodms.sh"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        qtest::ClearCalls();
        EXPECT_EQ(c.set(1), 0);
        EXPECT_EQ(InfoKey(c.key), "yes");
        EXPECT_EQ(c.set(0), 0);
        EXPECT_EQ(InfoKey(c.key), "no");
        // ServiceCalls keeps only script calls, so the two calls must be exactly start then stop
        // in that order.
        EXPECT_EQ(svctest::ServiceCalls(),
                  (std::vector<std::string>{std::string(c.script) + " start",
                                            std::string(c.script) + " stop"}));
        // The status is set back to 0 right after, so later cases and tests see a succeeding
        // script.
        qtest::SetStandinStatus(c.script, 1);
        EXPECT_EQ(c.set(1), -1);
        qtest::SetStandinStatus(c.script, 0);
        qtest::ClearCalls();
        EXPECT_EQ(c.set(2), -1);
        EXPECT_TRUE(qtest::Calls().empty());
    }
}

// "YES" counts as on, yet with no ftpd running the test reports 0. A fake ftpd under its pid file
// makes it 1; switching the key off makes it 0 again though the process still runs.
TEST(FtpSettings, RunningTestFollowsTheSwitchInAnyCase) {
    svctest::SetKey("runftpd", "YES");
    EXPECT_EQ(QAVOFTPTestRunning(), 0);
    const pid_t pid = FakeDaemon("/usr/qavo/sbin/ftpd", "/var/run/ftpd.pid");
    EXPECT_EQ(QAVOFTPTestRunning(), 1);
    svctest::SetKey("runftpd", "no");
    EXPECT_EQ(QAVOFTPTestRunning(), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------- PPPoE

const char *const kSecrets = "/etc/ppp/pap-secrets";
const char *const kPppoeConf = "/etc/ppp/pppoe.conf";

// snprintf cuts each text to its field and ends it, so the setter always gets terminated strings
// unless a test overwrites the field afterwards.
QAVOPPPOECONF Account(const char *user, const char *password) {
    QAVOPPPOECONF c{};
    snprintf(c.szUser, sizeof c.szUser, "%s", user);
    snprintf(c.szPassword, sizeof c.szPassword, "%s", password);
    return c;
}

// Records the mode of every file created in a folder while it runs, read
// as soon as the file appears.
class CreatedModes {
  public:
    // Watches the folder for creations only; the watcher thread starts last, once the descriptor
    // and watch exist.
    explicit CreatedModes(const char *dir) : dir_(dir) {
        fd_ = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(fd_, dir, IN_CREATE);
        thread_ = std::thread([this] { Run(); });
    }
    // stop_ is set before .stop is created: the thread's read blocks until an event comes, and the
    // .stop creation is that event, after which the loop sees stop_ and ends. The thread is joined
    // before the descriptor is closed, and .stop removed last.
    ~CreatedModes() {
        stop_ = true;
        qtest::WriteFile(dir_ + "/.stop", "");
        thread_.join();
        close(fd_);
        unlink((dir_ + "/.stop").c_str());
    }
    // Names and permission bits of created files, appended by the watcher thread.
    std::vector<std::pair<std::string, mode_t>> seen;

  private:
    // Each read returns whole events: a header followed by e->len name bytes, so the next event
    // starts at sizeof *e + e->len. The file is stat'ed at once, so the mode is the one it was
    // created with. A file already gone when stat runs is not recorded; .stop is never recorded.
    void Run() {
        alignas(struct inotify_event) char buf[4096];
        while (!stop_) {
            ssize_t n = read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                auto *e = reinterpret_cast<struct inotify_event *>(buf + at);
                struct stat st;
                if (e->len && stat((dir_ + "/" + e->name).c_str(), &st) == 0 &&
                    std::string(e->name) != ".stop")
                    seen.emplace_back(e->name, st.st_mode & 0777);
                at += static_cast<ssize_t>(sizeof *e + e->len);
            }
        }
    }
    std::string dir_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(PPPoE, AccountRoundTripsAndTheUserIsOneShellWord) {
    qtest::Sh("mkdir -p /etc/ppp");
    qtest::WriteFile(kSecrets, "old\t*\tsecret\n", 0644);
    qtest::WriteFile(kPppoeConf, "ETH=eth0\nUSER=old\nDEMAND=no\n");
    // With umask 0 the created files keep exactly the mode the library asks for, so any group or
    // other bit it requests shows in the check below.
    const mode_t old = umask(0);
    {
        CreatedModes watch("/etc/ppp");
        EXPECT_EQ(QAVOPPPoEConfSet(Account("jo@isp.example", "p4ss word")), 0);
        // Gives the watcher thread 100 ms to read the creation events before the list is
        // inspected.
        usleep(100000);
        for (const auto &[name, mode] : watch.seen) {
            if (name.rfind("pap-secrets", 0) != 0) continue;  // pppoe.conf is no secret
            if (name == "pap-secrets.prev.tmp") continue;     // the old file itself, kept
            // Every temporary or final secrets file created must have no group or other bits from
            // the moment it appears.
            EXPECT_EQ(mode & 077, 0u) << name;
        }
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(kSecrets, &st), 0);
    // The final file is 0600 although the old one was 0644.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The password with a blank is written between double quotes so that pppd reads it as one
    // word; the user and "*" are tab-separated.
    EXPECT_EQ(qtest::ReadFile(kSecrets), "jo@isp.example\t*\t\"p4ss word\"\n");
    // Only the USER line changes; ETH and DEMAND keep their places.
    EXPECT_EQ(qtest::ReadFile(kPppoeConf), "ETH=eth0\nUSER=jo@isp.example\nDEMAND=no\n");
    std::string user;
    qtest::Exec({"/bin/sh", "-c", ". /etc/ppp/pppoe.conf; printf %s \"$USER\""}, &user);
    EXPECT_EQ(user, "jo@isp.example");
    QAVOPPPOECONF got;
    ASSERT_EQ(QAVOPPPoEConfGet(&got), 0);
    EXPECT_STREQ(got.szUser, "jo@isp.example");
    EXPECT_STREQ(got.szPassword, "p4ss word");

    const std::string secrets = qtest::ReadFile(kSecrets), conf = qtest::ReadFile(kPppoeConf);
    // Refused users hold shell syntax, a blank, a semicolon, backquotes, a newline or "*"; refused
    // passwords hold a newline, "*" or a tab.
    const QAVOPPPOECONF bad[] = {
        Account("$(touch /tmp/p)", "x"), Account("a b", "x"),  Account("a;b", "x"),
        Account("a`id`", "x"),           Account("a\nb", "x"), Account("a*", "x"),
        Account("ok", "x\nevil * y"),    Account("ok", "a*b"), Account("ok", "tab\there"),
    };
    for (const QAVOPPPOECONF &c : bad) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOPPPoEConfSet(c), -1) << c.szUser << " / " << c.szPassword;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    QAVOPPPOECONF longPass = Account("ok", "");
    memset(longPass.szPassword, 'p', sizeof longPass.szPassword);  // 32 characters, no end
    EXPECT_EQ(QAVOPPPoEConfSet(longPass), -1);
    // After all refusals both files are byte for byte the same and no temporary file is left.
    EXPECT_EQ(qtest::ReadFile(kSecrets), secrets);
    EXPECT_EQ(qtest::ReadFile(kPppoeConf), conf);
    EXPECT_FALSE(qtest::FileExists("/tmp/p"));
    EXPECT_FALSE(qtest::FileExists("/etc/ppp/pap-secrets.tmp"));
}

// Only an account that reads back as written is stored: half an account
// reads as none, and the reader trims the password's edges.
TEST(PPPoE, AccountThatWouldNotReadBackIsRefused) {
    qtest::Sh("mkdir -p /etc/ppp");
    qtest::WriteFile(kSecrets, "old\t*\tsecret\n", 0600);
    qtest::WriteFile(kPppoeConf, "USER=old\n");
    // A user without password, a password without user, a password with a leading or trailing
    // blank, and blanks only: none would read back as written, so each is refused with
    // ERR_BAD_PARAMETERS.
    const QAVOPPPOECONF bad[] = {
        Account("jo", ""),    Account("", "pw"),  Account("jo", " pw"),
        Account("jo", "pw "), Account("jo", " "), Account("", " "),
    };
    for (const QAVOPPPOECONF &c : bad) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOPPPoEConfSet(c), -1) << "[" << c.szUser << "] [" << c.szPassword << "]";
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(qtest::ReadFile(kSecrets), "old\t*\tsecret\n");
    EXPECT_EQ(qtest::ReadFile(kPppoeConf), "USER=old\n");
    EXPECT_FALSE(qtest::FileExists("/etc/ppp/pap-secrets.tmp"));

    // Both empty clears the account.
    ASSERT_EQ(QAVOPPPoEConfSet(Account("", "")), 0);
    QAVOPPPOECONF got;
    ASSERT_EQ(QAVOPPPoEConfGet(&got), 0);
    EXPECT_STREQ(got.szUser, "");
    EXPECT_STREQ(got.szPassword, "");
}

// The words of a secrets line as pppd reads them: blanks separate words, a
// "#" outside quotes ends the line's words, " and ' quote, and a backslash
// makes the next character plain (pppd's letter escapes aside).
std::vector<std::string> PppdWords(const std::string &line) {
    // Words are collected until the line ends or an unquoted "#" starts a word. For "jo\t*\t\"p4ss
    // word\"\n" the result is "jo", "*" and "p4ss word".
    std::vector<std::string> words;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size() || line[i] == '#') return words;
        std::string w;
        char quote = 0;
        if (line[i] == '"' || line[i] == '\'') quote = line[i++];
        for (; i < line.size(); ++i) {
            // A backslash adds the next character as it is, even a quote or "#"; a backslash as
            // the last character falls through and is kept as a plain character.
            if (line[i] == '\\' && i + 1 < line.size()) {
                w += line[++i];
                continue;
            }
            // The matching quote ends the word; characters right after it start a new word on the
            // next pass.
            if (quote && line[i] == quote) {
                ++i;
                break;
            }
            // Outside quotes a blank or "#" ends the word; the "#" case then ends the line's words
            // at the top of the loop.
            if (!quote && (isspace(static_cast<unsigned char>(line[i])) || line[i] == '#')) break;
            w += line[i];
        }
        words.push_back(w);
    }
}

// Passwords with "#", quotes, backslashes, blanks, an apostrophe, a leading "#", an "@" that is
// not first and a quoted-looking value must each give exactly three pppd words with the password
// intact, and read back the same through the library.
TEST(PPPoE, SecretsAreOnePppdWordAndNeverAFileName) {
    qtest::Sh("mkdir -p /etc/ppp");
    qtest::WriteFile(kPppoeConf, "USER=old\n");
    for (const char *pw : {"plain", "ab#cd", "a\"b", "a\\b", "ab cd", "it's", "\\\"#' x", "#lead",
                           "x@/etc/shadow", "'q'"}) {
        ASSERT_EQ(QAVOPPPoEConfSet(Account("jo", pw)), 0) << pw;
        EXPECT_EQ(PppdWords(qtest::ReadFile(kSecrets)), (std::vector<std::string>{"jo", "*", pw}))
            << qtest::ReadFile(kSecrets);
        QAVOPPPOECONF got;
        ASSERT_EQ(QAVOPPPoEConfGet(&got), 0);
        EXPECT_STREQ(got.szPassword, pw);
    }
    // A plain secret is written as it is.
    ASSERT_EQ(QAVOPPPoEConfSet(Account("jo", "s3cret")), 0);
    // A password without special characters is written bare, with no quotes.
    EXPECT_EQ(qtest::ReadFile(kSecrets), "jo\t*\ts3cret\n");
    // pppd reads the secret from the file a leading "@" names: refused.
    for (const char *pw : {"@/etc/shadow", "@x"}) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOPPPoEConfSet(Account("jo", pw)), -1) << pw;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(qtest::ReadFile(kSecrets), "jo\t*\ts3cret\n");
    EXPECT_FALSE(qtest::FileExists("/etc/ppp/pap-secrets.tmp"));
}

TEST(PPPoE, AFailedChangeLeavesBothFilesNamingTheOldAccount) {
    qtest::Sh("mkdir -p /etc/ppp");
    qtest::WriteFile(kSecrets, "old\t*\tsecret\n", 0600);
    qtest::WriteFile(kPppoeConf, "USER=old\n");
    // The secrets cannot be replaced (a folder holds their name).
    qtest::RemoveFile(kSecrets);
    qtest::Sh("mkdir -p /etc/ppp/pap-secrets/x");
    EXPECT_EQ(QAVOPPPoEConfSet(Account("new", "pw")), -1);
    EXPECT_EQ(qtest::ReadFile(kPppoeConf), "USER=old\n");
    qtest::Sh("rm -r /etc/ppp/pap-secrets");
    // The user cannot be written: the old secrets come back.
    qtest::WriteFile(kSecrets, "old\t*\tsecret\n", 0600);
    // A folder at the pppoe.conf path makes the user write fail after the secrets were written;
    // the old secrets must be back with mode 0600.
    qtest::RemoveFile(kPppoeConf);
    qtest::Sh("mkdir -p /etc/ppp/pppoe.conf");
    EXPECT_EQ(QAVOPPPoEConfSet(Account("new", "pw")), -1);
    EXPECT_EQ(qtest::ReadFile(kSecrets), "old\t*\tsecret\n");
    struct stat st;
    ASSERT_EQ(stat(kSecrets, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // grep -q exits 1 when nothing matches: no name containing "tmp" is left in /etc/ppp.
    EXPECT_EQ(qtest::Sh("ls -A /etc/ppp | grep -q tmp"), 1);
}

// Two accounts set at once, round after round: both writers are told 0 and
// the two files always name the same account with its own secret.
TEST(PPPoE, TwoWritersAtOnceLeaveOneWholeAccount) {
    qtest::Sh("mkdir -p /etc/ppp");
    qtest::WriteFile(kPppoeConf, "USER=old\nETH=eth0\n");
    const char *const users[] = {"alpha@isp.example", "beta@isp.example"};
    const char *const secrets[] = {"alpha-secret", "beta-secret"};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Both children block reading the pipe; when the parent closes the write end each read
        // returns 0 at once, which starts both writers together. Any byte read or a read error
        // ends the child with 3.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t kids[2];
        for (int k = 0; k < 2; ++k) {
            kids[k] = fork();
            if (kids[k] == 0) {
                // The child drops its copy of the write end; otherwise its own copy would keep the
                // read from ever returning 0.
                close(go[1]);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(3);
                _exit(QAVOPPPoEConfSet(Account(users[k], secrets[k])) == 0 ? 0 : 1);
            }
        }
        // Closing both ends in the parent removes the last write end, releasing both children.
        close(go[0]);
        close(go[1]);
        for (pid_t kid : kids) {
            int status = 0;
            ASSERT_EQ(waitpid(kid, &status, 0), kid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        QAVOPPPOECONF got{};
        ASSERT_EQ(QAVOPPPoEConfGet(&got), 0);
        // Either writer may win; the winner's user must come with its own secret in the secrets
        // file and in pppoe.conf, whose ETH line stays.
        const int who = strcmp(got.szUser, users[0]) == 0 ? 0 : 1;
        EXPECT_STREQ(got.szUser, users[who]);
        EXPECT_STREQ(got.szPassword, secrets[who]);
        EXPECT_EQ(qtest::ReadFile(kPppoeConf), "USER=" + std::string(users[who]) + "\nETH=eth0\n");
        EXPECT_EQ(qtest::Sh("ls -A /etc/ppp | grep -q tmp"), 1);
    }
}

TEST(PPPoE, SecretsReader) {
    qtest::Sh("mkdir -p /etc/ppp");
    struct Case {
        const char *file, *user, *password;
    } cases[] = {
        {"no star here\n", "", ""},
        {"# c * d\n  bob  *  pw  \nalice * x\n", "bob", "pw"},
        {"*\tpw\nbob\t*\t\n", "", ""},  // a side missing is no account
    };
    for (const Case &c : cases) {
        qtest::WriteFile(kSecrets, c.file, 0600);
        QAVOPPPOECONF got;
        // The result is filled with 'x' first, so a field the reader did not write or did not end
        // would not equal the expected string.
        memset(&got, 'x', sizeof got);
        EXPECT_EQ(QAVOPPPoEConfGet(&got), 0) << c.file;
        EXPECT_STREQ(got.szUser, c.user) << c.file;
        EXPECT_STREQ(got.szPassword, c.password) << c.file;
    }
    // A missing secrets file and a null result pointer both make the reader report -1.
    qtest::RemoveFile(kSecrets);
    QAVOPPPOECONF got;
    EXPECT_EQ(QAVOPPPoEConfGet(&got), -1);
    EXPECT_EQ(QAVOPPPoEConfGet(nullptr), -1);
}

TEST(PPPoE, SecretsLineEndsAtANulByte) {
    qtest::Sh("mkdir -p /etc/ppp");
    // Nothing after the '*' but NUL bytes is a side missing; the account is
    // the first whole one after it.
    const char file[] = "bob\0\0 *\0pw\nalice * x\0y\n";
    // sizeof - 1 drops only the literal's own terminator; the embedded NUL bytes are written to
    // the file.
    qtest::WriteFile(kSecrets, std::string(file, sizeof file - 1), 0600);
    QAVOPPPOECONF got;
    memset(&got, 'x', sizeof got);
    EXPECT_EQ(QAVOPPPoEConfGet(&got), 0);
    EXPECT_STREQ(got.szUser, "alice");
    EXPECT_STREQ(got.szPassword, "x");
}

TEST(PPPoE, ConnectAndDisconnect) {
    svctest::SetKey("pppoe_enable", "no");
    qtest::SetStandinStatus("adsl-start", 19);
    EXPECT_EQ(QAVOPPPoEService(1), 19 * 256);
    EXPECT_EQ(InfoKey("pppoe_enable"), "no");
    qtest::SetStandinStatus("adsl-start", 1);
    EXPECT_EQ(QAVOPPPoEService(1), -1);
    EXPECT_EQ(InfoKey("pppoe_enable"), "no");
    qtest::SetStandinStatus("adsl-start", 0);
    EXPECT_EQ(QAVOPPPoEService(1), 0);
    EXPECT_EQ(InfoKey("pppoe_enable"), "yes");
    qtest::ClearCalls();
    // Switching off runs adsl-stop with no arguments and writes "no"; action 2 is refused.
    EXPECT_EQ(QAVOPPPoEService(0), 0);
    EXPECT_EQ(InfoKey("pppoe_enable"), "no");
    EXPECT_EQ(qtest::Calls(), (std::vector<std::vector<std::string>>{{"/usr/sbin/adsl-stop"}}));
    EXPECT_EQ(QAVOPPPoEService(2), -1);
}

TEST(PPPoE, StatusFollowsTheConnection) {
    // With no pppoe_enable key the status is 0.
    EXPECT_EQ(QAVOPPPoEStatusGet(), 0);  // key absent
    svctest::SetKey("pppoe_enable", "YES");
    // "YES" with no connection running counts as stale: the status is 0 and the key is rewritten
    // to "no".
    EXPECT_EQ(QAVOPPPoEStatusGet(), 0);  // no connection: the switch is stale
    EXPECT_EQ(InfoKey("pppoe_enable"), "no");

    // A fake adsl-connect under /var/run/adsl.pid stands for the running connection.
    const pid_t conn = FakeDaemon("adsl-connect", "/var/run/adsl.pid");
    svctest::SetKey("pppoe_enable", "yes");
    qtest::ClearCalls();
    // On and connected: 1 and no program runs.
    EXPECT_EQ(QAVOPPPoEStatusGet(), 1);
    EXPECT_TRUE(qtest::Calls().empty());
    svctest::SetKey("pppoe_enable", "no");
    EXPECT_EQ(QAVOPPPoEStatusGet(), 0);  // switched off but connected: hang up
    EXPECT_EQ(qtest::Calls(), (std::vector<std::vector<std::string>>{{"/usr/sbin/adsl-stop"}}));
    kill(conn, SIGKILL);
    waitpid(conn, nullptr, 0);
}

// A program that waits at a FIFO until the test lets it go: it marks that
// it waits (a file), then reads a line from the FIFO. Let() lets it go.
class Gate {
  public:
    // Leftover files from earlier runs are removed so that Reached cannot see an old waiting mark
    // and mkfifo does not fail on an existing name.
    Gate(std::string fifo, std::string waiting)
        : fifo_(std::move(fifo)), waiting_(std::move(waiting)) {
        qtest::RemoveFile(fifo_);
        qtest::RemoveFile(waiting_);
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    // The stand-in program name waits at its gate (see sim/standin).
    explicit Gate(const std::string &name)
        : Gate("/sim/standin/" + name + ".gate", "/sim/standin/" + name + ".waiting") {}
    // Letting the program go here keeps a test that fails early from leaving it blocked on the
    // FIFO.
    ~Gate() {
        Let();
        qtest::RemoveFile(fifo_);
        qtest::RemoveFile(waiting_);
    }
    // Waits until the program waits at the gate.
    bool Reached() const {
        // Polls for the waiting file for up to 30 seconds; false means the program never reached
        // the gate.
        return qtest::WaitUntil([&] { return qtest::FileExists(waiting_); },
                                std::chrono::seconds(30));
    }
    // Runs at most once, since the destructor calls it again. Without the waiting mark it returns
    // at once rather than block in open.
    void Let() {
        if (let_) return;
        let_ = true;
        // Opening the FIFO blocks until the program opens it: only once it waits.
        if (!qtest::FileExists(waiting_)) return;
        const int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // One line is what the waiting program reads before it goes on.
        EXPECT_EQ(write(fd, "go\n", 3), 3);
        close(fd);
    }
    const std::string &Fifo() const { return fifo_; }
    const std::string &Waiting() const { return waiting_; }

  private:
    std::string fifo_, waiting_;
    // Set by the first Let so the destructor does not write to the FIFO a second time.
    bool let_ = false;
};

// A start script whose call with word waits at a gate before the script
// real does its work.
class GatedScript : public Gate {
  public:
    // Writes a bash wrapper at the script's path: when the first argument equals word it creates
    // the waiting file, reads one line from the FIFO, then execs the real script with all
    // arguments; any other call goes straight to the real script. The fixed /tmp/gate paths allow
    // one such gate at a time.
    GatedScript(const std::string &script, const std::string &real, const std::string &word)
        : Gate("/tmp/gate", "/tmp/gate.waiting") {
        qtest::WriteFile(script,
                         "#!/bin/bash\nif [ \"${1:-}\" = " + word + " ]; then\n  : > " + Waiting() +
                             "\n  read -r _ < " + Fifo() + "\nfi\nexec " + real + " \"$@\"\n",
                         0755);
    }
};

// Runs call in a child process; its result is the child's exit status.
pid_t InChild(const std::function<int()> &call) {
    // Only the low 8 bits of the result survive as exit status, so -1 exits as 255.
    const pid_t pid = fork();
    if (pid == 0) _exit(call() & 0xff);
    return pid;
}

// Maps 255 back to -1, so a real result of 255 also reads as -1. A failed wait or a death by
// signal gives -1000, a value no call here returns.
int Result(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1000;
    const int r = WEXITSTATUS(status);
    return r == 255 ? -1 : r;
}

// Counts the opens of a file by any process from now on.
class Opens {
  public:
    // Nonblocking, so Count returns once the queued events are read. The path must exist now, or
    // the watch fails and the EXPECT reports it.
    explicit Opens(const char *path) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_GE(inotify_add_watch(fd_, path, IN_OPEN), 0) << path;
    }
    ~Opens() { close(fd_); }
    // Drains every queued event and adds its opens to a running total, so the count grows across
    // calls.
    int Count() {
        alignas(struct inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                auto *e = reinterpret_cast<struct inotify_event *>(buf + at);
                count_ += (e->mask & IN_OPEN) != 0;
                at += static_cast<ssize_t>(sizeof *e + e->len);
            }
        }
        return count_;
    }

  private:
    int fd_;
    int count_ = 0;
};

// A service switched one way and, while that switch's script still runs,
// the other way: the second waits for the first, and the last switch wins
// in the key and in the daemon alike.
TEST(FtpSettings, TheLastOfTwoSwitchesAtOnceWins) {
    struct Case {
        int (*set)(int);
        const char *key, *script, *daemon;
    } cases[] = {
        {QAVOFTPIService, "runftpd", "S99ftpd.sh", "ftpd"},
        {QAVOMySQLIService, "runmysql", "S21mysql.sh", "mysqld"},
    };
    // Sets up the file locks the switches take before any child process uses them.
    ASSERT_EQ(SLIBFileLockInit(), 0);
    qtest::Sh("mkdir -p /tmp/real");
    for (const Case &c : cases) {
        const std::string script = std::string(svctest::kRcDir) + c.script;
        const std::string real = std::string("/tmp/real/") + c.script;
        // The real script is copied once per case, so each round can put the gated wrapper at the
        // script's path and restore the real one.
        qtest::WriteFile(real, qtest::ReadFile(script), 0755);
        for (const int first : {1, 0}) {
            SCOPED_TRACE(std::string(c.key) + (first ? " on, then off" : " off, then on"));
            // The real script is put back first, so the preparing switch below is not gated.
            qtest::WriteFile(script, qtest::ReadFile(real), 0755);
            // The first switch changes something: the daemon runs when it
            // is switched off, and not when it is switched on.
            ASSERT_EQ(c.set(!first), 0);
            ASSERT_EQ(svctest::RunningPid(c.daemon) != 0, !first);
            // The gate catches the first switch's own word: "start" when it switches on, "stop"
            // when off.
            GatedScript gate(script, real, first ? "start" : "stop");
            const pid_t a = InChild([&] { return c.set(first); });
            // Once the first switch waits in its script, it holds the rc lock.
            ASSERT_TRUE(gate.Reached());
            // Counting starts here, after the first switch took the lock, so opens counted are the
            // second switch's.
            Opens opens("/tmp/lock/lock_rc");
            const pid_t b = InChild([&] { return c.set(!first); });
            // Until the second has either acted or waits for the rc lock
            // (it tried it and tries again).
            int bStatus = 0;
            bool bEnded = false;
            qtest::WaitUntil(
                [&] {
                    // bEnded stays true once seen, since a reaped child cannot be waited for a
                    // second time.
                    bEnded = bEnded || waitpid(b, &bStatus, WNOHANG) == b;
                    return bEnded || opens.Count() >= 2;
                },
                std::chrono::seconds(30));
            // Only now may the first script finish; the second switch must then act after it.
            gate.Let();
            EXPECT_EQ(Result(a), 0);
            if (!bEnded) {
                ASSERT_EQ(waitpid(b, &bStatus, 0), b);
            }
            EXPECT_TRUE(WIFEXITED(bStatus) && WEXITSTATUS(bStatus) == 0);
            // The last switch is !first: switching on then off leaves "no", off then on leaves
            // "yes", and the daemon runs only in the second case.
            EXPECT_EQ(InfoKey(c.key), first ? "no" : "yes");
            EXPECT_EQ(svctest::RunningPid(c.daemon) != 0, !first);
        }
        qtest::WriteFile(script, qtest::ReadFile(real), 0755);
        // The real script is back and the service switched off, so the next case and test start
        // without a running daemon.
        ASSERT_EQ(c.set(0), 0);
    }
}

// A switch whose caller is killed while its start script runs: the script
// goes on in its own session after the caller's rc lock has gone. The next
// switch waits for it before its own script, so that the last switch still
// wins in the key and in the daemon.
TEST(FtpSettings, AStartWhoseCallerWasKilledEndsBeforeTheNextSwitch) {
    ASSERT_EQ(SLIBFileLockInit(), 0);
    const std::string script = std::string(svctest::kRcDir) + "S99ftpd.sh";
    const std::string real = "/tmp/real/S99ftpd.sh";
    qtest::Sh("mkdir -p /tmp/real");
    qtest::WriteFile(real, qtest::ReadFile(script), 0755);
    // Starts from off with no ftpd running, so the orphaned start's effect would show.
    ASSERT_EQ(QAVOFTPIService(0), 0);
    ASSERT_EQ(svctest::RunningPid("ftpd"), 0);
    // The start takes a second before the real script starts the daemon;
    // the script marks when it runs and when it has ended.
    qtest::WriteFile(script,
                     "#!/bin/bash\nif [ \"${1:-}\" = start ]; then\n  : > /tmp/started\n"
                     "  sleep 1\nfi\n" +
                         real + " \"$@\"\nstatus=$?\n: > /tmp/ended.\"${1:-}\"\nexit $status\n",
                     0755);
    const pid_t caller = InChild([] { return QAVOFTPIService(1); });
    ASSERT_TRUE(qtest::WaitUntil([] { return qtest::FileExists("/tmp/started"); },
                                 std::chrono::seconds(30)));
    // The caller dies while the script sleeps, before the real script starts ftpd.
    kill(caller, SIGKILL);
    ASSERT_EQ(waitpid(caller, nullptr, 0), caller);

    // This switch must wait for the orphaned start to end before running its own stop, or the
    // start could bring ftpd up afterwards.
    EXPECT_EQ(QAVOFTPIService(0), 0);
    // Whatever the orphaned start did, it has done by now.
    ASSERT_TRUE(qtest::WaitUntil([] { return qtest::FileExists("/tmp/ended.start"); },
                                 std::chrono::seconds(30)));
    // The last switch wins: the key is "no" and no ftpd runs.
    EXPECT_EQ(InfoKey("runftpd"), "no");
    EXPECT_EQ(svctest::RunningPid("ftpd"), 0);
    qtest::WriteFile(script, qtest::ReadFile(real), 0755);
}

// The status query hangs up a connection the switch says is off: its
// adsl-stop may take long, and the settings' readers answer meanwhile.
TEST(PPPoE, ReadersAnswerWhileTheStatusQueryHangsUp) {
    Gate stop("adsl-stop");
    const pid_t conn = FakeDaemon("adsl-connect", "/var/run/adsl.pid");
    svctest::SetKey("pppoe_enable", "no");
    svctest::SetKey("runtelnet", "yes");
    // The switch is off but a connection runs, so the query calls adsl-stop and blocks at the
    // gate.
    const pid_t query = InChild([] { return QAVOPPPoEStatusGet(); });
    ASSERT_TRUE(stop.Reached());
    // Both readers answer while the query still waits in adsl-stop; httpredirect has no key here
    // and reads 0.
    EXPECT_EQ(QAVOTelnetIsEnabled(), 1);
    EXPECT_EQ(QAVOHttpRedirectGet(), 0);
    stop.Let();
    // Once let go, the query reports 0, the switch's off state.
    EXPECT_EQ(Result(query), 0);
    kill(conn, SIGKILL);
    waitpid(conn, nullptr, 0);
}

// ------------------------------------------------------- SMB connections

TEST(SmbConnections, ListedByUserAndShareAndEndedByWholeIds) {
    // Three fake smbd processes for bob, b2 showing the full sbin path, one for alice, and one
    // process not named smbd.
    const pid_t b1 = FakeDaemon("smbd", "/var/run/c1.pid");
    const pid_t b2 = FakeDaemon("/usr/qavo/sbin/smbd", "/var/run/c2.pid");
    const pid_t b3 = FakeDaemon("smbd", "/var/run/c3.pid");
    const pid_t a1 = FakeDaemon("smbd", "/var/run/c4.pid");
    const pid_t other = FakeDaemon("bob-helper", "/var/run/c5.pid");
    auto s = [](pid_t p) { return std::to_string(p); };
    // Each line holds a pid, a user and a share. 999999 names no running process, a1 appears twice
    // (alice on public, bobby on media) and "other" is no smbd.
    qtest::WriteFile("/sim/smbstatus.conf", s(b1) + " bob public\n" + s(a1) + " alice public\n" +
                                                s(b2) + " bob bob\n" + s(other) + " bob home\n" +
                                                "999999 bob public\n" + s(b3) + " bob media\n" +
                                                s(a1) + " bobby media\n");
    char buf[256];
    // Mode 0 matches the user: b1, b2 and b3, comma-separated. The process not named smbd, the
    // dead pid and "bobby" (only a prefix match) are left out.
    EXPECT_EQ(QAVOGetUserConnOfSmb("bob", 0, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), s(b1) + "," + s(b2) + "," + s(b3));
    // Mode 1 matches the share: public gives b1 and a1; the dead pid on public is left out.
    EXPECT_EQ(QAVOGetUserConnOfSmb("public", 1, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), s(b1) + "," + s(a1));
    EXPECT_EQ(QAVOGetUserConnOfSmb("nobody", 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    // Too small for all: the whole ids that fit, and 0x0100.
    const size_t two = s(b1).size() + 1 + s(b2).size() + 1;
    SLIBErrSet(0);
    EXPECT_EQ(QAVOGetUserConnOfSmb("bob", 0, buf, static_cast<int>(two + 2)), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_BUF_TOO_SMALL);
    EXPECT_EQ(std::string(buf), s(b1) + "," + s(b2));

    // A user name with shell syntax just matches nobody and runs nothing.
    EXPECT_EQ(QAVOGetUserConnOfSmb("x;touch /tmp/p", 0, buf, sizeof buf), 0);
    EXPECT_FALSE(qtest::FileExists("/tmp/p"));
    // Mode 2 and a null user are refused.
    EXPECT_EQ(QAVOGetUserConnOfSmb("bob", 2, buf, sizeof buf), -1);
    EXPECT_EQ(QAVOGetUserConnOfSmb(nullptr, 0, buf, sizeof buf), -1);

    // The list mixes bob's three ids with -1, 0, a non-number, 1, the process not named smbd and a
    // trailing comma; the call reports 9.
    std::string list = s(b1) + "," + s(b2) + "," + s(b3) + ",-1,0,abc,1," + s(other) + ",";
    EXPECT_EQ(QAVOKillSmbConn(list.data()), 9);
    // Only bob's three smbd processes end by SIGTERM; a1 was not listed and the process not named
    // smbd is not killed.
    for (pid_t p : {b1, b2, b3})
        EXPECT_EQ(EndedBy(p), SIGTERM);
    EXPECT_EQ(EndedBy(a1), 0);
    EXPECT_EQ(EndedBy(other), 0);
    // A null list is refused; the survivors are then killed and reaped.
    EXPECT_EQ(QAVOKillSmbConn(nullptr), -1);
    for (pid_t p : {a1, other}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

}  // namespace
