// The programs the network, backup and power calls start, failed one way
// at a time (exit 1, killed, killed half-way through what it does): the
// call tells the failure, runs nothing after it but its put-backs, and
// leaves the interface, the routes, the files and the switches as they were.
// Host programs (route, ifconfig, ping, mv, touch, nslookup, rsync) get the
// failing wrapper laid over them for the row: it records the call and fails
// the one the row names; every other call reaches the program itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "cfgbackup.h"
#include "netbkp_server.h"
#include "program_failure.h"
#include "qavo_net.h"
#include "qavo_netbkp.h"
#include "qavo_netbkprun.h"
#include "qavo_share.h"
#include "qavo_sharemgmt.h"
#include "qavo_sys.h"
#include "qavobios.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"
#include "slib_szlist.h"

namespace {

using qtest::Way;
using Row = qtest::FailedProgramRow;

using qtest::Failing;

std::string Out(const std::string &cmd) {
    std::string out;
    qtest::Sh(cmd + " 2>&1", &out);
    return out;
}

// ---------------------------------------------------------------- network

const char *const kIfcfg = "/etc/sysconfig/network-scripts/ifcfg-eth0";
const char *const kNetwork = "/etc/sysconfig/network";

// eth0, a veth end, at 192.0.2.10/24 with the default route through
// 192.0.2.254, as its files say.
void Eth0() {
    if (qtest::FileExists("/sim/eth0-made")) return;
    qtest::WriteFile("/sim/eth0-made", "");
    if (!qtest::FileExists("/sys/class/net")) {
        mkdir("/sys", 0755);
        ASSERT_EQ(mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);
    }
    ASSERT_EQ(qtest::Sh("ip link add eth0 type veth peer name peer0 && ip link set eth0 up && "
                        "ip link set peer0 up && "
                        "ip addr add 192.0.2.10/24 brd 192.0.2.255 dev eth0 && "
                        "ip route add default via 192.0.2.254 >/dev/null 2>&1"),
              0);
    qtest::WriteFile(kIfcfg,
                     "IPADDR=192.0.2.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
    qtest::WriteFile(kNetwork, "HOSTNAME=appliance\nGATEWAY=192.0.2.254\n");
    qtest::WriteFile("/etc/resolv.conf", "nameserver\t192.0.2.53\n");
    qtest::WriteFile("/usr/qavo/etc/smb.conf", "[global]\n\tworkgroup = WG\n");
}

// What a change of the card leaves: the kernel's address and routes and
// every file the change writes.
std::string NetState() {
    std::string s = Out("ip -4 -o addr show dev eth0 | awk '{print $4, $6}'") +
                    Out("ip route show default") + qtest::ReadFile(kIfcfg) +
                    qtest::ReadFile(kNetwork);
    for (const char *f : {"/etc/resolv.conf", "/etc/hosts", "/etc/resolv.conf.tmp"})
        s += std::string(f) + ":" + (qtest::FileExists(f) ? qtest::ReadFile(f) : "<none>") + "\n";
    return s;
}

int SetCard(const char *ip, const char *mask, const char *gateway) {
    QAVONETCARDINFO c{};
    c.bStatic = 1;
    strcpy(c.szIf, "eth0");
    strcpy(c.szIP, ip);
    strcpy(c.szMask, mask);
    strcpy(c.szGateway, gateway);
    strcpy(c.dns[0], "192.0.2.54");
    return QAVONetSetCard1(&c, nullptr);
}

std::vector<Row> NetRows() {
    auto change = [] { return SetCard("192.0.2.20", "255.255.255.0", "192.0.2.1"); };
    // The same address keeps the default route: only the gateway changes.
    auto gateway = [] { return SetCard("192.0.2.10", "255.255.255.0", "192.0.2.1"); };
    // A cut ifconfig or route has done its work before it dies: the call
    // fails all the same and puts the address and the route back.
    return {
        Failing("sdk/system/qavo_net.cpp:SetIPNetmask", "/sbin/ifconfig", "", Eth0, change, -1,
                NetState, {"ifconfig eth0"}, {Way::kExit1, Way::kKilled, Way::kCut}),
        Failing("sdk/system/qavo_net.cpp:RouteGateway", "/sbin/route", "add", Eth0, change, -1,
                NetState, {"route delete", "route add", "ifconfig eth0"},
                {Way::kExit1, Way::kKilled, Way::kCut}),
        Failing("sdk/system/qavo_net.cpp:RouteGateway", "/sbin/route", "delete", Eth0, gateway, -1,
                NetState, {"route add", "ifconfig eth0"}, {Way::kExit1, Way::kKilled}),
        // A cut delete has deleted the route: the call is then done, as
        // GatewayRemovalIsJudgedByTheRoutingTable shows.
        Failing("sdk/system/qavo_net.cpp:QAVOILnxRemoveGateway", "/sbin/route", "delete", Eth0,
                [] { return QAVOILnxRemoveGateway(); }, -1, NetState, {},
                {Way::kExit1, Way::kKilled}),
        Failing("sdk/system/qavo_net.cpp:QAVOILnxRenewResolvConf", "/bin/mv", "-f", Eth0,
                [] { return QAVOILnxRenewResolvConf(); }, -1, NetState, {"mv -f"},
                {Way::kExit1, Way::kKilled, Way::kCut}),
        Failing("sdk/system/qavo_net.cpp:QAVOILnxRenewResolvConf", "/bin/touch", "", Eth0,
                [] { return QAVOILnxRenewResolvConf(); }, -1, NetState, {},
                {Way::kExit1, Way::kKilled, Way::kCut}),
        // ping's exit 1 is its answer (no reply): PingAnswersByItsStatusOnly.
        Failing("sdk/system/qavo_net.cpp:QAVOIIpConflict", "/bin/ping", "", Eth0,
                [] { return QAVOIIpConflict("eth0", "192.0.2.30"); }, -1, NetState, {},
                {Way::kKilled, Way::kCut}),
    };
}

}  // namespace

TEST(FailedSystemProgram, NetworkChangesTellTheFailureAndPutBackWhatTheyChanged) {
    qtest::DriveFailures(NetRows());
    // The control: the same change with nothing failed is made.
    ASSERT_EQ(SetCard("192.0.2.20", "255.255.255.0", "192.0.2.1"), 0);
    EXPECT_EQ(Out("ip route show default"), "default via 192.0.2.1 dev eth0 \n");
}

// A static change of an interface on DHCP whose ifconfig fails: the
// client, stopped for the change, runs again and the lease's address is
// back, with the files as they were.
TEST(FailedSystemProgram, AFailedStaticChangeStartsTheDhcpClientAgain) {
    Eth0();
    qtest::WriteFile("/sim/standin/dhcpcd.lease",
                     "IPADDR=192.0.2.10\nNETMASK=255.255.255.0\nGATEWAY=192.0.2.254\n");
    ASSERT_EQ(qtest::Exec({"/sbin/dhcpcd", "-n", "eth0", "-t", "30"}), 0);
    qtest::WriteFile(kIfcfg, "BOOTPROTO=dhcp\nONBOOT=yes\n");
    const std::string before = NetState();
    for (Way w : {Way::kExit1, Way::kKilled}) {
        SCOPED_TRACE(qtest::WayName(w));
        const int old = SLIBProcReadPidFile("/etc/dhcpc/dhcpcd-eth0.pid");
        ASSERT_GT(old, 1);
        {
            const qtest::FailingOver ifconfig("/sbin/ifconfig");
            ASSERT_TRUE(ifconfig.laid());
            qtest::FailCall("/sbin/ifconfig", "", w);
            EXPECT_EQ(SetCard("192.0.2.20", "255.255.255.0", "192.0.2.1"), -1);
        }
        const int pid = SLIBProcReadPidFile("/etc/dhcpc/dhcpcd-eth0.pid");
        EXPECT_GT(pid, 1);
        EXPECT_NE(pid, old);
        EXPECT_TRUE(pid > 1 && BlSLIBProcIsAlive(pid) &&
                    Out("cat /proc/" + std::to_string(pid) + "/cmdline").find("dhcpcd") !=
                        std::string::npos);
        EXPECT_EQ(NetState(), before);
    }
}

TEST(FailedSystemProgram, PingAnswersByItsStatusOnly) {
    Eth0();
    const qtest::FailingOver ping("/bin/ping");
    ASSERT_TRUE(ping.laid());
    const struct {
        const char *how;
        int result;
    } cases[] = {{"0", 1}, {"1", 0}, {"2", -1}, {"255", -1}, {"kill", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        qtest::FailCall("/bin/ping", "", c.how);
        SLIBErrSet(0);
        EXPECT_EQ(QAVOIIpConflict("eth0", "192.0.2.30"), c.result);
        if (c.result < 0) {
            EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_EXEC_FAILED));
        }
        qtest::ClearFailCall("/bin/ping", "");
    }
}

// route fails its delete when there is no default route: the table says
// the route is gone, and the gateway goes from the file.
TEST(FailedSystemProgram, GatewayRemovalIsJudgedByTheRoutingTable) {
    Eth0();
    ASSERT_EQ(qtest::Sh("ip route del default"), 0);
    EXPECT_NE(qtest::Exec({"/sbin/route", "delete", "default"}), 0);
    EXPECT_EQ(QAVOILnxRemoveGateway(), 1);
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=appliance\n");
}

namespace {

// The address put back after a failed change: eth0 carries another one and
// has lost its default route (as a killed ifconfig leaves it).
void MovedAway() {
    Eth0();
    ASSERT_EQ(qtest::Sh("ip addr flush dev eth0 && "
                        "ip addr add 192.0.2.20/24 brd 192.0.2.255 dev eth0"),
              0);
    ASSERT_EQ(Out("ip route show default"), "");
}

int Recover() {
    QAVONETCARDINFO prev{};
    prev.bStatic = 1;
    strcpy(prev.szIP, "192.0.2.10");
    strcpy(prev.szMask, "255.255.255.0");
    strcpy(prev.szGateway, "192.0.2.254");
    return QAVOIRecoverIPSetting("eth0", &prev);
}

// The stored MTU at 1500 with the updater's record of an earlier value.
void Mtu1500() {
    Eth0();
    ASSERT_EQ(qtest::Sh("ip link set eth0 mtu 1500"), 0);
    qtest::WriteFile("/etc/qavoinfo.conf", "MTUValue=\"1500\"\n");
    qtest::WriteFile(QAVO_MTU_RECORD_PATH, "MTUValue=\"9000\"\n");
}

// The interface's MTU, the stored one and the updater's record, with what
// a change of the card leaves.
std::string MtuState() {
    return NetState() + "mtu " + qtest::ReadFile("/sys/class/net/eth0/mtu") +
           qtest::ReadFile("/etc/qavoinfo.conf") +
           (qtest::FileExists(QAVO_MTU_RECORD_PATH) ? qtest::ReadFile(QAVO_MTU_RECORD_PATH)
                                                    : "<none>");
}

// A failed program is told by its code: -2 for a failure told otherwise.
int Told(int r) {
    return r < 0 && SLIBErrGet() != ERR_EXEC_FAILED ? -2 : r;
}

int SetMtu(int (*set)(const char *)) {
    // The seconds the link is given to settle pass at once.
    qtest::ScopedFastTime fast;
    return set("1400");
}

}  // namespace

// ifconfig prints nothing the calls read: a cut is a kill. A recovery whose
// address fails adds no route; an MTU the interface did not take is not
// stored, and the updater's record of an earlier one stays.
TEST(FailedSystemProgram, RecoveryAndMtuTellAFailedIfconfig) {
    qtest::DriveFailures({
        Failing("sdk/system/qavo_net.cpp:QAVOIRecoverIPSetting", "/sbin/ifconfig", "eth0",
                MovedAway, [] { return Told(Recover()); }, -1, NetState, {},
                {Way::kExit1, Way::kKilled}),
        Failing("sdk/system/qavo_net.cpp:QAVOISetIfMTU", "/sbin/ifconfig", "mtu", Mtu1500,
                [] { return Told(SetMtu(QAVONetSetMTUValue)); }, -1, MtuState, {},
                {Way::kExit1, Way::kKilled}),
        Failing("sdk/system/qavo_net.cpp:QAVOISetIfMTU", "/sbin/ifconfig", "mtu", Mtu1500,
                [] { return Told(SetMtu(QAVOINetLowerMTUValue)); }, -1, MtuState, {},
                {Way::kExit1, Way::kKilled}),
    });
    // The controls: with nothing failed the address and its route come
    // back, and the MTU is set and stored, the record kept for the lowering.
    MovedAway();
    ASSERT_EQ(Recover(), 0);
    EXPECT_EQ(Out("ip -4 -o addr show dev eth0 | awk '{print $4}'"), "192.0.2.10/24\n");
    EXPECT_EQ(Out("ip route show default"), "default via 192.0.2.254 dev eth0 \n");
    ASSERT_EQ(SetMtu(QAVOINetLowerMTUValue), 0);
    EXPECT_EQ(qtest::ReadFile("/sys/class/net/eth0/mtu"), "1400\n");
    EXPECT_EQ(qtest::ReadFile("/etc/qavoinfo.conf"), "MTUValue=\"1400\"\n");
    EXPECT_TRUE(qtest::FileExists(QAVO_MTU_RECORD_PATH));
}

namespace {

// ---------------------------------------------------------------- backup

const char *const kPass = SZF_NETBKP_RESTORE_PASS;

std::string Key(const char *file, const char *key) {
    char value[64] = "";
    SLIBFileGetKeyValue(file, key, value, sizeof value, 0);
    return value;
}

std::string FileOrNone(const char *path) {
    return qtest::FileExists(path) ? qtest::ReadFile(path) : "<none>";
}

// The backup server's account files with one account; the server is not
// running.
void Accounts() {
    qtest::WriteFile(QAVO_NETBKP_RSYNCD_CONF, "[NetBackup]\npath = /volume1/NetBackup\n");
    ASSERT_EQ(QAVONetBackupSetServerPasswd(nullptr, "rsync", "s1", QAVO_NETBKP_ACCOUNT_ADD), 0);
}

// The same with the server running: a root process whose line is the
// daemon's.
void ServerAccounts() {
    qtest::WriteFile(QAVO_NETBKP_RSYNCD_CONF, "[NetBackup]\npath = /volume1/NetBackup\n");
    qtest::WriteFile("/tmp/rows-rsyncd.conf", "[x]\npath = /tmp\n");
    ASSERT_EQ(qtest::Sh("/usr/bin/rsync --daemon --port=18873 --config=/tmp/rows-rsyncd.conf"), 0);
    ASSERT_TRUE(qtest::WaitUntil([] { return BlSLIBProcIsRunning("rsync --daemon") == 1; },
                                 std::chrono::seconds(10)));
    qtest::ScopedFastTime fast;
    ASSERT_EQ(QAVONetBackupSetServerPasswd(nullptr, "rsync", "s1", QAVO_NETBKP_ACCOUNT_ADD), 0);
}

std::string AccountFiles() {
    return FileOrNone(QAVO_NETBKP_RSYNCD_CONF) + FileOrNone(QAVO_NETBKP_SECRETS);
}

int AddAccount() {
    // The pause between the daemon's stop and its start passes at once.
    qtest::ScopedFastTime fast;
    return QAVONetBackupSetServerPasswd(nullptr, "rsync", "s1", QAVO_NETBKP_ACCOUNT_ADD);
}

// The change with the server running: after a failed stop it is started
// again (98 when it is not).
int AddAccountRunning() {
    const int r = AddAccount();
    for (const auto &args : qtest::CallsOfProgram("S84rsyncd.sh"))
        if (args == std::vector<std::string>{"start"}) return r;
    return 98;
}

std::string Switch() {
    return Key("/etc/qavoinfo.conf", "runnetbkp");
}

std::unique_ptr<bkptest::BackupServer> &Server() {
    static std::unique_ptr<bkptest::BackupServer> server;
    return server;
}

// The backup server with the folder "host": a configuration backup and the
// folder Photo; the appliance's first volume holds the share Photo.
void BackupOfHost() {
    if (Server()) return;
    Server() = std::make_unique<bkptest::BackupServer>();
    bkptest::BackupServer::Put("host/Photo/a.jpg", "picture");
    ASSERT_EQ(qtest::Sh("mkdir -p /volume1 && mount -t tmpfs -o size=16m tmpfs /volume1 && "
                        "mkdir /volume1/Photo && echo mine > /volume1/Photo/b.jpg"),
              0);
    qtest::WriteFile("/usr/qavo/etc/smb.conf", "[global]\n\tworkgroup = WG\n");
    QAVOSHARE share{};
    share.szName = const_cast<char *>("Photo");
    share.szPath = const_cast<char *>("/volume1/Photo");
    share.szRW = share.szRO = share.szDeny = share.szComment = const_cast<char *>("");
    share.fType = QAVOSHARE_ACCESS_RW;
    share.fBrowseable = 1;
    ASSERT_EQ(QAVOShareSet(1, nullptr, &share), 1);
    // The configuration backup of these shares: its import changes nothing.
    ASSERT_EQ(QAVOSysbkpExport("/etc/rows.cbk", QAVOSYSBKP_ID_SHARE), 0);
    bkptest::BackupServer::Put("host/configbackup.cbk", qtest::ReadFile("/etc/rows.cbk"));
}

// The share's files and what the recovery may leave behind.
std::string Restored() {
    return Out("cd /volume1 && find . | sort") + Out("ls -a /tmp | grep netbkp-config") +
           qtest::ReadFile("/usr/qavo/etc/smb.conf");
}

// A recovery restarts the AFP service whatever its result.
const std::vector<std::string> kAfpRestart = {"S81atalk.sh stop", "S81atalk.sh start", "atalkd -D",
                                              "afpd -D", "papd -D"};

int Recover(int config) {
    return QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, config, 0);
}

// A listing that fails fills no list.
int List() {
    PSLIBSZLIST list = nullptr;
    if (QAVONetBkpGenPassfile("Secret-1", kPass) != 0) return -2;
    const int r = QAVONetBkpListDir("root", "192.0.2.2", "NetBackup/host", &list);
    const bool filled = list != nullptr && list->nItem > 0;
    SLIBSzListFree(list);
    return filled ? 99 : r;
}

int Lookup(const char *name) {
    char ip[16] = "";
    const int r = QAVONetBkpLookupIP(name, ip, sizeof ip);
    return ip[0] != '\0' ? 99 : r;
}

// The login test's password files: the one named stays, its own goes.
std::string PassFiles() {
    return FileOrNone(kPass) + Out("ls /etc | grep rsync_restore");
}

int TestLogin() {
    return QAVONetBkpTestRsyncServer("192.0.2.2", "root", "Secret-1", kPass, "NetBackup", 0);
}

// nmblookup is the domain's stand-in: its scenario fails it, after an
// answer that must not be taken (exit 1, cut) or before any (killed).
void FailNmblookup(Way w) {
    qtest::WriteFile("/sim/domain.conf",
                     w == Way::kExit1    ? "fail nmblookup 1 192.0.2.5 BKPHOST#00\n"
                     : w == Way::kKilled ? "fail nmblookup kill\n"
                                         : "fail nmblookup kill 192.0.2.5 BKPHOST#00\n");
}

std::vector<Row> BackupRows() {
    const char *const rsyncd = "/usr/qavo/etc/rc.d/S84rsyncd.sh";
    const char *const netbkpd = "/usr/qavo/etc/rc.d/S85qavonetbkpd.sh";
    auto off = [] { qtest::WriteFile("/etc/qavoinfo.conf", "runnetbkp=\"no\"\n"); };
    auto none = [] { return std::string(); };
    return {
        // The start scripts print nothing the calls read: a cut is a kill.
        // A server that did not run had nothing to stop: its stop's failure
        // is moot, the change is made and no server started. One that ran
        // fails the change and is started again.
        Failing("sdk/system/qavo_netbkp.cpp:QAVONetBackupSetServerPasswd", rsyncd, "stop", Accounts,
                AddAccount, 0, AccountFiles, {}, {Way::kExit1, Way::kKilled}),
        Failing("sdk/system/qavo_netbkp.cpp:QAVONetBkpEnable", rsyncd, "start", off,
                [] { return QAVONetBkpEnable(1); }, -1, Switch,
                {"S85qavonetbkpd.sh start", "S95sshd.sh start"}, {Way::kExit1, Way::kKilled}),
        Failing("sdk/system/qavo_netbkp.cpp:QAVONetBkpEnable", netbkpd, "start", off,
                [] { return QAVONetBkpEnable(1); }, -1, Switch, {"S95sshd.sh start"},
                {Way::kExit1, Way::kKilled}),
        Failing("sdk/system/qavo_netbkp.cpp:QAVONetBackupSetServerPasswd", rsyncd, "stop",
                ServerAccounts, AddAccountRunning, -1, AccountFiles, {"S84rsyncd.sh start"},
                {Way::kExit1, Way::kKilled}),
        Failing("sdk/system/qavo_netbkp.cpp:QAVONetBackupSetServerPasswd", rsyncd, "start",
                ServerAccounts, AddAccount, -1, AccountFiles, {}, {Way::kExit1, Way::kKilled}),
        Failing("sdk/system/qavo_netbkprun.cpp:QAVONetBkpListDir", "/usr/bin/rsync", "--list-only",
                BackupOfHost, List, -1, none, {}, {Way::kExit1, Way::kKilled, Way::kCut}),
        Failing("sdk/system/qavo_netbkprun.cpp:QAVONetBkpLookupIP", "/usr/bin/nslookup", "",
                BackupOfHost, [] { return Lookup("backup.example.test"); }, -1, none, {},
                {Way::kExit1, Way::kKilled, Way::kCut}),
        {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpLookupIP",
         "nmblookup",
         "",
         [] {},
         FailNmblookup,
         [] { return Lookup("BKPHOST"); },
         -1,
         none,
         {},
         [] { qtest::RemoveFile("/sim/domain.conf"); }},
        // rsync's own status is the answer; a killed one is a system error.
        // Its output is not read.
        Failing("sdk/system/qavo_netbkprun.cpp:QAVONetBkpTestRsyncServer", "/usr/bin/rsync", "",
                BackupOfHost, TestLogin, 1, PassFiles, {}, {Way::kExit1}),
        Failing("sdk/system/qavo_netbkprun.cpp:QAVONetBkpTestRsyncServer", "/usr/bin/rsync", "",
                BackupOfHost, TestLogin, 40, PassFiles, {}, {Way::kKilled}),
        // The configuration backup's fetch is the first rsync with -W; a cut
        // one has fetched it: it is not imported all the same.
        Failing("sdk/system/qavo_netbkprun.cpp:RestoreConfig", "/usr/bin/rsync", "-W", BackupOfHost,
                [] { return Recover(1); }, -1, Restored, kAfpRestart,
                {Way::kExit1, Way::kKilled, Way::kCut}),
        // A folder's restore; one cut at its end has put the files it had
        // (NetBkpRecover.AKilledRestoreLeavesNoReceiverAndNoPartialFile).
        Failing("sdk/system/qavo_netbkprun.cpp:RestoreFolder", "/usr/bin/rsync", "-W", BackupOfHost,
                [] { return Recover(0); }, -1, Restored, kAfpRestart, {Way::kExit1, Way::kKilled}),
    };
}

}  // namespace

TEST(FailedSystemProgram, BackupCallsTellTheFailureAndChangeNothing) {
    qtest::DriveFailures(BackupRows());
    Server().reset();
}

namespace {

// The power programs are the launcher's stand-ins (--standin) where the
// host has them.
bool PowerStandins() {
    const std::string standin = qtest::ReadFile(qtest::SourceDir() + "/sim/standin");
    return qtest::FileExists("/sbin/poweroff") && qtest::ReadFile("/sbin/poweroff") == standin;
}

int PowerOff() {
    QAVOSysPowerOff(QAVO_POWER_OFF);
    return SLIBErrGet() == ERR_EXEC_FAILED ? -1 : 0;
}

}  // namespace

TEST(FailedSystemProgram, MarkerAndPowerOffTellTheFailure) {
    qsim::Bios bios;
    std::vector<Row> rows = {
        // touch prints nothing: a cut is a kill.
        Failing(
            "sdk/system/qavo_sys.cpp:QAVOSysNoRoot", "/usr/bin/touch", "", [] {},
            [] { return QAVOSysNoRoot(); }, -1, [] { return FileOrNone("/.noroot"); }, {},
            {Way::kExit1, Way::kKilled}),
    };
    // No result comes back from a power-off: its error code tells.
    if (PowerStandins())
        rows.push_back({"sdk/system/qavo_sys.cpp:QAVOSysPowerOff",
                        "poweroff",
                        "",
                        [] {},
                        [](Way w) { qtest::FailStandin("poweroff", w); },
                        PowerOff,
                        -1,
                        [] { return std::string(); },
                        {},
                        [] { qtest::ClearStandin("poweroff"); },
                        {Way::kExit1, Way::kKilled}});
    qtest::DriveFailures(rows);
    EXPECT_EQ(QAVOSysNoRoot(), 0);
    EXPECT_TRUE(qtest::FileExists("/.noroot"));
}

// The flash reads before a power-off only warm a cache: when they fail, the
// power-off goes on and is no failure.
TEST(FailedSystemProgram, FailedFlashReadsStillPowerOff) {
    if (!PowerStandins()) GTEST_SKIP() << "/sbin/poweroff is no stand-in here";
    qsim::Bios bios;
    const qtest::FailingOver dd("/bin/dd");
    ASSERT_TRUE(dd.laid());
    for (Way w : {Way::kExit1, Way::kKilled}) {
        SCOPED_TRACE(qtest::WayName(w));
        // The first read fails; the second and the power program still run.
        qtest::FailCall("/bin/dd", "", w);
        qtest::ClearCalls();
        SLIBErrSet(0);
        EXPECT_EQ(PowerOff(), 0);
        EXPECT_EQ(qtest::CalledAfter("dd", ""),
                  (std::vector<std::string>{"dd if=/dev/mtd5", "poweroff"}));
        qtest::ClearFailCall("/bin/dd", "");
    }
}

namespace {

// /tmp of its own small size, filled to the last byte by the account 1000
// (any account may write there).
class FullTmp {
  public:
    FullTmp() {
        mounted_ = mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777") == 0;
        EXPECT_TRUE(mounted_);
        EXPECT_EQ(mkdir("/tmp/lock", 0755), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(100) != 0 || setuid(1000) != 0) _exit(2);
            const int fd = open("/tmp/fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            static const char block[4096] = {};
            while (fd >= 0 && write(fd, block, sizeof block) > 0) {
            }
            _exit(errno == ENOSPC ? 0 : 3);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(qtest::Sh("echo x > /tmp/probe 2>/dev/null"), 1) << "/tmp has room left";
    }
    ~FullTmp() {
        if (mounted_) umount2("/tmp", MNT_DETACH);
    }

  private:
    bool mounted_ = false;
};

}  // namespace

// With /tmp full, a listing and a lookup still answer, and what needs room
// there (the configuration backup's fetch) fails and changes nothing.
TEST(FailedSystemProgram, BackupCallsWithTmpFullFromAnotherAccount) {
    BackupOfHost();
    const std::string before = Restored();
    {
        FullTmp full;
        ASSERT_EQ(QAVONetBkpGenPassfile("Secret-1", kPass), 0);
        PSLIBSZLIST list = nullptr;
        EXPECT_EQ(QAVONetBkpListDir("root", "192.0.2.2", "NetBackup/host", &list), 0);
        EXPECT_EQ(qtest::Items(list), std::vector<std::string>{"Photo"});
        SLIBSzListFree(list);
        char ip[16] = "";
        EXPECT_EQ(QAVONetBkpLookupIP("backup.example.test", ip, sizeof ip), 0);
        EXPECT_STREQ(ip, "192.0.2.2");
        EXPECT_EQ(Recover(1), -1);
        EXPECT_EQ(Restored(), before);
    }
    // The control: with room in /tmp the same recovery is made.
    EXPECT_EQ(Recover(1), 0);
    EXPECT_EQ(qtest::ReadFile("/volume1/Photo/a.jpg"), "picture");
    Server().reset();
}
