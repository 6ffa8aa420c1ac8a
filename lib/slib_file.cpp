// File and file-system utilities.
#include "slib_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "slib_append.h"
#include "slib_errcode.h"
#include "slib_line.h"
#include "slib_run.h"
#include "slib_str.h"
#include "slib_util.h"

namespace {

// Source name of the messages of these operations.
constexpr const char *kSource = "lib/qavomisc";
// Flags of the line matcher that apply to names: prefix, suffix, caseless.
constexpr int kMatchFlags = 0x2 | 0x4 | 0x400;

using slib::Fail;

bool FsStat(const char *path, int line, struct statfs64 &st) {
    if (!path) {
        SLIBLog(LOG_ERR, "%s(%d)bad parameter", kSource, line);
        return false;
    }
    return statfs64(path, &st) == 0;
}

// Whether a name that failed to be looked at or entered may be passed over
// without the total becoming smaller than the tree: it is gone (removed
// meanwhile), no longer a directory (replaced, a link now), or shut to
// this process (permission), which counts what it can see. Anything else
// (no descriptors left, no memory, an I/O error) makes the size unknown.
bool Skippable(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM;
}

// How many levels keep their directory open during the walk; deeper
// levels are opened again from the deepest one kept, one name at a time,
// so a tree of any depth needs a bounded number of descriptors.
constexpr size_t kHeldLevels = 32;

// One directory of the walk: its name in its parent, its descriptor (-1
// once closed, below the held levels), and the sub-directories still to
// enter.
struct Level {
    std::string name;
    int fd = -1;
    std::vector<std::string> subdirs;
};

// Reads the open directory fd: adds its regular files (counted through
// symlinks) to total and notes its real sub-directories. The descriptor
// stays open. False when the directory cannot be read whole.
bool ReadLevel(int fd, int64_t &total, std::vector<std::string> &subdirs) {
    const int own = dup(fd);
    if (own < 0) return false;
    DIR *dir = fdopendir(own);
    if (!dir) {
        close(own);
        return false;
    }
    rewinddir(dir);
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir);
        if (!e) {
            ok = errno == 0;  // the end, or a failed read
            break;
        }
        if (e->d_name[0] == '.') continue;  // hidden names, "." and ".."
        SLIBLog(LOG_ERR, "%s (%d) filename: %s", kSource, 1092, e->d_name);
        struct stat st;
        if (fstatat(fd, e->d_name, &st, 0) == 0) {
            if (S_ISREG(st.st_mode)) total += st.st_size;
        } else if (!Skippable(errno)) {
            ok = false;
            break;
        }
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (Skippable(errno)) continue;
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) subdirs.emplace_back(e->d_name);
    }
    closedir(dir);
    return ok;
}

// Opens the directory of levels[depth] as a real directory (no link
// followed): from its parent's descriptor when that is held, else from the
// deepest held level down, one name at a time. -1 with errno.
int OpenLevel(const std::vector<Level> &levels, size_t depth, const std::string &name) {
    size_t from = depth;
    while (levels[from].fd < 0)
        --from;  // level 0 is always held
    int fd = levels[from].fd;
    bool own = false;
    auto step = [&](const std::string &n) {
        const int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        if (own) close(fd);
        fd = next;
        own = true;
        errno = err;
        return next >= 0;
    };
    for (size_t d = from + 1; d <= depth; ++d)
        if (!step(levels[d].name)) return -1;
    return step(name) ? fd : -1;
}

// Sum of the regular files under the open directory rootfd (which it
// closes). Directories are entered only as real directories, by
// descriptor, so a symlink loop or a symlinked tree is never walked and the
// process's working directory is never touched. -1 when any part of the
// tree cannot be read for another reason than permission: a smaller number
// would let a move go ahead onto a volume too small.
int64_t DirSize(int rootfd) {
    std::vector<Level> levels;
    int64_t total = 0;
    bool ok = true;
    try {
        levels.push_back(Level{{}, rootfd, {}});
        ok = ReadLevel(rootfd, total, levels.back().subdirs);
        while (ok && !levels.empty()) {
            Level &top = levels.back();
            if (top.subdirs.empty()) {
                if (top.fd >= 0) close(top.fd);
                levels.pop_back();
                continue;
            }
            // Everything that may throw comes before the open, so that no
            // descriptor is ever left outside the levels.
            Level next{std::move(top.subdirs.back()), -1, {}};
            top.subdirs.pop_back();
            levels.reserve(levels.size() + 1);
            const int fd = OpenLevel(levels, levels.size() - 1, next.name);
            if (fd < 0) {
                ok = Skippable(errno);  // unreadable: not counted
                continue;
            }
            next.fd = fd;
            levels.push_back(std::move(next));
            ok = ReadLevel(fd, total, levels.back().subdirs);
            if (levels.size() > kHeldLevels) {
                close(levels.back().fd);
                levels.back().fd = -1;
            }
        }
    } catch (const std::bad_alloc &) {
        if (levels.empty()) close(rootfd);  // not yet a level of the walk
        ok = false;
    }
    for (const Level &l : levels)
        if (l.fd >= 0) close(l.fd);
    return ok ? total : -1;
}

// A stream mode that fopen and its kin take: "r", "w" or "a" first.
bool ValidMode(const char *mode) {
    return mode && (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a');
}

}  // namespace

extern "C" uint64_t SLIBGetFsFreeSize(const char *path) {
    struct statfs64 st;
    if (!FsStat(path, 949, st)) return 0;
    return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
}

extern "C" uint64_t SLIBGetFsAvailSize(const char *path) {
    struct statfs64 st;
    if (!FsStat(path, 917, st)) return 0;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

extern "C" uint64_t SLIBGetFsUsedSize(const char *path) {
    struct statfs64 st;
    if (!FsStat(path, 979, st)) return 0;
    return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
}

extern "C" int64_t SLIBGetDirSize(const char *directory) {
    if (!directory || !*directory) {
        SLIBLog(LOG_ERR, "%s (%d) Bad parameter.", kSource, 1074);
        return -1;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    return DirSize(fd);
}

extern "C" uint64_t SLIBGetDirSizeByDu(const char *path) {
    if (!path) {
        SLIBLog(LOG_ERR, "%s(%d)bad parameter", kSource, __LINE__);
        return 0;
    }
    try {
        // The path is one argument of its own: no shell reads it. It is
        // still measured as the encoder would take it (8192 bytes).
        std::string escaped(8192, '\0');
        if (SLIBStrEncodeParam(path, escaped.data(), static_cast<int>(escaped.size())) != 0) {
            SLIBLog(LOG_ERR, "%s(%d)Failed to encode param for /usr/bin/du -sk %s", kSource,
                    __LINE__, path);
            return 0;
        }
        const std::string cmd = std::string("/usr/bin/du -slk ") + path;
        const char *argv[] = {"/usr/bin/du", "-slk", path, nullptr};
        const slib::CommandOutput r = slib::RunCommand(argv);
        // A du that failed, was killed or cut short has measured nothing:
        // no size, however its first line reads.
        if (!r.Ok()) {
            SLIBLog(LOG_ERR, "%s(%d)failed to get string from popen(%s)", kSource, __LINE__,
                    cmd.c_str());
            return 0;
        }
        const std::string line = r.text.substr(0, r.text.find('\n'));
        if (!isdigit(static_cast<unsigned char>(line.c_str()[0]))) {
            SLIBLog(LOG_ERR,
                    "%s(%d)failed to get size by popen(%s), maybe error occurred, result=%s",
                    kSource, __LINE__, cmd.c_str(), line.c_str());
            return 0;
        }
        return strtoull(line.c_str(), nullptr, 10) * 1024;
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return 0;
    }
}

extern "C" int SLIBFileTruncate(const char *path) {
    if (!path) return Fail(ERR_BAD_PARAMETERS);
    FILE *fp = fopen(path, "we");
    if (!fp) return Fail(ERR_OPEN_FAILED);
    bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    if (fclose(fp) != 0 || !ok) return Fail(ERR_WRITE_FAILED);
    return 0;
}

extern "C" int SLIBFileAppendLine(const char *path, const char *text) {
    if (!path || !text) return Fail(ERR_BAD_PARAMETERS);
    FILE *fp = fopen(path, "a+e");
    if (!fp) return Fail(ERR_OPEN_FAILED);
    // A last line without its newline must not run into the new one.
    struct stat st;
    char last = '\n';
    if (fstat(fileno(fp), &st) == 0 && st.st_size > 0 &&
        pread(fileno(fp), &last, 1, st.st_size - 1) != 1)
        last = '\n';
    const off_t start = slib::AppendStart(fp);
    bool ok = start >= 0 && (last == '\n' || fputc('\n', fp) != EOF) && fputs(text, fp) != EOF &&
              fputc('\n', fp) != EOF && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    // A line that cannot be written whole is cut off again.
    if (!ok && start >= 0) slib::CutBack(fp, start);
    if (fclose(fp) != 0) ok = false;
    return ok ? 0 : Fail(ERR_WRITE_FAILED);
}

extern "C" int BlSLIBIsRegularFile(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

extern "C" int SLIBFileReadLines(const char *path, PSLIBSZLIST *pplist) {
    if (!path || !pplist || !*pplist) return Fail(ERR_BAD_PARAMETERS);
    FILE *fp = fopen(path, "re");
    if (!fp) return Fail(ERR_OPEN_FAILED);
    // Whole lines, whatever their length.
    char *buf = nullptr;
    size_t cap = 0;
    int result = 0;
    while (getline(&buf, &cap, fp) > 0) {
        if (SLIBSzListPush(pplist, buf) < 0) {
            result = -1;
            break;
        }
    }
    if (result == 0 && !feof(fp)) result = Fail(ferror(fp) ? ERR_READ_FAILED : ERR_OUT_OF_MEMORY);
    free(buf);
    fclose(fp);
    return result;
}

extern "C" int SLIBDirEnum(const char *directory, const char *key, PSLIBSZLIST *pplist, int flags) {
    if (!directory || !pplist || !*pplist || flags < 0) return Fail(ERR_BAD_PARAMETERS);
    if (!(flags & (SLIB_DIRENUM_DIRS | SLIB_DIRENUM_FILES)))
        flags |= SLIB_DIRENUM_DIRS | SLIB_DIRENUM_FILES;
    DIR *dir = opendir(directory);
    if (!dir) return Fail(ERR_OPEN_FAILED);
    int result = 0;
    try {
        std::string sub;
        while (struct dirent *e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            sub = std::string(directory) + "/" + e->d_name;
            struct stat st;
            if (stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            if (!(flags & SLIB_DIRENUM_DIRS)) continue;
            if (key && BlSLIBFileMatchLine(e->d_name, key, flags & kMatchFlags) != 1) continue;
            if (SLIBSzListPush(pplist, e->d_name) < 0) {
                result = -1;
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        result = Fail(ERR_OUT_OF_MEMORY);
    }
    closedir(dir);
    return result < 0 ? -1 : (*pplist)->nItem;
}

extern "C" FILE *SLIBFileOpen(const char *path, const char *mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    char m[8];
    snprintf(m, sizeof m, "%s", mode);
    return fopen(path, m);
}

// The caller's mode goes to the C library unchanged; a mode it would refuse
// is refused here before the caller's stream is touched.
extern "C" FILE *SLIBFileDescOpen(int fd, const char *mode) {
    if (!ValidMode(mode)) {
        errno = EINVAL;
        return nullptr;
    }
    return fdopen(fd, mode);
}

extern "C" FILE *SLIBFileReopen(const char *path, const char *mode, FILE *stream) {
    if (!ValidMode(mode) || !stream) {
        errno = EINVAL;
        return nullptr;
    }
    return freopen(path, mode, stream);
}
