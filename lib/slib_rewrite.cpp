#include "slib_rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_fsbase.h"
#include "slib_lock.h"
#include "slib_util.h"

namespace slib {

namespace {

constexpr size_t kBufferSize = 1 << 16;

// Syncs the directory that holds path, so that a rename survives a power cut.
void SyncDir(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Flushes, syncs and closes a stream; false on the first failure.
bool Finish(FILE *fp) {
    bool ok = !ferror(fp);
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    return ok;
}

// One copy of a change over several files and the file it replaces.
struct CommitStep {
    std::string tmp, path;
    dev_t dev;    // the copy's identity, which the file has once the copy
    ino_t ino;    // is in place
    bool hadOld;  // the file existed before: its previous version is kept
};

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
const char kJournalTail[] = "end\n";

std::string JournalText(const std::vector<CommitStep> &steps) {
    std::string text = kJournalHead;
    for (const CommitStep &s : steps) {
        const std::string tmp = AbsolutePath(s.tmp), path = AbsolutePath(s.path);
        text += std::to_string(static_cast<unsigned long long>(s.dev)) + ' ' +
                std::to_string(static_cast<unsigned long long>(s.ino)) + ' ' +
                (s.hadOld ? "1 " : "0 ") + std::to_string(tmp.size()) + ' ' +
                std::to_string(path.size()) + '\n' + tmp + path + '\n';
    }
    return text + kJournalTail;
}

bool ParseJournal(const std::string &text, std::vector<CommitStep> &steps) {
    const size_t head = sizeof kJournalHead - 1, tail = sizeof kJournalTail - 1;
    if (text.size() < head + tail || text.compare(0, head, kJournalHead) != 0 ||
        text.compare(text.size() - tail, tail, kJournalTail) != 0)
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

// The record of one change over several files, on disk from before its
// first rename until after its last. Its writer holds the file's flock
// for as long as it runs, so a journal whose flock can be had is one whose
// writer is gone.
class CommitJournal {
  public:
    CommitJournal() = default;
    CommitJournal(const CommitJournal &) = delete;
    CommitJournal &operator=(const CommitJournal &) = delete;
    ~CommitJournal() {
        if (fd_ >= 0) close(fd_);
    }
    // Writes and syncs the journal of steps; false with errno when it
    // cannot be had (nothing has moved then).
    bool Begin(const std::vector<CommitStep> &steps);
    // The change is complete (or wholly undone): the journal goes.
    void End();

  private:
    int fd_ = -1;
    std::string path_;
};

bool MakeJournalDir() {
    if (mkdir(kCommitJournalDir, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(kCommitJournalDir, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool CommitJournal::Begin(const std::vector<CommitStep> &steps) {
    std::string text;
    try {
        text = JournalText(steps);
        char name[64];
        snprintf(name, sizeof name, "/%x.%ld", SLIBFileLockHeld(SLIB_LOCK_EX),
                 static_cast<long>(getpid()));
        path_ = std::string(kCommitJournalDir) + name;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    if (!MakeJournalDir()) return false;
    // A journal of a change that nobody finished under these very locks
    // and this process id: finished or undone first, never written over.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0) {
        RecoverCommits(~0u);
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

void CommitJournal::End() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    SyncDir(path_);
    close(fd_);
    fd_ = -1;
}

// Finishes the change of a journal when every copy is either in place or
// still waiting whole at its name; otherwise (or when a rename fails) puts
// every file back to its previous version. True when the files are one
// whole state again.
bool Repair(const std::vector<CommitStep> &steps) {
    std::vector<char> done(steps.size()), waiting(steps.size());
    bool forward = true;
    for (size_t i = 0; i < steps.size(); ++i) {
        const CommitStep &s = steps[i];
        done[i] = SameFile(s.path, s.dev, s.ino);
        waiting[i] = !done[i] && SameFile(s.tmp, s.dev, s.ino);
        if (!done[i] && !waiting[i]) forward = false;
    }
    for (size_t i = 0; forward && i < steps.size(); ++i) {
        if (!waiting[i]) continue;
        if (SLIBSysRename(steps[i].tmp.c_str(), steps[i].path.c_str()) != 0) {
            forward = false;
        } else {
            done[i] = 1;
            waiting[i] = 0;
        }
    }
    bool ok = true;
    for (size_t i = steps.size(); i-- > 0;) {
        const CommitStep &s = steps[i];
        const std::string old = PreviousPath(s.path);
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
            unlink(PreviousPath(s.path).c_str());
    SLIBLog(ok ? LOG_INFO : LOG_ERR, "%s(%d): interrupted change of %zu files %s", __FILE__,
            __LINE__, steps.size(), ok ? (forward ? "finished" : "undone") : "could not be undone");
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
// the writer held.
void RecoverJournal(const std::string &path, uint32_t mask) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return;
    // Held: its writer still runs (or another process repairs it now).
    if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !SameFile(path, st.st_dev, st.st_ino))
        return;
    // The writer's other locks, when nobody holds them: no writer of those
    // files may run while they are put right.
    const uint32_t missing = mask & ~SLIBFileLockHeld(0);
    if (missing && ErrSLIBFileLock(missing | SLIB_LOCK_EX, 0) != 0) return;
    std::string text;
    std::vector<CommitStep> steps;
    const int r = ReadJournal(fd.fd, text);
    if (r > 0 && ParseJournal(text, steps)) {
        if (Repair(steps)) {
            unlink(path.c_str());
            SyncDir(path);
        }
    } else if (r >= 0) {
        // A journal reaches its name only whole and synced: one that does
        // not parse was damaged, and nothing it names can be trusted.
        SLIBLog(LOG_ERR, "%s(%d): damaged change journal %s removed", __FILE__, __LINE__,
                path.c_str());
        unlink(path.c_str());
    }
    if (missing) SLIBErrSLIBFileUnlock(missing);
}

}  // namespace

std::string TempPath(const std::string &path) {
    return path + ".tmp";
}

std::string PreviousPath(const std::string &path) {
    return path + ".prev.tmp";
}

std::string FormatKeyValue(const char *format, std::string_view key, std::string_view value) {
    if (!format) format = "%s=%s\n";
    std::string out;
    out.reserve(key.size() + value.size() + 8);
    int arg = 0;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
        } else if (p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += arg++ == 0 ? key : value;
            if (p[1]) ++p;
        }
    }
    return out;
}

FILE *RewriteSet::Open(const std::string &path) {
    try {
        return Open(path, TempPath(path));
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
}

FILE *RewriteSet::Open(const std::string &path, const struct stat &orig) {
    try {
        return Open(path, TempPath(path), &orig);
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
}

FILE *RewriteSet::Open(const std::string &path, const std::string &tmp) {
    return Open(path, tmp, nullptr);
}

FILE *RewriteSet::Open(const std::string &path, const std::string &tmp, const struct stat *given) {
    try {
        // Everything that can throw happens before the copy is created.
        entries_.reserve(entries_.size() + 1);
        Entry e;
        e.path = path;
        e.tmp = tmp;
        struct stat orig {};
        if (given) orig = *given;
        const bool have =
            given ? S_ISREG(orig.st_mode) : stat(path.c_str(), &orig) == 0 && S_ISREG(orig.st_mode);
        // Few large writes instead of many small ones; allocated before the
        // stream exists, so a failed allocation leaves nothing open.
        e.buffer.reset(new (std::nothrow) char[kBufferSize]);
        if (!e.buffer) {
            SLIBErrSet(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        // The common case has no stale copy: try the exclusive create first.
        // The copy has the file's own mode from the start, so nobody the file
        // keeps out can open it meanwhile.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        const mode_t mode = have ? (orig.st_mode & 0777) : 0666;
        int created = open(e.tmp.c_str(), flags, mode);
        if (created < 0 && errno == EEXIST && unlink(e.tmp.c_str()) == 0)
            created = open(e.tmp.c_str(), flags, mode);
        if (created < 0) {
            SLIBErrSet(ERR_OPEN_FAILED);
            return nullptr;
        }
        e.fp = fdopen(created, "w");
        if (!e.fp) {
            close(created);
            unlink(e.tmp.c_str());
            SLIBErrSet(ERR_OPEN_FAILED);
            return nullptr;
        }
        setvbuf(e.fp, e.buffer.get(), _IOFBF, kBufferSize);
        const int fd = fileno(e.fp);
        struct stat now {};
        bool ok = fstat(fd, &now) == 0;
        e.dev = now.st_dev;
        e.ino = now.st_ino;
        if (ok && have) {
            const bool chown = ok && (now.st_uid != orig.st_uid || now.st_gid != orig.st_gid);
            if (chown) ok = fchown(fd, orig.st_uid, orig.st_gid) == 0;
            // After the owner: a change of owner clears set-id bits.
            if (ok && (chown || (now.st_mode & 07777) != (orig.st_mode & 07777)))
                ok = fchmod(fd, orig.st_mode & 07777) == 0;
        }
        if (!ok) {
            fclose(e.fp);
            unlink(e.tmp.c_str());
            SLIBErrSet(ERR_OPEN_FAILED);
            return nullptr;
        }
        entries_.push_back(std::move(e));
        return entries_.back().fp;
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
}

Input::Result Input::Read(const char *path) {
    text_.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kOpenFailed;
    Result result = kRead;
    if (fstat(fd, &st_) != 0) {
        result = kReadFailed;
    } else if (!S_ISDIR(st_.st_mode)) {
        // One byte more than the file holds: a regular file that comes back
        // short has been read to its end, without a read to confirm it.
        const bool regular = S_ISREG(st_.st_mode);
        size_t cap = (regular && st_.st_size > 0 ? static_cast<size_t>(st_.st_size) : 4096) + 1;
        size_t have = 0;
        try {
            for (;;) {
                text_.resize(cap);
                const ssize_t n = read(fd, text_.data() + have, cap - have);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    result = kReadFailed;
                    break;
                }
                have += static_cast<size_t>(n);
                if (n == 0 || (regular && have < cap)) break;
                if (have == cap) cap *= 2;
            }
        } catch (...) {
            close(fd);
            throw;
        }
        text_.resize(have);
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

bool RewriteSet::Commit(SLIBERRCODE failCode) {
    renameError_ = 0;
    bool ok = true;
    for (Entry &e : entries_) {
        if (!Finish(e.fp)) ok = false;
        e.fp = nullptr;
    }
    // Another writer of a file (one that did not hold its lock) may have
    // removed a copy as stale and be writing its own under the same name:
    // that half-written file must never be moved into place, nor removed.
    for (const Entry &e : entries_)
        if (ok && !Owns(e)) {
            renameError_ = ENOENT;
            ok = false;
        }
    if (!ok) {
        Abort();
        SLIBErrSet(failCode);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> copies;
    copies.reserve(entries_.size());
    for (Entry &e : entries_)
        copies.emplace_back(std::move(e.tmp), std::move(e.path));
    entries_.clear();
    return CommitKept(copies, failCode, &renameError_);
}

bool RewriteSet::Keep(SLIBERRCODE failCode) {
    bool ok = true;
    for (Entry &e : entries_) {
        if (!Finish(e.fp)) ok = false;
        e.fp = nullptr;
    }
    if (!ok) {
        Abort();
        SLIBErrSet(failCode);
        return false;
    }
    entries_.clear();
    return true;
}

bool RewriteSet::CommitKept(const std::vector<std::pair<std::string, std::string>> &copies,
                            SLIBERRCODE failCode, int *err) {
    // What each copy and file is before anything moves: the journal of a
    // change over several files names every copy by its file identity, so
    // that whoever finishes an interrupted change tells a copy that went in
    // from one that did not.
    std::vector<CommitStep> steps;
    steps.reserve(copies.size());
    int error = 0;
    for (const auto &c : copies) {
        struct stat st;
        if (lstat(c.first.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            error = errno;
            break;
        }
        CommitStep s{c.first, c.second, st.st_dev, st.st_ino, false};
        if (lstat(c.second.c_str(), &st) == 0) {
            s.hadOld = true;
        } else if (errno != ENOENT) {
            error = errno;
            break;
        }
        steps.push_back(std::move(s));
    }
    // One file needs no previous version: its rename alone is atomic.
    const bool keepOld = copies.size() > 1;
    CommitJournal journal;
    if (!error && keepOld && steps.size() > 1 && !journal.Begin(steps)) error = errno ? errno : EIO;
    std::vector<const CommitStep *> done;
    done.reserve(steps.size());
    size_t i = 0;
    for (; !error && i < steps.size(); ++i) {
        const CommitStep &s = steps[i];
        const std::string old = PreviousPath(s.path);
        // A stale previous version from an interrupted change goes first.
        if (keepOld && s.hadOld &&
            ((unlink(old.c_str()) != 0 && errno != ENOENT) ||
             link(s.path.c_str(), old.c_str()) != 0)) {
            error = errno;
            break;
        }
        if (SLIBSysRename(s.tmp.c_str(), s.path.c_str()) != 0) {
            error = errno;
            if (keepOld && s.hadOld) unlink(old.c_str());
            break;
        }
        done.push_back(&s);
    }
    const bool ok = !error;
    bool restored = true;
    if (!ok) {
        // Back to the previous versions, newest first.
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            const CommitStep &s = **it;
            if (!s.hadOld) {
                unlink(s.path.c_str());
            } else if (SLIBSysRename(PreviousPath(s.path).c_str(), s.path.c_str()) != 0) {
                restored = false;
            }
        }
        for (const auto &c : copies)
            unlink(c.first.c_str());
    }
    for (const CommitStep *s : done)
        SyncDir(s->path);
    if (ok && keepOld)
        for (const CommitStep *s : done)
            if (s->hadOld) unlink(PreviousPath(s->path).c_str());
    // A change that could not be undone here stays in the journal for the
    // next writer to finish or undo.
    if (restored) journal.End();
    if (err) *err = error;
    if (!ok) SLIBErrSet(failCode);
    return ok;
}

const char kCommitJournalDir[] = "/etc/commits";

void RecoverCommits(uint32_t taken) {
    static bool busy = false;
    if (busy || taken == 0) return;
    DIR *dir = opendir(kCommitJournalDir);
    if (!dir) return;
    busy = true;
    const SLIBERRCODE code = SLIBErrGet();
    const int savedErrno = errno;
    try {
        std::vector<std::pair<std::string, uint32_t>> journals;
        while (const struct dirent *e = readdir(dir)) {
            // "<locks in hex>.<pid>", or with ".new" while it is written.
            char *end = nullptr;
            const unsigned long mask = strtoul(e->d_name, &end, 16);
            if (end == e->d_name || *end != '.' || mask > UINT32_MAX) continue;
            const char *pidText = end + 1;
            const long pid = strtol(pidText, &end, 10);
            if (end == pidText || pid <= 0) continue;
            const std::string path = std::string(kCommitJournalDir) + '/' + e->d_name;
            if (strcmp(end, ".new") == 0) {
                // A journal never finished: its writer renamed nothing.
                if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlink(path.c_str());
                continue;
            }
            if (*end != '\0') continue;
            if (mask != 0 && (mask & taken) == 0) continue;
            journals.emplace_back(path, static_cast<uint32_t>(mask));
        }
        closedir(dir);
        dir = nullptr;
        for (const auto &j : journals)
            RecoverJournal(j.first, j.second);
    } catch (const std::bad_alloc &) {
        if (dir) closedir(dir);
    }
    SLIBErrSet(code);
    errno = savedErrno;
    busy = false;
}

bool RewriteSet::Owns(const Entry &e) {
    struct stat st;
    return lstat(e.tmp.c_str(), &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino;
}

void RewriteSet::Abort() {
    for (Entry &e : entries_) {
        if (e.fp) fclose(e.fp);
        if (Owns(e)) unlink(e.tmp.c_str());
    }
    entries_.clear();
}

}  // namespace slib

int slib::OpenOwnFile(const char *path, int accmode, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int base = (accmode & (O_WRONLY | O_RDWR | O_APPEND)) | O_CLOEXEC | O_NOFOLLOW;
    // A few rounds: another user may plant something again between the
    // removal and the exclusive create.
    for (int round = 0; round < 8; ++round) {
        int fd = open(path, base | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                st.st_nlink == 1 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
                const int fl = fcntl(fd, F_GETFL);
                if (fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) return fd;
                const int err = errno;
                close(fd);
                errno = err;
                return -1;
            }
            close(fd);
        } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != EACCES &&
                   errno != EPERM && errno != ETXTBSY && errno != EOPNOTSUPP) {
            // EISDIR and the like: not ours to remove.
            return -1;
        }
        if (errno != ENOENT || fd >= 0) {
            struct stat st;
            if (lstat(path, &st) == 0) {
                if (S_ISDIR(st.st_mode)) {
                    errno = EISDIR;
                    return -1;
                }
                if (unlink(path) != 0 && errno != ENOENT) return -1;
            }
        }
        fd = open(path, base | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            // The umask may have taken bits; the mode is what was asked.
            if (fchmod(fd, mode) != 0) {
                const int err = errno;
                close(fd);
                unlink(path);
                errno = err;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}
