// The tree walker (see slib_tree.h): every entry by its parent's descriptor.
#include "slib_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "slib_errcode.h"
#include "slib_util.h"

namespace slib {

namespace {

constexpr const char *kSource = "lib/slibtree";
constexpr size_t kPathMax = 4096;
constexpr size_t kKernelChunk = 1024 * 1024;
constexpr size_t kCopyBlock = 64 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool IsDotName(const char *n) {
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// The names of an open folder (without "." and ".."), read through a
// descriptor of its own so that the caller's stays where it is.
bool ReadNames(int fd, std::vector<std::string> &names) {
    const int own = openat(fd, ".", kDirFlags);
    if (own < 0) return false;
    DIR *dir = fdopendir(own);
    if (!dir) {
        close(own);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> closer(dir, closedir);
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir);
        if (!e) return errno == 0;
        if (!IsDotName(e->d_name)) names.emplace_back(e->d_name);
    }
}

// Extended attributes of the open src given to the open dst.
bool CopyXattrsFd(int src, int dst) {
    ssize_t len = flistxattr(src, nullptr, 0);
    if (len < 0) return errno == ENOTSUP;
    if (len == 0) return true;
    std::vector<char> names(static_cast<size_t>(len));
    len = flistxattr(src, names.data(), names.size());
    if (len < 0) return false;
    std::vector<char> value;
    for (ssize_t i = 0; i < len; i += static_cast<ssize_t>(strlen(&names[i])) + 1) {
        const char *name = &names[i];
        const ssize_t vlen = fgetxattr(src, name, nullptr, 0);
        if (vlen < 0) return false;
        value.resize(static_cast<size_t>(vlen) + 1);
        const ssize_t got = fgetxattr(src, name, value.data(), value.size());
        if (got < 0) return false;
        if (fsetxattr(dst, name, value.data(), static_cast<size_t>(got), 0) != 0) return false;
    }
    return true;
}

class Copier {
  public:
    Copier(const std::function<void(uint64_t)> &copied, int dstRoot)
        : copied_(copied), dstRoot_(dstRoot) {}

    TreeError Folder(int src, int dst, const std::string &rel) {
        std::vector<std::string> names;
        if (!ReadNames(src, names)) return {errno ? errno : EIO, TreeError::kSource};
        for (const std::string &name : names) {
            const std::string to = rel.empty() ? name : rel + "/" + name;
            if (to.size() >= kPathMax) return {ENAMETOOLONG, TreeError::kSource};
            const TreeError e = Entry(src, dst, name.c_str(), to);
            if (e.failed()) return e;
        }
        return {};
    }

    // The one entry name of src, copied into dst.
    TreeError One(int src, int dst, const char *name) { return Entry(src, dst, name, name); }

  private:
    // One entry, as what it is when opened.
    TreeError Entry(int src, int dst, const char *name, const std::string &rel) {
        struct stat st;
        // Two looks at most: an entry swapped between the look and the open
        // is taken as what the open found.
        for (int round = 0; round < 2; ++round) {
            if (fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return {};  // gone meanwhile: nothing to copy
                return {errno, TreeError::kSource};
            }
            if (S_ISDIR(st.st_mode)) {
                Fd in(openat(src, name, kDirFlags));
                if (!in.ok()) {
                    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
                    return {errno, TreeError::kSource};
                }
                return Dir(in.fd, dst, name, rel);
            }
            if (S_ISREG(st.st_mode)) {
                if (st.st_nlink > 1) {
                    const TreeError linked = HardLink(st, dst, name);
                    if (linked.failed() || linked.side == TreeError::kTarget) return linked;
                }
                Fd in(openat(src, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
                if (!in.ok()) {
                    if (errno == ELOOP || errno == ENOENT || errno == ENXIO) continue;
                    return {errno, TreeError::kSource};
                }
                struct stat got;
                if (fstat(in.fd, &got) != 0) return {errno, TreeError::kSource};
                if (!S_ISREG(got.st_mode)) {
                    // A FIFO or a device put there since: recreated, not read.
                    return Special(got, dst, name, rel);
                }
                return File(in.fd, got, dst, name, rel);
            }
            if (S_ISLNK(st.st_mode)) return Link(src, st, dst, name, rel);
            return Special(st, dst, name, rel);
        }
        return {ELOOP, TreeError::kSource};
    }

    TreeError Dir(int in, int dst, const char *name, const std::string &rel) {
        struct stat st;
        if (fstat(in, &st) != 0) return {errno, TreeError::kSource};
        if (mkdirat(dst, name, 0700) != 0) return {errno, TreeError::kTarget};
        Fd out(openat(dst, name, kDirFlags));
        if (!out.ok()) return {errno, TreeError::kTarget};
        const TreeError e = Folder(in, out.fd, rel);
        if (e.failed()) return e;
        if (!CopyAttributesFd(in, out.fd, st)) return {errno ? errno : EIO, TreeError::kTarget};
        return {};
    }

    // A later name of a file already copied: linked to its copy. side
    // kTarget with no error: done.
    TreeError HardLink(const struct stat &st, int dst, const char *name) {
        const auto it = links_.find({st.st_dev, st.st_ino});
        if (it == links_.end()) return {};
        if (linkat(dstRoot_, it->second.c_str(), dst, name, 0) != 0) {
            return {errno, TreeError::kTarget};
        }
        return {0, TreeError::kTarget};
    }

    void Remember(const struct stat &st, const std::string &rel) {
        if (st.st_nlink > 1) links_[{st.st_dev, st.st_ino}] = rel;
    }

    TreeError File(int in, const struct stat &st, int dst, const char *name,
                   const std::string &rel) {
        Fd out(openat(dst, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.ok()) return {errno, TreeError::kTarget};
        const TreeError e = Bytes(in, out.fd);
        if (e.failed()) return e;
        if (copied_) copied_(0);  // the end of a file
        if (!CopyAttributesFd(in, out.fd, st)) return {errno ? errno : EIO, TreeError::kTarget};
        if (close(out.fd) != 0) {
            out.fd = -1;
            return {errno, TreeError::kTarget};
        }
        out.fd = -1;
        Remember(st, rel);
        return {};
    }

    TreeError Bytes(int in, int out) {
        // In the kernel while it can; by blocks where it cannot.
        for (;;) {
            const ssize_t n = copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
            if (n == 0) return {};
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
                    break;
                // Which side failed cannot be told here: space is the target's.
                const bool target = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
                return {errno, target ? TreeError::kTarget : TreeError::kSource};
            }
            if (copied_) copied_(static_cast<uint64_t>(n));
        }
        if (!buf_) buf_.reset(new char[kCopyBlock]);
        for (;;) {
            const ssize_t n = read(in, buf_.get(), kCopyBlock);
            if (n == 0) return {};
            if (n < 0) {
                if (errno == EINTR) continue;
                return {errno, TreeError::kSource};
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = write(out, buf_.get() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return {w < 0 ? errno : ENOSPC, TreeError::kTarget};
                done += w;
            }
            if (copied_) copied_(static_cast<uint64_t>(n));
        }
    }

    TreeError Link(int src, const struct stat &st, int dst, const char *name,
                   const std::string &rel) {
        std::vector<char> target(static_cast<size_t>(st.st_size) + 2 > kPathMax
                                     ? static_cast<size_t>(st.st_size) + 2
                                     : kPathMax);
        const ssize_t n = readlinkat(src, name, target.data(), target.size() - 1);
        if (n < 0) return {errno, TreeError::kSource};
        target[static_cast<size_t>(n)] = '\0';
        if (symlinkat(target.data(), dst, name) != 0) return {errno, TreeError::kTarget};
        if (fchownat(dst, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            return {errno, TreeError::kTarget};
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (utimensat(dst, name, times, AT_SYMLINK_NOFOLLOW) != 0)
            return {errno, TreeError::kTarget};
        Remember(st, rel);
        return {};
    }

    TreeError Special(const struct stat &st, int dst, const char *name, const std::string &rel) {
        if (S_ISSOCK(st.st_mode)) return {};  // belongs to a running program, not to the data
        if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return {};
        if (mknodat(dst, name, (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0)
            return {errno, TreeError::kTarget};
        // Its owner, mode and times by name in a folder only root may enter:
        // a special file is never opened.
        if (fchownat(dst, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
            fchmodat(dst, name, st.st_mode & 07777, 0) != 0)
            return {errno, TreeError::kTarget};
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (utimensat(dst, name, times, AT_SYMLINK_NOFOLLOW) != 0)
            return {errno, TreeError::kTarget};
        Remember(st, rel);
        return {};
    }

    const std::function<void(uint64_t)> &copied_;
    const int dstRoot_;
    std::map<std::pair<dev_t, ino_t>, std::string> links_;
    std::unique_ptr<char[]> buf_;
};

// Removes the entries of the open folder fd.
int Empty(int fd) {
    std::vector<std::string> names;
    if (!ReadNames(fd, names)) return -1;
    for (const std::string &name : names)
        if (RemoveTreeAt(fd, name.c_str()) != 0) return -1;
    return 0;
}

int RemoveBelow(int at, const char *name, const struct stat *expect, dev_t dev, bool checkDev) {
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (expect && (st.st_dev != expect->st_dev || st.st_ino != expect->st_ino)) {
        errno = ESTALE;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(at, name, 0) == 0 || errno == ENOENT) return 0;
        if (errno != EISDIR) return -1;  // a folder put there since: removed as one below
    }
    Fd fd(openat(at, name, kDirFlags));
    if (!fd.ok()) {
        // Swapped for a link or a file since the look: that is removed.
        if (errno == ELOOP || errno == ENOTDIR)
            return unlinkat(at, name, 0) == 0 || errno == ENOENT ? 0 : -1;
        return errno == ENOENT ? 0 : -1;
    }
    struct stat own;
    if (fstat(fd.fd, &own) != 0) return -1;
    if (expect && (own.st_dev != expect->st_dev || own.st_ino != expect->st_ino)) {
        errno = ESTALE;
        return -1;
    }
    if (checkDev && own.st_dev != dev) {
        SLIBLog(LOG_ERR, "%s(%d) %s is a mount point: not removed", kSource, __LINE__, name);
        errno = EXDEV;
        return -1;
    }
    if (Empty(fd.fd) != 0) return -1;
    // What was emptied is removed only while it still is that folder and empty.
    if (unlinkat(at, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    return -1;
}

// Owner and mode of the open fd.
int ChangeFd(int fd, uid_t uid, gid_t gid, mode_t mode) {
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        fchown(fd, uid, gid) != 0)
        return -1;
    if (mode != static_cast<mode_t>(-1) && fchmod(fd, mode & 07777) != 0) return -1;
    return 0;
}

// The entries of the open folder fd, and below.
int ChangeBelow(int fd, uid_t uid, gid_t gid, mode_t mode) {
    std::vector<std::string> names;
    if (!ReadNames(fd, names)) return -1;
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            if (fchownat(fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
                return -1;
            continue;
        }
        if (ChangeAt(fd, name.c_str(), uid, gid, mode, true) != 0) {
            if (errno == ENOENT) continue;
            // Swapped for a link since the look: its owner as a link.
            if (errno == ELOOP &&
                (fchownat(fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT))
                continue;
            return -1;
        }
    }
    return 0;
}

// The components of an absolute path; false for a relative path or one
// with "." or "..".
bool Components(const std::string &path, std::vector<std::string> *out) {
    if (path.empty() || path[0] != '/') return false;
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string c = path.substr(at, slash - at);
        if (c == "." || c == "..") return false;
        if (!c.empty()) out->push_back(std::move(c));
        at = slash + 1;
    }
    return true;
}

// A folder on the way to the one made: made as "mkdir -p" makes parents
// (0777 less the umask), then opened.
int MakeParentAt(int parent, const char *leaf) {
    const int fd = OpenDirAt(parent, leaf);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (mkdirat(parent, leaf, 0777) != 0 && errno != EEXIST) return -1;
    return OpenDirAt(parent, leaf);
}

// Makes the missing folders of comps below "/" as "mkdir -p -m mode" does
// (the last with mode), each opened without following a link.
int MakeWalk(const std::vector<std::string> &comps, mode_t mode) {
    int fd = open("/", kDirFlags);
    for (size_t i = 0; fd >= 0 && i < comps.size(); ++i) {
        bool created = false;
        const int next = i + 1 < comps.size() ? MakeParentAt(fd, comps[i].c_str())
                                              : MakeFolderAt(fd, comps[i].c_str(), mode, &created);
        const int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

}  // namespace

int ChangeAt(int at, const char *name, uid_t uid, gid_t gid, mode_t mode, bool tree) {
    if (!name || !*name || strchr(name, '/') || IsDotName(name)) {
        errno = EINVAL;
        return -1;
    }
    try {
        // The entry itself, whatever it is, never what a link names.
        Fd path(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!path.ok() || fstat(path.fd, &st) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            Fd dir(openat(path.fd, ".", kDirFlags));
            if (!dir.ok()) return -1;
            if (tree && ChangeBelow(dir.fd, uid, gid, mode) != 0) return -1;
            return ChangeFd(dir.fd, uid, gid, mode);
        }
        // A file, a FIFO or a device is never opened: its owner through the
        // descriptor of the entry, its mode through that descriptor's name
        // in /proc, which is the entry itself (no link, checked above).
        if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
            fchownat(path.fd, "", uid, gid, AT_EMPTY_PATH) != 0)
            return -1;
        if (mode == static_cast<mode_t>(-1)) return 0;
        const std::string self = "/proc/self/fd/" + std::to_string(path.fd);
        return chmod(self.c_str(), mode & 07777);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int OpenDirAt(int at, const char *name) {
    if (!name || !*name) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openat(at, name, kDirFlags);
    // O_DIRECTORY answers ENOTDIR for a link too: a link is named as one.
    if (fd < 0 && errno == ENOTDIR) {
        struct stat st;
        errno = fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP
                                                                                        : ENOTDIR;
    }
    return fd;
}

int OpenDirPath(const std::string &path) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    int fd = open("/", kDirFlags);
    size_t pos = 1;
    while (fd >= 0 && pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        const int next = OpenDirAt(fd, part.c_str());
        const int err = errno;
        close(fd);
        fd = next;
        errno = err;
    }
    return fd;
}

int OpenParentPath(const std::string &path, std::string *leaf) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const size_t slash = path.rfind('/', end - 1);
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    const std::string name = path.substr(slash + 1, end - slash - 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    if (leaf) *leaf = name;
    return OpenDirPath(slash == 0 ? "/" : path.substr(0, slash));
}

bool CopyAttributesFd(int src, int dst, const struct stat &st) {
    if (!CopyXattrsFd(src, dst)) return false;
    if (fchown(dst, st.st_uid, st.st_gid) != 0) return false;
    // After the owner: chown clears the set-id bits.
    if (fchmod(dst, st.st_mode & 07777) != 0) return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return futimens(dst, times) == 0;
}

TreeError CopyTreeAt(int src, int dst, const std::function<void(uint64_t)> &copied) {
    try {
        Copier c(copied, dst);
        return c.Folder(src, dst, "");
    } catch (const std::bad_alloc &) {
        return {ENOMEM, TreeError::kTarget};
    }
}

TreeError CopyEntryAt(int src, const char *name, int dst,
                      const std::function<void(uint64_t)> &copied) {
    if (!name || !*name || strchr(name, '/') || IsDotName(name))
        return {EINVAL, TreeError::kSource};
    try {
        Copier c(copied, dst);
        return c.One(src, dst, name);
    } catch (const std::bad_alloc &) {
        return {ENOMEM, TreeError::kTarget};
    }
}

int RemoveTreeAt(int at, const char *name, const struct stat *expect) {
    if (!name || !*name || strchr(name, '/') || IsDotName(name)) {
        errno = EINVAL;
        return -1;
    }
    try {
        struct stat parent;
        if (fstat(at, &parent) != 0) return -1;
        return RemoveBelow(at, name, expect, parent.st_dev, true);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int SetAsideAt(int at, const char *name, std::string *aside) {
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    for (unsigned n = 0; n < 1000; ++n) {
        char other[kPathMax];
        const int len =
            snprintf(other, sizeof other, "%s.aside.%d.%u", name, static_cast<int>(getpid()), n);
        if (len < 0 || static_cast<size_t>(len) >= 256) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (renameat2(at, name, at, other, RENAME_NOREPLACE) == 0) {
            SLIBLog(LOG_ERR, "%s(%d) %s (owner %u, mode %o) was in the way: set aside as %s",
                    kSource, __LINE__, name, static_cast<unsigned>(st.st_uid),
                    static_cast<unsigned>(st.st_mode), other);
            if (aside) *aside = other;
            return 0;
        }
        if (errno == ENOENT) return 0;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool IsRootPrivateDir(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

int MakeFreshDirAt(int at, const char *name) {
    for (int round = 0; round < 8; ++round) {
        struct stat st;
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Root's own private folder: an earlier run's, removed. Anything
            // else is somebody's: set aside, never used or removed.
            const bool removed = IsRootPrivateDir(st) && RemoveTreeAt(at, name, &st) == 0;
            if (!removed && SetAsideAt(at, name) != 0) return -1;
        } else if (errno != ENOENT) {
            return -1;
        }
        if (mkdirat(at, name, 0700) != 0) {
            if (errno == EEXIST) continue;  // planted again: another round
            return -1;
        }
        const int fd = openat(at, name, kDirFlags);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
            return -1;
        }
        // The umask may have taken nothing from 0700, but another may have
        // swapped a folder of its own in: only root's private one is used.
        if (fstat(fd, &st) != 0 || !IsRootPrivateDir(st) || fchmod(fd, 0700) != 0) {
            close(fd);
            continue;  // not ours: the next round sets it aside
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int OpenParentResolved(const std::string &path, std::string *leaf, std::string *resolved) {
    std::vector<std::string> comps;
    if (!Components(path, &comps) || comps.empty()) {
        errno = EINVAL;
        return -1;
    }
    *leaf = comps.back();
    std::string parent;
    for (size_t i = 0; i + 1 < comps.size(); ++i)
        parent += "/" + comps[i];
    char real[PATH_MAX];
    if (!realpath(parent.empty() ? "/" : parent.c_str(), real)) return -1;
    *resolved = real;
    return OpenDirPath(*resolved);
}

int MakeFolderAt(int parent, const char *leaf, mode_t mode, bool *created) {
    *created = false;
    int fd = OpenDirAt(parent, leaf);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (mkdirat(parent, leaf, mode & 07777) != 0) {
        if (errno != EEXIST) return -1;
        return OpenDirAt(parent, leaf);  // made meanwhile by another
    }
    fd = OpenDirAt(parent, leaf);
    if (fd < 0) return -1;
    *created = true;
    if (fchmod(fd, mode & 07777) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int MakeFoldersNoFollow(const std::string &path, mode_t mode) {
    std::vector<std::string> comps;
    if (!Components(path, &comps)) {
        errno = EINVAL;
        return -1;
    }
    return MakeWalk(comps, mode);
}

int RenameFolderNoFollow(const std::string &from, const std::string &to) {
    std::string fromLeaf, toLeaf, resolved;
    const int fromDir = OpenParentResolved(from, &fromLeaf, &resolved);
    if (fromDir < 0) return -1;
    const int toDir = OpenParentResolved(to, &toLeaf, &resolved);
    int folder = toDir < 0 ? -1 : OpenDirAt(fromDir, fromLeaf.c_str());
    int result = -1;
    struct stat st, moved;
    if (folder >= 0 && fstat(folder, &st) == 0 &&
        renameat(fromDir, fromLeaf.c_str(), toDir, toLeaf.c_str()) == 0) {
        if (fstatat(toDir, toLeaf.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
            moved.st_dev == st.st_dev && moved.st_ino == st.st_ino) {
            result = 0;
        } else {
            // Swapped between the open and the move: whatever went goes back.
            renameat(toDir, toLeaf.c_str(), fromDir, fromLeaf.c_str());
            errno = ESTALE;
        }
    }
    const int saved = errno;
    for (int fd : {folder, toDir, fromDir})
        if (fd >= 0) close(fd);
    errno = saved;
    return result;
}

}  // namespace slib
