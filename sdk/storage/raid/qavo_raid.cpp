// md RAID arrays: status from the md driver, numbering, creation and
// destruction with mdadm, members, upgrade and repair candidates, growth and
// the system arrays; each internal disk's status as an array member, and
// its partitioning for the arrays.
#include "qavo_raid.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qavo_raiddisk.h"
#include "raiddisk_util.h"
#include "slib_errcode.h"
#include "slib_proc.h"
#include "slib_rewrite.h"
#include "slib_str.h"
#include "volfs_util.h"

using namespace raiddisk;

namespace {

// Last error code of the array functions, read through QAVORaidVolErrGet. Success never clears it,
// so it only means something right after a call has failed. QAVORaidVolFindUnusedID and MayUse
// read it straight after a status query to tell an absent array (QAVO_RAID_ERR_NODEV) from other
// failures.
int g_volErr = 0;

// Most members ReadStatus keeps for one array and the largest diskCount QAVORaidDevCreate accepts;
// a fifth present member makes the status read fail instead of being dropped.
constexpr int kMaxMembers = 4;
// Number of md disk numbers ReadStatus asks the driver about, 0 to 26, whatever the array's
// designed size.
constexpr int kDiskNumbers = 27;
constexpr const char *kMdadm = "mdadm";

// Lets a failure path read "return VolFail(code)": the code goes to g_volErr and the caller
// returns 1.
int VolFail(int err) {
    g_volErr = err;
    return 1;
}

// The slot count, 0 (logged) when it cannot be read: the caller fails.
int MaxDisks(const char *fn, int line) {
    // Slot count from the disk layer, logged under the caller's function and line. Every caller
    // takes 0 as a failure and stops before touching any array.
    const int n = QAVORaidDiskMaxNumGet();
    if (n <= 0) {
        SLIBLog(LOG_ERR, "(%s)%s(%d):Failed to get Max volume number, nothing is done", __FILE__,
                fn, line);
        return 0;
    }
    return n;
}

// One character for the md number, used to build mdadm command lines and grep patterns: md 3 gives
// '3'.
char MdChar(int md) {
    return static_cast<char>('0' + md);
}

// Device node of the array: md 12 gives "/dev/md12".
std::string MdDev(int md) {
    return "/dev/md" + std::to_string(md);
}

// system() of a command line: -1 when it did not run, else the exit status
// (a command killed by a signal counts as status 255).
int Status(const std::string &cmd) {
    // Makes wait statuses comparable to plain exit codes. An exit of 2 gives 2, a command killed
    // by a signal gives 255, and -1 is kept only for a command that never ran.
    int st = SLIBSysSystem(cmd.c_str());
    if (st == -1) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}

// Takes the value Status returned and shifts it back by 8 for the "status" field. An exit code of
// 2 is logged as status 512 with WEXITSTATUS 2.
void LogCmd(const std::string &cmd, int status) {
    if (status == -1)
        SLIBLog(LOG_ERR, "%s(%d)Failed to fork : status = -1", __FILE__, __LINE__);
    else
        SLIBLog(LOG_ERR,
                "%s(%d)Failed to execute cmd : %s , status = %d , WEXITSTATUS(status) = %d",
                __FILE__, __LINE__, cmd.c_str(), status << 8, status);
}

// Partition index that holds the members of an array: md0 uses index 0, md1 uses index 1, and
// every data array (md2 and up) uses index 2.
int PartIndexOf(int md) {
    return md == 0 ? 0 : md == 1 ? 1 : 2;
}

// Fills the resynchronisation words; 0, or the error code.
int SyncInfo(int fd, int *state, float *percent) {
    // The driver fills three words. A zero first word means idle, a zero second word means
    // pending, and otherwise the third word is the total the second is measured against. Words {1,
    // 500, 2000} give running at 25.0 per cent. A zero third word is refused before the division.
    uint32_t words[3] = {0, 0, 0};
    if (ioctl(fd, QAVO_MD_SYNC_STATUS, words) != 0) {
        // ENODEV means the array is not running. It goes back as its own code and is not logged,
        // because callers read it as an absent array.
        if (errno == ENODEV) return QAVO_RAID_ERR_NODEV;
        SLIBLog(LOG_ERR, "%s(%d): failed to ioctl for sync status, errno=%s", __func__, __LINE__,
                strerror(errno));
        return QAVO_RAID_ERR_CMD;
    }
    if (words[0] == 0) {
        *state = QAVO_RAID_SYNC_IDLE;
        *percent = 0;
    } else if (words[1] == 0) {
        *state = QAVO_RAID_SYNC_PENDING;
        *percent = 0;
    } else if (words[2] == 0) {
        SLIBLog(LOG_ERR, "%s(%d): bad finish sectors, finish sectors=%lu", __func__, __LINE__,
                static_cast<unsigned long>(words[2]));
        return QAVO_RAID_ERR_CMD;
    } else {
        *state = QAVO_RAID_SYNC_RUNNING;
        *percent = static_cast<float>(words[1]) * 100.0f / static_cast<float>(words[2]);
    }
    return 0;
}

// Shared by QAVORaidVolUpgradable (upgrade true) and QAVORaidVolRepairable. It returns -3 on a bad
// argument or an unreadable status and -2 when the array does not qualify. With disk -1 it scans
// every slot and returns the mask of disks that fit, or -1 when no slot is free or system-only.
// With one disk it returns that disk's bit, so disk 2 gives 4, or the fit check's 0 or -1.
int Candidates(int md, int disk, bool upgrade) {
    int max = MaxDisks(__func__, __LINE__);
    if (max == 0) return -3;
    // Only the lower end of md is checked here; an md above the valid range fails in the status
    // read and also gives -3.
    if (md < 0 || disk >= max || disk < -1) {
        SLIBLog(LOG_ERR, "%s(%d): Bad parameter.", __func__, __LINE__);
        return -3;
    }
    QAVORAIDVOLSTATUS st;
    if (QAVORaidVolStatusGet(md, &st) != 0) {
        SLIBLog(LOG_ERR, "%s(%d)(%d):Failed to get RAID VOLUME %d status", __func__, __LINE__,
                md - 1, md - 1);
        return -3;
    }
    // An upgrade needs a healthy RAID1 designed with a single member. A repair needs a degraded
    // array with no resync running or pending and no faulty member.
    bool suitable = upgrade ? st.level == 1 && st.designed == 1 && st.status == QAVO_RAID_NORMAL
                            : st.status == QAVO_RAID_DEGRADED &&
                                  st.syncState == QAVO_RAID_SYNC_IDLE && st.faultyMask == 0;
    if (!suitable) return -2;
    uint64_t component = static_cast<uint64_t>(st.componentSize);
    if (disk >= 0) {
        int r = QAVORaidDiskFitCheck(disk, component);
        if (r == 1) return 1 << disk;
        // The fit check's -2 (disk status unreadable) becomes this function's general error -3.
        if (r == -2) return -3;
        return r;
    }
    int mask = 0, inUse = 0;
    for (int d = 0; d < max; ++d) {
        int r = QAVORaidDiskFitCheck(d, component);
        if (r == -2) return -3;
        if (r == 1) mask |= 1 << d;
        // -1 is the fit check's answer for a slot whose disk is neither free nor system-only, an
        // empty slot included.
        if (r == -1) ++inUse;
    }
    // Only when every slot is in use does the scan give -1. Otherwise the mask is returned, and it
    // may be 0 when the free disks are all too small or unmeasurable.
    if (inUse == max) return -1;
    return mask;
}

}  // namespace

extern "C" int QAVORaidVolErrGet(void) {
    return g_volErr;
}

extern "C" void QAVORaidVolErrSet(int err) {
    g_volErr = err;
}

// md0 and md1 are the system and swap arrays; data arrays start at md2.
extern "C" int BlQAVORaidMDIsValid(int md) {
    return md >= 0 && md <= QAVO_RAID_MD_MAX;
}

extern "C" uint32_t QAVORaidSysVolSizeGet(void) {
    return QAVO_RAID_SYSVOL_SECTORS;
}

// Size cap for data arrays, read from a marker file "/tmp/volume.<n>" and returned as n << 20 for
// mdadm's -z, so a marker "volume.2" gives 2097152. It returns 0 (no cap) when /tmp cannot be
// opened or no entry qualifies. The first entry readdir returns that qualifies is used, and
// readdir gives no fixed order.
extern "C" uint64_t QAVORaidVolSizeLimitGet(void) {
    DIR *dir = opendir("/tmp");
    if (!dir) return 0;
    uint64_t limit = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strncmp(e->d_name, "volume.", 7) != 0) continue;
        const char *num = e->d_name + 7;
        char *end;
        errno = 0;
        unsigned long long gib = strtoull(num, &end, 10);
        // Skips names with no digits, trailing characters, an overflow, a minus sign (strtoull
        // would accept one), zero, or a value above 2^40.
        if (end == num || *end || errno || *num == '-' || gib == 0 || gib > (1ull << 40)) continue;
        // Only root's own marker limits the size: /tmp is everyone's.
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !slib::IsOwnFile(st)) {
            SLIBLog(LOG_ERR, "%s(%d) /tmp/%s is not root's own file, ignored", __func__, __LINE__,
                    e->d_name);
            continue;
        }
        limit = static_cast<uint64_t>(gib) << 20;
        break;
    }
    closedir(dir);
    return limit;
}

// Counts only the four lowest bits: 0x13 gives 2.
extern "C" int QAVORaidDiskMaskCount(uint32_t mask) {
    return __builtin_popcount(mask & 0xF);
}

extern "C" int QAVORaidVolMaxNumGet(void) {
    return MaxDisks(__func__, __LINE__);
}

// Highest data array number: 4 slots give 5, since data arrays run from md2 to md(slots + 1).
extern "C" int QAVORaidVolMaxMDGet(void) {
    const int n = MaxDisks(__func__, __LINE__);
    return n == 0 ? 0 : n + 1;
}

// Count of md numbers md0 through md(slots + 1): 4 slots give 6.
extern "C" int QAVORaidMDCountGet(void) {
    const int n = MaxDisks(__func__, __LINE__);
    return n == 0 ? 0 : n + 2;
}

// Judges an array by working members alone. With RAID5 designed for 4, 3 working give degraded and
// 2 give crashed. RAID1 with 1 of 2 is degraded. RAID0 short by any member is crashed. An unknown
// level, or more working than designed, is logged and reported as normal.
extern "C" int QAVORaidVolStatusCalc(int level, int designed, int working, uint32_t memberMask) {
    if (level != 0 && level != 1 && level != 5) {
        SLIBLog(LOG_ERR, "%s(%d)bad param", __func__, __LINE__);
        return QAVO_RAID_NORMAL;
    }
    if (designed == working) return QAVO_RAID_NORMAL;
    if (working > designed) {
        SLIBLog(LOG_ERR, "%s(%d)unknown volume status = -1", __func__, __LINE__);
        return QAVO_RAID_NORMAL;
    }
    if (level == 0 || memberMask == 0 || working <= 0) return QAVO_RAID_CRASHED;
    // Every member of a mirror holds all the data: one working is enough.
    if (level == 1) return QAVO_RAID_DEGRADED;
    if (working < designed - 1) return QAVO_RAID_CRASHED;
    return QAVO_RAID_DEGRADED;
}

// Unlike the VolFail paths, this returns -1 and keeps SyncInfo's code in g_volErr. The descriptor
// belongs to the caller and stays open.
extern "C" int GetRAIDVolRebuildInfo(int fd, int *state, float *percent) {
    if (fd < 0 || !state || !percent) return -1;
    int r = SyncInfo(fd, state, percent);
    if (r != 0) {
        g_volErr = r;
        return -1;
    }
    return 0;
}

namespace {

// The status record of an array. A member whose driver query fails is left
// out of the record, and *unsure tells that one was: the disk under it is
// unknown.
int ReadStatus(int md, PQAVORAIDVOLSTATUS out, bool *unsure) {
    // Logged under the public operation's name.
    static constexpr const char *kStatusFn = "QAVORaidVolStatusGet";
    *unsure = false;
    // Every failure below goes through VolFail, and *out is written only at the very end, so a
    // failed read leaves the caller's record untouched.
    if (!BlQAVORaidMDIsValid(md) || !out) return VolFail(QAVO_RAID_ERR_PARAM);
    const std::string dev = MdDev(md);
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An array whose node is missing or stands for no device is absent.
        int e = errno;
        fprintf(stderr, ": failed to open %s: %s\n", dev.c_str(), strerror(e));
        // A missing node, or one with no device behind it, becomes QAVO_RAID_ERR_NODEV, which
        // callers treat as "no such array". Other open errors become QAVO_RAID_ERR_CMD.
        return VolFail(e == ENOENT || e == ENXIO || e == ENODEV ? QAVO_RAID_ERR_NODEV
                                                                : QAVO_RAID_ERR_CMD);
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    int syncState = 0;
    float percent = 0;
    // Asked first: a stopped array answers ENODEV here, and that comes back as NODEV without a log
    // line.
    int r = SyncInfo(fd, &syncState, &percent);
    if (r != 0) {
        if (r != QAVO_RAID_ERR_NODEV)
            SLIBLog(LOG_ERR, "%s(%d) cannot get sync info of /dev/md%d\n", kStatusFn, __LINE__, md);
        return VolFail(r);
    }

    mdu_array_info_t info{};
    uint64_t bytes = 0;
    if (ioctl(fd, GET_ARRAY_INFO, &info) != 0) {
        int e = errno;
        if (e == ENODEV) return VolFail(QAVO_RAID_ERR_NODEV);
        SLIBLog(LOG_ERR, "%s(%d): failed to ioctl for raid status, errno=%s", kStatusFn, __LINE__,
                strerror(e));
        SLIBLog(LOG_ERR, "%s(%d) cannot get array detail for /dev/md%d, errno=%s\n", kStatusFn,
                __LINE__, md, strerror(e));
        return VolFail(QAVO_RAID_ERR_CMD);
    }
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        int e = errno;
        if (e == ENODEV) return VolFail(QAVO_RAID_ERR_NODEV);
        SLIBLog(LOG_ERR, "%s(%d): failed to ioctl for raid total size, errno=%s", kStatusFn,
                __LINE__, strerror(e));
        SLIBLog(LOG_ERR, "%s(%d) cannot get array detail for /dev/md%d, errno=%s\n", kStatusFn,
                __LINE__, md, strerror(e));
        return VolFail(QAVO_RAID_ERR_CMD);
    }

    mdu_disk_info_t members[kMaxMembers];
    int count = 0;
    // Every disk number is asked. A failed query is logged, marks the record unsure and skips that
    // number, so the member under it is simply missing from the masks.
    for (int n = 0; n < kDiskNumbers; ++n) {
        mdu_disk_info_t d{};
        d.number = n;
        if (ioctl(fd, GET_DISK_INFO, &d) != 0) {
            SLIBLog(LOG_ERR, "%s(%d)failed to get RAID disk %d, errno=%s", kStatusFn, __LINE__, n,
                    strerror(errno));
            *unsure = true;
            continue;
        }
        // A number with device 0:0 is an empty position, and a removed disk is no member.
        if ((d.major == 0 && d.minor == 0) || (d.state & QAVO_MD_DISK_REMOVED)) continue;
        if (count == kMaxMembers) {
            SLIBLog(LOG_ERR, "%s(%d)The RAID volume has too much disks: %d disks, MAX disk = %d",
                    kStatusFn, __LINE__, count + 1, kMaxMembers);
            SLIBLog(LOG_ERR, "%s(%d) failed to get disk info for /dev/md%d\n", kStatusFn, __LINE__,
                    md);
            return VolFail(QAVO_RAID_ERR_CMD);
        }
        members[count++] = d;
    }

    // The device's first mount in the table; the record keeps at most 15
    // characters of its mount point.
    std::string point;
    // Only the answer 1 counts as mounted; any other answer of FindMount leaves mounted 0.
    const bool mounted = volfs::FindMount(dev, true, &point, nullptr) == 1;
    char mountPoint[16] = "";
    if (mounted) snprintf(mountPoint, sizeof mountPoint, "%s", point.c_str());

    uint32_t memberMask = 0, faultyMask = 0, flaggedMask = 0, workingMask = 0;
    int working = 0, flagged = 0;
    for (int i = 0; i < count; ++i) {
        const mdu_disk_info_t &d = members[i];
        // Disk ids are 1-based, so id 3 sets bit 0x4. An id below 1 means the member's device is
        // not a known disk, and the whole read fails.
        int id = QAVORaidDiskIdGetByDevNum(md, d.major, d.minor);
        if (id < 1) {
            SLIBLog(LOG_ERR, "%s(%d) failed to get disk device name for major=%d, minor=%d\n",
                    kStatusFn, __LINE__, d.major, d.minor);
            return VolFail(QAVO_RAID_ERR_CMD);
        }
        uint32_t bit = 1u << (id - 1);
        // Faulty and flagged members stay in memberMask but not among the working ones. Flagged
        // ones still count in "counted".
        if (d.state & QAVO_MD_DISK_FAULTY) {
            memberMask |= bit;
            faultyMask |= bit;
        } else if (d.state & QAVO_MD_DISK_FLAGGED) {
            memberMask |= bit;
            flaggedMask |= bit;
            ++flagged;
        } else if (!(d.state & QAVO_MD_DISK_ACTIVE) &&
                   (d.state & (QAVO_MD_DISK_SYNC | QAVO_MD_DISK_REMOVED))) {
            SLIBLog(LOG_ERR, "%s(%d) unknown status: disk %d, status=%d\n", kStatusFn, __LINE__,
                    id - 1, d.state);
            return VolFail(QAVO_RAID_ERR_CMD);
        } else {
            memberMask |= bit;
            workingMask |= bit;
            ++working;
        }
    }

    memset(out, 0, sizeof *out);
    out->md = md;
    out->level = info.level;
    out->valid = 1;
    // The status comes from working members only: flagged members do not keep an array from being
    // degraded.
    out->status = QAVORaidVolStatusCalc(info.level, info.raid_disks, working, memberMask);
    out->syncState = syncState;
    // The percentage is kept only while a resync runs; pending and idle both record 0.
    out->syncPercent = syncState == QAVO_RAID_SYNC_RUNNING ? percent : 0;
    out->designed = info.raid_disks;
    out->counted = working + flagged;
    out->working = working;
    out->memberMask = memberMask;
    out->faultyMask = faultyMask;
    out->flaggedMask = flaggedMask;
    out->workingMask = workingMask;
    snprintf(out->device, sizeof out->device, "%s", dev.c_str());
    out->mounted = mounted ? 1 : 0;
    if (mounted) snprintf(out->mountPoint, sizeof out->mountPoint, "%s", mountPoint);
    out->size = bytes;
    // The driver's component size, cast to 32 bits. Candidates and QAVORaidVolMemberDiskSizeGet
    // use it as KiB.
    out->componentSize = static_cast<uint32_t>(info.size);
    return 0;
}

}  // namespace

// Public entry that drops the unsure flag; only this file's disk checks use it.
extern "C" int QAVORaidVolStatusGet(int md, PQAVORAIDVOLSTATUS out) {
    bool unsure = false;
    return ReadStatus(md, out, &unsure);
}

// Probes one data array per slot, md(i + 2) for bit i. With md2 and md4 running, mask is 0x5,
// first 0 and count 2. Any output may be NULL but not all three. When no array runs, first stays 0
// and count 0.
extern "C" int QAVORaidDevEnum(uint32_t *mask, int *first, int *count) {
    if (!mask && !first && !count) return VolFail(QAVO_RAID_ERR_PARAM);
    int max = MaxDisks(__func__, __LINE__);
    if (max == 0) return VolFail(QAVO_RAID_ERR_CMD);
    uint32_t m = 0;
    int f = 0, c = 0;
    for (int i = 0; i < max; ++i) {
        QAVORAIDVOLSTATUS st;
        if (QAVORaidVolStatusGet(i + 2, &st) != 0) continue;
        if (c == 0) f = i;
        m |= 1u << i;
        ++c;
    }
    if (mask) *mask = m;
    if (first) *first = f;
    if (count) *count = c;
    return 0;
}

// Takes the first number from md0 to md(slots + 1) whose status read fails with NODEV. A running
// array, or one whose read fails for another reason, is passed over.
extern "C" int QAVORaidVolFindUnusedID(int *md) {
    if (!md) return VolFail(QAVO_RAID_ERR_PARAM);
    int max = MaxDisks(__func__, __LINE__);
    if (max == 0) return VolFail(QAVO_RAID_ERR_CMD);
    for (int n = 0; n <= max + 1; ++n) {
        QAVORAIDVOLSTATUS st;
        if (QAVORaidVolStatusGet(n, &st) != 0 && g_volErr == QAVO_RAID_ERR_NODEV) {
            *md = n;
            return 0;
        }
    }
    return VolFail(QAVO_RAID_ERR_NOID);
}

// Builds and runs one mdadm create under the disk job lock, which is held until the function
// returns. Each disk in the mask must be an internal slot whose partition exists and whose size
// can be read. Bits above the slot count are ignored.
extern "C" int QAVORaidDevCreate(uint32_t diskMask, int partIndex, int level, int diskCount,
                                 int *md) {
    if (diskMask < 1 || (level != 0 && level != 1 && level != 5) || !md ||
        !BlQAVORaidPartIsValid(partIndex) || diskCount < 1 || diskCount > kMaxMembers)
        return VolFail(QAVO_RAID_ERR_PARAM);
    DiskJob job(__func__);
    if (!job.Held()) return VolFail(QAVO_RAID_ERR_BUSY);
    int max = MaxDisks(__func__, __LINE__);
    if (max == 0) return VolFail(QAVO_RAID_ERR_CMD);
    std::string members;
    int listed = 0;
    for (int d = 0; d < max; ++d) {
        if (!(diskMask & (1u << d))) continue;
        const char *part = QAVORaidPartDevGet(d, partIndex);
        if (!InternalSlot(d, __func__) || access(part, F_OK) != 0)
            return VolFail(QAVO_RAID_ERR_PARAM);
        uint32_t sectors = 0;
        if (QAVORaidDiskSizeGet(d, partIndex, &sectors) != 0) return VolFail(QAVO_RAID_ERR_SIZE);
        members += part;
        members += ' ';
        ++listed;
    }
    // Pads with mdadm's "missing" up to diskCount, creating the array degraded. Mask 0x5 with
    // diskCount 3 and partition index 2 lists partition 2 of disks 0 and 2, then "missing".
    for (int i = listed; i < diskCount; ++i)
        members += "missing ";
    int id = -1;
    if (QAVORaidVolFindUnusedID(&id) != 0) {
        SLIBLog(LOG_ERR, "(%s)%s(%d):Failed to get unused volume number, maxMDId=%d", __FILE__,
                __func__, __LINE__, max + 1);
        // FindUnusedID has already set g_volErr to NOID or CMD; only 1 is returned here.
        return 1;
    }
    // Only arrays on the data partition are capped.
    uint64_t limit = partIndex == 2 ? QAVORaidVolSizeLimitGet() : 0;
    char cmd[512];
    snprintf(cmd, sizeof cmd, "%s -C /dev/md%c -amd -R -l%d %s -n%d %s", kMdadm, MdChar(id), level,
             diskCount == 1 ? "-f" : "", diskCount, members.c_str());
    std::string line = cmd;
    // The cap goes in as "-z <KiB>" after the member list, before the output redirect.
    if (limit) line += " -z " + std::to_string(limit) + " ";
    line += "> /dev/null";
    int st = Status(line);
    if (st == -1) return VolFail(QAVO_RAID_ERR_CMD);
    if (st != 0) {
        LogCmd(line, st);
        // A failed create is followed by a stop of the same number in case mdadm left the array
        // half-assembled. Its result is ignored, and the create's error is what is reported.
        Status(std::string(kMdadm) + " -S /dev/md" + MdChar(id));
        return VolFail(QAVO_RAID_ERR_CMD);
    }
    *md = id;
    return 0;
}

extern "C" int QAVORaidDataDevCreate(uint32_t diskMask, int level, int diskCount, int *md) {
    return QAVORaidDevCreate(diskMask, 2, level, diskCount, md);
}

// Steps run in order: lock, refuse md0 and md1, count slots, read the status, unmount, confirm
// through the mount table, stop, then clear every member's superblock. A status that cannot be
// read, an absent array included, fails with QAVO_RAID_ERR_PARAM.
extern "C" int QAVORaidVolDestroy(int md) {
    DiskJob job(__func__);
    if (!job.Held()) return VolFail(QAVO_RAID_ERR_BUSY);
    // The system and swap arrays are never taken apart here.
    if (md == 0 || md == 1) {
        SLIBLog(LOG_ERR, "%s(%d) refused to destroy system array md%d", __func__, __LINE__, md);
        return VolFail(QAVO_RAID_ERR_PARAM);
    }
    // Every member's superblock is cleared: the slots are counted before
    // anything is stopped.
    const int max = MaxDisks(__func__, __LINE__);
    if (max == 0) return VolFail(QAVO_RAID_ERR_CMD);
    QAVORAIDVOLSTATUS st;
    if (QAVORaidVolStatusGet(md, &st) != 0) return VolFail(QAVO_RAID_ERR_PARAM);
    if (st.mounted) {
        // The mount point comes from the mount table: quote it for the shell.
        char quoted[64];
        if (SLIBStrEncodeParam(st.mountPoint, quoted, sizeof quoted) < 0)
            return VolFail(QAVO_RAID_ERR_UMOUNT);
        // A forced unmount of the mount point from the status record; a nonzero exit ends the
        // destruction before the array is stopped.
        int r = Status(std::string("/bin/umount -f ") + quoted + " > /dev/null 2>&1");
        if (r == -1) return VolFail(QAVO_RAID_ERR_CMD);
        if (r != 0) return VolFail(QAVO_RAID_ERR_UMOUNT);
    }
    // umount takes the one mount it names and exits 0 while the file system
    // stays mounted elsewhere (a share folder bound to another place): only
    // the table tells, and a table that cannot be read confirms nothing.
    const std::string dev = MdDev(md);
    if (volfs::FindMount(dev, true, nullptr, nullptr) != 0) {
        SLIBLog(LOG_ERR, "%s(%d) %s is still mounted", __func__, __LINE__, dev.c_str());
        return VolFail(QAVO_RAID_ERR_UMOUNT);
    }
    // Runs only once no mount of the device is left; a stop failure leaves every superblock as it
    // was.
    int r = Status(std::string(kMdadm) + " -S /dev/md" + MdChar(md) + " > /dev/null 2>&1");
    if (r != 0) return VolFail(QAVO_RAID_ERR_STOP);
    bool failed = false;
    for (int d = 0; d < max; ++d) {
        // Members come from memberMask, so faulty and flagged members are cleared too.
        if (!(st.memberMask & (1u << d))) continue;
        int z = Status(std::string("mdadm --zero-superblock ") +
                       QAVORaidPartDevGet(d, PartIndexOf(md)) + " > /dev/null 2>&1");
        if (z == 0) continue;
        failed = true;
        // A failed clear does not stop the loop. Each member is tried, and the last failure's code
        // stays in g_volErr. Exit codes 1, 5 and 6 give QAVO_RAID_ERR_ZERO, anything else (fork
        // failure included) QAVO_RAID_ERR_CMD.
        g_volErr = z == -1                        ? QAVO_RAID_ERR_CMD
                   : (z == 1 || z == 5 || z == 6) ? QAVO_RAID_ERR_ZERO
                                                  : QAVO_RAID_ERR_CMD;
    }
    return failed ? 1 : 0;
}

// Adds one partition of an internal disk to a running array, under the disk job lock. The system
// and swap partitions must have exactly the fixed sizes; a data partition is added at any size.
extern "C" int QAVORaidVolPartAdd(int md, int disk, int partIndex) {
    DiskJob job(__func__);
    if (!job.Held()) return VolFail(QAVO_RAID_ERR_BUSY);
    if (!BlQAVORaidMDIsValid(md) || !InternalSlot(disk, __func__))
        return VolFail(QAVO_RAID_ERR_PARAM);
    const char *part = QAVORaidPartDevGet(disk, partIndex);
    if (!part || access(part, F_OK) != 0) return VolFail(QAVO_RAID_ERR_PARAM);
    uint32_t want = 0;
    if (partIndex == 0) {
        want = QAVO_RAID_PART1_SIZE;
    } else if (partIndex == 1) {
        want = QAVO_RAID_PART2_SIZE;
    } else if (partIndex != 2) {
        SLIBLog(LOG_ERR, "%s(%d) unknown part number = %d", __func__, __LINE__, partIndex);
        return 1;
    }
    uint32_t size = 0;
    if (QAVORaidDiskSizeGet(disk, partIndex, &size) != 0) {
        SLIBLog(LOG_ERR, "%s(%d)Failed to get part size of disk %d ,part number = %d, error : %d",
                __func__, __LINE__, disk + 1, partIndex + 1, QAVORaidDiskErrGet());
        return 1;
    }
    // want is 0 for the data partition, which skips the size comparison.
    if (want && size != want) {
        g_volErr = QAVO_RAID_ERR_PARTSIZE;
        SLIBLog(LOG_ERR,
                "%s(%d)Partition size not equals : volume number = %d, part size=%lu; disk number "
                "%d ,part number = %d, size=%lu, error : %d",
                __func__, __LINE__, md, static_cast<unsigned long>(want), disk + 1, partIndex + 1,
                static_cast<unsigned long>(size), g_volErr);
        return 1;
    }
    std::string cmd =
        std::string(kMdadm) + " /dev/md" + MdChar(md) + " -a " + part + " > /dev/null 2>&1";
    int r = Status(cmd);
    if (r == 0) return 0;
    LogCmd(cmd, r);
    return 1;
}

// md0 takes partition index 0 and md1 partition index 1; data arrays take index 2.
extern "C" int QAVORaidSysPartAdd(int disk) {
    return QAVORaidVolPartAdd(0, disk, 0);
}

extern "C" int QAVORaidSwapPartAdd(int disk) {
    return QAVORaidVolPartAdd(1, disk, 1);
}

extern "C" int QAVORaidVolDataPartAdd(int md, int disk) {
    return QAVORaidVolPartAdd(md, disk, 2);
}

extern "C" int QAVORaidVolPartRemove(int md, int disk, int partIndex) {
    DiskJob job(__func__);
    if (!job.Held()) return VolFail(QAVO_RAID_ERR_BUSY);
    if (!BlQAVORaidMDIsValid(md) || !InternalSlot(disk, __func__))
        return VolFail(QAVO_RAID_ERR_PARAM);
    const char *part = QAVORaidPartDevGet(disk, partIndex);
    if (!part || access(part, F_OK) != 0) return VolFail(QAVO_RAID_ERR_PARAM);
    // One mdadm call first marks the partition faulty, then removes it; mdadm handles the options
    // in the order given.
    std::string cmd = std::string(kMdadm) + " /dev/md" + MdChar(md) + " -f " + part + " -r " +
                      part + " > /dev/null 2>&1";
    if (Status(cmd) != 0) return VolFail(QAVO_RAID_ERR_CMD);
    return 0;
}

extern "C" int QAVORaidVolDataPartRemove(int md, int disk) {
    return QAVORaidVolPartRemove(md, disk, 2);
}

extern "C" int QAVORaidVolUpgradable(int md, int disk) {
    return Candidates(md, disk, true);
}

extern "C" int QAVORaidVolRepairable(int md, int disk) {
    return Candidates(md, disk, false);
}

// Returns -2 when the disk's status cannot be read and -1 when the disk is neither free nor
// system-only, an empty slot included. It returns 0 when the data partition is too small or cannot
// be measured, and 1 when it fits. A component of 1000000 needs a usable size of at least 2000000.
extern "C" int QAVORaidDiskFitCheck(int disk, uint64_t componentKiB) {
    QAVORAIDDISKSTATUS st{};
    if (QAVORaidDiskStatus(disk, &st) != 0) return -2;
    if (st.status != QAVO_RAID_DISK_FREE && st.status != QAVO_RAID_DISK_SYSONLY) return -1;
    // usable is 32 bits wide and could never reach twice a larger component; this also keeps the
    // doubling below from overflowing.
    if (componentKiB > UINT32_MAX) return 0;
    // The member goes on the data partition: measure what it will hold.
    uint32_t usable = 0;
    if (QAVORaidDiskDataSizeGet(disk, &usable) != 0) return 0;
    return usable < componentKiB * 2 ? 0 : 1;
}

// The base size plus twice the component size: a RAID1 with componentSize 1000 gives the base plus
// 2000. Any other level leaves only the base in *sectors and returns 1 without touching g_volErr.
extern "C" int QAVORaidVolMemberDiskSizeGet(const QAVORAIDVOLSTATUS *rec, uint64_t *sectors) {
    if (!rec || !sectors) return VolFail(QAVO_RAID_ERR_PARAM);
    *sectors = QAVO_RAID_MEMBER_BASE_SECTORS;
    if (rec->level != 1 && rec->level != 5) return 1;
    *sectors += 2 * static_cast<uint64_t>(rec->componentSize);
    return 0;
}

// Asks the driver directly, without the full status read, and never changes g_volErr. errno is
// saved before close, which could overwrite it.
extern "C" int QAVORaidComponentSize(int md, uint32_t *kib) {
    if (!BlQAVORaidMDIsValid(md) || !kib) {
        SLIBLog(LOG_ERR, "%s(%s:%d): parameter error\n", __func__, __FILE__, __LINE__);
        return 1;
    }
    const std::string dev = MdDev(md);
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SLIBLog(LOG_ERR, "%s(%s:%d): failed to open md device %s, errno=%s(%d)\n", __func__,
                __FILE__, __LINE__, dev.c_str(), strerror(errno), errno);
        return 1;
    }
    mdu_array_info_t info{};
    int r = ioctl(fd, GET_ARRAY_INFO, &info);
    int e = errno;
    close(fd);
    if (r != 0) {
        if (e == ENODEV)
            SLIBLog(LOG_ERR, "(%s:%d): md device %s does not appear to be active.\n", __FILE__,
                    __LINE__, dev.c_str());
        else
            SLIBLog(LOG_ERR, "(%s:%d): cannot get array detail for %s: %s\n", __FILE__, __LINE__,
                    dev.c_str(), strerror(e));
        return 1;
    }
    *kib = static_cast<uint32_t>(info.size);
    return 0;
}

// Finds the largest component every member could hold: the smallest usable/2 over the members'
// data partitions, capped by QAVORaidVolSizeLimitGet. Usable sizes 4000000 and 3000000 give
// 1500000. If 1000000 is in use, *kib is 1500000; if it is not larger, *kib is 0. Members whose
// size cannot be read are skipped, and none readable gives 0.
extern "C" int QAVORaidVolExpansible(int md, uint32_t *kib) {
    if (!kib) return VolFail(QAVO_RAID_ERR_PARAM);
    QAVORAIDVOLSTATUS st;
    if (QAVORaidVolStatusGet(md, &st) != 0) return 1;
    if (st.level != 1 && st.level != 5) {
        SLIBLog(LOG_ERR, "%s(%s:%d): volume %d is not RAID1/5\n", __func__, __FILE__, __LINE__,
                md - 1);
        return VolFail(QAVO_RAID_ERR_NOID);
    }
    uint32_t inUse = 0;
    if (QAVORaidComponentSize(md, &inUse) != 0) {
        SLIBLog(LOG_ERR, "%s(%s:%d): cannot get disk %d size in use\n", __func__, __FILE__,
                __LINE__, md - 1);
        return VolFail(QAVO_RAID_ERR_CMD);
    }
    int max = MaxDisks(__func__, __LINE__);
    if (max == 0) return VolFail(QAVO_RAID_ERR_CMD);
    uint64_t possible = UINT64_MAX;
    for (int d = 0; d < max; ++d) {
        if (!(st.memberMask & (1u << d))) continue;
        uint32_t usable = 0;
        if (QAVORaidPartUsableSizeGet(d, 2, &usable) != 0) {
            SLIBLog(LOG_ERR, "%s(%s:%d): cannot get disk %d max usable size\n", __func__, __FILE__,
                    __LINE__, d + 1);
            continue;
        }
        // usable / 2 turns the partition size into the unit of the component size, as in
        // QAVORaidDiskFitCheck.
        if (usable / 2 < possible) possible = usable / 2;
    }
    if (possible == UINT64_MAX) possible = 0;
    uint64_t limit = QAVORaidVolSizeLimitGet();
    if (limit && limit < possible) possible = limit;
    *kib = possible > inUse ? static_cast<uint32_t>(possible) : 0;
    return 0;
}

// The lock is held across both the check and the mdadm grow, so no other disk job runs between the
// size computed and the size applied.
extern "C" int QAVORaidVolExpand(int md) {
    DiskJob job(__func__);
    if (!job.Held()) return VolFail(QAVO_RAID_ERR_BUSY);
    uint32_t kib = 0;
    if (QAVORaidVolExpansible(md, &kib) != 0) {
        SLIBLog(LOG_ERR, "%s(%s:%d): precondition check failed\n", __func__, __FILE__, __LINE__);
        return 1;
    }
    if (kib == 0) {
        SLIBLog(LOG_ERR, "%s(%s:%d): Volume %d is not expansible\n", __func__, __FILE__, __LINE__,
                md - 1);
        return 1;
    }
    int r = Status(std::string(kMdadm) + " --grow /dev/md" + std::to_string(md) + " -z " +
                   std::to_string(kib) + " >/dev/null 2>&1\n");
    if (r == 0) return 0;
    if (r == -1) {
        SLIBLog(LOG_ERR, "%s(%s:%d): fork failed\n", __func__, __FILE__, __LINE__);
        return VolFail(QAVO_RAID_ERR_FORK);
    }
    SLIBLog(LOG_ERR, "%s(%s:%d): mdadm failed to grow volume %d\n", __func__, __FILE__, __LINE__,
            md - 1);
    return VolFail(QAVO_RAID_ERR_CMD);
}

// Arguments are checked before the lock is taken. A failed fork returns 1. An mdadm failure
// returns mdadm's own exit code (255 for a signal) and leaves g_volErr unchanged.
extern "C" int QAVORaidVolDiskCountChange(int md, int count) {
    if (!BlQAVORaidMDIsValid(md) || count < 1) return VolFail(QAVO_RAID_ERR_PARAM);
    DiskJob job(__func__);
    if (!job.Held()) return VolFail(QAVO_RAID_ERR_BUSY);
    int st = SLIBSysSystem(("mdadm --grow /dev/md" + std::to_string(md) +
                            " --raid-disk=" + std::to_string(count) + " >/dev/null 2>&1\n")
                               .c_str());
    if (st == -1) {
        SLIBLog(LOG_ERR, "%s(%s:%d): fork failed\n", __func__, __FILE__, __LINE__);
        return 1;
    }
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : 255;
    if (code == 0) return 0;
    SLIBLog(LOG_ERR, "%s(%s:%d): mdadm failed to grow volume %d, disk count=%d, errno=%d\n",
            __func__, __FILE__, __LINE__, md - 1, count, st);
    return code;
}

extern "C" int QAVORaidVolDiskAddCheck(int md, int disk) {
    (void)md;
    (void)disk;
    return -2;
}

extern "C" int QAVORaidVolRaid5Reshape(int md, int disk) {
    QAVORAIDVOLSTATUS st;
    if (QAVORaidVolStatusGet(md, &st) != 0) {
        SLIBLog(LOG_ERR, "%s(%d)(%d):Failed to get RAID VOLUME %d status", __func__, __LINE__,
                md - 1, md - 1);
        return 1;
    }
    if (QAVORaidVolDiskAddCheck(md, disk) < 1) {
        SLIBLog(LOG_ERR, "%s(%d)(%d): Can not add Disk %d to RAID VOLUME %d", __func__, __LINE__,
                md - 1, disk + 1, md - 1);
        return 1;
    }
    return 1;
}

// For each md0 to md(slots + 1), grep's exit status tells whether "md<N>" appears in /proc/mdstat,
// and each match adds 1.
extern "C" int QAVORaidVolCount(int *count) {
    if (!count) return VolFail(QAVO_RAID_ERR_PARAM);
    int max = MaxDisks(__func__, __LINE__);
    if (max == 0) return VolFail(QAVO_RAID_ERR_CMD);
    int n = 0;
    for (int md = 0; md <= max + 1; ++md) {
        // 0 found, 1 not found; anything else (a list that cannot be read,
        // grep killed) tells nothing about the array.
        const std::string cmd =
            std::string("grep md") + MdChar(md) + " /proc/mdstat > /dev/null 2>&1";
        int r = Status(cmd);
        if (r == -1) return VolFail(QAVO_RAID_ERR_CMD);
        if (r != 0 && r != 1) {
            LogCmd(cmd, r);
            return VolFail(QAVO_RAID_ERR_CMD);
        }
        if (r == 0) ++n;
    }
    *count = n;
    return 0;
}

// Partitions every present internal disk, then creates md0 on partition index 0 and md1 on index 1
// as RAID1, designed for one member per slot. With 4 slots and disks in slots 0 and 2, the mask is
// 0x5 and each array gets two "missing" members. A slot is present when its sysfs entry can be
// stat'ed.
extern "C" int QAVORaidSystemInit(void) {
    DiskJob job(__func__);
    if (!job.Held()) return VolFail(QAVO_RAID_ERR_BUSY);
    int max = MaxDisks(__func__, __LINE__);
    if (max == 0) return VolFail(QAVO_RAID_ERR_CMD);
    // Every disk's table is read before the first is changed: one that
    // cannot be read stops the whole initialisation with every disk as it
    // was.
    for (int d = 0; d < max; ++d) {
        struct stat sb;
        if (stat(QAVORaidDiskSysfsGet(d), &sb) != 0) continue;
        // LayoutCheck below 0 means an unreadable table; the check runs for every present disk
        // before any is initialised.
        if (LayoutCheck(kDisks[d]) < 0) {
            SLIBLog(LOG_ERR, "%s(%d)[%d]: The partition table of disk %d cannot be read \n",
                    __func__, __LINE__, d + 1, d + 1);
            QAVORaidDiskErrSet(QAVO_RAID_DISK_ERR_STATUS);
            return 1;
        }
    }
    uint32_t mask = 0;
    for (int d = 0; d < max; ++d) {
        struct stat sb;
        if (stat(QAVORaidDiskSysfsGet(d), &sb) != 0) continue;
        // A failure here stops the initialisation, and disks already partitioned stay that way.
        if (QAVORaidDiskInit(d, RAID_DISK_INIT_SYS) != 0) {
            SLIBLog(LOG_ERR, "%s(%d)[%d]: Failed to init RAID disk %d \n", __func__, __LINE__,
                    d + 1, d + 1);
            return 1;
        }
        mask |= 1u << d;
    }
    if (!mask) {
        SLIBLog(LOG_ERR, "%s(%d): No disk exist \n", __func__, __LINE__);
        return 1;
    }
    int id = -1;
    // The first free number is taken, and md0 is expected. The second call expects md1 and runs
    // even when the first gave another number.
    if (QAVORaidDevCreate(mask, 0, 1, max, &id) != 0) {
        SLIBLog(LOG_ERR, "%s(%d)[%d]: Failed to create system partition: diskmask = %d \n",
                __func__, __LINE__, 0, mask);
        return 1;
    }
    // Any other number than md0 and md1 leaves the appliance without its
    // system arrays: reported as a failure, after both were tried.
    bool wrong = false;
    if (id != 0) {
        g_volErr = QAVO_RAID_ERR_CMD;
        wrong = true;
        SLIBLog(LOG_ERR,
                "%s(%d)[%d]: Failed to create system partition: diskmask = %d, volid = %d \n",
                __func__, __LINE__, 0, mask, id);
    }
    id = -1;
    if (QAVORaidDevCreate(mask, 1, 1, max, &id) != 0 || id != 1) {
        g_volErr = QAVO_RAID_ERR_CMD;
        wrong = true;
        SLIBLog(LOG_ERR,
                "%s(%d)[%d]: Failed to create swap partition: diskmask = %d, volid = %d \n",
                __func__, __LINE__, 1, mask, id);
    }
    return wrong ? 1 : 0;
}

// Returns 1 when md0 or md1 has a resync running or pending; an array whose status cannot be read
// counts as not syncing.
extern "C" int BlQAVORaidSystemSyncing(void) {
    for (int md = 0; md <= 1; ++md) {
        QAVORAIDVOLSTATUS st;
        if (QAVORaidVolStatusGet(md, &st) == 0 && st.syncState != QAVO_RAID_SYNC_IDLE) return 1;
    }
    return 0;
}

namespace {

// Runs a command line through the shell; true on exit status 0. Failures are
// logged as the array layer logs its commands.
bool Run(const std::string &cmd) {
    // Unlike LogCmd, this logs the raw wait status, and -1 as WEXITSTATUS for a command killed by
    // a signal.
    int status = SLIBSysSystem(cmd.c_str());
    if (status == -1) {
        SLIBLog(LOG_ERR, "%s(%d)Failed to fork : status = -1", __FILE__, __LINE__);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        SLIBLog(
            LOG_ERR, "%s(%d)Failed to execute cmd : %s , status = %d , WEXITSTATUS(status) = %d",
            __FILE__, __LINE__, cmd.c_str(), status, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return false;
    }
    return true;
}

// Whether a working member of array md (md0, md1, or a data array) may stand
// on the disk's partition. An absent array uses none; an array whose state
// cannot be read, or one of whose members could not be read, may use it.
bool MayUse(int md, int disk) {
    // g_volErr is saved and put back, so probing arrays for a disk check never leaves an array
    // error behind for the caller.
    QAVORAIDVOLSTATUS st;
    bool unsure = false;
    int saved = QAVORaidVolErrGet();
    int r = ReadStatus(md, &st, &unsure);
    int err = QAVORaidVolErrGet();
    QAVORaidVolErrSet(saved);
    // Only a missing array (NODEV) is known not to use the disk; any other read failure counts as
    // in use.
    if (r != 0) return err != QAVO_RAID_ERR_NODEV;
    uint32_t bit = 1u << disk;
    // A disk outside the member mask may still be a member whose query failed, hence "unsure". A
    // listed member is in use unless faulty; flagged members count as in use.
    if (!(st.memberMask & bit)) return unsure;
    return !(st.faultyMask & bit);
}

// True when a working member of an assembled array stands, or may stand, on
// one of the partitions (bit p for partition index p) of the disk.
bool PartitionsInUse(int disk, uint32_t parts) {
    // Bit 0 asks md0, bit 1 md1, and bit 2 every data array from md2 to QAVO_RAID_MD_MAX.
    if ((parts & 1u) && MayUse(0, disk)) return true;
    if ((parts & 2u) && MayUse(1, disk)) return true;
    if (parts & 4u) {
        for (int md = 2; md <= QAVO_RAID_MD_MAX; ++md)
            if (MayUse(md, disk)) return true;
    }
    return false;
}

// Logs that a member of the array could not be read, so that the disk's
// role in it is unknown; sets the disk error code and returns 1.
int MemberUnknown(const char *func, int md, int disk) {
    SLIBLog(LOG_ERR, "%s(%d): a member of /dev/md%d could not be read: disk %d may be one", func,
            __LINE__, md, disk + 1);
    return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
}

// True when the partition holds no md superblock where the formats keep one
// (0.90 in the last 64 KiB-aligned 64 KiB, 1.0 8 KiB before the end, 1.1 at
// the start, 1.2 4 KiB in), or has no device at all. A device that cannot
// be read may hold one.
bool MdSuperblockAbsent(const char *part) {
    const int fd = open(part, O_RDONLY | O_CLOEXEC);
    // Only errors meaning there is no device answer "absent"; any other open failure might hide a
    // superblock.
    if (fd < 0) return errno == ENOENT || errno == ENXIO || errno == ENODEV;
    const slib::Fd hold(fd);
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
    std::vector<uint64_t> at = {0, 4096};
    // For 1000000 bytes, the 0.90 spot is 983040 - 65536 = 917504 and the 1.0 spot is 991808
    // rounded down to 4096, which is 991232. Devices too small for a format skip its spot.
    if (bytes >= 65536) at.push_back((bytes & ~uint64_t{65535}) - 65536);
    if (bytes >= 8192) at.push_back(((bytes - 8192) & ~uint64_t{4095}));
    for (uint64_t off : at) {
        unsigned char magic[4];
        const ssize_t n = pread(fd, magic, sizeof magic, static_cast<off_t>(off));
        // A short or failed read answers "may hold one", like a match.
        if (n != static_cast<ssize_t>(sizeof magic)) return false;
        // 0xa92b4efc, stored little-endian.
        if (magic[0] == 0xfc && magic[1] == 0x4e && magic[2] == 0x2b && magic[3] == 0xa9)
            return false;
    }
    return true;
}

}  // namespace

// *state is 1 when the disk is in neither md0 nor md1 and 0 when it is a member of both. It is 2
// when it is in only one, or faulty in either. A member of md0 alone gives 2. An absent array is
// skipped, and any other read failure is an error.
extern "C" int QAVORAIDStatusGetSYS(int *state, int disk) {
    if (!state || !BlQAVORaidDiskIsValid(disk)) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    int count = 0;
    bool faulty = false;
    for (int md = 0; md <= 1; ++md) {
        QAVORAIDVOLSTATUS st;
        bool unsure = false;
        if (ReadStatus(md, &st, &unsure) != 0) {
            if (QAVORaidVolErrGet() == QAVO_RAID_ERR_NODEV) continue;
            return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
        }
        // A disk not listed in an array with an unread member may be that member, so its system
        // state cannot be known.
        if (unsure && !(st.memberMask & (1u << disk))) return MemberUnknown(__func__, md, disk);
        if (st.memberMask & (1u << disk)) ++count;
        if (st.faultyMask & (1u << disk)) faulty = true;
    }
    *state = count == 0 ? 1 : (count == 1 || faulty) ? 2 : 0;
    return 0;
}

// ORs into *mdMask without clearing it: the caller starts it at 0. *state stays 1 (free) unless
// the disk belongs to a data array. The lowest such array sets its bit md - 2, so md3 gives 0x2,
// and then the loop stops. It gives 2 when the disk is faulty or flagged there, else 0.
extern "C" int QAVORAIDStatusGetDATA(int *state, uint32_t *mdMask, int disk) {
    if (!state || !mdMask || !BlQAVORaidDiskIsValid(disk))
        return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    *state = 1;
    const int max = SlotCount(__func__);
    if (max == 0) return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    int unknownIn = -1;  // an array with a member that could not be read
    for (int md = 2; md <= max + 1; ++md) {
        QAVORAIDVOLSTATUS st;
        bool unsure = false;
        if (ReadStatus(md, &st, &unsure) != 0) {
            if (QAVORaidVolErrGet() == QAVO_RAID_ERR_NODEV) continue;
            return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
        }
        uint32_t bit = 1u << disk;
        if (!(st.memberMask & bit)) {
            // Only the first array with an unread member is kept for the log. It matters only when
            // no array lists the disk.
            if (unsure && unknownIn < 0) unknownIn = md;
            continue;
        }
        *mdMask |= 1u << (md - 2);
        *state = (st.faultyMask & bit) || (st.flaggedMask & bit) ? 2 : 0;
        return 0;
    }
    // In no array for certain: free only when every member could be read.
    if (unknownIn >= 0) return MemberUnknown(__func__, unknownIn, disk);
    return 0;
}

extern "C" int QAVORaidDiskStatus(int disk, PQAVORAIDDISKSTATUS out) {
    if (!BlQAVORaidDiskIsValid(disk) || !out) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    int present = 0;
    // A slot whose presence cannot be checked fails with whatever code the check set.
    if (QAVORaidDiskExistCheck(kSysfs[disk], &present) != 0) return 1;
    if (!present) {
        out->status = QAVO_RAID_DISK_NONE;
        return 0;
    }
    // A USB disk the kernel named after an empty slot is no disk of the slot;
    // one whose bus cannot be read is not offered as one.
    const int bus = InternalBus(disk);
    if (bus == 0) {
        out->status = QAVO_RAID_DISK_NONE;
        return 0;
    }
    if (bus < 0) return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    snprintf(out->device, sizeof out->device, "%s", kDisks[disk]);
    uint32_t sectors = 0;
    if (QAVORaidDiskSizeGet(disk, -1, &sectors) != 0) {
        SLIBLog(LOG_ERR, "%s(%d)[%d]Failed to get device's size : %s", __func__, __LINE__, disk + 1,
                kDisks[disk]);
        return DiskFail(QAVO_RAID_DISK_ERR_SIZE);
    }
    // Sectors divided by 2097152: 4194304 sectors give 2.0.
    out->size = static_cast<float>(sectors) / 2097152.0f;
    // The model field holds 40 characters; one more byte for the end.
    char model[QAVO_RAID_DISK_MODEL_LEN + 1] = "";
    if (QAVORaidDiskModelGet(kDisks[disk], model, sizeof model) != 0) {
        SLIBLog(LOG_ERR, "%s(%d)[%d]Failed to open device's model : %s", __func__, __LINE__,
                disk + 1, kDisks[disk]);
        return DiskFail(QAVO_RAID_DISK_ERR_MODEL);
    }
    snprintf(out->model, sizeof out->model, "%s", model);
    int sys = -1, data = -1;
    uint32_t mask = 0;
    // When the system state fails, the data state is never read and shows as -1 in the log.
    if (QAVORAIDStatusGetSYS(&sys, disk) != 0 || QAVORAIDStatusGetDATA(&data, &mask, disk) != 0) {
        SLIBLog(LOG_ERR,
                "%s(%d)[%d]Failed to get status of RAID : %s , disknum = %d , system status = %d, "
                "data vol status = %d",
                __func__, __LINE__, disk + 1, kDisks[disk], disk + 1, sys, data);
        return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    }
    // Written before the final status is combined, so a failed combination still leaves the data
    // mask in *out.
    out->dataMask = mask;
    int status = 0;
    if (QAVORaidDiskStatusCalc(sys, data, &status) != 0) {
        SLIBLog(LOG_ERR,
                "%s(%d)[%d]Failed to get status of RAID  : %s , disknum = %d , system status = %d, "
                "data vol status = %d",
                __func__, __LINE__, disk + 1, kDisks[disk], disk + 1, sys, data);
        return 1;
    }
    out->status = status;
    return 0;
}

// Disks whose status cannot be read are passed over; -1 when no slot is free or system-only, or
// the slot count is 0.
extern "C" int QAVORaidDiskUnusedIdFirst(void) {
    const int max = SlotCount(__func__);
    for (int d = 0; d < max; ++d) {
        QAVORAIDDISKSTATUS st{};
        if (QAVORaidDiskStatus(d, &st) == 0 &&
            (st.status == QAVO_RAID_DISK_FREE || st.status == QAVO_RAID_DISK_SYSONLY))
            return d;
    }
    return -1;
}

// Counts free and system-only disks; unreadable disks and a slot count of 0 add nothing.
extern "C" int QAVORaidDiskUnused(void) {
    const int max = SlotCount(__func__);
    int n = 0;
    for (int d = 0; d < max; ++d) {
        QAVORAIDDISKSTATUS st{};
        if (QAVORaidDiskStatus(d, &st) == 0 &&
            (st.status == QAVO_RAID_DISK_FREE || st.status == QAVO_RAID_DISK_SYSONLY))
            ++n;
    }
    return n;
}

// Partitions cleared by type: ALL resets the table and clears partitions 1 to 4. SYS resets the
// table and clears 1 and 2. DATA clears 3, and any other type clears 1. Each is refused while an
// assembled array's working member, or a member that may be one, stands on an affected partition
// index.
extern "C" int QAVORaidDiskPartClean(int disk, int type) {
    DiskJob job(__func__);
    if (!job.Held()) return DiskFail(QAVO_RAID_DISK_ERR_BUSY);
    if (!InternalSlot(disk, __func__)) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    // Partitions carrying working members of assembled arrays are never
    // cleared: that would destroy the member under a running array.
    const uint32_t touched = type == RAID_DISK_INIT_ALL    ? 7u
                             : type == RAID_DISK_INIT_SYS  ? 3u
                             : type == RAID_DISK_INIT_DATA ? 4u
                                                           : 1u;
    if (PartitionsInUse(disk, touched)) {
        SLIBLog(LOG_ERR, "%s(%d): Partitions of disk %d are in use by arrays, type=%d \n", __func__,
                __LINE__, disk + 1, type);
        return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    }
    const std::string dev = kDisks[disk];
    if (type == RAID_DISK_INIT_ALL || type == RAID_DISK_INIT_SYS) {
        // The table reset runs before any partition is cleared, and a failure there leaves every
        // partition as it was.
        if (!Run(std::string(kSfdisk) + " -M1 " + dev)) return DiskFail(QAVO_RAID_DISK_ERR_RESET);
    }
    int first = 1, last = 1;
    if (type == RAID_DISK_INIT_ALL) {
        last = 4;
    } else if (type == RAID_DISK_INIT_SYS) {
        last = 2;
    } else if (type == RAID_DISK_INIT_DATA) {
        first = last = 3;
    }
    // Each step is judged: the first that fails ends the clearing, and the
    // log says which partitions were cleared before it.
    std::string done = type == RAID_DISK_INIT_ALL || type == RAID_DISK_INIT_SYS
                           ? "the partition table was reset"
                           : "nothing was changed";
    for (int k = first; k <= last; ++k) {
        const char *part = kParts[disk][k - 1];
        const std::string zero =
            std::string("mdadm --zero-superblock ") + part + " > /dev/null 2>&1";
        // The superblock is cleared before the partition's entry goes, while the partition device
        // still exists.
        const int z = Status(zero);
        // 2 is the tool's answer for a device that holds no superblock (or
        // cannot be opened): only a look at the device tells which.
        if (z != 0 && !(z == 2 && MdSuperblockAbsent(part))) {
            LogCmd(zero, z);
            SLIBLog(LOG_ERR, "%s(%d): the superblock of %s was not cleared; %s", __func__, __LINE__,
                    part, done.c_str());
            return DiskFail(QAVO_RAID_DISK_ERR_RESET);
        }
        const std::string clear = std::string(kSfdisk) + " -N" + std::to_string(k) +
                                  " -q -f --no-reread -o0 -z0 -t0 -F -D " + dev +
                                  " > /dev/null 2>&1";
        if (!Run(clear)) {
            SLIBLog(LOG_ERR, "%s(%d): partition %d of %s was not cleared; %s", __func__, __LINE__,
                    k, dev.c_str(), done.c_str());
            return DiskFail(QAVO_RAID_DISK_ERR_RESET);
        }
        // With SYS, after partition 2 this reads "partitions 1 to 2 cleared after the partition
        // table was reset", ready for the next failure's log line.
        done = (k == first ? "partition " : "partitions " + std::to_string(first) + " to ") +
               std::to_string(k) + " cleared" +
               (type == RAID_DISK_INIT_ALL || type == RAID_DISK_INIT_SYS
                    ? " after the partition table was reset"
                    : "");
    }
    return 0;
}

// Steps run under the disk job lock: read the disk status, check the type, read the layout (only
// for SYS or ALL), confirm no array uses the partitions, clear, then lay new partitions. The type
// is used as bits: the SYS bit lays partitions 1 and 2, the DATA bit partition 3. A failed step
// after the clearing leaves the disk partly laid out.
extern "C" int QAVORaidDiskInit(int disk, int type) {
    DiskJob job(__func__);
    if (!job.Held()) return DiskFail(QAVO_RAID_DISK_ERR_BUSY);
    if (!InternalSlot(disk, __func__)) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    QAVORAIDDISKSTATUS st{};
    if (QAVORaidDiskStatus(disk, &st) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): Failed to get RAID disk status : disk %d \n", __func__, __LINE__,
                disk + 1);
        return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    }
    // Only the defined types: any other clears a partition and lays none.
    if (type < RAID_DISK_INIT_SYS || type > RAID_DISK_INIT_ALL) {
        SLIBLog(LOG_ERR, "%s(%d): Parameter error : disk %d ,status = %d, init_type=%d \n",
                __func__, __LINE__, disk + 1, st.status, type);
        return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    }
    const bool sys = type & RAID_DISK_INIT_SYS, data = type & RAID_DISK_INIT_DATA;
    // A table that cannot be read is no layout to clear: nothing is changed.
    const int layout = sys ? LayoutCheck(kDisks[disk]) : 1;
    if (layout < 0) {
        SLIBLog(LOG_ERR, "%s(%d): The partition table of disk %d cannot be read, init_type=%d \n",
                __func__, __LINE__, disk + 1, type);
        return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    }
    const bool layoutOk = layout == 1;
    const int cleanType = layoutOk ? type : RAID_DISK_INIT_ALL;
    // Partitions the clearing touches must not carry working members of
    // assembled arrays.
    uint32_t touched = cleanType == RAID_DISK_INIT_ALL ? 7u : sys ? 3u : 4u;
    if (PartitionsInUse(disk, touched)) {
        SLIBLog(LOG_ERR, "%s(%d): Partitions of disk %d are in use by arrays, init_type=%d \n",
                __func__, __LINE__, disk + 1, type);
        return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    }
    if (!layoutOk) {
        if (QAVORaidDiskPartClean(disk, RAID_DISK_INIT_ALL) != 0) {
            SLIBLog(LOG_ERR,
                    "%s(%d): Failed to clean partition of disk %d : type = RAID_DISK_INIT_ALL\n",
                    __func__, __LINE__, disk + 1);
            return 1;
        }
    } else {
        SLIBLog(LOG_INFO, "%s(%d): Clean partition of disk %d : type = %d\n", __func__, __LINE__,
                disk + 1, type);
        if (QAVORaidDiskPartClean(disk, type) != 0) {
            SLIBLog(LOG_ERR, "%s(%d): Failed to clean partition of disk %d : type = %d\n", __func__,
                    __LINE__, disk + 1, type);
            return 1;
        }
    }
    const std::string dev = kDisks[disk];
    if (sys) {
        // Partitions 1 and 2 get exactly the fixed sizes that QAVORaidVolPartAdd later demands of
        // md0 and md1 members.
        if (!Run(std::string(kSfdisk) + " -N1 -uS -q -f -j63 -z" +
                 std::to_string(QAVO_RAID_PART1_SIZE) + " -tfd -F " + dev + " > /dev/null 2>&1"))
            return 1;
        if (!Run(std::string(kSfdisk) + " -N2 -uS -q -f -j0 -z" +
                 std::to_string(QAVO_RAID_PART2_SIZE) + " -tfd -F " + dev + " > /dev/null 2>&1"))
            return 1;
    }
    if (data) {
        if (!Run(std::string(kSfdisk) + " -N3 -uS -q -f -j" + std::to_string(QAVO_RAID_PART3_GAP) +
                 " -z-1 -tfd -F " + dev + " >/dev/null 2>&1"))
            return 1;
        // dd's default 512-byte blocks, 16 of them, zero the first 8 KiB of the new data
        // partition.
        if (!Run(std::string("dd if=/dev/zero of=") + kParts[disk][2] +
                 " count=16 > /dev/null 2>&1"))
            return 1;
    }
    return 0;
}
