// The journal of a change over several files: written before the first of
// its renames and removed after the last, so that a change a kill or a power
// cut interrupted is found and finished or undone whole.
#include "slib_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "slib_errcode.h"
#include "slib_fsbase.h"
#include "slib_lock.h"
#include "slib_util.h"

namespace slib {

const char kCommitJournalDir[] = "/etc/commits";

const FileLockRow kFileLocks[] = {
    {"/etc/qavoinfo.conf", SLIB_LOCK_QAVOINFO},
    {"/etc/crontab", SLIB_LOCK_QAVOINFO},
    {"/etc/TZ", SLIB_LOCK_QAVOINFO},
    {"/etc/localtime", SLIB_LOCK_QAVOINFO},
    {"/usr/qavo/etc/php.ini", SLIB_LOCK_QAVOINFO},
    {"/etc/qavolog.conf", SLIB_LOCK_QAVOINFO},
    {"/etc/hosts", SLIB_LOCK_HOST},
    {"/etc/resolv.conf", SLIB_LOCK_HOST},
    {"/etc/sysconfig/network", SLIB_LOCK_HOST},
    {"/etc/sysconfig/network-scripts/ifcfg-eth0", SLIB_LOCK_HOST},
    {"/etc/sysconfig/network-scripts/ifcfg-eth1", SLIB_LOCK_HOST},
    {"/etc/rsyncd.conf", SLIB_LOCK_NETBKP},
    {"/etc/rsyncd.secrets", SLIB_LOCK_NETBKP},
    {"/etc/qavonetbkp.conf", SLIB_LOCK_NETBKP},
    {"/etc/fstab", SLIB_LOCK_FSTAB},
    {"/tmp/usbtab", SLIB_LOCK_USBIDMAP},
    {"/tmp/usbguidtab", SLIB_LOCK_USBIDMAP},
    {"/tmp/satatab", SLIB_LOCK_USBIDMAP},
    {"/usr/qavo/etc/usb.info", SLIB_LOCK_USBIDMAP},
    {"/usr/qavo/etc/usbno_guid.map", SLIB_LOCK_USBIDMAP},
    {"/etc/passwd", SLIB_LOCK_PW},
    {"/etc/shadow", SLIB_LOCK_PW},
    {"/usr/qavo/etc/private/smbpasswd", SLIB_LOCK_PW},
    {"/etc/mail", SLIB_LOCK_PW},
    {"/usr/qavo/etc/.htpasswd", SLIB_LOCK_PW},
    {"/etc/group", SLIB_LOCK_GR},
    {"/etc/group_desc", SLIB_LOCK_GR},
    {"/usr/qavo/etc/smb.conf", SLIB_LOCK_SMB},
    {"/usr/qavo/etc/afpd.conf", SLIB_LOCK_APPLE},
    {"/usr/qavo/etc/share_right.map", SLIB_LOCK_SMB},
    {"/etc/ppp/pap-secrets", SLIB_LOCK_HOST},
    {"/etc/ppp/pppoe.conf", SLIB_LOCK_HOST},
    {"/usr/qavo/etc/smb.conf.rename", SLIB_LOCK_SMB},
};
const size_t kFileLockCount = sizeof kFileLocks / sizeof kFileLocks[0];

const char *const kSoleFiles[] = {
    "/etc/curUID.conf",
    "/etc/krb5.conf",
    "/etc/nsswitch.conf",
    "/etc/sysconfig/clock",
    "/etc.defaults/qavoinfo.conf",
    "/usr/qavo/etc/smb.ads",
    "/usr/qavo/etc/private/workgroup",
    "/usr/qavo/etc/private/domacc.dat",
    "/usr/qavo/etc/private/domain_user",
    "/usr/qavo/etc/private/domain_group",
    "/usr/qavo/etc/private/domain_group_member",
    "/usr/qavo/etc/private/winjoin.pending",
    "/tmp/update.message",
    "/var/log/winlock.state",
};
const size_t kSoleFileCount = sizeof kSoleFiles / sizeof kSoleFiles[0];

bool IsSoleFile(std::string_view path) {
    for (const char *file : kSoleFiles)
        if (path == file) return true;
    return false;
}

uint32_t FileLockOf(std::string_view path) {
    for (const FileLockRow &row : kFileLocks)
        if (path == row.path) return row.lock;
    return 0;
}

std::string KeptPath(const std::string &path) {
    return path + ".prev.tmp";
}

void SyncDir(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

namespace {

std::string AbsolutePath(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + '/' + path;
}

// The journal's text: a first line, one line of numbers per step followed
// by the two paths (their lengths given, so any byte may stand in them),
// and a last line that tells a whole journal from a cut one.
const char kJournalHead[] = "rewrite-journal 1\n";
const char kPutBackHead[] = "putback-journal 1\n";
const char kPutBackSuffix[] = ".back";
const char kJournalTail[] = "end\n";

std::string JournalText(const std::vector<CommitStep> &steps, CommitJournal::Kind kind) {
    std::string text = kind == CommitJournal::kPutBack ? kPutBackHead : kJournalHead;
    for (const CommitStep &s : steps) {
        const std::string tmp = AbsolutePath(s.tmp), path = AbsolutePath(s.path);
        text += std::to_string(static_cast<unsigned long long>(s.dev)) + ' ' +
                std::to_string(static_cast<unsigned long long>(s.ino)) + ' ' +
                (s.hadOld ? "1 " : "0 ") + std::to_string(tmp.size()) + ' ' +
                std::to_string(path.size()) + '\n' + tmp + path + '\n';
    }
    return text + kJournalTail;
}

bool ParseJournal(const std::string &text, std::vector<CommitStep> &steps,
                  CommitJournal::Kind &kind) {
    static_assert(sizeof kJournalHead == sizeof kPutBackHead);
    const size_t head = sizeof kJournalHead - 1, tail = sizeof kJournalTail - 1;
    if (text.size() < head + tail || text.compare(text.size() - tail, tail, kJournalTail) != 0)
        return false;
    if (text.compare(0, head, kJournalHead) == 0)
        kind = CommitJournal::kChange;
    else if (text.compare(0, head, kPutBackHead) == 0)
        kind = CommitJournal::kPutBack;
    else
        return false;
    size_t at = head;
    const size_t stop = text.size() - tail;
    while (at < stop) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos || nl >= stop) return false;
        unsigned long long dev, ino, tmpLen, pathLen;
        int old, used = 0;
        const std::string line = text.substr(at, nl - at);
        if (sscanf(line.c_str(), "%llu %llu %d %llu %llu%n", &dev, &ino, &old, &tmpLen, &pathLen,
                   &used) != 5 ||
            static_cast<size_t>(used) != line.size() || (old != 0 && old != 1))
            return false;
        at = nl + 1;
        if (tmpLen == 0 || pathLen == 0 || tmpLen > stop - at || pathLen > stop - at - tmpLen ||
            at + tmpLen + pathLen >= stop || text[at + tmpLen + pathLen] != '\n')
            return false;
        steps.push_back({text.substr(at, tmpLen), text.substr(at + tmpLen, pathLen),
                         static_cast<dev_t>(dev), static_cast<ino_t>(ino), old == 1});
        at += tmpLen + pathLen + 1;
    }
    return !steps.empty();
}

bool SameFile(const std::string &path, dev_t dev, ino_t ino) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Nobody but the owner (root, or this process's user) may have made or
// changed what is trusted here: the folder is a real folder (no link)
// nobody else may write to, and a journal a regular file of one name
// nobody else may write to.
bool IsOwn(const struct stat &st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsOwnJournalDir() {
    struct stat st;
    return lstat(kCommitJournalDir, &st) == 0 && S_ISDIR(st.st_mode) && IsOwn(st);
}

bool MakeJournalDir() {
    if (mkdir(kCommitJournalDir, 0700) != 0 && errno != EEXIST) return false;
    if (!IsOwnJournalDir()) {
        SLIBLog(LOG_ERR, "%s(%d): %s is not a folder of its own", __FILE__, __LINE__,
                kCommitJournalDir);
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// A journal names only what its writers change: each copy beside its file,
// named after it ("<file>.tmp..."), and a file that several writers change
// only under that file's lock, which the journal's writer held.
bool StepsAreOwn(const std::vector<CommitStep> &steps, uint32_t mask) {
    for (const CommitStep &s : steps) {
        if (s.path.empty() || s.path[0] != '/' || s.path.back() == '/' ||
            s.tmp.compare(0, s.path.size(), s.path) != 0 ||
            s.tmp.compare(s.path.size(), 4, ".tmp") != 0 ||
            s.tmp.find('/', s.path.size()) != std::string::npos ||
            s.path.find("/../") != std::string::npos || s.path.find("/./") != std::string::npos)
            return false;
        if ((FileLockOf(s.path) & ~mask) != 0) return false;
    }
    return true;
}

// Finishes the change of a journal when every copy went in (each file is
// its copy, or a file another writer put in place after it) or, from the
// first that did not, is still waiting whole at its name; otherwise (or
// when a rename fails) puts every file that is its copy back to its
// previous version. True when the files are one whole state again.
bool Repair(const std::vector<CommitStep> &steps) {
    std::vector<char> done(steps.size()), waiting(steps.size());
    // The copies go in in the journal's order, each file's previous version
    // kept (linked) just before its rename and removed only once every
    // rename happened. So up to the last step that is its copy, or whose
    // file is no longer the version kept for it, every copy went in; and
    // all of them did once a kept version of a file that is its copy is
    // gone.
    size_t renamed = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const CommitStep &s = steps[i];
        done[i] = SameFile(s.path, s.dev, s.ino);
        waiting[i] = !done[i] && SameFile(s.tmp, s.dev, s.ino);
        struct stat old, now;
        const bool kept = lstat(KeptPath(s.path).c_str(), &old) == 0;
        const bool replaced = !done[i] && !waiting[i] && s.hadOld && kept &&
                              lstat(s.path.c_str(), &now) == 0 &&
                              (now.st_dev != old.st_dev || now.st_ino != old.st_ino);
        if (done[i] && s.hadOld && !kept) renamed = steps.size();
        if ((done[i] || replaced) && renamed < i + 1) renamed = i + 1;
    }
    bool forward = true;
    for (size_t i = renamed; i < steps.size(); ++i)
        if (!done[i] && !waiting[i]) forward = false;
    for (size_t i = 0; forward && i < steps.size(); ++i) {
        if (!waiting[i]) continue;
        const CommitStep &s = steps[i];
        // The previous version is kept first, as the writer would have: a
        // later step that fails undoes this one too.
        const std::string old = KeptPath(s.path);
        if (s.hadOld && ((unlink(old.c_str()) != 0 && errno != ENOENT) ||
                         link(s.path.c_str(), old.c_str()) != 0)) {
            forward = false;
        } else if (SLIBSysRename(s.tmp.c_str(), s.path.c_str()) != 0) {
            forward = false;
        } else {
            done[i] = 1;
            waiting[i] = 0;
        }
    }
    bool ok = true;
    for (size_t i = steps.size(); i-- > 0;) {
        const CommitStep &s = steps[i];
        const std::string old = KeptPath(s.path);
        if (!forward && done[i]) {
            if (!s.hadOld) {
                if (unlink(s.path.c_str()) != 0 && errno != ENOENT) ok = false;
            } else if (SLIBSysRename(old.c_str(), s.path.c_str()) != 0) {
                ok = false;
            }
        }
        if (waiting[i] && SameFile(s.tmp, s.dev, s.ino)) unlink(s.tmp.c_str());
        SyncDir(s.path);
    }
    if (ok)
        for (const CommitStep &s : steps)
            unlink(KeptPath(s.path).c_str());
    SLIBLog(ok ? LOG_INFO : LOG_ERR, "%s(%d): interrupted change of %zu files %s", __FILE__,
            __LINE__, steps.size(), ok ? (forward ? "finished" : "undone") : "could not be undone");
    return ok;
}

// Puts every file of a put-back journal back to its saved version: each
// copy renamed over whatever stands at the name (a step already done is
// its copy), each file that did not exist removed. True when every file is
// back; a copy that is neither at its name nor in the file's place is gone
// for good (logged), and nothing is left to do for it.
bool PutBack(const std::vector<CommitStep> &steps) {
    bool ok = true;
    for (const CommitStep &s : steps) {
        if (!s.hadOld) {
            if (unlink(s.path.c_str()) != 0 && errno != ENOENT) {
                SLIBLog(LOG_ERR, "%s(%d): cannot remove %s, errno = %d", __FILE__, __LINE__,
                        s.path.c_str(), errno);
                ok = false;
            }
        } else if (SameFile(s.path, s.dev, s.ino)) {
            continue;
        } else if (SameFile(s.tmp, s.dev, s.ino)) {
            if (SLIBSysRename(s.tmp.c_str(), s.path.c_str()) != 0) {
                SLIBLog(LOG_ERR, "%s(%d): cannot put %s back, errno = %d", __FILE__, __LINE__,
                        s.path.c_str(), errno);
                ok = false;
            }
        } else {
            SLIBLog(LOG_ERR, "%s(%d): the saved version of %s is gone; the file is left as it is",
                    __FILE__, __LINE__, s.path.c_str());
        }
        SyncDir(s.path);
    }
    SLIBLog(ok ? LOG_INFO : LOG_ERR, "%s(%d): put-back of %zu files %s", __FILE__, __LINE__,
            steps.size(), ok ? "finished" : "not finished");
    return ok;
}

// Reads a whole journal through its descriptor: 1 read, 0 damaged, -1 a
// read that failed.
int ReadJournal(int fd, std::string &text) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 1;
        if (text.size() > (1u << 20)) return 0;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Repairs the change of one journal whose writer is gone. mask: the locks
// the writer held. False when the change is left as it is because another
// process holds one of those locks.
bool RecoverJournal(const std::string &path, uint32_t mask, const CommitLocks &locks) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return true;
    // Held: its writer still runs, another process repairs it now, or a
    // taker of one of its locks looks at it for a moment. None of these
    // means the change is settled: the caller tries again (or gives up)
    // within its time-out.
    if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !SameFile(path, st.st_dev, st.st_ino))
        return true;
    if (!IsOwn(st) || st.st_nlink != 1) {
        SLIBLog(LOG_ERR, "%s(%d): change journal %s is not the library's; left alone", __FILE__,
                __LINE__, path.c_str());
        return true;
    }
    // The writer's other locks, when nobody holds them: no writer of those
    // files may run while they are put right.
    const uint32_t missing = mask & ~locks.held;
    if (missing && (!locks.lock || locks.lock(missing | SLIB_LOCK_EX, 0) != 0)) return false;
    std::string text;
    std::vector<CommitStep> steps;
    CommitJournal::Kind kind = CommitJournal::kChange;
    const int r = ReadJournal(fd.fd, text);
    if (r > 0 && ParseJournal(text, steps, kind) && StepsAreOwn(steps, mask)) {
        if (kind == CommitJournal::kPutBack ? PutBack(steps) : Repair(steps)) {
            unlink(path.c_str());
            SyncDir(path);
        }
    } else if (r >= 0) {
        // A journal reaches its name only whole and synced, and names only
        // its writer's files: any other was damaged, and nothing it names
        // can be trusted.
        SLIBLog(LOG_ERR, "%s(%d): damaged change journal %s removed", __FILE__, __LINE__,
                path.c_str());
        unlink(path.c_str());
    }
    if (missing) locks.unlock(missing);
    return true;
}

}  // namespace

bool CommitJournal::Begin(const std::vector<CommitStep> &steps, uint32_t locks, Kind kind) {
    std::string text;
    try {
        text = JournalText(steps, kind);
        char name[64];
        snprintf(name, sizeof name, "/%x.%ld%s", locks, static_cast<long>(getpid()),
                 kind == kPutBack ? kPutBackSuffix : "");
        path_ = std::string(kCommitJournalDir) + name;
        steps_ = kind == kPutBack ? steps : std::vector<CommitStep>{};
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    if (!MakeJournalDir()) return false;
    // A journal of a change that nobody finished under these very locks
    // and this process id: finished or undone first, never written over.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0) {
        // Its writer held the locks this one holds.
        RecoverJournal(path_, locks, CommitLocks{nullptr, nullptr, ~0u});
        if (lstat(path_.c_str(), &st) == 0) {
            errno = EEXIST;
            return false;
        }
    }
    // Written under a name of its own and renamed into place whole, so a
    // journal at its final name is always complete.
    const std::string fresh = path_ + ".new";
    unlink(fresh.c_str());
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = flock(fd, LOCK_EX) == 0;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            ok = false;
        } else {
            at += static_cast<size_t>(n);
        }
    }
    ok = ok && fsync(fd) == 0 && rename(fresh.c_str(), path_.c_str()) == 0;
    if (!ok) {
        const int saved = errno;
        close(fd);
        unlink(fresh.c_str());
        errno = saved;
        return false;
    }
    SyncDir(path_);
    fd_ = fd;
    return true;
}

bool CommitJournal::FinishPutBack() {
    if (fd_ < 0) return true;
    if (!PutBack(steps_)) return false;
    End();
    return true;
}

void CommitJournal::End() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    SyncDir(path_);
    close(fd_);
    fd_ = -1;
}

namespace {

// Reads a journal's name, "<locks in hex>.<pid>" and what follows (a
// put-back's ".back", ".new" while it is written): false for any other name.
bool JournalName(const char *name, uint32_t *mask, long *pid, const char **rest) {
    char *end = nullptr;
    const unsigned long locks = strtoul(name, &end, 16);
    if (end == name || *end != '.' || locks > UINT32_MAX) return false;
    const char *pidText = end + 1;
    const long writer = strtol(pidText, &end, 10);
    if (end == pidText || writer <= 0) return false;
    *mask = static_cast<uint32_t>(locks);
    *pid = writer;
    *rest = end;
    return true;
}

}  // namespace

bool PendingCommits(uint32_t names) {
    if (names == 0) return false;
    DIR *dir = opendir(kCommitJournalDir);
    if (!dir) return false;
    bool pending = false;
    while (const struct dirent *e = readdir(dir)) {
        uint32_t mask = 0;
        long pid = 0;
        const char *rest = nullptr;
        if (!JournalName(e->d_name, &mask, &pid, &rest) || *rest != '\0') continue;
        if (mask == 0 || (mask & names) != 0) {
            pending = true;
            break;
        }
    }
    closedir(dir);
    return pending;
}

bool RecoverCommits(uint32_t taken, const CommitLocks &locks) {
    static bool busy = false;
    if (busy || taken == 0) return true;
    const int dirFd = open(kCommitJournalDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return true;
    struct stat st;
    if (fstat(dirFd, &st) != 0 || !IsOwn(st)) {
        // Not the library's: nothing in it is acted on, and no change is
        // journalled there (CommitJournal::Begin refuses it).
        SLIBLog(LOG_ERR, "%s(%d): %s is not a folder of its own; its journals are ignored",
                __FILE__, __LINE__, kCommitJournalDir);
        close(dirFd);
        return true;
    }
    DIR *dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return true;
    }
    busy = true;
    bool settled = true;
    const SLIBERRCODE code = SLIBErrGet();
    const int savedErrno = errno;
    try {
        std::vector<std::pair<std::string, uint32_t>> journals, backs;
        while (const struct dirent *e = readdir(dir)) {
            // "<locks in hex>.<pid>" (a put-back's with ".back"), or with
            // ".new" while it is written.
            uint32_t mask = 0;
            long pid = 0;
            const char *end = nullptr;
            if (!JournalName(e->d_name, &mask, &pid, &end)) continue;
            const std::string path = std::string(kCommitJournalDir) + '/' + e->d_name;
            const bool putBack = strncmp(end, kPutBackSuffix, sizeof kPutBackSuffix - 1) == 0;
            if (putBack) end += sizeof kPutBackSuffix - 1;
            if (strcmp(end, ".new") == 0) {
                // A journal never finished: its writer renamed nothing.
                if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlink(path.c_str());
                continue;
            }
            if (*end != '\0') continue;
            if (mask != 0 && (mask & taken) == 0) continue;
            (putBack ? backs : journals).emplace_back(path, mask);
        }
        closedir(dir);
        dir = nullptr;
        // Changes made inside a put-back's span are settled before it: what
        // it puts back is then never written over by one of them.
        journals.insert(journals.end(), backs.begin(), backs.end());
        for (const auto &j : journals)
            if (!RecoverJournal(j.first, j.second, locks)) settled = false;
    } catch (const std::bad_alloc &) {
        if (dir) closedir(dir);
    }
    SLIBErrSet(code);
    errno = savedErrno;
    busy = false;
    return settled;
}

}  // namespace slib
