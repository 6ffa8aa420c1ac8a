#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "slib_errcode.h"
#include "slib_lock.h"
#include "slib_proc.h"

// The lock's retry sleep goes through here: the tests count the retries and
// act between two attempts. Unhooked it simply sleeps.
namespace {
int gSleeps = 0;
std::function<void()> gOnSleep;
}  // namespace

extern "C" int usleep(useconds_t us) {
    ++gSleeps;
    if (gOnSleep) gOnSleep();
    struct timespec ts {
        static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

namespace {

const char kQavoinfo[] = "/tmp/lock/lock_qavoinfo";
const char kGr[] = "/tmp/lock/lock_gr";
const char kSmb[] = "/tmp/lock/lock_smb";

const char *const kAllLockFiles[] = {
    "/tmp/lock/lock_qavoinfo", "/tmp/lock/lock_pw",       "/tmp/lock/lock_gr",
    "/tmp/lock/lock_rc",       "/tmp/lock/lock_host",     "/tmp/lock/lock_smb",
    "/tmp/lock/lock_exports",  "/tmp/lock/lock_nw",       "/tmp/lock/lock_apple",
    "/tmp/lock/lock_snmp",     "/tmp/lock/lock_win",      "/tmp/lock/lock_tapebkp",
    "/tmp/lock/lock_connect",  "/tmp/lock/lock_usbidmap", "/tmp/lock/lock_duseruid",
    "/tmp/lock/lock_dusergid", "/tmp/lock/lock_fstab",    "/tmp/lock/lock_hotswap",
    "/tmp/lock/lock_netbkp",   "/tmp/lock/lock_update",
};

// Whether another process could take the lock file now (util-linux flock).
bool FreeForOthers(const char *path, bool exclusive = true) {
    return qtest::Exec({"flock", "-n", exclusive ? "-x" : "-s", path, "true"}) == 0;
}

// The same question asked from this process through a description of its own.
bool FreeHere(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return ok;
}

// Another process holding a lock file through util-linux flock.
class FlockHolder {
  public:
    // uid: the account whose process holds it (0: this one's).
    FlockHolder(const char *path, bool exclusive, uid_t uid = 0) {
        int p[2];
        if (pipe(p) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(p[1], STDOUT_FILENO);
            close(p[0]);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
                _exit(126);
            // -o: the command does not inherit the locked file, so the lock
            // is gone as soon as flock itself has been reaped.
            execlp("flock", "flock", "-o", exclusive ? "-x" : "-s", path, "sh", "-c",
                   "echo held; exec sleep 1000", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
        char c = 0;
        std::string got;
        while (read(p[0], &c, 1) == 1 && c != '\n')
            got += c;
        close(p[0]);
        held_ = got == "held";
    }
    ~FlockHolder() { Release(); }
    bool held() const { return held_; }
    void Release() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class LockTest : public testing::Test {
  protected:
    void SetUp() override {
        gSleeps = 0;
        gOnSleep = nullptr;
        // The lock files as a request makes them: one that another process
        // made first (flock(1) makes it 0644) would be replaced.
        ASSERT_EQ(SLIBFileLockInit(), 0);
    }
    void TearDown() override {
        gOnSleep = nullptr;
        SLIBFileLockCloseAll();
    }
};

TEST_F(LockTest, FirstRequestMakesTheDirectoryAndEveryLockFile) {
    ASSERT_EQ(qtest::Sh("rm -rf /tmp/lock"), 0);
    ASSERT_EQ(ErrSLIBFileLock(0x806, 0), 0);
    struct stat st;
    ASSERT_EQ(stat("/tmp/lock", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const char *path : kAllLockFiles) {
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    }
    EXPECT_FALSE(FreeForOthers(kQavoinfo));
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x800), 0);
    EXPECT_TRUE(FreeForOthers(kQavoinfo));
}

TEST_F(LockTest, InitFailures) {
    // A folder at a lock file's name (only root can make one there) is not
    // removed: the lock cannot be had.
    ASSERT_EQ(SLIBFileLockInit(), 0);
    qtest::RemoveFile("/tmp/lock/lock_pw");
    ASSERT_EQ(mkdir("/tmp/lock/lock_pw", 0700), 0);
    EXPECT_EQ(ErrSLIBFileLock(0x16, 0), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0900u);
    ASSERT_EQ(rmdir("/tmp/lock/lock_pw"), 0);

    // A lock directory that cannot be made.
    ASSERT_EQ(qtest::Sh("rm -rf /tmp/lock && echo x > /tmp/lock"), 0);
    EXPECT_EQ(SLIBFileLockInit(), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0C00u);
}

// The lock folder lies in /tmp: one that another user made first (where a
// FIFO at a lock file's name would hold every request for good), or a link
// to another folder, is not used; the request fails at once.
TEST_F(LockTest, LockFolderOfAnotherUserIsNotUsed) {
    struct Case {
        const char *what, *setup;
    } cases[] = {
        {"another user's folder with a FIFO",
         "mkdir -m 0777 /tmp/lock && mkfifo -m 0666 /tmp/lock/lock_usbidmap && "
         "chown -R 65534:65534 /tmp/lock"},
        {"root's folder open to everyone's writes",
         "mkdir -m 0777 /tmp/lock && mkfifo -m 0666 /tmp/lock/lock_usbidmap"},
        {"a link to a folder", "mkdir -p /etc/elsewhere && ln -s /etc/elsewhere /tmp/lock"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SLIBFileLockCloseAll();
        ASSERT_EQ(qtest::Sh("rm -rf /tmp/lock /etc/elsewhere"), 0);
        ASSERT_EQ(qtest::Sh(c.setup), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int r = ErrSLIBFileLock(SLIB_LOCK_USBIDMAP | SLIB_LOCK_EX, 0);
            _exit(r == -1 && SLIBErrGet() == 0x0C00u ? 0 : 1);
        }
        int st = -1;
        const bool ended = qtest::WaitUntil([&] { return waitpid(child, &st, WNOHANG) == child; },
                                            std::chrono::seconds(10));
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        EXPECT_TRUE(ended) << "the request waits for good";
        EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_FALSE(qtest::FileExists("/etc/elsewhere/lock_pw"));
    }
    ASSERT_EQ(qtest::Sh("rm -rf /tmp/lock /etc/elsewhere"), 0);
    EXPECT_EQ(ErrSLIBFileLock(SLIB_LOCK_USBIDMAP | SLIB_LOCK_EX, 0), 0);
    EXPECT_EQ(SLIBErrSLIBFileUnlock(SLIB_LOCK_USBIDMAP), 0);
}

// Runs argv as another account (uid 1000); its exit status.
int AsOtherUser(std::vector<std::string> argv) {
    argv.insert(argv.begin(),
                {"setpriv", "--reuid", "1000", "--regid", "1000", "--clear-groups", "--"});
    return qtest::Exec(argv);
}

// Only root may take a lock: the folder is root's (0755) and every lock file
// root's own regular file that nobody else may open (0600), whatever the
// umask of the process that made them. Another account can neither open a
// lock file nor flock one.
TEST_F(LockTest, OnlyRootCanTakeALock) {
    for (mode_t mask : {022, 0, 077}) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(qtest::Sh("rm -rf /tmp/lock"), 0);
        const mode_t before = umask(mask);
        const int r = SLIBFileLockInit();
        umask(before);
        ASSERT_EQ(r, 0);
        struct stat st {};
        ASSERT_EQ(lstat("/tmp/lock", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        for (const char *path : kAllLockFiles) {
            SCOPED_TRACE(path);
            ASSERT_EQ(lstat(path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_NE(AsOtherUser({"sh", "-c", std::string("exec 3<") + path}), 0);
            EXPECT_NE(AsOtherUser({"flock", "-n", "-s", path, "true"}), 0);
        }
    }
    // Root still takes them, from another process too.
    EXPECT_EQ(ErrSLIBFileLock(0x806, 0), 0);
    EXPECT_FALSE(FreeForOthers(kQavoinfo));
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x800), 0);
    EXPECT_TRUE(FreeForOthers(kQavoinfo));
}

// What may be found at a lock file's name: the request never follows,
// blocks on or takes any of them for the lock file. Root's own regular file
// of one name is the lock other root programs hold (they make it 0644): it
// is kept, its mode narrowed to 0600 in place. Anything else is replaced
// with root's own (0600, one name) and the lock taken at once; nothing a
// name pointed at is read or changed. Where another account opened a root
// file before its mode was narrowed and holds it, the request is refused
// busy, never taken around that hold, and the system log names the account.
TEST_F(LockTest, WhatIsFoundAtALockFileName) {
    struct Case {
        const char *what, *plant;  // run by root; the name is $L
        bool kept;                 // the same file stays, made 0600
    } cases[] = {
        {"link to a root-only file", "ln -s /etc/locktest.secret $L", false},
        {"dangling link", "ln -s /etc/locktest.new $L", false},
        {"another account's FIFO", "mkfifo -m 0666 $L && chown 1000:1000 $L", false},
        {"another account's file", "touch $L && chmod 0600 $L && chown 1000:1000 $L", false},
        {"root's file others may open", "touch $L && chmod 0644 $L", true},
        {"root's file with the set-user bit", "touch $L && chmod 04600 $L", true},
        {"second name of a root-only file", "ln /etc/locktest.secret $L", false},
    };
    qtest::WriteFile("/etc/locktest.secret", "secret\n", 0600);
    for (const Case &c : cases) {
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (held ? ", held by uid 1000" : ""));
            SLIBFileLockCloseAll();
            qtest::ClearSyslog();
            ASSERT_EQ(qtest::Sh("rm -rf /tmp/lock /etc/locktest.new"), 0);
            ASSERT_EQ(SLIBFileLockInit(), 0);
            ASSERT_EQ(qtest::Sh(std::string("L=/tmp/lock/lock_pw; rm -f $L; ") + c.plant), 0);
            struct stat planted {};
            ASSERT_EQ(lstat("/tmp/lock/lock_pw", &planted), 0);
            // Another account holds what it can open of the planted thing.
            std::unique_ptr<FlockHolder> holder;
            if (held) {
                if (S_ISREG(planted.st_mode) &&
                    (planted.st_uid == 1000 || (planted.st_mode & S_IROTH) != 0)) {
                    holder = std::make_unique<FlockHolder>("/tmp/lock/lock_pw", true, 1000);
                    ASSERT_TRUE(holder->held());
                } else {
                    continue;
                }
            }
            const bool refused = c.kept && held;
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (ErrSLIBFileLock(SLIB_LOCK_PW | SLIB_LOCK_EX, 0) == 0) _exit(0);
                _exit(SLIBErrGet() == ERR_LOCK_FAILED ? 1 : 2);
            }
            int st = -1;
            const bool ended = qtest::WaitUntil(
                [&] { return waitpid(child, &st, WNOHANG) == child; }, std::chrono::seconds(10));
            if (!ended) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            EXPECT_TRUE(ended) << "the request waits for good";
            EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == (refused ? 1 : 0)) << st;
            struct stat now {};
            ASSERT_EQ(lstat("/tmp/lock/lock_pw", &now), 0);
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_EQ(now.st_uid, 0u);
            EXPECT_EQ(now.st_nlink, 1u);
            EXPECT_EQ(now.st_mode & 07777, 0600u);
            EXPECT_EQ(now.st_ino == planted.st_ino, c.kept);
            if (refused) {
                EXPECT_TRUE(qtest::SyslogHas("held by another account, uid 1000")) << "no holder";
                EXPECT_FALSE(FreeForOthers("/tmp/lock/lock_pw"));
                holder->Release();
            }
            // (flock(1) would wait for good on a FIFO.)
            if (S_ISREG(now.st_mode)) {
                EXPECT_TRUE(FreeForOthers("/tmp/lock/lock_pw"));
            }
            EXPECT_EQ(qtest::ReadFile("/etc/locktest.secret"), "secret\n");
            struct stat secret {};
            ASSERT_EQ(lstat("/etc/locktest.secret", &secret), 0);
            EXPECT_EQ(secret.st_nlink, 1u);
            EXPECT_FALSE(qtest::FileExists("/etc/locktest.new"));
        }
    }
}

// Another root program that locks a lock file it made open to all (util-linux
// flock makes it 0644) excludes the library for as long as it holds it, both
// ways: the library keeps that very file (narrowed to 0600 in place), and
// neither an exclusive nor a shared request is granted beside the hold.
TEST_F(LockTest, RootsFlockOnAWideLockFileExcludesTheLibrary) {
    for (bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive holder" : "shared holder");
        SLIBFileLockCloseAll();
        ASSERT_EQ(qtest::Sh("rm -f /tmp/lock/lock_qavoinfo"), 0);
        FlockHolder holder(kQavoinfo, exclusive);
        ASSERT_TRUE(holder.held());
        struct stat made {};
        ASSERT_EQ(lstat(kQavoinfo, &made), 0);
        ASSERT_NE(made.st_mode & 077, 0u) << "flock(1) made it open to others";
        EXPECT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 0), -1);
        EXPECT_EQ(SLIBErrGet(), ERR_LOCK_FAILED);
        if (exclusive) {
            EXPECT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_SH, 0), -1);
        } else {
            ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_SH, 0), 0);
            EXPECT_EQ(SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO), 0);
        }
        struct stat now {};
        ASSERT_EQ(lstat(kQavoinfo, &now), 0);
        EXPECT_EQ(now.st_ino, made.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        // A root holder is nothing to warn about.
        EXPECT_FALSE(qtest::SyslogHas("held by another account"));
        holder.Release();
        EXPECT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 0), 0);
        EXPECT_EQ(SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO), 0);
    }
}

TEST_F(LockTest, NestedHoldsReleaseOnTheLastUnlock) {
    ASSERT_EQ(ErrSLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrSLIBFileLock(0x805, 0), 0);        // an exclusive hold satisfies a shared request
    EXPECT_FALSE(FreeForOthers(kQavoinfo, false));  // still exclusive
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x800), 0);
    EXPECT_FALSE(FreeForOthers(kQavoinfo));
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x800), 0);
    EXPECT_TRUE(FreeForOthers(kQavoinfo));
    // Rows not held are ignored.
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x3FFFF0), 0);
}

TEST_F(LockTest, HeldTellsEachLockWithItsOperation) {
    EXPECT_EQ(SLIBFileLockHeld(0), 0u);
    ASSERT_EQ(ErrSLIBFileLock(0x70 | SLIB_LOCK_EX, 0), 0);
    ASSERT_EQ(ErrSLIBFileLock(0x800 | SLIB_LOCK_SH, 0), 0);
    ASSERT_EQ(ErrSLIBFileLock(0x20 | SLIB_LOCK_SH, 0), 0);  // nested in the exclusive hold
    EXPECT_EQ(SLIBFileLockHeld(0), 0x870u);
    EXPECT_EQ(SLIBFileLockHeld(SLIB_LOCK_EX), 0x70u);
    EXPECT_EQ(SLIBFileLockHeld(SLIB_LOCK_SH), 0x800u);
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x820), 0);
    EXPECT_EQ(SLIBFileLockHeld(0), 0x70u);  // the group lock's first hold remains
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x70), 0);
    EXPECT_EQ(SLIBFileLockHeld(0), 0u);
}

TEST_F(LockTest, SharedHoldIsNeverUpgraded) {
    ASSERT_EQ(ErrSLIBFileLock(0x805, 10), 0);
    EXPECT_TRUE(FreeForOthers(kQavoinfo, false));
    EXPECT_EQ(ErrSLIBFileLock(0x806, 10), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0400u);
    EXPECT_EQ(gSleeps, 0);  // failed at once, no retry
    // The failed request left the count at 1: one unlock releases.
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x800), 0);
    EXPECT_TRUE(FreeForOthers(kQavoinfo));
}

TEST_F(LockTest, FailedUpgradeGivesBackWhatTheRequestTook) {
    ASSERT_EQ(ErrSLIBFileLock(0x45, 0), 0);  // lock_smb shared
    // lock_qavoinfo and lock_gr come first in table order and are taken,
    // then lock_smb refuses the upgrade.
    EXPECT_EQ(ErrSLIBFileLock(0x866, 10), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0400u);
    EXPECT_EQ(gSleeps, 0);
    EXPECT_TRUE(FreeForOthers(kQavoinfo));
    EXPECT_TRUE(FreeForOthers(kGr));
    EXPECT_TRUE(FreeForOthers(kSmb, false));
    EXPECT_FALSE(FreeForOthers(kSmb));
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x40), 0);
    EXPECT_TRUE(FreeForOthers(kSmb));
}

TEST_F(LockTest, AttemptsFollowTheTimeout) {
    FlockHolder other(kQavoinfo, true);
    ASSERT_TRUE(other.held());
    struct Case {
        int timeout;
        int sleeps;  // attempts - 1
    } cases[] = {{-1, 0}, {0, 0}, {1, 20}};
    for (const Case &c : cases) {
        gSleeps = 0;
        SLIBErrSet(0);
        EXPECT_EQ(ErrSLIBFileLock(0x806, c.timeout), -1) << c.timeout;
        EXPECT_EQ(SLIBErrGet(), 0x0400u) << c.timeout;
        EXPECT_EQ(gSleeps, c.sleeps) << c.timeout;
    }
    // A shared request is compatible with another process's shared hold.
    other.Release();
    FlockHolder reader(kQavoinfo, false);
    ASSERT_TRUE(reader.held());
    EXPECT_EQ(ErrSLIBFileLock(0x805, 0), 0);
    EXPECT_EQ(ErrSLIBFileLock(0x806, 0), -1);  // upgrade refused
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x800), 0);
}

TEST_F(LockTest, WaitsUntilTheOtherProcessLetsGo) {
    FlockHolder other(kQavoinfo, true);
    ASSERT_TRUE(other.held());
    gOnSleep = [&] {
        if (gSleeps == 10) other.Release();
    };
    EXPECT_EQ(ErrSLIBFileLock(0x806, 5), 0);
    EXPECT_EQ(gSleeps, 10);
    EXPECT_FALSE(FreeForOthers(kQavoinfo));
}

TEST_F(LockTest, NothingOfTheSetIsHeldWhileWaiting) {
    FlockHolder other(kSmb, true);
    ASSERT_TRUE(other.held());
    int grFree = 0;
    gOnSleep = [&] { grFree += FreeHere(kGr) ? 1 : 0; };
    EXPECT_EQ(ErrSLIBFileLock(0x66, 1), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0400u);
    EXPECT_EQ(gSleeps, 20);
    EXPECT_EQ(grFree, 20);
    EXPECT_TRUE(FreeHere(kGr));
}

TEST_F(LockTest, LocksHeldBeforeAFailedRequestKeepTheirCounts) {
    ASSERT_EQ(ErrSLIBFileLock(0x26, 0), 0);  // lock_gr
    FlockHolder other(kSmb, true);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(ErrSLIBFileLock(0x66, 0), -1);
    EXPECT_FALSE(FreeHere(kGr));
    EXPECT_EQ(SLIBErrSLIBFileUnlock(0x20), 0);  // count back to 1, so this releases
    EXPECT_TRUE(FreeHere(kGr));
}

TEST_F(LockTest, RequestWithoutANonBlockingOperationIsRefused) {
    // LOCK_EX alone (2) would block without a time-out.
    for (SLIBLOCKREQ req : {0x802u, 0x801u, 0x800u, 0x808u}) {
        EXPECT_EQ(ErrSLIBFileLock(req, 0), -1) << std::hex << req;
        EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    }
    EXPECT_TRUE(FreeForOthers(kQavoinfo));
}

// Names of the lock files among a process's open descriptors.
std::vector<std::string> OpenLockFiles(pid_t pid) {
    std::string out;
    qtest::Sh("ls -l /proc/" + std::to_string(pid) + "/fd | grep -o '/tmp/lock/[a-z_]*' | sort",
              &out);
    std::vector<std::string> names;
    size_t pos = 0, nl;
    while ((nl = out.find('\n', pos)) != std::string::npos) {
        names.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return names;
}

TEST_F(LockTest, ChildClosesLockFilesWithoutUnlocking) {
    ASSERT_EQ(ErrSLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrSLIBFileLock(0x26, 0), 0);
    ASSERT_EQ(ErrSLIBFileLock(0x26, 0), 0);
    struct Case {
        bool keepOnly;
        std::vector<std::string> left;
    } cases[] = {{false, {}}, {true, {"/tmp/lock/lock_gr"}}};
    for (const Case &c : cases) {
        int p[2], q[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(pipe(q), 0);
        pid_t pid = fork();
        if (pid == 0) {
            int r = c.keepOnly ? SLIBFileLockKeepOnly(0x20) : SLIBFileLockCloseAll();
            char ready = r == 0 ? 'y' : 'n';
            if (write(p[1], &ready, 1) != 1) _exit(2);
            char go;
            if (read(q[0], &go, 1) != 1) _exit(2);
            _exit(0);
        }
        close(p[1]);
        close(q[0]);
        char ready = 0;
        ASSERT_EQ(read(p[0], &ready, 1), 1);
        EXPECT_EQ(ready, 'y');
        EXPECT_EQ(OpenLockFiles(pid), c.left);
        EXPECT_EQ(write(q[1], "g", 1), 1);
        close(p[0]);
        close(q[1]);
        waitpid(pid, nullptr, 0);
        // The parent's locks stay in force.
        EXPECT_FALSE(FreeForOthers(kQavoinfo));
        EXPECT_FALSE(FreeForOthers(kGr));
    }
}

// A holder killed while programs it started still run leaves no lock behind:
// neither a daemon started through the shell nor a program started by a
// plain fork and exec inherits a lock file.
TEST_F(LockTest, NoLockOutlivesAKilledHolder) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t holder = fork();
    if (holder == 0) {
        setpgid(0, 0);
        close(p[0]);
        if (ErrSLIBFileLock(0x806, 0) != 0 || ErrSLIBFileLock(0x20006, 0) != 0) _exit(1);
        SLIBSysSystem("sleep 1000 </dev/null >/dev/null 2>&1 &");
        if (fork() == 0) {
            execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr));
            _exit(127);
        }
        SLIBProcExecBackground("/bin/sleep", "1000", nullptr, nullptr, nullptr);
        if (write(p[1], "y", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(p[1]);
    char ready = 0;
    ASSERT_EQ(read(p[0], &ready, 1), 1);
    close(p[0]);
    ASSERT_FALSE(FreeForOthers(kQavoinfo));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // A child forked by hand holds the descriptions until its exec closes
    // them; on a loaded machine that can come a moment after the holder died.
    auto eventuallyFree = [](const char *path) {
        for (int i = 0; i < 100; ++i) {
            if (FreeForOthers(path)) return true;
            usleep(20000);
        }
        return false;
    };
    EXPECT_TRUE(eventuallyFree(kQavoinfo));
    EXPECT_TRUE(eventuallyFree("/tmp/lock/lock_usbidmap"));
    kill(-holder, SIGKILL);
}

}  // namespace
