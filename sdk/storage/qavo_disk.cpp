// Internal disks: listing, space, standby, sleep, write cache, health flags,
// power recovery and fstab lines.
#include "qavo_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qavo_diskprobe.h"
#include "raid/qavo_raiddisk.h"
#include "raiddisk_util.h"
#include "slib_errcode.h"
#include "slib_file.h"
#include "slib_keyvalue.h"
#include "slib_line.h"
#include "slib_rewrite.h"
#include "slib_lock.h"
#include "slib_proc.h"
#include "slib_util.h"

namespace {

// The partition table is read from here; the keys of the appliance's own settings are read from
// kQavoinfo, and the volume mounts from kMountTable.
constexpr const char *kProcPartitions = "/proc/partitions";
constexpr const char *kQavoinfo = "/etc/qavoinfo.conf";
constexpr const char *kMountTable = "/proc/mounts";
// The timeout handed to ErrSLIBFileLock, both for the fstab lock and for the lock of the settings
// file.
constexpr int kLockTimeout = 5;

// kOpenMajors is kIdeMajors plus 8, the first SCSI disk major: QAVODiskOpen accepts a device only
// when its major is one of these.
constexpr int kIdeMajors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
constexpr int kOpenMajors[] = {3, 8, 22, 33, 34, 56, 57, 88, 89, 90, 91};

bool IsIdeMajor(int major) {
    for (int m : kIdeMajors)
        if (m == major) return true;
    return false;
}
bool IsScsiMajor(int major) {
    return major == 8 || (major >= 65 && major <= 135);
}
// Each IDE major carries two disks of 64 minors each, so only minors 0 and 64 are whole disks: 3:0
// is hda, 3:64 is hdb, and 3:1 is hda1.
bool IdeWholeDisk(int major, int minor) {
    return IsIdeMajor(major) && (minor == 0 || minor == 64);
}
// SCSI disks take 16 minors each, so 8:16 (sdb) is a whole disk and 8:17 (sdb1) is not.
bool ScsiWholeDisk(int major, int minor) {
    return IsScsiMajor(major) && minor % 16 == 0;
}

using slib::Fd;

// The lines of /proc/partitions, each split at blanks and tabs.
bool PartitionLines(std::vector<std::vector<std::string>> &out) {
    PSLIBSZLIST raw = PslSLIBSzListAlloc(1024);
    if (!raw) return false;
    // The read may reallocate the list and store the new address back into raw.
    int read = SLIBFileReadLines(kProcPartitions, &raw);  // the list may have moved
    // The holder takes raw only after the read, so it frees the list the read left rather than one
    // it may have replaced.
    slib::SzListPtr lines(raw);
    if (read < 0) return false;
    // The header line of /proc/partitions also becomes a row. Its fields parse to major 0 and
    // minor 0 through atoi, which no whole-disk test accepts. An empty line gives an empty row,
    // which callers skip by its field count.
    for (int i = 0; i < raw->nItem; ++i) {
        std::vector<std::string> fields;
        const char *p = raw->pszItem[i];
        while (*p) {
            while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
                ++p;
            const char *b = p;
            while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
                ++p;
            if (p > b) fields.emplace_back(b, p);
        }
        out.push_back(std::move(fields));
    }
    return true;
}

// The internal disks among the ten devices the multi-disk operations scan:
// those the kernel puts on the board's bus. A USB disk that took one of the
// names is not one (it may take no ATA command at all, and its own standby
// timer is a setting of its own); neither is one whose bus cannot be read.
std::vector<std::string> DiskDevices() {
    std::vector<std::string> out;
    // The names sda to sdj are tried in turn. A name whose node cannot be opened is skipped, and
    // the descriptor serves only as that test before the bus check.
    for (char c = 'a'; c <= 'j'; ++c) {
        const std::string name = std::string("sd") + c;
        const std::string path = "/dev/" + name;
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        close(fd);
        if (raiddisk::InternalBusOf(name.c_str()) == 1) out.push_back(path);
    }
    return out;
}

// The IDLE count of a standby time in minutes, or -1 when not allowed.
int StandbyCount(int minutes) {
    // The count is the ATA standby timer byte. From 1 to 240 it counts units of 5 seconds, so 5
    // minutes gives 60. From 241 to 251 it counts units of 30 minutes, so 90 minutes gives 243.
    // 252 means 21 minutes, and 480 minutes maps to 253. Values such as 25 or 45 minutes have no
    // encoding and give -1.
    if (minutes == 0) return 0;
    if (minutes >= 1 && minutes <= 20) return minutes * 12;
    if (minutes == 21) return 252;
    if (minutes >= 30 && minutes <= 330 && minutes % 30 == 0) return 240 + minutes / 30;
    if (minutes == 480) return 253;
    return -1;
}

// An integer key of /etc/qavoinfo.conf; false when absent or not a number.
bool InfoInt(const char *key, int *value) {
    char buf[64] = "";
    // A key that is missing, or whose value is empty, gives a result of 0 or less and counts as
    // absent.
    if (SLIBFileGetKeyValue(kQavoinfo, key, buf, sizeof buf, 0) <= 0) return false;
    char *end;
    errno = 0;
    // Only a string with no digits at its start is refused; trailing text is ignored, so "15min"
    // reads as 15.
    long v = strtol(buf, &end, 10);
    if (end == buf || errno || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

int SendStandby(int count) {
    int result = 0;
    // The results are ORed, so one failing disk makes the sum nonzero while the others are still
    // sent the count. With no internal disk the sum is 0.
    for (const std::string &dev : DiskDevices())
        result |= QAVODiskStandbySet(dev.c_str(), count);
    return result;
}

// HDIO_DRIVE_CMD without an answer.
int DriveCmd(int fd, uint8_t cmd, uint8_t sector, uint8_t feature, uint8_t count) {
    // The four bytes go to the ioctl in the order command, sector, feature, count, and the ioctl's
    // own result is returned.
    uint8_t args[4] = {cmd, sector, feature, count};
    return ioctl(fd, HDIO_DRIVE_CMD, args);
}

// The page buffer holds the 4-byte mode parameter header and then the caching page, so the page
// code lands at byte 4 and the flags byte holding the WCE bit (bit 2) at byte 6.
constexpr int kCachePageLen = 24;

// MODE SENSE (to == false) or MODE SELECT of the caching page.
int CachePage(int fd, uint8_t *page, bool select) {
    // MODE SENSE sets DBD (0x08 in byte 1) so that no block descriptor comes before the page, and
    // asks for page 8, caching. MODE SELECT sets PF (0x10 in byte 1).
    uint8_t sense[6] = {0x1A, 0x00, 0x08, 0x00, 0x00, 0x00};
    uint8_t set[6] = {0x15, 0x10, 0x00, 0x00, 0x24, 0x00};
    uint8_t senseBuf[32];
    memset(senseBuf, 0, sizeof senseBuf);
    sg_io_hdr_t io;
    memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.dxfer_direction = select ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    io.cmd_len = 6;
    io.cmdp = select ? set : sense;
    io.mx_sb_len = sizeof senseBuf;
    io.sbp = senseBuf;
    // The transfer is the buffer, whatever length the command byte names.
    io.dxfer_len = kCachePageLen;
    io.dxferp = page;
    // The sg timeout counts milliseconds, so a command may take up to 60 seconds.
    io.timeout = 60000;
    io.flags = 0x10000;
    return ioctl(fd, SG_IO, &io);
}

// MODE SENSE of the caching page into a cleared buffer.
int SenseCache(int fd, uint8_t *page) {
    // Clearing first means a short transfer leaves zeros, so the WCE bit then reads as off rather
    // than as leftover stack bytes.
    memset(page, 0, kCachePageLen);
    return CachePage(fd, page, false);
}

bool IsSataHost(const std::string &dev) {
    return BlQAVODiskIsSATAHost(dev.c_str()) == 1;
}

// A field of an fstab line: not empty, no blank and no control character.
bool FstabField(const char *s) {
    // isspace and iscntrl are given unsigned chars, so bytes above 127 are tested without
    // undefined behaviour.
    if (!s || !*s) return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
        if (isspace(*p) || iscntrl(*p)) return false;
    return true;
}

// Holds the fstab lock for one edit.
class FstabLock {
  public:
    // A lock that cannot be had within kLockTimeout leaves ERR_LOCK_FAILED set for the caller to
    // report.
    FstabLock() : held_(ErrSLIBFileLock(SLIB_LOCK_FSTAB | SLIB_LOCK_EX, kLockTimeout) == 0) {
        if (!held_) SLIBErrSet(ERR_LOCK_FAILED);
    }
    bool Held() const { return held_; }
    // False (with 0x0500) when the release fails.
    bool Release() {
        // held_ is cleared before unlocking, so the destructor never unlocks a second time, even
        // after a failed release.
        held_ = false;
        if (SLIBErrSLIBFileUnlock(SLIB_LOCK_FSTAB) != 0) {
            SLIBErrSet(ERR_UNLOCK_FAILED);
            return false;
        }
        return true;
    }
    ~FstabLock() {
        // The destructor releases the lock on the early returns that skip Release; its result is
        // ignored there.
        if (held_) SLIBErrSLIBFileUnlock(SLIB_LOCK_FSTAB);
    }

  private:
    bool held_;
};

// Runs apply(dev, fd) on every internal disk, opened in turn. 0, or -1 when a
// disk could not be opened or an apply returned false; every disk is tried.
template <typename Apply>
int ForEachDisk(Apply apply) {
    int result = 0;
    for (const std::string &dev : DiskDevices()) {
        // A disk that fails to open marks the result -1, and QAVODiskOpen has already set its
        // error code. The remaining disks are still applied.
        int fd = QAVODiskOpen(dev.c_str());
        if (fd < 0) {
            result = -1;
            continue;
        }
        Fd closer(fd);
        if (!apply(dev, fd)) result = -1;
    }
    return result;
}

}  // namespace

// Device numbers are major << 8 | minor, so 8:16 gives 0x810. Two passes put every IDE disk before
// any SCSI disk, whatever the order of /proc/partitions. The array is malloc'd for the caller to
// free. When nothing is found the result is 0 and *numbers stays nullptr. An unreadable table
// gives -1 with no error code set.
extern "C" int QAVODiskDevNumEnum(int type, uint32_t **numbers) {
    if (type != QAVO_DISK_TYPE_INTERNAL || !numbers) return slib::Fail(ERR_BAD_PARAMETERS);
    *numbers = nullptr;
    std::vector<uint32_t> found;
    try {
        std::vector<std::vector<std::string>> lines;
        if (!PartitionLines(lines)) return -1;
        for (int pass = 0; pass < 2; ++pass) {
            for (auto &f : lines) {
                if (f.size() < 2) continue;
                int major = atoi(f[0].c_str()), minor = atoi(f[1].c_str());
                bool whole = pass == 0 ? IdeWholeDisk(major, minor) : ScsiWholeDisk(major, minor);
                if (whole) found.push_back(static_cast<uint32_t>((major << 8) | minor));
            }
        }
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
    if (found.empty()) return 0;
    auto *out = static_cast<uint32_t *>(malloc(found.size() * sizeof(uint32_t)));
    if (!out) return slib::Fail(ERR_OUT_OF_MEMORY);
    memcpy(out, found.data(), found.size() * sizeof(uint32_t));
    *numbers = out;
    return static_cast<int>(found.size());
}

extern "C" int QAVODiskInfoGetByDevNum(int type, uint32_t devNum, QAVODISKDEVINFO **out) {
    if (type != QAVO_DISK_TYPE_INTERNAL || !out) return slib::Fail(ERR_BAD_PARAMETERS);
    *out = nullptr;
    std::string name;
    try {
        std::vector<std::vector<std::string>> lines;
        if (!PartitionLines(lines)) return -1;
        for (auto &f : lines) {
            // A usable row needs major, minor, block count and name.
            if (f.size() < 4) continue;
            int major = atoi(f[0].c_str()), minor = atoi(f[1].c_str());
            if (static_cast<uint32_t>((major << 8) | minor) != devNum) continue;
            if (!IdeWholeDisk(major, minor) && !ScsiWholeDisk(major, minor)) continue;
            name = f[3];
            break;
        }
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
    // The name must fit rec->name together with its terminator.
    if (name.empty() || name.size() >= QAVO_DISK_NAME_LEN) return slib::Fail(ERR_NO_SUCH_DISK);
    Fd fd(open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unsigned long sectors = 0;
    if (fd.fd < 0 || ioctl(fd.fd, BLKGETSIZE, &sectors) != 0) return slib::Fail(ERR_DEVICE_IO);
    // The record is calloc'd and belongs to the caller, who releases it with free.
    auto *rec = static_cast<QAVODISKDEVINFO *>(calloc(1, sizeof(QAVODISKDEVINFO)));
    if (!rec) return slib::Fail(ERR_OUT_OF_MEMORY);
    rec->devNum = devNum;
    snprintf(rec->name, sizeof rec->name, "%s", name.c_str());
    rec->kind = QAVO_DISK_KIND;
    // BLKGETSIZE counts 512-byte sectors, and 2048 of them make one MiB. For example, 1953525168
    // sectors shift down to 953869 MiB.
    rec->sizeMB = static_cast<uint64_t>(sectors) >> 11;
    *out = rec;
    return 0;
}

// Returns 0 when some volume was measured. Otherwise it returns -1, yet still fills the record
// from the raw disk sizes.
extern "C" int QAVODiskSpaceInfoGet(QAVODISKSPACEINFO *rec) {
    if (!rec || !rec->device[0]) {
        SLIBLog(LOG_ERR, "%s (%d) Bad parameters.", __func__, __LINE__);
        return -1;
    }
    // The model field holds 40 characters and its end.
    char model[QAVO_RAID_DISK_MODEL_LEN + 1] = "";
    if (QAVORaidDiskModelGet(rec->device, model, sizeof model) != 0) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to get disk model.", __func__, __LINE__);
        return -1;
    }
    snprintf(rec->model, sizeof rec->model, "%s", model);
    FILE *mt = setmntent(kMountTable, "re");
    if (!mt) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to setmntent().", __func__, __LINE__);
        return -1;
    }
    uint64_t total = 0, avail = 0;
    bool found = false;
    while (struct mntent *m = getmntent(mt)) {
        const char *dir = m->mnt_dir;
        // Only mount points of "/volume" followed by a digit count, such as "/volume1" or
        // "/volume12"; "/volumeUSB1" does not. A volume that statfs cannot read is skipped.
        if (strncmp(dir, "/volume", 7) != 0 || !isdigit(static_cast<unsigned char>(dir[7])))
            continue;
        struct statfs fs;
        if (statfs(dir, &fs) != 0) continue;
        total += static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_bsize);
        avail += static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
        found = true;
    }
    // A table read that breaks off midway fails the call, rather than reporting a partial sum.
    const bool unread = ferror(mt) != 0;
    endmntent(mt);
    if (unread) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to read %s.", __func__, __LINE__, kMountTable);
        return -1;
    }
    int result = 0;
    if (!found) {
        result = -1;
        uint32_t *nums = nullptr;
        // With no volume found, the space is the sum of the internal disks, all of it counted as
        // used because avail stays 0. A failed enumeration gives n of -1, so the loop never runs
        // and nums is still nullptr.
        int n = QAVODiskDevNumEnum(QAVO_DISK_TYPE_INTERNAL, &nums);
        uint64_t mb = 0;
        for (int i = 0; i < n; ++i) {
            QAVODISKDEVINFO *info = nullptr;
            if (QAVODiskInfoGetByDevNum(QAVO_DISK_TYPE_INTERNAL, nums[i], &info) == 0) {
                mb += info->sizeMB;
                free(info);
            }
        }
        free(nums);
        // The sum is converted from MiB to bytes. Two disks of 953869 MiB give 1907738 MiB, which
        // comes to about 1863.0 GiB.
        total = mb << 20;
        avail = 0;
    }
    const double gib = 1073741824.0;
    rec->totalGB = static_cast<float>(static_cast<double>(total) / gib);
    rec->usedGB = static_cast<float>(static_cast<double>(total - avail) / gib);
    rec->temperature = QAVODiskTemperatureGet(rec->device);
    return result;
}

extern "C" int QAVODiskOpen(const char *device) {
    if (!device) return slib::Fail(ERR_BAD_PARAMETERS);
    // The device is opened non-blocking, so opening a slot that holds no medium does not wait. The
    // descriptor is the caller's to close.
    int fd = open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return slib::Fail(ERR_DISK_OPEN);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return slib::Fail(ERR_SOURCE_DIR);
    }
    // A regular file or directory has st_rdev 0, and major 0 is in no list, so it is refused with
    // QAVO_ERR_NOT_DISK.
    int major = static_cast<int>(major(st.st_rdev));
    for (int m : kOpenMajors)
        if (m == major) return fd;
    close(fd);
    SLIBErrSet(static_cast<SLIBERRCODE>(QAVO_ERR_NOT_DISK));
    return -1;
}

extern "C" int QAVODiskStandbySet(const char *device, int count) {
    // One byte of count: a larger one would be cut to another timer.
    if (count < 0 || count > 255) return slib::Fail(ERR_BAD_PARAMETERS);
    int fd = QAVODiskOpen(device);
    if (fd < 0) return -1;
    Fd closer(fd);
    if (BlQAVODiskIsSATAHost(device) == 1) {
        uint8_t data[1] = {static_cast<uint8_t>(count)};
        // Behind a SATA host the IDLE operation travels through the SATA command interface. Other
        // disks get ATA IDLE (0xE3) with the count in the sector byte.
        return sata_command_interface(fd, QAVO_ATA_OP_IDLE, data);
    }
    return DriveCmd(fd, 0xE3, static_cast<uint8_t>(count), 0, 0);
}

extern "C" int QAVOHDSleepTimeSet(int minutes) {
    int count = StandbyCount(minutes);
    if (count < 0) return slib::Fail(ERR_BAD_PARAMETERS);
    // The stored timer is what the disks run (none stored: no standby). A
    // change that fails on a disk, or cannot be stored, puts it back on them.
    int stored = 0;
    const bool hasStored = InfoInt("standbytimer", &stored);
    if (!hasStored) stored = 0;
    // The stored timer is sent again only when it has an encoding; an unencodable stored value
    // leaves the disks on the new count.
    auto undo = [&](SLIBERRCODE code) {
        if (StandbyCount(stored) >= 0 && SendStandby(StandbyCount(stored)) != 0)
            SLIBLog(LOG_ERR, "%s(%d) the disks do not take the stored timer %d again", __func__,
                    __LINE__, stored);
        SLIBErrSet(code);
        return -1;
    };
    // The disks take the new count before the value is stored. If storing fails, the disks go back
    // to the stored timer: with 10 stored and 60 requested, 242 is sent, and a failed store sends
    // 120 again.
    if (SendStandby(count) != 0) return undo(ERR_SYSTEM_CALL);
    // An unchanged value is not written again.
    if (hasStored && stored == minutes) return 0;
    if (QAVOINFOSetKeyValue("standbytimer", std::to_string(minutes).c_str()) < 0)
        return undo(SLIBErrGet());
    return 0;
}

extern "C" int QAVOHDSleepTimeSecSet(int seconds) {
    if (seconds < 1 || seconds > 1200) return slib::Fail(ERR_BAD_PARAMETERS);
    // The count rounds up to whole 5-second units: 7 seconds gives 2, or 10 seconds, and 1200
    // seconds gives 240. Nothing is stored, so the timer lasts only until the next set.
    int count = (seconds + 4) / 5;
    return SendStandby(count) != 0 ? -1 : 0;
}

extern "C" int QAVOHDSleepTimeGet(int *minutes) {
    if (!minutes) return slib::Fail(ERR_BAD_PARAMETERS);
    int v = 0;
    // A missing key reads as 0 (no standby). A negative stored value is still handed out, but with
    // -1.
    if (!InfoInt("standbytimer", &v)) v = 0;
    *minutes = v;
    return v < 0 ? -1 : 0;
}

extern "C" int QAVOHDSleepTimeConfGet(void) {
    int v = 0;
    return InfoInt("standbytimer", &v) ? v : 0;
}

extern "C" int QAVOUSBHDSleepTimeSet(int minutes) {
    if (minutes < 0 || minutes > QAVO_USB_STANDBY_MAX) return slib::Fail(ERR_BAD_PARAMETERS);
    int result = 0;
    // The stored key and the file are written independently: either one failing gives -1 without
    // skipping the other.
    if (QAVOINFOSetKeyValue("usb_standbytimer", std::to_string(minutes).c_str()) < 0) result = -1;
    // What "echo time=N > /tmp/standbytime" wrote, without a shell and
    // without following or waiting on what another user left at the name.
    const std::string text = "time=" + std::to_string(minutes) + "\n";
    if (!slib::WriteOwnFile(QAVO_STANDBY_TIME_FILE, text, 0644)) {
        SLIBLog(LOG_ERR, "%s(%d) failed to write %s", __func__, __LINE__, QAVO_STANDBY_TIME_FILE);
        SLIBErrSet(ERR_WRITE_FAILED);
        result = -1;
    }
    return result;
}

extern "C" int QAVOUSBHDSleepTimeGet(int *minutes) {
    if (!minutes) return slib::Fail(ERR_BAD_PARAMETERS);
    int v = 0;
    if (!InfoInt("usb_standbytimer", &v)) v = 0;
    *minutes = v;
    return 0;
}

extern "C" int QAVOHDSleepSet(int sleep) {
    return ForEachDisk([&](const std::string &, int fd) {
        if (sleep) {
            // FLUSH CACHE comes first, so cached writes reach the medium before the disk sleeps.
            DriveCmd(fd, 0xE7, 0, 0, 0);  // flush the cache; its result is not judged
            // SLEEP (0xE6) is tried first, then the older SLEEP opcode 0x99 for disks that reject
            // it.
            return DriveCmd(fd, 0xE6, 0, 0, 0) == 0 || DriveCmd(fd, 0x99, 0, 0, 0) == 0;
        }
        // Waking resets the drive, waits 10 seconds for it to come back, and then turns DMA on
        // again. A failure of either step fails that disk.
        bool ok = ioctl(fd, HDIO_DRIVE_RESET, nullptr) == 0;
        ::sleep(10);
        if (ioctl(fd, HDIO_SET_DMA, 1UL) != 0) ok = false;
        return ok;
    });
}

extern "C" int BlQAVODiskWriteCacheGet(const char *device) {
    int fd = QAVODiskOpen(device);
    // Every failure returns 0, the same answer as a disk whose write cache is off.
    if (fd < 0) return 0;
    Fd closer(fd);
    if (BlQAVODiskIsSATAHost(device) == 1) {
        uint8_t page[kCachePageLen];
        if (SenseCache(fd, page) != 0) {
            printf("%s (%d) Failed to run ioctl SG_IO\n", __func__, __LINE__);
            return 0;
        }
        return (page[6] >> 2) & 1;
    }
    // The buffer holds the 4-byte command header and then the one 512-byte sector that IDENTIFY
    // returns (count byte 1). IDENTIFY PACKET (0xA1) is the fallback when IDENTIFY (0xEC) is
    // refused.
    uint8_t id[4 + 512];
    memset(id, 0, sizeof id);
    id[0] = 0xEC;
    id[3] = 1;
    if (ioctl(fd, HDIO_DRIVE_CMD, id) != 0) {
        memset(id, 0, sizeof id);
        id[0] = 0xA1;
        id[3] = 1;
        if (ioctl(fd, HDIO_DRIVE_CMD, id) != 0) {
            SLIBLog(LOG_ERR, "%s HDIO_DRIVE_CMD(identify) failed", device);
            return 0;
        }
    }
    // Bit 5 of IDENTIFY word 85 is "write cache enabled". The words are little-endian, so the bit
    // sits in the word's first byte.
    const uint8_t *word85 = id + 4 + 2 * 85;  // little-endian words
    return (word85[0] >> 5) & 1;
}

extern "C" int BlQAVODCacheIsWriteEnabled(void) {
    // The cache counts as on only when every internal disk has it on; with no internal disk the
    // answer is 1.
    for (const std::string &dev : DiskDevices())
        if (!BlQAVODiskWriteCacheGet(dev.c_str())) return 0;
    return 1;
}

namespace {

// Switches the write cache of every internal disk: 0, or -1 when a disk
// refused (every disk is tried).
int SwitchCache(int on) {
    const char *func = "QAVODCacheEnableWrite";
    return ForEachDisk([&](const std::string &dev, int fd) {
        // Disks not behind a SATA host get SET FEATURES (0xEF), where feature 0x02 enables the
        // write cache and 0x82 disables it.
        if (!IsSataHost(dev)) return DriveCmd(fd, 0xEF, 0, on ? 0x02 : 0x82, 0) == 0;
        uint8_t page[kCachePageLen];
        if (SenseCache(fd, page) != 0) {
            SLIBLog(LOG_ERR, "%s (%d) Failed to get write cache setting.", func, __LINE__);
            return false;
        }
        bool wce = (page[6] >> 2) & 1;
        // A disk already in the wanted state is left untouched and counts as success.
        if (wce == (on != 0)) return true;
        // The mode data length in the header must be zero for MODE SELECT, so the header's 4 bytes
        // are cleared before the page is sent back.
        memset(page, 0, 4);
        page[6] = static_cast<uint8_t>(on ? page[6] | 0x04 : page[6] & ~0x04);
        if (CachePage(fd, page, true) != 0) {
            SLIBLog(LOG_ERR, "%s (%d) Failed to set write cache setting.", func, __LINE__);
            return false;
        }
        return true;
    });
}

}  // namespace

extern "C" int QAVODCacheEnableWrite(int on) {
    // The stored setting is what the disks run: a switch that fails on a
    // disk, or cannot be stored, puts the stored one back on them.
    const int stored = BlQAVODCacheConfigGet();
    auto undo = [&](SLIBERRCODE code) {
        if (SwitchCache(stored) != 0)
            SLIBLog(LOG_ERR, "%s(%d) the disks do not take the stored write cache %s again",
                    __func__, __LINE__, stored ? "on" : "off");
        SLIBErrSet(code);
        return -1;
    };
    if (SwitchCache(on) != 0) return undo(ERR_SYSTEM_CALL);
    // The setting is written only when it changes. A failed write sends the stored setting back to
    // the disks.
    if (stored != (on != 0) && QAVOINFOSetKeyValue("diskcache", on ? "on" : "off") < 0)
        return undo(SLIBErrGet());
    return 0;
}

extern "C" int BlQAVODCacheConfigGet(void) {
    char buf[16] = "";
    if (SLIBFileGetKeyValue(kQavoinfo, "diskcache", buf, sizeof buf, 0) <= 0) return 0;
    return strcmp(buf, "off") == 0 ? 0 : 1;
}

// Each row sets its bit when the health file holds exactly its value. "hda3mount" is shared:
// "fail" sets the mount bit and "ro" sets the read-only bit, so at most one of the two is set.
extern "C" int QAVOHDHealthGet(void) {
    struct Row {
        int bit;
        const char *key, *value;
    } rows[] = {
        {QAVO_HD_HEALTH_SKIPUI, "skipui", "yes"},
        {QAVO_HD_HEALTH_HDA, "hda", "fail"},
        {QAVO_HD_HEALTH_HDA1_PART, "hda1partition", "fail"},
        {QAVO_HD_HEALTH_HDA3_PART, "hda3partition", "fail"},
        {QAVO_HD_HEALTH_HDA1_MOUNT, "hda1mount", "fail"},
        {QAVO_HD_HEALTH_HDA3_MOUNT, "hda3mount", "fail"},
        {QAVO_HD_HEALTH_HDA3_RO, "hda3mount", "ro"},
    };
    int flags = 0;
    for (const Row &r : rows) {
        char buf[1024] = "";
        if (SLIBFileGetKeyValue(QAVO_HD_HEALTH_FILE, r.key, buf, sizeof buf, 0) > 0 &&
            strcmp(buf, r.value) == 0)
            flags |= r.bit;
    }
    return flags;
}

// on writes the flag's value and off writes an empty value. The two hda3mount flags overwrite each
// other. An unknown flag returns -1 without setting an error code.
extern "C" int QAVOHDHealthFlagSet(int flag, int on) {
    const char *key, *value = "fail";
    switch (flag) {
        case QAVO_HD_HEALTH_HDA3_RO:
            key = "hda3mount";
            value = "ro";
            break;
        case QAVO_HD_HEALTH_HDA3_MOUNT:
            key = "hda3mount";
            break;
        case QAVO_HD_HEALTH_HDA1_MOUNT:
            key = "hda1mount";
            break;
        case QAVO_HD_HEALTH_HDA3_PART:
            key = "hda3partition";
            break;
        case QAVO_HD_HEALTH_HDA1_PART:
            key = "hda1partition";
            break;
        case QAVO_HD_HEALTH_HDA:
            key = "hda";
            break;
        case QAVO_HD_HEALTH_SKIPUI:
            key = "skipui";
            value = "yes";
            break;
        default:
            return -1;
    }
    return SLIBFileSetKeyValue(QAVO_HD_HEALTH_FILE, key, on ? value : "",
                               SLIB_KEYVALUE_FMT_QUOTED) < 0
               ? -1
               : 0;
}

extern "C" int QAVOSetRCPowerConfig(int on) {
    if (on < 0 || on > 1) {
        SLIBLog(LOG_ERR, "%s(%d): QAVOSetRCPower error param.", __func__, __LINE__);
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The unlock is attempted even when the write failed, and a failure of either step gives -1.
    if (ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, kLockTimeout) != 0) return -1;
    int stored = SLIBFileSetKeyValue(kQavoinfo, "enableRCPower", on ? "yes" : "no",
                                     SLIB_KEYVALUE_FMT_QUOTED);
    int unlocked = SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    return stored < 0 || unlocked != 0 ? -1 : 0;
}

extern "C" int QAVOFstabAdd(const char *device, const char *mountPoint, const char *fsType) {
    if (!device || !mountPoint || !fsType) return slib::Fail(ERR_BAD_PARAMETERS);
    // Every field one word: a blank or line end would add fields or lines
    // that the boot mounts.
    if (!FstabField(device) || !FstabField(mountPoint) || !FstabField(fsType))
        return slib::Fail(ERR_BAD_PARAMETERS);
    char line[256];
    // A line that would not fit in 256 bytes is refused rather than cut, since a cut line would
    // lose its fields or its line end.
    int n = snprintf(line, sizeof line, "%s %s %s defaults 0 0\n", device, mountPoint, fsType);
    if (n < 0 || n >= static_cast<int>(sizeof line)) return slib::Fail(ERR_BAD_PARAMETERS);
    FstabLock lock;
    if (!lock.Held()) return -1;
    PSLIBSZLIST none = nullptr;
    // With no pattern list the line is added without matching any existing line, so calling this
    // twice with the same arguments adds the line twice.
    if (SLIBFileAddLineByField(QAVO_FSTAB, none, line, SLIB_LINE_INSERT_AFTER, " \t") < 0) {
        SLIBErrSet(ERR_WRITE_FAILED);
        return -1;
    }
    return lock.Release() ? 0 : -1;
}

extern "C" int QAVOFstabRemove(const char *mountPoint) {
    // An empty mount point would be the field pattern that matches every line.
    if (!mountPoint || !*mountPoint) return slib::Fail(ERR_BAD_PARAMETERS);
    // The list is taken into holder only after the pushes, because a push may reallocate it and
    // store the new address in patterns.
    PSLIBSZLIST patterns = PslSLIBSzListAlloc(512);
    if (!patterns) return slib::Fail(ERR_OUT_OF_MEMORY);
    // Field patterns: any device, then the mount point.
    bool pushed = SLIBSzListPush(&patterns, "") >= 0 && SLIBSzListPush(&patterns, mountPoint) >= 0;
    slib::SzListPtr holder(patterns);
    if (!pushed) return slib::Fail(ERR_OUT_OF_MEMORY);
    FstabLock lock;
    if (!lock.Held()) return -1;
    // The patterns are given no replacement line, so the lines matching the mount point in their
    // second field go, whatever their device.
    if (SLIBFileSetLineByField(QAVO_FSTAB, patterns, nullptr, " \t") < 0) {
        SLIBErrSet(ERR_WRITE_FAILED);
        return -1;
    }
    return lock.Release() ? 0 : -1;
}

extern "C" int QAVORaidDiskTemperatureGet(const char *device) {
    // A negative temperature is passed through unchanged to the caller, only logged here.
    int t = QAVODiskTemperatureGet(device);
    if (t < 0)
        SLIBLog(LOG_ERR, "%s(%d)Failed to get status of RAID Temperature", __func__, __LINE__);
    return t;
}
