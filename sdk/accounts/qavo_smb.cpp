// SMB service settings: the workgroup and WINS server of smb.conf's
// [global] section, "runsamba" and "wins" of "/etc/qavoinfo.conf", and the
// WINS servers a DHCP lease offers.
#include "qavo_smb.h"

#include <arpa/inet.h>
#include <strings.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qavo_net.h"
#include "qavo_netservice.h"
#include "qavo_share.h"
#include "sdk_smbglobal.h"
#include "service_util.h"
#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_section.h"
#include "slib_szhash.h"
#include "slib_szlist.h"
#include "slib_util.h"
#include "slib_validate.h"

namespace {

using slib::Fail;

constexpr const char *kIfcfg = "/etc/sysconfig/network-scripts/ifcfg-eth0";
constexpr const char *kLease = "/etc/dhcpc/dhcpcd-eth0.info";
constexpr int kLockTimeout = 10;

enum WinsMode { kModeNone = 0, kModeDhcp = 1, kModeManual = 2 };
enum WinsResult { kUnchanged = 0, kCleared = 1, kFromDhcp = 2, kByHand = 3 };

using qsvc::Finish;

// Named locks held for one scope, with this file's time-out.
struct Locks : slib::ScopedLock {
    Locks(uint32_t mask, SLIBLOCKREQ op) : ScopedLock(mask, op, kLockTimeout) {}
};

// A writer's: the settings and start scripts, and smb.conf's by the
// file-lock table.
SLIBLOCKREQ WriterLocks() {
    return SLIB_LOCK_QAVOINFO | SLIB_LOCK_RC | slib::FileLockOf(SZF_QAVO_SMB_CONF);
}

// A WINS server as text: four dotted decimal parts, nothing else. The
// broadcast address cannot be told from inet_addr's failure and 0 means
// "none": neither is a server.
bool ParseWins(const char *text, uint32_t &addr) {
    struct in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    if (a.s_addr == 0 || a.s_addr == 0xFFFFFFFFu) return false;
    addr = a.s_addr;
    return true;
}

// Zero gives the empty string, which QAVOWinSetWINS reads as "no server given". So a ulWins of 0
// passed to QAVOWinSetConf leads to the DHCP lease's server or to clearing.
std::string Dotted(uint32_t addr) {
    if (addr == 0) return "";
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Changes keys of [global] in place (see qsmb::SetGlobalKeys); false
// (logged) on failure, also when there is no [global] (0x2000).
bool WriteGlobal(const std::vector<qsmb::GlobalKey> &keys, int line) {
    // SetGlobalKeys reports success only as 1; any other value counts as failure.
    if (qsmb::SetGlobalKeys(SZF_QAVO_SMB_CONF, keys) != 1) {
        SLIBLog(LOG_ERR, "(%d) ErrSLIBFileSetSection failed [%X]!!", line, SLIBErrGet());
        return false;
    }
    return true;
}

// The first WINS server a DHCP lease offers (the text up to a blank, a
// comma or a line end), as a checked address; empty when it offers none or
// a text that is no address.
int DhcpWins(std::string &server) {
    server.clear();
    char buf[256] = "";
    const int r = QAVOWinGetDHCPWins(buf, sizeof buf);
    if (r <= 0) return r;
    std::string_view v(buf);
    v = v.substr(0, v.find_first_of(" ,\t\r\n"));
    std::string first(v);
    uint32_t addr;
    if (!ParseWins(first.c_str(), addr)) {
        SLIBLog(LOG_ERR, "%s(%d): the DHCP lease's WINS server [%s] is no address", __func__,
                __LINE__, first.c_str());
        return 0;
    }
    server = first;
    return 1;
}

}  // namespace

// Removes every key whose first character is ';' or '#', and returns 0. The key list is released
// to SLIBSzHashEnumKey and taken back afterwards because that call may replace the list through
// its pointer argument.
extern "C" int SDKIHashRemoveComments(PSLIBSZHASH pshSection) {
    if (!pshSection) return Fail(ERR_BAD_PARAMETERS);
    PSLIBSZLIST list = PslSLIBSzListAlloc(1024);
    if (!list) return Fail(ERR_OUT_OF_MEMORY);
    slib::SzListPtr keys(list);
    list = keys.release();
    const int n = SLIBSzHashEnumKey(pshSection, &list);
    keys.reset(list);
    if (n < 0) return Fail(ERR_OUT_OF_MEMORY);
    // All keys are gathered before any is removed, so the hash is not changed while it is being
    // enumerated.
    for (int i = 0; i < keys->nItem; ++i) {
        const char *k = keys->pszItem[i];
        if (k[0] == ';' || k[0] == '#') SzSLIBSzHashRemoveKey(pshSection, k);
    }
    return 0;
}

// Works in two calls. With no buffer or too small a buffer it sets *pNeeded and returns 0; with
// enough room it fills the buffer and returns 1. The lock is taken before the parameter check so
// that every exit leaves through Finish.
extern "C" int QAVOWinGetConf(int type, void *buf, int size, int *pNeeded) {
    Locks locks(SLIB_LOCK_SMB, SLIB_LOCK_EX);
    if (!locks.Held()) return -1;
    if (!pNeeded || type != QAVO_WINCONF_TYPE || size < 0 || (!buf && size > 0)) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return Finish(locks, -1);
    }
    char workgroup[1024] = "";
    if (SLIBFileGetKeyValue(SZF_QAVO_SMB_CONF, "workgroup", workgroup, sizeof workgroup, 0) < 0)
        return Finish(locks, -1);
    const size_t len = strlen(workgroup);
    // The layout is the struct followed at once by the workgroup text. Example: workgroup "HOME"
    // needs sizeof(QAVOWINCONF) + 5 bytes.
    const size_t need = sizeof(QAVOWINCONF) + len + 1;
    *pNeeded = static_cast<int>(need);
    if (!buf || static_cast<size_t>(size) < need) return Finish(locks, 0);

    char item[64] = "";
    const int r =
        QAVOIGetKeyValueFirstItem(SZF_QAVO_SMB_CONF, "wins server", ',', item, sizeof item);
    if (r < 0) return Finish(locks, -1);
    uint32_t wins = 0;
    // Only the first comma-separated item counts. An empty value or one that fails to parse is
    // returned as ulWins 0, meaning "none".
    if (r > 0 && item[0] != '\0' && !ParseWins(item, wins)) {
        SLIBLog(LOG_ERR, "%s(%d): \"wins server\" [%s] is no address, read as none", __func__,
                __LINE__, item);
        wins = 0;
    }
    auto *conf = static_cast<QAVOWINCONF *>(buf);
    char *text = static_cast<char *>(buf) + sizeof(QAVOWINCONF);
    memcpy(text, workgroup, len + 1);
    // szWorkgroup points into the caller's buffer, so it is valid only while that buffer lives.
    conf->szWorkgroup = text;
    conf->ulWins = wins;
    return Finish(locks, 1);
}

// Returns 1 when the lease names WINS servers, 0 when BOOTPROTO is "static" or the lease has no
// such key, and -1 when either file cannot be read. A missing or empty BOOTPROTO is also a
// failure.
extern "C" int QAVOWinGetDHCPWins(char *szBuf, int cbBuf) {
    if (!szBuf || cbBuf <= 0) return Fail(ERR_BAD_PARAMETERS);
    char proto[8] = "";
    if (SLIBFileGetKeyValue(kIfcfg, "BOOTPROTO", proto, sizeof proto, 0) <= 0)
        return Fail(ERR_READ_FAILED);
    if (strcmp(proto, "static") == 0) return 0;
    const int r = SLIBFileGetKeyValue(kLease, "WINSSERVERS", szBuf, cbBuf, 0);
    if (r < 0) return Fail(ERR_READ_FAILED);
    return r > 0 ? 1 : 0;
}

// Returns a WinsResult or -1. An empty new value takes the DHCP lease's server if there is one,
// otherwise clears unless the mode is already none. A new value equal to the current one re-checks
// the lease only in dhcp mode. Any other value is set by hand.
extern "C" int QAVOWinSetWINS(const char *szCurrentWins, const char *szNewWins, int restart) {
    if (!szCurrentWins || !szNewWins) return Fail(ERR_BAD_PARAMETERS);
    // Only a new server is written into [global]: it must be an address.
    uint32_t unused;
    // When the new value equals the current one, this is a refresh of the stored text, so that
    // text is not checked.
    if (szNewWins[0] != '\0' && strcmp(szNewWins, szCurrentWins) != 0 &&
        !ParseWins(szNewWins, unused))
        return Fail(ERR_BAD_PARAMETERS);
    Locks locks(WriterLocks(), SLIB_LOCK_EX);
    if (!locks.Held()) return Fail(ERR_LOCK_FAILED);
    try {
        char runsamba[256] = "";
        if (SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, "runsamba", runsamba, sizeof runsamba, 0) <=
            0) {
            SLIBLog(LOG_ERR, "(%d) runsamba cannot be read [%X]!!", __LINE__, SLIBErrGet());
            return Finish(locks, -1);
        }
        // The service is restarted only when both the caller asks for it and "runsamba" is "yes".
        const int action = restart && strcmp(runsamba, "yes") == 0 ? NETSERV_RESTART : 0;
        char winsKey[256] = "";
        if (SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, "wins", winsKey, sizeof winsKey, 0) <= 0) {
            SLIBLog(LOG_ERR, "(%d) wins cannot be read [%X]!!", __LINE__, SLIBErrGet());
            return Finish(locks, -1);
        }
        // Any value other than "manual" or "dhcp", compared without case, counts as none.
        const WinsMode mode = strcasecmp(winsKey, "manual") == 0 ? kModeManual
                              : strcasecmp(winsKey, "dhcp") == 0 ? kModeDhcp
                                                                 : kModeNone;
        int result = kUnchanged;
        const char *newMode = nullptr;
        std::string server;
        // The one key of [global] this changes; the rest stays as it is.
        qsmb::GlobalKey wins{"wins server", std::nullopt};
        auto clear = [&] {
            wins.value.reset();
            newMode = "none";
            result = kCleared;
        };
        auto fromDhcp = [&] {
            wins.value = server;
            newMode = "dhcp";
            result = kFromDhcp;
        };
        if (szNewWins[0] == '\0') {
            if (DhcpWins(server) > 0) {
                fromDhcp();
            } else if (mode != kModeNone) {
                clear();
            }
        } else if (strcmp(szNewWins, szCurrentWins) == 0) {
            if (mode == kModeDhcp) {
                if (DhcpWins(server) > 0) {
                    // The lease still offers the same server, so nothing is written and nothing is
                    // restarted.
                    if (server == szCurrentWins) return Finish(locks, kUnchanged);
                    fromDhcp();
                } else {
                    clear();
                }
            }
        } else {
            wins.value = szNewWins;
            newMode = "manual";
            result = kByHand;
        }
        // Reached with kUnchanged only when the value is empty, no lease server is offered and the
        // mode is already none, or when the values are equal and the mode is not dhcp.
        if (result == kUnchanged) return Finish(locks, kUnchanged);

        // smb.conf first: "wins" never names a choice that is not in place.
        if (!WriteGlobal({wins}, __LINE__)) return Finish(locks, -1);
        if (SLIBFileSetOrAddKeyValue(SLIB_QAVOINFO_PATH, "wins", newMode,
                                     SLIB_KEYVALUE_FMT_QUOTED) < 0) {
            SLIBLog(LOG_ERR, "(%d) set wins failed [%X]!!", __LINE__, SLIBErrGet());
            return Finish(locks, -1);
        }
        if (action != 0 && QAVONetService(NETSERV_SMB, action) < 0) {
            SLIBLog(LOG_ERR, "(%d) QAVONetService failed [%X]!!", __LINE__, SLIBErrGet());
            return Finish(locks, -1);
        }
        return Finish(locks, result);
    } catch (const std::bad_alloc &) {
        return Finish(locks, Fail(ERR_OUT_OF_MEMORY));
    }
}

// Passes the stored value as both current and new, so only dhcp mode can lead to a change. Its
// locks are held while QAVOWinSetWINS takes the same set again inside that scope.
extern "C" int QAVOWinRefreshWINS(int restart) {
    Locks locks(WriterLocks(), SLIB_LOCK_EX);
    if (!locks.Held()) return Fail(ERR_LOCK_FAILED);
    char current[64] = "";
    if (SLIBFileGetKeyValue(SZF_QAVO_SMB_CONF, "wins server", current, sizeof current, 0) < 0)
        return Finish(locks, -1);
    return Finish(locks, QAVOWinSetWINS(current, current, restart));
}

// Rejects the all-ones address as ParseWins does. The workgroup is written only when both the old
// and new names are non-empty and differ other than in case: "home" over "HOME" writes nothing.
extern "C" int QAVOWinSetConf(int type, const QAVOWINCONF *pConf) {
    if (!pConf) return Fail(ERR_BAD_PARAMETERS);
    Locks locks(WriterLocks(), SLIB_LOCK_EX);
    if (!locks.Held()) return -1;
    const char *workgroup = pConf->szWorkgroup;
    const bool newGroup = workgroup && workgroup[0] != '\0';
    // Both reach smb.conf's [global]: a line break there would add sections.
    if (type != QAVO_WINCONF_TYPE || (newGroup && !BlSLIBIsWorkGroupName(workgroup)) ||
        pConf->ulWins == 0xFFFFFFFFu) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return Finish(locks, -1);
    }
    try {
        int needed = 0;
        // Asks for the size first, then reads into a buffer of exactly that size, so that the
        // szWorkgroup pointer stays inside buf.
        if (QAVOWinGetConf(type, nullptr, 0, &needed) < 0 || needed <= 0) return Finish(locks, -1);
        std::vector<char> buf(static_cast<size_t>(needed));
        if (QAVOWinGetConf(type, buf.data(), needed, &needed) != 1) return Finish(locks, -1);
        const auto *current = reinterpret_cast<const QAVOWINCONF *>(buf.data());

        bool groupChanged = false;
        if (newGroup && current->szWorkgroup[0] != '\0' &&
            strcasecmp(workgroup, current->szWorkgroup) != 0) {
            if (!WriteGlobal({{"workgroup", std::string(workgroup)}}, __LINE__))
                return Finish(locks, -1);
            groupChanged = true;
        }
        const std::string cur = Dotted(current->ulWins), next = Dotted(pConf->ulWins);
        // No restart is asked for here; one restart below covers both a workgroup change and a
        // WINS change.
        const int wins = QAVOWinSetWINS(cur.c_str(), next.c_str(), 0);
        if (wins < 0) {
            SLIBLog(LOG_ERR, "(%d) QAVOWinSetWINS() failed [%X]!!", __LINE__, SLIBErrGet());
            return Finish(locks, -1);
        }
        // A WinsResult of 0 means the WINS setting was left as it was. With no workgroup change
        // either, nothing is restarted.
        if (wins == 0 && !groupChanged) return Finish(locks, 1);
        if (SLIBFileSetKeyValue(SLIB_QAVOINFO_PATH, "runsamba", "yes", SLIB_KEYVALUE_FMT_QUOTED) <
            0) {
            SLIBLog(LOG_ERR, "(%d) set runsamba failed [%X]!!", __LINE__, SLIBErrGet());
            return Finish(locks, -1);
        }
        // Only NETSERV_DONE_SMB counts as success; any other return, including other non-negative
        // values, fails the call.
        const int done = QAVONetService(NETSERV_SMB, NETSERV_RESTART);
        if (done != NETSERV_DONE_SMB) {
            SLIBLog(LOG_ERR, "(%d) QAVONetService() returned %d [%X]!!", __LINE__, done,
                    SLIBErrGet());
            return Finish(locks, -1);
        }
        return Finish(locks, 1);
    } catch (const std::bad_alloc &) {
        return Finish(locks, Fail(ERR_OUT_OF_MEMORY));
    }
}
