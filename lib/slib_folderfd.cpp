// Folders opened and made one component at a time by descriptor.
#include "slib_folderfd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace slib {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// openat of a folder without following a link: ELOOP for a link (the
// kernel's O_DIRECTORY answers ENOTDIR first), ENOTDIR for anything else
// that is no folder.
int OpenDirAt(int parent, const char *leaf) {
    const int fd = openat(parent, leaf, kDirFlags);
    if (fd < 0 && errno == ENOTDIR) {
        struct stat st;
        if (fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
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

// Opens comps[0..count) below "/", or makes the missing ones when make is
// set (the last with mode).
int Walk(const std::vector<std::string> &comps, size_t count, bool make, mode_t mode) {
    int fd = open("/", kDirFlags);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
        bool created = false;
        const int next = !make           ? OpenDirAt(fd, comps[i].c_str())
                         : i + 1 < count ? MakeParentAt(fd, comps[i].c_str())
                                         : MakeFolderAt(fd, comps[i].c_str(), mode, &created);
        const int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

}  // namespace

int OpenFolderNoFollow(const std::string &path) {
    std::vector<std::string> comps;
    if (!Components(path, &comps)) {
        errno = EINVAL;
        return -1;
    }
    return Walk(comps, comps.size(), false, 0);
}

int OpenParentNoFollow(const std::string &path, std::string *leaf) {
    std::vector<std::string> comps;
    if (!Components(path, &comps) || comps.empty()) {
        errno = EINVAL;
        return -1;
    }
    *leaf = comps.back();
    return Walk(comps, comps.size() - 1, false, 0);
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
    return OpenFolderNoFollow(*resolved);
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
    return Walk(comps, comps.size(), true, mode);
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
