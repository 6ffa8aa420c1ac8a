// Signals the library sends to a process it chose by name, pid file or
// command line reach the caller's own processes only: another account's
// (uid 1000) process of the same name, beside root's, is never signalled.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_netbkprun.h"
#include "qavo_netservice.h"
#include "qavo_sys.h"
#include "slib_proc.h"

namespace {

constexpr uid_t kUser = 1000;

// A field of /proc/<pid>/status ("" when the process has gone).
std::string Status(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) {
            const size_t at = line.find_first_not_of(" \t", field.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "";
}

char State(pid_t pid) {
    const std::string s = Status(pid, "State");
    return s.empty() ? '\0' : s[0];
}

// The processes of the account, whatever they are.
std::vector<pid_t> Processes(uid_t uid) {
    std::vector<pid_t> out;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const std::string uids = Status(pid, "Uid");
        if (!uids.empty() && std::stoul(uids) == uid) out.push_back(pid);
    }
    return out;
}

// A process's command line; "" when it has gone, also while it is read (a
// process the listing found may end before its file is read: the stream
// then fails, where reading by iterator would throw).
std::string CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream cmd;
    if (in) cmd << in.rdbuf();
    return cmd.str();
}

// The account's processes whose command line holds text.
size_t Count(uid_t uid, const std::string &text) {
    size_t n = 0;
    for (pid_t pid : Processes(uid))
        n += CommandLine(pid).find(text) != std::string::npos;
    return n;
}

// Stops the account's processes: a signal sent to a stopped process stays
// pending, where the test finds it, and only SIGKILL ends it.
void StopAll(uid_t uid) {
    for (pid_t pid : Processes(uid))
        kill(pid, SIGSTOP);
    EXPECT_TRUE(qtest::WaitUntil(
        [&] {
            for (pid_t pid : Processes(uid))
                if (State(pid) != 'T') return false;
            return true;
        },
        std::chrono::seconds(10)));
}

// True when none of the account's processes has been signalled: each is
// still stopped, with no signal pending.
void ExpectUntouched(uid_t uid, size_t count) {
    const std::vector<pid_t> pids = Processes(uid);
    EXPECT_EQ(pids.size(), count);
    for (pid_t pid : pids) {
        EXPECT_EQ(State(pid), 'T') << pid;
        EXPECT_EQ(Status(pid, "ShdPnd"), "0000000000000000") << pid;
        EXPECT_EQ(Status(pid, "SigPnd"), "0000000000000000") << pid;
    }
}

// Ends and reaps what the test started.
void EndAll(std::vector<pid_t> &started) {
    for (uid_t uid : {kUser, 0u})
        for (pid_t pid : Processes(uid))
            if (uid == kUser) kill(pid, SIGKILL);
    for (pid_t pid : started) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    started.clear();
}

// A process of that name (argv[0], as daemons are found), waiting.
std::vector<std::string> Named(const char *name) {
    return {name, "100000"};
}

const std::vector<std::string> kRsync = {
    "/usr/bin/rsync", "-a", "-W", "--delete", "--timeout=600", "--bwlimit=1", "/tmp/qvsrc/big"};

struct Case {
    const char *what;
    const char *path;                     // the program both accounts run
    std::vector<std::string> argv;        // its arguments (the destination added for rsync)
    std::function<void(pid_t user)> set;  // before the call: pid files, settings
    std::function<int()> call;
    int result;
    bool rootSignalled;
};

TEST(SignalOwner, AnotherAccountsProcessOfTheNameIsNeverSignalled) {
    ASSERT_EQ(qtest::Sh("mkdir -p /tmp/qvsrc /var/run && head -c 2000000 /dev/zero > "
                        "/tmp/qvsrc/big && chmod -R a+rX /tmp/qvsrc"),
              0);
    const Case cases[] = {
        {"kill by name", "/bin/sleep", Named("afpd"), nullptr,
         [] { return SLIBProcKillByName("afpd", 0); }, 1, true},
        {"kill all of a name", "/bin/sleep", Named("smbd"), nullptr,
         [] { return SDKIProcKillAll("smbd"); }, 0, true},
        {"daemon reload", "/bin/sleep", Named("ftpd"),
         [](pid_t) { qtest::WriteFile("/etc/qavoinfo.conf", "runftpd=\"yes\"\n"); },
         [] { return QAVONetService(NETSERV_FTP, NETSERV_RELOAD); }, NETSERV_DONE_FTP, true},
        // A pid file naming another account's process of the daemon's name.
        {"pid file", "/bin/sleep", Named("crond"),
         [](pid_t user) { qtest::WriteFile(QAVO_CROND_PID_PATH, std::to_string(user) + "\n"); },
         [] { return QAVOSysSetCrontabLine("qvjob", "0\t1\t*\t*\t*\troot\tqvjob"); }, 0, false},
        {"backup cancel", "/usr/bin/rsync", kRsync, nullptr,
         [] { return QAVONetBkpCancelCurrRsync(); }, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pid_t> started;
        auto argv = [&](const char *who) {
            std::vector<std::string> a = c.argv;
            if (a == kRsync) {
                const std::string dst = std::string("/tmp/qvdst-") + who;
                qtest::Sh("mkdir -p " + dst + " && chown " + (who[0] == 'u' ? "1000" : "0") + " " +
                          dst);
                a.push_back(dst + "/");
            }
            return a;
        };
        // Each runs its program once it shows in the command line (rsync
        // as three processes).
        const std::string mark = c.argv == kRsync ? "--timeout=600" : c.argv[0];
        const size_t count = c.argv == kRsync ? 3 : 1;
        // Root's first: the newest process of the name is the other account's.
        const pid_t root = qtest::StartAs(0, c.path, argv("root"));
        started = {root};
        ASSERT_TRUE(
            qtest::WaitUntil([&] { return Count(0, mark) == count; }, std::chrono::seconds(10)));
        const pid_t user = qtest::StartAs(kUser, c.path, argv("user"));
        started.push_back(user);
        const size_t userCount = count;
        ASSERT_TRUE(qtest::WaitUntil([&] { return Count(kUser, mark) == userCount; },
                                     std::chrono::seconds(10)));
        StopAll(kUser);
        if (c.set) c.set(user);
        EXPECT_EQ(c.call(), c.result);
        ExpectUntouched(kUser, userCount);
        if (c.rootSignalled) {
            int status = 0;
            EXPECT_TRUE(qtest::WaitUntil([&] { return waitpid(root, &status, WNOHANG) == root; },
                                         std::chrono::seconds(10)));
            started = {user};
        }
        EndAll(started);
    }
    // With the other account's rsync alone there is nothing of the backup's
    // to cancel.
    const pid_t user = qtest::StartAs(kUser, "/usr/bin/rsync", [] {
        auto a = kRsync;
        a.push_back("/tmp/qvdst-user/");
        return a;
    }());
    std::vector<pid_t> started{user};
    ASSERT_TRUE(qtest::WaitUntil([&] { return Count(kUser, "--timeout=600") == 3; },
                                 std::chrono::seconds(10)));
    StopAll(kUser);
    EXPECT_EQ(QAVONetBkpCancelCurrRsync(), -1);
    ExpectUntouched(kUser, 3);
    EndAll(started);
}

// A backup's rsync that SIGTERM does not stop (here: stopped itself) was not
// cancelled.
TEST(SignalOwner, CancelThatStoppedNothingFails) {
    ASSERT_EQ(qtest::Sh("mkdir -p /tmp/qvsrc /tmp/qvdst && head -c 2000000 /dev/zero > "
                        "/tmp/qvsrc/big"),
              0);
    auto argv = kRsync;
    argv.push_back("/tmp/qvdst/");
    std::vector<pid_t> started{qtest::StartAs(0, "/usr/bin/rsync", argv)};
    ASSERT_TRUE(
        qtest::WaitUntil([&] { return Count(0, "--timeout=600") == 3; }, std::chrono::seconds(10)));
    for (pid_t pid : Processes(0)) {
        if (CommandLine(pid).find("--timeout=600") != std::string::npos) kill(pid, SIGSTOP);
    }
    qtest::FastTime();
    EXPECT_EQ(QAVONetBkpCancelCurrRsync(), -1);
    for (pid_t pid : started) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Every signal of the library to a process it chose goes through the one
// check (slib::Signal, or the searches and MaySignal of lib/slib_proc.cpp):
// no other source sends one with kill(2) or runs killall.
TEST(SignalOwner, EverySignalGoesThroughTheCheck) {
    namespace fs = std::filesystem;
    const fs::path src = qtest::SourceDir();
    std::vector<std::string> raw;
    for (const char *dir : {"lib", "sdk", "updater"}) {
        for (const auto &e : fs::recursive_directory_iterator(src / dir)) {
            const std::string ext = e.path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            const std::string rel = fs::relative(e.path(), src);
            if (rel == "lib/slib_proc.cpp") continue;  // the check itself
            std::ifstream in(e.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                const std::string code = line.substr(0, line.find("//"));
                const size_t at = code.find("kill(");
                const bool sends =
                    at != std::string::npos &&
                    (at == 0 || !isalnum(static_cast<unsigned char>(code[at - 1]))) &&
                    code.find(", 0)", at) == std::string::npos;
                if (sends || code.find("killall") != std::string::npos)
                    raw.push_back(rel + ":" + std::to_string(n) + ": " + line);
            }
        }
    }
    EXPECT_TRUE(raw.empty()) << ::testing::PrintToString(raw);
}

}  // namespace
