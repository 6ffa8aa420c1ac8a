// Helpers shared by the USB and eSATA mount code, and the mount-point test.
#include "qavo_usbmount_util.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "qavo_usbmount.h"
#include "raid/qavo_raiddisk.h"
#include "slib_errcode.h"
#include "slib_eventlog.h"
#include "slib_file.h"
#include "slib_tree.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"
#include "slib_str.h"
#include "slib_szlist.h"
#include "slib_util.h"
#include "volfs_util.h"

namespace usbm {

// True only for a non-null, non-empty name of at most max characters, each a lowercase ASCII
// letter or a digit. So "sdb1" passes, while "sdB", "sd-b" and "../sda" fail, which keeps the name
// usable after "/dev/" and as a key.
bool PlainName(const char *name, size_t max) {
    if (!name || !*name || strlen(name) > max) return false;
    for (const char *p = name; *p; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))) return false;
    return true;
}

// Caps a kernel disk name at 7 characters, tighter than the 31 allowed by the postfix-number code
// in qavo_usbvol.cpp.
bool PlainDevice(const char *device) {
    return PlainName(device, 7);
}

namespace {
// The index is the numeric filesystem code (0 reiserfs, 1 vfat, 2 ext3, 3 ntfs), and FsName and
// FsCode are inverses over these four.
const char *const kFsNames[] = {"reiserfs", "vfat", "ext3", "ntfs"};
}  // namespace

const char *FsName(int code) {
    // Codes outside 0..3 give nullptr instead of reading past the table.
    return code >= 0 && code <= 3 ? kFsNames[code] : nullptr;
}

// Exact, case-sensitive match: "ext3" gives 2, while "EXT3", an unknown name or null gives -1.
int FsCode(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < 4; ++i)
        if (strcmp(name, kFsNames[i]) == 0) return i;
    return -1;
}

// Runs argv[0] with the given arguments, waits and returns what SLIBProcExecWaitIO returns. The
// pointer array borrows each string's buffer, so argv must not change during the call.
int Run(const std::vector<std::string> &argv) {
    try {
        std::vector<const char *> v;
        v.reserve(argv.size() + 1);
        for (const auto &a : argv)
            v.push_back(a.c_str());
        v.push_back(nullptr);
        return SLIBProcExecWaitIO(v.data(), nullptr, -1, -1, 0);
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// Joins the arguments with single spaces for log lines only; nothing is quoted, so {"/bin/umount",
// "/a b"} logs as "/bin/umount /a b".
std::string Line(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// Fills out with device, mount point, type and options of each /proc/mounts line that splits into
// exactly six whitespace-separated fields, skipping other lines. False when a list cannot be
// allocated or the file cannot be read, and out may then hold entries already added.
bool Mounts(std::vector<Mount> *out) {
    out->clear();
    PSLIBSZLIST lines = PslSLIBSzListAlloc(64);
    if (!lines) return false;
    const int read = SLIBFileReadLines("/proc/mounts", &lines);
    // Taken only after the read because the read receives the list by address and may replace it.
    slib::SzListPtr hold(lines);
    if (read < 0) return false;
    for (int i = 0; i < lines->nItem; ++i) {
        PSLIBSZLIST tok = PslSLIBSzListAlloc(8);
        if (!tok) return false;
        const int split = SLIBStrSepNonEmpty(lines->pszItem[i], " \t\n", &tok);
        slib::SzListPtr holdTok(tok);
        if (split < 0 || tok->nItem != 6) continue;
        out->push_back({tok->pszItem[0], tok->pszItem[1], tok->pszItem[2], tok->pszItem[3]});
    }
    return true;
}

// True when path or anything below it is mounted. "/volumeUSB1" is busy for "/volumeUSB1" and
// "/volumeUSB1/usbshare" but not for "/volumeUSB10", since the prefix test includes the slash. An
// unreadable table or an allocation failure also counts as busy.
bool Busy(const std::string &path) {
    std::vector<Mount> m;
    try {
        if (!Mounts(&m)) return true;
        for (const auto &e : m)
            if (e.point == path || e.point.compare(0, path.size() + 1, path + "/") == 0)
                return true;
    } catch (const std::bad_alloc &) {
        return true;
    }
    return false;
}

// Refuses the empty path and the root; true only when rm exits 0.
bool SafeRemove(const std::string &path) {
    if (path.empty() || path == "/") return false;
    if (Busy(path)) {
        SLIBLog(LOG_ERR, "%s(%d): %s is in use; not removed", __func__, __LINE__, path.c_str());
        return false;
    }
    // --one-file-system keeps rm out of any filesystem mounted below path after the Busy check,
    // and "--" stops a path starting with '-' from being taken as an option.
    return Run({"/bin/rm", "-rf", "--one-file-system", "--", path}) == 0;
}

bool MakeDir(const std::string &path) {
    // By descriptor from "/": a link a user left on the way (the folder of
    // an earlier mount may be anybody's to write) is never followed.
    slib::Fd dir(slib::MakeFoldersNoFollow(path, 0777));
    return dir.ok();
}

// Runs the attempts in order and stops at the first after which the table no longer lists point
// exactly, returning true. Each command's own exit code is ignored; false when every attempt
// leaves point listed.
bool Unmount(const std::string &point, const std::vector<std::vector<std::string>> &attempts,
             const char *func) {
    for (size_t i = 0; i < attempts.size(); ++i) {
        Run(attempts[i]);
        // umount may report a failure for a second name after the first one
        // went: only the mount table tells.
        std::vector<Mount> m;
        // Starts as listed so that an unreadable table or an allocation failure counts as still
        // mounted and the next attempt runs.
        bool listed = true;
        try {
            if (Mounts(&m)) {
                listed = false;
                for (const auto &e : m)
                    if (e.point == point) listed = true;
            }
        } catch (const std::bad_alloc &) {
        }
        if (!listed) return true;
        const std::string line = Line(attempts[i]);
        if (i + 1 < attempts.size())
            SLIBLog(LOG_ERR,
                    "%s(%d): %s failed(Error Code:%s) will try to unmount the whole disk "
                    "later.",
                    func, __LINE__, line.c_str(), strerror(errno));
        else
            SLIBLog(LOG_ERR, "%s(%d): %s failed(Error Code:%s)", func, __LINE__, line.c_str(),
                    strerror(errno));
    }
    return false;
}

// True at once when no mount is listed at point. When one is, or the table cannot be read (-1), a
// plain umount is tried and judged by the table.
bool UndoMount(const std::string &point, const char *func) {
    if (BlQAVOIsMountPoint(point.c_str()) == 0) return true;
    SLIBLog(LOG_ERR, "%s(%d): %s may be mounted after the failed mount: unmounting it", func,
            __LINE__, point.c_str());
    return Unmount(point, {{"/bin/umount", point}}, func);
}

// True only when the table names no mount of /dev/<device>. An unreadable table, a remaining mount
// or an allocation failure gives false, the first two with a log line.
bool DiskReleased(const char *device, const char *func) {
    try {
        std::string dev, point;
        const int found = volfs::FindDiskMount(std::string("/dev/") + device, &dev, &point);
        if (found == 0) return true;
        if (found < 0)
            SLIBLog(LOG_ERR, "%s(%d): %s cannot be read; %s may still be mounted", func, __LINE__,
                    volfs::kMountTable, device);
        else
            SLIBLog(LOG_ERR, "%s(%d): %s is still mounted at %s", func, __LINE__, dev.c_str(),
                    point.c_str());
    } catch (const std::bad_alloc &) {
    }
    return false;
}

// The eSATA disk name from the defaults file, or "" when absent, longer than 3 characters or not
// plain: "sdc" is accepted, "sdc1" and "SDC" are not.
std::string EsataName() {
    char v[16] = "";
    if (SLIBFileGetKeyValue(slib::kQavoinfoDefaults, "esatadiskname", v, sizeof v, 0) <= 0)
        return "";
    if (strlen(v) > 3 || !PlainDevice(v)) return "";
    return v;
}

void Event(unsigned id, const char *a1, const char *a2) {
    QAVOLogEventWrite(QAVOLOG_CLASS_SYS, 1, id, a1, a2, nullptr, nullptr);
}

// True only for a plain disk name that is neither an internal RAID slot disk nor an array member
// in /proc/mdstat; any doubt gives false.
bool MayFormat(const char *device) {
    if (!PlainDevice(device)) return false;
    const std::string dev = std::string("/dev/") + device;
    // Without the slot count any disk may be an internal one.
    const int slots = QAVORaidDiskMaxNumGet();
    if (slots <= 0) return false;
    for (int i = 0; i < slots; ++i) {
        const char *d = QAVORaidDiskDevGet(i);
        if (d && dev == d) return false;
    }
    // A member partition is listed in "/proc/mdstat" as <device><n>[<role>].
    try {
        PSLIBSZLIST lines = PslSLIBSzListAlloc(16);
        if (!lines) return false;
        const int read = SLIBFileReadLines("/proc/mdstat", &lines);
        slib::SzListPtr hold(lines);
        // No list: no arrays at all. A list that fails to be read (mid-read
        // too) may name the disk.
        if (read < 0) return SLIBErrGet() == ERR_OPEN_FAILED && errno == ENOENT;
        // For "md2 : active raid1 sdb3[0] sdc3[1]" and device "sdb", the hit at "sdb3[0]" follows
        // a space, digit 3 is skipped and '[' is reached, so false. Device "sd" hits there too but
        // stops at 'b' and is ignored.
        const size_t n = strlen(device);
        for (int i = 0; i < lines->nItem; ++i) {
            const char *l = lines->pszItem[i];
            for (const char *p = strstr(l, device); p; p = strstr(p + 1, device)) {
                // A hit must start the line or follow a space, so "sdb" inside "xsdb1[0]" does not
                // count.
                if (p != l && p[-1] != ' ') continue;
                const char *q = p + n;
                while (*q >= '0' && *q <= '9')
                    ++q;
                if (*q == '[') return false;
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

HeldDisk::~HeldDisk() {
    if (fd_ >= 0) close(fd_);
}

// Opens /dev/<device> read-only once per object; a second call while open, or a name that is not
// plain, gives false. The path is kept for Same.
bool HeldDisk::Open(const char *device) {
    if (fd_ >= 0 || !PlainDevice(device)) return false;
    path_ = std::string("/dev/") + device;
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
}

// True when the held descriptor and the path still name the same block device (equal st_rdev) and
// its size in whole MiB equals sizeMB: 1073741824 bytes >> 20 gives 1024. Any failing call gives
// false.
bool HeldDisk::Same(uint64_t sizeMB) const {
    struct stat held, named;
    uint64_t bytes = 0;
    return fd_ >= 0 && fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 &&
           S_ISBLK(held.st_mode) && S_ISBLK(named.st_mode) && held.st_rdev == named.st_rdev &&
           ioctl(fd_, BLKGETSIZE64, &bytes) == 0 && (bytes >> 20) == sizeMB;
}

// Sets total and used in MiB with byte counts rounded up: block size 4096 with 1000 blocks is
// 4096000 bytes, and (4096000 + 1048575) / 1048576 gives 4. On statfs failure both are zeroed and
// the status set to error; otherwise the status is untouched.
void FillSpace(const std::string &point, QAVOUSBVOLINFO *info) {
    auto roundUpMiB = [](uint64_t bytes) { return (bytes + 1048575) / 1048576; };
    struct statfs st;
    if (statfs(point.c_str(), &st) != 0) {
        info->total = info->used = 0;
        info->status = QAVO_USBVOL_ERROR;
        return;
    }
    const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
    info->total = roundUpMiB(bsize * st.f_blocks);
    const uint64_t avail = roundUpMiB(bsize * st.f_bavail);
    // Rounding both values up can make avail exceed total, so the difference is clamped at 0.
    info->used = info->total > avail ? info->total - avail : 0;
}

}  // namespace usbm

// Returns 1 when the table lists path exactly, 0 when not, and -1 for a null path, an unreadable
// table or lack of memory. Mounts below path do not count.
extern "C" int BlQAVOIsMountPoint(const char *path) {
    if (!path) return slib::Fail(ERR_BAD_PARAMETERS);
    std::vector<usbm::Mount> m;
    try {
        if (!usbm::Mounts(&m)) return -1;
        for (const auto &e : m)
            if (e.point == path) return 1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
    return 0;
}
