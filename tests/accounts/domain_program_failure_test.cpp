// The domain tools failing under each call that starts them: net, wbinfo
// and kinit (sim/domain-standin) exiting 1, killed, or killed half-way
// through what they print; winbindd's start (the daemon stand-in, or the
// recording stand-in where it is to be killed) and cp (the failing wrapper
// laid over it). Each call says it failed, nothing runs after the
// failure but what its row allows, and what it guards stays as it was: a
// failed join leaves every file as before it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "domain_support.h"
#include "program_failure.h"
#include "qavo_windomain.h"
#include "qavo_winjoin.h"
#include "qavosim.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"

namespace {

using qtest::ClearStandin;
using qtest::FailStandin;
using qtest::Way;
using Row = qtest::FailedProgramRow;

const char *const kPassword = qtest::kDomainPassword;
// An Active Directory domain with its LDAP servers.
const std::string &kAds = qtest::kAdsDomain;
// An NT-style domain: no LDAP server, a controller by the workgroup's name.
const std::string kNt = "workgroup CORP\ndc 10.0.0.5\nadmin administrator S3cret\n";
const char *const kPending = "/usr/qavo/etc/private/winjoin.pending";
const char *const kWinbindd = "/usr/qavo/sbin/winbindd";

// Fails the calls KEY of the domain stand-in: exit 1, a kill, or a kill
// after part of its answer.
void FailDomain(const std::string &scenario, const char *key, Way w, const std::string &part) {
    const char *how = w == Way::kExit1 ? "1" : "kill";
    qtest::WriteFile("/sim/domain.conf", scenario + "fail " + key + " " + how +
                                             (w == Way::kCut ? " " + part : "") + "\n");
}

// cp is the host's: the failing wrapper is laid over it while it is to fail
// or its calls are to be seen, and lifted after.
void BindCp() {
    ASSERT_TRUE(qtest::LayFailing("/bin/cp"));
}

void UnbindCp() {
    qtest::LiftFailing("/bin/cp");
}

void FailCp(Way w) {
    BindCp();
    qtest::FailCall("/bin/cp", "", w);
}

void ClearCp() {
    UnbindCp();
}

// winbindd is the daemon stand-in, which fails by a status only: to be
// killed, the recording stand-in takes its place (renamed over it, so that
// a daemon running from it is not disturbed) until the daemon is put back.
std::string &Daemon() {
    static std::string daemon = qtest::ReadFile(kWinbindd);
    return daemon;
}

void Replace(const std::string &text) {
    const std::string next = std::string(kWinbindd) + ".next";
    qtest::WriteFile(next, text, 0755);
    ASSERT_EQ(rename(next.c_str(), kWinbindd), 0);
}

void FailWinbindd(Way w) {
    Daemon();
    if (w == Way::kExit1) {
        qtest::SetStandinStatus("winbindd", 1);
        return;
    }
    Replace(qtest::ReadFile(qtest::SourceDir() + "/sim/standin"));
    FailStandin("winbindd", w);
}

void ClearWinbindd() {
    ClearStandin("winbindd");
    Replace(Daemon());
}

std::string Read(const char *path) {
    return qtest::FileExists(path) ? qtest::ReadFile(path) : "<absent>";
}

// The files a join backs up or writes, its mark and its temporary
// configuration.
std::string JoinFiles() {
    std::string out;
    for (const char *f :
         {SZF_SMB_CONF, SZF_WIN_WORKGROUP, SZF_WIN_DOMAIN_USER, SZF_WIN_DOMAIN_GROUP,
          SZF_WIN_DOMACC, SZF_NSSWITCH, SZF_KRB5_CONF, kPending, SZF_SMB_ADS})
        out += std::string(f) + ":\n" + Read(f) + "\n";
    return out;
}

// A workgroup member with SMB on and the domain lists of an earlier join.
void Member() {
    qtest::DomainMember(kAds);
    if (BlSLIBProcExist("smbd") != 1) {
        ASSERT_EQ(WINISmbServiceSet(1), 1);
    }
}

int Join(int type, const char *name) {
    QAVOWINJOIN req{type, const_cast<char *>(name), const_cast<char *>("administrator"),
                    const_cast<char *>(kPassword), nullptr};
    return QAVOWinJoin1(&req);
}

QAVOWINJOIN *Admin() {
    static QAVOWINJOIN req{QAVO_WINJOIN_DOMAIN, const_cast<char *>("CORP"),
                           const_cast<char *>("administrator"), const_cast<char *>(kPassword),
                           nullptr};
    return &req;
}

// What net prints for a join that went through: this host, upper-cased.
std::string JoinedLine() {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string name(host, strcspn(host, "."));
    for (char &c : name)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return "Joined '" + name + "' to realm 'CORP.EXAMPLE.COM'";
}

std::string Lists() {
    return Read(SZF_WIN_DOMAIN_USER) + Read(SZF_WIN_DOMAIN_GROUP);
}

// The domain lists and what else lies beside them (no copy is left).
std::string ListsAndFolder() {
    std::string folder;
    qtest::Sh("ls -a /usr/qavo/etc/private", &folder);
    return Lists() + folder;
}

}  // namespace

// The membership's own calls: the leave, the lists, winbindd with the name
// service switch, the membership test, the controller lookups. A tool whose
// output the call does not read has no cut of its own (a cut is a kill to
// it).
TEST(FailedDomainProgram, MembershipToolsFailTheirCall) {
    const std::string ads =
        "[global]\n\tworkgroup=CORP\n\tsecurity=ads\n"
        "\trealm=CORP.EXAMPLE.COM\n";
    const std::vector<Row> rows = {
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinDelMachineAcc",
         "net",
         "leave",
         [&] {
             Member();
             qtest::WriteFile(SZF_SMB_CONF, ads);
         },
         [](Way w) {
             FailDomain(kAds, "ads-leave", w, "");
             qtest::WriteFile("/sim/domain.joined", "ads CORP.EXAMPLE.COM\n");
         },
         [] { return QAVOWinDelMachineAcc(Admin(), SZF_SMB_CONF); },
         -1,
         [] { return Read(SZF_SMB_CONF); },
         {},
         [] { qtest::WriteFile("/sim/domain.conf", kAds); },
         {Way::kExit1, Way::kKilled}},
        // The lists: the last whole answer stays, no copy is left.
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinGetDomainUG",
         "wbinfo",
         "-u",
         Member,
         [](Way w) { FailDomain(kAds, "wbinfo-u", w, "CORP\\half"); },
         [] { return QAVOWinGetDomainUG(0); },
         -1,
         ListsAndFolder,
         {},
         [] { qtest::WriteFile("/sim/domain.conf", kAds); }},
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinGetDomainUG",
         "wbinfo",
         "-g",
         Member,
         [](Way w) { FailDomain(kAds, "wbinfo-g", w, "CORP\\half"); },
         [] { return QAVOWinGetDomainUG(1); },
         -1,
         ListsAndFolder,
         {},
         [] { qtest::WriteFile("/sim/domain.conf", kAds); }},
        {"sdk/accounts/qavo_winjoin.cpp:WINIGetNTData",
         "wbinfo",
         "-u",
         Member,
         [](Way w) { FailDomain(kAds, "wbinfo-u", w, "CORP\\half"); },
         [] { return WINIGetNTData(Admin(), 0, 0); },
         -1,
         ListsAndFolder,
         {},
         [] { qtest::WriteFile("/sim/domain.conf", kAds); }},
        // The users were listed whole and stand; the groups stay as they were.
        {"sdk/accounts/qavo_winjoin.cpp:WINIGetNTData",
         "wbinfo",
         "-g",
         Member,
         [](Way w) { FailDomain(kAds, "wbinfo-g", w, "CORP\\half"); },
         [] { return WINIGetNTData(Admin(), 0, 0); },
         -1,
         [] { return Read(SZF_WIN_DOMAIN_GROUP); },
         {},
         [] { qtest::WriteFile("/sim/domain.conf", kAds); }},
        // winbindd that does not start: the switch is not laid for it.
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinWinbindd",
         "winbindd",
         "",
         Member,
         [](Way w) {
             FailWinbindd(w);
             BindCp();
         },
         [] { return QAVOWinWinbindd(1); },
         -1,
         [] { return Read(SZF_NSSWITCH); },
         {},
         [] {
             ClearWinbindd();
             UnbindCp();
         },
         {Way::kExit1, Way::kKilled}},
        // The switch that cannot be laid: the call fails (winbindd, started,
        // is stopped again before the next way).
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinWinbindd",
         "cp",
         "",
         Member,
         FailCp,
         [] { return QAVOWinWinbindd(1); },
         -1,
         [] { return Read(SZF_NSSWITCH); },
         {},
         [] {
             ClearCp();
             SLIBProcKillByName("winbindd", 1);
         },
         {Way::kExit1, Way::kKilled}},
        {"sdk/accounts/qavo_windomain.cpp:WINITestJoin",
         "net",
         "testjoin",
         [] {
             Member();
             ASSERT_EQ(QAVOWinDomainJoinedSet(1), 0);
             qtest::WriteFile("/sim/domain.joined", "ads CORP.EXAMPLE.COM\n");
         },
         [](Way w) { FailDomain(kAds, "testjoin", w, ""); },
         [] { return WINITestJoin(1); },
         -1,
         [] { return Read("/sim/domain.joined"); },
         {},
         [] { qtest::WriteFile("/sim/domain.conf", kAds); },
         {Way::kExit1, Way::kKilled}},
        // A lookup that fails finds nothing; what it printed is not taken.
        {"sdk/accounts/qavo_winjoin.cpp:QAVOWinISearchLDAP",
         "net",
         "ldap",
         Member,
         [](Way w) { FailDomain(kAds, "lookup-ldap", w, "10.0.0.7:389"); },
         [] { return QAVOWinISearchLDAP("CORP.EXAMPLE.COM"); },
         0,
         [] { return std::string(); },
         {},
         [] { qtest::WriteFile("/sim/domain.conf", kAds); }},
        {"sdk/accounts/qavo_winjoin.cpp:QAVOWinISearchDC",
         "net",
         "dc",
         Member,
         [](Way w) { FailDomain(kAds, "lookup-dc", w, "10.0.0.5"); },
         [] { return QAVOWinISearchDC("CORP"); },
         0,
         [] { return std::string(); },
         {},
         [] { qtest::WriteFile("/sim/domain.conf", kAds); }},
    };
    qtest::DriveFailures(rows);
    // After the failures each call works again.
    ASSERT_EQ(QAVOWinGetDomainUG(0), 0);
    EXPECT_EQ(qtest::ReadFile(SZF_WIN_DOMAIN_USER), "CORP\\alice\n");
    EXPECT_EQ(QAVOWinISearchLDAP("CORP.EXAMPLE.COM"), 1);
    EXPECT_EQ(QAVOWinWinbindd(1), 0);
    EXPECT_EQ(qtest::ReadFile(SZF_NSSWITCH), qtest::ReadFile(SZF_NSSWITCH_DOMAIN));
}

// A lookup that did not end (killed, or cut off at its time-out) is no
// answer: it is told apart from one that found nothing.
TEST(FailedDomainProgram, ALookupThatDidNotEndIsNoAnswer) {
    Member();
    struct Case {
        const char *key;
        std::function<int()> call;
    } cases[] = {
        {"lookup-ldap", [] { return QAVOWinISearchLDAP("CORP.EXAMPLE.COM"); }},
        {"lookup-dc", [] { return QAVOWinISearchDC("CORP"); }},
    };
    for (const Case &c : cases) {
        for (Way w : {Way::kExit1, Way::kKilled, Way::kCut}) {
            SCOPED_TRACE(std::string(c.key) + ", " + qtest::WayName(w));
            FailDomain(kAds, c.key, w, "10.0.0.7:389");
            SLIBErrSet(0);
            EXPECT_EQ(c.call(), 0);
            EXPECT_EQ(SLIBErrGet(), w == Way::kExit1 ? ERR_NOT_FOUND : ERR_EXEC_FAILED);
        }
    }
}

// A join whose tool fails at any step fails, runs no later step, and puts
// every file back as it was. The lookups and net's domain information end
// with 1 where the domain has no LDAP server or realm, which turns the join
// into an RPC join (Join.Rpc, Join.WithoutARealmTheJoinTurnsRpc): only
// their kill and cut are failures of the join.
TEST(FailedDomainProgram, AJoinStepThatFailsUndoesTheJoin) {
    qsim::Appliance hw("clock ok");
    auto domain = [](const std::string &scenario, const char *key, std::string part) {
        return [=](Way w) { FailDomain(scenario, key, w, part); };
    };
    auto adsJoin = [] { return Join(QAVO_WINJOIN_DOMAIN, "corp.example.com"); };
    auto ntJoin = [] { return Join(QAVO_WINJOIN_DOMAIN, "corp"); };
    auto scenario = [](const std::string &s) {
        return [=] { qtest::WriteFile("/sim/domain.conf", s); };
    };
    const std::vector<Row> rows = {
        {"sdk/accounts/qavo_winjoin.cpp:MakeBackups",
         "cp",
         "",
         Member,
         FailCp,
         adsJoin,
         -1,
         JoinFiles,
         {},
         ClearCp,
         {Way::kExit1, Way::kKilled}},
        {"sdk/accounts/qavo_winjoin.cpp:QAVOWinISearchLDAP",
         "net",
         "ldap",
         Member,
         domain(kAds, "lookup-ldap", "10.0.0.7:389"),
         adsJoin,
         -1,
         JoinFiles,
         {},
         scenario(kAds),
         {Way::kKilled, Way::kCut}},
        {"sdk/accounts/qavo_winjoin.cpp:Domain",
         "net",
         "info",
         Member,
         domain(kAds, "ads-info", "Realm=CORP.EXAMPLE.COM"),
         adsJoin,
         -1,
         JoinFiles,
         {},
         scenario(kAds),
         {Way::kKilled, Way::kCut}},
        {"sdk/accounts/qavo_winjoin.cpp:Domain",
         "kinit",
         "",
         Member,
         domain(kAds, "kinit", "kinit: Cannot contact any KDC"),
         adsJoin,
         -1,
         JoinFiles,
         {},
         scenario(kAds)},
        {"sdk/accounts/qavo_winjoin.cpp:WINICheckAndJoinDomain",
         "net",
         "join",
         Member,
         domain(kAds, "ads-join", JoinedLine()),
         adsJoin,
         -1,
         JoinFiles,
         {},
         scenario(kAds)},
        {"sdk/accounts/qavo_winjoin.cpp:WINICheckAndJoinDomain",
         "net",
         "join",
         Member,
         domain(kNt, "rpc-join", "Joined domain CORP."),
         ntJoin,
         -1,
         JoinFiles,
         {},
         scenario(kAds)},
        {"sdk/accounts/qavo_winjoin.cpp:QAVOWinISearchDC",
         "net",
         "dc",
         Member,
         domain(kNt, "lookup-dc", "10.0.0.5"),
         ntJoin,
         -1,
         JoinFiles,
         {},
         scenario(kAds)},
    };
    qtest::DriveFailures(rows);
    // The same join goes through once its tools do.
    ASSERT_EQ(adsJoin(), 0);
    EXPECT_EQ(qtest::ReadFile(SZF_WIN_STATE), "QAVOWinJoin1=success\n");
}

// The restore after a failed join starts winbindd again where the join
// found it running; when it does not start, that is logged and the restore
// goes on: the files and SMB are back, and the join has failed.
TEST(FailedDomainProgram, AWinbinddThatDoesNotStartAgainLeavesTheRestoreWhole) {
    const std::vector<Row> rows = {
        {"sdk/accounts/qavo_winjoin.cpp:SetWinbindd",
         "winbindd",
         "",
         [] {
             Member();
             // No [global]: the workgroup join fails after it stopped
             // winbindd.
             qtest::WriteFile(SZF_SMB_CONF, "[public]\n\tpath=/volume1/public\n");
             ASSERT_EQ(QAVOWinWinbindd(1), 0);
         },
         [](Way w) {
             if (BlSLIBProcExist("winbindd") != 1) {
                 ASSERT_EQ(QAVOWinWinbindd(1), 0);
             }
             qtest::ClearCalls();
             qtest::ClearSyslog();
             FailWinbindd(w);
         },
         [] {
             const int r = Join(QAVO_WINJOIN_WORKGROUP, "NEWGROUP");
             EXPECT_TRUE(qtest::SyslogHas("start winbindd failed"));
             EXPECT_EQ(BlSLIBProcExist("smbd"), 1);
             EXPECT_EQ(qtest::ReadFile(SZF_WIN_STATE), "QAVOWinJoin1=Error System.\n");
             return r;
         },
         -1,
         JoinFiles,
         // SMB goes back on as it was.
         {"smbd -D", "nmbd -D"},
         ClearWinbindd,
         {Way::kExit1, Way::kKilled}},
    };
    qtest::DriveFailures(rows);
}
