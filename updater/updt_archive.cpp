// The system archive's move from the update folder to the volume, where the
// new system takes it after the reboot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "slib_errcode.h"
#include "slib_rewrite.h"
#include "slib_util.h"
#include "updt_driver.h"
#include "updt_status.h"
#include "updt_util.h"

namespace {

std::string gNote;

std::string Folder(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void SyncFolder(const std::string &path) {
    slib::Fd fd(open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok()) fsync(fd.fd);
}

// Copies the regular file from to tmp (a fresh file of this process's own,
// which nobody else may read while it is written) and gives the copy the
// source's owner and mode, as a rename keeps them; then syncs it. 0, or the
// errno of the failure. tmp is removed on failure.
int CopyWhole(const std::string &from, const std::string &tmp) {
    slib::Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (!in.ok()) return errno;
    if (fstat(in.fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    slib::Fd out(slib::OpenOwnFile(tmp.c_str(), O_WRONLY, 0600));
    if (!out.ok()) return errno;
    int err = 0;
    if (ftruncate(out.fd, 0) != 0) err = errno;
    char buf[65536];
    while (err == 0) {
        const ssize_t n = read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        for (ssize_t done = 0; err == 0 && done < n;) {
            const ssize_t w = write(out.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) err = w < 0 ? errno : EIO;
            if (w > 0) done += w;
        }
    }
    mode_t mode = st.st_mode & 07777;
    // A file system without owners refuses another one: the copy stays
    // root's then, without the set-id bits.
    if (err == 0 && fchown(out.fd, st.st_uid, st.st_gid) != 0) {
        if (errno == EPERM || errno == EINVAL)
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        else
            err = errno;
    }
    // After the owner: a change of owner takes the set-id bits.
    if (err == 0 && fchmod(out.fd, mode) != 0) err = errno;
    if (err == 0 && fsync(out.fd) != 0) err = errno;
    const int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err != 0) unlink(tmp.c_str());
    return err;
}

}  // namespace

bool updt::MoveArchive() {
    gNote.clear();
    const std::string from = std::string(szUpdateDir) + "/" + UPDT_SYSTEM_ARCHIVE;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return true;  // a package without one
    const std::string to = std::string(szVolume) + "/" + UPDT_VOLUME_ARCHIVE;
    // The new system takes the archive by its name on the volume: it gets
    // there whole or not at all. On one file system a rename; across file
    // systems a copy to a temporary name beside it, renamed when whole.
    int err = 0;
    if (rename(from.c_str(), to.c_str()) == 0) {
        SyncFolder(to);
        SyncFolder(from);
        return true;
    }
    err = errno;
    if (err == EXDEV) {
        const std::string tmp = to + ".tmp";
        err = CopyWhole(from, tmp);
        if (err == 0 && rename(tmp.c_str(), to.c_str()) != 0) {
            err = errno;
            unlink(tmp.c_str());
        }
        if (err == 0) {
            SyncFolder(to);
            if (unlink(from.c_str()) != 0)
                SLIBLog(LOG_ERR, "%s(%d): fail to remove [%s] after its copy, errno = %d", __func__,
                        __LINE__, from.c_str(), errno);
            return true;
        }
    }
    SLIBLog(LOG_ERR, "%s(%d): mv %s to %s/%s fail.", "main", __LINE__, from.c_str(), szVolume,
            UPDT_VOLUME_ARCHIVE);
    const std::string failed = "Failed to move " + from + " to " + to;
    UPDTLog(failed.c_str());
    // Whatever stood at the name before stays as it was; the whole archive
    // is still in the update folder.
    gNote = "The system archive was not moved to " + to + " (" + strerror(err) +
            "); the whole archive is " + from;
    SLIBLog(LOG_ERR, "%s(%d): %s", __func__, __LINE__, gNote.c_str());
    UPDTLog(gNote.c_str());
    if (UPDTWriteMessage(UPDT_MESSAGE_KEY, gNote.c_str()) < 0)
        SLIBLog(LOG_ERR, "%s(%d): fail to write [%s]", __func__, __LINE__, UPDT_MESSAGE_FILE);
    return false;
}

const std::string &updt::ArchiveNote() {
    return gNote;
}
