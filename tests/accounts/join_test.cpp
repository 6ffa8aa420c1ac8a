// Joining a workgroup or a domain end to end against the domain controller
// double: what smb.conf, the state files, winbindd, the name service switch
// and SMB look like after a join, and that a failed join puts back what was
// there before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>

#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "domain_support.h"
#include "qavo_sharemgmt.h"
#include "qavo_windomain.h"
#include "qavo_winjoin.h"
#include "qavosim.h"
#include "samba_check.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"
#include "slib_section.h"

namespace {

const char *const kSmbConf = qtest::kMemberSmbConf;
const char *const kPassword = qtest::kDomainPassword;
const std::string &kScenario = qtest::kAdsDomain;

// The files a join backs up, the name service switch and krb5.conf.
const char *const kWatched[] = {SZF_SMB_CONF,         SZF_WIN_WORKGROUP, SZF_WIN_DOMAIN_USER,
                                SZF_WIN_DOMAIN_GROUP, SZF_WIN_DOMACC,    SZF_NSSWITCH,
                                SZF_KRB5_CONF};
// What a join leaves while it runs, so that the next one can undo it.
const char *const kPending = "/usr/qavo/etc/private/winjoin.pending";
// A domain the appliance may move to from CORP.
const std::string kNewDomain =
    "domain NEW.EXAMPLE.COM\nworkgroup NEWWG\nldap 10.0.0.9:389\ndc 10.0.0.9\n"
    "realm NEW.EXAMPLE.COM\nservertime 1767225600\nadmin administrator S3cret\n";

class Join : public ::testing::Test {
  protected:
    void SetUp() override {
        qtest::DomainMember(kScenario);
        ASSERT_EQ(QAVOINFOSetKeyValue("runsamba", "yes"), 0);
        ASSERT_EQ(WINISmbServiceSet(1), 1);
        ASSERT_EQ(BlSLIBProcExist("smbd"), 1);
        qtest::ClearCalls();
    }

    int Run(int type, const char *name, const char *password = kPassword, const char *kdc = nullptr,
            const char *user = "administrator") {
        QAVOWINJOIN req{type, const_cast<char *>(name), const_cast<char *>(user),
                        const_cast<char *>(password), const_cast<char *>(kdc)};
        return QAVOWinJoin1(&req);
    }

    static std::map<std::string, std::string> Snapshot() {
        std::map<std::string, std::string> m;
        for (const char *f : kWatched)
            m[f] = qtest::FileExists(f) ? qtest::ReadFile(f) : "<absent>";
        return m;
    }

    static std::string State() { return qtest::ReadFile(SZF_WIN_STATE); }

    static std::string Param(const char *name) { return qtest::TestparmParam(SZF_SMB_CONF, name); }

    // A call of the double, its arguments joined by blanks.
    static bool Called(const std::string &line) {
        for (const auto &c : qtest::Calls()) {
            std::string s;
            for (const auto &a : c)
                s += (s.empty() ? "" : " ") + a;
            if (s == line) return true;
        }
        return false;
    }

    // The domain member's state after a successful domain join.
    static void ExpectMember(const char *security, const char *realm, const char *workgroup) {
        EXPECT_EQ(State(), "QAVOWinJoin1=success\n");
        EXPECT_EQ(Param("security"), security);
        EXPECT_EQ(Param("realm"), realm);
        EXPECT_EQ(Param("workgroup"), workgroup);
        EXPECT_EQ(BlSLIBProcExist("winbindd"), 1);
        EXPECT_EQ(qtest::ReadFile(SZF_NSSWITCH), qtest::ReadFile(SZF_NSSWITCH_DOMAIN));
        EXPECT_EQ(BlSLIBProcExist("smbd"), 1);
        EXPECT_EQ(qtest::ReadFile(SZF_WIN_DOMAIN_USER), "CORP\\alice\n");
        EXPECT_EQ(qtest::ReadFile(SZF_WIN_DOMAIN_GROUP), "CORP\\staff\n");
        EXPECT_EQ(qtest::ReadFile(SZF_WIN_DOMACC), std::string("administrator%") + kPassword);
        EXPECT_FALSE(qtest::FileExists(SZF_SMB_ADS));
        EXPECT_FALSE(qtest::FileExists(kPending));
    }

    // A failed join: the step and message, every file as before, winbindd
    // and SMB as before.
    static void ExpectRestored(const std::string &state,
                               const std::map<std::string, std::string> &before, bool winbindd,
                               bool smb = true) {
        EXPECT_EQ(State(), state);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(BlSLIBProcExist("winbindd"), winbindd ? 1 : 0);
        EXPECT_EQ(BlSLIBProcExist("smbd"), smb ? 1 : 0);
        EXPECT_EQ(RunSamba(), smb ? "yes" : "no");
        EXPECT_FALSE(qtest::FileExists(SZF_SMB_ADS));
        EXPECT_FALSE(qtest::FileExists(kPending));
    }

    static std::string RunSamba() {
        char v[16] = "";
        SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, "runsamba", v, sizeof v, 0);
        return v;
    }

    // A join in a process of its own (and its own process group, which
    // the daemons it starts leave), held where the scenario says.
    pid_t StartJoin(const char *name, const char *password) {
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            _exit(Run(QAVO_WINJOIN_DOMAIN, name, password) == 0 ? 0 : 1);
        }
        return pid;
    }
    static bool Held(const std::string &key) {
        return qtest::WaitUntil([&] { return qtest::FileExists("/sim/domain.held." + key); },
                                std::chrono::seconds(60));
    }
    // The exit status of a join started by StartJoin.
    static int Wait(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // A join held at a tool and killed there with everything it runs (the
    // daemons it started live on).
    void KillMidway(const std::string &scenario, const char *name, const std::string &key) {
        qtest::WriteFile("/sim/domain.conf", scenario + "hold " + key + "\n");
        const pid_t pid = StartJoin(name, kPassword);
        ASSERT_TRUE(Held(key));
        ASSERT_EQ(kill(-pid, SIGKILL), 0);
        EXPECT_EQ(Wait(pid), 128 + SIGKILL);
        qtest::WriteFile("/sim/domain.conf", kScenario);
    }

    qsim::Appliance hw_{"clock ok"};
};

TEST_F(Join, Workgroup) {
    ASSERT_EQ(QAVOWinWinbindd(1), 0);
    ASSERT_EQ(Run(QAVO_WINJOIN_WORKGROUP, "newgroup"), 0);
    EXPECT_EQ(State(), "QAVOWinJoin1=success\n");
    EXPECT_EQ(Param("security"), "USER");
    EXPECT_EQ(Param("workgroup"), "NEWGROUP");
    EXPECT_EQ(BlSLIBProcExist("winbindd"), 0);
    EXPECT_EQ(qtest::ReadFile(SZF_NSSWITCH), qtest::ReadFile(SZF_NSSWITCH_WORKGROUP));
    EXPECT_EQ(BlSLIBProcExist("smbd"), 1);
    EXPECT_EQ(qtest::ReadFile("/usr/qavo/etc/smb.conf.bak"), kSmbConf);

    // A refused workgroup changes nothing.
    const auto before = Snapshot();
    EXPECT_EQ(Run(QAVO_WINJOIN_WORKGROUP, "A,B"), -1);
    ExpectRestored("QAVOWinJoin1=Invalid workgroup name.\n", before, false);
}

TEST_F(Join, FailedWorkgroupJoinStartsWinbinddAgain) {
    // winbindd runs; the join stops it and then cannot rewrite smb.conf.
    ASSERT_EQ(QAVOWinWinbindd(1), 0);
    const std::string noGlobal = "[public]\n\tpath=/volume1/public\n";
    qtest::WriteFile(SZF_SMB_CONF, noGlobal);
    qtest::WriteFile(SZF_NSSWITCH, qtest::ReadFile(SZF_NSSWITCH_DOMAIN));
    const auto before = Snapshot();
    EXPECT_EQ(Run(QAVO_WINJOIN_WORKGROUP, "NEWGROUP"), -1);
    ExpectRestored("QAVOWinJoin1=Error System.\n", before, true);
}

TEST_F(Join, Rpc) {
    // No LDAP server: an NT-style domain by its name.
    qtest::WriteFile("/sim/domain.conf",
                     "workgroup CORP\ndc 10.0.0.5\nadmin administrator S3cret\n");
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp"), 0);
    ExpectMember("DOMAIN", "*", "CORP");
    EXPECT_TRUE(Called("/usr/qavo/bin/net lookup ldap CORP"));
    EXPECT_TRUE(Called("/usr/qavo/bin/net lookup dc CORP"));
    EXPECT_TRUE(Called("/usr/qavo/bin/net rpc join -U administrator -s /usr/qavo/etc/smb.ads"));
    EXPECT_EQ(qtest::ReadFile("/sim/domain-input.log"), "net\tS3cret\n");
}

TEST_F(Join, AdsWithTheKdcGiven) {
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", kPassword, "10.0.0.7"), 0);
    ExpectMember("ADS", "CORP.EXAMPLE.COM", "CORP");
    EXPECT_TRUE(Called("/usr/qavo/bin/nmblookup -A 10.0.0.7"));
    EXPECT_TRUE(Called("/usr/qavo/bin/net ads info -w CORP"));
    EXPECT_TRUE(Called("/usr/qavo/sbin/kinit -- administrator@CORP.EXAMPLE.COM"));
    EXPECT_TRUE(Called("/usr/qavo/bin/net ads join -s /usr/qavo/etc/smb.ads"));
    EXPECT_EQ(qtest::ReadFile(SZF_WIN_WORKGROUP), "Workgroup: CORP\n");
    EXPECT_EQ(qtest::ReadFile(SZF_KRB5_CONF),
              "[libdefaults]\n\tdefault_realm = CORP.EXAMPLE.COM\n\n[realms]\n"
              "\tCORP.EXAMPLE.COM = {\n\tkdc = 10.0.0.7\n\t}\n");
    bool clock = false;
    for (const auto &l : qsim::KernelLog())
        clock = clock || l.rfind("settimeofday 1767225600.0", 0) == 0;
    EXPECT_TRUE(clock);
}

TEST_F(Join, AdsFoundByTheLdapLookup) {
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
    ExpectMember("ADS", "CORP.EXAMPLE.COM", "CORP");
    EXPECT_TRUE(Called("/usr/qavo/bin/net lookup ldap CORP.EXAMPLE.COM"));
    EXPECT_TRUE(Called("/usr/qavo/bin/net ads info -S CORP.EXAMPLE.COM"));
    EXPECT_EQ(qtest::ReadFile(SZF_KRB5_CONF),
              "[libdefaults]\n\tdefault_realm = CORP.EXAMPLE.COM\n\n[realms]\n"
              "\tCORP.EXAMPLE.COM = {\n\tkdc = 10.0.0.7\n\tkdc = 10.0.0.8\n\t}\n");
}

TEST_F(Join, WithoutARealmTheJoinTurnsRpc) {
    // LDAP servers but no realm: RPC with the domain's workgroup.
    std::string noRealm = kScenario;
    noRealm.erase(noRealm.find("realm "), std::string("realm CORP.EXAMPLE.COM\n").size());
    qtest::WriteFile("/sim/domain.conf", noRealm);
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
    ExpectMember("DOMAIN", "*", "CORP");
    EXPECT_TRUE(Called("/usr/qavo/bin/net lookup dc CORP"));
    EXPECT_FALSE(qtest::FileExists(SZF_KRB5_CONF));

    // Nothing found at all: the short name, cut to 15 characters.
    qtest::WriteFile("/sim/domain.conf",
                     "domain averyverylongname.example.com\ndc 10.0.0.5\n"
                     "admin administrator S3cret\n");
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "averyverylongname.example.com"), 0);
    EXPECT_TRUE(Called("/usr/qavo/bin/net lookup dc AVERYVERYLONGNA"));
    EXPECT_EQ(Param("workgroup"), "AVERYVERYLONGNA");
    EXPECT_EQ(Param("security"), "DOMAIN");

    qtest::WriteFile("/sim/domain.conf", "admin administrator S3cret\n");
    const auto before = Snapshot();
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "nowhere.example.com"), -1);
    ExpectRestored("QAVOWinJoin1=Neither LDAP server nor PDC can be found.\n", before, true);
}

TEST_F(Join, KinitRefused) {
    const auto before = Snapshot();
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", "wrong"), -1);
    ExpectRestored("WINIDoKrb5Login=kinit: Password incorrect while getting initial credentials\n",
                   before, false);
    EXPECT_FALSE(Called("/usr/qavo/bin/net ads join -s /usr/qavo/etc/smb.ads"));
}

TEST_F(Join, RealmReadAsACommentIsRefused) {
    std::string scenario = kScenario;
    scenario.replace(scenario.find("realm "), 6, "realm #");
    qtest::WriteFile("/sim/domain.conf", scenario);
    const auto before = Snapshot();
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), -1);
    ExpectRestored("WINIGetRealm=Error System.\n", before, false);
    EXPECT_FALSE(qtest::FileExists(SZF_KRB5_CONF));
}

TEST_F(Join, ToolFailuresAreJudgedByStatusAndOutput) {
    qtest::WriteFile("/sim/domain.conf", kScenario + "fail ads-join 1\n");
    const auto before = Snapshot();
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), -1);
    ExpectRestored("WINICheckAndJoinDomain=Error System.\n", before, false);
    qtest::WriteFile("/sim/domain.conf", kScenario + "fail ads-join 1 Failed to join domain: x\n");
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), -1);
    ExpectRestored("WINICheckAndJoinDomain=Failed to join domain: x\n", before, false);
    // No workgroup in the controller's name table.
    qtest::WriteFile("/sim/domain.conf", kScenario + "fail nmblookup 1 No reply from 10.0.0.7\n");
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), -1);
    ExpectRestored("WINIWorkgroup=Can't get domain workgroup.\n", before, false);
    // kinit failing without a word is a failure too.
    qtest::WriteFile("/sim/domain.conf", kScenario + "fail kinit 1\n");
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), -1);
    ExpectRestored("WINIDoKrb5Login=Error System.\n", before, false);
    // A refused RPC join: net's lines, each ended by a '.', nothing cut.
    qtest::WriteFile("/sim/domain.conf", "workgroup CORP\ndc 10.0.0.5\nadmin administrator x\n");
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp"), -1);
    ExpectRestored(
        "WINICheckAndJoinDomain=Could not connect to server CORP."
        "Connection failed: NT_STATUS_LOGON_FAILURE.\n",
        before, false);
}

TEST_F(Join, UserListFailingAfterTheJoinRestores) {
    for (bool winbindd : {false, true}) {
        SCOPED_TRACE(winbindd ? "winbindd running before" : "winbindd stopped before");
        if (winbindd) {
            ASSERT_EQ(QAVOWinWinbindd(1), 0);
        }
        qtest::WriteFile(SZF_NSSWITCH,
                         winbindd ? "passwd: files winbind # mine\n" : "passwd: files # mine\n");
        qtest::WriteFile("/sim/domain.conf", kScenario + "fail wbinfo-u 1\n");
        const auto before = Snapshot();
        EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), -1);
        ExpectRestored("QAVOWinJoin1=Wbinfo fail. It might be domain name error.\n", before,
                       winbindd);
        EXPECT_EQ(Param("security"), "USER");
        EXPECT_EQ(Param("workgroup"), "HOMENET");
    }
}

TEST_F(Join, HostileInputIsRefusedOrInert) {
    const auto before = Snapshot();
    struct {
        int type;
        const char *name, *user, *password;
    } refused[] = {
        {1, "CORP;touch /tmp/p", "administrator", kPassword},
        {1, "$(touch /tmp/p)", "administrator", kPassword},
        {1, "CORP\n[x]", "administrator", kPassword},
        {1, "CORP}", "administrator", kPassword},
        {0, "WG\tX", "administrator", kPassword},
        {1, "corp", "admin%x", kPassword},
        {1, "corp", "admin\nroot", kPassword},
        {1, "corp", "administrator", "S3cret\ntouch /tmp/p"},
        // Names the tools would read as options, a realm krb5.conf reads as
        // a comment.
        {1, "corp.example.com", "-c/tmp/cc", kPassword},
        {1, "-corp.example.com", "administrator", kPassword},
        {0, "-WG", "administrator", kPassword},
        {1, "#CORP.EXAMPLE.COM", "administrator", kPassword},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(Run(c.type, c.name, c.password, nullptr, c.user), -1) << c.name << c.user;
        EXPECT_EQ(Snapshot(), before) << c.name;
    }
    EXPECT_EQ(Run(1, "corp.example.com", kPassword, "10.0.0.7;touch /tmp/p"), -1);
    EXPECT_EQ(State(), "QAVOWinJoin1=Invalid KDC ip.\n");
    EXPECT_TRUE(qtest::Calls().empty());

    // Shell text in a password is only a password, and it is never seen
    // on a command line.
    const std::string hostile = "p;touch /tmp/p $(id) `id` ' \" %x";
    qtest::WriteFile("/sim/domain.conf",
                     "workgroup CORP\ndc 10.0.0.5\nadmin administrator " + hostile + "\n");
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp", hostile.c_str()), 0);
    EXPECT_EQ(qtest::ReadFile(SZF_WIN_DOMACC), "administrator%" + hostile);
    qtest::WriteFile("/sim/domain.conf", kScenario.substr(0, kScenario.find("admin")) +
                                             "admin administrator " + hostile + "\n");
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", hostile.c_str()), 0);
    EXPECT_FALSE(qtest::FileExists("/tmp/p"));
    EXPECT_EQ(qtest::ReadFile("/sim/domain-input.log"),
              "net\t" + hostile + "\nkinit\t" + hostile + "\n");
    EXPECT_EQ(qtest::ReadFile("/sim/calls.log").find("p;touch"), std::string::npos);
    EXPECT_EQ(qtest::ReadFile("/sim/domain-ps.log").find("p;touch"), std::string::npos);
}

// A real Kerberos KDC for the realm, on an address of the sandbox's own
// loopback; it ends with the sandbox.
class RealKdc {
  public:
    RealKdc() {
        if (!qtest::FileExists("/usr/sbin/krb5kdc") || !qtest::FileExists("/usr/sbin/kadmin.local"))
            return;
        const std::string d = "/sim/krb5kdc";
        qtest::Sh("mkdir -p " + d);
        qtest::WriteFile(d + "/kdc.conf",
                         "[kdcdefaults]\n kdc_ports = 88\n kdc_tcp_ports = 88\n[realms]\n"
                         " CORP.EXAMPLE.COM = {\n  database_name = " +
                             d +
                             "/principal\n"
                             "  key_stash_file = " +
                             d + "/stash\n  acl_file = " + d +
                             "/kadm5.acl\n }\n"
                             "[logging]\n kdc = FILE:" +
                             d + "/kdc.log\n");
        qtest::WriteFile(d + "/krb5.conf", "[libdefaults]\n\tdefault_realm = CORP.EXAMPLE.COM\n");
        const std::string env =
            "KRB5_KDC_PROFILE=" + d + "/kdc.conf KRB5_CONFIG=" + d + "/krb5.conf ";
        ready_ =
            qtest::Sh("ip link set lo up && ip addr add 10.0.0.7/32 dev lo") == 0 &&
            qtest::Sh(env + "kdb5_util create -s -r CORP.EXAMPLE.COM -P master >/dev/null 2>&1") ==
                0 &&
            qtest::Sh(env +
                      "kadmin.local -r CORP.EXAMPLE.COM -q 'addprinc -pw S3cret "
                      "administrator' >/dev/null 2>&1") == 0 &&
            qtest::Sh(env + "krb5kdc -r CORP.EXAMPLE.COM -P " + d + "/kdc.pid") == 0;
        for (int i = 0; ready_ && i < 50 && !qtest::FileExists(d + "/kdc.pid"); ++i)
            usleep(100000);
    }
    ~RealKdc() {
        if (qtest::FileExists("/sim/krb5kdc/kdc.pid"))
            qtest::Sh("kill $(cat /sim/krb5kdc/kdc.pid)");
    }
    bool Ready() const { return ready_; }

  private:
    bool ready_ = false;
};

TEST_F(Join, AdsWithARealKdc) {
    RealKdc kdc;
    if (!kdc.Ready()) GTEST_SKIP() << "no MIT KDC here";
    qtest::WriteFile("/sim/domain.conf", kScenario + "kinit real\n");
    // A refused password: the KDC's own answer is the message.
    const auto before = Snapshot();
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", "wrong", "10.0.0.7"), -1);
    ExpectRestored("WINIDoKrb5Login=kinit: Password incorrect while getting initial credentials\n",
                   before, false);

    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", kPassword, "10.0.0.7"), 0) << State();
    ExpectMember("ADS", "CORP.EXAMPLE.COM", "CORP");
    EXPECT_EQ(qtest::ReadFile(SZF_KRB5_CONF),
              "[libdefaults]\n\tdefault_realm = CORP.EXAMPLE.COM\n\n[realms]\n"
              "\tCORP.EXAMPLE.COM = {\n\tkdc = 10.0.0.7\n\t}\n");
    std::string klist;
    EXPECT_EQ(qtest::Exec({"/usr/bin/klist"}, &klist), 0);
    EXPECT_NE(klist.find("Default principal: administrator@CORP.EXAMPLE.COM"), std::string::npos)
        << klist;
    EXPECT_NE(klist.find("krbtgt/CORP.EXAMPLE.COM@CORP.EXAMPLE.COM"), std::string::npos);

    // A join to another domain that fails after krb5.conf was written for
    // it: CORP's krb5.conf is back, and the real client still finds CORP's
    // KDC through it.
    const auto member = Snapshot();
    qtest::WriteFile("/sim/domain.conf", kNewDomain + "fail ads-join 1 Failed to join domain: x\n");
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "new.example.com", kPassword, "10.0.0.9"), -1);
    ExpectRestored("WINICheckAndJoinDomain=Failed to join domain: x\n", member, true);
    ASSERT_EQ(qtest::Exec({"/usr/bin/kdestroy"}), 0);
    std::string out;
    EXPECT_EQ(qtest::Exec({"/bin/sh", "-c", "/usr/bin/kinit administrator@CORP.EXAMPLE.COM 2>&1"},
                          &out, "S3cret\n"),
              0)
        << out;
    EXPECT_EQ(qtest::Exec({"/usr/bin/klist"}, &klist), 0);
    EXPECT_NE(klist.find("krbtgt/CORP.EXAMPLE.COM@CORP.EXAMPLE.COM"), std::string::npos) << klist;
}

TEST_F(Join, MembershipTestFollowsTheJoin) {
    EXPECT_EQ(WINITestJoin(0), -1);
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
    ASSERT_EQ(QAVOWinDomainJoinedSet(1), 0);
    EXPECT_EQ(WINITestJoin(1), 0);
    qtest::RemoveFile("/sim/domain.joined");
    EXPECT_EQ(WINITestJoin(1), -1);
}

// Every file under the configuration folders and the join state, with its
// checksum: what "nothing changed" means, backups included.
std::string Tree() {
    std::string out;
    qtest::Sh(
        "cd / && find usr/qavo/etc etc/krb5.conf* etc/nsswitch.conf* var/log/winlock.state "
        "-type f -print0 2>/dev/null | sort -z | xargs -0 md5sum",
        &out);
    return out;
}

TEST_F(Join, ASecondJoinOrLeaveWhileOneRunsFailsAtOnceAndChangesNothing) {
    // A member of CORP; a join to NEW (a double submit, with a wrong
    // password) is held at kinit in another process.
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
    const auto member = Snapshot();
    qtest::WriteFile("/sim/domain.conf", kNewDomain + "hold kinit\n");
    const pid_t first = StartJoin("new.example.com", "wrong");
    ASSERT_TRUE(Held("kinit"));
    const std::string during = Tree();
    qtest::ClearCalls();
    SLIBErrSet(0);
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "new.example.com", "wrong"), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_LOCK_FAILED);
    EXPECT_EQ(Run(QAVO_WINJOIN_WORKGROUP, "HOMENET"), -1);
    QAVOWINJOIN leave{QAVO_WINJOIN_DOMAIN, const_cast<char *>("CORP.EXAMPLE.COM"),
                      const_cast<char *>("administrator"), const_cast<char *>(kPassword), nullptr};
    SLIBErrSet(0);
    EXPECT_EQ(QAVOWinDelMachineAcc(&leave, SZF_SMB_CONF), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_LOCK_FAILED);
    EXPECT_EQ(Tree(), during);
    EXPECT_TRUE(qtest::Calls().empty());
    EXPECT_TRUE(qtest::SyslogHas("another join or leave is running"));

    // The first join fails on its own and gives the membership back whole.
    qtest::WriteFile("/sim/domain.release", "");
    EXPECT_EQ(Wait(first), 1);
    ExpectRestored("WINIDoKrb5Login=kinit: Password incorrect while getting initial credentials\n",
                   member, true);
    char workgroup[64] = "";
    EXPECT_EQ(WINIReadADSWorkgroup(workgroup, sizeof workgroup), 0);
    EXPECT_STREQ(workgroup, "CORP");
    QAVOWINJOIN account{};
    EXPECT_EQ(WINIGetAccount(&account), 0);
    // Once it has ended, a leave may run.
    EXPECT_EQ(QAVOWinDelMachineAcc(&leave, SZF_SMB_CONF), 1);
}

TEST_F(Join, AJoinKilledMidwayIsUndoneByTheNextJoin) {
    // A member of CORP moving to NEW, killed at kinit: the workgroup file
    // and krb5.conf already name NEW.
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
    const auto member = Snapshot();
    KillMidway(kNewDomain, "new.example.com", "kinit");
    ASSERT_EQ(qtest::ReadFile(SZF_WIN_WORKGROUP), "Workgroup: NEWWG\n");

    // The next join fails: what stands is the membership before the killed
    // join, not the half-changed state.
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", "wrong"), -1);
    ExpectRestored("WINIDoKrb5Login=kinit: Password incorrect while getting initial credentials\n",
                   member, true);
    EXPECT_EQ(Param("workgroup"), "CORP");
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
    ExpectMember("ADS", "CORP.EXAMPLE.COM", "CORP");
}

// A mark that is no join's (a damaged disk, a hand edit) never blocks the
// joins after it: the backups there are go back, the mark is set aside
// under a name of its own, both are logged, and the join goes on.
TEST_F(Join, AMarkThatIsNoJoinsIsSetAsideAndTheJoinGoesOn) {
    const char raw[] = "\0\xff\x13smb=yes\0winbindd=no";
    const std::string binary(raw, sizeof raw - 1);
    struct Case {
        const char *what;
        std::string mark;  // nullptr-like "<folder>": a folder at the name
    } cases[] = {
        {"garbage", "smb=maybe\nwinbindd=perhaps\n"},
        {"empty", ""},
        {"half a mark", "smb=yes\n"},
        {"binary", binary},
        {"folder", "<folder>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(qtest::Sh("rm -rf /usr/qavo/etc/private/winjoin.pending*"), 0);
        if (c.mark == "<folder>") {
            ASSERT_EQ(mkdir(kPending, 0700), 0);
        } else {
            qtest::WriteFile(kPending, c.mark);
        }
        // One backup left beside the mark: it goes back before the join
        // backs the files up again, so a failed join leaves its content.
        qtest::WriteFile("/usr/qavo/etc/private/workgroup.bak", "Workgroup: SAVEDWG\n");
        qtest::ClearSyslog();
        EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", "wrong"), -1);
        EXPECT_EQ(State(),
                  "WINIDoKrb5Login=kinit: Password incorrect while getting initial credentials\n");
        EXPECT_EQ(qtest::ReadFile(SZF_WIN_WORKGROUP), "Workgroup: SAVEDWG\n");
        EXPECT_FALSE(qtest::FileExists(kPending));
        EXPECT_TRUE(qtest::SyslogHas("is no join's mark"));
        EXPECT_TRUE(qtest::SyslogHas(std::string(SZF_WIN_WORKGROUP) + " put back from"));
        std::string aside;
        qtest::Sh("ls -d /usr/qavo/etc/private/winjoin.pending.bad.*", &aside);
        ASSERT_FALSE(aside.empty());
        aside.pop_back();
        EXPECT_TRUE(qtest::SyslogHas("set aside as " + aside));
        if (c.mark != "<folder>") {
            EXPECT_EQ(qtest::ReadFile(aside), c.mark);
        }
        ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
        ExpectMember("ADS", "CORP.EXAMPLE.COM", "CORP");
    }
}

// Two marks set aside in the same second: the second gets a name of its
// own beside the first, which stays as it was, and the join goes on.
TEST_F(Join, TwoMarksSetAsideInOneSecondKeepBoth) {
    ASSERT_EQ(qtest::Sh("rm -rf /usr/qavo/etc/private/winjoin.pending*"), 0);
    // Marks of this second and the next few already set aside.
    const long now = static_cast<long>(time(nullptr));
    for (long t = now - 1; t <= now + 30; ++t)
        qtest::WriteFile(std::string(kPending) + ".bad." + std::to_string(t), "earlier\n");
    qtest::WriteFile(kPending, "smb=maybe\n");
    qtest::ClearSyslog();
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", "wrong"), -1);
    EXPECT_FALSE(qtest::FileExists(kPending));
    std::string aside;
    qtest::Sh("ls -d /usr/qavo/etc/private/winjoin.pending.bad.*.*", &aside);
    ASSERT_EQ(qtest::Lines(aside).size(), 1u) << aside;
    aside.pop_back();
    EXPECT_EQ(qtest::ReadFile(aside), "smb=maybe\n");
    EXPECT_TRUE(qtest::SyslogHas("set aside as " + aside));
    for (long t = now - 1; t <= now + 30; ++t)
        EXPECT_EQ(qtest::ReadFile(std::string(kPending) + ".bad." + std::to_string(t)),
                  "earlier\n");
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
    ExpectMember("ADS", "CORP.EXAMPLE.COM", "CORP");
}

TEST_F(Join, AJoinKilledAfterItSwitchedTheServicesIsUndoneByTheNextJoin) {
    // SMB off, no winbindd; the join is killed while it lists the users,
    // when smb.conf, winbindd and SMB are the domain's.
    ASSERT_EQ(WINISmbServiceSet(0), 1);
    const auto before = Snapshot();
    KillMidway(kScenario, "corp.example.com", "wbinfo-u");
    ASSERT_EQ(Param("security"), "ADS");
    ASSERT_EQ(BlSLIBProcExist("smbd"), 1);
    ASSERT_EQ(BlSLIBProcExist("winbindd"), 1);
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", "wrong"), -1);
    ExpectRestored("WINIDoKrb5Login=kinit: Password incorrect while getting initial credentials\n",
                   before, false, false);
}

TEST_F(Join, AFailedJoinLeavesSmbOnOrOffAsItWas) {
    struct Case {
        const char *what;
        int type;
        const char *name;
        std::function<void()> fault;
        const char *state;
    } cases[] = {
        {"winbindd does not start", QAVO_WINJOIN_DOMAIN, "corp.example.com",
         [] { qtest::SetStandinStatus("winbindd", 1); }, "QAVOWinJoin1=Error System.\n"},
        {"user list", QAVO_WINJOIN_DOMAIN, "corp.example.com",
         [] { qtest::WriteFile("/sim/domain.conf", kScenario + "fail wbinfo-u 1\n"); },
         "QAVOWinJoin1=Wbinfo fail. It might be domain name error.\n"},
        {"workgroup join, smb.conf without [global]", QAVO_WINJOIN_WORKGROUP, "NEWGROUP",
         [] { qtest::WriteFile(SZF_SMB_CONF, "[public]\n\tpath=/volume1/public\n"); },
         "QAVOWinJoin1=Error System.\n"},
    };
    for (bool smb : {true, false}) {
        if (!smb) {
            ASSERT_EQ(WINISmbServiceSet(0), 1);
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (smb ? ", SMB on" : ", SMB off"));
            qtest::WriteFile(SZF_SMB_CONF, kSmbConf);
            qtest::WriteFile("/sim/domain.conf", kScenario);
            qtest::SetStandinStatus("winbindd", 0);
            c.fault();
            const auto before = Snapshot();
            EXPECT_EQ(Run(c.type, c.name), -1);
            ExpectRestored(c.state, before, false, smb);
        }
    }
}

TEST_F(Join, AStateThatCannotBeWrittenLeavesNoOldSuccess) {
    ASSERT_EQ(qtest::Sh("mount -t tmpfs -o size=64k tmpfs /var/log"), 0);
    ASSERT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com"), 0);
    ASSERT_EQ(State(), "QAVOWinJoin1=success\n");
    auto fill = [] { qtest::Sh("dd if=/dev/zero of=/var/log/fill.$$ bs=1k 2>/dev/null"); };
    fill();
    qtest::ClearSyslog();
    // The join's "start" cannot be written: the old success goes (whose
    // room may take the failure's own record).
    const auto member = Snapshot();
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", "wrong"), -1);
    if (qtest::FileExists(SZF_WIN_STATE)) {
        EXPECT_EQ(State(),
                  "WINIDoKrb5Login=kinit: Password incorrect while getting initial credentials\n");
    }
    EXPECT_TRUE(
        qtest::SyslogHas("cannot record step QAVOWinJoin1 in /var/log/winlock.state", LOG_ERR));
    EXPECT_EQ(Snapshot(), member);
    fill();
    EXPECT_EQ(ErrWINIState1Set("WINIDoKrb5Login", "kinit: refused"), -1);
    EXPECT_FALSE(qtest::FileExists(SZF_WIN_STATE));
}

}  // namespace

// A share made while a join runs, or after one was killed, is another
// writer's change: the join's own undo puts back the settings it changed,
// and the share stays.
TEST_F(Join, AShareMadeMeanwhileStaysWhenAJoinIsUndone) {
    ASSERT_EQ(qtest::Sh("mkdir -p /volume1 && mount -t tmpfs -o size=16m tmpfs /volume1"), 0);
    const auto before = Snapshot();
    auto makeShare = [](const char *name, const char *path) {
        QAVOSHARE s{};
        s.szName = const_cast<char *>(name);
        s.szPath = const_cast<char *>(path);
        s.fType = QAVOSHARE_ACCESS_RW;
        s.fBrowseable = 1;
        return QAVOShareSet(1, nullptr, &s);
    };
    auto hasSection = [](const char *name) {
        PSLIBSZHASH h = PshSLIBSzHashAlloc(1024);
        const int n = SLIBFileGetSection(SZF_SMB_CONF, name, &h);
        SLIBSzHashFree(h);
        return n > 0;
    };
    // Held at kinit with a wrong password: the share goes in meanwhile.
    qtest::WriteFile("/sim/domain.conf", kScenario + "hold kinit\n");
    const pid_t pid = StartJoin("corp.example.com", "wrong");
    ASSERT_TRUE(Held("kinit"));
    EXPECT_EQ(makeShare("docs", "/volume1/docs"), 1) << std::hex << SLIBErrGet();
    qtest::WriteFile("/sim/domain.release", "");
    EXPECT_EQ(Wait(pid), 1);
    EXPECT_TRUE(hasSection("docs"));
    EXPECT_EQ(Param("security"), "USER");
    EXPECT_EQ(Param("workgroup"), "HOMENET");
    EXPECT_EQ(qtest::Testparm(SZF_SMB_CONF), 0);

    // Killed at its join; a share is made; the next join (failing) undoes
    // the killed one and keeps the share.
    qtest::Sh("rm -f /sim/domain.release /sim/domain.held.*");
    KillMidway(kScenario, "corp.example.com", "ads-join");
    EXPECT_EQ(makeShare("media", "/volume1/media"), 1) << std::hex << SLIBErrGet();
    EXPECT_EQ(Run(QAVO_WINJOIN_DOMAIN, "corp.example.com", "wrong"), -1);
    EXPECT_TRUE(hasSection("docs"));
    EXPECT_TRUE(hasSection("media"));
    EXPECT_EQ(Param("security"), "USER");
    EXPECT_EQ(Param("workgroup"), "HOMENET");
    EXPECT_EQ(qtest::Testparm(SZF_SMB_CONF), 0);
    auto now = Snapshot();
    now.erase(SZF_SMB_CONF);
    auto was = before;
    was.erase(SZF_SMB_CONF);
    EXPECT_EQ(now, was);
}
