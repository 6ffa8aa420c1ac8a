// The opener of a file of this process's own at a fixed name in a folder
// other users may write to (declared in slib_rewrite.h). It calls nothing of
// the library, so that the lock table below the writer can use it too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "slib_rewrite.h"

namespace {

// A file that may be used as it is: this process's user's regular file with
// one name that grants nobody more than mode does.
bool IsOwn(const struct stat &st, mode_t mode) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & 07777 & ~mode) == 0;
}

}  // namespace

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
            if (fstat(fd, &st) == 0 && IsOwn(st, mode)) {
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
                // A file of our own that another process of this user has
                // just put there is used, never removed.
                if (IsOwn(st, mode)) continue;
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
