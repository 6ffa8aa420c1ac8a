// Named file locks. Every shared resource has one empty lock file under
// /tmp/lock/; a request takes flock locks on a set of them, always in table
// order, and nests within the process through hold counts.
#include "slib_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_rewrite.h"

namespace {

constexpr const char kLockDir[] = "/tmp/lock";
constexpr size_t kLockRows = 20;

// The process's lock table; the row order is the order in which a request
// that names several resources takes them. A row with mask 0 ends it.
SLIBFILELOCK gLocks[kLockRows + 1] = {
    {nullptr, "/tmp/lock/lock_qavoinfo", SLIB_LOCK_QAVOINFO, 0, 0},
    {nullptr, "/tmp/lock/lock_pw", SLIB_LOCK_PW, 0, 0},
    {nullptr, "/tmp/lock/lock_gr", SLIB_LOCK_GR, 0, 0},
    {nullptr, "/tmp/lock/lock_rc", SLIB_LOCK_RC, 0, 0},
    {nullptr, "/tmp/lock/lock_host", SLIB_LOCK_HOST, 0, 0},
    {nullptr, "/tmp/lock/lock_smb", SLIB_LOCK_SMB, 0, 0},
    {nullptr, "/tmp/lock/lock_exports", SLIB_LOCK_EXPORTS, 0, 0},
    {nullptr, "/tmp/lock/lock_nw", SLIB_LOCK_NW, 0, 0},
    {nullptr, "/tmp/lock/lock_apple", SLIB_LOCK_APPLE, 0, 0},
    {nullptr, "/tmp/lock/lock_snmp", SLIB_LOCK_SNMP, 0, 0},
    {nullptr, "/tmp/lock/lock_win", SLIB_LOCK_WIN, 0, 0},
    {nullptr, "/tmp/lock/lock_tapebkp", SLIB_LOCK_TAPEBKP, 0, 0},
    {nullptr, "/tmp/lock/lock_connect", SLIB_LOCK_CONNECT, 0, 0},
    {nullptr, "/tmp/lock/lock_usbidmap", SLIB_LOCK_USBIDMAP, 0, 0},
    {nullptr, "/tmp/lock/lock_duseruid", SLIB_LOCK_DUSERUID, 0, 0},
    {nullptr, "/tmp/lock/lock_dusergid", SLIB_LOCK_DUSERGID, 0, 0},
    {nullptr, "/tmp/lock/lock_fstab", SLIB_LOCK_FSTAB, 0, 0},
    {nullptr, "/tmp/lock/lock_hotswap", SLIB_LOCK_HOTSWAP, 0, 0},
    {nullptr, "/tmp/lock/lock_netbkp", SLIB_LOCK_NETBKP, 0, 0},
    {nullptr, "/tmp/lock/lock_update", SLIB_LOCK_UPDATE, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

// The lock folder lies in /tmp, where everyone may make things: it is used
// only as a real folder (no link) of root or this process's user that
// nobody else may write to. In a folder another user made first, a FIFO at
// a lock file's name would hold every request for good.
bool IsOwnDir(const struct stat &st) {
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsOwnDir(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && IsOwnDir(st);
}

// Only root may take a lock: a lock file is root's own regular file that
// nobody else may open, or any account could flock it and hold root's
// requests (the services' stop and start, the update's migration) for as
// long as it likes.
constexpr mode_t kLockFileMode = 0600;

// Root's own lock file. Other root programs make a missing lock file by
// opening it for writing (0644 under the usual umask) and lock it as they
// find it: such a file, root's regular file with one name, is the lock they
// hold, so it is kept (its inode stays, and so does every hold on it) and
// only its mode is narrowed to 0600 in place. Anything else at the name (a
// link, a FIFO, another account's file, a second name of some other file)
// is no lock of root's and is replaced, never used.
int OpenLockFile(const char *path) {
    for (int round = 0; round < 8; ++round) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                st.st_nlink == 1) {
                const int fl = fcntl(fd, F_GETFL);
                if ((st.st_mode & 07777 & ~kLockFileMode) != 0 && fchmod(fd, kLockFileMode) != 0) {
                    const int err = errno;
                    close(fd);
                    errno = err;
                    return -1;
                }
                if (fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) return fd;
                const int err = errno;
                close(fd);
                errno = err;
                return -1;
            }
            close(fd);
        } else if (errno == ENOENT) {
            fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
            if (fd >= 0) {
                // The umask may have taken bits; the mode is what was asked.
                if (fchmod(fd, kLockFileMode) == 0) return fd;
                const int err = errno;
                close(fd);
                unlink(path);
                errno = err;
                return -1;
            }
            if (errno != EEXIST) return -1;
            continue;
        } else if (errno != ELOOP && errno != ENXIO && errno != EACCES && errno != EPERM &&
                   errno != ETXTBSY && errno != EOPNOTSUPP) {
            return -1;
        }
        // Not root's lock file: replaced by a fresh one (root may remove it
        // even from a sticky folder).
        struct stat st;
        if (lstat(path, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) continue;
        if (unlink(path) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

// The holders of a lock file of another account by the kernel's table of
// locks (/proc/locks): each process that holds or waits for a flock on it
// and is not of this process's account, by its id and its account. Empty
// when there is none or the table cannot be read.
std::string ForeignHolders(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return {};
    FILE *fp = fopen("/proc/locks", "re");
    if (!fp) return {};
    std::string out;
    char line[256];
    while (fgets(line, sizeof line, fp)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter has
        // "->" before its kind.
        const char *at = strchr(line, ':');
        if (!at) continue;
        ++at;
        while (*at == ' ')
            ++at;
        if (strncmp(at, "->", 2) == 0) at += 2;
        char kind[16], how[16], mode[16];
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        long pid = 0;
        if (sscanf(at, "%15s %15s %15s %ld %x:%x:%llu", kind, how, mode, &pid, &major, &minor,
                   &ino) != 7 ||
            strcmp(kind, "FLOCK") != 0 || ino != static_cast<unsigned long long>(st.st_ino) ||
            makedev(major, minor) != st.st_dev || pid <= 0)
            continue;
        char status[64];
        snprintf(status, sizeof status, "/proc/%ld/status", pid);
        long uid = -1;
        if (FILE *ps = fopen(status, "re")) {
            char l[256];
            while (fgets(l, sizeof l, ps))
                if (sscanf(l, "Uid: %ld", &uid) == 1) break;
            fclose(ps);
        }
        // A process that has gone meanwhile tells nothing.
        if (uid < 0 || uid == static_cast<long>(geteuid())) continue;
        char who[96];
        snprintf(who, sizeof who, "%suid %ld (pid %ld, %s)", out.empty() ? "" : ", ", uid, pid,
                 mode);
        out += who;
    }
    fclose(fp);
    return out;
}

// A lock that could not be had in time because another account holds it:
// no account but root should ever hold one, and the system log says which
// did. The lock is not taken around it.
void LogForeignHolders(SLIBLOCKREQ request) {
    for (const SLIBFILELOCK *row = gLocks; row->mask != 0; ++row) {
        if ((request & row->mask) == 0 || row->fp != nullptr) continue;
        const std::string holders = ForeignHolders(row->path);
        if (holders.empty()) continue;
        SLIBLog(LOG_ERR, "%s(%d): lock %s is busy: held by another account, %s", __func__, __LINE__,
                row->path, holders.c_str());
    }
}

bool IsLockFile(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           st.st_nlink == 1 && (st.st_mode & 07777 & ~kLockFileMode) == 0;
}

// Opens a row's lock file and flocks it with op: the descriptor, or -1 when
// the lock is busy or no lock file can be had. The lock counts only on the
// file that still stands at the name once it is held: another process may
// have replaced what this one opened just before.
int OpenAndLock(const char *path, int op) {
    for (int round = 0; round < 4; ++round) {
        const int fd = OpenLockFile(path);
        if (fd < 0) return -1;
        if (flock(fd, op) != 0) {
            close(fd);
            return -1;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
    return -1;
}

// Closes a row's file and marks it free. With unlock the lock is released
// first. Returns false when the unlock or the close failed.
bool CloseRow(SLIBFILELOCK &row, bool unlock) {
    bool ok = true;
    if (row.fp != nullptr) {
        if (unlock && flock(fileno(row.fp), LOCK_UN) != 0) {
            SLIBErrSet(ERR_UNLOCK_FAILED);
            ok = false;
        }
        if (fclose(row.fp) != 0) ok = false;
    }
    row.fp = nullptr;
    row.refcount = 0;
    row.op = 0;
    return ok;
}

enum class Attempt { kHeld, kBusy, kUpgrade };

// One pass over the table. What the pass obtained is given back when it
// does not obtain everything, so nothing of the request stays held.
Attempt TryOnce(SLIBLOCKREQ request, int op) {
    struct Touched {
        SLIBFILELOCK *row;
        bool taken;  // locked by this pass (else only its count went up)
    };
    std::array<Touched, kLockRows> touched{};
    size_t n = 0;
    auto rollback = [&] {
        while (n > 0) {
            Touched &t = touched[--n];
            if (t.taken) {
                CloseRow(*t.row, true);
            } else {
                --t.row->refcount;
            }
        }
    };

    for (SLIBFILELOCK *row = gLocks; row->mask != 0; ++row) {
        if ((request & row->mask) == 0) continue;
        if (row->fp != nullptr) {
            // A shared hold is never upgraded: the caller must release it first.
            if (row->op == SLIB_LOCK_SH && op == SLIB_LOCK_EX) {
                rollback();
                return Attempt::kUpgrade;
            }
            ++row->refcount;
            touched[n++] = {row, false};
            continue;
        }
        // Close-on-exec: a program started by any means never inherits the
        // lock, so it cannot keep it after this process has gone.
        int fd = OpenAndLock(row->path, op);
        if (fd < 0) {
            rollback();
            return Attempt::kBusy;
        }
        FILE *fp = fdopen(fd, "r");
        if (fp == nullptr) {
            close(fd);
            rollback();
            return Attempt::kBusy;
        }
        row->fp = fp;
        row->refcount = 1;
        row->op = op;
        touched[n++] = {row, true};
    }
    return Attempt::kHeld;
}

// Tells, in the system log, why no lock can be taken: the folder that is
// not root's alone, or why it cannot be made.
void LogLockDir(int err) {
    struct stat st;
    if (lstat(kLockDir, &st) != 0 || IsOwnDir(st)) {
        SLIBLog(LOG_ERR, "%s(%d): cannot make the lock folder [%s], errno = %d", __func__, __LINE__,
                kLockDir, err);
        return;
    }
    const char *kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : S_ISREG(st.st_mode)  ? "a file"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    SLIBLog(LOG_ERR,
            "%s(%d): the lock folder %s is not a folder only root may write (%s of uid %u, "
            "mode %04o): no lock can be taken; remove it (rm -rf %s)",
            __func__, __LINE__, kLockDir, kind, static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_mode & 07777), kLockDir);
}

// Makes sure /tmp/lock is root's own folder, making it when it is missing;
// made tells whether this call made it. 0, or -1 (0x0C00).
int LockDirReady(bool &made) {
    made = false;
    if (IsOwnDir(kLockDir)) return 0;
    // Another process may create it at the same moment. What another
    // account made there first is not taken over: it stays until a person
    // removes it, and no lock can be had until then.
    if (mkdir(kLockDir, 0700) != 0) {
        if (errno != EEXIST || !IsOwnDir(kLockDir)) {
            LogLockDir(errno);
            SLIBErrSet(ERR_CREATE_FAILED);
            return -1;
        }
        return 0;
    }
    if (chmod(kLockDir, 0755) != 0) {
        LogLockDir(errno);
        SLIBErrSet(ERR_CREATE_FAILED);
        return -1;
    }
    made = true;
    return 0;
}

// Makes every row's lock file that is not root's own as it must be.
int MakeLockFiles() {
    for (const SLIBFILELOCK *row = gLocks; row->mask != 0; ++row) {
        if (IsLockFile(row->path)) continue;
        const int fd = OpenLockFile(row->path);
        if (fd < 0) {
            SLIBLog(LOG_ERR, "%s(%d): cannot make the lock file [%s], errno = %d", __func__,
                    __LINE__, row->path, errno);
            SLIBErrSet(ERR_OPEN_FAILED);
            return -1;
        }
        close(fd);
    }
    return 0;
}

// Whether this process has made sure of every lock file once.
bool gLockFilesMade = false;

}  // namespace

extern "C" int SLIBFileLockInit(void) {
    bool made;
    if (LockDirReady(made) != 0 || MakeLockFiles() != 0) return -1;
    gLockFilesMade = true;
    return 0;
}

extern "C" int ErrSLIBFileLock(SLIBLOCKREQ request, int timeout) {
    // The folder is checked on every request. Each lock file the request
    // takes is opened only as root's own and replaced otherwise (see
    // OpenAndLock), so the others are made only by a process's first
    // request and by the one that made the folder, not checked again on
    // every request.
    bool made;
    if (LockDirReady(made) != 0) return -1;
    if (made || !gLockFilesMade) {
        if (MakeLockFiles() != 0) return -1;
        gLockFilesMade = true;
    }
    const int op = static_cast<int>(request & SLIB_LOCK_OPMASK);
    if (timeout < 0) {
        SLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    // Only the non-blocking operations keep the time-out; a blocking one
    // could wait for ever.
    if (op != SLIB_LOCK_SH && op != SLIB_LOCK_EX) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // In hundredths of a second; one attempt every 50 ms: 20 x T + 1 attempts.
    const long long limit = static_cast<long long>(timeout) * 100;
    long long elapsed = 0;
    const uint32_t before = SLIBFileLockHeld(0);
    const uint32_t asked = request & ~static_cast<uint32_t>(SLIB_LOCK_OPMASK);
    if (op == SLIB_LOCK_SH && slib::PendingCommits(asked & ~before)) {
        // A change a kill interrupted under a lock asked for: readers must
        // not see it half done, and a shared hold would let other readers
        // in while it is put right. When nobody holds the locks, they are
        // taken exclusively for a moment and the change is finished or
        // undone; otherwise the holder (a writer, or a reader that came
        // first) has seen to it or does so.
        const uint32_t fresh = asked & ~before;
        if (TryOnce(fresh, SLIB_LOCK_EX) == Attempt::kHeld) {
            slib::RecoverCommits(
                fresh, {&ErrSLIBFileLock, &SLIBErrSLIBFileUnlock, SLIBFileLockHeld(SLIB_LOCK_EX)});
            SLIBErrSLIBFileUnlock(fresh);
        }
    }
    for (;;) {
        Attempt r = TryOnce(request, op);
        if (r == Attempt::kHeld) {
            // A change over several files that a kill interrupted under
            // these locks is put right before the caller reads or writes.
            const uint32_t names = request & ~static_cast<uint32_t>(SLIB_LOCK_OPMASK);
            if (slib::RecoverCommits(names & ~before, {&ErrSLIBFileLock, &SLIBErrSLIBFileUnlock,
                                                       SLIBFileLockHeld(0)}) ||
                op != SLIB_LOCK_EX)
                return 0;
            // One that must wait for another process's locks is not
            // written over: a writer gives its locks back and tries again.
            SLIBErrSLIBFileUnlock(names);
        }
        if (r == Attempt::kUpgrade) break;
        // A lock file that cannot be had (a folder at its name, say) fails
        // the request at once, as the first request's check would.
        if (r == Attempt::kBusy && MakeLockFiles() != 0) return -1;
        if (elapsed + 5 > limit) {
            if (r == Attempt::kBusy) LogForeignHolders(request);
            break;
        }
        usleep(50000);
        elapsed += 5;
    }
    SLIBErrSet(ERR_LOCK_FAILED);
    return -1;
}

extern "C" uint32_t SLIBFileLockHeld(int op) {
    uint32_t mask = 0;
    for (const SLIBFILELOCK *row = gLocks; row->mask != 0; ++row)
        if (row->fp != nullptr && (op == 0 || row->op == op)) mask |= row->mask;
    return mask;
}

extern "C" int SLIBErrSLIBFileUnlock(uint32_t mask) {
    int ret = 0;
    for (SLIBFILELOCK *row = gLocks; row->mask != 0; ++row) {
        if ((mask & row->mask) == 0 || row->fp == nullptr) continue;
        if (row->refcount >= 2) {
            --row->refcount;
            continue;
        }
        if (!CloseRow(*row, true)) ret = -1;
    }
    return ret;
}

extern "C" int SLIBFileLockCloseAll(void) {
    int ret = 0;
    for (SLIBFILELOCK *row = gLocks; row->mask != 0; ++row) {
        if (!CloseRow(*row, false)) ret = -1;
    }
    return ret;
}

extern "C" int SLIBFileLockKeepOnly(uint32_t mask) {
    int ret = 0;
    for (SLIBFILELOCK *row = gLocks; row->mask != 0; ++row) {
        if (row->fp != nullptr && (mask & row->mask) != 0) {
            row->refcount = 1;
        } else if (!CloseRow(*row, false)) {
            ret = -1;
        }
    }
    return ret;
}
