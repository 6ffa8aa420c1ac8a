#include "updt_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "flash_io.h"
#include "qavo_accfile.h"
#include "qavo_group.h"
#include "qavo_user.h"
#include "sdk_pwhash.h"
#include "sdk_userset.h"
#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_eventlog.h"
#include "slib_keyvalue.h"
#include "slib_line.h"
#include "slib_lock.h"
#include "slib_proc.h"
#include "slib_rewrite.h"
#include "slib_tree.h"
#include "slib_util.h"
#include "updt_analyze.h"
#include "updt_patchinfo.h"
#include "updt_redboot.h"

using qflash::Fd;
using qflash::ReadFull;
using qflash::WriteFull;

namespace {

constexpr const char kRcAtalk[] = "/usr/qavo/etc/rc.atalk";
constexpr const char kPapdConf[] = "/usr/qavo/etc/papd.conf";
constexpr const char kProfile[] = "/etc/profile";
constexpr const char kRcDir[] = "/usr/qavo/etc/rc.d";
constexpr const char kJumboFrame[] = "/usr/qavo/etc/rc.d/S78JumboFrame.sh";
constexpr const char kManutilConf[] = "/usr/qavo/etc/manutil.conf";
constexpr const char kEtcRc[] = "/etc/rc";
constexpr const char kFstab[] = "/etc/fstab";
constexpr const char kPhpIni[] = "/usr/qavo/etc/php.ini";
constexpr const char kCrontab[] = "/etc/crontab";
constexpr const char kWriteableConfigs[] = "/writeable/configs";
constexpr const char kWriteableLogs[] = "/writeable/logs";
constexpr const char kMtuKey[] = "MTUValue";

// Files that the account fix changes, itself or through the account
// database's transaction.
constexpr const char *kAccountFiles[] = {
    SZF_GROUP,     SZF_PASSWD,   SZF_SHADOW,    SZF_SMBPASSWD, SZF_SMBCONF,
    SZF_USER_MAIL, SZF_HTPASSWD, SZF_AFPD_CONF, SZF_CUR_UID,   SZF_GROUP_DESC,
};

// System accounts that the fix creates when they are missing.
constexpr const char kFtpGroupLine[] = "ftp:x:21:nobody,ftp,nobody";
constexpr const char kAnonPasswdLine[] =
    "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin";
constexpr const char kAnonShadowLine[] = "anonymous:*:10933:0:99999:7:::";
constexpr const char kFtpPasswdLine[] = "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin";
constexpr const char kFtpShadowLine[] = "ftp:*:10933:0:99999:7:::";

// Local accounts above this id clash with the system's ftp accounts.
constexpr unsigned kSystemIdLimit = 1024;
constexpr int kEventLevel = 1;
// Flags of the account queries: local accounts only.
constexpr uint32_t kLocalOnly = 1;

// One file as it was before the migration touched it.
struct Saved {
    std::string path;
    enum Kind { kAbsent, kFile, kLink } kind = kAbsent;
    std::string tmp;     // its saved version, waiting beside it (kFile, kLink)
    std::string target;  // for kLink
    struct stat st {};
};

// The configuration stage as one change: the locks of every file it touches,
// held from the save to its end; the saved versions beside their files; and
// the put-back journal, written before the first step, so that a stage a
// kill or a power cut interrupts is put back whole by the next taker of any
// of its locks (the next updater included), never left half migrated.
struct Stage {
    std::optional<slib::ScopedLock> locks;
    slib::CommitJournal journal;
    std::vector<Saved> saved;
    bool open = false;  // the journal is written: the stage must end or go back
};
std::unique_ptr<Stage> gStage;

// The name of a file's saved version beside it.
std::string SavedCopyPath(const std::string &path) {
    return path + ".tmp.saved";
}

bool ReadWhole(const std::string &path, std::string *out) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.ok()) return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t r = ReadFull(fd.fd, buf, sizeof buf);
        if (r < 0) return false;
        out->append(buf, static_cast<size_t>(r));
        if (r < static_cast<ssize_t>(sizeof buf)) return true;
    }
}

// Whether st is a folder this process's user (root) alone may change.
bool IsOwnFolder(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Moves whatever stands at name in the folder dir out of the way, under a
// name of its own beside it (the walker's); logged. False when nothing could
// be moved.
bool SetAside(int dir, const char *name, const std::string &shown) {
    std::string aside;
    if (slib::SetAsideAt(dir, name, &aside) == 0) {
        SLIBLog(LOG_ERR, "%s:%d(%s) [%s] is not a folder of the update's own; set aside as [%s]",
                __FILE__, __LINE__, __func__, shown.c_str(), aside.c_str());
        return true;
    }
    SLIBLog(LOG_ERR, "%s:%d(%s) [%s] cannot be set aside, errno=(%d)[%s]", __FILE__, __LINE__,
            __func__, shown.c_str(), errno, strerror(errno));
    return false;
}

// The folder name in dir as one of the update's own, by its descriptor:
// made with mkdirat when missing; one that stands there is used only when
// keep allows and it is a folder of root's alone (no link, nobody else may
// write it), otherwise it is set aside and a fresh one is made. -1 (logged)
// when none can be had. A folder made gets mode (less the umask).
int OwnFolder(int dir, const char *name, const std::string &shown, bool keep, mode_t mode) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool made = mkdirat(dir, name, mode & 0755) == 0;
        if (!made && errno != EEXIST) break;
        Fd fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd.ok() && fstat(fd.fd, &st) == 0 && IsOwnFolder(st) && (made || keep)) {
            const int kept = fd.fd;
            fd.fd = -1;
            return kept;
        }
        if (!SetAside(dir, name, shown)) return -1;
    }
    SLIBLog(LOG_ERR, "%s:%d(%s) cannot create [%s], errno=(%d)[%s]", __FILE__, __LINE__, __func__,
            shown.c_str(), errno, strerror(errno));
    return -1;
}

// The migration's folder in the update's backup folder, made fresh: the
// backup folder must be root's alone (the flash's backup is in it).
int SaveFolder() {
    const std::string top = std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR;
    if (!szUpdateDir[0]) return -1;
    Fd update(open(szUpdateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!update.ok()) {
        SLIBLog(LOG_ERR, "%s:%d(%s) cannot open [%s], errno=(%d)[%s]", __FILE__, __LINE__, __func__,
                szUpdateDir, errno, strerror(errno));
        return -1;
    }
    if (mkdirat(update.fd, UPDT_BACKUP_DIR, 0700) != 0 && errno != EEXIST) {
        SLIBLog(LOG_ERR, "%s:%d(%s) cannot create [%s], errno=(%d)[%s]", __FILE__, __LINE__,
                __func__, top.c_str(), errno, strerror(errno));
        return -1;
    }
    Fd backup(openat(update.fd, UPDT_BACKUP_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // One of root's that a wide umask left open to others is closed first:
    // what another account put in it meanwhile is set aside below.
    if (backup.ok() && fstat(backup.fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SLIBLog(LOG_ERR, "%s:%d(%s) [%s] was open to others (mode %04o); closed", __FILE__,
                __LINE__, __func__, top.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        if (fchmod(backup.fd, st.st_mode & 07755) != 0)
            SLIBLog(LOG_ERR, "%s:%d(%s) cannot close [%s], errno=(%d)[%s]", __FILE__, __LINE__,
                    __func__, top.c_str(), errno, strerror(errno));
    }
    if (!backup.ok() || fstat(backup.fd, &st) != 0 || !IsOwnFolder(st)) {
        SLIBLog(LOG_ERR, "%s:%d(%s) [%s] is not a folder of root's alone; nothing is saved there",
                __FILE__, __LINE__, __func__, top.c_str());
        return -1;
    }
    return OwnFolder(backup.fd, UPDT_CONFIG_BACKUP_DIR, top + "/" + UPDT_CONFIG_BACKUP_DIR, false,
                     0700);
}

// A new file name in the folder dir (of root's alone) holding data.
bool WriteNewAt(int dir, const std::string &name, const std::string &data) {
    Fd fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.ok() && WriteFull(fd.fd, data.data(), data.size()) && fsync(fd.fd) == 0;
}

// Saves one file: its version beside it (for the put-back) and a copy in the
// update's backup folder. False (logged) when it cannot be saved.
bool SaveOne(int dir, const std::string &path, Saved *s) {
    s->path = path;
    s->tmp = SavedCopyPath(path);
    // A saved version left by a run killed after its end goes first.
    if (!slib::RewriteSet::Discard(s->tmp)) {
        SLIBLog(LOG_ERR, "%s:%d(%s) cannot remove [%s], errno=(%d)[%s]", __FILE__, __LINE__,
                __func__, s->tmp.c_str(), errno, strerror(errno));
        return false;
    }
    if (lstat(path.c_str(), &s->st) != 0) {
        if (errno == ENOENT) return true;
        SLIBLog(LOG_ERR, "%s:%d(%s) cannot examine [%s], errno=(%d)[%s]", __FILE__, __LINE__,
                __func__, path.c_str(), errno, strerror(errno));
        return false;
    }
    std::string data;
    if (S_ISLNK(s->st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0 || n == static_cast<ssize_t>(sizeof target)) return false;
        s->kind = Saved::kLink;
        s->target.assign(target, static_cast<size_t>(n));
        if (symlink(s->target.c_str(), s->tmp.c_str()) != 0 ||
            (lchown(s->tmp.c_str(), s->st.st_uid, s->st.st_gid) != 0 && errno != EPERM)) {
            SLIBLog(LOG_ERR, "%s:%d(%s) cannot save [%s] as [%s], errno=(%d)[%s]", __FILE__,
                    __LINE__, __func__, path.c_str(), s->tmp.c_str(), errno, strerror(errno));
            return false;
        }
    } else if (S_ISREG(s->st.st_mode)) {
        bool existed = false;
        s->kind = Saved::kFile;
        if (!slib::KeepCopy(path, s->tmp, &existed) || !existed || !ReadWhole(s->tmp, &data)) {
            SLIBLog(LOG_ERR, "%s:%d(%s) cannot save [%s] as [%s], errno=(%d)[%s]", __FILE__,
                    __LINE__, __func__, path.c_str(), s->tmp.c_str(), errno, strerror(errno));
            return false;
        }
    } else {
        SLIBLog(LOG_ERR, "%s:%d(%s) [%s] is not a file", __FILE__, __LINE__, __func__,
                path.c_str());
        return false;
    }
    // The backup folder's copy of a file is for people: the put-back reads
    // only the version beside the file.
    if (s->kind == Saved::kFile &&
        !WriteNewAt(dir, std::to_string(gStage->saved.size() - 1), data)) {
        SLIBLog(LOG_ERR, "%s:%d(%s) cannot save [%s] in the backup folder, errno=(%d)[%s]",
                __FILE__, __LINE__, __func__, path.c_str(), errno, strerror(errno));
        return false;
    }
    return true;
}

// Removes the saved versions beside their files.
void DiscardSaved() {
    for (const Saved &s : gStage->saved)
        if (s.kind != Saved::kAbsent) slib::RewriteSet::Discard(s.tmp);
}

// Saves every file of paths and writes the put-back's journal; false
// (logged) when one cannot be saved, and then nothing may be changed.
bool SaveFiles(const std::vector<std::string> &paths) {
    const Fd dir(SaveFolder());
    if (!dir.ok()) return false;
    std::vector<slib::CommitStep> steps;
    for (const std::string &p : paths) {
        gStage->saved.emplace_back();
        Saved &s = gStage->saved.back();
        struct stat copy {};
        if (!SaveOne(dir.fd, p, &s) ||
            (s.kind != Saved::kAbsent && lstat(s.tmp.c_str(), &copy) != 0)) {
            DiscardSaved();
            return false;
        }
        steps.push_back({s.tmp, s.path, copy.st_dev, copy.st_ino, s.kind != Saved::kAbsent});
    }
    // Every saved version is on disk, name included, before the journal
    // that names it.
    for (const Saved &s : gStage->saved)
        if (s.kind != Saved::kAbsent) slib::SyncDir(s.tmp);
    if (!gStage->journal.Begin(steps, SLIBFileLockHeld(SLIB_LOCK_EX),
                               slib::CommitJournal::kPutBack)) {
        SLIBLog(LOG_ERR, "%s:%d(%s) the put-back journal cannot be written, errno=(%d)[%s]",
                __FILE__, __LINE__, __func__, errno, strerror(errno));
        DiscardSaved();
        return false;
    }
    gStage->open = true;
    return true;
}

void LogRemoveFailure(int line, const char *path) {
    int e = errno;
    SLIBLog(LOG_ERR, "%s:%d(%s) Failed to update [%s], errno=(%d)[%s]", __FILE__, line,
            "UPDTUpdateConfig", path, e, strerror(e));
}

// Removes a file; a missing file counts as removed. false with errno set.
bool RemoveFile(const char *path) {
    return remove(path) == 0 || errno == ENOENT;
}

// Copies the entry name of the folder from into the folder to (of root's
// alone) as "cp -a" does, through the library's walker: contents, mode,
// owner, times and extended attributes, links as links, special files made
// anew, folders whole. What stands at the name in to goes first: a folder
// of root's alone (an earlier run's copy) is removed, anything else is set
// aside. Nothing is opened by path or followed.
bool CopyEntry(int from, const char *name, int to, const std::string &shown) {
    struct stat there;
    if (fstatat(to, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        const bool gone = IsOwnFolder(there)       ? slib::RemoveTreeAt(to, name, &there) == 0
                          : S_ISDIR(there.st_mode) ? SetAside(to, name, shown)
                                                   : unlinkat(to, name, 0) == 0;
        if (!gone) return false;
    }
    const slib::TreeError e = slib::CopyEntryAt(from, name, to);
    if (e.failed()) errno = e.err;
    return !e.failed();
}

// The entries a shell's "dir/*" would give: names not starting with ".",
// sorted; a missing folder has none.
bool ListEntries(int dir, std::vector<std::string> *out) {
    const int again = dup(dir);
    std::unique_ptr<DIR, int (*)(DIR *)> d(again >= 0 ? fdopendir(again) : nullptr, closedir);
    if (!d) {
        if (again >= 0) close(again);
        return false;
    }
    while (dirent *e = readdir(d.get()))
        if (e->d_name[0] != '.') out->push_back(e->d_name);
    std::sort(out->begin(), out->end());
    return true;
}

// Copies the configuration and logs of "/writeable" to the volume; the
// folders may be missing or empty. The volume's folder is the update's own
// (a folder of root's alone, or made fresh), and its files are made anew.
int MigrateWriteable() {
    int result = 0;
    const std::string dest = std::string(szVolume) + "/" + UPDT_SAVED_CONFIG_DIR;
    Fd volume(open(szVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // As "mkdir -p" made it: 0755 under the usual umask.
    Fd to(volume.ok() ? OwnFolder(volume.fd, UPDT_SAVED_CONFIG_DIR, dest, true, 0755) : -1);
    if (!to.ok()) {
        SLIBLog(LOG_ERR, "%s:%d(%s) Failed to create [%s], errno=(%d)[%s]", __FILE__, __LINE__,
                __func__, dest.c_str(), errno, strerror(errno));
        return -1;
    }
    for (const char *source : {kWriteableConfigs, kWriteableLogs}) {
        Fd from(open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<std::string> items;
        if (!from.ok() ? errno != ENOENT : !ListEntries(from.fd, &items)) {
            SLIBLog(LOG_ERR, "%s:%d(%s) Failed to list %s, errno=(%d)[%s]", __FILE__, __LINE__,
                    __func__, source, errno, strerror(errno));
            result = -1;
        }
        for (const std::string &i : items) {
            SLIBLog(LOG_ERR, "copy [%s/%s] to [%s]", source, i.c_str(), dest.c_str());
            if (!CopyEntry(from.fd, i.c_str(), to.fd, dest + "/" + i)) {
                SLIBLog(LOG_ERR, "%s:%d(%s) Failed to copy [%s/%s] to [%s], errno=(%d)[%s]",
                        __FILE__, __LINE__, __func__, source, i.c_str(), dest.c_str(), errno,
                        strerror(errno));
                result = -1;
            }
        }
    }
    // Every copy on disk, not only the folder's entries.
    if (syncfs(to.fd) != 0 || fsync(to.fd) != 0) result = -1;
    return result;
}

// Removes every uncommented crontab line holding text; false on a failure.
bool DropCrontabLines(const char *text) {
    struct stat st;
    if (lstat(kCrontab, &st) != 0) return errno == ENOENT;  // no crontab, no job
    for (;;) {
        int r = SLIBFileSetLine(kCrontab, text, nullptr, 0);
        if (r == 0) return true;
        if (r < 0) return false;
    }
}

// The first of base1 .. baseMax that exists not, in a buffer of size bytes.
template <typename Known>
bool FreeName(const char *base, int max, size_t size, Known known, std::string *out) {
    std::vector<char> buf(size);
    for (int i = 1; i <= max; ++i) {
        int n = snprintf(buf.data(), size, "%s%d", base, i);
        if (n < 0 || static_cast<size_t>(n) >= size) return false;
        if (!known(buf.data())) {
            *out = buf.data();
            return true;
        }
    }
    return false;
}

bool GroupKnown(const char *name) {
    return getgrnam(name) != nullptr;
}
bool UserKnown(const char *name) {
    return getpwnam(name) != nullptr;
}

// Gives a local group "ftp" the first free name ftp1 .. ftp63.
bool RenameFtpGroup() {
    struct group *gr = getgrnam("ftp");
    if (!gr || gr->gr_gid <= kSystemIdLimit) return true;
    std::string newName;
    if (!FreeName("ftp", 63, 8, GroupKnown, &newName)) {
        SLIBLog(LOG_ERR, "%s (%d) No free name for the group [ftp].", __FILE__, __LINE__);
        return false;
    }
    int needed = 0;
    if (QAVOGroupGet(kLocalOnly, 1, "ftp", nullptr, 0, &needed) < 0 || needed <= 0) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to QAVOGroupGet() group [ftp].", __FILE__, __LINE__);
        return false;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(needed)]);
    if (!buf) {
        SLIBLog(LOG_ERR, "%s (%d) Failed QAVOMalloc(%d).", __FILE__, __LINE__, needed);
        return false;
    }
    auto *group = reinterpret_cast<QAVOGROUP *>(buf.get());
    if (QAVOGroupGet(kLocalOnly, 1, "ftp", group, needed, &needed) < 0) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to QAVOGroupGet() group [ftp].", __FILE__, __LINE__);
        return false;
    }
    group[0] = newName.data();
    if (QAVOGroupSet(kLocalOnly, 1, "ftp", const_cast<const char **>(group)) <= 0) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to rename the group [ftp] to [%s].", __FILE__, __LINE__,
                newName.c_str());
        return false;
    }
    QAVOLogEventWrite(QAVOLOG_CLASS_MAN, kEventLevel, UPDT_EVENT_GROUP_RENAMED, "ftp",
                      newName.c_str(), "", "");
    return true;
}

// The text without the lines of name.
std::string WithoutLinesOf(std::string_view text, const char *name) {
    std::string out;
    const std::string prefix = std::string(name) + ":";
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        nl = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(at, nl - at);
        if (line.substr(0, prefix.size()) != prefix) out += line;
        at = nl;
    }
    return out;
}

// The system's ftp group and its ftp and anonymous users, as one change of
// group, passwd and shadow: each file gets the lines it lacks at its top. A
// user whose passwd line is added gets the system's shadow line in place of
// any other line of its name (a person's hash never lands on the system
// account); one already in passwd gets its missing shadow line.
bool AddSystemAccounts() {
    struct File {
        const char *path;
        slib::Input in;
        std::string head;  // the lines to add, in their order
        std::string body;  // the file's text, less the lines replaced
    };
    File files[] = {{SZF_GROUP, {}, {}, {}}, {SZF_PASSWD, {}, {}, {}}, {SZF_SHADOW, {}, {}, {}}};
    for (File &f : files) {
        if (f.in.Read(f.path) != slib::Input::kRead || f.in.IsDirectory()) {
            SLIBLog(LOG_ERR, "%s (%d) Failed to read %s, errno=(%d)[%s]", __FILE__, __LINE__,
                    f.path, errno, strerror(errno));
            return false;
        }
        f.body = std::string(f.in.Text());
    }
    File &group = files[0], &passwd = files[1], &shadow = files[2];
    // Known as the system's readers know them: a line they cannot read is
    // no account.
    if (!GroupKnown("ftp")) group.head += std::string(kFtpGroupLine) + "\n";
    const struct {
        const char *name, *passwdLine, *shadowLine;
    } system[] = {{"ftp", kFtpPasswdLine, kFtpShadowLine},
                  {"anonymous", kAnonPasswdLine, kAnonShadowLine}};
    for (const auto &u : system) {
        if (!UserKnown(u.name)) {
            passwd.head += std::string(u.passwdLine) + "\n";
            shadow.body = WithoutLinesOf(shadow.body, u.name);
            shadow.head += std::string(u.shadowLine) + "\n";
        } else if (!getspnam(u.name)) {
            shadow.head += std::string(u.shadowLine) + "\n";
        }
    }
    slib::RewriteSet rw;
    std::vector<std::pair<std::string, std::string>> copies;
    for (File &f : files) {
        if (f.head.empty() && f.body.size() == f.in.Text().size()) continue;
        const std::string tmp = slib::TempPath(f.path);
        FILE *fp = rw.Open(f.path, f.in.Stat());
        const std::string text = f.head + f.body;
        if (!fp || fwrite(text.data(), 1, text.size(), fp) != text.size()) {
            SLIBLog(LOG_ERR, "%s (%d) Failed to write %s.", __FILE__, __LINE__, tmp.c_str());
            return false;
        }
        copies.emplace_back(tmp, f.path);
    }
    if (copies.empty()) return true;
    if (!rw.Keep() || !slib::RewriteSet::CommitKept(copies)) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to add the system's ftp accounts.", __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool FixFtpAccounts() {
    if (!RenameFtpGroup()) return false;
    if (UPDTRenameSystemUser("ftp") < 0 || UPDTRenameSystemUser("anonymous") < 0) return false;
    return AddSystemAccounts();
}

// The files the chosen steps may remove or edit.
std::vector<std::string> FilesToSave() {
    std::vector<std::string> p;
    if (blRemoveRcAtalk) p.push_back(kRcAtalk);
    if (blRemovePapdConf) p.push_back(kPapdConf);
    if (blFixFtpAccounts) p.insert(p.end(), std::begin(kAccountFiles), std::end(kAccountFiles));
    if (blRemoveProfile) p.push_back(kProfile);
    if (blRemoveJumboFrame) p.push_back(kJumboFrame);
    p.push_back(kManutilConf);
    if (blMigrateWriteable) {
        p.push_back(kEtcRc);
        p.push_back(kFstab);
    }
    p.push_back(kPhpIni);
    p.push_back(kCrontab);
    if (blFixMTUValue) p.push_back(SLIB_QAVOINFO_PATH);
    return p;
}

// Replaces an MTU value the new system does not take (4074, 9000) by the
// nearest it does; false when the value cannot be read or written.
bool FixMtuValue() {
    char mtu[32] = {};
    int r = SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, kMtuKey, mtu, sizeof mtu, 0);
    if (r < 0) r = SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, kMtuKey, mtu, sizeof mtu, 0);
    if (r < 0 && SLIBErrGet() == ERR_BUF_TOO_SMALL) return true;  // no value of those
    if (r < 0) {
        struct stat st;
        return lstat(SLIB_QAVOINFO_PATH, &st) != 0 && errno == ENOENT;  // no settings, no MTU
    }
    const char *to = nullptr;
    if (r > 0 && strcmp(mtu, "4074") == 0) to = "4000";
    if (r > 0 && strcmp(mtu, "9000") == 0) to = "8000";
    return !to ||
           SLIBFileSetKeyValue(SLIB_QAVOINFO_PATH, kMtuKey, to, SLIB_KEYVALUE_FMT_QUOTED) >= 0;
}

int Migrate() {
    int result = 0;
    auto removeStep = [&](const char *path, int line) {
        if (!RemoveFile(path)) {
            LogRemoveFailure(line, path);
            result = -1;
        }
    };
    if (blRemoveRcAtalk) removeStep(kRcAtalk, __LINE__);
    if (blRemovePapdConf) removeStep(kPapdConf, __LINE__);
    if (blFixFtpAccounts && !FixFtpAccounts()) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to add ftp user/group.", __FILE__, __LINE__);
        result = -1;
    }
    if (blRemoveProfile && !RemoveFile(kProfile)) {
        SLIBLog(LOG_ERR, "%s:%d(%s) Failed to remove /etc/profile, errno=(%d)[%s]", __FILE__,
                __LINE__, __func__, errno, strerror(errno));
        result = -1;
    }
    if (blRemoveJumboFrame && !RemoveFile(kJumboFrame)) {
        SLIBLog(LOG_ERR, "%s:%d(%s) Failed to remove S78JumboFrame.sh in %s, errno=(%d)[%s]",
                __FILE__, __LINE__, __func__, kRcDir, errno, strerror(errno));
        result = -1;
    }
    removeStep(kManutilConf, __LINE__);
    if (blMigrateWriteable) {
        // The copy goes first: what it takes is on the volume before anything
        // of the old system is removed.
        if (MigrateWriteable() != 0) result = -1;
        for (const char *path : {kEtcRc, kFstab}) {
            if (!RemoveFile(path)) {
                SLIBLog(LOG_ERR, "%s:%d(%s) Failed to remove %s, errno=(%d)[%s]", __FILE__,
                        __LINE__, __func__, path, errno, strerror(errno));
                result = -1;
            }
        }
    }
    if (!RemoveFile(kPhpIni)) {
        SLIBLog(LOG_ERR, "%s:%d(%s) Failed to remove /usr/qavo/etc/php.ini, errno=(%d)[%s]",
                __FILE__, __LINE__, __func__, errno, strerror(errno));
        result = -1;
    }
    // A step that fails fails the migration, which is then put back whole:
    // the old jobs and values never stand beside a "completed" update.
    if (!DropCrontabLines("vacuumdb")) {
        SLIBLog(LOG_ERR, "%s(%d) Failed to remove vacuumdb from crontab.", __FILE__, __LINE__);
        result = -1;
    }
    if (!DropCrontabLines("/bin/rm -f /var/log/*.html")) {
        SLIBLog(LOG_ERR, "%s(%d) Failed to remove \"rm -f /var/log/*.html\" from crontab.",
                __FILE__, __LINE__);
        result = -1;
    }
    if (blFixMTUValue && !FixMtuValue()) {
        SLIBLog(LOG_ERR, "%s(%d) Failed to update MTUValue in /etc/qavoinfo.conf.", __FILE__,
                __LINE__);
        result = -1;
    }
    return result;
}

}  // namespace

extern "C" int UPDTRenameSystemUser(const char *name) {
    if (!name) return -1;
    struct passwd *pw = getpwnam(name);
    if (!pw || pw->pw_uid <= kSystemIdLimit) return 0;
    std::string newName;
    if (!FreeName(name, 127, 64, UserKnown, &newName)) return -1;
    int needed = 0;
    if (QAVOUserGet(kLocalOnly, QAVO_USER_LOCAL, name, nullptr, 0, &needed) < 0 || needed <= 0) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to run QAVOUserGet() for user %s", __FILE__, __LINE__,
                name);
        return -1;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(needed)]);
    if (!buf) {
        SLIBLog(LOG_ERR, "%s (%d) Failed QAVOMalloc(%d).", __FILE__, __LINE__, needed);
        return -1;
    }
    auto *user = reinterpret_cast<QAVOUSER *>(buf.get());
    if (QAVOUserGet(kLocalOnly, QAVO_USER_LOCAL, name, user, needed, &needed) <= 0) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to QAVOUserGet() user [%s].", __FILE__, __LINE__, name);
        return -1;
    }
    std::string oldName = name;  // name may point into the platform's buffer
    QAVOUSERSET rec{};
    rec.nType = QAVO_USER_LOCAL;
    rec.szOldName = oldName.data();
    rec.szName = newName.data();
    rec.szPasswd = user->password;  // the stored hash: the password stays
    rec.szDesc = user->description;
    rec.nExpire = user->expiry;
    // The mail address moves with the user.
    rec.szMail = user->mail && user->mail[0] ? user->mail : nullptr;
    if (QAVOUserSet(QAVO_USER_LOCAL, &rec, 1) <= 0) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to rename the user [%s] to [%s].", __FILE__, __LINE__,
                oldName.c_str(), newName.c_str());
        return -1;
    }
    QAVOLogEventWrite(QAVOLOG_CLASS_MAN, kEventLevel, UPDT_EVENT_USER_RENAMED, oldName.c_str(),
                      newName.c_str(), "", "");
    return 0;
}

// The locks of the files the chosen steps touch, each the one its other
// writers take: the account files' by the file-lock table (and the account
// database's own), the crontab's, php.ini's and qavoinfo.conf's, fstab's and
// /etc/rc's.
uint32_t StageLocks() {
    // The settings, the crontab and PHP's settings: the table's locks.
    uint32_t locks = SLIB_LOCK_QAVOINFO | slib::FileLockOf(SLIB_QAVOINFO_PATH) |
                     slib::FileLockOf(kCrontab) | slib::FileLockOf(kPhpIni);
    if (blFixFtpAccounts) {
        locks |= SLIB_LOCK_PW | SLIB_LOCK_GR;
        for (const char *file : kAccountFiles)
            locks |= slib::FileLockOf(file);
    }
    if (blMigrateWriteable) locks |= SLIB_LOCK_FSTAB | SLIB_LOCK_RC;
    return locks;
}
constexpr int kStageLockTimeout = 5;

extern "C" int UPDTUpdateConfig(void) {
    try {
        gStage = std::make_unique<Stage>();
        // Taking the locks also puts back a stage that a kill interrupted,
        // before anything is saved.
        gStage->locks.emplace(StageLocks(), SLIB_LOCK_EX, kStageLockTimeout);
        if (!gStage->locks->Held()) {
            SLIBLog(LOG_ERR,
                    "%s:%d(%s) the configuration files are busy (cannot be locked); nothing was "
                    "changed",
                    __FILE__, __LINE__, __func__);
            gStage.reset();
            return -1;
        }
        if (!SaveFiles(FilesToSave())) {
            SLIBLog(LOG_ERR, "%s:%d(%s) the configuration cannot be saved; nothing was changed",
                    __FILE__, __LINE__, __func__);
            gStage.reset();
            return -1;
        }
        if (Migrate() != 0) return -1;  // the locks stay until it is put back
        // Done: nothing is to be put back any more, once every change is
        // on disk.
        for (const Saved &s : gStage->saved)
            slib::SyncDir(s.path);
        gStage->journal.End();
        DiscardSaved();
        gStage.reset();
        return 0;
    } catch (const std::bad_alloc &) {
        SLIBLog(LOG_ERR, "%s:%d(%s) out of memory", __FILE__, __LINE__, __func__);
        // What was changed goes back with UPDTRestoreConfig.
        if (gStage && !gStage->open) gStage.reset();
        return -1;
    }
}

extern "C" int UPDTRestoreConfig(void) {
    if (!gStage || !gStage->open) {
        gStage.reset();
        return 0;
    }
    // Every file back to its saved version as one change; one that cannot
    // go back leaves the journal, for the next taker of the locks.
    int result = 0;
    if (gStage->journal.FinishPutBack()) {
        DiscardSaved();
    } else {
        SLIBLog(LOG_ERR,
                "%s:%d(%s) Failed to put the configuration back; the next taker of its "
                "locks finishes it",
                __FILE__, __LINE__, __func__);
        result = -1;
    }
    gStage.reset();
    return result;
}
