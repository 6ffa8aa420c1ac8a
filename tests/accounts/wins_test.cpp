// The SMB workgroup and WINS server: smb.conf's [global] section, "runsamba"
// and "wins" of /etc/qavoinfo.conf, and the WINS servers of eth0's lease.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_share.h"
#include "qavo_smb.h"
#include "qavo_windomain.h"
#include "services_support.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"

namespace {

// The smb.conf path that every WINS and workgroup writer edits and that Testparm parses.
const char *const kSmbConf = SZF_QAVO_SMB_CONF;
// Only its WINSSERVERS key is used; a row with no lease removes the file.
const char *const kLease = "/etc/dhcpc/dhcpcd-eth0.info";
// Its BOOTPROTO decides whether the lease counts: static makes the library ignore the lease, and a
// file without BOOTPROTO makes the reader fail.
const char *const kIfcfg = "/etc/sysconfig/network-scripts/ifcfg-eth0";

// Every file starts from the workgroup HOMENET, a comment line and a [public] share, so each test
// can check that the writers keep the lines they do not own.
void WriteSmbConf(const std::string &wins) {
    std::string conf =
        "# Samba configuration\n[global]\n; kept comment\n\tworkgroup=HOMENET\n"
        "\tserver string=NAS\n";
    // An empty argument leaves the key out entirely, which Key reports as "<absent>".
    if (!wins.empty()) conf += "\twins server=" + wins + "\n";
    conf += "\n[public]\n\tpath=/volume1/public\n\twriteable=yes\n";
    qtest::WriteFile(kSmbConf, conf);
}

// A null runsamba or wins argument leaves that key of qavoinfo.conf as it was.
void Prepare(const char *runsamba, const char *wins, const std::string &server) {
    if (runsamba) svctest::SetKey("runsamba", runsamba);
    if (wins) svctest::SetKey("wins", wins);
    WriteSmbConf(server);
}

std::string Key(const char *path, const char *key) {
    char v[256] = "";
    // Any result of zero or below, whether a missing key or a failed read, maps to one marker, so
    // expected tables need no second sentinel.
    if (SLIBFileGetKeyValue(path, key, v, sizeof v, 0) <= 0) return "<absent>";
    return v;
}

// The [global] testparm reads back, "key = value" lines.
std::string Testparm() {
    // The folders testparm insists on (the sandbox starts without them).
    qtest::Sh("mkdir -p /run/samba /var/lib/samba /var/cache/samba");
    std::string out;
    // A nonzero exit from testparm fails the calling test, and the dump it printed is still
    // returned.
    EXPECT_EQ(qtest::Exec({"/usr/bin/testparm", "-s", kSmbConf}, &out), 0);
    return out;
}

// How many times SMB was started (each restart starts smbd once).
int SmbStarts() {
    // Counts the "smbd -D" calls recorded since the last qtest::ClearCalls; each matching call
    // adds the bool's 1.
    int n = 0;
    for (const auto &call : svctest::ServiceCalls())
        n += call == "smbd -D";
    return n;
}

// True when another process can take the writers' locks at once.
bool LocksAreFree() {
    // The lock attempt runs in a forked child, so it competes as a separate process against any
    // lock the library still holds.
    pid_t pid = fork();
    if (pid == 0) {
        // The child drops the library's lock handles inherited through the fork before it asks for
        // the QAVOINFO, RC and SMB locks together, exclusively.
        SLIBFileLockCloseAll();
        _exit(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_RC | SLIB_LOCK_SMB | SLIB_LOCK_EX,
                              0) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as locks not free, the same as a nonzero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The expected results in the table: 3 when a server is set by hand, 2 when it is taken from the
// lease, 1 when it is cleared to none, and 0 when nothing changes.
TEST(WinsSetting, ManualDhcpAndNone) {
    struct Case {
        const char *name;
        const char *mode;    // "wins" before
        const char *server;  // "wins server" before ("" none)
        const char *current, *next;
        // The lease counts only when BOOTPROTO is dhcp: "cleared, static" ends in none even with a
        // lease present. A lease value that is not a dotted address is not used.
        const char *lease;  // WINSSERVERS of the lease; null: none
        bool staticAddress;
        int result;
        const char *serverAfter;  // "" none
        const char *modeAfter;
    } cases[] = {
        {"by hand", "none", "", "", "10.0.0.9", nullptr, false, 3, "10.0.0.9", "manual"},
        {"same by hand", "manual", "10.0.0.9", "10.0.0.9", "10.0.0.9", nullptr, false, 0,
         "10.0.0.9", "manual"},
        {"cleared, no lease", "manual", "10.0.0.9", "10.0.0.9", "", nullptr, false, 1, "", "none"},
        {"cleared, static", "manual", "10.0.0.9", "10.0.0.9", "", "10.0.0.7", true, 1, "", "none"},
        {"taken from the lease", "none", "", "", "", "10.0.0.7 10.0.0.8", false, 2, "10.0.0.7",
         "dhcp"},
        {"none stays none", "none", "", "", "", nullptr, false, 0, "", "none"},
        {"dhcp follows the lease", "dhcp", "10.0.0.7", "10.0.0.7", "10.0.0.7", "10.0.0.6", false, 2,
         "10.0.0.6", "dhcp"},
        {"dhcp, same lease", "dhcp", "10.0.0.7", "10.0.0.7", "10.0.0.7", "10.0.0.7", false, 0,
         "10.0.0.7", "dhcp"},
        {"dhcp, lease without WINS", "dhcp", "10.0.0.7", "10.0.0.7", "10.0.0.7", nullptr, false, 1,
         "", "none"},
        {"a lease that is no address", "none", "", "", "", "1.2.3.4;touch", false, 0, "", "none"},
    };
    // Each row starts from its own state, so the rows do not depend on their order.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare("yes", c.mode, c.server);
        qtest::WriteFile(kIfcfg, c.staticAddress ? "BOOTPROTO=static\n" : "BOOTPROTO=dhcp\n");
        // The lease is removed first so that a null row really has none.
        qtest::RemoveFile(kLease);
        if (c.lease) qtest::WriteFile(kLease, std::string("WINSSERVERS=\"") + c.lease + "\"\n");
        // Clearing the calls lets SmbStarts count only this row's restarts.
        qtest::ClearCalls();
        EXPECT_EQ(QAVOWinSetWINS(c.current, c.next, 1), c.result);
        EXPECT_EQ(Key(kSmbConf, "wins server"), *c.serverAfter ? c.serverAfter : "<absent>");
        EXPECT_EQ(Key(SLIB_QAVOINFO_PATH, "wins"), c.modeAfter);
        // runsamba is "yes", so any change restarts SMB exactly once and no change restarts
        // nothing.
        EXPECT_EQ(SmbStarts(), c.result ? 1 : 0);
        const std::string parsed = Testparm();
        EXPECT_NE(parsed.find("workgroup = HOMENET"), std::string::npos);
        const std::string shown = std::string("wins server = ") + c.serverAfter;
        // For rows ending with no server, the search for "wins server = " must fail, meaning the
        // line is gone, not set to an empty value.
        EXPECT_EQ(parsed.find(shown) != std::string::npos, *c.serverAfter != '\0');
        EXPECT_NE(parsed.find("[public]"), std::string::npos);
        // The raw file is read here because testparm's dump drops comments.
        EXPECT_NE(qtest::ReadFile(kSmbConf).find("; kept comment"), std::string::npos);
    }
}

// With runsamba "no" a refresh still rewrites smb.conf but starts nothing. A value without quotes
// in the lease is read as well.
TEST(WinsSetting, RefreshFollowsTheLeaseAndRestartNeedsSambaOn) {
    Prepare("no", "dhcp", "10.0.0.7");
    qtest::WriteFile(kLease, "WINSSERVERS=10.0.0.6\n");
    qtest::ClearCalls();
    // 2: the server now follows the lease's 10.0.0.6.
    EXPECT_EQ(QAVOWinRefreshWINS(1), 2);
    EXPECT_EQ(Key(kSmbConf, "wins server"), "10.0.0.6");
    EXPECT_EQ(SmbStarts(), 0);  // SMB is off: nothing to restart
    qtest::RemoveFile(kLease);
    // With the lease gone the refresh clears the server (result 1) and the mode falls back to
    // none.
    EXPECT_EQ(QAVOWinRefreshWINS(0), 1);
    EXPECT_EQ(Key(kSmbConf, "wins server"), "<absent>");
    EXPECT_EQ(Key(SLIB_QAVOINFO_PATH, "wins"), "none");
}

TEST(WinsSetting, FailuresChangeNothingAndReleaseTheLocks) {
    Prepare("yes", "none", "");
    const std::string conf = qtest::ReadFile(kSmbConf);
    for (const char *bad : {"10.0.0.9\n[evil]", "10.0.0", "255.255.255.255", "0.0.0.0", "a.b.c.d",
                            "010.0.0.1", " 10.0.0.9"}) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOWinSetWINS("", bad, 1), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS) << bad;
    }
    // A null current value with type 0 fails as well.
    EXPECT_EQ(QAVOWinSetWINS(nullptr, "", 0), -1);
    EXPECT_EQ(qtest::ReadFile(kSmbConf), conf);

    // "runsamba" or "wins" absent, a type other than 1.
    qtest::WriteFile(SLIB_QAVOINFO_PATH, "wins=\"none\"\n");
    // Failures found after the locks are taken must still release them, which LocksAreFree checks
    // after each call.
    EXPECT_EQ(QAVOWinSetWINS("", "10.0.0.9", 1), -1);
    EXPECT_TRUE(LocksAreFree());
    qtest::WriteFile(SLIB_QAVOINFO_PATH, "runsamba=\"yes\"\n");
    EXPECT_EQ(QAVOWinSetWINS("", "10.0.0.9", 1), -1);
    EXPECT_TRUE(LocksAreFree());
    // The record is zeroed so that type 2, the only difference, is what is refused.
    QAVOWINCONF rec{};
    int needed = 0;
    EXPECT_EQ(QAVOWinGetConf(2, nullptr, 0, &needed), -1);
    EXPECT_TRUE(LocksAreFree());
    EXPECT_EQ(QAVOWinSetConf(2, &rec), -1);
    EXPECT_TRUE(LocksAreFree());
    EXPECT_EQ(qtest::ReadFile(kSmbConf), conf);
}

TEST(WinsSetting, RecordSizeAndStrictAddress) {
    Prepare("yes", "manual", "10.1.2.3,10.1.2.4");
    int needed = 0;
    // Asked with no buffer, the call returns 0 and reports the size needed: the record, then the
    // workgroup and its NUL, here sizeof(QAVOWINCONF) + 7 + 1.
    EXPECT_EQ(QAVOWinGetConf(1, nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, static_cast<int>(sizeof(QAVOWINCONF) + strlen("HOMENET") + 1));
    std::vector<char> buf(static_cast<size_t>(needed));
    // One byte short still gives 0, not a partial record.
    EXPECT_EQ(QAVOWinGetConf(1, buf.data(), needed - 1, &needed), 0);
    ASSERT_EQ(QAVOWinGetConf(1, buf.data(), needed, &needed), 1);
    auto *rec = reinterpret_cast<QAVOWINCONF *>(buf.data());
    EXPECT_STREQ(rec->szWorkgroup, "HOMENET");
    // The workgroup string is stored in the same buffer, directly after the record.
    EXPECT_EQ(rec->szWorkgroup, buf.data() + sizeof(QAVOWINCONF));
    // Only the first of the comma-separated servers is used, in inet_addr's network byte order.
    EXPECT_EQ(rec->ulWins, inet_addr("10.1.2.3"));

    for (const char *server : {"bogus", "255.255.255.255", "10.1.2"}) {
        WriteSmbConf(server);
        qtest::ClearSyslog();
        ASSERT_EQ(QAVOWinGetConf(1, buf.data(), needed, &needed), 1) << server;
        EXPECT_EQ(rec->ulWins, 0u) << server;
        EXPECT_TRUE(qtest::SyslogHas("is no address", LOG_ERR)) << server;
    }
    // No server line gives 0 as well.
    WriteSmbConf("");
    ASSERT_EQ(QAVOWinGetConf(1, buf.data(), needed, &needed), 1);
    EXPECT_EQ(rec->ulWins, 0u);
}

// Workgroup names are compared without regard to case: "homenet" against HOMENET returns 1 without
// touching the file, restarting SMB or changing runsamba.
TEST(WorkgroupSetting, ChangesRestartSambaOnceAndSwitchItOn) {
    Prepare("no", "none", "");
    const std::string conf = qtest::ReadFile(kSmbConf);
    QAVOWINCONF rec{};
    char same[] = "homenet";  // other letter case: no change
    rec.szWorkgroup = same;
    qtest::ClearCalls();
    EXPECT_EQ(QAVOWinSetConf(1, &rec), 1);
    EXPECT_EQ(qtest::ReadFile(kSmbConf), conf);
    EXPECT_EQ(SmbStarts(), 0);
    EXPECT_EQ(Key(SLIB_QAVOINFO_PATH, "runsamba"), "no");

    char office[] = "OFFICE";
    rec.szWorkgroup = office;
    // A real change switches runsamba to "yes" and starts smbd once.
    EXPECT_EQ(QAVOWinSetConf(1, &rec), 1);
    EXPECT_EQ(Key(SLIB_QAVOINFO_PATH, "runsamba"), "yes");
    EXPECT_EQ(SmbStarts(), 1);
    EXPECT_NE(Testparm().find("workgroup = OFFICE"), std::string::npos);

    // Workgroup and WINS together: one restart.
    char lab[] = "LAB";
    rec.szWorkgroup = lab;
    // A nonzero ulWins sets a manual server in the same call as the workgroup, and SMB is still
    // started only once.
    rec.ulWins = inet_addr("192.168.1.20");
    qtest::ClearCalls();
    EXPECT_EQ(QAVOWinSetConf(1, &rec), 1);
    EXPECT_EQ(SmbStarts(), 1);
    std::string parsed = Testparm();
    EXPECT_NE(parsed.find("workgroup = LAB"), std::string::npos);
    EXPECT_NE(parsed.find("wins server = 192.168.1.20"), std::string::npos);
    EXPECT_EQ(Key(SLIB_QAVOINFO_PATH, "wins"), "manual");

    // The same again changes nothing.
    qtest::ClearCalls();
    // Repeating the same record still returns 1, but with no restart.
    EXPECT_EQ(QAVOWinSetConf(1, &rec), 1);
    EXPECT_EQ(SmbStarts(), 0);

    const std::string now = qtest::ReadFile(kSmbConf);
    char evil[] = "LAB\n[evil]";
    char blank[] = " LAB";
    char star[] = "L*B";
    // Refused names: a newline with a section header, a leading blank and a '*'.
    for (char *bad : {evil, blank, star}) {
        rec.szWorkgroup = bad;
        SLIBErrSet(0);
        EXPECT_EQ(QAVOWinSetConf(1, &rec), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    rec.szWorkgroup = lab;
    // The broadcast address is refused as a WINS server even with a valid workgroup.
    rec.ulWins = 0xFFFFFFFFu;
    EXPECT_EQ(QAVOWinSetConf(1, &rec), -1);
    EXPECT_EQ(qtest::ReadFile(kSmbConf), now);
    EXPECT_TRUE(LocksAreFree());
}

// Returns 1 with the lease's address; 0 when the lease has no WINSSERVERS or the address is
// static; -1 with ERR_READ_FAILED when ifcfg has no BOOTPROTO; -1 for a null buffer.
TEST(WinsSetting, DhcpWinsReader) {
    char buf[64];
    qtest::WriteFile(kIfcfg, "BOOTPROTO=dhcp\n");
    qtest::WriteFile(kLease, "IPADDR=10.0.0.2\nWINSSERVERS=10.0.0.7\n");
    EXPECT_EQ(QAVOWinGetDHCPWins(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "10.0.0.7");
    qtest::WriteFile(kLease, "IPADDR=10.0.0.2\n");
    EXPECT_EQ(QAVOWinGetDHCPWins(buf, sizeof buf), 0);
    qtest::WriteFile(kIfcfg, "BOOTPROTO=static\n");
    EXPECT_EQ(QAVOWinGetDHCPWins(buf, sizeof buf), 0);
    qtest::WriteFile(kIfcfg, "ONBOOT=yes\n");
    SLIBErrSet(0);
    EXPECT_EQ(QAVOWinGetDHCPWins(buf, sizeof buf), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_READ_FAILED);
    EXPECT_EQ(QAVOWinGetDHCPWins(nullptr, 4), -1);
}

// A workgroup change whose SMB restart fails is a failure; the same change
// with a daemon that starts is not.
TEST(WorkgroupSetting, ASambaThatDoesNotStartIsAFailure) {
    Prepare("yes", "none", "");
    QAVOWINCONF rec{};
    char office[] = "OFFICE";
    rec.szWorkgroup = office;
    // smbd is made to end with status 1, so the restart fails, SetConf returns -1 and no smbd is
    // left running.
    qtest::SetStandinStatus("smbd", 1);
    EXPECT_EQ(QAVOWinSetConf(1, &rec), -1);
    EXPECT_EQ(svctest::RunningPid("smbd"), 0);
    qtest::SetStandinStatus("smbd", 0);
    char lab[] = "LAB";
    rec.szWorkgroup = lab;
    EXPECT_EQ(QAVOWinSetConf(1, &rec), 1);
    EXPECT_NE(svctest::RunningPid("smbd"), 0);
    EXPECT_TRUE(LocksAreFree());
}

// Lines of a text without those holding one of the parts.
std::vector<std::string> Without(const std::string &text, const std::vector<std::string> &parts) {
    // A line is kept only if it contains none of the parts; an empty list keeps every line.
    std::vector<std::string> out;
    for (const std::string &l : qtest::Lines(text)) {
        bool keep = true;
        for (const std::string &p : parts)
            keep = keep && l.find(p) == std::string::npos;
        if (keep) out.push_back(l);
    }
    return out;
}

// The WINS and workgroup writers change only their keys of [global]: a
// value continued onto a second line, comments and both include lines stay
// as they were, where they were, and testparm reads the same configuration
// but for the keys set.
TEST(SmbGlobal, ChangesKeepEveryOtherLineAsTestparmReadsIt) {
    svctest::SetKey("runsamba", "no");
    svctest::SetKey("wins", "none");
    // The included files give testparm a log level and a [media] share, so the before and after
    // dumps show that both include lines still work.
    qtest::WriteFile("/usr/qavo/etc/smb.first.conf", "\tlog level = 2\n");
    qtest::WriteFile("/usr/qavo/etc/smb.shares.conf", "[media]\n\tpath = /volume1/media\n");
    const std::string head = "# Samba configuration\n[global]\n";
    const std::string body =
        "; kept comment\n"
        "\tworkgroup = HOMENET\n"
        "\thosts allow = 10.0.0.1 \\\n"
        "\t\t10.0.0.2\n"
        "\tsecurity = user\n"
        "\tinclude = /usr/qavo/etc/smb.first.conf\n"
        "\tserver string = NAS\n"
        "\tinclude = /usr/qavo/etc/smb.shares.conf\n"
        "[public]\n"
        "\tpath = /volume1/public\n";
    qtest::WriteFile(kSmbConf, head + body);
    const std::string before = Testparm();
    // testparm joins the backslash-continued value onto one line.
    ASSERT_NE(before.find("hosts allow = 10.0.0.1 10.0.0.2"), std::string::npos) << before;
    ASSERT_NE(before.find("[media]"), std::string::npos) << before;

    // A server set into a [global] that had none goes directly after the section header, written
    // without spaces around the '='.
    EXPECT_EQ(QAVOWinSetWINS("", "192.0.2.7", 0), 3);
    EXPECT_EQ(qtest::ReadFile(kSmbConf), head + "\twins server=192.0.2.7\n" + body);
    std::string after = Testparm();
    EXPECT_NE(after.find("wins server = 192.0.2.7"), std::string::npos) << after;
    EXPECT_EQ(Without(after, {"wins server"}), Without(before, {"wins server"}));

    QAVOWINJOIN req{};
    req.type = QAVO_WINJOIN_WORKGROUP;
    char office[] = "OFFICE";
    req.szName = office;
    // The workgroup line is rewritten where it stands, so the comparison below rebuilds the body
    // with that one line changed.
    EXPECT_EQ(ErrWINISmbConfModify1(&req, 0), 0);
    std::string changed = body;
    // 21 is the length of "\tworkgroup = HOMENET\n": 1 tab, 9 letters, 3 for " = ", 7 for HOMENET
    // and 1 newline.
    changed.replace(changed.find("\tworkgroup = HOMENET\n"), 21, "\tworkgroup=OFFICE\n");
    EXPECT_EQ(qtest::ReadFile(kSmbConf), head + "\twins server=192.0.2.7\n" + changed);
    after = Testparm();
    EXPECT_NE(after.find("workgroup = OFFICE"), std::string::npos) << after;
    EXPECT_EQ(Without(after, {"wins server", "workgroup"}),
              Without(before, {"wins server", "workgroup"}));

    // Clearing the server removes its line alone.
    EXPECT_EQ(QAVOWinSetWINS("192.0.2.7", "", 0), 1);
    // The workgroup change made above stays; only the server line is gone.
    EXPECT_EQ(qtest::ReadFile(kSmbConf), head + changed);
}

// A [global] given twice: the server reads both, the library's own section
// reader the first. A key set where it stands in the second section is
// written there and in the first, so both read the value set; a line that
// starts with a carriage return holds a key like any other.
TEST(SmbGlobal, AKeyOfASecondGlobalSectionIsReadBackByBoth) {
    qtest::WriteFile(kSmbConf,
                     "[global]\n\tsecurity = user\n\rworkgroup = STALE\n[global]\n"
                     "\tworkgroup = OLD\n"
                     "[public]\n\tpath = /volume1/public\n");
    // Each field is a 32-byte slot at its offset in the saved block: security domain, realm "*",
    // workgroup CORP.
    char saved[QAVO_WINSAVED_SIZE] = {};
    snprintf(saved + QAVO_WINSAVED_SECURITY, 32, "%s", "domain");
    snprintf(saved + QAVO_WINSAVED_REALM, 32, "%s", "*");
    snprintf(saved + QAVO_WINSAVED_WORKGROUP, 32, "%s", "CORP");
    ASSERT_EQ(WINISmbConfSet(1, saved), 1);
    char name[64] = "";
    int isDomain = -1;
    // WINIQuery1 reads CORP back and reports a domain (1), following the security set.
    ASSERT_EQ(WINIQuery1(name, sizeof name, &isDomain), 0);
    EXPECT_STREQ(name, "CORP");
    EXPECT_EQ(isDomain, 1);
    const std::string after = Testparm();
    EXPECT_NE(after.find("workgroup = CORP"), std::string::npos) << after;
    EXPECT_NE(after.find("security = DOMAIN"), std::string::npos) << after;
    // The second section's OLD no longer shows in testparm's dump, and the carriage-return line's
    // STALE is gone from the file.
    EXPECT_EQ(after.find("OLD"), std::string::npos) << after;
    EXPECT_EQ(qtest::ReadFile(kSmbConf).find("STALE"), std::string::npos);
}

}  // namespace
