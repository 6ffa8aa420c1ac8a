// The disk on the eSATA port: volume information, mount and unmount under
// "/volumeSATA", formats, on and off line.
#include "qavo_sata.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "diskprobe_util.h"
#include "qavo_diskprobe.h"
#include "qavo_extshare.h"
#include "qavo_netservice.h"
#include "qavo_share.h"
#include "qavo_sharemgmt.h"
#include "qavo_usbbackup.h"
#include "qavo_usbbkpdisk.h"
#include "qavo_usbbkpinfo.h"
#include "qavo_usbmount.h"
#include "qavo_sata_util.h"
#include "qavo_usbmount_util.h"
#include "slib_errcode.h"
#include "slib_file.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_util.h"
#include "slib_rewrite.h"

using namespace satam;

namespace {

// Mount options for fsCode 1 in QAVOSATAVolMount: names in UTF-8, and umask=000 opens every file
// to all users.
constexpr const char *kFatOpts = "utf8,umask=000,shortname=mixed";
// Options for fsCode 3 mount the volume read-only. QAVOSATAVolMount accepts this code only for a
// share, never for a backup disk.
constexpr const char *kNtfsOpts = "ro,nls=utf8,fmask=000,dmask=000";

// snprintf with a literal "%s" copies src as text, never as a format. It cuts the text to size - 1
// characters and always ends dst with a NUL while size is above zero.
void Copy(char *dst, size_t size, const std::string &src) {
    snprintf(dst, size, "%s", src.c_str());
}

// The eSATA share whose path begins with the mount point.
void FindShare(const std::string &point, QAVOUSBVOLINFO *info) {
    // Enumeration takes two calls: the first call, with no buffer, only reports in needed the
    // bytes the list takes. A failing call or an empty list leaves info without a share.
    int needed = 0;
    if (QAVOShareEnum1(nullptr, 0, &needed, QAVOSHARE_CLASS_SATA) < 0 || needed <= 0) return;
    // The byte count is rounded up to whole pointers so the buffer is aligned for the char * array
    // read back below. For example, needed = 20 with 8-byte pointers gives (20 + 7) / 8 = 3 slots,
    // which is 24 bytes.
    std::vector<char *> area((static_cast<size_t>(needed) + sizeof(char *) - 1) / sizeof(char *));
    // n is the number of names at the front of area; a negative result skips the loop.
    const int n = QAVOShareEnum1(area.data(), needed, &needed, QAVOSHARE_CLASS_SATA);
    for (int i = 0; i < n; ++i) {
        const char *name = area[static_cast<size_t>(i)];
        int size = 0;
        // Each share is also fetched in two steps: a size query, which must return 0, then the
        // fill, which must return 1. A share that fails either step is logged and skipped; it does
        // not end the search.
        if (QAVOShareGet(1, name, nullptr, 0, &size) != 0) {
            SLIBLog(LOG_ERR, "%d:QAVOShareGet(%s) ask size failed.(%X)", __LINE__, name,
                    SLIBErrGet());
            continue;
        }
        std::vector<char> buf(static_cast<size_t>(size));
        if (QAVOShareGet(1, name, buf.data(), size, &size) != 1) {
            SLIBLog(LOG_ERR, "%d:QAVOShareGet(%s) failed.(%X)", __LINE__, name, SLIBErrGet());
            continue;
        }
        const auto *s = reinterpret_cast<const QAVOSHARE *>(buf.data());
        // The prefix test runs over point.size() characters, so with point "/volumeSATA/satashare"
        // a share path of "/volumeSATA/satashare/docs" matches. The first matching share fills
        // both fields and ends the search.
        if (s->szPath && strncmp(s->szPath, point.c_str(), point.size()) == 0) {
            Copy(info->szShareName, sizeof info->szShareName, s->szName);
            Copy(info->szSharePath, sizeof info->szSharePath, s->szPath);
            return;
        }
    }
}

// The attached eSATA disk that may be repartitioned.
bool Formattable(const char *device) {
    // Both tests must pass: MayFormat accepts the device, and the device is the name the eSATA
    // port has now. A refusal logs, sets ERR_BAD_PARAMETERS and leaves the disk untouched.
    if (!usbm::MayFormat(device) || usbm::EsataName() != device) {
        SLIBLog(LOG_ERR, "%s(%d): %s is no eSATA disk; not formatted", kSource, __LINE__,
                device ? device : "NULL");
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return false;
    }
    return true;
}

// Runs cmd and returns 0 on success. Otherwise it logs the joined command line and the errno text
// under the caller's name func, and returns -1.
int RunLogged(const std::vector<std::string> &cmd, const char *func) {
    if (usbm::Run(cmd) == 0) return 0;
    SLIBLog(LOG_ERR, "%s(%d): %s failed(Error Code:%s)", func, __LINE__, usbm::Line(cmd).c_str(),
            strerror(errno));
    return -1;
}

// The status of the shared record, or -1.
int OtherBackupOnline(const char *device, bool *other) {
    // *other becomes true only when the record is on line and names a different disk. strncmp is
    // bounded by the field size because the stored name need not end in a NUL. On -1, *other is
    // left as the caller set it.
    QAVOUSBBACKUPINFO r;
    if (QAVOUSBGetBackupInfo(&r) != 0) return -1;
    *other = (r.status & USB_BKP_STATUS_ONLINE) && strncmp(r.device, device, sizeof r.device) != 0;
    return 0;
}

}  // namespace

namespace satam {

// The applying state is set to INIT first, and the result of that write is ignored. Only the SATA
// tab entry (device as key, empty value) decides the result. Callers still call Success on false,
// so the applying state does not stay at INIT.
bool SetTab(const char *device) {
    SLIBFileSetOrAddKeyValue(SZF_USBDISKAPPLYING, device, SZV_USB_APPLY_INIT,
                             SLIB_KEYVALUE_FMT_QUOTED);
    if (SLIBFileSetOrAddKeyValue(SZF_SATATAB, device, "", SLIB_KEYVALUE_FMT_QUOTED) >= 0)
        return true;
    SLIBLog(LOG_ERR, "%s(%d): set %s [%s=%s] failed(0X%X).", kSource, __LINE__, SZF_SATATAB, device,
            "", SLIBErrGet());
    return false;
}

// Marks the device's apply state as finished. It is called after success and failure alike, and
// its write result is ignored.
void Success(const char *device) {
    SLIBFileSetOrAddKeyValue(SZF_USBDISKAPPLYING, device, SZV_USB_APPLY_SUCCESS,
                             SLIB_KEYVALUE_FMT_QUOTED);
}

}  // namespace satam

// Returns 1 when some line starts with a key of at least two characters before a space, '=', tab
// or newline; for example, "sdc=..." gives strcspn 3. Blank lines give 0 and never count, and a
// missing file returns 0.
extern "C" int BlQAVOSATAIsInTab(void) {
    FILE *fp = slib::OpenRead(SZF_SATATAB);
    if (!fp) return 0;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, fp))
        if (strcspn(line, " =\t\n") > 1) found = 1;
    fclose(fp);
    return found;
}

// The presence test is that the eSATA node opens read-only. O_NONBLOCK keeps the open from waiting
// on the device, and the descriptor is closed at once. An empty name returns 0 without touching
// /dev.
extern "C" int BlQAVOSATAIsDevPresent(void) {
    const std::string name = usbm::EsataName();
    if (name.empty()) return 0;
    const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// The result is inverted: 0 means supported, and only when the key reads exactly "yes". A missing
// file, a missing key or any other value returns 1.
extern "C" int QAVOSATACheckSupport(void) {
    char v[16] = "";
    if (SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, "supportSATA", v, sizeof v, 0) <= 0) return 1;
    return strcmp(v, "yes") == 0 ? 0 : 1;
}

extern "C" int QAVOSATAGetVolInfo(const char *device, QAVOUSBVOLINFO *info) {
    if (!info || !usbm::PlainDevice(device)) return slib::Fail(ERR_BAD_PARAMETERS);
    // info is zeroed first, so a volume not found in the mount table comes back with empty
    // strings. Callers treat an empty szMountPoint as not mounted.
    memset(info, 0, sizeof *info);
    try {
        const std::string disk = std::string("/dev/") + device;
        // Legacy disks keep their data on partition 3, others on partition 1, so device "sdc"
        // gives "/dev/sdc3" or "/dev/sdc1". QAVOSATAVolUnMount picks the partition the same way.
        const std::string part = disk + (BlQAVODiskIsLegacyLayout(device) == 1 ? "3" : "1");
        uint64_t size = 0;
        uint8_t sector[QAVO_SECTOR_SIZE];
        // An unreadable size or first sector marks the volume in error but does not stop the
        // lookup, so a mounted volume still reports its mount point.
        if (QAVOUSBIGetDiskSizeMB(device, &size) != 0 ||
            QAVOReadOneSectorFromDev(device, 0, sector) != 0)
            info->status = QAVO_USBVOL_ERROR;
        Copy(info->szDescription, sizeof info->szDescription, SZ_SATA_DESCRIPTION);
        std::vector<usbm::Mount> m;
        if (!usbm::Mounts(&m)) {
            SLIBLog(LOG_ERR, "%s(%d): Failed to open %s. (errno = %d)\n", __func__, __LINE__,
                    "/proc/mounts", errno);
            return slib::Fail(ERR_OPEN_FAILED);
        }
        for (const auto &e : m) {
            // The whole disk also matches because a FAT super-floppy is mounted without a
            // partition. Only the first matching mount line is used.
            if (e.device != part && e.device != disk) continue;
            Copy(info->szMountPoint, sizeof info->szMountPoint, e.point);
            Copy(info->szFileSystem, sizeof info->szFileSystem, e.fs);
            FindShare(e.point, info);
            // Corrupt replaces only a normal status, so an error set above is kept.
            if (e.options.find("corrupt") != std::string::npos &&
                info->status == QAVO_USBVOL_NORMAL)
                info->status = QAVO_USBVOL_CORRUPT;
            usbm::FillSpace(e.point, info);
            break;
        }
        // Returns 0 also when the device is not mounted at all.
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// fsCode must be 0 to 3 and isShare 0 or 1. Codes 1 and 3 use the FAT and NTFS options above; the
// other codes are mounted with the plain type that FsName gives.
extern "C" int QAVOSATAVolMount(const char *device, int fsCode, int isShare, int doExport) {
    if (!usbm::PlainDevice(device) || fsCode < 0 || fsCode > 3 || isShare < 0 || isShare > 1)
        return slib::Fail(ERR_BAD_PARAMETERS);
    if (fsCode == 3 && isShare == 0) {
        SLIBLog(LOG_ERR, "%s:%d(%s) We don't support USBBackup disk that formatted by NTFS.",
                kSource, __LINE__, __func__);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    try {
        const std::string root = SZD_SATA_MOUNT_ROOT;
        const std::string share = root + (isShare ? "/satashare" : "/satabackup");
        const std::string dev = std::string("/dev/") + device;
        // Only codes other than 1 and 3 probe the partition table. For FAT and NTFS, layout stays
        // 0 and legacy is false.
        const int layout = fsCode != 1 && fsCode != 3 ? diskprobe::LegacyLayout(device) : 0;
        if (layout < 0) {
            SLIBLog(LOG_ERR, "%s(%d): the partition table of %s cannot be read: not mounted",
                    __func__, __LINE__, device);
            return slib::Fail(ERR_READ_FAILED);
        }
        const bool legacy = layout == 1;
        // Some examples: fsCode 2 with a modern layout mounts at the root itself. fsCode 1 mounts
        // at root/satashare or root/satabackup. A legacy disk always mounts at root/satashare,
        // whatever isShare says.
        const std::string point =
            (fsCode == 1 || fsCode == 3 || legacy) ? (legacy ? root + "/satashare" : share) : root;
        // Any current mount of this device is dropped first, with its result ignored, so a retry
        // with another fsCode starts from an unmounted disk.
        QAVOSATAVolUnMount(device, 0);
        // The point must be free and idle. When the point lies below the root, the root itself
        // must not be a mount point, or the new mount would land inside another file system.
        if (BlQAVOIsMountPoint(point.c_str()) != 0 || usbm::Busy(point) ||
            (point != root && BlQAVOIsMountPoint(root.c_str()) != 0)) {
            SLIBLog(LOG_ERR, "%s(%d)Failed: The Path cannot be mounted: %s", __func__, __LINE__,
                    point.c_str());
            return -1;
        }
        usbm::SafeRemove(point);
        if (!usbm::MakeDir(point)) {
            SLIBLog(LOG_ERR, "%s(%d): /bin/mkdir -m 777 -p %s failed(Error Code:%s)", __func__,
                    __LINE__, point.c_str(), strerror(errno));
            return -1;
        }
        const char *fs = usbm::FsName(fsCode);
        std::vector<std::string> cmd;
        if (fsCode == 1)
            cmd = {"/bin/mount", "-o", kFatOpts,
                   "-t",         fs,   BlQAVOUSBIsFATSuperFloppy(device) == 1 ? dev : dev + "1",
                   point};
        else if (fsCode == 3)
            cmd = {"/bin/mount", "-o", kNtfsOpts, "-t", fs, dev + "1", point};
        else if (legacy)
            cmd = {"/bin/mount", "-t", fs, "-o", "ro", dev + "3", point};
        else
            cmd = {"/bin/mount", "-t", fs, dev + "1", point};
        if (usbm::Run(cmd) != 0) {
            SLIBLog(LOG_ERR, "%s(%d): %s failed(Error Code:%s)", __func__, __LINE__,
                    usbm::Line(cmd).c_str(), strerror(errno));
            // The undo runs before the error is set, so the caller sees ERR_MOUNT_FAILED whatever
            // the undo left behind.
            usbm::UndoMount(point, __func__);
            SLIBErrSet(ERR_MOUNT_FAILED);
            return -1;
        }
        // With the disk mounted at the root, the share or backup directory is made inside the new
        // file system when it is absent. A failure there is not checked.
        if (point != share && !legacy && access(share.c_str(), F_OK) != 0) usbm::MakeDir(share);
        const std::string exported = legacy ? point : share;
        // An export failure returns -1 with the volume still mounted.
        if (doExport) {
            if (isShare) {
                if (QAVOIUSBVolExport(device, "satashare", exported.c_str(), 1) != 0) {
                    SLIBLog(LOG_ERR, "%s(%d): QAVOIUSBVolExport failed", __func__, __LINE__);
                    return -1;
                }
            } else if (QAVOIUSBVolExportEx(device, "satabackup", exported.c_str(), 2, nullptr,
                                           "admin", nullptr, "SATA Backup Disk") != 0) {
                SLIBLog(LOG_ERR, "%s(%d): QAVOIUSBVolExportEx failed", __func__, __LINE__);
                return -1;
            }
        }
        // Runs after every successful mount, exported or not, and its result is ignored.
        QAVOIMacRemoveDb(exported.c_str(), fsCode, 1);
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// flag 1 also clears the Mac database of a FAT share. The share is deleted before the unmount, and
// the service hang-up is sent only when the delete reports 1.
extern "C" int QAVOSATAVolUnMount(const char *device, int flag) {
    if (!usbm::PlainDevice(device)) return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        QAVOUSBVOLINFO info;
        // The eSATA disk is read with QAVOSATAGetVolInfo and any other name with the USB lookup,
        // so this unmount also serves a replaced USB disk.
        const bool esata = usbm::EsataName() == device;
        if ((esata ? QAVOSATAGetVolInfo(device, &info) : QAVODiskUSBDevGetVolInfo(device, &info)) !=
            0) {
            SLIBLog(LOG_ERR, "%s(%d): volume information of %s failed", kSource, __LINE__, device);
            return -1;
        }
        // Nothing mounted counts as success.
        if (!info.szMountPoint[0]) return 0;
        const std::string point = info.szMountPoint;
        const char *names[] = {info.szShareName};
        if (info.szShareName[0] && QAVOIShareDelete(names, 1, 1) == 1 && ErrServiceHup() < 0) {
            SLIBLog(LOG_ERR, "%s(%d): ErrServiceHup failed", kSource, __LINE__);
            return -1;
        }
        if (flag == 1 && strcmp(info.szFileSystem, "vfat") == 0)
            QAVOIMacRemoveDb(info.szSharePath, 1, 1);
        const std::string dev = std::string("/dev/") + device;
        const std::string part = dev + (BlQAVODiskIsLegacyLayout(device) == 1 ? "3" : "1");
        // Unmount gets two forced commands: one naming the partition and the point, and one naming
        // the whole disk, which covers a super-floppy mounted without a partition.
        if (!usbm::Unmount(point, {{"/bin/umount", "-f", part, point}, {"/bin/umount", "-f", dev}},
                           __func__))
            return -1;
        // rmdir removes only an empty directory, and its result is ignored.
        if (info.szSharePath[0] && !usbm::Busy(info.szSharePath)) rmdir(info.szSharePath);
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// The steps run in a fixed order: check the disk, hold it open, take the map lock, unmount,
// repartition, make the file system with the lock released, lock again and mount. fsCode 3 is not
// accepted here.
extern "C" int QAVOSATAVolInit(const char *device, int fsCode, int isShare) {
    const char *func = __func__;
    if (fsCode < 0 || fsCode > 2 || isShare < 0 || isShare > 1)
        return slib::Fail(ERR_BAD_PARAMETERS);
    if (!Formattable(device)) return -1;
    bool other = false;
    // Read before any lock is taken: for a backup disk, other tells whether another disk already
    // holds the on-line backup role.
    if (!isShare && OtherBackupOnline(device, &other) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): QAVOUSBGetBackupInfo failed", func, __LINE__);
        return -1;
    }
    // The disk the format was asked for, noted and held open to the format's
    // end: while it is open the kernel gives its name to no other disk, and
    // each step first confirms that the name still stands for it (a disk
    // swapped while the format waited for the lock is not written).
    usbm::HeldDisk held;
    uint64_t sizeMB = 0;
    // same compares the held disk with the size read once right after Open. On a mismatch it logs
    // and sets ERR_NO_SUCH_USB_DISK, and every caller then returns -1.
    const auto same = [&] {
        if (held.Same(sizeMB)) return true;
        SLIBLog(LOG_ERR, "%s(%d): %s is no longer the disk the format began on; stopped", func,
                __LINE__, device);
        SLIBErrSet(ERR_NO_SUCH_USB_DISK);
        return false;
    };
    if (!held.Open(device) || QAVOUSBIGetDiskSizeMB(device, &sizeMB) != 0 || !same()) return -1;
    // std::optional lets the lock be released and later re-created by emplace with a longer wait.
    std::optional<slib::ScopedLock> lock;
    lock.emplace(SLIB_LOCK_USBIDMAP, SLIB_LOCK_EX, 5);
    if (!lock->Held()) return slib::Fail(ERR_LOCK_FAILED);
    if (!same()) return -1;
    QAVOUSBVOLINFO info;
    if (QAVOSATAGetVolInfo(device, &info) != 0) return -1;
    // The unmount judges the volume's mount point; the disk is repartitioned
    // only once nothing of it is mounted anywhere.
    if ((info.szMountPoint[0] && QAVOSATAVolUnMount(device, 0) != 0) ||
        !usbm::DiskReleased(device, func)) {
        SLIBLog(LOG_ERR, "%s(%d): QAVOSATAVolUnMount failed", func, __LINE__);
        return -1;
    }
    const std::string dev = std::string("/dev/") + device;
    if (!same() || RunLogged({"/sbin/sfdisk", "-M0", dev}, func) != 0) return -1;
    // Partition 1 is laid to the disk's end only over entries cleared.
    for (int k = 2; k <= 4; ++k)
        if (RunLogged({"/sbin/sfdisk", "-N" + std::to_string(k), "-uS", "-q", "-f", "--no-reread",
                       "-o0", "-z0", "-t0", "-F", dev},
                      func) != 0)
            return -1;
    if (RunLogged({"/sbin/sfdisk", "-N1", "-uS", "-q", "-f", "--no-reread",
                   // A data disk's table survives the file system only
                   // after the first track (FAT32 mounts whole).
                   isShare ? (fsCode == 1 ? "-o0" : "-o63") : "-o16065", "-z-1",
                   fsCode == 1 ? "-tb" : "-t83", "-F", dev},
                  func) != 0)
        return -1;
    const std::string part = dev + "1";
    std::vector<std::string> mk;
    // The code chooses the mkfs: 0 reiserfs, 1 FAT32, 2 ext3. QAVOSATAVolMount later mounts the
    // disk with FsName of the same code, so the two must agree.
    if (fsCode == 0)
        mk = {"/sbin/mkfs.reiserfs", "-f", part};
    else if (fsCode == 1)
        mk = {"/sbin/mkfs.vfat", "-F", "32", part};
    else
        mk = {"/sbin/mkfs.ext3", part};
    // The file system is made without the lock (minutes for a big disk), so
    // that other disks come and go meanwhile; the disk held open keeps its
    // name. The second hold waits as long as a pull-out does: giving up
    // would leave a made disk unmounted.
    if (!lock->Release()) return slib::Fail(ERR_UNLOCK_FAILED);
    if (!same() || RunLogged(mk, func) != 0) return -1;
    lock.emplace(SLIB_LOCK_USBIDMAP, SLIB_LOCK_EX, 510);
    if (!lock->Held()) return slib::Fail(ERR_LOCK_FAILED);
    if (!same()) return -1;
    if (!isShare) {
        if (USBBKPInitUBDIToDev(device) != 0) {
            SLIBLog(LOG_ERR, "%s(%d): Init usbbackup mark failed", func, __LINE__);
            return -1;
        }
        // A backup disk made while another disk is on line stays formatted, labelled and
        // unmounted.
        if (other) return 0;
    }
    if (QAVOSATAVolMount(device, fsCode, isShare, 1) != 0) {
        SLIBLog(LOG_ERR, "(%d)Failed to mount the device: %s", __LINE__, device);
        return -1;
    }
    return 0;
}

extern "C" int QAVOSATAMount(const char *device) {
    if (!usbm::PlainDevice(device)) return slib::Fail(ERR_BAD_PARAMETERS);
    // The eSATA disk's state files are shared with the USB hot plug, whose
    // arrivals wait about as long.
    slib::ScopedLock lock(SLIB_LOCK_USBIDMAP, SLIB_LOCK_EX, kLockWait);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d): ErrSLIBFileLock() failed.", kSource, __LINE__);
        return slib::Fail(ERR_LOCK_FAILED);
    }
    if (!SetTab(device)) {
        Success(device);
        return -1;
    }
    int result = -1;
    // Codes are tried from 0 up, and the loop stops at the first mount that works. A disk made by
    // QAVOSATAVolInit with fsCode 2 mounts at code 2 once codes 0 and 1 fail on it, and code 3
    // then never runs.
    for (int code = 0; code <= 3 && result != 0; ++code)
        result = QAVOSATAVolMount(device, code, 1, 1);
    if (result == 0)
        usbm::Event(QAVO_EVENT_USB_MOUNTED, SZ_SATA_DESCRIPTION, "satashare");
    else
        SLIBLog(LOG_ERR, "%s:#%d: mount SATA disk %s failed. (0X%X)", kSource, __LINE__, device,
                SLIBErrGet());
    Success(device);
    if (!lock.Release()) return slib::Fail(ERR_UNLOCK_FAILED);
    return result;
}

extern "C" int QAVOSATAUnMount(const char *device) {
    if (!device) {
        SLIBLog(LOG_ERR, "QAVOSATAUnMount: Bad Parameters.");
        return -1;
    }
    if (!usbm::PlainDevice(device)) return slib::Fail(ERR_BAD_PARAMETERS);
    slib::ScopedLock lock(SLIB_LOCK_USBIDMAP, SLIB_LOCK_EX, 510);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d): ErrSLIBFileLock() failed.", kSource, __LINE__);
        return slib::Fail(ERR_LOCK_FAILED);
    }
    int result = 0;
    if (QAVOSATAVolUnMount(device, 1) == 0) {
        usbm::Event(QAVO_EVENT_USB_UNMOUNTED, SZ_SATA_DESCRIPTION, nullptr);
    } else {
        usbm::Event(QAVO_EVENT_USB_UNMOUNT_FAILED, SZ_SATA_DESCRIPTION, nullptr);
        SLIBLog(LOG_ERR, "%s:#%d: unmount SATA disk %s failed. (0X%X)", kSource, __LINE__, device,
                SLIBErrGet());
        result = -1;
    }
    // The tab entry is removed even when the unmount failed. A removal that does not return 1 also
    // makes the result -1.
    if (SLIBFileRemoveKey(SZF_SATATAB, device) != 1) {
        SLIBLog(LOG_ERR, "Remove %s [%s] failed. (0x%X)", SZF_SATATAB, device, SLIBErrGet());
        result = -1;
    }
    if (!lock.Release()) return slib::Fail(ERR_UNLOCK_FAILED);
    return result;
}
