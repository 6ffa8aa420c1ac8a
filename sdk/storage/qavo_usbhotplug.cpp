// USB disks arriving and leaving: a share disk's arrival, the batch mount
// of what is attached after start-up (backup disk, share disks, printer,
// UPS, camera), and the departure of disks the kernel no longer lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "qavo_printer.h"
#include "qavo_usbcopy.h"
#include "qavo_usbbackup.h"
#include "qavo_usbbkpdisk.h"
#include "qavo_usbbkpinfo.h"
#include "qavo_usbdev.h"
#include "qavo_usbmount.h"
#include "qavo_usbmount_util.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_proc.h"
#include "slib_szhash.h"
#include "slib_szlist.h"
#include "slib_util.h"
#include "slib_rewrite.h"

namespace {

constexpr const char *kSource = usbm::kMountSource;
// File the camera detection's output is appended to in QAVOUSBBatchMount.
constexpr const char *kUsbDebug = "/tmp/usbdebug";

// Holds lock_usbidmap for a scope; released once, and only when taken.
using IdMapLock = slib::ScopedLock;

// Writes device=value, quoted, into the key-value file at path; on failure it logs and returns
// false, guidTab only changing the log line's form.
bool SetTab(const char *path, const char *device, const char *value, bool guidTab) {
    if (SLIBFileSetOrAddKeyValue(path, device, value, SLIB_KEYVALUE_FMT_QUOTED) >= 0) return true;
    if (guidTab)
        SLIBLog(LOG_ERR, "CM: set %s [%s=%s] failed(0X%X).", path, device, value, SLIBErrGet());
    else
        SLIBLog(LOG_ERR, "%s(%d): set %s [%s=%s] failed(0X%X).", kSource, __LINE__, path, device,
                value, SLIBErrGet());
    return false;
}

// True when the device list is root's own: /tmp is everyone's, so only a
// regular file of this process's user with one name and no write access
// for others is taken, looked at without following a link or blocking.
// Nobody else may remove or replace such a file in the sticky folder, so
// the name still reaches it when the list is read.
bool OwnDeviceList() {
    // O_NOFOLLOW makes open fail on a symbolic link, which is logged as not taken; a missing file
    // (ENOENT) is passed over silently.
    const int fd = open(SZF_USBINFOALL, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            SLIBLog(LOG_ERR, "%s(%d): %s is not taken (errno %d)", kSource, __LINE__,
                    SZF_USBINFOALL, errno);
        return false;
    }
    struct stat st;
    // fstat on the open descriptor checks the very file that was opened, not whatever the name
    // points to later.
    const bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                     st.st_nlink == 1 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    close(fd);
    if (!own)
        SLIBLog(LOG_ERR, "%s(%d): %s is no file of the system's own; not taken", kSource, __LINE__,
                SZF_USBINFOALL);
    return own;
}

}  // namespace

extern "C" int QAVOUSBMount(const char *device, const char *usbPath, const char *guid) {
    // preset 0 passes no number on to the volume mount.
    return QAVOUSBMountEx(device, usbPath, guid, 0);
}

extern "C" int QAVOUSBMountEx(const char *device, const char *usbPath, const char *guid,
                              int preset) {
    if (!device || !usbPath || !guid) {
        SLIBLog(LOG_ERR, "QAVOUSBMount: Bad Parameters: %s,%s,%s.", device ? device : "NULL",
                usbPath ? usbPath : "NULL", guid ? guid : "NULL");
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    if (!usbm::PlainDevice(device)) return slib::Fail(ERR_BAD_PARAMETERS);
    QAVOUSB rec;
    auto readRecord = [&]() {
        char path[128];
        // Copied first because QAVOUSBDevBusnoGetInfo cuts its text at the last '/' in place; a
        // usbPath longer than 127 characters is cut.
        snprintf(path, sizeof path, "%s", usbPath);
        memset(&rec, 0, sizeof rec);
        if (QAVOUSBDevBusnoGetInfo(path, &rec) == 0) return true;
        SLIBLog(LOG_ERR, "%s(%d) USB storage device %s is not in kernel.\n", kSource, __LINE__,
                device);
        SLIBErrSet(ERR_NO_SUCH_USB_DISK);
        return false;
    };
    // The disk must be in the kernel's list before any table is written.
    if (!readRecord()) return -1;
    // A pull-out that cannot finish must not keep the arrival waiting forever.
    for (int round = 0;; ++round) {
        // At most 16 checks with 15 one-second sleeps; a negative result means the enumeration
        // itself failed.
        const int r = QAVOUSBICheckRemovedDev();
        if (r < 0) return slib::Fail(ERR_BUF_TOO_SMALL);
        if (r == 0 || round >= 15) break;
        sleep(1);
    }
    std::optional<IdMapLock> lock;
    // Up to 101 tries, each first confirming the disk is still listed; if it vanishes the call
    // ends with -1 and ERR_NO_SUCH_USB_DISK.
    for (int attempt = 0; attempt <= 100; ++attempt) {
        if (!readRecord()) return -1;
        lock.emplace(SLIB_LOCK_USBIDMAP, SLIB_LOCK_EX, 5);
        if (lock->Held()) break;
    }
    if (!lock->Held()) {
        SLIBLog(LOG_ERR, "%s(%d): ErrSLIBFileLock() failed.", kSource, __LINE__);
        return slib::Fail(ERR_LOCK_FAILED);
    }
    int result = 0;
    // A disk with no file system that fits is numbered and done; one whose
    // partition table could not be read, or whose mount was killed, was not
    // looked at: a failure.
    bool unreadable = false, killed = false;
    // Applying state, path and guid are written in this order; the first failed write skips the
    // others and the mount.
    if (!SetTab(SZF_USBDISKAPPLYING, device, SZV_USB_APPLY_INIT, false) ||
        !SetTab(SZF_USBTAB, device, usbPath, false) ||
        !SetTab(SZF_USBGUIDTAB, device, guid, true)) {
        result = -1;
    } else {
        bool mounted = false;
        // File systems are tried in this order and the first that mounts ends the loop; error
        // codes gather over the failed tries.
        for (const char *fs : {"ext3", "reiserfs", "ntfs", "vfat"}) {
            int n = 0;
            // Cleared so each try's error code is its own.
            SLIBErrSet(0);
            if (QAVOUSBVolMountEx(device, fs, 1, &n, preset) != 0) {
                unreadable = unreadable || SLIBErrGet() == ERR_READ_FAILED;
                killed = killed || SLIBErrGet() == ERR_EXEC_FAILED;
                continue;
            }
            mounted = true;
            QAVOUSBVOLINFO info;
            const bool fat = strcmp(fs, "vfat") == 0 || strcmp(fs, "ntfs") == 0;
            // For ntfs and vfat a total of 0 counts as a failed read: no event is sent, though
            // mounted stays true.
            if (QAVODiskUSBDevGetVolInfo(device, &info) != 0 || (fat && info.total == 0)) {
                SLIBLog(LOG_ERR, "%s:#%d: QAVODiskUSBDevGetVolInfo after mounted %s failed. (0X%X)",
                        kSource, __LINE__, device, SLIBErrGet());
                break;
            }
            usbm::Event(QAVO_EVENT_USB_MOUNTED, info.szDescription, info.szShareName);
            // The copy is started only for FAT or NTFS volumes on a device at the front port.
            if (fat && USBCOPYIsDeviceAtFrontPort(&rec) == 1) USBCOPYStartIfFits(device, &info);
            break;
        }
        if (!mounted) {
            SLIBLog(LOG_ERR, "%s:#%d: mount usb disk %s failed. (0X%X)", kSource, __LINE__, device,
                    SLIBErrGet());
            QAVOUSB again;
            if (killed) {
                // Not numbered as a disk without a file system.
                SLIBLog(LOG_ERR, "%s:#%d: a mount of %s was killed: not taken as no file system",
                        kSource, __LINE__, device);
                result = -1;
            } else if (QAVOUSBDevGetInfo(device, &again) != 0) {
                SLIBLog(LOG_ERR,
                        "%s:#%d:QAVOUSBDevGetInfo(%s) failed. The device may be removed. (0X%X)",
                        kSource, __LINE__, device, SLIBErrGet());
            } else if (QAVOUSBRegisterPostFixNumber(device, nullptr, nullptr, 0) != 0) {
                SLIBLog(LOG_ERR, "%s:#%d: QAVOUSBRegisterPostFixNumber after cannot mount failed",
                        kSource, __LINE__);
            }
        }
    }
    // Set to success on every path past the lock, whatever the result; the write's own result is
    // not checked.
    SLIBFileSetOrAddKeyValue(SZF_USBDISKAPPLYING, device, SZV_USB_APPLY_SUCCESS,
                             SLIB_KEYVALUE_FMT_QUOTED);
    // Results are chosen in order: unlock failure, then a read failure (even if a later file
    // system mounted), then a killed mount.
    if (!lock->Release()) return slib::Fail(ERR_UNLOCK_FAILED);
    if (unreadable) return slib::Fail(ERR_READ_FAILED);
    if (result != 0 && killed) return slib::Fail(ERR_EXEC_FAILED);
    return result;
}

extern "C" int QAVOUSBICheckRemovedDev(void) {
    int needed = 0;
    // A measuring call; a negative result means the tab could not be enumerated.
    if (QAVOUSBDevEnum(QAVO_USB_TYPE_STORAGE, nullptr, 0, &needed) < 0) return -1;
    if (needed <= 0) return 0;
    std::vector<char *> area;
    std::vector<std::string> names;
    try {
        // Rounded up to whole pointers, as in QAVOUSBDevListGetInfo.
        area.resize((static_cast<size_t>(needed) + sizeof(char *) - 1) / sizeof(char *));
        int got = needed;
        // If the tab grew since the measuring call, n is -1 and no name is copied.
        const int n = QAVOUSBDevEnum(QAVO_USB_TYPE_STORAGE, area.data(), needed, &got);
        for (int i = 0; i < n; ++i)
            names.emplace_back(area[static_cast<size_t>(i)]);
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_BUF_TOO_SMALL);
    }
    int gone = 0;
    for (const auto &name : names) {
        QAVOUSB rec;
        // A disk still in the kernel's list is kept.
        if (QAVOUSBDevGetInfo(name.c_str(), &rec) == 0) continue;
        SLIBLog(LOG_ERR, "%s(%d) device %s is not in kernel.\n", kSource, __LINE__, name.c_str());
        // Each listed name missing from the kernel gets the pull-out handling; 1 is returned if
        // there was any.
        USBBKPHotPullOut(name.c_str());
        gone = 1;
    }
    return gone;
}

extern "C" int QAVOUSBBatchMount(void) {
    IdMapLock lock(SLIB_LOCK_USBIDMAP, SLIB_LOCK_EX, 5);
    if (!lock.Held()) return slib::Fail(ERR_LOCK_FAILED);
    PSLIBSZHASH hash = PshSLIBSzHashAlloc(64);
    if (!hash) return slib::Fail(ERR_BAD_PARAMETERS);
    slib::SzHashPtr holdHash(hash);
    PSLIBSZLIST keys = PslSLIBSzListAlloc(64);
    if (!keys) return slib::Fail(ERR_BAD_PARAMETERS);
    slib::SzListPtr holdKeys(keys);
    try {
        // The list is read only when OwnDeviceList accepts it; otherwise it counts as empty and
        // nothing is started.
        const int listed = OwnDeviceList() ? SLIBFileGetKeys(SZF_USBINFOALL, &hash) : 0;
        // The read may have moved the hash, also when it failed.
        (void)holdHash.release();
        holdHash.reset(hash);
        if (listed < 0) {
            // The lines not read may list any device: none is started.
            SLIBLog(LOG_ERR, "%s(%d): %s cannot be read (0x%X)", kSource, __LINE__, SZF_USBINFOALL,
                    SLIBErrGet());
            return -1;
        }
        if (listed > 0) {
            if (SLIBSzHashEnumKey(hash, &keys) < 0) return -1;
            (void)holdKeys.release();
            // Reset for the same reason as the hash: the enumeration may have moved the keys list.
            holdKeys.reset(keys);
            std::vector<std::string> fresh;
            int mounted = 0;
            bool printerSeen = false, startPapd = false;
            for (int i = 0; i < keys->nItem; ++i) {
                const std::string key = keys->pszItem[i];
                const char *got = SzSLIBSzHashGetValue(hash, key.c_str());
                // The value's form is "path,guid": "a/b,xyz" gives path "a/b" and guid "xyz";
                // without a comma the whole value is the path and the guid is empty.
                const std::string value = got ? got : "";
                if (key.compare(0, 2, "sd") == 0) {
                    // First pass: only disks whose guid has a registered number of 1 or more,
                    // skipped once 21 have mounted.
                    if (mounted >= 21) continue;
                    const size_t comma = value.find(',');
                    const std::string path = value.substr(0, comma);
                    const std::string guid =
                        comma == std::string::npos ? "" : value.substr(comma + 1);
                    int n = 0;
                    // An unknown guid or a number below 1 defers the disk to the second pass, kept
                    // in listed order.
                    if (QAVOUSBIGetPostFixNumberByGUID(guid.c_str(), &n) != 0 || n < 1) {
                        fresh.push_back(key);
                        continue;
                    }
                    uint8_t label[512];
                    int fs = 0;
                    int r;
                    // A backup disk goes to the backup plug-in with its label and file system; any
                    // other disk is mounted as a share with its number.
                    if (USBBKPIsDevBkpDisk(key.c_str(), label, &fs) == 0) {
                        SLIBLog(LOG_ERR, "USB backup disk is pluged in.(batch mount %d)", n);
                        r = USBBKPHotPlugIn(key.c_str(), path.c_str(), guid.c_str(), label, fs, n);
                    } else {
                        SLIBLog(LOG_ERR, "USB share disk is pluged in.(batch mount %d)", n);
                        r = QAVOUSBMountEx(key.c_str(), path.c_str(), guid.c_str(), n);
                    }
                    if (r == 0)
                        ++mounted;
                    else
                        SLIBLog(LOG_ERR,
                                "%s(%d): QAVOUSBMountEx(%s, %s, %s, %d) failed. (Error Code: %d)",
                                kSource, __LINE__, key.c_str(), path.c_str(), guid.c_str(), n,
                                SLIBErrGet());
                } else if (key.compare(0, 2, "lp") == 0) {
                    // Only the first lp key is handled; the papd start-up call runs for it
                    // whatever the enable returns.
                    if (printerSeen) continue;
                    printerSeen = true;
                    const int r = QAVOPrinterEnableExt(1, key.c_str(), value.c_str());
                    QAVOStartupPapd(key.c_str());
                    // The papd daemon is run after the loop only if enabling returned 1.
                    if (r != 1)
                        SLIBLog(LOG_ERR, "%s(%d): QAVOPrinterEnableExt(%s) failed (0X%X).", kSource,
                                __LINE__, key.c_str(), SLIBErrGet());
                    else
                        startPapd = true;
                } else if (key.compare(0, 6, "hiddev") == 0) {
                    // The UPS script restarts once for each hiddev key.
                    const int r = usbm::Run({"/usr/qavo/bin/ups.sh", "restart"});
                    if (r != 0)
                        SLIBLog(LOG_ERR,
                                "%s:%d(%s): [/usr/qavo/bin/ups.sh restart] failed (ret=%d).",
                                kSource, __LINE__, __func__, r);
                } else if (key.compare(0, 6, "usbcam") == 0) {
                    // Its output goes to the end of /tmp/usbdebug, a file
                    // of root's own there (no shell, nothing followed).
                    const int out = slib::OpenOwnFile(kUsbDebug, O_WRONLY | O_APPEND, 0644);
                    // On a failed open the detection still runs, with -1 passed as its output.
                    if (out < 0)
                        SLIBLog(LOG_ERR, "%s(%d): %s cannot be opened (errno %d)", kSource,
                                __LINE__, kUsbDebug, errno);
                    const char *const cam[] = {"/usr/qavo/bin/qavousbcam", "--detect", nullptr};
                    const int r = SLIBProcExecWaitIO(cam, nullptr, out, out, 0);
                    if (out >= 0) close(out);
                    if (r != 0)
                        SLIBLog(LOG_ERR,
                                "%s:%d(%s): [/usr/qavo/bin/qavousbcam --detect] failed (ret=%d).",
                                kSource, __LINE__, __func__, r);
                }
            }
            // Second pass: stops once mounted exceeds 20, so both passes together mount at most
            // 21; with 21 from the first pass no fresh disk is tried.
            for (const auto &key : fresh) {
                if (mounted > 20) break;
                const char *value = SzSLIBSzHashGetValue(hash, key.c_str());
                const std::string v = value ? value : "";
                const size_t comma = v.find(',');
                const std::string path = v.substr(0, comma);
                const std::string guid = comma == std::string::npos ? "" : v.substr(comma + 1);
                uint8_t label[512];
                int fs = 0;
                int r;
                if (USBBKPIsDevBkpDisk(key.c_str(), label, &fs) == 0) {
                    SLIBLog(LOG_ERR, "USB backup disk is pluged in.(batch mount)");
                    r = USBBKPHotPlugIn(key.c_str(), path.c_str(), guid.c_str(), label, fs, 0);
                } else {
                    SLIBLog(LOG_ERR, "USB share disk is pluged in.(batch mount)");
                    // No preset number: the mount gets 0.
                    r = QAVOUSBMount(key.c_str(), path.c_str(), guid.c_str());
                }
                if (r == 0)
                    ++mounted;
                else
                    SLIBLog(LOG_ERR, "%s(%d): QAVOUSBMount(%s, %s, %s) failed. (Error Code: %d)",
                            kSource, __LINE__, key.c_str(), path.c_str(), guid.c_str(),
                            SLIBErrGet());
            }
            // papd runs once, after all disks.
            if (startPapd) {
                const int r = usbm::Run({"/usr/qavo/sbin/papd", "-f", "/usr/qavo/etc/papd.conf",
                                         "-p", "/usr/qavo/etc/printcap"});
                if (r != 0)
                    SLIBLog(LOG_ERR, "%s:%d(%s): [/usr/qavo/sbin/papd] failed (ret=%d).", kSource,
                            __LINE__, __func__, r);
            }
        }
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
    // An unlock failure is reported even though the work was done.
    if (!lock.Release()) return slib::Fail(ERR_UNLOCK_FAILED);
    return 0;
}
