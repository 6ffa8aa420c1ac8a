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
    const int fd = openat(parent, leaf, kDirFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (mkdirat(parent, leaf, 0777) != 0 && errno != EEXIST) return -1;
    return openat(parent, leaf, kDirFlags);
}

// Opens comps[0..count) below "/", or makes the missing ones when make is
// set (the last with mode).
int Walk(const std::vector<std::string> &comps, size_t count, bool make, mode_t mode) {
    int fd = open("/", kDirFlags);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
        bool created = false;
        const int next = !make           ? openat(fd, comps[i].c_str(), kDirFlags)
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
    int fd = openat(parent, leaf, kDirFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (mkdirat(parent, leaf, mode & 07777) != 0) {
        if (errno != EEXIST) return -1;
        return openat(parent, leaf, kDirFlags);  // made meanwhile by another
    }
    fd = openat(parent, leaf, kDirFlags);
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

}  // namespace slib
