// The account files change together even when the process changing them is
// killed between two of its renames: whoever takes their locks next finds
// the interrupted change and finishes or undoes it whole.
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <strings.h>
#include <sys/stat.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_apple.h"
#include "qavo_group.h"
#include "qavo_net.h"
#include "qavo_netbkptask.h"
#include "qavo_servsetting.h"
#include "qavo_sharelookup.h"
#include "qavo_sharemgmt.h"
#include "qavo_sys.h"
#include "sdk_pwhash.h"
#include "sdk_userset.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_unicode.h"

using qtest::FileExists;
using qtest::ReadFile;
using qtest::WriteFile;

namespace {

const char kHash[] = "$1$Ab$Y4VrSqX5m3ZmA1kpLk6b60";
const char kNt[] = "0CB6948805F797BF2A82807973B89537";
const char kLm[] = "01FC5A6BE7BC6929AAD3B435B51404EE";

const std::vector<std::string> kSet = {"/etc/passwd", "/etc/shadow", SZF_SMBPASSWD,
                                       "/etc/group",  SZF_SMBCONF,   "/etc/mail"};

std::string Probe() {
    return qtest::BuildDir() + "/tests/qavo-account-probe";
}

void Accounts() {
    mkdir("/usr/qavo/etc/private", 0700);
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n", shadow, smb;
    int uid = 1024;
    for (const char *n : {"admin", "guest", "ftp", "anonymous", "alice"}) {
        passwd += std::string(n) + ":x:" + std::to_string(uid) + ":100::/:/bin/csh\n";
        smb += std::string(n) + ":" + std::to_string(uid++) + ":" + kLm + ":" + kNt +
               ":[U          ]:LCT-4A5B6C7D:\n";
    }
    passwd += "nobody:x:99:99:nobody:/nonexist:/bin/sh\n";
    for (const char *n : {"root", "admin", "guest", "ftp", "anonymous", "alice", "nobody"})
        shadow += std::string(n) + ":" + kHash + ":14000:0:99999:7:::\n";
    WriteFile("/etc/passwd", passwd);
    WriteFile("/etc/shadow", shadow, 0600);
    WriteFile(SZF_SMBPASSWD, smb, 0600);
    WriteFile("/etc/group",
              "root:x:0:\nsmmsp:x:25:nobody,admin,nobody\nusers:x:100:nobody,nobody\n"
              "staff:x:65536:nobody,ftp,alice,nobody\nnobody:x:99:\n");
    WriteFile(SZF_SMBCONF,
              "[global]\n\tworkgroup=WG\n[docs]\n\twrite list=nobody,ftp,alice,nobody\n"
              "\tvalid users=nobody,ftp,@staff,nobody\n\tpath=/volume1/docs\n");
    WriteFile("/etc/mail", "ftp=\"ftp@example.org\"\n");
    WriteFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
    WriteFile("/etc/qavoinfo.conf", "codepage=\"437\"\n");
    WriteFile("/etc.defaults/qavoinfo.conf", "maxaccounts=\"500\"\n");
    WriteFile("/etc/curUID.conf", "UID=1030\n");
}

std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string x;
    while (std::getline(in, x, ':'))
        f.push_back(x);
    return f;
}

// A file's text with what changes from run to run (a new password's salt,
// the day and time of a change) blanked out.
std::string Normal(const std::string &file, const std::string &text) {
    if (file != "/etc/shadow" && file != SZF_SMBPASSWD) return text;
    std::string out;
    for (const std::string &line : qtest::Lines(text)) {
        std::vector<std::string> f = Fields(line);
        if (file == "/etc/shadow" && f.size() > 2) f[1] = f[2] = "*";
        if (file == SZF_SMBPASSWD && f.size() > 5) f[5] = "*";
        for (size_t i = 0; i < f.size(); ++i)
            out += (i ? ":" : "") + f[i];
        out += '\n';
    }
    return out;
}

std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> m;
    for (const std::string &f : kSet)
        m[f] = FileExists(f) ? Normal(f, ReadFile(f)) : "<missing>";
    return m;
}

// The account files' consistency rules; an empty text when they hold.
std::string Broken() {
    std::string broken;
    std::map<std::string, std::string> uids;  // upper-cased name -> uid
    auto up = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return s;
    };
    for (const std::string &l : qtest::Lines(ReadFile("/etc/passwd"))) {
        std::vector<std::string> f = Fields(l);
        if (f.size() > 2) uids[up(f[0])] = f[2];
    }
    std::set<std::string> shadow;
    for (const std::string &l : qtest::Lines(ReadFile("/etc/shadow")))
        shadow.insert(up(Fields(l)[0]));
    for (const auto &u : uids)
        if (!shadow.count(u.first)) broken += "passwd user " + u.first + " has no shadow line\n";
    for (const std::string &l : qtest::Lines(ReadFile(SZF_SMBPASSWD))) {
        std::vector<std::string> f = Fields(l);
        auto it = uids.find(up(f[0]));
        if (it == uids.end() || f.size() < 2 || it->second != f[1])
            broken += "smbpasswd line " + f[0] + " matches no passwd user\n";
    }
    for (const std::string &l : qtest::Lines(ReadFile("/etc/group"))) {
        std::vector<std::string> f = Fields(l);
        if (f.size() < 4) continue;
        std::stringstream members(f[3]);
        std::string m;
        while (std::getline(members, m, ','))
            if (!m.empty() && up(m) != "NOBODY" && !uids.count(up(m)))
                broken += "group " + f[0] + " has member " + m + " who is no user\n";
    }
    return broken;
}

std::string Describe(const std::map<std::string, std::string> &m) {
    std::string s;
    for (const auto &f : m)
        s += "== " + f.first + "\n" + f.second;
    return s;
}

// Kills the probe's change at its first, second, ... rename (strace's fault
// injection), lets another process take the account locks, and asks that
// the files then be wholly as before or wholly as after the change. With
// loseCopy the copy of /etc/mail (the last file to go in) is gone before
// that: the change cannot be finished and must be undone.
void KillAtEachRename(const std::vector<std::string> &change, bool loseCopy = false) {
    Accounts();
    const auto before = Snapshot();
    std::vector<std::string> run = {Probe()};
    run.insert(run.end(), change.begin(), change.end());
    ASSERT_EQ(0, qtest::Exec(run));
    const auto after = Snapshot();
    ASSERT_NE(Describe(before), Describe(after));
    int kills = 0;
    for (int k = 1; k < 64; ++k) {
        Accounts();
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        for (const std::string &f : kSet) {
            unlink((f + ".tmp").c_str());
            unlink((f + ".prev.tmp").c_str());
        }
        // The sanitizers' leak check cannot run under a tracer.
        std::vector<std::string> traced = {
            "/usr/bin/env",
            "ASAN_OPTIONS=detect_leaks=0",
            "/usr/bin/strace",
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=rename,renameat,renameat2",
            "-e",
            "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(k)};
        traced.insert(traced.end(), run.begin(), run.end());
        const int status = qtest::Exec(traced);
        if (status == 0) break;  // fewer renames than k: the change went through
        ASSERT_EQ(128 + 9, status) << "rename " << k;
        ++kills;
        if (loseCopy) unlink("/etc/mail.tmp");
        // The next one to take the locks: a writer's exclusive hold of all
        // three, or a reader's shared hold of the passwd lock alone.
        ASSERT_EQ(0, qtest::Exec({Probe(), k % 2 ? "lock" : "read"})) << "rename " << k;
        const auto now = Snapshot();
        EXPECT_TRUE(now == before || (now == after && !loseCopy))
            << "killed at rename " << k << ", left:\n"
            << Describe(now);
        EXPECT_EQ("", Broken()) << "killed at rename " << k;
        for (const std::string &f : kSet)
            EXPECT_FALSE(FileExists(f + ".prev.tmp")) << f << ", killed at rename " << k;
        std::string left;
        qtest::Sh("ls -A /etc/commits 2>/dev/null", &left);
        EXPECT_EQ("", left) << "killed at rename " << k;
        // A later change takes nothing over from the one killed: adding a
        // user leaves the group file and the share lists as they stand.
        ASSERT_EQ(0, qtest::Exec({Probe(), "user", "-", "dave", "secret"})) << "rename " << k;
        EXPECT_EQ("", Broken()) << "killed at rename " << k;
        const auto later = Snapshot();
        for (const char *same : {"/etc/group", SZF_SMBCONF})
            EXPECT_EQ(now.at(same), later.at(same)) << same << ", killed at rename " << k;
    }
    // The journal and at least three account files.
    EXPECT_GE(kills, 4);
    EXPECT_TRUE(qtest::SyslogHas(loseCopy ? "files undone" : "files finished"));
}

TEST(AccountCommit, ARenameKilledAtEachRenameIsFinishedOrUndone) {
    KillAtEachRename({"user", "ftp", "ftp2", kHash});
}

TEST(AccountCommit, ARenameWhoseCopyWentMissingIsUndone) {
    KillAtEachRename({"user", "ftp", "ftp2", kHash}, true);
}

TEST(AccountCommit, AnAddKilledAtEachRenameIsFinishedOrUndone) {
    KillAtEachRename({"user", "-", "carol", "secret"});
}

// A writer of smb.conf alone, while a reader holds the passwd lock (taken
// as the writer of a user rename was killed): it cannot put the change
// right at that moment, and must not write over its half-done files, so
// that the next taker of the locks finds the change as it was left.
TEST(AccountCommit, AWriterThatCannotRepairLeavesTheHalfDoneChangeAlone) {
    int kills = 0;
    for (int k = 1; k < 64; ++k) {
        Accounts();
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        for (const std::string &f : kSet) {
            unlink((f + ".tmp").c_str());
            unlink((f + ".prev.tmp").c_str());
        }
        const int status =
            qtest::Exec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f",
                         "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                         "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(k),
                         Probe(), "user", "ftp", "ftp2", kHash});
        if (status == 0) break;
        ASSERT_EQ(128 + 9, status) << "rename " << k;
        ++kills;
        // A reader's hold, by the lock file itself, for a moment.
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t reader = fork();
        if (reader == 0) {
            const int fd = open("/tmp/lock/lock_pw", O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(1);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            qtest::RealSleep(std::chrono::seconds(1));
            _exit(0);
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        const int r = ModifySmbLikeConf(SZF_SMBCONF, "global", "server string", "NAS", nullptr);
        int held = -1;
        ASSERT_EQ(reader, waitpid(reader, &held, 0));
        ASSERT_EQ(0, held);
        ASSERT_EQ(0, qtest::Exec({Probe(), "lock"})) << "rename " << k;
        EXPECT_EQ("", Broken()) << "killed at rename " << k;
        // The share list names the users passwd holds, whichever way the
        // change went.
        const std::string passwd = ReadFile("/etc/passwd"), smb = ReadFile(SZF_SMBCONF);
        const bool renamed = passwd.find("\nftp2:") != std::string::npos;
        EXPECT_NE(std::string::npos, smb.find(renamed ? "write list=nobody,ftp2,alice,nobody"
                                                      : "write list=nobody,ftp,alice,nobody"))
            << "killed at rename " << k << " (" << r << "):\n"
            << smb << passwd;
        if (r == 0) {
            EXPECT_NE(std::string::npos, smb.find("server string=NAS")) << k;
        }
    }
    EXPECT_GE(kills, 4);
}

}  // namespace

namespace {

// A child that takes a flock on path and keeps it until killed; its pid
// once the lock is held.
pid_t HoldFlock(const std::string &path, int op) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || flock(fd, op) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c;
    const bool held = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held && pid > 0) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

// A user rename killed after smb.conf went in; a reader holds the group lock
// shared, and a reader of the passwd lock has the change's journal in hand
// at the moment smb.conf's writer looks at it. The journal is no settled
// change: the writer must not write smb.conf over it, and the next taker of
// the locks finds the change as it was left.
TEST(AccountCommit, AWriterNeverWritesOverAJournalAnotherProcessHolds) {
    bool tried = false;
    for (int k = 1; k < 64 && !tried; ++k) {
        Accounts();
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        const int status =
            qtest::Exec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f",
                         "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                         "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(k),
                         Probe(), "user", "ftp", "ftp2", kHash});
        if (status == 0) break;
        ASSERT_EQ(128 + 9, status) << "rename " << k;
        std::string journal;
        qtest::Sh("ls /etc/commits 2>/dev/null | grep -v '\\.new$' | head -1", &journal);
        if (!journal.empty() && journal.back() == '\n') journal.pop_back();
        if (journal.empty() || ReadFile(SZF_SMBCONF).find("ftp2") == std::string::npos) continue;
        tried = true;
        const pid_t group = HoldFlock("/tmp/lock/lock_gr", LOCK_SH);
        ASSERT_GT(group, 0);
        const pid_t looking = HoldFlock("/etc/commits/" + journal, LOCK_EX);
        ASSERT_GT(looking, 0);
        const std::string smbBefore = ReadFile(SZF_SMBCONF);
        const int r = ModifySmbLikeConf(SZF_SMBCONF, "global", "server string", "NAS", nullptr);
        EXPECT_NE(0, r);
        EXPECT_EQ(ERR_LOCK_FAILED, SLIBErrGet());
        EXPECT_EQ(smbBefore, ReadFile(SZF_SMBCONF));
        Stop(looking);
        Stop(group);
        ASSERT_EQ(0, qtest::Exec({Probe(), "lock"})) << "rename " << k;
        EXPECT_EQ("", Broken()) << "killed at rename " << k;
        const std::string passwd = ReadFile("/etc/passwd"), smb = ReadFile(SZF_SMBCONF);
        const bool renamed = passwd.find("\nftp2:") != std::string::npos;
        EXPECT_NE(std::string::npos, smb.find(renamed ? "write list=nobody,ftp2,alice,nobody"
                                                      : "write list=nobody,ftp,alice,nobody"))
            << "killed at rename " << k << ":\n"
            << smb << passwd;
        std::string left;
        qtest::Sh("ls -A /etc/commits 2>/dev/null", &left);
        EXPECT_EQ("", left);
    }
    EXPECT_TRUE(tried);
}

namespace {

const char kAfpdConf[] = "/usr/qavo/etc/afpd.conf";
const char kAfpdLine[] = "appliance -tcp -noddp -uamlist uams_guest.so -nouservol\n";

// Guest's shadow hash.
std::string GuestHash() {
    for (const std::string &l : qtest::Lines(ReadFile("/etc/shadow")))
        if (l.rfind("guest:", 0) == 0) return Fields(l).at(1);
    return "";
}

}  // namespace

// Every writer of afpd.conf holds its one lock over its read and its
// write: while another process holds lock_apple, none of them writes.
TEST(AccountCommit, EveryWriterOfAfpdConfHoldsItsLock) {
    struct Writer {
        const char *name;
        std::function<int()> run;  // 0 when it wrote
    };
    const std::vector<Writer> writers = {
        {"guest password",
         [] {
             // With the shim, so that it waits in the test's fast time too.
             std::vector<std::string> argv = {"/usr/bin/env"};
             std::istringstream env(qtest::ShimEnv());
             for (std::string kv; env >> kv;)
                 argv.push_back(kv);
             argv.insert(argv.end(), {Probe(), "user", "guest", "guest", "pw"});
             return qtest::Exec(argv);
         }},
        {"guest switch", [] { return SDKISetGuestAfpd(1) == 1 ? 0 : 1; }},
        {"transports", [] { return QAVOAppleNetwork(0, 0x3, 0); }},
        {"server name", [] { return APPLEISetServName("box2"); }},
    };
    for (const Writer &w : writers) {
        Accounts();
        WriteFile(kAfpdConf, kAfpdLine);
        ASSERT_EQ(0, SLIBFileLockInit());
        const pid_t holder = HoldFlock("/tmp/lock/lock_apple", LOCK_EX);
        ASSERT_GT(holder, 0);
        {
            qtest::ScopedFastTime fast;  // the lock's time-out passes at once
            EXPECT_NE(0, w.run()) << w.name;
        }
        EXPECT_EQ(kAfpdLine, ReadFile(kAfpdConf)) << w.name;
        EXPECT_EQ(kHash, GuestHash()) << w.name;
        Stop(holder);
        // And without the holder it goes through.
        EXPECT_EQ(0, w.run()) << w.name;
        EXPECT_NE(kAfpdLine, ReadFile(kAfpdConf)) << w.name;
    }
}

// A guest password change killed after its last rename, before its journal
// went: the next writer of afpd.conf finishes it before its own change, and
// a later taker of the account locks keeps it.
TEST(AccountCommit, AFinishedGuestChangeIsKeptBesideTheAfpWriter) {
    int last = 0;
    for (int k = 1; k < 64; ++k) {
        Accounts();
        WriteFile(kAfpdConf, kAfpdLine);
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        const int status =
            qtest::Exec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f",
                         "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                         "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(k),
                         Probe(), "user", "guest", "guest", "pw"});
        if (status == 0) break;
        ASSERT_EQ(128 + 9, status) << "rename " << k;
        last = k;
    }
    ASSERT_GT(last, 2);
    Accounts();
    WriteFile(kAfpdConf, kAfpdLine);
    qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
    ASSERT_EQ(
        128 + 9,
        qtest::Exec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-qq",
                     "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                     "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(last),
                     Probe(), "user", "guest", "guest", "pw"}));
    const std::string hash = GuestHash();
    ASSERT_NE(kHash, hash);
    ASSERT_EQ(0, APPLEISetServName("box2"));
    ASSERT_EQ(0, qtest::Exec({Probe(), "read"}));
    ASSERT_EQ(0, qtest::Exec({Probe(), "lock"}));
    EXPECT_EQ(hash, GuestHash());
    EXPECT_EQ("box2 -tcp -noddp -uamlist uams_noguest.so -nouservol\n", ReadFile(kAfpdConf));
    std::string left;
    qtest::Sh("ls -A /etc/commits 2>/dev/null", &left);
    EXPECT_EQ("", left);
    EXPECT_EQ("", Broken());
}

// A guest password change killed after its last rename, at each removal of
// a kept previous version: every copy went in, so the next taker of the
// account locks finishes the change and puts no old version back, also when
// another writer has put its own afpd.conf in place in between.
TEST(AccountCommit, AChangeWhoseRenamesAllHappenedIsFinished) {
    const std::string kTheirs = "box3 -tcp -noddp -uamlist uams_guest.so -nouservol\n";
    const std::string kOurs = "appliance -tcp -noddp -uamlist uams_noguest.so -nouservol\n";
    std::vector<std::string> kept = {std::string(kAfpdConf) + ".prev.tmp"};
    for (const std::string &f : kSet)
        kept.push_back(f + ".prev.tmp");
    for (const bool rewritten : {false, true}) {
        int after = 0;
        for (int k = 1; k < 32; ++k) {
            Accounts();
            WriteFile(kAfpdConf, kAfpdLine);
            qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
            // Killed as it removes the k-th of them (the first ones are the
            // stale versions it clears before its renames).
            std::vector<std::string> traced = {"/usr/bin/env",
                                               "ASAN_OPTIONS=detect_leaks=0",
                                               "/usr/bin/strace",
                                               "-f",
                                               "-qq",
                                               "-o",
                                               "/dev/null",
                                               "-e",
                                               "trace=unlink,unlinkat"};
            for (const std::string &p : kept)
                traced.insert(traced.end(), {"-P", p});
            traced.insert(traced.end(),
                          {"-e", "inject=unlink,unlinkat:signal=KILL:when=" + std::to_string(k),
                           Probe(), "user", "guest", "guest", "pw"});
            const int status = qtest::Exec(traced);
            if (status == 0) break;
            ASSERT_EQ(128 + 9, status) << "unlink " << k;
            const std::string hash = GuestHash();
            // Killed before its last rename: the tests above see to that.
            if (hash == kHash || ReadFile(kAfpdConf) != kOurs) continue;
            ++after;
            if (rewritten) {
                WriteFile(std::string(kAfpdConf) + ".theirs", kTheirs);
                ASSERT_EQ(0, rename((std::string(kAfpdConf) + ".theirs").c_str(), kAfpdConf));
            }
            ASSERT_EQ(0, qtest::Exec({Probe(), k % 2 ? "lock" : "read"})) << "unlink " << k;
            EXPECT_EQ(hash, GuestHash()) << "killed at unlink " << k;
            EXPECT_EQ(rewritten ? kTheirs : kOurs, ReadFile(kAfpdConf)) << "unlink " << k;
            EXPECT_EQ("", Broken()) << "killed at unlink " << k;
            for (const std::string &p : kept)
                EXPECT_FALSE(FileExists(p)) << p << ", killed at unlink " << k;
            std::string left;
            qtest::Sh("ls -A /etc/commits 2>/dev/null", &left);
            EXPECT_EQ("", left) << "killed at unlink " << k;
        }
        // Shadow, smbpasswd and afpd.conf at least.
        EXPECT_GE(after, 3) << (rewritten ? "rewritten" : "as left");
    }
}

// A deletion killed at each of its renames, its commit's last among them:
// once the locks have been taken again, a user that is gone has no address
// left, and a new user of the name starts without one.
TEST(AccountCommit, ADeletedUsersAddressGoesWithItsAccount) {
    int kills = 0;
    for (int k = 1; k < 64; ++k) {
        Accounts();
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        const int status =
            qtest::Exec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f",
                         "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                         "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(k),
                         Probe(), "del", "ftp"});
        if (status == 0) break;
        ASSERT_EQ(128 + 9, status) << "rename " << k;
        ++kills;
        ASSERT_EQ(0, qtest::Exec({Probe(), "lock"})) << "rename " << k;
        EXPECT_EQ("", Broken()) << "killed at rename " << k;
        const bool gone = ReadFile("/etc/passwd").find("\nftp:") == std::string::npos;
        EXPECT_EQ(!gone, ReadFile("/etc/mail").find("ftp=") != std::string::npos)
            << "killed at rename " << k;
        if (!gone) continue;
        ASSERT_EQ(0, qtest::Exec({Probe(), "user", "-", "ftp", "secret"})) << "rename " << k;
        EXPECT_EQ(std::string::npos, ReadFile("/etc/mail").find("ftp=")) << "rename " << k;
    }
    EXPECT_GE(kills, 4);
}

// Journals that are not the library's own: in a folder someone else made
// or may write to, written by someone else, or naming a file its writer
// does not change (a copy that is no copy of it, a file under a lock the
// writer did not hold). A repair acts on none of them: the file they name
// as a new file put in place by a change to be undone stays.
TEST(AccountCommit, AForgedJournalRemovesNothing) {
    struct Case {
        const char *name;
        uid_t dirOwner;
        mode_t dirMode;
        uid_t journalOwner;
        const char *journal;  // its name in the folder
        const char *file;     // the file it names
        const char *copy;     // and that file's copy
    };
    const std::vector<Case> cases = {
        {"folder of another user", 1000, 0700, 0, "10.99999", "/etc/victim", "/etc/victim.tmp"},
        {"folder others may write", 0, 0777, 0, "10.99999", "/etc/victim", "/etc/victim.tmp"},
        {"journal of another user", 0, 0700, 1000, "10.99999", "/etc/victim", "/etc/victim.tmp"},
        {"copy that is no copy", 0, 0700, 0, "10.99999", "/etc/victim", "/tmp/anything"},
        {"file under another lock", 0, 0700, 0, "0.99999", "/etc/shadow", "/etc/shadow.tmp"},
    };
    // Each as a change's journal and as a put-back's, whose step without a
    // previous version removes its file.
    for (const bool putBack : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(putBack ? "put-back" : "change");
            Accounts();
            WriteFile("/etc/victim", "keep me\n");
            qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
            ASSERT_EQ(0, mkdir("/etc/commits", 0700));
            struct stat st;
            ASSERT_EQ(0, stat(c.file, &st));
            // The file as a step done, and a step that never happened: the
            // change is to be undone, which removes a file that was new.
            auto step = [](dev_t dev, ino_t ino, const std::string &copy, const std::string &file) {
                return std::to_string(dev) + " " + std::to_string(ino) + " 0 " +
                       std::to_string(copy.size()) + " " + std::to_string(file.size()) + "\n" +
                       copy + file + "\n";
            };
            const std::string text =
                std::string(putBack ? "putback-journal 1\n" : "rewrite-journal 1\n") +
                step(st.st_dev, st.st_ino, c.copy, c.file) +
                step(1, 1, "/etc/nothing.tmp", "/etc/nothing") + "end\n";
            const std::string journal =
                std::string("/etc/commits/") + c.journal + (putBack ? ".back" : "");
            WriteFile(journal, text, 0600);
            ASSERT_EQ(0, chown(journal.c_str(), c.journalOwner, c.journalOwner));
            ASSERT_EQ(0, chown("/etc/commits", c.dirOwner, c.dirOwner));
            ASSERT_EQ(0, chmod("/etc/commits", c.dirMode));
            const std::string before = ReadFile(c.file);
            ASSERT_EQ(0, ErrSLIBFileLock(SLIB_LOCK_PW | SLIB_LOCK_EX, 5)) << c.name;
            ASSERT_EQ(0, SLIBErrSLIBFileUnlock(SLIB_LOCK_PW));
            ASSERT_TRUE(FileExists(c.file)) << c.name;
            EXPECT_EQ(before, ReadFile(c.file)) << c.name;
        }
}

// Changes of one caller's setting over several files, each killed at each
// of its renames: once the next taker of the change's lock has been, the
// files are wholly as before or wholly as after the change (no account
// without its secret, no host name its hosts file does not resolve, no
// gateway off the card's subnet, no zone of another interface, no switch
// that reads off while PHP has it on), and
// nothing of the change is left behind.
TEST(AccountCommit, AChangeOverSeveralFilesKilledAtEachRenameIsFinishedOrUndone) {
    struct Change {
        const char *name;
        std::vector<std::string> files;
        std::function<void()> setup;   // the files before the change
        std::vector<std::string> run;  // the probe's arguments
        uint32_t lock;                 // the lock the change is made under
    };
    const std::vector<Change> changes = {
        {"PPPoE account",
         {"/etc/ppp/pap-secrets", "/etc/ppp/pppoe.conf"},
         [] {
             qtest::Sh("mkdir -p /etc/ppp");
             WriteFile("/etc/ppp/pap-secrets", "old@isp\t*\tsecret\n", 0600);
             WriteFile("/etc/ppp/pppoe.conf", "ETH=eth0\nUSER=old@isp\n");
         },
         {"pppoe", "new@isp", "n3w"},
         SLIB_LOCK_HOST},
        {"backup server account",
         {"/etc/rsyncd.conf", "/etc/rsyncd.secrets"},
         [] {
             WriteFile("/etc/rsyncd.conf",
                       "uid = root\nauth users = admin, rsync\n"
                       "secrets file = /etc/rsyncd.secrets\n");
             WriteFile("/etc/rsyncd.secrets", "admin:a1\nrsync:r1\n", 0640);
         },
         {"rsync", "rsync", "backup", "b2"},
         SLIB_LOCK_NETBKP},
        {"host name",
         {"/etc/sysconfig/network", "/etc/hosts", "/usr/qavo/etc/afpd.conf"},
         [] {
             // One card up, the one the host name is enumerated over.
             qtest::Sh(
                 "mkdir -p /etc/sysconfig; ip link add eth0 type veth peer name peer0 "
                 ">/dev/null 2>&1; ip link set eth0 up; ip link set peer0 up");
             WriteFile("/etc/sysconfig/network", "HOSTNAME=oldnas\n");
             WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n");
             WriteFile("/usr/qavo/etc/afpd.conf",
                       "oldnas -tcp -noddp -uamlist uams_guest.so -nouservol\n");
         },
         {"hostname", "newnas"},
         SLIB_LOCK_HOST},
        {"static address",
         {"/etc/sysconfig/network-scripts/ifcfg-eth0", "/etc/sysconfig/network", "/etc/hosts",
          "/etc/resolv.conf"},
         [] {
             qtest::Sh(
                 "mkdir -p /etc/sysconfig/network-scripts; ip link add eth0 type veth peer "
                 "name peer0 >/dev/null 2>&1; ip link set eth0 up; ip link set peer0 up; "
                 "ip addr flush dev eth0; ip addr add 192.0.2.10/24 brd 192.0.2.255 dev "
                 "eth0; ip route replace default via 192.0.2.254");
             ASSERT_EQ(0, sethostname("nas", 3));
             WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0",
                       "IPADDR=192.0.2.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
             WriteFile("/etc/sysconfig/network", "HOSTNAME=nas\nGATEWAY=192.0.2.254\n");
             WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n192.0.2.10\tnas\n");
             WriteFile("/etc/resolv.conf", "nameserver\t192.0.2.53\n");
         },
         {"static", "eth0", "198.51.100.20", "255.255.255.0", "198.51.100.1"},
         SLIB_LOCK_HOST},
        {"AppleTalk interface",
         {"/usr/qavo/etc/afpd.conf", "/etc/qavoinfo.conf"},
         [] {
             qtest::Sh("ip link add at7 type veth peer name peer7 >/dev/null 2>&1");
             ASSERT_EQ(0, sethostname("nas", 3));
             WriteFile("/usr/qavo/etc/afpd.conf", "nas -tcp -ddp -uamlist x.so -nouservol\n");
             WriteFile("/etc/qavoinfo.conf", "codepage=\"437\"\nAppleTalk=\"lo\"\n");
         },
         {"appletalk", "at7", "Lab"},
         SLIB_LOCK_APPLE | SLIB_LOCK_QAVOINFO},
        {"PHP switch",
         {"/etc/qavoinfo.conf", "/usr/qavo/etc/php.ini"},
         [] {
             WriteFile("/etc/qavoinfo.conf", "codepage=\"437\"\nphpregisterglobal=\"yes\"\n");
             WriteFile("/usr/qavo/etc/php.ini", "[PHP]\nregister_globals = On\n", 0640);
         },
         {"php", "0"},
         SLIB_LOCK_QAVOINFO},
    };
    auto snapshot = [](const Change &c) {
        std::string s;
        for (const std::string &f : c.files)
            s += "== " + f + "\n" + (FileExists(f) ? ReadFile(f) : "<missing>\n");
        return s;
    };
    auto clean = [](const Change &c) {
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        for (const std::string &f : c.files) {
            unlink((f + ".tmp").c_str());
            unlink((f + ".prev.tmp").c_str());
        }
    };
    if (!FileExists("/sys/class/net")) {
        mkdir("/sys", 0755);
        ASSERT_EQ(0, mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr));
    }
    for (const Change &c : changes) {
        std::vector<std::string> run = {Probe()};
        run.insert(run.end(), c.run.begin(), c.run.end());
        clean(c);
        c.setup();
        const std::string before = snapshot(c);
        ASSERT_EQ(0, qtest::Exec(run)) << c.name;
        const std::string after = snapshot(c);
        ASSERT_NE(before, after) << c.name;
        int kills = 0;
        for (int k = 1; k < 32; ++k) {
            clean(c);
            c.setup();
            std::vector<std::string> traced = {
                "/usr/bin/env",
                "ASAN_OPTIONS=detect_leaks=0",
                "/usr/bin/strace",
                "-f",
                "-qq",
                "-o",
                "/dev/null",
                "-e",
                "trace=rename,renameat,renameat2",
                "-e",
                "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(k)};
            traced.insert(traced.end(), run.begin(), run.end());
            const int status = qtest::Exec(traced);
            if (status == 0) break;  // fewer renames than k: the change went through
            ASSERT_EQ(128 + 9, status) << c.name << ", rename " << k;
            ++kills;
            ASSERT_EQ(0, ErrSLIBFileLock(c.lock | SLIB_LOCK_EX, 5)) << c.name << ", rename " << k;
            ASSERT_EQ(0, SLIBErrSLIBFileUnlock(c.lock));
            const std::string now = snapshot(c);
            EXPECT_TRUE(now == before || now == after)
                << c.name << " killed at rename " << k << ", left:\n"
                << now;
            // A copy the killed change had not committed yet may stay; the
            // next change removes it. Nothing of a change does.
            std::string left;
            qtest::Sh("ls -A /etc/commits 2>/dev/null", &left);
            for (const std::string &f : c.files)
                if (FileExists(f + ".prev.tmp")) left += f + ".prev.tmp\n";
            EXPECT_EQ("", left) << c.name << " killed at rename " << k;
        }
        EXPECT_GE(kills, static_cast<int>(c.files.size())) << c.name;
    }
    qtest::Sh("ip link del eth0 >/dev/null 2>&1");
}

namespace {

// What names a share and holds its data: each share section with its path,
// the data folders, the backup tasks, their schedule lines and the default
// share.
std::string ShareWorldState() {
    std::ostringstream o;
    std::istringstream smb(ReadFile(SZF_QAVO_SMB_CONF));
    for (std::string line; std::getline(smb, line);) {
        if (!line.empty() && line[0] == '[' && line != "[global]") o << "section " << line;
        if (line.compare(0, 6, "\tpath=") == 0) o << " " << line.substr(6) << "\n";
    }
    for (const char *dir : {"/volume1/a", "/volume1/b", "/volume2/b"})
        if (FileExists(dir)) o << "folder " << dir << ": " << ReadFile(std::string(dir) + "/f");
    std::istringstream tasks(ReadFile(SZF_NETBKP_CONF));
    for (std::string line; std::getline(tasks, line);)
        if (!line.empty() && line[0] == '[') o << "task " << line << "\n";
    std::istringstream cron(ReadFile("/etc/crontab"));
    for (std::string line; std::getline(cron, line);)
        if (line.find(SZF_NETBKP_PROGRAM) != std::string::npos)
            o << "cron " << line.substr(line.find(" -a ")) << "\n";
    char value[64] = "";
    SLIBFileGetKeyValue("/etc/qavoinfo.conf", "defshare", value, sizeof value, 0);
    o << "defshare " << value << "\n";
    return o.str();
}

// Share "a" with its data, its backup task and schedule line, the default
// share; nothing a killed change left.
void ShareWorld() {
    ASSERT_EQ(0, qtest::Sh("rm -rf /volume1/a /volume1/b /volume2/b /volume1/@tmp /volume2/@tmp "
                           "/etc/commits /usr/qavo/etc/smb.conf.rename* && "
                           "rm -f /etc/*.tmp /usr/qavo/etc/*.tmp && "
                           "mkdir /volume1/a && echo data > /volume1/a/f"));
    WriteFile(SZF_QAVO_SMB_CONF,
              "[global]\n\tsecurity=user\n[a]\n\tpath=/volume1/a\n"
              "\twriteable=yes\n\tvalid users=nobody,admin,nobody\n");
    WriteFile(SZF_NETBKP_CONF, "[a]\n\tbkp_server=\"srv\"\n\tbkp_ip=\"10.0.0.2\"\n");
    WriteFile("/etc/crontab", "# jobs\n");
    QAVOSCHEDULE s{};
    s.ulWeekdayMask = 0x7F;
    s.nHour = s.nLastHour = 3;
    s.nMinute = 15;
    snprintf(s.szCommand, sizeof s.szCommand, "%s -a \"a\"", SZF_NETBKP_PROGRAM);
    ASSERT_EQ(QAVOScheduleSet(&s), 0);
    ASSERT_EQ(QAVOINFOSetKeyValue("defshare", "a"), 0);
}

}  // namespace

// A share rename (on its volume, and to another one) killed before each of
// its renames: the next writer of the shares finishes or undoes it whole,
// and the same rename run again finishes it. Never is the data in a folder
// no share names, nor a backup task or schedule line left under the old
// name.
TEST(AccountCommit, AShareRenameKilledAtEachStepIsFinishedOrUndone) {
    ASSERT_EQ(0, qtest::Sh("mkdir -p /volume1 /volume2 && mount -t tmpfs tmpfs /volume1 && "
                           "mount -t tmpfs tmpfs /volume2"));
    WriteFile("/etc.defaults/qavoinfo.conf",
              ReadFile("/etc.defaults/qavoinfo.conf") + "netbkp=\"yes\"\n");
    // The third: the staged copy of the move to another volume is gone
    // before the next writer comes (the staging folder is anybody's): the
    // share stays where its data is.
    const struct {
        const char *to;
        bool loseCopy;
    } cases[] = {{"/volume1/b", false}, {"/volume2/b", false}, {"/volume2/b", true}};
    for (const auto &[to, loseCopy] : cases) {
        SCOPED_TRACE(std::string(to) + (loseCopy ? ", staged copy lost" : ""));
        const std::vector<std::string> rename = {Probe(), "share", "a", "b", to};
        ShareWorld();
        const std::string before = ShareWorldState();
        ASSERT_EQ(0, qtest::Exec(rename));
        const std::string after = ShareWorldState();
        ASSERT_NE(before, after);
        ASSERT_EQ(std::string::npos, after.find("\"a\"")) << after;
        // The files go in by rename, the folders by renameat; strace counts
        // each call apart, so each is killed before its first, second, ...
        // call in turn.
        int kills = 0;
        for (const char *call : {"rename", "renameat"}) {
            for (int k = 1; k < 64; ++k) {
                const std::string where = std::string(call) + " " + std::to_string(k);
                ShareWorld();
                std::vector<std::string> traced = {
                    "/usr/bin/env",
                    "ASAN_OPTIONS=detect_leaks=0",
                    "/usr/bin/strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    std::string("trace=") + call,
                    "-e",
                    std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(k)};
                traced.insert(traced.end(), rename.begin(), rename.end());
                const int status = qtest::Exec(traced);
                if (status == 0) break;
                ASSERT_EQ(128 + 9, status) << where;
                ++kills;
                if (loseCopy) qtest::Sh("rm -rf /volume2/@tmp/b");
                if (k % 2 || loseCopy) {
                    // The next writer of the shares: another share added.
                    ASSERT_EQ(0, qtest::Exec({Probe(), "share", "-", "other", "/volume1/other"}))
                        << where;
                    qtest::Sh("rm -rf /volume1/other");
                    std::string smb = ReadFile(SZF_QAVO_SMB_CONF);
                    smb.erase(smb.find("[other]"));
                    WriteFile(SZF_QAVO_SMB_CONF, smb);
                    const std::string now = ShareWorldState();
                    EXPECT_TRUE(now == before || now == after)
                        << "killed at " << where << ", left:\n"
                        << now;
                } else {
                    // The same rename run again.
                    EXPECT_EQ(0, qtest::Exec(rename)) << where;
                    EXPECT_EQ(ShareWorldState(), after) << "killed at " << where;
                }
                EXPECT_FALSE(FileExists("/usr/qavo/etc/smb.conf.rename")) << where;
                std::string staged;
                qtest::Sh("find /volume1/@tmp /volume2/@tmp -mindepth 1 2>/dev/null", &staged);
                EXPECT_EQ("", staged) << "killed at " << where;
            }
        }
        EXPECT_GE(kills, 5);
    }
}

namespace {

// Runs the probe with the k-th rename of the process killing it (strace's
// fault injection): its exit status (0 when it made fewer renames).
int ProbeKilledAtRename(const std::vector<std::string> &args, int k) {
    std::vector<std::string> traced = {
        "/usr/bin/env",
        "ASAN_OPTIONS=detect_leaks=0",
        "/usr/bin/strace",
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "trace=rename,renameat,renameat2",
        "-e",
        "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(k),
        Probe()};
    traced.insert(traced.end(), args.begin(), args.end());
    return qtest::Exec(traced);
}

std::string Files(const std::vector<std::string> &files) {
    std::string s;
    for (const std::string &f : files)
        s += "== " + f + "\n" + (FileExists(f) ? ReadFile(f) : "<missing>\n");
    return s;
}

}  // namespace

// A PPPoE save killed between its two files, and then only readers: the
// first reader finds the change's journal, puts the change right before it
// reads (no writer ever comes), and reports the account both files name.
TEST(AccountCommit, AReaderAfterAKilledPppoeSaveSeesItWhole) {
    const std::vector<std::string> files = {"/etc/ppp/pap-secrets", "/etc/ppp/pppoe.conf"};
    auto setup = [] {
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        qtest::Sh("mkdir -p /etc/ppp; rm -f /etc/ppp/*.tmp");
        WriteFile("/etc/ppp/pap-secrets", "old@isp\t*\tsecret\n", 0600);
        WriteFile("/etc/ppp/pppoe.conf", "ETH=eth0\nUSER=old@isp\n");
    };
    setup();
    const std::string before = Files(files);
    ASSERT_EQ(0, qtest::Exec({Probe(), "pppoe", "new@isp", "n3w"}));
    const std::string after = Files(files);
    int kills = 0;
    for (int k = 1; k < 16; ++k) {
        setup();
        const int status = ProbeKilledAtRename({"pppoe", "new@isp", "n3w"}, k);
        if (status == 0) break;
        ASSERT_EQ(128 + 9, status) << "rename " << k;
        ++kills;
        QAVOPPPOECONF conf{};
        ASSERT_EQ(0, QAVOPPPoEConfGet(&conf)) << "rename " << k;
        const std::string now = Files(files);
        EXPECT_TRUE(now == before || now == after) << "killed at rename " << k << ":\n" << now;
        EXPECT_EQ(now == after ? "new@isp" : "old@isp", std::string(conf.szUser))
            << "killed at rename " << k;
        std::string left;
        qtest::Sh("ls -A /etc/commits 2>/dev/null", &left);
        EXPECT_EQ("", left) << "killed at rename " << k;
    }
    EXPECT_GE(kills, 2);
}

// A PHP switch killed after its journal was written, then a code page set:
// the code page's writer takes qavoinfo.conf's lock, so the interrupted
// switch is settled before the page is written, and no later taker of the
// lock puts an older copy of the file back over the page.
TEST(AccountCommit, ACodePageSetAfterAKilledPhpSwitchStays) {
    const std::vector<std::string> files = {"/etc/qavoinfo.conf", "/usr/qavo/etc/php.ini"};
    auto setup = [] {
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        unlink("/etc/qavoinfo.conf.tmp");
        unlink("/usr/qavo/etc/php.ini.tmp");
        WriteFile("/etc/qavoinfo.conf", "codepage=\"437\"\nphpregisterglobal=\"yes\"\n");
        WriteFile("/usr/qavo/etc/php.ini", "[PHP]\nregister_globals = On\n", 0640);
    };
    int kills = 0;
    for (int k = 1; k < 16; ++k) {
        setup();
        const int status = ProbeKilledAtRename({"php", "0"}, k);
        if (status == 0) break;
        ASSERT_EQ(128 + 9, status) << "rename " << k;
        ++kills;
        ASSERT_EQ(1, SLIBUnicodeSetCodePage(SLIB_CODEPAGE_WIN, 13)) << "rename " << k;
        ASSERT_EQ(0, ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 5));
        ASSERT_EQ(0, SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO));
        const std::string info = ReadFile("/etc/qavoinfo.conf");
        EXPECT_NE(info.find("codepage=\"1252\"\n"), std::string::npos)
            << "killed at rename " << k << ":\n"
            << Files(files);
        // The switch itself whole: the key and php.ini agree.
        const bool on = info.find("phpregisterglobal=\"yes\"") != std::string::npos;
        EXPECT_NE(ReadFile("/usr/qavo/etc/php.ini")
                      .find(on ? "register_globals = On" : "register_globals = Off"),
                  std::string::npos)
            << "killed at rename " << k << ":\n"
            << Files(files);
    }
    EXPECT_GE(kills, 2);
}

namespace {

// The PPPoE account as a reader finds it, under the lock its writers hold:
// the user both files name, or "<split: ...>" when they disagree.
std::string PppoeAsRead() {
    if (ErrSLIBFileLock(SLIB_LOCK_HOST | SLIB_LOCK_SH, 5) != 0) return "<no lock>";
    QAVOPPPOECONF conf{};
    const int r = QAVOPPPoEConfGet(&conf);
    std::string user;
    for (const std::string &l : qtest::Lines(ReadFile("/etc/ppp/pppoe.conf")))
        if (l.rfind("USER=", 0) == 0) user = l.substr(5);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_HOST);
    if (r != 0) return "<read failed>";
    if (user != conf.szUser) return "<split: pppoe.conf " + user + ", secrets " + conf.szUser + ">";
    return user;
}

// The names of rsyncd.conf's "auth users" and of the secrets, which the
// backup server's account changes keep alike.
std::string RsyncSplit() {
    std::set<std::string> users, secrets;
    for (const std::string &l : qtest::Lines(ReadFile("/etc/rsyncd.conf")))
        if (l.rfind("auth users = ", 0) == 0) {
            std::stringstream in(l.substr(13));
            for (std::string u; std::getline(in, u, ',');)
                users.insert(u.substr(u.find_first_not_of(' ')));
        }
    for (const std::string &l : qtest::Lines(ReadFile("/etc/rsyncd.secrets")))
        secrets.insert(l.substr(0, l.find(':')));
    return users == secrets ? "" : "rsyncd.conf and rsyncd.secrets name other accounts\n";
}

// The Windows code page and its Apple page, which are set together: "" when
// they belong together.
std::string CodePageSplit() {
    int win = -1, apple = -1;
    if (SLIBUnicodeGetCodePage(SLIB_CODEPAGE_WIN, &win) != 1 ||
        SLIBUnicodeGetCodePage(SLIB_CODEPAGE_APPLE, &apple) != 1)
        return "code pages unreadable\n";
    return apple == (win ? win + 14 : 0) ? ""
                                         : "code page " + std::to_string(win) +
                                               " with Apple page " + std::to_string(apple) + "\n";
}

// Crontab keys with more than one line.
std::string CrontabTwice() {
    std::map<std::string, int> seen;
    std::string twice;
    for (const std::string &l : qtest::Lines(ReadFile("/etc/crontab")))
        if (l.find("#soak") != std::string::npos && ++seen[l.substr(l.find("#soak"))] == 2)
            twice += l + "\n";
    return twice;
}

// What a change leaves behind once the next writer has been: copies,
// kept previous versions and journals.
std::string LeftOver() {
    std::string left;
    qtest::Sh(
        "ls -d /etc/commits/* /etc/*.tmp* /etc/ppp/*.tmp* /usr/qavo/etc/*.tmp* "
        "/usr/qavo/etc/private/*.tmp* 2>/dev/null",
        &left);
    return left;
}

}  // namespace

// Account, PPPoE, backup-account, PHP, code-page and crontab changes one
// after another, each killed at a random rename or let through, with a
// reader of the PPPoE account running all the while: every interrupted
// change is whole once the next writer has been (the account files agree,
// the two PPPoE files name one account, the two backup files the same
// accounts, the PHP key and php.ini one state, the two code pages belong
// together, no crontab job has two lines), every change that returned
// success is there, the reader never sees a half change, and no copy,
// kept version or journal is left. Bounded: a fixed number of rounds from
// a seed the log names.
TEST(AccountCommit, ChangesKilledAtRandomBesideAReaderLeaveWholeStates) {
    Accounts();
    qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
    qtest::Sh("mkdir -p /etc/ppp");
    WriteFile("/etc/ppp/pap-secrets", "isp0\t*\ts0\n", 0600);
    WriteFile("/etc/ppp/pppoe.conf", "ETH=eth0\nUSER=isp0\n");
    WriteFile("/etc/rsyncd.conf",
              "uid = root\nauth users = admin, rsync\nsecrets file = /etc/rsyncd.secrets\n");
    WriteFile("/etc/rsyncd.secrets", "admin:a1\nrsync:r1\n", 0640);
    WriteFile("/etc/qavoinfo.conf", "codepage=\"437\"\nphpregisterglobal=\"yes\"\n");
    WriteFile("/usr/qavo/etc/php.ini", "[PHP]\nregister_globals = On\n", 0640);
    WriteFile("/etc/qavoinfo.conf",
              "codepage=\"437\"\ncodepage_apple=\"1437\"\nphpregisterglobal=\"yes\"\n");
    WriteFile("/etc/crontab", "0\t1\t*\t*\t*\troot\t/bin/true #other\n");

    // The reader: the PPPoE account as it reads it, over and over, until
    // told to stop; its exit status counts the half changes it saw.
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(stop[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        int split = 0;
        char c;
        while (read(stop[0], &c, 1) < 0 && errno == EAGAIN)
            if (PppoeAsRead().rfind("<split", 0) == 0) ++split;
        _exit(split > 100 ? 100 : split);
    }
    close(stop[0]);

    const unsigned seed = static_cast<unsigned>(time(nullptr));
    SCOPED_TRACE("seed " + std::to_string(seed));
    srand(seed);
    std::string rsyncName = "rsync";
    int kills = 0;
    for (int round = 0; round < 30; ++round) {
        const int n = round;
        std::vector<std::string> args;
        std::function<void()> visible;
        switch (rand() % 7) {
            case 0: {
                const std::string name = "soak" + std::to_string(n);
                args = {"user", "-", name, "pw" + std::to_string(n)};
                visible = [name] {
                    EXPECT_NE(ReadFile("/etc/passwd").find("\n" + name + ":"), std::string::npos)
                        << name;
                };
                break;
            }
            case 1: {
                const std::string user = "isp" + std::to_string(n);
                args = {"pppoe", user, "s" + std::to_string(n)};
                visible = [user] { EXPECT_EQ(PppoeAsRead(), user); };
                break;
            }
            case 2: {
                const std::string next = "bk" + std::to_string(n);
                args = {"rsync", rsyncName, next, "b" + std::to_string(n)};
                visible = [next, &rsyncName] {
                    EXPECT_NE(ReadFile("/etc/rsyncd.secrets").find(next + ":"), std::string::npos);
                    rsyncName = next;
                };
                break;
            }
            case 3: {
                const bool on = rand() % 2;
                args = {"php", on ? "1" : "0"};
                visible = [on] {
                    EXPECT_NE(
                        ReadFile("/etc/qavoinfo.conf")
                            .find(std::string("phpregisterglobal=\"") + (on ? "yes" : "no") + "\""),
                        std::string::npos);
                };
                break;
            }
            case 4: {
                const int page = rand() % 15;
                args = {"codepage", std::to_string(page)};
                visible = [page] {
                    int win = -1;
                    EXPECT_EQ(SLIBUnicodeGetCodePage(SLIB_CODEPAGE_WIN, &win), 1);
                    EXPECT_EQ(win, page);
                };
                break;
            }
            case 5: {
                const std::string key = "#soak" + std::to_string(rand() % 3);
                const std::string line = std::to_string(n % 60) + " 1 * * * root /bin/true " + key;
                args = {"crontab", key, line};
                visible = [line] {
                    EXPECT_NE(ReadFile("/etc/crontab").find(line + "\n"), std::string::npos);
                };
                break;
            }
            default:
                args = {"del", "soak" + std::to_string(rand() % (n + 1))};
                visible = [] {};
                break;
        }
        // Killed at one of its first renames, or let through (a change of
        // fewer renames).
        const int k = 1 + rand() % 3;
        const int status = ProbeKilledAtRename(args, k);
        SCOPED_TRACE(args[0] + " " + args[1] + ", kill at rename " + std::to_string(k));
        if (status == 0) {
            visible();
        } else if (status == 128 + 9) {
            ++kills;
            if (args[0] == "rsync") {
                // Either name may stand now.
                if (ReadFile("/etc/rsyncd.secrets").find(args[2] + ":") != std::string::npos)
                    rsyncName = args[2];
            }
        } else {
            EXPECT_TRUE(args[0] == "del") << "status " << status;
        }
        // The next writer of every file: a change of each kind that takes
        // the locks (a reader of the backup accounts settles theirs).
        ASSERT_EQ(0, qtest::Exec({Probe(), "lock"}));
        ASSERT_EQ(0, ErrSLIBFileLock(
                         SLIB_LOCK_HOST | SLIB_LOCK_NETBKP | SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 5));
        ASSERT_EQ(0, SLIBErrSLIBFileUnlock(SLIB_LOCK_HOST | SLIB_LOCK_NETBKP | SLIB_LOCK_QAVOINFO));
        EXPECT_EQ("", Broken());
        EXPECT_EQ("", RsyncSplit());
        EXPECT_EQ("", CodePageSplit());
        EXPECT_EQ("", CrontabTwice());
        EXPECT_EQ(PppoeAsRead().rfind("<", 0), std::string::npos) << PppoeAsRead();
        const bool on =
            ReadFile("/etc/qavoinfo.conf").find("phpregisterglobal=\"yes\"") != std::string::npos;
        EXPECT_NE(ReadFile("/usr/qavo/etc/php.ini")
                      .find(on ? "register_globals = On" : "register_globals = Off"),
                  std::string::npos);
        ASSERT_EQ(0, qtest::Exec({Probe(), "user", "-", "next" + std::to_string(n), "pw"}));
        ASSERT_EQ(0, qtest::Exec({Probe(), "pppoe", "isp-next" + std::to_string(n), "x"}));
        ASSERT_EQ(0, qtest::Exec({Probe(), "rsync", rsyncName, "bn" + std::to_string(n), "x"}));
        rsyncName = "bn" + std::to_string(n);
        ASSERT_EQ(0, qtest::Exec({Probe(), "php", on ? "1" : "0"}));
        ASSERT_EQ(0, qtest::Exec({Probe(), "codepage", std::to_string(n % 15)}));
        ASSERT_EQ(0, qtest::Exec({Probe(), "crontab", "#soak-next",
                                  "0 2 * * * root /bin/true #soak-next"}));
        EXPECT_EQ("", LeftOver());
    }
    close(stop[1]);
    int status = -1;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the reader saw half changes " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
        << " times";
    EXPECT_GE(kills, 5);
}

// The Windows code page and its Apple page go in as one change: a kill at
// any rename of the setter leaves both pages as they were or both new.
TEST(AccountCommit, ACodePageSetKilledAtEachRenameLeavesBothPagesOrNeither) {
    int kills = 0;
    for (int k = 1; k < 8; ++k) {
        qtest::Exec({"/bin/rm", "-rf", "/etc/commits"});
        WriteFile("/etc/qavoinfo.conf", "codepage=\"437\"\ncodepage_apple=\"1437\"\n");
        const int status = ProbeKilledAtRename({"codepage", "3"}, k);
        if (status == 0) break;
        ASSERT_EQ(128 + 9, status) << "rename " << k;
        ++kills;
        ASSERT_EQ(0, ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 5));
        ASSERT_EQ(0, SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO));
        EXPECT_EQ("", CodePageSplit()) << "killed at rename " << k << ":\n"
                                       << ReadFile("/etc/qavoinfo.conf");
    }
    EXPECT_GE(kills, 1);
    EXPECT_EQ("", CodePageSplit());
    int win = -1;
    EXPECT_EQ(SLIBUnicodeGetCodePage(SLIB_CODEPAGE_WIN, &win), 1);
    EXPECT_EQ(win, 3);
}
