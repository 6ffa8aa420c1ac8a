#include "slib_rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_fsbase.h"
#include "slib_lock.h"
#include "slib_util.h"

namespace slib {

namespace {

constexpr size_t kBufferSize = 1 << 16;

// The copies this process kept (Keep) for a later CommitKept, by name, with
// the identity of the file it wrote there: a copy another writer removed or
// replaced meanwhile is told from one that was never staged.
struct KeptIdentity {
    dev_t dev;
    ino_t ino;
};
std::mutex gKeptMutex;
std::map<std::string, KeptIdentity> gKept;

// The copies this process's rewrites have open now, which no tidying of
// another change's leftovers may take for a killed writer's.
std::multiset<std::string> gOpen;

void Track(const std::string &tmp) {
    std::lock_guard<std::mutex> hold(gKeptMutex);
    gOpen.insert(tmp);
}

void Untrack(const std::string &tmp) {
    std::lock_guard<std::mutex> hold(gKeptMutex);
    const auto it = gOpen.find(tmp);
    if (it != gOpen.end()) gOpen.erase(it);
}

// Drops what this process remembers of a copy it kept at tmp.
void Forget(const std::string &tmp) {
    std::lock_guard<std::mutex> hold(gKeptMutex);
    gKept.erase(tmp);
}

// Flushes, syncs and closes a stream; false on the first failure.
bool Finish(FILE *fp) {
    bool ok = !ferror(fp);
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    return ok;
}

// Six characters of [A-Za-z0-9] for a temporary name of the writer's own.
std::string RandomSuffix() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy yet: the clock and the pid still make names that an
        // exclusive create tries one after another.
        static unsigned long counter = 0;
        unsigned long v = static_cast<unsigned long>(time(nullptr)) ^
                          (static_cast<unsigned long>(getpid()) << 16) ^ (++counter * 2654435761UL);
        for (auto &b : bytes) {
            b = static_cast<unsigned char>(v);
            v = v >> 8 | v << 56;
        }
    }
    std::string out;
    for (unsigned char b : bytes)
        out += kChars[b % (sizeof kChars - 1)];
    return out;
}

// The file of the lock table that path is, or is a copy of ("<file>.tmp",
// "<file>.tmp-php", "<file>.tmp<pid>-<n>"): its lock, 0 for none.
uint32_t LockOfFileOrCopy(const std::string &path) {
    if (const uint32_t lock = FileLockOf(path)) return lock;
    const std::string::size_type slash = path.rfind('/');
    const std::string::size_type tmp = path.find(".tmp", slash == std::string::npos ? 0 : slash);
    return tmp == std::string::npos || tmp == 0 ? 0 : FileLockOf(path.substr(0, tmp));
}

// A file that several writers change goes in only under its one lock: a
// writer under another lock could take its copy or write over it; so does
// a copy of it that is edited in turn. A file in no row of the table goes
// in only when its writer said that it is its own alone (sole): a file two
// writers change and that nobody listed is found at the first write. False
// with 0x0400 set otherwise; the system log names the file, the lock and
// the caller, so that a writer that misses it is found at once.
bool HoldsFileLock(const std::string &path, const CallSite &where, bool sole) {
    const uint32_t need = LockOfFileOrCopy(path);
    if (need == 0) {
        if (sole || IsSoleFile(path)) return true;
        {
            const std::string::size_type slash = path.rfind('/');
            const std::string::size_type tmp =
                path.find(".tmp", slash == std::string::npos ? 0 : slash);
            if (tmp != std::string::npos && tmp != 0 && IsSoleFile(path.substr(0, tmp)))
                return true;
        }
        SLIBLog(LOG_ERR,
                "%s(%d): %s is in no row of the file-lock table and its writer did not say it "
                "is its own: refused for %s (%s:%u) in %s",
                __FILE__, __LINE__, path.c_str(), where.function_name(), where.file_name(),
                static_cast<unsigned>(where.line()), program_invocation_short_name);
        SLIBErrSet(ERR_LOCK_FAILED);
        return false;
    }
    if ((need & ~SLIBFileLockHeld(SLIB_LOCK_EX)) == 0) return true;
    SLIBLog(LOG_ERR,
            "%s(%d): %s is not written without its lock 0x%x: refused for %s (%s:%u) in %s",
            __FILE__, __LINE__, path.c_str(), need, where.function_name(), where.file_name(),
            static_cast<unsigned>(where.line()), program_invocation_short_name);
    SLIBErrSet(ERR_LOCK_FAILED);
    return false;
}

// Whether a temporary's name ends in the process id of a writer that has
// gone: "<pid>-<n>" (SLIBFileGetTempName's names).
bool OfAGoneProcess(const char *suffix) {
    char *end = nullptr;
    errno = 0;
    const long pid = strtol(suffix, &end, 10);
    if (end == suffix || *end != '-' || errno != 0 || pid <= 0 || pid > INT32_MAX) return false;
    const char *n = end + 1;
    if (*n == '\0') return false;
    for (; *n; ++n)
        if (*n < '0' || *n > '9') return false;
    return pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The temporaries that writers of a file of the table left when they were
// killed, removed by the next writer of a file under its lock, which it
// holds: its
// fixed copy name "<file>.tmp" (every writer of the file holds the lock
// over it, so only a writer that has gone can have left it, unless this
// process keeps it for a change of its own), and "<file>.tmp<pid>-<n>" of a
// process that has gone. The previous versions a change keeps
// ("<file>.prev.tmp") are its journal's to settle, and nothing else is
// touched.
void RemoveLeftCopies(const std::string &path, const std::vector<std::string> &mine) {
    if (FileLockOf(path) == 0) return;
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::string stem = path.substr(slash + 1) + ".tmp";
    Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.ok()) return;
    const int scan = dup(dirFd.fd);
    if (scan < 0) return;
    DIR *d = fdopendir(scan);
    if (!d) {
        close(scan);
        return;
    }
    std::vector<std::string> gone;
    while (const struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, stem.c_str(), stem.size()) != 0) continue;
        const char *rest = e->d_name + stem.size();
        const std::string full = dir + (dir == "/" ? "" : "/") + e->d_name;
        bool kept = false;
        for (const std::string &m : mine)
            kept = kept || m == full;
        if (!kept) {
            std::lock_guard<std::mutex> hold(gKeptMutex);
            kept = gKept.count(full) != 0 || gOpen.count(full) != 0;
        }
        if (kept) continue;
        if (*rest == '\0' || OfAGoneProcess(rest)) gone.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : gone) {
        // Only a regular file or a link: never a folder of that name.
        struct stat st;
        if (fstatat(dirFd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (unlinkat(dirFd.fd, name.c_str(), 0) == 0)
            SLIBLog(LOG_INFO, "%s(%d): %s/%s left by a writer that has gone, removed", __FILE__,
                    __LINE__, dir.c_str(), name.c_str());
    }
}

}  // namespace

std::string TempPath(const std::string &path) {
    return path + ".tmp";
}

std::string PreviousPath(const std::string &path) {
    return KeptPath(path);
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

FILE *RewriteSet::OpenUnique(const std::string &path, mode_t newMode) {
    try {
        return Open(path, TempPath(path), nullptr, newMode, true);
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
}

FILE *RewriteSet::Open(const std::string &path, const std::string &tmp, const struct stat *given,
                       mode_t newMode, bool unique) {
    try {
        // Everything that can throw happens before the copy is created.
        entries_.reserve(entries_.size() + 1);
        Entry e;
        e.path = path;
        e.tmp = tmp;
        struct stat orig {};
        if (given) orig = *given;
        // In a folder others write, only a file of this process's own gives
        // the copy its mode and owner, never what a link there points at.
        const bool have = given ? S_ISREG(orig.st_mode)
                          : InOpenFolder(path.c_str())
                              ? lstat(path.c_str(), &orig) == 0 && IsOwnFile(orig)
                              : stat(path.c_str(), &orig) == 0 && S_ISREG(orig.st_mode);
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
        const mode_t mode = have ? (orig.st_mode & 0777) : (newMode & 0777);
        int created = -1;
        if (unique) {
            // A fresh name each try: a name someone holds is passed over.
            for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
                e.tmp = tmp + "." + RandomSuffix();
                created = open(e.tmp.c_str(), flags, mode);
                if (created < 0 && errno != EEXIST) break;
            }
        } else {
            created = open(e.tmp.c_str(), flags, mode);
            if (created < 0 && errno == EEXIST && unlink(e.tmp.c_str()) == 0)
                created = open(e.tmp.c_str(), flags, mode);
        }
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
        // A copy this process kept at the name earlier and removed since is
        // over: the name now holds this new one.
        Forget(e.tmp);
        try {
            Track(e.tmp);
        } catch (const std::bad_alloc &) {
            fclose(e.fp);
            unlink(e.tmp.c_str());
            throw;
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
    int fd;
    if (path && InOpenFolder(path)) {
        // Whatever another user left at the name is not this file: it reads
        // as missing, so that a rewrite puts a file of its own in its place.
        fd = OpenOwnFileForRead(path);
        if (fd < 0 && errno == EPERM) errno = ENOENT;
        if (fd < 0 && errno == EISDIR) {
            // The caller tells a directory by IsDirectory().
            st_ = {};
            st_.st_mode = S_IFDIR;
            return kRead;
        }
    } else {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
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

bool RewriteSet::Commit(SLIBERRCODE failCode, CallSite where) {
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
    for (const Entry &e : entries_)
        if (!HoldsFileLock(e.path, where, sole_)) {
            renameError_ = ENOLCK;
            Abort();
            return false;
        }
    std::vector<std::pair<std::string, std::string>> copies;
    copies.reserve(entries_.size());
    for (Entry &e : entries_) {
        Untrack(e.tmp);
        copies.emplace_back(std::move(e.tmp), std::move(e.path));
    }
    entries_.clear();
    return CommitCopies(copies, failCode, &renameError_, where, sole_);
}

bool RewriteSet::Keep(SLIBERRCODE failCode) {
    bool ok = true;
    for (Entry &e : entries_) {
        if (!Finish(e.fp)) ok = false;
        e.fp = nullptr;
    }
    for (const Entry &e : entries_)
        if (ok && !Owns(e)) ok = false;
    if (!ok) {
        Abort();
        SLIBErrSet(failCode);
        return false;
    }
    try {
        std::lock_guard<std::mutex> hold(gKeptMutex);
        for (const Entry &e : entries_)
            gKept[e.tmp] = KeptIdentity{e.dev, e.ino};
    } catch (const std::bad_alloc &) {
        Abort();
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return false;
    }
    for (const Entry &e : entries_)
        Untrack(e.tmp);
    entries_.clear();
    return true;
}

int CreateMissingFile(const char *path, std::string_view text) {
    RewriteSet rw;
    rw.Sole();  // the caller names the file
    FILE *out = rw.Open(path);
    struct stat st;
    if (!out) return Fail(lstat(path, &st) == 0 ? ERR_OPEN_FAILED : ERR_BAD_PARAMETERS);
    if (!WriteAll(out, text)) return Fail(ERR_WRITE_FAILED);
    return rw.Commit() ? 1 : -1;
}

bool KeepCopy(const std::string &path, const std::string &tmp, bool *existed) {
    if (existed) *existed = false;
    try {
        Input in;
        const Input::Result got = in.Read(path.c_str());
        if (got == Input::kOpenFailed && errno == ENOENT) return true;
        if (got == Input::kOpenFailed) {
            SLIBErrSet(ERR_OPEN_FAILED);
            return false;
        }
        if (got == Input::kReadFailed || in.IsDirectory()) {
            SLIBErrSet(ERR_READ_FAILED);
            return false;
        }
        RewriteSet copy;
        FILE *out = copy.Open(path, tmp);
        if (!out) return false;
        if (!WriteAll(out, in.Text())) {
            SLIBErrSet(ERR_WRITE_FAILED);
            return false;
        }
        if (!copy.Keep()) return false;
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return false;
    }
    if (existed) *existed = true;
    return true;
}

bool RewriteSet::CommitKept(const std::vector<std::pair<std::string, std::string>> &copies,
                            SLIBERRCODE failCode, int *err, CallSite where) {
    return CommitCopies(copies, failCode, err, where, false);
}

bool RewriteSet::CommitKeptSole(const std::vector<std::pair<std::string, std::string>> &copies,
                                SLIBERRCODE failCode, int *err, CallSite where) {
    return CommitCopies(copies, failCode, err, where, true);
}

bool RewriteSet::CommitCopies(const std::vector<std::pair<std::string, std::string>> &copies,
                              SLIBERRCODE failCode, int *err, const CallSite &where, bool sole) {
    // What each copy and file is before anything moves: the journal of a
    // change over several files names every copy by its file identity, so
    // that whoever finishes an interrupted change tells a copy that went in
    // from one that did not.
    std::vector<CommitStep> steps;
    steps.reserve(copies.size());
    int error = 0;
    // The copies are the caller's to remove: a name another writer shares
    // may hold that writer's copy.
    for (const auto &c : copies)
        if (!HoldsFileLock(c.second, where, sole)) {
            if (err) *err = ENOLCK;
            return false;
        }
    // A copy this process kept must still be the file it wrote: one that
    // another writer removed or replaced fails the change before anything
    // moves. A copy never kept here and missing is a file the change leaves.
    std::vector<std::pair<bool, KeptIdentity>> kept(copies.size(), {false, {}});
    std::vector<bool> foreign(copies.size(), false);
    {
        std::lock_guard<std::mutex> hold(gKeptMutex);
        for (size_t k = 0; k < copies.size(); ++k) {
            auto it = gKept.find(copies[k].first);
            if (it == gKept.end()) continue;
            kept[k] = {true, it->second};
            gKept.erase(it);
        }
    }
    for (size_t k = 0; k < copies.size(); ++k) {
        const auto &c = copies[k];
        struct stat st;
        if (lstat(c.first.c_str(), &st) != 0) {
            if (errno == ENOENT && !kept[k].first) continue;
            error = errno;
            break;
        }
        if (kept[k].first && (st.st_dev != kept[k].second.dev || st.st_ino != kept[k].second.ino)) {
            foreign[k] = true;  // another writer's, left to it
            error = ENOENT;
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
    if (!error && keepOld && steps.size() > 1 &&
        !journal.Begin(steps, SLIBFileLockHeld(SLIB_LOCK_EX)))
        error = errno ? errno : EIO;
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
    // A kept copy this process rewrote in turn (a key set in it through a
    // copy of the copy) is still its own, under its new identity.
    if (!error) {
        std::lock_guard<std::mutex> hold(gKeptMutex);
        for (const CommitStep &s : steps) {
            auto it = gKept.find(s.path);
            if (it != gKept.end()) it->second = KeptIdentity{s.dev, s.ino};
        }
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
        for (size_t k = 0; k < copies.size(); ++k)
            if (!foreign[k]) unlink(copies[k].first.c_str());
    }
    for (const CommitStep *s : done)
        SyncDir(s->path);
    if (ok && keepOld)
        for (const CommitStep *s : done)
            if (s->hadOld) unlink(PreviousPath(s->path).c_str());
    if (ok) {
        // What killed writers of these files left, now that this one has
        // written them under their locks (a tidying: the change stands
        // whatever becomes of it).
        // Every file under the same lock: no writer of any of them runs
        // while this one holds it.
        try {
            std::vector<std::string> mine;
            for (const auto &c : copies)
                mine.push_back(c.first);
            uint32_t locks = 0;
            for (const CommitStep *s : done)
                locks |= FileLockOf(s->path);
            for (size_t r = 0; locks != 0 && r < kFileLockCount; ++r)
                if ((kFileLocks[r].lock & locks) != 0) RemoveLeftCopies(kFileLocks[r].path, mine);
        } catch (const std::bad_alloc &) {
        }
    }
    // A change that could not be undone here stays in the journal for the
    // next writer to finish or undo.
    if (restored) journal.End();
    if (err) *err = error;
    if (!ok) SLIBErrSet(failCode);
    return ok;
}

bool RewriteSet::Discard(const std::string &tmp) {
    Forget(tmp);
    return unlink(tmp.c_str()) == 0 || errno == ENOENT;
}

bool RewriteSet::Owns(const Entry &e) {
    struct stat st;
    return lstat(e.tmp.c_str(), &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino;
}

void RewriteSet::Abort() {
    for (Entry &e : entries_) {
        if (e.fp) fclose(e.fp);
        if (Owns(e)) unlink(e.tmp.c_str());
        Untrack(e.tmp);
    }
    entries_.clear();
}

}  // namespace slib

bool slib::IsOwnFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool slib::InOpenFolder(const char *path) {
    if (!path) return true;
    const char *slash = strrchr(path, '/');
    std::string dir;
    try {
        dir = !slash          ? std::string(".")
              : slash == path ? std::string("/")
                              : std::string(path, slash);
    } catch (const std::bad_alloc &) {
        return true;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != geteuid()) return true;
        if (stat(dir.c_str(), &st) != 0) return true;
    }
    if (!S_ISDIR(st.st_mode)) return true;
    return st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

int slib::OpenOwnFileForRead(const char *path, size_t limit) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return -1;
        // A link (ELOOP), a FIFO or socket without its other end (ENXIO), a
        // file this process may not open: none of them is its own file.
        const bool foreign = err == ELOOP || err == ENXIO || err == EACCES || err == EPERM ||
                             err == EOPNOTSUPP || err == ENODEV || err == ETXTBSY;
        SLIBLog(LOG_ERR, "%s(%d) %s cannot be opened, not read: %s", __FILE__, __LINE__, path,
                strerror(err));
        errno = foreign ? EPERM : err;
        return -1;
    }
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (!IsOwnFile(st)) {
        SLIBLog(LOG_ERR,
                "%s(%d) %s is not a file of this system's own (type 0%o, owner %u, %u names, "
                "mode 0%o), not read",
                __FILE__, __LINE__, path, static_cast<unsigned>(st.st_mode & S_IFMT),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_nlink),
                static_cast<unsigned>(st.st_mode & 07777));
        err = EPERM;
    } else if (static_cast<unsigned long long>(st.st_size) > limit) {
        SLIBLog(LOG_ERR, "%s(%d) %s holds %lld bytes, more than %zu, not read", __FILE__, __LINE__,
                path, static_cast<long long>(st.st_size), limit);
        err = EFBIG;
    } else {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) return fd;
        err = errno;
    }
    close(fd);
    errno = err;
    return -1;
}

FILE *slib::OpenRead(const char *path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    if (!InOpenFolder(path)) return fopen(path, "re");
    const int fd = OpenOwnFileForRead(path);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

FILE *slib::OpenUpdate(const char *path, const char *mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    if (!InOpenFolder(path)) return fopen(path, mode);
    const bool append = mode[0] == 'a';
    struct stat st;
    // "r+" changes a file that exists: nothing at the name stays missing.
    if (!append && lstat(path, &st) != 0) return nullptr;
    const int fd = OpenOwnFile(path, O_RDWR | (append ? O_APPEND : 0), 0644);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, append ? "a+" : "r+");
    if (!fp) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

bool slib::WriteOwnFile(const char *path, std::string_view text, mode_t mode) {
    const int fd = OpenOwnFile(path, O_WRONLY, mode);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (ftruncate(fd, 0) != 0) err = errno;
        for (size_t done = 0; !err && done < text.size();) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (close(fd) != 0 && !err) err = errno;
    }
    if (!err) return true;
    SLIBLog(LOG_ERR, "%s(%d) %s cannot be written: %s", __FILE__, __LINE__, path ? path : "(null)",
            strerror(err));
    errno = err;
    return false;
}
