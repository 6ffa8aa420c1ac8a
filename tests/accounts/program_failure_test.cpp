// The programs the account and service calls start, failed one way at a
// time: each call tells the failure, runs nothing after it but what its row
// allows, and leaves what it guards as it was. A way a row leaves out is
// one its program cannot show: a program whose output the call does not
// read has no cut of its own (a cut one is a killed one there).
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "appliance.h"
#include "program_failure.h"
#include "qavo_apple.h"
#include "qavo_group.h"
#include "qavo_netbkp.h"
#include "qavo_netservice.h"
#include "qavo_service.h"
#include "qavo_servicemove.h"
#include "qavo_servsetting.h"
#include "qavo_share.h"
#include "qavo_user.h"
#include "sdk_pwhash.h"
#include "sdk_userset.h"
#include "services_support.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_szhash.h"
#include "slib_szlist.h"

namespace {

using qtest::ClearStandin;
using qtest::FailStandin;
using qtest::Way;
using Row = qtest::FailedProgramRow;

const std::vector<Way> kNoCut = {Way::kExit1, Way::kKilled};

std::string Key(const char *key) {
    char value[64] = "";
    SLIBFileGetKeyValue("/etc/qavoinfo.conf", key, value, sizeof value, 0);
    return value;
}

std::string Info() {
    return qtest::ReadFile("/etc/qavoinfo.conf");
}

// The plain recording stand-in laid over start scripts or daemons, so that
// they can be killed as well: the start scripts' and the daemons' own
// stand-ins know an exit status only. Failed, either starts or stops
// nothing.
void Plain(const std::vector<std::string> &paths) {
    for (const std::string &p : paths)
        qtest::InstallStandin(p);
}

std::string Rc(const char *script) {
    return std::string(svctest::kRcDir) + script;
}

// A row of the service switch: the script (or daemon) fails, the call's
// answer masked to the bit it would set.
Row Switch(const char *caller, const char *program, const char *mode, uint32_t mask, int action,
           uint32_t bit, std::vector<std::string> allowed = {}) {
    return {caller,
            program,
            mode,
            [] {},
            [program](Way w) { FailStandin(program, w); },
            [mask, action, bit] {
                const int r = QAVONetService(mask, action);
                return r < 0 ? r : r & static_cast<int>(bit);
            },
            0,
            Info,
            std::move(allowed),
            [program] { ClearStandin(program); },
            kNoCut};
}

TEST(FailedProgram, ServiceSwitchScriptsAndDaemons) {
    for (const char *key : {"runsamba", "runftpd", "runmediaservice", "runmysql"})
        svctest::SetKey(key, "yes");
    Plain({Rc("S81atalk.sh"), Rc("S99ftpd.sh"), Rc("S20pgsql.sh"), Rc("S99iTunes.sh"),
           Rc("S86qavodms.sh"), Rc("S55lpd.sh"), "/usr/qavo/sbin/smbd", "/usr/qavo/sbin/nmbd"});
    const char *netservice = "sdk/accounts/qavo_netservice.cpp:";
    const std::string afp = std::string(netservice) + "Afp";
    const std::string ftp = std::string(netservice) + "Ftp";
    const std::string packages = std::string(netservice) + "Packages";
    const std::string single = std::string(netservice) + "SingleScript";
    const std::string stopStart = std::string(netservice) + "StopStartScript";
    const std::string smb = std::string(netservice) + "SmbStart";
    const std::vector<Row> rows = {
        Switch(afp.c_str(), "S81atalk.sh", "start", NETSERV_AFP, NETSERV_START, NETSERV_DONE_AFP),
        Switch(afp.c_str(), "S81atalk.sh", "stop", NETSERV_AFP, NETSERV_STOP, NETSERV_DONE_AFP),
        // A restart starts after its stop whatever the stop gave; the start
        // decides.
        Switch(afp.c_str(), "S81atalk.sh", "stop", NETSERV_AFP, NETSERV_RESTART, NETSERV_DONE_AFP,
               {"S81atalk.sh start"}),
        Switch(ftp.c_str(), "S99ftpd.sh", "start", NETSERV_FTP, NETSERV_START, NETSERV_DONE_FTP),
        Switch(ftp.c_str(), "S99ftpd.sh", "start", NETSERV_FTP, NETSERV_RESTART, NETSERV_DONE_FTP),
        // The packages' scripts run one after another: a failed one clears
        // its own bit only.
        Switch(packages.c_str(), "S20pgsql.sh", "start", NETSERV_PACKAGES, NETSERV_START,
               NETSERV_DONE_PGSQL,
               {"S21mysql.sh start", "mysqld -D", "S25download.sh start", "scheduler -D",
                "S66qavoindexd.sh start", "S86qavodms.sh start", "S99iTunes.sh start"}),
        Switch(packages.c_str(), "S99iTunes.sh", "stop", NETSERV_PACKAGES, NETSERV_STOP,
               NETSERV_DONE_ITUNES,
               {"S86qavodms.sh stop", "S66qavoindexd.sh stop", "S25download.sh stop",
                "S20pgsql.sh stop", "S21mysql.sh stop"}),
        Switch(single.c_str(), "S86qavodms.sh", "start", NETSERV_MEDIA, NETSERV_START,
               NETSERV_DONE_MEDIA),
        Switch(single.c_str(), "S86qavodms.sh", "stop", NETSERV_MEDIA, NETSERV_STOP,
               NETSERV_DONE_MEDIA),
        Switch(single.c_str(), "S86qavodms.sh", "restart", NETSERV_MEDIA, NETSERV_RESTART,
               NETSERV_DONE_MEDIA),
        Switch(stopStart.c_str(), "S55lpd.sh", "stop", NETSERV_LPD, NETSERV_STOP, NETSERV_DONE_LPD),
        Switch(stopStart.c_str(), "S55lpd.sh", "start", NETSERV_LPD, NETSERV_START,
               NETSERV_DONE_LPD),
        // A restart whose stop failed starts no second daemon.
        Switch(stopStart.c_str(), "S55lpd.sh", "stop", NETSERV_LPD, NETSERV_RESTART,
               NETSERV_DONE_LPD),
        // nmbd is not started beside an smbd that failed.
        Switch(smb.c_str(), "smbd", "-D", NETSERV_SMB, NETSERV_START, NETSERV_DONE_SMB),
        Switch(smb.c_str(), "nmbd", "-D", NETSERV_SMB, NETSERV_START, NETSERV_DONE_SMB),
    };
    qtest::DriveFailures(rows);
}

// The events of the all-services stop name a stop that failed as not done.
TEST(FailedProgram, AStopThatFailedIsRecordedAsNotStopped) {
    svctest::SetKey("runmysql", "yes");
    Plain({Rc("S21mysql.sh")});
    for (Way w : kNoCut) {
        SCOPED_TRACE(qtest::WayName(w));
        qtest::RemoveFile("/var/log/qavosys.log");
        FailStandin("S21mysql.sh", w);
        ASSERT_EQ(ErrNetServiceStop(), 0);
        ClearStandin("S21mysql.sh");
        EXPECT_EQ(svctest::SystemLogEvents(), std::vector<uint32_t>{0x11B00403});
    }
}

TEST(FailedProgram, ServiceSettingScripts) {
    Plain({Rc("S86qavodms.sh")});
    std::vector<Row> rows = {
        // The switch stays recorded as asked (the daemon's start at boot
        // follows it); the call says that the script failed.
        {"sdk/accounts/qavo_servsetting.cpp:QAVOMediaService",
         "S86qavodms.sh",
         "start",
         [] { svctest::SetKey("runmediaservice", "yes"); },
         [](Way w) { FailStandin("S86qavodms.sh", w); },
         [] { return QAVOMediaService(1); },
         -1,
         [] { return Key("runmediaservice"); },
         {},
         [] { ClearStandin("S86qavodms.sh"); },
         kNoCut},
        {"sdk/accounts/qavo_servsetting.cpp:ScriptService",
         "S86qavodms.sh",
         "stop",
         [] { svctest::SetKey("runmediaservice", "no"); },
         [](Way w) { FailStandin("S86qavodms.sh", w); },
         [] { return QAVOMediaService(0); },
         -1,
         [] { return Key("runmediaservice"); },
         {},
         [] { ClearStandin("S86qavodms.sh"); },
         kNoCut},
        {"sdk/accounts/qavo_servsetting.cpp:Act",
         "S10UPnPportmap.sh",
         "restart",
         [] {},
         [](Way w) { FailStandin("S10UPnPportmap.sh", w); },
         [] { return QAVOUPnPService(QAVO_SERV_RESTART); },
         -1,
         Info,
         {},
         [] { ClearStandin("S10UPnPportmap.sh"); },
         kNoCut},
        {"sdk/accounts/qavo_servsetting.cpp:Act",
         "S09DDNS.sh",
         "restart",
         [] {},
         [](Way w) { FailStandin("S09DDNS.sh", w); },
         [] { return QAVODDNSService(QAVO_SERV_START); },
         -1,
         Info,
         {},
         [] { ClearStandin("S09DDNS.sh"); },
         kNoCut},
    };
    qtest::DriveFailures(rows);

    // A running daemon's stop that fails.
    const pid_t upnpd = svctest::SleepingAs("upnpd");
    qtest::DriveFailures({{"sdk/accounts/qavo_servsetting.cpp:Act",
                           "S10UPnPportmap.sh",
                           "stop",
                           [] {},
                           [](Way w) { FailStandin("S10UPnPportmap.sh", w); },
                           [] { return QAVOUPnPService(QAVO_SERV_STOP); },
                           -1,
                           Info,
                           {},
                           [] { ClearStandin("S10UPnPportmap.sh"); },
                           kNoCut}});
    kill(upnpd, SIGKILL);
    waitpid(upnpd, nullptr, 0);
}

// The link switched off while a connection runs: a hang-up that fails is
// no "not connected".
TEST(FailedProgram, PppoeHangUpThatFailed) {
    const pid_t conn = svctest::SleepingAs("adsl-connect");
    qtest::DriveFailures({{"sdk/accounts/qavo_servsetting.cpp:QAVOPPPoEStatusGet",
                           "adsl-stop",
                           "",
                           [] { svctest::SetKey("pppoe_enable", "no"); },
                           [](Way w) { FailStandin("adsl-stop", w); },
                           [] { return QAVOPPPoEStatusGet(); },
                           -1,
                           [] { return Key("pppoe_enable"); },
                           {},
                           [] { ClearStandin("adsl-stop"); },
                           kNoCut}});
    EXPECT_EQ(SLIBErrGet(), ERR_EXEC_FAILED);
    // The hang-up that succeeds: not connected.
    EXPECT_EQ(QAVOPPPoEStatusGet(), 0);
    kill(conn, SIGKILL);
    waitpid(conn, nullptr, 0);
}

constexpr const char *kAfpdConf = SZF_QAVO_AFPD_CONF;
constexpr const char *kLabLine = "nas:AFPServer@Lab -tcp -ddp -uamlist x.so -nouservol\n";

std::string AppleFiles() {
    return qtest::ReadFile(kAfpdConf) + "|" + Key("AppleTalk");
}

TEST(FailedProgram, AppleTalkStartsAndTheZoneQuery) {
    ASSERT_EQ(sethostname("nas", 3), 0);
    Plain({"/usr/qavo/sbin/afpd"});
    // The zone asked is the one the files hold: what the call writes is
    // what was there, and a failure changes nothing else.
    auto settings = [] {
        qtest::WriteFile(kAfpdConf, kLabLine);
        svctest::SetKey("AppleTalk", "lo");
    };
    std::vector<Row> rows = {
        {"sdk/accounts/qavo_apple.cpp:QAVOAppleTalkSet",
         "afpd",
         "",
         settings,
         [](Way w) { FailStandin("afpd", w); },
         [] { return QAVOAppleTalkSet("lo", "Lab"); },
         -1,
         AppleFiles,
         {},
         [] { ClearStandin("afpd"); },
         kNoCut},
        // Another interface: AppleTalk's start script.
        {"sdk/accounts/qavo_apple.cpp:QAVOAppleTalkSet",
         "rc.atalk",
         "",
         settings,
         [](Way w) {
             svctest::SetKey("AppleTalk", "eth9");
             FailStandin("rc.atalk", w);
         },
         [] { return QAVOAppleTalkSet("lo", "Lab"); },
         -1,
         [] { return qtest::ReadFile(kAfpdConf); },
         {},
         [] { ClearStandin("rc.atalk"); },
         kNoCut},
        // A cut answer names fewer zones than the network has: taken whole,
        // it would reset the server's zone.
        {"sdk/accounts/qavo_apple.cpp:QAVOAppleZoneCheck",
         "getzones",
         "",
         [] {
             svctest::SetKey("AppleTalk", "eth0");
             qtest::WriteFile(SZF_QAVO_ATALKD_CONF,
                              "eth0 -phase 2 -zone \"Lab\" -zone \"Office\"\n");
             qtest::WriteFile(kAfpdConf, kLabLine);
         },
         [](Way w) { FailStandin("getzones", w, "Lab\n"); },
         [] { return QAVOAppleZoneCheck(); },
         -1,
         AppleFiles,
         {},
         [] { ClearStandin("getzones"); }},
    };
    qtest::DriveFailures(rows);
}

// A user and a group of the domain.
constexpr const char *kDomain =
    "user  DOM\\bob    S-1-5-21-1-2-3-1105  20001  20000,70001\n"
    "group DOM\\staff  S-1-5-21-1-2-3-1001  70001\n";

// A failed lookup of one wbinfo query: exit 1, killed, or killed after a
// part of its answer (a shorter number, a SID cut short).
void FailWbinfo(const char *query, Way w, const char *part) {
    const std::string how = w == Way::kExit1    ? "1"
                            : w == Way::kKilled ? "kill"
                                                : std::string("kill ") + part;
    qtest::WriteFile("/sim/domain.conf", std::string("fail wbinfo") + query + " " + how + "\n");
}

Row Lookup(const char *caller, const char *query, const char *part, std::function<int()> call) {
    return {caller,
            "wbinfo",
            query,
            [] { qtest::WriteFile("/sim/wbinfo.conf", kDomain); },
            [query, part](Way w) { FailWbinfo(query, w, part); },
            std::move(call),
            -1,
            [] { return std::string(); },
            {},
            [] { qtest::RemoveFile("/sim/domain.conf"); }};
}

// The hash of gids a membership test reads, holding what a cut answer
// would give.
int MemberOfCut() {
    PSLIBSZHASH gids = PshSLIBSzHashAlloc(512);
    SLIBSzHashSetValue(&gids, "7000", "");
    const int r = QAVOIsDGRPMemByDC(gids, "DOM\\staff");
    SLIBSzHashFree(gids);
    return r;
}

// The gid list of bob: -1 with nothing added, or what it found.
int GidList() {
    PSLIBSZHASH gids = PshSLIBSzHashAlloc(512);
    const int r = QAVOGetDUserGidList("DOM\\bob", &gids);
    const int n = SLIBSzHashCount(gids);
    SLIBSzHashFree(gids);
    return r < 0 && n > 0 ? -2 : r;
}

TEST(FailedProgram, WinbindLookups) {
    const char *gid = "sdk/accounts/qavo_group.cpp:QAVOConvertGpName2Gid";
    const char *wbinfo = "sdk/accounts/qavo_user.cpp:Wbinfo";
    char sid[64];
    const std::vector<Row> rows = {
        Lookup(gid, "-Y", "7000", [] { return QAVOConvertGpName2Gid("DOM\\staff"); }),
        // A failed lookup is no "not a member" either, nor a member.
        Lookup(gid, "-Y", "7000", MemberOfCut),
        Lookup(wbinfo, "-n", "S-1-5-21-1-2-3-110",
               [&sid] { return QAVOGetDUserSid("DOM\\bob", sid, sizeof sid); }),
        Lookup(wbinfo, "-S", "2000", [] { return QAVOGetDUserUid("DOM\\bob"); }),
        Lookup(wbinfo, "-r", "2000", [] { return QAVOGetDUserGid("DOM\\bob"); }),
        Lookup(wbinfo, "-r", "20000\n7000", GidList),
    };
    qtest::DriveFailures(rows);
    // Each answers once the lookups work.
    EXPECT_EQ(QAVOConvertGpName2Gid("DOM\\staff"), 70001);
    EXPECT_EQ(QAVOGetDUserSid("DOM\\bob", sid, sizeof sid), 0);
    EXPECT_STREQ(sid, "S-1-5-21-1-2-3-1105");
    EXPECT_EQ(QAVOGetDUserUid("DOM\\bob"), 20001);
    EXPECT_EQ(QAVOGetDUserGid("DOM\\bob"), 20000);
    EXPECT_EQ(GidList(), 0);
}

// The database's data on volume 1 with its link, its daemon running: a
// stop that fails leaves the daemon running, and the move stops before the
// data is touched, starting what it stopped again.
TEST(FailedProgram, ServiceMoveStopsWithItsDaemon) {
    for (int v : {1, 2})
        ASSERT_EQ(qtest::Sh("mkdir -p /volume" + std::to_string(v) +
                            " && mount -t tmpfs -o size=16m tmpfs /volume" + std::to_string(v)),
                  0);
    qtest::WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tsecurity=user\n");
    ASSERT_EQ(qtest::Sh("mkdir -p /volume1/@database/mysql && echo rows > "
                        "/volume1/@database/mysql/table.db"),
              0);
    ASSERT_EQ(QAVOServiceLinkSet(SERVICE_MYSQL, "mysql", 1), 0);
    Plain({Rc("S21mysql.sh")});
    ASSERT_EQ(svctest::StartDaemon("mysqld"), 0);
    const int pid = svctest::RunningPid("mysqld");
    ASSERT_NE(pid, 0);
    qtest::DriveFailures({{"sdk/accounts/qavo_servicemove.cpp:RunDaemon",
                           "S21mysql.sh",
                           "stop",
                           [] {},
                           [](Way w) { FailStandin("S21mysql.sh", w); },
                           [] {
                               // The wait for the daemon to go passes at once.
                               qtest::ScopedFastTime fast;
                               return QAVOServiceVolumeSet(SERVICE_MYSQL, 2);
                           },
                           -1,
                           [] {
                               std::string tree;
                               qtest::Sh(
                                   "cd / && find volume1 volume2 | sort; "
                                   "readlink /var/services/mysql",
                                   &tree);
                               return tree + std::to_string(svctest::RunningPid("mysqld"));
                           },
                           {"S21mysql.sh start"},
                           [] { ClearStandin("S21mysql.sh"); },
                           kNoCut}});
    EXPECT_EQ(svctest::RunningPid("mysqld"), pid);
    // What the move stopped is started again (here that fails too, and is
    // only logged: the move's own failure is the answer).
    qtest::ClearCalls();
    FailStandin("S21mysql.sh", Way::kExit1);
    {
        qtest::ScopedFastTime fast;
        EXPECT_EQ(QAVOServiceVolumeSet(SERVICE_MYSQL, 2), -1);
    }
    ClearStandin("S21mysql.sh");
    EXPECT_EQ(qtest::CallsOfProgram("S21mysql.sh"),
              (std::vector<std::vector<std::string>>{{"stop"}, {"start"}}));
    qtest::Sh("umount -l /volume1; umount -l /volume2");
}

// Guest login for AFP follows the guest's password; the server's settings
// are copied first by cp. A copy that fails fails the account change,
// and nothing of it is put in place.
TEST(FailedProgram, GuestPasswordWithTheAfpCopyFailing) {
    mkdir("/usr/qavo/etc/private", 0700);
    const char *hash = "$1$Ab$Y4VrSqX5m3ZmA1kpLk6b60";
    qtest::WriteFile("/etc/passwd",
                     "root:x:0:0:root:/root:/bin/sh\n"
                     "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
                     "guest:x:1025:100:Guest:/nonexist:/bin/csh\n");
    std::string shadow;
    for (const char *n : {"root", "admin", "guest"})
        shadow += std::string(n) + ":" + hash + ":14000:0:99999:7:::\n";
    qtest::WriteFile("/etc/shadow", shadow, 0600);
    qtest::WriteFile(SZF_SMBPASSWD,
                     "admin:1024:01FC5A6BE7BC6929AAD3B435B51404EE:0CB6948805F797BF2A82807973B89537"
                     ":[U          ]:LCT-4A5B6C7D:\n"
                     "guest:1025:01FC5A6BE7BC6929AAD3B435B51404EE:0CB6948805F797BF2A82807973B89537"
                     ":[U          ]:LCT-4A5B6C7D:\n",
                     0600);
    qtest::WriteFile("/etc/group", "root:x:0:\nusers:x:100:nobody,nobody\n");
    qtest::WriteFile(SZF_SMBCONF, "[global]\n\tworkgroup=WG\n");
    qtest::WriteFile(SZF_AFPD_CONF, "- -transall -uamlist uams_noguest.so,uams_clrtxt.so\n");
    qtest::WriteFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
    qtest::WriteFile("/etc.defaults/qavoinfo.conf", "maxaccounts=\"500\"\n");
    qtest::WriteFile("/etc/mail", "admin=\"admin@example.org\"\n");
    qtest::WriteFile(SZF_HTPASSWD, std::string("admin:") + hash + "\n");
    qtest::WriteFile(QAVO_NETBKP_RSYNCD_CONF, "[NetBackup]\npath = /volume1/NetBackup\n");
    auto files = [] {
        std::string all;
        for (const char *f : {"/etc/passwd", "/etc/shadow", SZF_SMBPASSWD, SZF_AFPD_CONF})
            all += qtest::ReadFile(f) + "|";
        return all + (qtest::FileExists(SZF_AFPD_CONF_TMP) ? "tmp left" : "");
    };
    auto guest = [] {
        std::string name = "guest", password;
        QAVOUSERSET set = {1, name.data(), name.data(), password.data(), nullptr, 0, nullptr};
        PSLIBSZLIST failed = PslSLIBSzListAlloc(64);
        const int r = QAVOUserSetLocal(&set, 1, &failed);
        SLIBSzListFree(failed);
        return r;
    };
    // The failing wrapper takes cp's place for the call only. A cp that
    // failed before it copied leaves no copy to read; one that copied and
    // then failed (or died) leaves a whole copy: its status alone tells.
    const char *stage = "sdk/accounts/sdk_userdb.cpp:StageGuestAfpd";
    auto afterCopy = [](Way w) { return w == Way::kExit1 ? "done 1" : "done kill"; };
    qtest::DriveFailures(
        {qtest::Failing(
             stage, "/bin/cp", "", [] {}, guest, -1, files, {}, kNoCut),
         qtest::Failing(
             stage, "/bin/cp", "", [] {}, guest, -1, files, {}, kNoCut, afterCopy)});
    // A copy that cannot be read back whole is no copy without the option
    // to switch: the change fails as well.
    const std::string before = files();
    qtest::WriteFile("/sim/kernel.conf", std::string("readfail ") + SZF_AFPD_CONF_TMP + " 10\n");
    EXPECT_EQ(guest(), -1);
    qtest::RemoveFile("/sim/kernel.conf");
    EXPECT_EQ(files(), before);
    // With the copy the change is made.
    EXPECT_EQ(guest(), 0);
    EXPECT_EQ(qtest::ReadFile(SZF_AFPD_CONF),
              "- -transall -uamlist uams_guest.so,uams_clrtxt.so\n");
}

}  // namespace
