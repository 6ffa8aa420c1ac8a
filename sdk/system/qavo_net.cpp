// Network interface settings. The files live under "/etc/sysconfig", the
// DHCP client's under "/etc/dhcpc"; the kernel is changed through ifconfig
// and route, run without a shell. Interface names that reach a command or a
// path must be plain names, and those that reach a command must be listed
// by the kernel; host names must be RFC 1123 names.
#include "qavo_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qavo_servsetting.h"
#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_file.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_proc.h"
#include "slib_rewrite.h"
#include "slib_util.h"
#include "slib_validate.h"

namespace {

using slib::Fail;

constexpr const char *kSource = "sdk/qavonet1";
constexpr const char *kIfcfgPrefix = "/etc/sysconfig/network-scripts/ifcfg-";
constexpr const char *kDhcpDir = "/etc/dhcpc/dhcpcd-";
constexpr const char *kNetworkFile = "/etc/sysconfig/network";
constexpr const char *kResolvConf = "/etc/resolv.conf";
constexpr const char *kResolvTmp = "/etc/resolv.conf.tmp";
constexpr const char *kHosts = "/etc/hosts";
constexpr const char *kSmbConf = "/usr/qavo/etc/smb.conf";
constexpr const char *kAfpdConf = "/usr/qavo/etc/afpd.conf";
constexpr const char *kAfpdConfTmp = "/usr/qavo/etc/afpd.conf.tmp";
constexpr const char *kNetworkTmp = "/etc/sysconfig/network.tmp";
constexpr const char *kHostsTmp = "/etc/hosts.tmp";
constexpr const char *kDhcpcd = "/sbin/dhcpcd";
constexpr const char *kIfconfig = "/sbin/ifconfig";
constexpr const char *kRoute = "/sbin/route";
constexpr const char *kPing = "/bin/ping";
constexpr const char *kMtuIf = "eth0";
constexpr int kLockTimeout = 5;
constexpr int kDhcpTimeout = 30;
// Seconds an old DHCP client gets to end after SIGTERM before SIGKILL.
constexpr int kClientStopWait = 5;
constexpr int kHostNameMax = 63;

// The host lock for the length of a scope.
struct HostLock : slib::ScopedLock {
    explicit HostLock(int op)
        : ScopedLock(SLIB_LOCK_HOST, static_cast<SLIBLOCKREQ>(op), kLockTimeout) {}
};

std::string IfcfgPath(const char *dev) {
    return std::string(kIfcfgPrefix) + dev;
}
std::string InfoPath(const char *dev) {
    return std::string(kDhcpDir) + dev + ".info";
}
std::string PidPath(const char *dev) {
    return std::string(kDhcpDir) + dev + ".pid";
}

// A plain interface name: 1 to 15 letters, digits, "_", "-" and ".", not
// starting with "." or "-", so that it stays one file name and one word.
bool PlainIfName(const char *dev) {
    if (!dev) return false;
    const size_t len = strnlen(dev, IFNAMSIZ);
    if (len == 0 || len >= IFNAMSIZ || dev[0] == '.' || dev[0] == '-') return false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(dev[i]);
        if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// A plain name of an interface the kernel lists.
bool ListedIf(const char *dev) {
    return PlainIfName(dev) && if_nametoindex(dev) != 0;
}

// An RFC 1123 host name of at most 63 characters: dot-separated labels of
// letters, digits and "-", none empty and none starting or ending with "-".
bool HostNameOk(const char *name) {
    const size_t len = strnlen(name, kHostNameMax + 1);
    if (len == 0 || len > kHostNameMax) return false;
    size_t label = 0;
    for (size_t i = 0; i <= len; ++i) {
        const unsigned char c = i < len ? static_cast<unsigned char>(name[i]) : '.';
        if (c == '.') {
            if (label == 0 || name[i - 1] == '-') return false;
            label = 0;
        } else if (isalnum(c) || c == '-') {
            if (label == 0 && c == '-') return false;
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

// A slot's text (up to its size) as a string.
template <size_t N>
std::string Slot(const char (&slot)[N]) {
    return std::string(slot, strnlen(slot, N));
}

template <size_t N>
void CopySlot(char (&slot)[N], std::string_view text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(slot, text.data(), n);
    slot[n] = '\0';
}

int Run(std::initializer_list<const char *> args) {
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    return SLIBProcExecWaitArgv(argv.data(), nullptr, nullptr);
}

std::string Joined(std::initializer_list<const char *> args) {
    std::string s;
    for (const char *a : args) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// Reads a key of a key/value file into a slot; false when absent or unreadable.
template <size_t N>
bool ReadKey(const std::string &path, const char *key, char (&slot)[N]) {
    return SLIBFileGetKeyValue(path.c_str(), key, slot, N, 0) > 0;
}

bool IsRegular(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// address OR NOT netmask; false when either text is no address.
bool Broadcast(const char *ip, const char *mask, char *out, size_t size) {
    in_addr a{}, m{};
    if (inet_pton(AF_INET, ip, &a) != 1 || inet_pton(AF_INET, mask, &m) != 1) return false;
    in_addr b{};
    b.s_addr = a.s_addr | ~m.s_addr;
    return inet_ntop(AF_INET, &b, out, static_cast<socklen_t>(size)) != nullptr;
}

// True when gateway lies in the subnet of ip and mask: the only gateways a
// default route can go through.
bool InSubnet(const char *ip, const char *mask, const char *gateway) {
    in_addr a{}, m{}, g{};
    if (inet_pton(AF_INET, ip, &a) != 1 || inet_pton(AF_INET, mask, &m) != 1 ||
        inet_pton(AF_INET, gateway, &g) != 1)
        return false;
    return (a.s_addr & m.s_addr) == (g.s_addr & m.s_addr);
}

// Writes a whole file afresh through its temporary copy.
bool WriteFresh(const std::string &path, std::string_view content) {
    slib::RewriteSet rw;
    FILE *fp = rw.Open(path);
    if (!fp) return false;
    if (!slib::WriteAll(fp, content)) {
        SLIBErrSet(ERR_WRITE_FAILED);
        return false;
    }
    return rw.Commit();
}

// True when the process is a DHCP client (the program dhcpcd itself),
// so that a stale pid file never gets another process signalled.
bool IsDhcpClient(int pid) {
    return slib::ProcessIsNamed(pid, "dhcpcd");
}

// Ends the DHCP client of one interface through its pid file: SIGTERM, a
// bounded wait, then SIGKILL. A pid file naming no live client is removed;
// one that cannot be opened is left alone. True when a live client was
// stopped.
bool StopDhcpClient(const char *dev) {
    const std::string pidFile = PidPath(dev);
    const int pid = SLIBProcReadPidFile(pidFile.c_str());
    if (pid < 0) return false;
    bool stopped = false;
    if (slib::MaySignal(pid) && BlSLIBProcIsAlive(pid) && IsDhcpClient(pid)) {
        stopped = true;
        slib::Signal(pid, SIGTERM);
        for (int waited = 0; BlSLIBProcIsAlive(pid) && IsDhcpClient(pid); ++waited) {
            if (waited == kClientStopWait) {
                slib::Signal(pid, SIGKILL);
                usleep(100000);
                break;
            }
            SLIBLog(LOG_ERR, "%s(%d) dhcpcd pid[%d] still exists, wait 1 second.", __func__,
                    __LINE__, pid);
            sleep(1);
        }
    }
    SLIBSysUnlink(pidFile.c_str());
    return stopped;
}

// The interface's address and netmask as the kernel has them; empty texts
// when it has none.
void KernelAddress(const char *dev, QAVONETCARDINFO &card) {
    uint32_t a = 0, m = 0;
    if (SLIBNetGetIfAddr(dev, &a, &m) != 1) return;
    in_addr in{};
    in.s_addr = a;
    inet_ntop(AF_INET, &in, card.szIP, sizeof card.szIP);
    in.s_addr = m;
    inet_ntop(AF_INET, &in, card.szMask, sizeof card.szMask);
}

#define NET1_LOG(fmt, ...) SLIBLog(LOG_ERR, fmt, kSource, __LINE__, ##__VA_ARGS__)

// Copies and checks the static settings; the checked copies are what gets
// written.
struct StaticSettings {
    char ip[20] = {}, mask[20] = {}, gateway[20] = {};
};

int CheckStatic(const QAVONETCARDINFO &card, StaticSettings &s) {
    if (card.szIf[0] == '\0' || card.szIP[0] == '\0') return Fail(ERR_BAD_PARAMETERS);
    CopySlot(s.ip, Slot(card.szIP).substr(0, 19));
    CopySlot(s.mask, Slot(card.szMask).substr(0, 19));
    CopySlot(s.gateway, Slot(card.szGateway).substr(0, 19));
    if (!BlSLIBIsIPAddress(s.ip) || !BlSLIBIsNetmask(s.mask)) return -1;
    if (s.gateway[0] != '\0' && !BlSLIBIsIPAddress(s.gateway)) return -1;
    return 0;
}

// True when the routing table reads and has no default route.
bool NoDefaultRoute() {
    char now[20] = {};
    return QAVOILnxGetGateway(now, sizeof now) == 0 && now[0] == '\0';
}

// Points the default route at gateway (none when empty), once GATEWAY is
// in the network file's copy. A route that cannot be added would leave the
// appliance without one: the previous route is put back and the call fails
// (the caller drops the copy, so GATEWAY stays as it was). previous is the
// gateway of the default route before the change began (empty: none).
int RouteGateway(const char *gateway, const char *previous) {
    // route fails its delete also when there is no default route (a new
    // address may have taken it): the routing table decides.
    if (Run({kRoute, "delete", "default"}) != 0 && !NoDefaultRoute()) {
        SLIBLog(LOG_ERR, "%s(%d): the default route cannot be deleted", __func__, __LINE__);
        SLIBErrSet(ERR_EXEC_FAILED);
        return -1;
    }
    if (gateway[0] == '\0') return 0;
    if (Run({kRoute, "add", "default", "gw", gateway}) == 0) return 0;
    const std::string cmd = Joined({kRoute, "add", "default", "gw", gateway});
    SLIBLog(LOG_ERR, "%s(%d): system(%s) failed.(strerror=%s)", __func__, __LINE__, cmd.c_str(),
            strerror(errno));
    // A route add killed after it acted leaves the new route: it goes too.
    Run({kRoute, "delete", "default"});
    if (previous[0] != '\0' && Run({kRoute, "add", "default", "gw", previous}) != 0)
        SLIBLog(LOG_ERR, "%s(%d): the default route through %s cannot be put back", __func__,
                __LINE__, previous);
    SLIBErrSet(ERR_EXEC_FAILED);
    return -1;
}

// Removes the copies a change of the network settings staged beside their
// files and did not commit; keeps the error code.
void DropNetCopies(const std::string &ifcfgTmp) {
    const SLIBERRCODE code = SLIBErrGet();
    for (const char *tmp : {kNetworkTmp, kHostsTmp, kAfpdConfTmp, kResolvTmp})
        slib::RewriteSet::Discard(tmp);
    if (!ifcfgTmp.empty()) slib::RewriteSet::Discard(ifcfgTmp);
    SLIBErrSet(code);
}

// resolv.conf's text for the card's name servers and search domains; false
// with 0x0D00 for a domain that is no one word.
bool ResolvText(const QAVONETCARDINFO &card, std::string &content) {
    for (const auto &slot : card.dns) {
        char addr[16];
        CopySlot(addr, Slot(slot));
        if (addr[0] != '\0' && BlSLIBIsIPAddress(addr))
            content += std::string("nameserver\t") + addr + "\n";
    }
    // All domains on one "search" line: the resolver honours only the
    // last such line.
    std::string search;
    for (const auto &slot : card.search) {
        const std::string domain = Slot(slot).substr(0, 127);
        if (domain.empty()) continue;
        // One word per domain: no blank or control byte may split it.
        for (unsigned char c : domain)
            if (c <= ' ' || c == 0x7F) return Fail(ERR_BAD_PARAMETERS), false;
        search += (search.empty() ? "" : " ") + domain;
    }
    if (!search.empty()) content += "search\t\t" + search + "\n";
    return true;
}

// Writes text to a copy of path at tmp, left there for the commit. False
// with the code set (no copy left then).
bool StageText(const char *path, const char *tmp, std::string_view text) {
    slib::RewriteSet rw;
    FILE *fp = rw.Open(path, tmp);
    if (!fp) return false;
    if (!slib::WriteAll(fp, text)) return Fail(ERR_WRITE_FAILED), false;
    return rw.Keep();
}

bool StageHostFiles(const char *name, const char *dev, const char *ip);

const char *ResultWord(int r, int want) {
    if (r != want) return "";
    return r == 1 ? "success" : r == 0 ? "no such service" : "failed";
}

void TellDaemons(const QAVONETCARDINFO &now, const QAVONETCARDINFO *prev) {
    const bool addrChanged = !prev || Slot(now.szIP) != Slot(prev->szIP) ||
                             Slot(now.szMask) != Slot(prev->szMask) ||
                             Slot(now.szGateway) != Slot(prev->szGateway);
    if (addrChanged) {
        int r = QAVOUPnPService(QAVO_SERV_RELOAD);
        NET1_LOG("%s(%d) : HUP upnpd result: %s%s%s ", ResultWord(r, 0), ResultWord(r, 1),
                 ResultWord(r, -1));
        r = QAVODDNSService(QAVO_SERV_RELOAD);
        NET1_LOG("%s(%d) : HUP ddnsd result: %s%s%s ",
                 r == 0 ? "no such service or not enabled" : "", ResultWord(r, 1),
                 ResultWord(r, -1));
    }
    if (!prev || memcmp(now.dns, prev->dns, sizeof now.dns) != 0) {
        int r = QAVODDNSService(QAVO_SERV_RESTART);
        NET1_LOG("%s(%d) : RESTART ddnsd result: %s%s%s ",
                 r == 0 ? "no such service or not enabled" : "", ResultWord(r, 1),
                 ResultWord(r, -1));
    }
}

// The static road, under the caller's exclusive host lock.
// The static road, under the caller's exclusive host lock. The interface
// file, GATEWAY, the hosts file (with the new address) and resolv.conf are
// staged while the interface and the route change, and go in as one change
// at the end: a kill between two of them is finished or undone by the next
// taker of the host lock, so the files never give the card a subnet their
// gateway is not on, and a change that fails leaves them as they were.
int SetIPNetmask(const QAVONETCARDINFO &card, const QAVONETCARDINFO *prev) {
    StaticSettings s;
    if (CheckStatic(card, s) < 0) return -1;
    // A gateway off the new subnet cannot carry the default route: refused
    // before anything changes.
    if (s.gateway[0] != '\0' && !InSubnet(s.ip, s.mask, s.gateway)) {
        SLIBLog(LOG_ERR, "%s(%d): gateway %s is not in the subnet of %s/%s", __func__, __LINE__,
                s.gateway, s.ip, s.mask);
        return Fail(ERR_BAD_IP_ADDRESS);
    }
    // What resolv.conf gets, checked before anything changes too.
    std::string resolv;
    if (!ResolvText(card, resolv)) return -1;
    // The default route as it is, put back should the new one not hold
    // (a new address may take it away before the gateway step).
    char previous[20] = {};
    if (QAVOILnxGetGateway(previous, sizeof previous) < 0) previous[0] = '\0';
    const char *dev = card.szIf;
    // The address the interface carries now, with that route: put back when
    // a step fails once the address may have changed (a killed ifconfig may
    // have set it), so that the interface stays what the files say.
    QAVONETCARDINFO current{};
    CopySlot(current.szIf, dev);
    KernelAddress(dev, current);
    CopySlot(current.szGateway, previous);
    const std::string ifcfg = IfcfgPath(dev), ifcfgTmp = ifcfg + ".tmp";
    auto drop = [&] {
        DropNetCopies(ifcfgTmp);
        return -1;
    };
    // A DHCP client the interface ran is stopped for the change: started
    // again should the change fail, so that the interface goes on with its
    // lease as its files say.
    bool hadClient = false;
    auto undo = [&] {
        const SLIBERRCODE code = SLIBErrGet();
        if (QAVOIRecoverIPSetting(dev, &current) < 0)
            SLIBLog(LOG_ERR, "%s(%d): the address %s of %s cannot be put back.(%X)", __func__,
                    __LINE__, current.szIP, dev, SLIBErrGet());
        const std::string secs = std::to_string(kDhcpTimeout);
        if (hadClient && Run({kDhcpcd, "-n", dev, "-t", secs.c_str()}) != 0)
            SLIBLog(LOG_ERR, "%s(%d): the DHCP client of %s cannot be started again", __func__,
                    __LINE__, dev);
        SLIBErrSet(code);
        return drop();
    };
    const std::string content =
        std::string("IPADDR=") + s.ip + "\nNETMASK=" + s.mask + "\nBOOTPROTO=static\nONBOOT=yes\n";
    if (!StageText(ifcfg.c_str(), ifcfgTmp.c_str(), content)) {
        SLIBLog(LOG_ERR, "%s(%d): SLIBFileSetKeyValue(%s, IPADDR, %s) failed.(%X)", __func__,
                __LINE__, ifcfg.c_str(), s.ip, SLIBErrGet());
        return drop();
    }

    char bcast[INET_ADDRSTRLEN];
    if (!Broadcast(s.ip, s.mask, bcast, sizeof bcast)) {
        SLIBLog(LOG_ERR, "%s(%d): QAVOILnxGetBCast failed.(strerror=%s)", __func__, __LINE__,
                strerror(errno));
        SLIBErrSet(ERR_BAD_IP_ADDRESS);
        return drop();
    }

    hadClient = StopDhcpClient(dev);
    const std::string client = std::string(kDhcpcd) + " -n " + dev;
    SLIBProcKillByName(client.c_str(), 1);
    if (Run({kIfconfig, dev, s.ip, "netmask", s.mask, "broadcast", bcast}) != 0) {
        SLIBErrSet(ERR_EXEC_FAILED);
        const std::string cmd =
            Joined({kIfconfig, dev, s.ip, "netmask", s.mask, "broadcast", bcast});
        SLIBLog(LOG_ERR, "%s(%d): system(%s) failed.(strerror=%s)", __func__, __LINE__, cmd.c_str(),
                strerror(errno));
        return undo();
    }
    char host[65] = {};
    if (gethostname(host, 64) != 0) {
        SLIBErrSet(ERR_SYSTEM_CALL);
        SLIBLog(LOG_ERR, "%s(%d): gethostname failed.(errno_str=%s)", __func__, __LINE__,
                strerror(errno));
        return undo();
    }
    // afpd.conf's one lock, which its other writers hold too.
    slib::ScopedLock afpLock(slib::FileLockOf(kAfpdConf), SLIB_LOCK_EX, kLockTimeout);
    if (!afpLock.Held()) return undo();
    if (!HostNameOk(host)) {
        SLIBLog(LOG_ERR, "%s(%d): host name [%s] cannot be written again", __func__, __LINE__,
                host);
        Fail(ERR_BAD_PARAMETERS);
        return undo();
    }
    if (!StageHostFiles(host, dev, s.ip)) {
        SLIBLog(LOG_ERR, "%s(%d): QAVOLnxSetHostname failed.(%X)", __func__, __LINE__,
                SLIBErrGet());
        return undo();
    }

    char pppoe[16] = {};
    if (SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, "pppoe_enable", pppoe, sizeof pppoe, 0) < 0)
        SLIBLog(LOG_ERR, "%s(%d): Error occurs when read qavoinfo.conf", __func__, __LINE__);
    SLIBSysUnlink("/etc/ppp/old_gateway.bak");
    SLIBSysUnlink("/etc/resolv.conf.bak");
    std::vector<std::pair<std::string, std::string>> copies = {{ifcfgTmp, ifcfg},
                                                               {kNetworkTmp, kNetworkFile},
                                                               {kHostsTmp, kHosts},
                                                               {kAfpdConfTmp, kAfpdConf}};
    if (strcasecmp(pppoe, "yes") != 0) {
        const int gw = s.gateway[0] == '\0' ? SLIBFileRemoveKey(kNetworkTmp, "GATEWAY")
                                            : SLIBFileSetKeyValue(kNetworkTmp, "GATEWAY", s.gateway,
                                                                  SLIB_KEYVALUE_FMT_PLAIN);
        if (gw < 0) {
            SLIBLog(LOG_ERR, "%s(%d): SLIBFileSetKeyValue(%s, GATEWAY, %s) failed.(%X)", __func__,
                    __LINE__, kNetworkFile, s.gateway, SLIBErrGet());
            return undo();
        }
        if (RouteGateway(s.gateway, previous) < 0) return undo();
        if (!StageText(kResolvConf, kResolvTmp, resolv)) return undo();
        copies.emplace_back(kResolvTmp, kResolvConf);
    }
    int err = 0;
    if (!slib::RewriteSet::CommitKept(copies, ERR_RENAME_FAILED, &err)) {
        SLIBLog(LOG_ERR, "%s(%d): the settings of %s cannot be written.(strerror=%s)", __func__,
                __LINE__, dev, strerror(err));
        return undo();
    }
    QAVONETCARDINFO now = card;
    CopySlot(now.szIP, s.ip);
    CopySlot(now.szMask, s.mask);
    CopySlot(now.szGateway, s.gateway);
    TellDaemons(now, prev);
    return 0;
}

// The DHCP road, under the caller's exclusive host lock.
int SetDHCP(const char *dev, const QAVONETCARDINFO *prev) {
    // What the interface carries now, put back should the new lease fail.
    QAVONETCARDINFO current{};
    CopySlot(current.szIf, dev);
    KernelAddress(dev, current);
    QAVOILnxGetGateway(current.szGateway, sizeof current.szGateway);

    StopDhcpClient(dev);
    if (Run({kIfconfig, dev, "0.0.0.0"}) != 0)
        SLIBLog(LOG_ERR, "%s(%d) kill dhcpcd error %m", __func__, __LINE__);

    const std::string secs = std::to_string(kDhcpTimeout);
    if (Run({kDhcpcd, "-n", dev, "-t", secs.c_str()}) != 0) {
        SLIBLog(LOG_ERR, "%s(%d) run dhcpcd error %m", __func__, __LINE__);
        const QAVONETCARDINFO *back = prev && prev->szIP[0] ? prev : &current;
        if (QAVOIRecoverIPSetting(dev, back) < 0)
            SLIBLog(LOG_ERR, "%s(%d): QAVOIRecoverIPSetting failed.(%X)", __func__, __LINE__,
                    SLIBErrGet());
        return Fail(ERR_EXEC_FAILED);
    }
    const std::string ifcfg = IfcfgPath(dev);
    if (!WriteFresh(ifcfg, "BOOTPROTO=dhcp\nONBOOT=yes\n")) {
        SLIBLog(LOG_ERR, "%s(%d) Set %s error.", __func__, __LINE__, ifcfg.c_str());
        return -2;
    }
    return 0;
}

// Splits at blank, tab and newline, empty words included.
std::vector<std::string> WordsWithEmpty(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t cut = text.find_first_of(" \t\n", start);
        words.emplace_back(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return words;
}

// The afpd.conf server line with the new host name; false when the line is
// no server line (comment, blank, no first word).
bool RebuildServerLine(std::string_view line, const char *host, std::string &out) {
    std::vector<std::string> words = WordsWithEmpty(line);
    if (words[0].empty() || words[0][0] == '#') return false;
    out = host;
    const size_t tag = words[0].find(":AFPServer");
    if (tag != std::string::npos) out += words[0].substr(tag);
    for (size_t i = 1; i < words.size(); ++i) {
        out += ' ';
        out += words[i];
    }
    return true;
}

// afpd.conf's copy with the server line named after host, left at tmp for
// the commit under the file's lock: *staged false when there is no file or
// no server line to name. False with the code set (no copy left then).
bool StageServName(const char *host, const char *tmp, bool *staged) {
    *staged = false;
    slib::FilePtr in(fopen(kAfpdConf, "re"));
    if (!in) {
        if (errno == ENOENT) return true;  // no AFP server to name
        return Fail(ERR_OPEN_FAILED), false;
    }
    std::string content;
    bool done = false;
    char *raw = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&raw, &cap, in.get())) > 0) {
        std::string_view line(raw, static_cast<size_t>(got));
        std::string rebuilt;
        const bool nl = !line.empty() && line.back() == '\n';
        if (!done &&
            RebuildServerLine(nl ? line.substr(0, line.size() - 1) : line, host, rebuilt)) {
            done = true;
            content += rebuilt;
            if (nl) content += '\n';
        } else {
            content += line;
        }
    }
    free(raw);
    if (ferror(in.get())) return Fail(ERR_READ_FAILED), false;
    if (!done) return true;  // no server line: nothing to name
    slib::RewriteSet rw;
    FILE *fp = rw.Open(kAfpdConf, tmp);
    if (!fp) return Fail(ERR_OPEN_FAILED), false;
    if (!slib::WriteAll(fp, content)) return Fail(ERR_WRITE_FAILED), false;
    if (!rw.Keep()) return false;
    *staged = true;
    return true;
}

// The host name staged in the copies of the network file (HOSTNAME), the
// hosts file (the name of the first card's address; ip when that card is
// dev, whose address is changing) and afpd.conf's server line, under the
// host and AFP locks, for the caller's commit. False with the code set.
bool StageHostFiles(const char *name, const char *dev, const char *ip) {
    if (!slib::KeepCopy(kNetworkFile, kNetworkTmp) ||
        SLIBFileSetKeyValue(kNetworkTmp, "HOSTNAME", name, SLIB_KEYVALUE_FMT_PLAIN) < 0) {
        SLIBLog(LOG_ERR, "%s(%d) SLIBFileSetKeyValue(%s, HOSTNAME) failed.(%X)", __func__, __LINE__,
                kNetworkFile, SLIBErrGet());
        return false;
    }
    // The first card is eth0: the address it is being given, or the one it has.
    std::string hosts = "127.0.0.1\tlocalhost\n", addr;
    QAVONETCARDINFO eth0{};
    if (dev && ip && strcmp(dev, "eth0") == 0)
        addr = ip;
    else if (QAVONetGetCard1(0, nullptr, &eth0) == 1)
        addr = Slot(eth0.szIP);
    if (!addr.empty()) hosts += addr + "\t" + name + "\n";
    if (!StageText(kHosts, kHostsTmp, hosts)) {
        SLIBLog(LOG_ERR, "%s(%d): writing %s failed.(%X)", __func__, __LINE__, kHostsTmp,
                SLIBErrGet());
        return false;
    }
    bool afp = false;
    if (!StageServName(name, kAfpdConfTmp, &afp)) {
        SLIBLog(LOG_ERR, "%s(%d): APPLEISetServName(%s) failed.(%X)", __func__, __LINE__, name,
                SLIBErrGet());
        return Fail(ERR_WRITE_FAILED), false;
    }
    return true;
}

// The host name in the network settings, the hosts file and the AFP
// server's line go in as one change: a kill between two of the files is
// finished or undone by the next taker of the host lock, so the name the
// appliance boots with is always the one its hosts file resolves.
int DoSetHostname(const char *name) {
    const int cards = QAVONetEnumCard();
    if (cards < 1) {
        if (cards == 0) SLIBErrSet(ERR_NOT_FOUND);
        SLIBLog(LOG_ERR, "%s(%d) QAVONetEnumCard fail.(nCard=%d)", __func__, __LINE__, cards);
        return -1;
    }
    // afpd.conf's one lock, which its other writers hold too.
    slib::ScopedLock afpLock(slib::FileLockOf(kAfpdConf), SLIB_LOCK_EX, kLockTimeout);
    if (!afpLock.Held()) return -1;
    if (!StageHostFiles(name, nullptr, nullptr)) {
        DropNetCopies("");
        return -1;
    }
    if (sethostname(name, strlen(name)) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): sethostname(%s) failed.", __func__, __LINE__, name);
        Fail(ERR_WRITE_FAILED);
        DropNetCopies("");
        return -1;
    }
    int err = 0;
    if (!slib::RewriteSet::CommitKept(
            {{kNetworkTmp, kNetworkFile}, {kHostsTmp, kHosts}, {kAfpdConfTmp, kAfpdConf}},
            ERR_RENAME_FAILED, &err)) {
        SLIBLog(LOG_ERR, "%s(%d): SLIBSysRename(%s, %s) failed.(strerror=%s)", __func__, __LINE__,
                kHostsTmp, kHosts, strerror(err));
        DropNetCopies("");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int BlQAVOLnxIsDHCP(const char *szIf) {
    if (!PlainIfName(szIf)) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return 0;
    }
    try {
        const std::string ifcfg = IfcfgPath(szIf);
        char proto[16] = {};
        {
            HostLock lock(SLIB_LOCK_SH);
            if (!lock.Held()) {
                SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.", __func__, __LINE__);
                return 0;
            }
            if (ReadKey(ifcfg, "BOOTPROTO", proto)) return strcmp(proto, "dhcp") == 0 ? 1 : 0;
        }
        SLIBLog(LOG_ERR, "%s(%d) Get BOOTPROTO failed.(%X)", __func__, __LINE__, SLIBErrGet());
        // Writing takes the lock exclusive; under a caller's shared hold it
        // cannot, and the file is left for the next writer.
        HostLock lock(SLIB_LOCK_EX);
        if (!lock.Held()) {
            SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.", __func__, __LINE__);
            return 0;
        }
        if (ReadKey(ifcfg, "BOOTPROTO", proto)) return strcmp(proto, "dhcp") == 0 ? 1 : 0;
        SLIBFileSetKeyValue(ifcfg.c_str(), "BOOTPROTO", "static", SLIB_KEYVALUE_FMT_PLAIN);
        return 0;
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return 0;
    }
}

extern "C" int QAVOILnxGetIP(const char *szIf, char *szBuf, int cbBuf) {
    if (!szBuf || cbBuf <= 0 || !PlainIfName(szIf)) return Fail(ERR_BAD_PARAMETERS);
    try {
        const std::string path = BlQAVOLnxIsDHCP(szIf) ? InfoPath(szIf) : IfcfgPath(szIf);
        if (SLIBFileGetKeyValue(path.c_str(), "IPADDR", szBuf, cbBuf, 0) <= 0) {
            szBuf[0] = '\0';
            SLIBLog(LOG_ERR, "%s(%d): Can not get IPADDR.(%X)", __func__, __LINE__, SLIBErrGet());
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        szBuf[0] = '\0';
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOILnxGetGateway(char *szBuf, int cbBuf) {
    if (!szBuf || cbBuf <= 0) return Fail(ERR_BAD_PARAMETERS);
    szBuf[0] = '\0';
    slib::FilePtr fp(fopen("/proc/net/route", "re"));
    if (!fp) {
        const int e = errno;
        NET1_LOG("%s (%d) Failed to open /proc/net/route, errno=[%s/%d]", strerror(e), e);
        return Fail(ERR_OPEN_FAILED);
    }
    char *line = nullptr;
    size_t cap = 0;
    int ret = 0;
    bool header = true;
    while (getline(&line, &cap, fp.get()) > 0) {
        if (header) {
            header = false;
            continue;
        }
        const char *p = line + strcspn(line, " \t");
        unsigned long dest = 0, gw = 0, mask = 0;
        unsigned int flags = 0;
        int refcnt = 0, use = 0, metric = 0, mtu = 0, window = 0, irtt = 0;
        if (sscanf(p, "%lx%lx%X%d%d%d%lx%d%d%d", &dest, &gw, &flags, &refcnt, &use, &metric, &mask,
                   &mtu, &window, &irtt) < 10) {
            const int e = errno;
            NET1_LOG("%s (%d) Unknow kernel routing table format, errno=[%s/%d]", strerror(e), e);
            ret = Fail(ERR_READ_FAILED);
            break;
        }
        if ((flags & 3) == 3 && dest == 0 && mask == 0) {
            in_addr in{};
            in.s_addr = static_cast<uint32_t>(gw);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &in, text, sizeof text);
            if (strlen(text) >= static_cast<size_t>(cbBuf)) {
                ret = Fail(ERR_BUF_TOO_SMALL);
            } else {
                memcpy(szBuf, text, strlen(text) + 1);
            }
            break;
        }
    }
    free(line);
    return ret;
}

extern "C" int QAVONetGetDNSDomain(QAVONETCARDINFO *pCard) {
    if (!pCard) return Fail(ERR_BAD_PARAMETERS);
    HostLock lock(SLIB_LOCK_SH);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.(%X)", __func__, __LINE__, SLIBErrGet());
        return -1;
    }
    memset(pCard->dns, 0, sizeof pCard->dns);
    slib::FilePtr fp(fopen(kResolvConf, "re"));
    if (!fp) {
        SLIBLog(LOG_ERR, "%s(%d) QAVOFOpen failed.(strerror=%s)", __func__, __LINE__,
                strerror(errno));
        return Fail(ERR_OPEN_FAILED);
    }
    try {
        char *raw = nullptr;
        size_t cap = 0;
        ssize_t got;
        int nDns = 0;
        while ((got = getline(&raw, &cap, fp.get())) > 0) {
            // Whole lines: the writer puts every search domain on one line,
            // longer than any fixed buffer would hold.
            std::string_view line(raw, static_cast<size_t>(got));
            if (line.substr(0, 6) == "search" || line.substr(0, 6) == "domain") {
                std::vector<std::string> words = WordsWithEmpty(line);
                // The blanks between the keyword and the first domain are
                // one separator (the writer puts two tabs there): the first
                // domain goes to slot 0.
                size_t first = 1;
                while (first + 1 < words.size() && words[first].empty())
                    ++first;
                for (size_t i = first; i < words.size() && i - first < QAVO_NET_SEARCH_MAX; ++i) {
                    // A word longer than the slot is not cut into another name.
                    CopySlot(pCard->search[i - first],
                             words[i].size() < sizeof pCard->search[0] ? words[i] : "");
                }
            } else if (line.substr(0, 10) == "nameserver" && nDns < QAVO_NET_DNS_MAX) {
                std::vector<std::string> words;
                for (const std::string &w : WordsWithEmpty(line))
                    if (!w.empty()) words.push_back(w);
                if (words.size() >= 2 && words[1].size() < sizeof pCard->dns[0])
                    CopySlot(pCard->dns[nDns++], words[1]);
            }
        }
        free(raw);
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
    if (!feof(fp.get())) {
        SLIBLog(LOG_ERR, "%s(%d) feof failed.(strerror=%s)", __func__, __LINE__, strerror(errno));
        return Fail(ERR_READ_FAILED);
    }
    return 0;
}

extern "C" int QAVOLnxGetHostname(char *szBuf) {
    if (!szBuf) return Fail(ERR_BAD_PARAMETERS);
    HostLock lock(SLIB_LOCK_SH);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.", __func__, __LINE__);
        return Fail(ERR_LOCK_FAILED);
    }
    char name[65] = {};
    if (gethostname(name, 64) != 0) {
        SLIBLog(LOG_ERR, "%s(%d) gethostname failed.(strerror=%s)", __func__, __LINE__,
                strerror(errno));
        return Fail(ERR_SYSTEM_CALL);
    }
    name[63] = '\0';  // the caller's 64 bytes
    name[strcspn(name, ".")] = '\0';
    memcpy(szBuf, name, strlen(name) + 1);
    return name[0] ? 1 : 0;
}

extern "C" int QAVOIRecoverIPSetting(const char *szIf, const QAVONETCARDINFO *pPrev) {
    if (!pPrev || pPrev->szIP[0] == '\0') return 0;
    if (!ListedIf(szIf)) return Fail(ERR_BAD_PARAMETERS);
    StaticSettings s;
    QAVONETCARDINFO prev = *pPrev;
    CopySlot(prev.szIf, szIf);
    if (CheckStatic(prev, s) < 0) return -1;
    char bcast[INET_ADDRSTRLEN];
    if (!Broadcast(s.ip, s.mask, bcast, sizeof bcast)) return Fail(ERR_BAD_IP_ADDRESS);
    if (Run({kIfconfig, szIf, s.ip, "netmask", s.mask, "broadcast", bcast}) != 0)
        return Fail(ERR_EXEC_FAILED);
    char now[20] = {};
    if (s.gateway[0] != '\0' && QAVOILnxGetGateway(now, sizeof now) == 0 && now[0] == '\0' &&
        Run({kRoute, "add", "default", "gw", s.gateway}) != 0)
        return Fail(ERR_EXEC_FAILED);
    return 0;
}

extern "C" int QAVOIIpConflict(const char *szIf, const char *szAddress) {
    in_addr probe{};
    if (!ListedIf(szIf) || !szAddress || inet_pton(AF_INET, szAddress, &probe) != 1)
        return Fail(ERR_BAD_PARAMETERS);
    char own[20] = {};
    if (QAVOILnxGetIP(szIf, own, sizeof own) == 0 && strcmp(own, szAddress) == 0) return 0;
    // ping's answer is its status: 0 a reply, 1 none within the deadline.
    // Anything else (2: it could not ask, a signal) is no answer.
    const int status = Run({kPing, "-c", "1", "-w", "2", szAddress});
    if (status != 0 && status != 1) {
        SLIBErrSet(ERR_EXEC_FAILED);
        const std::string cmd = Joined({kPing, "-c", "1", "-w", "2", szAddress});
        SLIBLog(LOG_ERR, "%s(%d): system(%s) failed.(strerror=%s)", __func__, __LINE__, cmd.c_str(),
                strerror(errno));
        return -1;
    }
    return status == 0 ? 1 : 0;
}

// The network file and resolv.conf are written under the host lock, which
// their other writers hold too (the address and host-name changes).
extern "C" int QAVOILnxRemoveGateway(void) {
    HostLock lock(SLIB_LOCK_EX);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.", __func__, __LINE__);
        return Fail(ERR_LOCK_FAILED);
    }
    // The route goes first: a delete that fails (route says so too when
    // there is none) is judged by the routing table, and a route that stays
    // keeps its GATEWAY, so that the file never says less than the kernel
    // does.
    char before[20] = {};
    if (QAVOILnxGetGateway(before, sizeof before) < 0) before[0] = '\0';
    if (Run({kRoute, "delete", "default"}) != 0 && !NoDefaultRoute()) {
        SLIBLog(LOG_ERR, "%s(%d): the default route cannot be deleted", __func__, __LINE__);
        return Fail(ERR_EXEC_FAILED);
    }
    const int removed = SLIBFileRemoveKey(kNetworkFile, "GATEWAY");
    if (removed < 0 && before[0] != '\0') {
        // GATEWAY stays: so does its route.
        const SLIBERRCODE code = SLIBErrGet();
        if (Run({kRoute, "add", "default", "gw", before}) != 0)
            SLIBLog(LOG_ERR, "%s(%d): the default route through %s cannot be put back", __func__,
                    __LINE__, before);
        SLIBErrSet(code);
    }
    return removed;
}

extern "C" int QAVOILnxRenewResolvConf(void) {
    HostLock lock(SLIB_LOCK_EX);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.", __func__, __LINE__);
        return Fail(ERR_LOCK_FAILED);
    }
    const bool had = IsRegular(kResolvConf);
    if (Run({"/bin/mv", "-f", kResolvConf, kResolvTmp}) != 0) {
        // A move killed after its rename has the file under the copy's name.
        struct stat st;
        if (had && lstat(kResolvConf, &st) != 0 && errno == ENOENT && IsRegular(kResolvTmp) &&
            Run({"/bin/mv", "-f", kResolvTmp, kResolvConf}) != 0)
            SLIBLog(LOG_ERR, "%s(%d): %s cannot be put back from %s", __func__, __LINE__,
                    kResolvConf, kResolvTmp);
        return Fail(ERR_MOVE_FAILED);
    }
    if (Run({"/bin/touch", kResolvConf}) != 0) {
        if (Run({"/bin/mv", "-f", kResolvTmp, kResolvConf}) != 0)
            SLIBLog(LOG_ERR, "%s(%d): %s cannot be put back from %s", __func__, __LINE__,
                    kResolvConf, kResolvTmp);
        return Fail(ERR_EXEC_FAILED);
    }
    if (SLIBSysUnlink(kResolvTmp) != 0)
        SLIBLog(LOG_ERR, "%s(%d): unlink [%s] failed, but go on...", __func__, __LINE__,
                kResolvTmp);
    return 0;
}

extern "C" int QAVOIGetKeyValueFirstItem(const char *szFile, const char *szKey, char chSep,
                                         char *szOut, int cbOut) {
    if (!szFile || !szKey || !szOut || cbOut <= 0) return Fail(ERR_BAD_PARAMETERS);
    const int need = SLIBFileGetKeyValue(szFile, szKey, nullptr, 0, 0);
    if (need <= 0) return need;
    try {
        std::vector<char> value(static_cast<size_t>(need));
        const int got = SLIBFileGetKeyValue(szFile, szKey, value.data(), need, 0);
        if (got <= 0) return got;
        std::string_view item(value.data());
        item = item.substr(0, item.find(chSep));
        const size_t n = item.size() < static_cast<size_t>(cbOut) - 1
                             ? item.size()
                             : static_cast<size_t>(cbOut) - 1;
        memcpy(szOut, item.data(), n);
        szOut[n] = '\0';
        return got;
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOINetGetCardInfo(QAVONETCARDINFO *pCard, const SLIBNETIFINFO *pIf) {
    if (!pCard || !pIf) return Fail(ERR_BAD_PARAMETERS);
    memset(pCard, 0, sizeof *pCard);
    CopySlot(pCard->szIf, std::string_view(pIf->name, strnlen(pIf->name, sizeof pIf->name)));
    memcpy(pCard->mac, pIf->mac, sizeof pCard->mac);
    pCard->blLink = pIf->link == 2 ? 1 : 0;
    if (!PlainIfName(pCard->szIf)) return Fail(ERR_BAD_PARAMETERS);
    try {
        std::string path;
        if (BlQAVOLnxIsDHCP(pCard->szIf)) {
            pCard->bStatic = 0;
            path = InfoPath(pCard->szIf);
            for (int look = 1; look < 3 && !IsRegular(path); ++look)
                sleep(1);
        } else {
            pCard->bStatic = 1;
            path = IfcfgPath(pCard->szIf);
        }
        if (!ReadKey(path, "IPADDR", pCard->szIP)) {
            NET1_LOG("%s(%d) Get IP from %s fail", path.c_str());
            return -1;
        }
        if (!ReadKey(path, "NETMASK", pCard->szMask)) {
            NET1_LOG("%s(%d) Get netmask from %s fail", path.c_str());
            return -1;
        }
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
    if (QAVOILnxGetGateway(pCard->szGateway, sizeof pCard->szGateway) < 0)
        NET1_LOG("%s(%d) Failed to get gateway");
    if (IsRegular(kResolvConf) && QAVONetGetDNSDomain(pCard) < 0) {
        NET1_LOG("%s(%d) Get domain fail");
        return -1;
    }
    if (QAVOIGetKeyValueFirstItem(kSmbConf, "wins server", ',', pCard->wins, sizeof pCard->wins) <
        0) {
        NET1_LOG("%s(%d) Get wins server fail");
        return -1;
    }
    return 0;
}

extern "C" int QAVOIGetDHCPTestNetInfo(QAVONETCARDINFO *pCard) {
    if (!pCard || !ListedIf(pCard->szIf)) return Fail(ERR_BAD_PARAMETERS);
    char dev[16];
    CopySlot(dev, Slot(pCard->szIf));
    memset(pCard, 0, sizeof *pCard);
    CopySlot(pCard->szIf, dev);
    try {
        const std::string secs = std::to_string(kDhcpTimeout);
        if (Run({kDhcpcd, "-T", dev, "-t", secs.c_str()}) != 0) {
            const std::string cmd = Joined({kDhcpcd, "-T", dev, "-t", secs.c_str()});
            SLIBLog(LOG_ERR, "%s(%d) %s failed(%s).", __func__, __LINE__, cmd.c_str(),
                    strerror(errno));
            return Fail(ERR_EXEC_FAILED);
        }
        const std::string info = InfoPath(dev);
        if (!ReadKey(info, "IPADDR", pCard->szIP)) {
            SLIBLog(LOG_ERR, "%s(%d) SLIBFileGetKeyValue(IPADDR) failed(%X).", __func__, __LINE__,
                    SLIBErrGet());
            return -1;
        }
        if (!ReadKey(info, "NETMASK", pCard->szMask)) {
            SLIBLog(LOG_ERR, "%s(%d) SLIBFileGetKeyValue(NETMASK) failed(%X).", __func__, __LINE__,
                    SLIBErrGet());
            return -1;
        }
        if (QAVOIGetKeyValueFirstItem(info.c_str(), "GATEWAY", ',', pCard->szGateway,
                                      sizeof pCard->szGateway) < 0) {
            SLIBLog(LOG_ERR, "%s(%d) Get gateway from %s fail.", __func__, __LINE__, info.c_str());
            return -1;
        }
        if (QAVOIGetKeyValueFirstItem(info.c_str(), "DNS", ',', pCard->dns[0],
                                      sizeof pCard->dns[0]) < 0) {
            SLIBLog(LOG_ERR, "%s(%d) Get dns from %s fail.", __func__, __LINE__, info.c_str());
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVONetEnumCard(void) {
    const int n = SLIBNetEnumIf(nullptr, QAVO_NET_CARD_MAX);
    return n < 0 ? -1 : n;
}

extern "C" int QAVONetGetCard1(int index, const char *szAddress, QAVONETCARDINFO *pCard) {
    if (!pCard || (!szAddress && (index < 0 || index >= QAVO_NET_CARD_MAX)))
        return Fail(ERR_BAD_PARAMETERS);
    HostLock lock(SLIB_LOCK_SH);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.", __func__, __LINE__);
        return Fail(ERR_LOCK_FAILED);
    }
    std::array<SLIBNETIFINFO, QAVO_NET_CARD_MAX> cards{};
    const int n = SLIBNetEnumIf(cards.data(), QAVO_NET_CARD_MAX);
    if (n < 0) {
        SLIBLog(LOG_ERR, "%s(%d): %s", __func__, __LINE__, "Get interface info fail.");
        return -1;
    }
    if (n == 0) {
        SLIBLog(LOG_ERR, "%s(%d): %s", __func__, __LINE__, "No interface.");
        return 0;
    }
    const std::string wanted = "eth" + std::to_string(index);
    for (int i = 0; i < n; ++i) {
        const char *name = cards[i].name;
        if (szAddress) {
            char ip[20] = {};
            if (QAVOILnxGetIP(name, ip, sizeof ip) != 0 || strcmp(ip, szAddress) != 0) continue;
        } else if (wanted != name) {
            continue;
        }
        return QAVOINetGetCardInfo(pCard, &cards[i]) == 0 ? 1 : -1;
    }
    return 0;
}

extern "C" int QAVOLnxSetHostname(const char *szName) {
    if (!szName || !HostNameOk(szName)) {
        SLIBLog(LOG_ERR, "%s(%d) Bad parameters.", __func__, __LINE__);
        return Fail(ERR_BAD_PARAMETERS);
    }
    HostLock lock(SLIB_LOCK_EX);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.", __func__, __LINE__);
        return Fail(ERR_LOCK_FAILED);
    }
    try {
        return DoSetHostname(szName);
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVONetSetDNSDomain(const QAVONETCARDINFO *pCard) {
    if (!pCard) return Fail(ERR_BAD_PARAMETERS);
    try {
        std::string content;
        if (!ResolvText(*pCard, content)) return -1;
        HostLock lock(SLIB_LOCK_EX);
        if (!lock.Held()) {
            SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.(%X)", __func__, __LINE__,
                    SLIBErrGet());
            return -1;
        }
        slib::RewriteSet rw;
        FILE *fp = rw.Open(kResolvConf, kResolvTmp);
        if (!fp) return -1;
        if (!slib::WriteAll(fp, content)) return Fail(ERR_WRITE_FAILED);
        if (!rw.Commit()) {
            SLIBLog(LOG_ERR, "%s(%d): SLIBSysRename(%s, %s) failed.(strerror=%s)", __func__,
                    __LINE__, kResolvTmp, kResolvConf, strerror(rw.RenameError()));
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVONetSetCard1(const QAVONETCARDINFO *pNew, const QAVONETCARDINFO *pPrev) {
    if (!pNew || !ListedIf(pNew->szIf)) return Fail(ERR_BAD_PARAMETERS);
    HostLock lock(SLIB_LOCK_EX);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d) ErrSLIBFileLock failed.", __func__, __LINE__);
        return Fail(ERR_LOCK_FAILED);
    }
    try {
        return pNew->bStatic ? SetIPNetmask(*pNew, pPrev) : SetDHCP(pNew->szIf, pPrev);
    } catch (const std::bad_alloc &) {
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOISetIfMTU(const char *szMTU) {
    if (!szMTU) return Fail(ERR_BAD_PARAMETERS);
    if (SLIBProcExecWait(kIfconfig, kMtuIf, "mtu", szMTU, nullptr) != 0) {
        NET1_LOG("%s (%d) Failed to ifconfig MTU Value");
        return Fail(ERR_EXEC_FAILED);
    }
    return 0;
}

extern "C" int BlQAVOINetIsMTUValue(const char *szMTU) {
    if (!szMTU) return 0;
    const size_t len = strnlen(szMTU, 6);
    if (len == 0 || len > 5 || szMTU[0] == '0' || strspn(szMTU, "0123456789") != len) return 0;
    const long mtu = strtol(szMTU, nullptr, 10);
    return mtu >= QAVO_MTU_MIN && mtu <= QAVO_MTU_MAX ? 1 : 0;
}

namespace {

// Stores MTUValue under the qavoinfo lock; unless the updater lowers it for
// an update, the updater's record of an earlier value goes in the same hold:
// a value set after the record is the one to keep.
int SaveMtu(const char *szMTU, bool keepRecord) {
    if (!BlQAVOINetIsMTUValue(szMTU)) return Fail(ERR_BAD_PARAMETERS);
    if (ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, kLockTimeout) != 0) {
        NET1_LOG("%s (%d) Failed to lock qavoinfo(%X)", SLIBErrGet());
        return -1;
    }
    int ret = 0;
    if (SLIBFileSetKeyValue(SLIB_QAVOINFO_PATH, "MTUValue", szMTU, SLIB_KEYVALUE_FMT_QUOTED) < 0) {
        NET1_LOG("%s (%d) Failed to set MTU value(%X)", SLIBErrGet());
        ret = -1;
    } else if (!keepRecord && unlink(QAVO_MTU_RECORD_PATH) != 0 && errno != ENOENT) {
        NET1_LOG("%s(%d): MTU %s is stored but %s stays: %s", szMTU, QAVO_MTU_RECORD_PATH,
                 strerror(errno));
        SLIBErrSet(ERR_WRITE_FAILED);
        ret = -1;
    }
    const SLIBERRCODE code = SLIBErrGet();
    if (SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO) != 0) {
        NET1_LOG("%s (%d) Failed to unlock qavoinfo(%X)", SLIBErrGet());
        return -1;
    }
    if (ret < 0) SLIBErrSet(code);
    return ret;
}

int SetMtu(const char *szMTU, bool keepRecord) {
    // Only an MTU the settings take, whatever the link: at a low speed it
    // would be stored unchecked and applied later.
    if (!BlQAVOINetIsMTUValue(szMTU)) return Fail(ERR_BAD_PARAMETERS);
    QAVOETHINFO info{};
    if (QAVOIGetEthInfo(&info) < 0) {
        NET1_LOG("%s(%d): Can not get EthInfo(%X).", SLIBErrGet());
        return -1;
    }
    if (info.nSpeed == -1) {
        NET1_LOG("%s(%d): Speed is Unknown(%X).", SLIBErrGet());
        return -1;
    }
    if (info.nSpeed >= 1000) {
        const int set = QAVOISetIfMTU(szMTU);
        sleep(5);  // the link settles again
        if (set < 0) {
            NET1_LOG("%s (%d) Failed to ifconfig MTU Value(%X)", SLIBErrGet());
            return -1;
        }
    }
    // Stored only once the interface took it (or is left for a later link).
    if (SaveMtu(szMTU, keepRecord) < 0) {
        NET1_LOG("%s (%d) Failed to ifconfig MTU Value(%X)", SLIBErrGet());
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int QAVOISaveMTUValue(const char *szMTU) {
    return SaveMtu(szMTU, false);
}

extern "C" int QAVOIGetIfMTU(void) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct ifreq ifr {};
    memcpy(ifr.ifr_name, kMtuIf, strlen(kMtuIf));
    const int r = ioctl(fd, SIOCGIFMTU, &ifr);
    close(fd);
    return r == 0 ? ifr.ifr_mtu : 0;
}

extern "C" int QAVOIGetEthInfo(QAVOETHINFO *pInfo) {
    if (!pInfo) return Fail(ERR_BAD_PARAMETERS);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ERR_SYSTEM_CALL);
    int ret = 0;
    struct ethtool_cmd cmd {};
    cmd.cmd = ETHTOOL_GSET;
    struct ifreq ifr {};
    memcpy(ifr.ifr_name, kMtuIf, strlen(kMtuIf));
    ifr.ifr_data = reinterpret_cast<char *>(&cmd);
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0) {
        const uint32_t speed = ethtool_cmd_speed(&cmd);
        // Gigabit and faster links are alike here; SPEED_UNKNOWN is not a speed.
        if (speed == SPEED_10 || speed == SPEED_100 ||
            (speed >= SPEED_1000 && speed <= static_cast<uint32_t>(INT32_MAX))) {
            pInfo->nSpeed = static_cast<int32_t>(speed);
        } else {
            pInfo->nSpeed = -1;
        }
        pInfo->nDuplex = cmd.duplex == DUPLEX_HALF ? 0 : cmd.duplex == DUPLEX_FULL ? 1 : -1;
    } else if (errno != EOPNOTSUPP) {
        SLIBErrSet(ERR_SYSTEM_CALL);
        ret = -1;
    }
    close(fd);
    pInfo->nMTU = QAVOIGetIfMTU();
    if (pInfo->nMTU <= 0) {
        pInfo->nMTU = -1;
        SLIBErrSet(ERR_SYSTEM_CALL);
        ret = -1;
    }
    return ret;
}

extern "C" int QAVONetSetMTUValue(const char *szMTU) {
    return SetMtu(szMTU, false);
}

extern "C" int QAVOINetLowerMTUValue(const char *szMTU) {
    return SetMtu(szMTU, true);
}

extern "C" int APPLEISetServName(const char *szHostname) {
    if (!szHostname || !HostNameOk(szHostname)) return Fail(ERR_BAD_PARAMETERS);
    // The file's one lock, which its other writers hold too.
    slib::ScopedLock lock(slib::FileLockOf(kAfpdConf), SLIB_LOCK_EX, kLockTimeout);
    if (!lock.Held()) return -1;
    try {
        bool staged = false;
        if (!StageServName(szHostname, kAfpdConfTmp, &staged)) return -1;
        if (staged && !slib::RewriteSet::CommitKept({{kAfpdConfTmp, kAfpdConf}}, ERR_EXEC_FAILED)) {
            slib::RewriteSet::Discard(kAfpdConfTmp);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        slib::RewriteSet::Discard(kAfpdConfTmp);
        return Fail(ERR_OUT_OF_MEMORY);
    }
}
