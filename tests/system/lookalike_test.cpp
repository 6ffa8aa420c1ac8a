// Every process query of the library (by name, command line or pid file)
// run with a look-alike of another account (uid 1000) beside it: a process
// of the name, the command line or the pid a query looks for. None takes it
// for the system's: each call answers and acts as it does without it, and
// the look-alike gets no signal. The queries are gathered from the sources,
// so that a caller added later without its row fails here.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_apple.h"
#include "qavo_netbkp.h"
#include "qavo_netservice.h"
#include "qavo_servsetting.h"
#include "qavo_usbcopy.h"
#include "qavo_volfs.h"
#include "qavo_volume.h"
#include "slib_sysquery.h"
#include "source_scan.h"

namespace {

constexpr uid_t kUser = 1000;

std::string Field(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) {
            const size_t at = line.find_first_not_of(" \t", field.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "";
}

std::string CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char &c : cmd)
        if (c == '\0') c = ' ';
    return cmd;
}

// Starts the account's process with argv (argv[0] is the name it shows),
// waits until it runs under that command line and stops it: a signal sent
// to it stays pending, where the test finds it.
pid_t LookAlike(const char *path, const std::vector<std::string> &argv) {
    const pid_t pid = qtest::StartAs(kUser, path, argv);
    // The arguments after its name (a program of the root may run as
    // another path of the same name).
    std::string want;
    for (size_t i = 1; i < argv.size(); ++i)
        want += " " + argv[i];
    want += " ";
    EXPECT_TRUE(qtest::WaitUntil(
        [&] {
            const std::string cmd = CommandLine(pid);
            return cmd.find(argv[0].substr(argv[0].rfind('/') + 1)) != std::string::npos &&
                   cmd.size() >= want.size() &&
                   cmd.compare(cmd.size() - want.size(), want.size(), want) == 0;
        },
        std::chrono::seconds(10)))
        << CommandLine(pid);
    kill(pid, SIGSTOP);
    EXPECT_TRUE(qtest::WaitUntil([&] { return Field(pid, "State").rfind("T", 0) == 0; },
                                 std::chrono::seconds(10)));
    return pid;
}

std::string ChangingCalls() {
    std::string out;
    for (const auto &c : qtest::Calls()) {
        for (const auto &a : c)
            out += a + " ";
        out += "\n";
    }
    return out;
}

// A stale progress file of an operation whose program no longer runs.
void Progress(const char *file, const std::string &text) {
    qtest::WriteFile(file, text);
}

struct Row {
    const char *file;      // the caller, as the sources name it
    const char *function;  // (the listing below checks every one has a row)
    const char *path;      // the look-alike's program
    std::vector<std::string> argv;
    std::function<void(pid_t lookAlike)> arrange;  // 0: none runs
    std::function<int()> call;
};

const std::vector<std::string> kRsyncd = {"rsync", "--daemon", "--no-detach", "--port=18873",
                                          "--config=/tmp/qv-rsyncd.conf"};

// A pid file naming the look-alike; without one, none (stale: a number no
// process has).
void PidFile(const char *path, pid_t pid, bool stale = false) {
    if (pid > 0 || stale)
        qtest::WriteFile(path, std::to_string(pid > 0 ? pid : 4194303) + "\n");
    else
        qtest::RemoveFile(path);
}

const std::vector<Row> &Rows() {
    static const std::vector<Row> rows = {
        {"sdk/storage/qavo_volume.cpp",
         "ReadWhileRunning",
         "/bin/sleep",
         {"resize2fs", "600"},
         nullptr,
         [] {
             int percent = -1;
             return QAVOVolExpandProgress("md2", &percent);
         }},
        {"sdk/storage/qavo_volfs.cpp",
         "MkfsRunning",
         "/bin/sleep",
         {"mkfs.ext3", "600"},
         nullptr,
         [] { return QAVOVolRaidMkfsProgress(0); }},
        {"sdk/storage/qavo_volume.cpp",
         "OperationRunning",
         "/bin/sleep",
         {"volume_expand_apply.cgi", "600"},
         [](pid_t) { Progress(QAVO_VOLUME_EXPAND_PROGRESS, "STEP=\"RESIZE\"\n"); },
         [] { return BlQAVOVolOperationRunning(); }},
        {"sdk/storage/qavo_volume.cpp",
         "BlQAVOVolAddInitRunning",
         "/bin/sleep",
         {"volume_add_apply.cgi", "600"},
         [](pid_t) { Progress(QAVO_VOLUME_ADD_PROGRESS, "STEP=\"DISKINIT\"\nPERCENT=\"5\"\n"); },
         [] { return BlQAVOVolAddInitRunning("volume_add_apply.cgi"); }},
        // The backup server switched off: an account change leaves it off.
        {"sdk/system/qavo_netbkp.cpp", "QAVONetBackupSetServerPasswd", "/usr/bin/rsync", kRsyncd,
         [](pid_t) {
             qtest::WriteFile("/etc/rsyncd.conf", "[NetBackup]\npath = /tmp\n");
             qtest::RemoveFile("/etc/rsyncd.secrets");
         },
         [] { return QAVONetBackupSetServerPasswd(nullptr, "rsync", "s1", 1); }},
        // A daemon switched off is not stopped, reloaded or counted.
        {"sdk/accounts/qavo_servsetting.cpp",
         "Act",
         "/bin/sleep",
         {"upnpd", "600"},
         nullptr,
         [] { return QAVOUPnPService(QAVO_SERV_STOP) * 10 + QAVOUPnPService(QAVO_SERV_RELOAD); }},
        {"sdk/accounts/qavo_servsetting.cpp",
         "QAVOFTPTestRunning",
         "/bin/sleep",
         {"ftpd", "600"},
         [](pid_t) { qtest::WriteFile("/etc/qavoinfo.conf", "runftpd=\"yes\"\n"); },
         [] { return QAVOFTPTestRunning(); }},
        {"sdk/accounts/qavo_servsetting.cpp",
         "QAVOPPPoEStatusGet",
         "/bin/sleep",
         {"adsl-connect", "600"},
         [](pid_t) { qtest::WriteFile("/etc/qavoinfo.conf", "pppoe_enable=\"no\"\n"); },
         [] { return QAVOPPPoEStatusGet(); }},
        {"sdk/accounts/qavo_netservice.cpp",
         "SDKIProcKillAll",
         "/bin/sleep",
         {"smbd", "600"},
         nullptr,
         [] { return SDKIProcKillAll("smbd"); }},
        {"lib/slib_sysquery.cpp",
         "Clients",
         "/bin/sleep",
         {"/usr/qavo/sbin/smbd", "600"},
         nullptr,
         [] {
             uint32_t n = 99;
             return SLIBGetConnectionCount(&n) * 1000 + static_cast<int>(n);
         }},
        {"lib/slib_sysquery.cpp",
         "SLIBSignalPaneld",
         "/bin/sleep",
         {"paneld", "600"},
         [](pid_t p) { PidFile("/var/run/paneld.pid", p); },
         [] { return SLIBSignalPaneld(SIGUSR1); }},
        {"sdk/accounts/qavo_servstate.cpp",
         "QAVOAppleTestAppleRunning",
         "/bin/sleep",
         {"afpd", "600"},
         [](pid_t p) {
             PidFile("/var/run/atalkd.pid", p);
             PidFile("/var/run/afpd.pid", p);
         },
         [] { return QAVOAppleTestAppleRunning(); }},
        // A start script's earlier run is waited for (or stopped) only when
        // it is the system's own: another account's process of its name is
        // neither waited for nor signalled.
        {"sdk/accounts/internal/service_util.h",
         "EndEarlierRuns",
         "/bin/sleep",
         {"/usr/qavo/etc/rc.d/S99ftpd.sh", "600"},
         nullptr,
         [] { return QAVOFTPIService(0); }},
        {"sdk/storage/qavo_usbcopy.cpp",
         "CopyPid",
         "/bin/sleep",
         {"qavousbcopy", "600"},
         [](pid_t p) { PidFile(SZF_USBCOPY_PID, p, true); },
         [] { return USBCOPYIsTaskRunning() * 10 + USBCOPYCancelTask(); }},
    };
    return rows;
}

TEST(LookAlike, AnotherAccountsProcessIsNeverTheSystems) {
    qtest::FastTime();
    qtest::WriteFile("/tmp/qv-rsyncd.conf", "", 0644);
    for (const Row &row : Rows()) {
        SCOPED_TRACE(std::string(row.file) + ":" + row.function);
        if (row.arrange) row.arrange(0);
        qtest::ClearCalls();
        const int alone = row.call();
        const std::string callsAlone = ChangingCalls();

        const pid_t other = LookAlike(row.path, row.argv);
        if (row.arrange) row.arrange(other);
        qtest::ClearCalls();
        EXPECT_EQ(row.call(), alone);
        EXPECT_EQ(ChangingCalls(), callsAlone);
        // Still there, stopped, with no signal pending.
        EXPECT_EQ(Field(other, "State").substr(0, 1), "T");
        EXPECT_EQ(Field(other, "SigPnd"), "0000000000000000");
        EXPECT_EQ(Field(other, "ShdPnd"), "0000000000000000");
        kill(-other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
}

// Every process query of the sources: each caller has a row above, or is
// named here with the test that runs it beside another account's process.
TEST(LookAlike, EveryProcessQueryHasItsRow) {
    const std::map<std::string, std::string> elsewhere = {
        {"lib/slib_proc.cpp:SLIBProcKillByName", "the search itself (proc tests)"},
        {"lib/slib_proc.cpp:BlSLIBProcExist", "the search itself (proc tests)"},
        {"lib/slib_proc.cpp:BlSLIBProcIsPidFileAlive", "the query itself (proc tests)"},
        {"lib/internal/slib_util.h:PidFileMayName", "the pid-file check (CopyPid's row)"},
        {"lib/internal/slib_util.h:SignallablePid", "the pid-file check (SLIBSignalPaneld's row)"},
        {"sdk/accounts/internal/service_util.h:SignalPidFile", "Act's row (reload)"},
        {"sdk/accounts/qavo_netservice.cpp:Killall", "SignalOwner: daemon reload"},
        {"sdk/accounts/qavo_apple.cpp:QAVOAppleTalkSet", "SignalOwner: kill by name (afpd)"},
        {"sdk/accounts/qavo_apple.cpp:QAVOAppleZoneCheck", "SignalOwner: kill by name (afpd)"},
        {"sdk/accounts/qavo_netservice.cpp:Smb", "SDKIProcKillAll's row; SignalOwner"},
        {"sdk/accounts/qavo_netservice.cpp:Ftp", "SignalOwner: kill by name"},
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinWinbindd", "SignalOwner: kill by name"},
        {"sdk/accounts/qavo_winjoin.cpp:SetWinbindd", "SignalOwner: kill by name"},
        {"sdk/system/qavo_net.cpp:SetIPNetmask", "SignalOwner: kill by name"},
        {"sdk/system/qavo_netbkptask.cpp:BackupRsyncs", "SignalOwner: backup cancel"},
        {"sdk/system/qavo_sys.cpp:HupCrond", "SignalOwner: pid file"},
        {"sdk/system/qavo_net.cpp:StopDhcpClient", "signalled only through MaySignal"},
        {"sdk/system/qavo_net.cpp:IsDhcpClient", "after MaySignal (StopDhcpClient)"},
        {"sdk/storage/qavo_usbcopy.cpp:USBCOPYSignalPaneld", "SLIBSignalPaneld's row"},
        {"sdk/storage/qavo_usbcopy.cpp:USBCOPYCancelTask", "CopyPid's row"},
        {"sdk/storage/qavo_printer.cpp:ProbeAtalkd", "SignallablePid (SLIBSignalPaneld's row)"},
        {"lib/slib_media.cpp:DaemonPid", "PidFileMayName (CopyPid's row)"},
        {"sdk/accounts/qavo_servsetting.cpp:IsSmbd", "SDKIProcKillAll's row (the same search)"},
        {"sdk/accounts/qavo_servicemove.cpp:StopDaemon", "the pid-file query (proc tests)"},
        {"sdk/accounts/qavo_winjoin.cpp:SmbdRuns", "BlSLIBProcExist (proc tests)"},
        {"sdk/accounts/qavo_winjoin.cpp:MakeBackups", "BlSLIBProcExist (proc tests)"},
        {"sdk/system/qavo_netbkprun.cpp:RestoreFolder",
         "SLIBProcKillByName of its own scratch folder's rsync (proc tests); "
         "NetBkpRecover.AKilledRestoreLeavesNoReceiverAndNoPartialFile"},
    };
    std::set<std::string> rows;
    for (const Row &r : Rows())
        rows.insert(std::string(r.file) + ":" + r.function);
    const std::regex query(
        R"(\b(SLIBProcGetPidsByName|SLIBProcKillByName|BlSLIBProcExist|BlSLIBProcIsRunning|BlSLIBProcIsPidFileAlive|SLIBProcReadPidFile|BlSLIBProcIsAlive|ProcessIsNamed|SignallablePid|SDKIProcKillAll)\()");
    std::set<std::string> found;
    const std::vector<qtest::Source> sources = qtest::ProductSources();
    ASSERT_FALSE(sources.empty());
    for (const qtest::Source &source : sources) {
        const std::string &file = source.file;
        if (file == "lib/slib_proc.h" || file.find("/qavo_netservice.h") != std::string::npos)
            continue;  // the declarations
        const std::vector<std::string> &lines = source.lines;
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string &l = lines[k];
            if (qtest::IsCommentLine(l)) continue;
            const std::string bare = qtest::WithoutTexts(l);
            std::smatch m;
            if (!std::regex_search(bare, m, query)) continue;
            const std::string fn = qtest::Enclosing(lines, k);
            if (fn == m[1]) continue;  // the definition itself
            found.insert(file + ":" + fn);
        }
    }
    for (const std::string &caller : found)
        EXPECT_TRUE(rows.count(caller) || elsewhere.count(caller))
            << caller << " queries processes: give it a row";
    for (const auto &[caller, why] : elsewhere)
        EXPECT_TRUE(found.count(caller)) << caller << " (" << why << ") no longer queries";
    for (const std::string &caller : rows)
        EXPECT_TRUE(found.count(caller)) << caller << " no longer queries";
}

}  // namespace
