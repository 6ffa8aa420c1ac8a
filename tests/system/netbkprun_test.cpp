/*
 * Tests of the network backup helpers, most against a real rsync daemon started by BackupServer
 * and others against programs whose output, exit status or signal is set through SetStandinOutput,
 * SetStandinStatus and /sim/standin, with CallsOf returning the arguments each call received. They
 * cover name lookup, reachability of the rsync port, the UI status derived from the queue files,
 * password files, login tests over rsync and ssh, parsing and fetching of folder listings, and
 * cancelling a running backup. Each test that needs the daemon builds its own server; StopDaemon
 * mid-test turns the same calls toward the unreachable case.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "netbkp_server.h"
#include "qavo_netbkprun.h"
#include "qavo_netbkptask.h"
#include "slib_errcode.h"
#include "slib_szlist.h"

namespace {

using bkptest::BackupServer;
using bkptest::CallsOf;
using qtest::FileExists;
using qtest::ReadFile;
using qtest::WriteFile;

// The recovery's password file name; the login tests use it to check it is never replaced or
// removed.
const char *const kPass = SZF_NETBKP_RESTORE_PASS;

std::string Lookup(const char *name, int *result) {
    char ip[16] = "";
    *result = QAVONetBkpLookupIP(name, ip, sizeof ip);
    return ip;
}

TEST(NetBkpLookup, NamesResolveToTheirFirstIPv4Address) {
    BackupServer server;
    struct Case {
        const char *name;
        int result;
        const char *ip;
    } cases[] = {
        {"backup.example.test", 0, "192.0.2.2"},  // A and AAAA: the IPv4 one
        {"BACKUP.example.test", 0, "192.0.2.2"},
        {"v6only.example.test", -1, ""},   // an answer without IPv4 (not the server's line)
        {"missing.example.test", -1, ""},  // NXDOMAIN
        {"192.0.2.77", 0, "192.0.2.77"},   // an address is its own answer
        {"-debug.example.test", -1, ""},   // never an option of nslookup
        {"a;b.example.test", -1, ""},
        {"", -1, ""},
    };
    for (const Case &c : cases) {
        int r = 0;
        const std::string ip = Lookup(c.name, &r);
        EXPECT_EQ(r, c.result) << c.name;
        // The address is only compared on success; its contents after a failure are not checked.
        if (c.result == 0) {
            EXPECT_EQ(ip, c.ip) << c.name;
        }
    }
    EXPECT_TRUE(qtest::SyslogHas("can't find host[missing.example.test]"));
    char small[8];
    EXPECT_EQ(QAVONetBkpLookupIP("backup.example.test", small, sizeof small), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST(NetBkpLookup, NetBiosNamesGoToNmblookup) {
    // nmblookup prints two addresses for the name; the first one is expected, and the call must
    // pass just the name.
    qtest::SetStandinOutput("nmblookup",
                            "querying BKPHOST on 192.0.2.255\n192.0.2.5 BKPHOST#00\n"
                            "192.0.2.6 BKPHOST#00\n");
    int r = 0;
    EXPECT_EQ(Lookup("BKPHOST", &r), "192.0.2.5");
    EXPECT_EQ(r, 0);
    const auto calls = CallsOf("/usr/qavo/bin/nmblookup");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::vector<std::string>{"BKPHOST"});

    // An output line with no address gives -1 and an "ip format error" line in syslog.
    qtest::SetStandinOutput("nmblookup", "name_query failed to find name OTHER\n");
    Lookup("OTHER", &r);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(qtest::SyslogHas("ip format error"));
}

TEST(NetBkpReach, ProbesTheRsyncPort) {
    BackupServer server;
    // A leading "*" is accepted both before an address and before a name to resolve.
    EXPECT_EQ(BlQAVONetBkpIsServerReachable("192.0.2.2"), 1);
    EXPECT_EQ(BlQAVONetBkpIsServerReachable("*192.0.2.2"), 1);
    EXPECT_EQ(BlQAVONetBkpIsServerReachable("*backup.example.test"), 1);
    EXPECT_EQ(BlQAVONetBkpIsServerReachable("missing.example.test"), 0);
    EXPECT_EQ(BlQAVONetBkpIsServerReachable(nullptr), 0);
    server.StopDaemon();
    // With the daemon stopped the same address is unreachable, so the check needs the rsync port
    // to answer.
    EXPECT_EQ(BlQAVONetBkpIsServerReachable("192.0.2.2"), 0);
}

TEST(NetBkpUiStatus, FollowsReachabilityAndTheQueues) {
    BackupServer server;
    // Photo's server is named with a leading "*", Docs' by address.
    WriteFile(
        SZF_NETBKP_CONF,
        "[Photo]\n\tbkp_server=\"*backup.example.test\"\n[Docs]\n\tbkp_server=\"192.0.2.2\"\n");
    auto status = [] { return QAVONetBkpGetUiStatus("Photo"); };
    EXPECT_EQ(status(), NETBKP_UI_IDLE);
    // Photo on the first queue line is running, on a later line queued; being listed in the wait
    // queue also counts as queued.
    WriteFile(SZF_NETBKP_QUEUE, "Photo\nDocs\n");
    EXPECT_EQ(status(), NETBKP_UI_RUNNING);
    WriteFile(SZF_NETBKP_QUEUE, "Docs\nPhoto\n");
    EXPECT_EQ(status(), NETBKP_UI_QUEUED);
    WriteFile(SZF_NETBKP_QUEUE, "Docs\n");
    WriteFile(SZF_NETBKP_QUEUE_WAIT, "Music\nPhoto\n");
    EXPECT_EQ(status(), NETBKP_UI_QUEUED);
    WriteFile(SZF_NETBKP_QUEUE_WAIT, "Photos\n");  // whole lines only
    EXPECT_EQ(status(), NETBKP_UI_IDLE);
    server.StopDaemon();
    // Once the server is unreachable that state is reported even though Photo is in no queue.
    EXPECT_EQ(status(), NETBKP_UI_UNREACHABLE);
    EXPECT_EQ(QAVONetBkpGetUiStatus("None"), -1);
    EXPECT_EQ(QAVONetBkpGetUiStatus(nullptr), -1);
    EXPECT_TRUE(qtest::SyslogHas("wrong parameter!"));
}

TEST(NetBkpPassfile, CreatedAnewPrivateAndNeverThroughALink) {
    WriteFile("/etc/victim", "keep\n");
    // A link already sits at the password file's path; the file must be created anew, leaving the
    // link's target unchanged.
    ASSERT_EQ(symlink("/etc/victim", kPass), 0);
    ASSERT_EQ(QAVONetBkpGenPassfile("pa ss'$(x)", kPass), 0);
    EXPECT_EQ(ReadFile("/etc/victim"), "keep\n");
    // The password is written verbatim, quotes and "$(" included, followed by one newline.
    EXPECT_EQ(ReadFile(kPass), "pa ss'$(x)\n");
    struct stat st;
    ASSERT_EQ(lstat(kPass, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A password holding a newline is refused.
    EXPECT_EQ(QAVONetBkpGenPassfile("two\nlines", kPass), -1);
    EXPECT_EQ(QAVONetBkpGenPassfile("x", "/nonexistent/dir/pass"), -1);
    EXPECT_TRUE(qtest::SyslogHas("open(/nonexistent/dir/pass, O_CREAT"));
}

TEST(NetBkpLogin, RealDaemonCodesPassThrough) {
    // admin's password holds quotes and shell text; the login must work and /tmp/x must never
    // appear.
    BackupServer server({"root:Secret-1", "admin:p'\"; $(touch /tmp/x)"});
    auto test = [](const char *user, const char *pass, const char *module = "NetBackup") {
        return QAVONetBkpTestRsyncServer("192.0.2.2", user, pass, kPass, module, 0);
    };
    EXPECT_EQ(test("root", "Secret-1"), 0);
    EXPECT_FALSE(FileExists(kPass));  // removed after use
    EXPECT_EQ(test("admin", "p'\"; $(touch /tmp/x)"), 0);
    // A wrong password and an unknown module both give rsync's exit code 5 unchanged.
    EXPECT_EQ(test("root", "wrong"), 5);
    EXPECT_EQ(test("root", "Secret-1", "NoSuchModule"), 5);
    EXPECT_EQ(
        QAVONetBkpCheckSetting("backup.example.test", "root", "Secret-1", kPass, "NetBackup", 0),
        0);
    EXPECT_EQ(QAVONetBkpCheckSetting("192.0.2.2", "root", "wrong", kPass, "NetBackup", 0), 5);
    EXPECT_TRUE(qtest::SyslogHas("QAVONetBkpTestRsyncServer(szIp=[192.0.2.2]) return 5"));
    server.StopDaemon();
    EXPECT_EQ(test("root", "Secret-1"), 10);
    // With the daemon stopped the login test gives 10, while QAVONetBkpCheckSetting reports 42.
    EXPECT_EQ(QAVONetBkpCheckSetting("192.0.2.2", "root", "Secret-1", kPass, "NetBackup", 0), 42);
    EXPECT_FALSE(FileExists("/tmp/x"));
}

TEST(NetBkpLogin, TheRecoverysPasswordFileIsNeverTouched) {
    // A recovery holds its password in the file; a login test given the
    // same name neither replaces nor removes it, over rsync or ssh.
    BackupServer server;
    // supportssh="yes" lets the login test fall back to ssh, and the ssh invoked exits 43.
    WriteFile("/etc.defaults/qavoinfo.conf", "supportssh=\"yes\"\n");
    qtest::SetStandinStatus("ssh", 43);
    WriteFile(kPass, "recovery's\n", 0600);
    EXPECT_EQ(QAVONetBkpTestRsyncServer("192.0.2.2", "root", "Secret-1", kPass, "NetBackup", 1), 0);
    // The wrong password fails over rsync, then ssh's 43 comes back as 49, the mapping
    // SshVariantMapsItsCodes checks.
    EXPECT_EQ(QAVONetBkpTestRsyncServer("192.0.2.2", "admin", "wrong", kPass, "NetBackup", 1), 49);
    EXPECT_EQ(ReadFile(kPass), "recovery's\n");
    // The test's own file is gone again, and the ssh login was handed it.
    const auto calls = CallsOf("/usr/qavo/bin/ssh");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_GE(calls[0].size(), 2u);
    EXPECT_EQ(calls[0][0], "-d");
    // ssh got a password file of its own under /etc/, removed afterwards, and no
    // rsync_restore.pass.* file stays behind (grep -q exits 1).
    EXPECT_NE(calls[0][1], kPass);
    EXPECT_EQ(calls[0][1].rfind("/etc/", 0), 0u) << calls[0][1];
    EXPECT_FALSE(FileExists(calls[0][1]));
    EXPECT_EQ(qtest::Sh("ls /etc | grep -q rsync_restore.pass."), 1);
}

TEST(NetBkpLogin, HostileTextsNeverReachAShell) {
    BackupServer server;
    // Shell text is only text: the server refuses such an account or module.
    for (const char *h : {"$(touch x)", "a;touch x", "`touch x`", "\"q\"'"}) {
        EXPECT_EQ(QAVONetBkpTestRsyncServer("192.0.2.2", h, "pw", kPass, "NetBackup", 0), 5) << h;
        EXPECT_EQ(QAVONetBkpTestRsyncServer("192.0.2.2", "root", "pw", kPass, h, 0), 5) << h;
    }
    // What rsync would take for an option, an account, a host or a path is refused.
    for (const char *h : {"-e touch /tmp/x", "a/b", "a@b", "a:b", "a\nb", ""}) {
        EXPECT_EQ(QAVONetBkpTestRsyncServer("192.0.2.2", h, "pw", kPass, "NetBackup", 0), -1) << h;
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
        EXPECT_EQ(QAVONetBkpTestRsyncServer("192.0.2.2", "root", "pw", kPass, h, 0), -1) << h;
    }
    // Such host names, and module paths ending in them, are refused by both the login test and the
    // listing.
    for (const char *h : {"$(touch /tmp/x)", "a;b", "-host", "a b", "root@192.0.2.2", "h:873"}) {
        EXPECT_EQ(QAVONetBkpTestRsyncServer(h, "root", "pw", kPass, "NetBackup", 0), -1) << h;
        PSLIBSZLIST list = nullptr;
        EXPECT_EQ(QAVONetBkpListDir("root", h, "NetBackup", &list), -1) << h;
        EXPECT_EQ(
            QAVONetBkpListDir("root", "192.0.2.2", (std::string("NetBackup/") + h).c_str(), &list),
            -1)
            << h;
        SLIBSzListFree(list);
    }
    // A password file path containing a space is refused.
    EXPECT_EQ(QAVONetBkpTestRsyncServer("192.0.2.2", "root", "pw", "/tmp/a b", "NetBackup", 0), -1);
    EXPECT_FALSE(FileExists("/tmp/x"));
    EXPECT_FALSE(FileExists("/x"));
}

TEST(NetBkpLogin, SshVariantMapsItsCodes) {
    BackupServer server;
    WriteFile("/etc.defaults/qavoinfo.conf", "supportssh=\"yes\"\n");
    auto test = [](int trySsh) {
        return QAVONetBkpTestRsyncServer("192.0.2.2", "root", "wrong", kPass, "NetBackup", trySsh);
    };
    // Success needs no second try; a failure without trySsh is rsync's own.
    EXPECT_EQ(QAVONetBkpTestRsyncServer("192.0.2.2", "root", "Secret-1", kPass, "NetBackup", 1), 0);
    EXPECT_EQ(test(0), 5);
    EXPECT_TRUE(CallsOf("/usr/qavo/bin/ssh").empty());

    qtest::SetStandinStatus("ssh", 43);
    EXPECT_EQ(test(1), 49);
    const auto calls = CallsOf("/usr/qavo/bin/ssh");
    ASSERT_EQ(calls.size(), 1u);
    // Nine arguments: "-d", the password file (a temporary name, so not compared), then the ssh
    // login and the rsync daemon command.
    ASSERT_EQ(calls[0].size(), 9u);
    EXPECT_EQ(calls[0][0], "-d");
    EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 2, calls[0].end()),
              (std::vector<std::string>{"-l", "root", "192.0.2.2", "rsync", "--server", "--daemon",
                                        "."}));
    // Exit code 44 passes through unchanged, while a death by SIGTERM gives 40.
    qtest::SetStandinStatus("ssh", 44);
    EXPECT_EQ(test(1), 44);
    WriteFile("/sim/standin/ssh.signal", "TERM\n");
    EXPECT_EQ(test(1), 40);

    // With supportssh="no", trySsh 1 gives rsync's own 5 and ssh is never run; ClearCalls empties
    // the record first.
    WriteFile("/etc.defaults/qavoinfo.conf", "supportssh=\"no\"\n");
    qtest::ClearCalls();
    EXPECT_EQ(test(1), 5);
    EXPECT_TRUE(CallsOf("/usr/qavo/bin/ssh").empty());
}

TEST(NetBkpList, ParsesListingsAndDecodesEscapes) {
    using namespace std::string_literals;
    // Only directories are kept: ".", "..", "@eaMeta", the file, the link, "bad\347", "$(reboot)",
    // "nul\#000x", the two malformed lines and the line with a raw NUL are dropped, and \#ooo and
    // \ooo octal escapes become the bytes they name.
    WriteFile("/tmp/listing",
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 .\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 ..\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 @eaMeta\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 Photo\n"
              "-rw-r--r--             12 2026/12/10 20:00:00 configbackup.cbk\n"
              "lrwxrwxrwx              4 2026/12/10 20:00:00 link -> Photo\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 a b\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 Fran\\#303\\#247ais\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 \\347\\224\\260\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 bad\\347\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 $(reboot)\n"
              "drwxr-xr-x          4,096 2026/12/10 20:00:00 nul\\#000x\n"
              "drwxr-xr-x no time here\n"
              "drwxr-xr-x 2026/12/10 20:00:00\n" +
                  // a raw NUL: never taken for the folder "a b" before it
                  "drwxr-xr-x          4,096 2026/12/10 20:00:00 a b\0evil\n"s);
    PSLIBSZLIST list = nullptr;
    // Bad lines are logged and skipped; the parse still returns 0.
    ASSERT_EQ(QAVONetBkpParseListFile("/tmp/listing", &list), 0);
    const std::vector<std::string> want = {"Photo", "a b",
                                           "Fran\xc3\xa7"
                                           "ais",
                                           "\xe7\x94\xb0"};
    EXPECT_EQ(qtest::Items(list), want);
    SLIBSzListFree(list);
    EXPECT_TRUE(qtest::SyslogHas("format error!!"));
    EXPECT_TRUE(qtest::SyslogHas("no share name [$(reboot)]"));
    list = nullptr;
    // A listing file that does not exist gives -1.
    EXPECT_EQ(QAVONetBkpParseListFile("/tmp/none", &list), -1);
    SLIBSzListFree(list);
}

TEST(NetBkpList, ListsTheServersFoldersAndFailsOnARefusedListing) {
    BackupServer server;
    for (const char *d :
         {"host/Photo", "host/a b", "host/Fotos-\xc3\xa4", "host/@eaMeta", "host/$(reboot)"})
        BackupServer::MakeDir(d);
    BackupServer::Put("host/configbackup.cbk", "cfg");
    ASSERT_EQ(QAVONetBkpGenPassfile("Secret-1", kPass), 0);
    PSLIBSZLIST list = nullptr;
    ASSERT_EQ(QAVONetBkpListDir("root", "192.0.2.2", "NetBackup/host", &list), 0);
    EXPECT_EQ(qtest::Items(list), (std::vector<std::string>{"Fotos-\xc3\xa4", "Photo", "a b"}));
    SLIBSzListFree(list);

    // The password file now holds a wrong password, so the listing is refused and must fail rather
    // than return an empty list, leaving no listing file in /tmp.
    ASSERT_EQ(QAVONetBkpGenPassfile("wrong", kPass), 0);
    list = nullptr;
    EXPECT_EQ(QAVONetBkpListDir("root", "192.0.2.2", "NetBackup/host", &list), -1);
    EXPECT_TRUE(qtest::SyslogHas("list backup host dir(s) failed!!"));
    SLIBSzListFree(list);
    EXPECT_FALSE(FileExists("/tmp/x"));
    EXPECT_FALSE(FileExists("/tmp/netbkphost.list"));
}

// A process whose command line is what a backup run's is.
pid_t Start(const std::vector<std::string> &argv) {
    // The child runs argv; if execv fails it exits with 127. The pointers stay valid because argv
    // outlives the exec.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

TEST(NetBkpCancel, StopsTheRunningRsyncOnly) {
    BackupServer server;
    // With no backup running there is nothing to cancel.
    EXPECT_EQ(QAVONetBkpCancelCurrRsync(), -1);
    ASSERT_EQ(
        qtest::Sh("mkdir -p /volume1/Photo && head -c 2000000 /dev/zero > /volume1/Photo/big"), 0);
    ASSERT_EQ(QAVONetBkpGenPassfile("Secret-1", kPass), 0);
    // --bwlimit=20 limits rsync to 20 KiB/s, so the 2,000,000-byte file takes about 2,000,000 /
    // 20,480 ≈ 98 s and is still running when the cancel comes.
    const pid_t run = Start({"/usr/bin/rsync", "-a", "-W", "--delete", "--timeout=600",
                             "--bwlimit=20", std::string("--password-file=") + kPass,
                             "/volume1/Photo/", "root@192.0.2.2::NetBackup/Photo/"});
    // A shell naming the same command line, started later: not the run.
    const pid_t decoy =
        Start({"/bin/bash", "-c", "sleep 60; :", "rsync -a -W --delete --timeout=600"});
    ASSERT_GT(run, 0);
    ASSERT_GT(decoy, 0);
    // Gives both processes time to start before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(QAVONetBkpCancelCurrRsync(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    // rsync either dies by SIGTERM or catches it and exits with 20.
    EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGTERM
                                    : WEXITSTATUS(status) == 20);  // rsync's own "killed"
    // WNOHANG returns 0 while the shell still runs: the cancel spared it, and it is then killed
    // and reaped here.
    EXPECT_EQ(waitpid(decoy, &status, WNOHANG), 0);
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
}

}  // namespace
