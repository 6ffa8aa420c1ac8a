// Share folders on the data volumes: tests, preparation, removal and moves
// to another volume through its staging folder "@tmp".
#include "qavo_sharedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qavo_share.h"
#include "qavo_volume.h"
#include "share_path.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"
#include "slib_run.h"
#include "slib_tree.h"
#include "slib_util.h"

namespace {

constexpr const char *kSource = "sdk/qavoshare";
constexpr size_t kPathMax = 4096;
// The counting copy writes its status whenever it has grown by more than this.
constexpr uint64_t kStatusStep = 0xA00000;

bool VolumeRoot(const std::string &path, std::string *root) {
    static const char kPrefix[] = "/volume";
    if (path.compare(0, 7, kPrefix) != 0) return false;
    size_t end = path.find('/', 7);
    if (end == std::string::npos) end = path.size();
    const std::string tail = path.substr(7, end - 7);
    bool ok = false;
    if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '4') {
        ok = true;
    } else if (tail == "SATA") {
        ok = true;
    } else if (tail.compare(0, 3, "USB") == 0 && tail.size() > 3) {
        ok = true;
        for (size_t i = 3; i < tail.size(); ++i) {
            if (!isdigit(static_cast<unsigned char>(tail[i]))) ok = false;
        }
    }
    if (ok && root) *root = path.substr(0, end);
    return ok;
}

// Status file of the counting copy.
struct CountState {
    const char *statusFile;
    uint64_t count = 0;
    uint64_t written = 0;
    void Write() {
        char value[32];
        snprintf(value, sizeof(value), "%lld", static_cast<long long>(count));
        if (SLIBFileSetKeyValue(statusFile, QAVO_COPY_FILE_SIZE_KEY, value,
                                SLIB_KEYVALUE_FMT_QUOTED) < 0) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) SLIBFileSetKeyValue error,file=%s,key='%s'!", statusFile,
                          QAVO_COPY_FILE_SIZE_KEY);
        }
        written = count;
    }
};

// Fails the copy with the code of the errno of a write.
int WriteFailure(int err) {
    if (err == ENOSPC || err == EDQUOT) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d): write error,not enough space");
        return slib::Fail(ERR_NO_SPACE);
    }
    SLIB_LOG_FUNC(LOG_ERR, "%s(%d): write error");
    return slib::Fail(ERR_WRITE_FAILED);
}

// The counting copy of the open folder src into the open folder dst: the
// walker's copy with the bytes of regular files counted into the status
// file. 0, or -1 with the code set.
int CopyTree(int src, int dst, CountState &state) {
    const slib::TreeError e = slib::CopyTreeAt(src, dst, [&state](uint64_t n) {
        state.count += n;
        // The end of each file, and every time the count grew by a step.
        if (n == 0 || state.count - state.written > kStatusStep) state.Write();
    });
    if (!e.failed()) return 0;
    if (e.side == slib::TreeError::kTarget) {
        if (e.err == ENOSPC || e.err == EDQUOT) SLIB_LOG_FUNC(LOG_ERR, "%s(%d)Not enough space ");
        return WriteFailure(e.err);
    }
    SLIB_LOG_FUNC(LOG_ERR, "%s(%d) read error,errno=%d", e.err);
    return slib::Fail(e.err == ENAMETOOLONG ? ERR_BAD_PARAMETERS : ERR_READ_FAILED);
}

// The volume's root folder, opened without following a link.
int OpenVolume(int volume) {
    return slib::OpenDirPath(QAVO_VOLUME_PREFIX + std::to_string(volume));
}

// The volume's staging folder "@tmp", made (0777, as every mover expects
// it) when missing; a link or a file at its name is refused, never used.
int OpenStaging(int volFd) {
    if (mkdirat(volFd, QAVO_SHARE_STAGING, 0777) == 0) {
        const int fd = slib::OpenDirAt(volFd, QAVO_SHARE_STAGING);
        if (fd >= 0 && fchmod(fd, 0777) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    if (errno != EEXIST) return -1;
    return slib::OpenDirAt(volFd, QAVO_SHARE_STAGING);
}

// The folders between a volume root and a name, opened one by one.
int OpenSub(int volFd, const char *sub) {
    if (!sub || !*sub) return openat(volFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path(sub);
    int fd = openat(volFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 0;
    while (fd >= 0 && pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(pos, slash - pos);
        pos = slash + 1;
        const int next = slib::OpenDirAt(fd, part.c_str());
        const int err = errno;
        close(fd);
        fd = next;
        errno = err;
    }
    return fd;
}

// The folder path "/volume<N>/[<sub>/]<name>".
std::string VolumePath(int volume, const char *sub, const char *name) {
    std::string p = QAVO_VOLUME_PREFIX + std::to_string(volume) + "/";
    if (sub && *sub) p += std::string(sub) + "/";
    return p + name;
}

// A single path component: not empty, no '/', not "." or "..".
bool IsComponent(const char *name) {
    return name && *name && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

// The folders between a volume root and a share's folder: none (NULL or
// empty), or a relative path of names (no empty, "." or ".." component).
bool IsSubFolder(const char *sub) {
    if (!sub || !*sub) return true;
    const std::string s(sub);
    size_t start = 0;
    while (true) {
        const size_t slash = s.find('/', start);
        const std::string part =
            s.substr(start, slash == std::string::npos ? slash : slash - start);
        if (!IsComponent(part.c_str())) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

namespace shareint {

bool IsSafeSharePath(const char *path, std::string *rootOut) {
    if (!path || path[0] != '/') return false;
    const size_t len = strnlen(path, kPathMax);
    if (len >= kPathMax) return false;
    for (const char *p = path; *p; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    }
    const std::string s(path);
    std::string root;
    if (!VolumeRoot(s, &root) || s.size() <= root.size() + 1) return false;
    // Every component below the root a real name.
    size_t pos = root.size();
    while (pos < s.size()) {
        size_t next = s.find('/', pos + 1);
        if (next == std::string::npos) next = s.size();
        const std::string comp = s.substr(pos + 1, next - pos - 1);
        if (comp.empty() || comp == "." || comp == "..") return false;
        pos = next;
    }
    // The existing part must not lead outside the root through a link.
    char resolvedRoot[PATH_MAX];
    if (!realpath(root.c_str(), resolvedRoot)) return false;
    std::string existing = s;
    char resolved[PATH_MAX];
    while (!realpath(existing.c_str(), resolved)) {
        if (errno != ENOENT) return false;
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos || slash < root.size()) return false;
        existing.resize(slash);
    }
    const std::string r(resolved), rr(resolvedRoot);
    if (existing == root) {
        if (r != rr) return false;
    } else if (r.compare(0, rr.size(), rr) != 0 || r.size() <= rr.size() || r[rr.size()] != '/') {
        return false;
    }
    if (rootOut) *rootOut = root;
    return true;
}

bool IsMountPoint(const char *path) {
    struct stat st, parent;
    if (lstat(path, &st) != 0) return false;
    const std::string p(path);
    const size_t slash = p.rfind('/');
    const std::string up = slash == 0 ? "/" : p.substr(0, slash);
    if (stat(up.c_str(), &parent) == 0 && parent.st_dev != st.st_dev) return true;
    FILE *fp = setmntent("/proc/mounts", "r");
    if (!fp) return true;  // cannot tell: treat it as one
    bool found = false;
    while (struct mntent *m = getmntent(fp)) {
        if (strcmp(m->mnt_dir, path) == 0) found = true;
    }
    if (ferror(fp)) found = true;  // the lines not read may list it
    endmntent(fp);
    return found;
}

namespace {

// The components of a path read as text: repeated and trailing slashes,
// "." and ".." resolved without looking at the disk.
std::vector<std::string_view> Components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

bool PathsOverlap(const std::string &a, const std::string &b) {
    // "/volume1/" and "/volume1//docs/." name the folders that "/volume1"
    // and "/volume1/docs" do.
    const std::vector<std::string_view> ca = Components(a), cb = Components(b);
    const size_t common = std::min(ca.size(), cb.size());
    return std::equal(ca.begin(), ca.begin() + static_cast<std::ptrdiff_t>(common), cb.begin());
}

bool FolderOfAShare(const std::string &folder, const char *except) {
    int need = 0;
    if (QAVOShareEnum(nullptr, 0, &need) < 0 || need <= 0) return true;
    std::vector<char *> names((static_cast<size_t>(need) + sizeof(char *) - 1) / sizeof(char *));
    const int n = QAVOShareEnum(names.data(), need, &need);
    if (n < 0) return true;
    for (size_t i = 0; i < static_cast<size_t>(n) && names[i] != nullptr; ++i) {
        if (except && strcmp(names[i], except) == 0) continue;
        char path[kPathMax] = "";
        if (QAVOSharePathGet(names[i], path, sizeof path) != 0) return true;
        if (PathsOverlap(folder, path)) return true;
    }
    return false;
}

}  // namespace shareint

extern "C" int QAVOShareIsDir(const char *path) {
    if (!path || strnlen(path, 2) < 2 || path[0] != '/') {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

extern "C" int SHAREIRemoveDir(const char *path, int type) {
    if (!path || type < 0) {
        SLIBLog(LOG_ERR,
                "qavoshare: SHAREIRemoveDir(): Bad arguments; type = [%d], szPath = [%s]\n", type,
                path ? path : "(null)");
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    if (type & 1) return 1;
    if (!shareint::IsSafeSharePath(path)) {
        SLIBLog(LOG_ERR, "%s(%d)Refused to remove %s", kSource, __LINE__, path);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 1;  // nothing to remove
    if (shareint::IsMountPoint(path)) {
        SLIBLog(LOG_ERR, "%s(%d)Refused to remove the mount point %s", kSource, __LINE__, path);
        return slib::Fail(ERR_SHARE_RMDIR);
    }
    try {
        // Removed from its parent's descriptor, never below a link or
        // across a mount point.
        std::string leaf;
        slib::Fd parent(slib::OpenParentPath(path, &leaf));
        if (!parent.ok() || slib::RemoveTreeAt(parent.fd, leaf.c_str()) != 0) {
            SLIBLog(LOG_ERR, "%s(%d)Failed to remove %s", kSource, __LINE__, path);
            return slib::Fail(ERR_WRITE_FAILED);
        }
        return 1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOShareSetDestFolder(const char *path, int keep, unsigned int mode) {
    if (!path || !*path) return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        std::string leaf;
        slib::Fd parent(slib::OpenParentPath(path, &leaf));
        int err = errno;
        if (parent.ok()) {
            struct stat st;
            if (fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                if (keep) return 0;
                if (slib::RemoveTreeAt(parent.fd, leaf.c_str(), &st) != 0) {
                    SLIBLog(LOG_ERR, "%s(%d)Failed to rmdir : %s", kSource, __LINE__, path);
                    return slib::Fail(ERR_SHARE_RMDIR);
                }
            }
            // The mode is given to what was made, by its descriptor.
            if (mkdirat(parent.fd, leaf.c_str(), static_cast<mode_t>(mode)) == 0) {
                slib::Fd made(slib::OpenDirAt(parent.fd, leaf.c_str()));
                if (made.ok() && fchmod(made.fd, mode & 07777) == 0) return 0;
            }
            err = errno;
        }
        SLIBLog(LOG_ERR, "%s(%d)Failed to mkdir : %s , reason=%s", kSource, __LINE__, path,
                strerror(err));
        return slib::Fail(err == ENOSPC ? ERR_NO_SPACE : ERR_MKDIR_FAILED);
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOShareCopy2Tmp(int srcVolume, int dstVolume, const char *sub, const char *name,
                                 const char *newName) {
    if (!BlQAVOVolIDIsValid(srcVolume) || !BlQAVOVolIDIsValid(dstVolume) || !IsSubFolder(sub) ||
        !IsComponent(name) || !IsComponent(newName)) {
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    try {
        const std::string source = VolumePath(srcVolume, sub, name);
        // The source by descriptor, no link on the way: what is copied is
        // the folder looked at, whatever its name names later.
        slib::Fd src(slib::OpenDirPath(source));
        if (!src.ok()) return slib::Fail(ERR_SHARE_PATH);
        int health = 0;
        if (QAVOVolHealthCheck(dstVolume, &health) != 0) {
            SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] Failed to check volume health, volID = %d",
                          dstVolume);
            return -1;
        }
        if (health != QAVO_VOLUME_WRITABLE) {
            SLIBErrSet(health == QAVO_VOLUME_NOT_MOUNTED ? ERR_VOLUME_CRASHED
                                                         : ERR_VOLUME_READONLY);
            SLIB_LOG(LOG_ERR, "%s(%d)illegal volume health, volID = %d, VolHealth=%d", dstVolume,
                     health);
            SLIB_LOG(LOG_ERR, "%s(%d)volume health has problem, volID = %d, VolHealth=%d",
                     dstVolume, health);
            return -1;
        }
        // The staging folder is shared by every move to this volume (and
        // writable by all): the copy goes into a folder of root's own made
        // fresh in it, and whatever stood at its name is set aside.
        const std::string staging = VolumePath(dstVolume, nullptr, QAVO_SHARE_STAGING);
        slib::Fd vol(OpenVolume(dstVolume));
        slib::Fd tmp(vol.ok() ? OpenStaging(vol.fd) : -1);
        if (!tmp.ok()) {
            SLIBErrSet(ERR_SHARE_COPY);
            SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] Failed to mkdir = %s", staging.c_str());
            return -1;
        }
        const std::string dest = staging + "/" + newName;
        SLIB_LOG(LOG_ERR, "%s(%d)path %s --> tmp %s ", source.c_str(), dest.c_str());
        slib::Fd out(slib::MakeFreshDirAt(tmp.fd, newName));
        if (!out.ok()) {
            SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X]failed to clean share at path : %s", dest.c_str());
            return slib::Fail(ERR_SHARE_COPY);
        }
        struct stat made, top;
        bool ok = fstat(out.fd, &made) == 0 && fstat(src.fd, &top) == 0 &&
                  !slib::CopyTreeAt(src.fd, out.fd).failed();
        // The copy's own folder takes the source's owner, times and
        // attributes; its mode stays root's private one until it is moved
        // into place.
        ok = ok && slib::CopyAttributesFd(src.fd, out.fd, top) && fchmod(out.fd, 0700) == 0;
        // On disk before the caller drops the source.
        if (ok && syncfs(out.fd) == 0) return 0;
        slib::RemoveTreeAt(tmp.fd, newName, &made);
        SLIBErrSet(ERR_SHARE_COPY);
        SLIB_LOG_CODE(LOG_ERR,
                      "%s(%d)[%X]failed to copy share to other volume : %s , szDestPath : %s",
                      source.c_str(), dest.c_str());
        return -1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOShareTmp2New(int volume, const char *sub, const char *name) {
    return shareint::StagedToNew(volume, name, sub, name);
}

int shareint::StagedToNew(int volume, const char *stagedName, const char *sub, const char *name,
                          mode_t mode) {
    if (!BlQAVOVolIDIsValid(volume) || !IsSubFolder(sub) || !IsComponent(name) ||
        !IsComponent(stagedName))
        return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        const std::string staged =
            VolumePath(volume, nullptr, QAVO_SHARE_STAGING) + "/" + std::string(stagedName);
        const std::string dest = VolumePath(volume, sub, name);
        slib::Fd vol(OpenVolume(volume));
        slib::Fd tmp(vol.ok() ? slib::OpenDirAt(vol.fd, QAVO_SHARE_STAGING) : -1);
        // The staged copy as a folder, never through a link put at its name.
        slib::Fd copy(tmp.ok() ? slib::OpenDirAt(tmp.fd, stagedName) : -1);
        struct stat st;
        if (!copy.ok() || fstat(copy.fd, &st) != 0) return slib::Fail(ERR_SHARE_PATH);
        auto failed = [&](const char *why) {
            SLIBErrSet(ERR_SHARE_MOVE);
            SLIB_LOG_CODE(LOG_ERR,
                          "%s(%d)[%X]failed to change share to other volume : %s , szDestPath : %s",
                          staged.c_str(), dest.c_str());
            if (why) SLIBLog(LOG_ERR, "%s(%d) %s: %s", kSource, __LINE__, staged.c_str(), why);
            return -1;
        };
        slib::Fd parent(vol.ok() ? OpenSub(vol.fd, sub) : -1);
        // rename(2) replaces an empty folder and refuses one holding data, so
        // the staged tree never lands inside an existing folder.
        if (!parent.ok() || renameat(tmp.fd, stagedName, parent.fd, name) != 0) {
            slib::RemoveTreeAt(tmp.fd, stagedName, &st);
            return failed(nullptr);
        }
        // Another name may have been put where the copy was between the
        // look and the move: only the copy stays in place.
        struct stat now;
        if (fstatat(parent.fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino) {
            slib::SetAsideAt(parent.fd, name);
            return failed("another entry took the staged copy's place");
        }
        // The mode goes to the folder that was moved, not to its name.
        if (fchmod(copy.fd, mode) != 0) return failed("cannot set its mode");
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int ShareDirCopy(const char *srcDir, const char *dstDir, const char *statusFile) {
    if (!srcDir || !dstDir || !statusFile) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d)bad NULL parameter");
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    try {
        slib::Fd src(slib::OpenDirPath(srcDir));
        struct stat st;
        if (!src.ok() || fstat(src.fd, &st) != 0) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d)source dir=%s not exist", srcDir);
            return slib::Fail(ERR_SHARE_PATH);
        }
        if (shareint::PathsOverlap(srcDir, dstDir)) return slib::Fail(ERR_BAD_PARAMETERS);
        // The copy goes into a folder of root's own made fresh at dstDir;
        // what stood there is set aside (an earlier copy of root's: removed).
        std::string leaf;
        slib::Fd parent(slib::OpenParentPath(dstDir, &leaf));
        slib::Fd out(parent.ok() ? slib::MakeFreshDirAt(parent.fd, leaf.c_str()) : -1);
        struct stat made;
        if (!out.ok() || fstat(out.fd, &made) != 0) {
            SLIBErrSet(errno == ENOSPC ? ERR_NO_SPACE : ERR_MKDIR_FAILED);
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) Failed to QAVOShareSetDestFolder dir=%s", dstDir);
            return -1;
        }
        CountState state{statusFile};
        char value[32] = "";
        if (SLIBFileGetKeyValue(statusFile, QAVO_COPY_FILE_SIZE_KEY, value, sizeof(value), 0) < 0) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) SLIBFileGetKeyValue error,file='%s',key='%s'!",
                          statusFile, QAVO_COPY_FILE_SIZE_KEY);
        }
        state.count = state.written = strtoull(value, nullptr, 10);
        int rc = CopyTree(src.fd, out.fd, state);
        if (rc == 0 && !slib::CopyAttributesFd(src.fd, out.fd, st)) rc = WriteFailure(errno);
        // The copy is on disk before a caller drops the source.
        if (rc == 0 && syncfs(out.fd) != 0) rc = WriteFailure(errno);
        if (rc != 0) {
            const SLIBERRCODE code = SLIBErrGet();
            slib::RemoveTreeAt(parent.fd, leaf.c_str(), &made);
            SLIBErrSet(code);
        }
        return rc;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int DirCp2NewVolTmp(int dstVolume, int srcVolume, const char *srcName,
                               const char *dstName, char *outPath, unsigned int outSize,
                               const char *statusFile) {
    if (!srcName || !dstName || !outPath || !statusFile || !IsComponent(srcName) ||
        !IsComponent(dstName)) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d): bad parameter");
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    if (dstVolume == srcVolume) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d): volume id is the same,id=%d", dstVolume);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    if (!BlQAVOVolIDIsValid(dstVolume) || !BlQAVOVolIDIsValid(srcVolume)) {
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    try {
        const std::string source = VolumePath(srcVolume, nullptr, srcName);
        const std::string staging = VolumePath(dstVolume, nullptr, QAVO_SHARE_STAGING);
        const std::string dest = staging + "/" + dstName;
        if (dest.size() + 1 > outSize) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) not enough buffer size to put new path=%s",
                          dest.c_str());
            return slib::Fail(ERR_BUF_TOO_SMALL);
        }
        SLIB_LOG(LOG_ERR, "%s(%d)path %s --> tmp %s ", source.c_str(), dest.c_str());
        slib::Fd vol(OpenVolume(dstVolume));
        slib::Fd tmp(vol.ok() ? OpenStaging(vol.fd) : -1);
        // A staging folder that cannot be made sets no code of its own: the
        // code left by an earlier call must not stand for it.
        const bool staged = tmp.ok();
        const int rc = staged ? ShareDirCopy(source.c_str(), dest.c_str(), statusFile) : -1;
        if (rc != 0) {
            if (!staged || SLIBErrGet() == 0) SLIBErrSet(ERR_SHARE_COPY);
            SLIB_LOG_CODE(LOG_ERR,
                          "%s(%d)[%X]failed to copy share to other volume : %s , szDestPath : %s",
                          source.c_str(), dest.c_str());
            return -1;
        }
        memset(outPath, 0, outSize);
        memcpy(outPath, dest.c_str(), dest.size());
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}
