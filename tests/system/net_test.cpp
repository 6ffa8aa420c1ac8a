// Network interface settings against a veth pair of the appliance root's own
// network namespace: "eth0" is the appliance's card, its peer the network.
// Kernel state is checked with ip(8), /proc/net/route and /sys/class/net.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <resolv.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_net.h"
#include "qavosim.h"
#include "slib_errcode.h"
#include "slib_lock.h"
#include "slib_proc.h"

namespace {

// Path of eth0's interface file; BlQAVOLnxIsDHCP and the card reads and changes read and rewrite
// it, and the checks compare its whole text.
const char *const kIfcfg = "/etc/sysconfig/network-scripts/ifcfg-eth0";
// Holds the HOSTNAME and GATEWAY lines that the gateway removal and the host-name and address
// changes rewrite.
const char *const kNetwork = "/etc/sysconfig/network";
// Config whose server line starts with the host name; QAVOLnxSetHostname renames that line's first
// field.
const char *const kAfpd = "/usr/qavo/etc/afpd.conf";

// Strips only trailing newlines and spaces, so sysfs files and command output compare with plain
// strings; leading blanks and tabs stay.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Merges stderr into the captured text and ignores the exit status, so a failed command yields its
// error message rather than an empty string.
std::string Out(const std::string &cmd) {
    std::string out;
    qtest::Sh(cmd + " 2>&1", &out);
    return out;
}

// Discards all output and records the command text on a non-zero status; as a void helper, its
// fatal assertion returns only from Must, not from the calling test.
void Must(const std::string &cmd) {
    ASSERT_EQ(qtest::Sh(cmd + " >/dev/null 2>&1"), 0) << cmd;
}

// "a.b.c.d/nn" of the interface's IPv4 addresses.
std::vector<std::string> Addrs(const std::string &dev) {
    std::istringstream in(Out("ip -4 -o addr show dev " + dev));
    std::vector<std::string> addrs;
    std::string word;
    // The second extraction in the condition makes sure a word follows "inet" before it is taken.
    while (in >> word)
        if (word == "inet" && in >> word) addrs.push_back(word);
    return addrs;
}

// Empty when there is no default route, since ip prints nothing then.
std::string DefaultRoute() {
    return Trim(Out("ip route show default"));
}

// Each recorded call is a vector whose first element is the program; only the first argument is
// matched, later arguments are not looked at.
bool Called(const std::string &prog, const std::string &arg) {
    for (const auto &c : qtest::Calls())
        if (!c.empty() && c[0] == prog && c.size() > 1 && c[1] == arg) return true;
    return false;
}

// Value-initialised first, so dns, search, wins and every other field not set here stay empty
// strings or zero.
QAVONETCARDINFO Card(const char *ip, const char *mask, const char *gw) {
    QAVONETCARDINFO c{};
    c.bStatic = 1;
    strcpy(c.szIf, "eth0");
    strcpy(c.szIP, ip);
    strcpy(c.szMask, mask);
    strcpy(c.szGateway, gw);
    return c;
}

// Each test starts with a fresh veth pair eth0/peer0, both ends up so eth0 reports a link, and an
// smb.conf naming two WINS servers, of which the card read takes the first.
class Net : public ::testing::Test {
  protected:
    void SetUp() override {
        // sysfs is mounted read-only only when missing; operstate, address and mtu under it are
        // read by the checks.
        if (!qtest::FileExists("/sys/class/net")) {
            mkdir("/sys", 0755);
            ASSERT_EQ(mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
                      0);
        }
        Must("ip link add eth0 type veth peer name peer0");
        Must("ip link set eth0 up");
        Must("ip link set peer0 up");
        qtest::WriteFile("/usr/qavo/etc/smb.conf",
                         "[global]\n\twins server = 192.0.2.7,192.0.2.8\n");
    }
    // Errors are ignored, so a test that already deleted eth0 or never made the namespace still
    // tears down; deleting qpeer also removes a peer0 moved into it, and deleting eth0 removes its
    // veth peer.
    void TearDown() override {
        qtest::Sh("ip netns del qpeer >/dev/null 2>&1");
        qtest::Sh("ip link del eth0 >/dev/null 2>&1");
    }
    // eth0 at 192.0.2.10/24 with the default route through 192.0.2.254, as
    // its static interface file says.
    void StaticEth0() {
        Must("ip addr add 192.0.2.10/24 brd 192.0.2.255 dev eth0");
        // Reachable through the /24 just put on eth0; the file written next matches this kernel
        // state so reads and kernel agree.
        Must("ip route add default via 192.0.2.254");
        qtest::WriteFile(kIfcfg,
                         "IPADDR=192.0.2.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\n"
                         "ONBOOT=yes\n");
    }
    // The peer end moves into a namespace of its own and answers at addr.
    void PeerAnswersAt(const std::string &addr) {
        // The namespace name qpeer is the one TearDown deletes.
        Must("mkdir -p /run/netns && ip netns add qpeer");
        // Moving peer0 out takes that end down, so eth0 loses its carrier until peer0 is up again
        // inside qpeer.
        Must("ip link set peer0 netns qpeer");
        Must("ip -n qpeer addr add " + addr + "/24 dev peer0");
        Must("ip -n qpeer link set peer0 up");
        // The carrier comes back once both ends are up again.
        for (int i = 0; i < 50 && Trim(qtest::ReadFile("/sys/class/net/eth0/operstate")) != "up";
             ++i)
            usleep(100000);
    }
};

TEST_F(Net, InterfaceFileDecidesDhcpAndAMissingProtocolReadsStatic) {
    // One row per starting state: the file content or none, the expected answer, and the exact
    // file text afterwards.
    struct Case {
        const char *file;  // nullptr: no file
        int dhcp;
        const char *after;
    } cases[] = {
        {"BOOTPROTO=dhcp\nONBOOT=yes\n", 1, "BOOTPROTO=dhcp\nONBOOT=yes\n"},
        {"BOOTPROTO=static\n", 0, "BOOTPROTO=static\n"},
        {"IPADDR=192.0.2.10\n", 0, "IPADDR=192.0.2.10\nBOOTPROTO=static\n"},
        {nullptr, 0, "BOOTPROTO=static\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        // Removed first so each row starts only from its own content, with nothing left from the
        // previous row.
        qtest::RemoveFile(kIfcfg);
        if (c.file) qtest::WriteFile(kIfcfg, c.file);
        EXPECT_EQ(BlQAVOLnxIsDHCP("eth0"), c.dhcp);
        EXPECT_EQ(qtest::ReadFile(kIfcfg), c.after);
    }
    // A name that is no plain interface name never becomes a path.
    for (const char *bad : {"../../../tmp/x", "", "eth0\n", "a/b", "abcdefghijklmnop"}) {
        EXPECT_EQ(BlQAVOLnxIsDHCP(bad), 0) << bad;
        EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    }
    // The traversal name must not have made a file outside the network scripts directory.
    EXPECT_FALSE(qtest::FileExists("/tmp/x"));
    // A null name also answers 0; its error code is not checked.
    EXPECT_EQ(BlQAVOLnxIsDHCP(nullptr), 0);
}

// Another process holding the host lock shared, as a reader of the network
// files does; its pid once the lock is held (kill and reap it), or -1.
pid_t HoldHostLockShared() {
    // The child runs flock(1) holding the lock shared for 60 seconds; -o closes flock's lock
    // descriptor before running sleep, so flock itself holds the lock.
    const pid_t reader = fork();
    if (reader == 0) {
        execl("/usr/bin/flock", "flock", "-s", "-o", "/tmp/lock/lock_host", "/bin/sleep", "60",
              static_cast<char *>(nullptr));
        // Only reached when exec fails; _exit keeps the child from running the parent's test code.
        _exit(127);
    }
    // The lock file must already exist, which is why SLIBFileLockInit is called before this; a
    // failed fork or open gives -1.
    const int fd = open("/tmp/lock/lock_host", O_RDONLY | O_CLOEXEC);
    if (reader < 0 || fd < 0) return -1;
    // While a non-blocking exclusive lock still succeeds the child has not taken its shared lock
    // yet, so it is released and retried every 20 ms; the first refusal means the shared lock is
    // held.
    while (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        usleep(20000);
    }
    close(fd);
    return reader;
}

TEST_F(Net, MissingProtocolIsWrittenOnlyUnderTheExclusiveLock) {
    qtest::WriteFile(kIfcfg, "ONBOOT=yes\n");
    // Creates the host lock file that HoldHostLockShared opens.
    ASSERT_EQ(SLIBFileLockInit(), 0);
    // Another process reads the network files: the host lock is held shared.
    const pid_t reader = HoldHostLockShared();
    ASSERT_GT(reader, 0);
    {
        // The lock's time-out passes without its seconds of real time.
        qtest::ScopedFastTime fast;
        // Under another process's shared lock the read still answers static but leaves the file
        // untouched.
        EXPECT_EQ(BlQAVOLnxIsDHCP("eth0"), 0);
    }
    EXPECT_EQ(qtest::ReadFile(kIfcfg), "ONBOOT=yes\n");
    // Killing and reaping the holder closes its descriptor, which releases the shared lock before
    // the next call.
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    // With no holder the exclusive lock is taken and BOOTPROTO=static is appended after the
    // existing line.
    EXPECT_EQ(BlQAVOLnxIsDHCP("eth0"), 0);
    EXPECT_EQ(qtest::ReadFile(kIfcfg), "ONBOOT=yes\nBOOTPROTO=static\n");
}

// The gateway's removal and the emptied resolv.conf write files that the
// address and host-name changes write under the host lock: they wait for it
// too, and change nothing while another process holds it.
TEST_F(Net, GatewayAndResolvWritersTakeTheHostLock) {
    // GATEWAY is the line the removal must drop, HOSTNAME a line that must survive it.
    qtest::WriteFile(kNetwork, "HOSTNAME=a\nGATEWAY=192.0.2.1\n");
    qtest::WriteFile("/etc/resolv.conf", "nameserver\t192.0.2.43\n");
    ASSERT_EQ(SLIBFileLockInit(), 0);
    const pid_t reader = HoldHostLockShared();
    ASSERT_GT(reader, 0);
    {
        // The locks' time-outs pass without their seconds of real time.
        qtest::ScopedFastTime fast;
        // Both writers fail with 0x0400 while the shared lock is held, and the file checks after
        // the block show they changed nothing.
        EXPECT_EQ(QAVOILnxRemoveGateway(), -1);
        EXPECT_EQ(SLIBErrGet(), 0x0400u);
        EXPECT_EQ(QAVOILnxRenewResolvConf(), -1);
        EXPECT_EQ(SLIBErrGet(), 0x0400u);
    }
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=a\nGATEWAY=192.0.2.1\n");
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"), "nameserver\t192.0.2.43\n");
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    // 1 means a GATEWAY line was found and removed; the same call answers 0 when there is none.
    EXPECT_EQ(QAVOILnxRemoveGateway(), 1);
    EXPECT_EQ(QAVOILnxRenewResolvConf(), 0);
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=a\n");
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"), "");
}

TEST_F(Net, GatewayComesFromTheRoutingTable) {
    // Preset to "x" so the empty answer shows the buffer is overwritten when there is no default
    // route.
    char gw[20] = "x";
    EXPECT_EQ(QAVOILnxGetGateway(gw, sizeof gw), 0);
    EXPECT_STREQ(gw, "");

    StaticEth0();
    // Makes sure the kernel table lists the new route before the gateway is read from it.
    ASSERT_NE(qtest::ReadFile("/proc/net/route").find("FE0200C0"), std::string::npos);
    EXPECT_EQ(QAVOILnxGetGateway(gw, sizeof gw), 0);
    EXPECT_STREQ(gw, "192.0.2.254");
    EXPECT_EQ(QAVOILnxGetGateway(gw, 8), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0100u);
    EXPECT_EQ(QAVOILnxGetGateway(nullptr, 20), -1);
}

TEST_F(Net, ResolvConfFillsNameServerAndSearchSlots) {
    QAVONETCARDINFO card{};
    // A leftover in the third slot shows that the read overwrites the slot.
    strcpy(card.dns[2], "stale");
    // Four name servers for the three slots checked, one with a tab separator, and a comment line
    // that must be skipped.
    qtest::WriteFile("/etc/resolv.conf",
                     "# comment\nnameserver 192.0.2.1\nnameserver\t192.0.2.2\n"
                     "nameserver 192.0.2.3\nnameserver 192.0.2.4\n"
                     "search a b c\ndomain d\n");
    ASSERT_EQ(QAVONetGetDNSDomain(&card), 0);
    EXPECT_STREQ(card.dns[0], "192.0.2.1");
    EXPECT_STREQ(card.dns[1], "192.0.2.2");
    EXPECT_STREQ(card.dns[2], "192.0.2.3");
    EXPECT_STREQ(card.search[0], "d");
    EXPECT_STREQ(card.search[1], "");
    EXPECT_STREQ(card.search[2], "c");

    // Words longer than their slots are left out rather than cut.
    card = {};
    qtest::WriteFile("/etc/resolv.conf",
                     "nameserver 2001:db8:ffff:ffff::53\nnameserver 192.0.2.9\n"
                     "search " +
                         std::string(100, 'x') + " ok\n");
    ASSERT_EQ(QAVONetGetDNSDomain(&card), 0);
    EXPECT_STREQ(card.dns[0], "192.0.2.9");
    EXPECT_STREQ(card.search[0], "");
    EXPECT_STREQ(card.search[1], "ok");

    // A missing file fails with 0x0900.
    qtest::RemoveFile("/etc/resolv.conf");
    EXPECT_EQ(QAVONetGetDNSDomain(&card), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0900u);
}

TEST_F(Net, StaticCardIsReadWithGatewayNameServersAndWins) {
    StaticEth0();
    qtest::WriteFile("/etc/resolv.conf", "nameserver 192.0.2.53\nsearch example.org\n");
    QAVONETCARDINFO card;
    // Filling with 'z' leaves every field unterminated, so each STREQ below also proves that field
    // was written and terminated.
    memset(&card, 'z', sizeof card);
    // 1 means a card was found at index 0.
    ASSERT_EQ(QAVONetGetCard1(0, nullptr, &card), 1);
    EXPECT_EQ(card.bStatic, 1);
    // Link is up because both veth ends were brought up in SetUp.
    EXPECT_EQ(card.blLink, 1);
    EXPECT_STREQ(card.szIf, "eth0");
    EXPECT_STREQ(card.szIP, "192.0.2.10");
    EXPECT_STREQ(card.szMask, "255.255.255.0");
    EXPECT_STREQ(card.szGateway, "192.0.2.254");
    EXPECT_STREQ(card.dns[0], "192.0.2.53");
    EXPECT_STREQ(card.dns[1], "");
    EXPECT_STREQ(card.search[0], "example.org");
    EXPECT_STREQ(card.wins, "192.0.2.7");
    char mac[18];
    // Formatted as lowercase hex with colons, the form sysfs uses for the address file.
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", card.mac[0], card.mac[1],
             card.mac[2], card.mac[3], card.mac[4], card.mac[5]);
    EXPECT_EQ(mac, Trim(qtest::ReadFile("/sys/class/net/eth0/address")));

    // Without a default route the read still succeeds.
    Must("ip route del default");
    ASSERT_EQ(QAVONetGetCard1(0, nullptr, &card), 1);
    EXPECT_STREQ(card.szGateway, "");

    // Index 8 is only good for a search by address.
    EXPECT_EQ(QAVONetGetCard1(8, nullptr, &card), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    // Searching by address finds eth0 and answers 1; an unknown address answers 0, not -1.
    EXPECT_EQ(QAVONetGetCard1(8, "192.0.2.10", &card), 1);
    EXPECT_STREQ(card.szIf, "eth0");
    EXPECT_EQ(QAVONetGetCard1(8, "192.0.2.11", &card), 0);
    // Index 1 finds no card and answers 0, although the enumeration below counts 2.
    EXPECT_EQ(QAVONetGetCard1(1, nullptr, &card), 0);
    EXPECT_EQ(QAVONetEnumCard(), 2);

    // A static file without an address fails the read.
    qtest::WriteFile(kIfcfg, "BOOTPROTO=static\n");
    EXPECT_EQ(QAVONetGetCard1(0, nullptr, &card), -1);
}

TEST_F(Net, DhcpCardIsReadFromTheClientsInfoFile) {
    qtest::WriteFile(kIfcfg, "BOOTPROTO=dhcp\nONBOOT=yes\n");
    // The address and mask are taken from this file, not from the kernel, which has no address on
    // eth0 here.
    qtest::WriteFile("/etc/dhcpc/dhcpcd-eth0.info",
                     "IPADDR=192.0.2.100\nNETMASK=255.255.255.128\nGATEWAY=192.0.2.1,192.0.2.2\n");
    QAVONETCARDINFO card{};
    ASSERT_EQ(QAVONetGetCard1(0, nullptr, &card), 1);
    EXPECT_EQ(card.bStatic, 0);
    EXPECT_STREQ(card.szIP, "192.0.2.100");
    EXPECT_STREQ(card.szMask, "255.255.255.128");
    char ip[20];
    // GetIP reads the same info file for a DHCP interface.
    EXPECT_EQ(QAVOILnxGetIP("eth0", ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "192.0.2.100");

    // No info file: the reader looks three times, a second apart, then fails.
    qtest::RemoveFile("/etc/dhcpc/dhcpcd-eth0.info");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QAVONetGetCard1(0, nullptr, &card), -1);
    // Three tries a second apart leave two one-second gaps, so at least two seconds must pass
    // before the failure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(QAVOILnxGetIP("eth0", ip, sizeof ip), -1);
    // The failed GetIP leaves an empty string, not the earlier address.
    EXPECT_STREQ(ip, "");
}

TEST_F(Net, FirstItemOfAKeysValue) {
    qtest::WriteFile("/tmp/kv", "LIST=one,two\nONE=solo\n");
    char out[8] = "keep";
    // An absent key answers 0 and leaves the buffer as it was.
    EXPECT_EQ(QAVOIGetKeyValueFirstItem("/tmp/kv", "ABSENT", ',', out, sizeof out), 0);
    EXPECT_STREQ(out, "keep");
    // The answer is no length of the copy: 8 for "one" and later 5 for "so", in both cases the
    // whole value's length plus one (7 for "one,two", 4 for "solo").
    EXPECT_EQ(QAVOIGetKeyValueFirstItem("/tmp/kv", "LIST", ',', out, sizeof out), 8);
    EXPECT_STREQ(out, "one");
    // A 3-byte buffer holds "so" and its terminator; the value is cut, not refused.
    EXPECT_EQ(QAVOIGetKeyValueFirstItem("/tmp/kv", "ONE", ',', out, 3), 5);
    EXPECT_STREQ(out, "so");
    // A missing file or a zero-sized buffer fails with -1.
    EXPECT_EQ(QAVOIGetKeyValueFirstItem("/tmp/none", "LIST", ',', out, sizeof out), -1);
    EXPECT_EQ(QAVOIGetKeyValueFirstItem("/tmp/kv", "LIST", ',', out, 0), -1);
}

TEST_F(Net, StaticChangeReachesKernelFilesAndDaemons) {
    StaticEth0();
    // The DHCP file with an extra key is replaced whole: DHCP_HOSTNAME is gone and ONBOOT=yes is
    // written.
    qtest::WriteFile(kIfcfg, "BOOTPROTO=dhcp\nDHCP_HOSTNAME=x\n");
    QAVONETCARDINFO prev{};
    QAVONETCARDINFO card = Card("192.0.2.20", "255.255.255.0", "192.0.2.1");
    strcpy(card.dns[0], "192.0.2.53");
    strcpy(card.dns[1], "not-an-address");
    strcpy(card.dns[2], "192.0.2.54");
    strcpy(card.search[0], "example.org");
    strcpy(card.search[3], "lab.example.org");
    // Cleared so Called sees only the calls this change makes.
    qtest::ClearCalls();
    ASSERT_EQ(QAVONetSetCard1(&card, nullptr), 0) << std::hex << SLIBErrGet();

    EXPECT_EQ(Addrs("eth0"), std::vector<std::string>{"192.0.2.20/24"});
    EXPECT_NE(Out("ip -4 -o addr show dev eth0").find("brd 192.0.2.255"), std::string::npos);
    EXPECT_EQ(DefaultRoute(), "default via 192.0.2.1 dev eth0");
    EXPECT_EQ(qtest::ReadFile(kIfcfg),
              "IPADDR=192.0.2.20\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=appliance\nGATEWAY=192.0.2.1\n");
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"),
              "nameserver\t192.0.2.53\nnameserver\t192.0.2.54\n"
              "search\t\texample.org lab.example.org\n");
    // /etc/hosts is rewritten with the new address next to the host name.
    EXPECT_EQ(qtest::ReadFile("/etc/hosts"), "127.0.0.1\tlocalhost\n192.0.2.20\tappliance\n");
    // Neither daemon runs: no reload; DDNS is restarted for new name servers.
    EXPECT_TRUE(Called("/usr/qavo/etc/rc.d/S09DDNS.sh", "restart"));
    EXPECT_FALSE(Called("/usr/qavo/etc/rc.d/S10UPnPportmap.sh", "restart"));
    EXPECT_TRUE(qtest::SyslogHas("HUP upnpd result: no such service", LOG_ERR));
    EXPECT_TRUE(qtest::SyslogHas("RESTART ddnsd result: success", LOG_ERR));

    // Same name servers again, an empty gateway: GATEWAY and the default route go.
    ASSERT_EQ(QAVONetGetCard1(0, nullptr, &prev), 1);
    card = prev;
    card.szGateway[0] = '\0';
    qtest::ClearCalls();
    ASSERT_EQ(QAVONetSetCard1(&card, &prev), 0);
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=appliance\n");
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"),
              "nameserver\t192.0.2.53\nnameserver\t192.0.2.54\n"
              "search\t\texample.org lab.example.org\n");
    // An empty gateway removes the default route as well as the GATEWAY line.
    EXPECT_EQ(DefaultRoute(), "");
    EXPECT_FALSE(Called("/usr/qavo/etc/rc.d/S09DDNS.sh", "restart"));
}

TEST_F(Net, StaticChangeRefusesBadSettingsAndUnlistedInterfaces) {
    StaticEth0();
    const std::string before = qtest::ReadFile(kIfcfg);
    struct Case {
        QAVONETCARDINFO card;
        unsigned code;
    } cases[] = {
        {Card("127.0.0.5", "255.255.255.0", ""), 0x1000},
        {Card("192.0.2.20", "255.0.255.0", ""), 0x1000},
        {Card("192.0.2.20", "255.255.255.0", "192.0.2.999"), 0x1000},
        {Card("", "255.255.255.0", ""), 0x0D00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.card.szIP);
        EXPECT_EQ(QAVONetSetCard1(&c.card, nullptr), -1);
        EXPECT_EQ(SLIBErrGet(), c.code);
    }
    // A missing interface, one with a shell separator, and an empty name fail both as static and
    // as DHCP; the code is checked only for static.
    for (const char *dev : {"eth9", "eth0;reboot", ""}) {
        QAVONETCARDINFO c = Card("192.0.2.20", "255.255.255.0", "");
        strcpy(c.szIf, dev);
        EXPECT_EQ(QAVONetSetCard1(&c, nullptr), -1) << dev;
        EXPECT_EQ(SLIBErrGet(), 0x0D00u);
        c.bStatic = 0;
        EXPECT_EQ(QAVONetSetCard1(&c, nullptr), -1) << dev;
    }
    EXPECT_EQ(QAVONetSetCard1(nullptr, nullptr), -1);
    // After every refusal the file and the kernel address are still those of StaticEth0.
    EXPECT_EQ(qtest::ReadFile(kIfcfg), before);
    EXPECT_EQ(Addrs("eth0"), std::vector<std::string>{"192.0.2.10/24"});
}

// A gateway the new address cannot reach is refused before anything
// changes; a route that the kernel still refuses (the broadcast address of
// the new subnet) puts the previous default route and GATEWAY back and
// fails.
TEST_F(Net, AGatewayThatCannotBeSetKeepsTheDefaultRoute) {
    StaticEth0();
    // A gateway other than .254, so restoring the previous route can be told from the file's
    // default.
    Must("ip route replace default via 192.0.2.21");
    qtest::WriteFile(kNetwork, "HOSTNAME=appliance\nGATEWAY=192.0.2.21\n");
    const std::string ifcfg = qtest::ReadFile(kIfcfg);
    QAVONETCARDINFO card = Card("192.0.2.20", "255.255.255.0", "198.51.100.1");
    SLIBErrSet(0);
    EXPECT_EQ(QAVONetSetCard1(&card, nullptr), -1);
    EXPECT_EQ(SLIBErrGet(), 0x1000u);
    EXPECT_EQ(qtest::ReadFile(kIfcfg), ifcfg);
    EXPECT_EQ(Addrs("eth0"), std::vector<std::string>{"192.0.2.10/24"});
    EXPECT_EQ(DefaultRoute(), "default via 192.0.2.21 dev eth0");
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=appliance\nGATEWAY=192.0.2.21\n");

    // The new mask takes the route away with the old subnet; it comes back.
    card = Card("192.0.2.20", "255.255.255.252", "192.0.2.23");
    SLIBErrSet(0);
    EXPECT_EQ(QAVONetSetCard1(&card, nullptr), -1);
    EXPECT_EQ(SLIBErrGet(), 0x2A00u);
    EXPECT_EQ(DefaultRoute(), "default via 192.0.2.21 dev eth0");
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=appliance\nGATEWAY=192.0.2.21\n");

    // The control: a gateway of the new subnet is set.
    card = Card("192.0.2.20", "255.255.255.0", "192.0.2.1");
    EXPECT_EQ(QAVONetSetCard1(&card, nullptr), 0);
    EXPECT_EQ(DefaultRoute(), "default via 192.0.2.1 dev eth0");
}

TEST_F(Net, FailedStaticChangeKeepsThePreviousInterfaceFile) {
    StaticEth0();
    const std::string before = qtest::ReadFile(kIfcfg);
    // The host name cannot be set again: "/etc/hosts" is a directory.
    Must("rm -f /etc/hosts && mkdir /etc/hosts");
    QAVONETCARDINFO card = Card("192.0.2.20", "255.255.255.0", "");
    EXPECT_EQ(QAVONetSetCard1(&card, nullptr), -1);
    // The previous file text comes back exactly.
    EXPECT_EQ(qtest::ReadFile(kIfcfg), before);
    // A card that had no interface file has none after the failure.
    qtest::RemoveFile(kIfcfg);
    // With no file before, the failure leaves no file rather than a half-written one.
    EXPECT_EQ(QAVONetSetCard1(&card, nullptr), -1);
    EXPECT_FALSE(qtest::FileExists(kIfcfg));
}

TEST_F(Net, DhcpChangeTakesALeaseAndEndsOnlyThisInterfacesClient) {
    StaticEth0();
    // A second pair whose client must survive the change on eth0.
    Must(
        "ip link add eth1 type veth peer name peer1 && ip link set eth1 up && ip link set peer1 "
        "up");
    // Clients of both interfaces run; the one of eth0 ignores SIGTERM.
    qtest::WriteFile("/sim/standin/dhcpcd.lease", "IPADDR=192.0.2.77\nNETMASK=255.255.255.0\n");
    ASSERT_EQ(qtest::Exec({"/sbin/dhcpcd", "-n", "eth1", "-t", "30"}), 0);
    // The marker makes the next client ignore SIGTERM; it is removed once both run, so the client
    // started by the change behaves normally.
    qtest::WriteFile("/sim/standin/dhcpcd.stubborn", "");
    ASSERT_EQ(qtest::Exec({"/sbin/dhcpcd", "-n", "eth0", "-t", "30"}), 0);
    // Both pid files must hold real pids, above 1, for the later liveness checks to mean anything.
    const int old0 = SLIBProcReadPidFile("/etc/dhcpc/dhcpcd-eth0.pid");
    const int old1 = SLIBProcReadPidFile("/etc/dhcpc/dhcpcd-eth1.pid");
    ASSERT_GT(old0, 1);
    ASSERT_GT(old1, 1);
    qtest::RemoveFile("/sim/standin/dhcpcd.stubborn");

    qtest::WriteFile("/sim/standin/dhcpcd.lease",
                     "IPADDR=192.0.2.100\nNETMASK=255.255.255.0\nGATEWAY=192.0.2.1\n");
    // bStatic is zero here, so this asks for DHCP on eth0.
    QAVONETCARDINFO card{};
    strcpy(card.szIf, "eth0");
    qtest::ClearCalls();
    ASSERT_EQ(QAVONetSetCard1(&card, nullptr), 0) << std::hex << SLIBErrGet();
    EXPECT_EQ(qtest::ReadFile(kIfcfg), "BOOTPROTO=dhcp\nONBOOT=yes\n");
    EXPECT_EQ(Addrs("eth0"), std::vector<std::string>{"192.0.2.100/24"});
    EXPECT_TRUE(Called("/sbin/dhcpcd", "-n"));
    // The stubborn client was killed after the bounded wait; eth1's lives on.
    EXPECT_FALSE(BlSLIBProcIsAlive(old0) &&
                 Out("cat /proc/" + std::to_string(old0) + "/cmdline").find("dhcpcd") !=
                     std::string::npos);
    EXPECT_TRUE(BlSLIBProcIsAlive(old1));
    EXPECT_TRUE(qtest::SyslogHas("still exists, wait 1 second.", LOG_ERR));
    const int now0 = SLIBProcReadPidFile("/etc/dhcpc/dhcpcd-eth0.pid");
    EXPECT_GT(now0, 1);
    EXPECT_NE(now0, old0);
    // The DHCP road leaves the daemons alone.
    EXPECT_FALSE(Called("/usr/qavo/etc/rc.d/S09DDNS.sh", "restart"));
}

TEST_F(Net, FailedDhcpChangePutsThePreviousSettingsBack) {
    StaticEth0();
    const std::string before = qtest::ReadFile(kIfcfg);
    // Every dhcpcd run now exits with status 1, so taking a lease fails.
    qtest::SetStandinStatus("dhcpcd", 1);
    QAVONETCARDINFO prev{};
    ASSERT_EQ(QAVONetGetCard1(0, nullptr, &prev), 1);
    // Runs once with the caller's previous settings and once with none; the rollback must work
    // either way.
    const QAVONETCARDINFO *const choices[] = {&prev, nullptr};
    for (const QAVONETCARDINFO *given : choices) {
        QAVONETCARDINFO card{};
        strcpy(card.szIf, "eth0");
        EXPECT_EQ(QAVONetSetCard1(&card, given), -1);
        EXPECT_EQ(SLIBErrGet(), 0x2A00u);
        EXPECT_EQ(Addrs("eth0"), std::vector<std::string>{"192.0.2.10/24"});
        EXPECT_EQ(DefaultRoute(), "default via 192.0.2.254 dev eth0");
        EXPECT_EQ(qtest::ReadFile(kIfcfg), before);
    }
}

TEST_F(Net, DhcpTrialReadsTheLeaseWithoutTouchingTheInterface) {
    StaticEth0();
    qtest::WriteFile("/sim/standin/dhcpcd.lease",
                     "IPADDR=192.0.2.100\nNETMASK=255.255.255.0\nGATEWAY=192.0.2.1,192.0.2.2\n"
                     "DNS=192.0.2.53,192.0.2.54\n");
    QAVONETCARDINFO card;
    // The 'z' fill shows which fields the trial writes and terminates.
    memset(&card, 'z', sizeof card);
    strcpy(card.szIf, "eth0");
    ASSERT_EQ(QAVOIGetDHCPTestNetInfo(&card), 0);
    EXPECT_STREQ(card.szIf, "eth0");
    EXPECT_STREQ(card.szIP, "192.0.2.100");
    EXPECT_STREQ(card.szMask, "255.255.255.0");
    // Only the first of each listed value is taken: the first gateway and the first DNS server,
    // with dns[1] cleared.
    EXPECT_STREQ(card.szGateway, "192.0.2.1");
    EXPECT_STREQ(card.dns[0], "192.0.2.53");
    EXPECT_STREQ(card.dns[1], "");
    // The trial runs dhcpcd with -T and leaves eth0's address alone.
    EXPECT_EQ(Addrs("eth0"), std::vector<std::string>{"192.0.2.10/24"});
    EXPECT_TRUE(Called("/sbin/dhcpcd", "-T"));

    qtest::SetStandinStatus("dhcpcd", 1);
    EXPECT_EQ(QAVOIGetDHCPTestNetInfo(&card), -1);
    EXPECT_EQ(SLIBErrGet(), 0x2A00u);
    // A name with a blank and an option is refused with 0x0D00.
    strcpy(card.szIf, "eth0 -x");
    EXPECT_EQ(QAVOIGetDHCPTestNetInfo(&card), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0D00u);
}

TEST_F(Net, AddressConflictIsAPeerThatAnswers) {
    StaticEth0();
    // The peer answers from its own namespace, so probes from eth0 cross the veth pair.
    PeerAnswersAt("192.0.2.20");
    EXPECT_EQ(QAVOIIpConflict("eth0", "192.0.2.20"), 1);
    EXPECT_EQ(QAVOIIpConflict("eth0", "192.0.2.30"), 0);
    // The interface's own address is no conflict, and is not pinged.
    const auto start = std::chrono::steady_clock::now();
    // Answering within a second shows no probe was sent for the interface's own address.
    EXPECT_EQ(QAVOIIpConflict("eth0", "192.0.2.10"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // A shell command, an option, an empty string and a three-octet address are refused with
    // 0x0D00 and run nothing.
    for (const char *bad : {"192.0.2.20; touch /tmp/owned", "-f", "", "192.0.2"}) {
        EXPECT_EQ(QAVOIIpConflict("eth0", bad), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    }
    // A missing interface also fails.
    EXPECT_EQ(QAVOIIpConflict("eth7", "192.0.2.20"), -1);
    EXPECT_FALSE(qtest::FileExists("/tmp/owned"));
}

TEST_F(Net, HostNameGoesToKernelFilesAndTheAfpServerLine) {
    StaticEth0();
    qtest::WriteFile(kAfpd,
                     "# AFP server\n"
                     "oldname:AFPServer@Lab  -tcp -ddp -uamlist uams_guest.so -nouservol\n"
                     "- -noddp\n");
    // The server line's first field takes the full name; the rest of the line, double spaces
    // included, stays as it was.
    ASSERT_EQ(QAVOLnxSetHostname("nas-2.example.org"), 0) << std::hex << SLIBErrGet();
    char host[64];
    EXPECT_EQ(QAVOLnxGetHostname(host), 1);
    // GetHostname answers only the part before the first dot, while hostname(1) shows the full
    // name.
    EXPECT_STREQ(host, "nas-2");
    EXPECT_EQ(Trim(Out("hostname")), "nas-2.example.org");
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=nas-2.example.org\n");
    EXPECT_EQ(qtest::ReadFile("/etc/hosts"),
              "127.0.0.1\tlocalhost\n192.0.2.10\tnas-2.example.org\n");
    EXPECT_EQ(qtest::ReadFile(kAfpd),
              "# AFP server\n"
              "nas-2.example.org:AFPServer@Lab  -tcp -ddp -uamlist uams_guest.so -nouservol\n"
              "- -noddp\n");

    // Without the file, or without a server line, there is nothing to name.
    qtest::WriteFile(kAfpd, "# only a comment\n\n");
    // A file without a server line is left as it is, and a missing file is not created.
    EXPECT_EQ(QAVOLnxSetHostname("nas3"), 0);
    EXPECT_EQ(qtest::ReadFile(kAfpd), "# only a comment\n\n");
    qtest::RemoveFile(kAfpd);
    EXPECT_EQ(QAVOLnxSetHostname("nas4"), 0);
    EXPECT_FALSE(qtest::FileExists(kAfpd));
    EXPECT_EQ(QAVOLnxGetHostname(host), 1);
    EXPECT_STREQ(host, "nas4");

    // Names that are no RFC 1123 host names change nothing.
    const std::string hosts = qtest::ReadFile("/etc/hosts");
    // A newline that would add a hosts line, leading or trailing hyphen, an empty label, an
    // underscore, a 64-character label and an empty name.
    for (const std::string &bad :
         {std::string("nas\n10.0.0.1 evil"), std::string("-nas"), std::string("nas-"),
          std::string("a..b"), std::string("nas_1"), std::string(64, 'a'), std::string("")}) {
        EXPECT_EQ(QAVOLnxSetHostname(bad.c_str()), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    }
    // 63 characters is the longest label taken; setting "nas4" again restores the /etc/hosts saved
    // above.
    EXPECT_EQ(QAVOLnxSetHostname(std::string(63, 'a').c_str()), 0);
    EXPECT_EQ(QAVOLnxSetHostname("nas4"), 0);
    EXPECT_EQ(qtest::ReadFile("/etc/hosts"), hosts);
    EXPECT_EQ(QAVOLnxSetHostname(nullptr), -1);
}

// The search list of the C library's resolver, read from /etc/resolv.conf.
std::vector<std::string> ResolverSearch() {
    // res_ninit parses /etc/resolv.conf into st, so this shows what the C library resolver makes
    // of the written file.
    struct __res_state st {};
    EXPECT_EQ(res_ninit(&st), 0);
    std::vector<std::string> out;
    // dnsrch has MAXDNSRCH + 1 entries with a null after the last name, so the bound includes that
    // terminator.
    for (int i = 0; i <= MAXDNSRCH && st.dnsrch[i]; ++i)
        out.emplace_back(st.dnsrch[i]);
    // Frees what res_ninit allocated.
    res_nclose(&st);
    return out;
}

TEST_F(Net, SearchDomainsAllCountAndComeBackInTheirSlots) {
    QAVONETCARDINFO card{};
    strcpy(card.dns[0], "192.0.2.53");
    strcpy(card.search[0], "a.example");
    strcpy(card.search[1], "b.example");
    strcpy(card.search[2], "c.example");
    ASSERT_EQ(QAVONetSetDNSDomain(&card), 0);
    // One tab after nameserver, two after search, and the three names on one line.
    const std::string written = "nameserver\t192.0.2.53\nsearch\t\ta.example b.example c.example\n";
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"), written);
    EXPECT_EQ(ResolverSearch(), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    QAVONETCARDINFO back{};
    ASSERT_EQ(QAVONetGetDNSDomain(&back), 0);
    // Every slot is compared, the empty ones too, so names must return to their own slots.
    for (int i = 0; i < QAVO_NET_SEARCH_MAX; ++i)
        EXPECT_STREQ(back.search[i], card.search[i]) << i;
    // Saving what was read writes the same file again.
    ASSERT_EQ(QAVONetSetDNSDomain(&back), 0);
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"), written);
}

// The longest search lines the writer makes (six names of 45 characters,
// three of 95) read back whole, and a save of what was read writes the same
// file again.
TEST_F(Net, LongSearchLinesReadBackWhole) {
    for (auto [count, length] : {std::pair{6, 45}, std::pair{3, 95}}) {
        SCOPED_TRACE(std::to_string(count) + " x " + std::to_string(length));
        QAVONETCARDINFO card{};
        strcpy(card.dns[0], "192.0.2.53");
        for (int i = 0; i < count; ++i) {
            // For i = 0 and length 45 this is 41 'a's followed by ".org"; each name uses its own
            // letter.
            std::string name(static_cast<size_t>(length), static_cast<char>('a' + i));
            name.replace(name.size() - 4, 4, ".org");
            strcpy(card.search[i], name.c_str());
        }
        // Six 45-character names make a search line of 270 + 5 blanks + 8 leading characters, 283
        // in all; three of 95 make 295.
        ASSERT_EQ(QAVONetSetDNSDomain(&card), 0);
        const std::string written = qtest::ReadFile("/etc/resolv.conf");
        QAVONETCARDINFO back{};
        ASSERT_EQ(QAVONetGetDNSDomain(&back), 0);
        for (int i = 0; i < QAVO_NET_SEARCH_MAX; ++i)
            EXPECT_STREQ(back.search[i], card.search[i]) << i;
        EXPECT_STREQ(back.dns[0], "192.0.2.53");
        ASSERT_EQ(QAVONetSetDNSDomain(&back), 0);
        EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"), written);
    }
}

TEST_F(Net, NameServersAndSearchDomainsAreWritten) {
    QAVONETCARDINFO card{};
    // The octet 053 is read as octal, 5 × 8 + 3 = 43, and a server is written although slot 0 is
    // empty.
    strcpy(card.dns[1], "192.0.2.053");
    // A search domain only in the last slot is written alone.
    strcpy(card.search[5], "example.org");
    ASSERT_EQ(QAVONetSetDNSDomain(&card), 0);
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"),
              "nameserver\t192.0.2.43\nsearch\t\texample.org\n");
    // A search domain with a line break or a blank would add lines: refused.
    for (const char *bad : {"a\nnameserver 6.6.6.6", "a b"}) {
        // Each bad domain goes into slot 0, and the file afterwards is unchanged.
        strcpy(card.search[0], bad);
        EXPECT_EQ(QAVONetSetDNSDomain(&card), -1);
        EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    }
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"),
              "nameserver\t192.0.2.43\nsearch\t\texample.org\n");

    // The renewal empties the file and leaves no temporary file behind; with no file it fails.
    EXPECT_EQ(QAVOILnxRenewResolvConf(), 0);
    EXPECT_EQ(qtest::ReadFile("/etc/resolv.conf"), "");
    EXPECT_FALSE(qtest::FileExists("/etc/resolv.conf.tmp"));
    qtest::RemoveFile("/etc/resolv.conf");
    EXPECT_EQ(QAVOILnxRenewResolvConf(), -1);

    qtest::WriteFile(kNetwork, "HOSTNAME=a\nGATEWAY=192.0.2.1\n");
    // 1 when GATEWAY was removed, 0 the second time when there is none.
    EXPECT_EQ(QAVOILnxRemoveGateway(), 1);
    EXPECT_EQ(QAVOILnxRemoveGateway(), 0);
    EXPECT_EQ(qtest::ReadFile(kNetwork), "HOSTNAME=a\n");
}

// MTU changes at each link speed the driver may report.
struct MtuCase {
    // The speed answer given to the shim; nullptr leaves the veth driver's own answer.
    const char *ethtool;  // shim answer; nullptr: the veth driver's own (10000)
    const char *mtu;
    // Expected result of QAVONetSetMTUValue.
    int result;
    bool changes;  // the interface takes it
    // Whether qavoinfo.conf takes the new value.
    bool stored;
    // Zero means the code is not checked.
    SLIBERRCODE code = 0;  // the code of a refusal, when it says why
};

// googletest prints parameters with this in failure messages.
void PrintTo(const MtuCase &c, std::ostream *os) {
    *os << (c.ethtool ? c.ethtool : "veth") << " mtu " << c.mtu;
}

class NetMtu : public Net, public ::testing::WithParamInterface<MtuCase> {};

TEST_P(NetMtu, SetsWhereTheLinkAllowsAndStoresOnlyWhatHolds) {
    const MtuCase &c = GetParam();
    // A simulated appliance only when a shim answer is given; otherwise the plain veth answer is
    // used.
    std::unique_ptr<qsim::Appliance> hw;
    if (c.ethtool) hw = std::make_unique<qsim::Appliance>(std::string("ethtool ") + c.ethtool);
    // The seconds a gigabit link is given to settle pass at once (set after
    // the hardware, whose settings take the shim's file).
    qtest::ScopedFastTime fast;
    // Each case starts from a stored 1500.
    qtest::WriteFile("/etc/qavoinfo.conf", "MTUValue=\"1500\"\n");
    EXPECT_EQ(QAVONetSetMTUValue(c.mtu), c.result) << std::hex << SLIBErrGet();
    if (c.code != 0) {
        EXPECT_EQ(SLIBErrGet(), c.code);
    }
    // An interface that does not take the value keeps the veth default of 1500.
    EXPECT_EQ(Trim(qtest::ReadFile("/sys/class/net/eth0/mtu")), c.changes ? c.mtu : "1500");
    EXPECT_EQ(qtest::ReadFile("/etc/qavoinfo.conf"),
              std::string("MTUValue=\"") + (c.stored ? c.mtu : "1500") + "\"\n");
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, NetMtu,
    ::testing::Values(
        MtuCase{"100", "1400", 0, false, true}, MtuCase{"10 half", "1400", 0, false, true},
        MtuCase{"unsupported", "1400", 0, false, true}, MtuCase{"1000", "1400", 0, true, true},
        MtuCase{nullptr, "9000", 0, true, true}, MtuCase{"1000", "70000", -1, false, false},
        // Only an MTU the settings take, at any speed.
        MtuCase{"100", "0", -1, false, false, 0x0D00},
        MtuCase{"100", "99999", -1, false, false, 0x0D00},
        MtuCase{"1000", "0", -1, false, false, 0x0D00},
        MtuCase{"1000", "99999", -1, false, false, 0x0D00},
        MtuCase{"100", "67", -1, false, false, 0x0D00}, MtuCase{nullptr, "68", 0, true, true},
        MtuCase{nullptr, "9001", -1, false, false, 0x0D00},
        MtuCase{"100", "01500", -1, false, false, 0x0D00}, MtuCase{"2", "1400", -1, false, false},
        MtuCase{"errno 5", "1400", -1, false, false}, MtuCase{"100", "1400;x", -1, false, false}),
    [](const ::testing::TestParamInfo<MtuCase> &info) {
        // Names each case by speed and MTU, with every non-alphanumeric turned into '_': "10 half"
        // and "1400" give "10_half_1400".
        std::string name =
            std::string(info.param.ethtool ? info.param.ethtool : "veth") + "_" + info.param.mtu;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST_F(Net, LinkRecordOfEth0) {
    qsim::Appliance hw("ethtool 100 half");
    // Preset 7s show which fields the read writes.
    QAVOETHINFO info{7, 7, 7};
    ASSERT_EQ(QAVOIGetEthInfo(&info), 0);
    // 100 half gives speed 100, duplex 0 and the interface's 1500.
    EXPECT_EQ(info.nSpeed, 100);
    EXPECT_EQ(info.nDuplex, 0);
    EXPECT_EQ(info.nMTU, 1500);
    EXPECT_EQ(QAVOIGetIfMTU(), 1500);

    // The shim reads its settings afresh on each call.
    qtest::WriteFile("/sim/kernel.conf", "ethtool unsupported\n");
    info = {7, 7, 7};
    ASSERT_EQ(QAVOIGetEthInfo(&info), 0);
    EXPECT_EQ(info.nSpeed, 7);
    EXPECT_EQ(info.nDuplex, 7);

    // With eth0 gone the read fails with nMTU -1, the MTU query gives 0, and setting an MTU fails;
    // TearDown ignores the failed delete.
    Must("ip link del eth0");
    info = {7, 7, 7};
    EXPECT_EQ(QAVOIGetEthInfo(&info), -1);
    EXPECT_EQ(info.nMTU, -1);
    EXPECT_EQ(QAVOIGetIfMTU(), 0);
    EXPECT_EQ(QAVONetSetMTUValue("1500"), -1);
}

}  // namespace
