// The on-line USB backup disk: arrivals and departures of labelled disks,
// the hand-over of the role (to another USB disk or the eSATA disk),
// stopping the backup program.
#include "qavo_usbbkpdisk.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qavo_sata.h"
#include "qavo_usbbackup.h"
#include "qavo_usbbkpinfo.h"
#include "qavo_usbdev.h"
#include "qavo_usbmount.h"
#include "qavo_usbmount_util.h"
#include "qavo_usbvol.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_util.h"

namespace {

// Status written by WriteBackupTakeOver: on line, and still initiating until EndInitiating clears
// that bit after the mount.
constexpr uint32_t kInitOnline = USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_INITIATING;
// These bits are cleared when the new backup disk fails to mount, which takes the role away again.
constexpr uint32_t kFailedBits =
    USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP | USB_BKP_STATUS_INITIATING;
// A pull-out also drops FORMATTING, so a disk pulled in the middle of a format leaves no
// formatting bit behind.
constexpr uint32_t kPulledBits = kFailedBits | USB_BKP_STATUS_FORMATTING;

// True only when the on-line bit is set, device is non-null, and the stored name is non-empty and
// equal to device. strncmp is bounded by the field because the stored name need not end in a NUL.
// An empty record name never matches, not even an empty device.
bool IsOnline(const QAVOUSBBACKUPINFO &r, const char *device) {
    return (r.status & USB_BKP_STATUS_ONLINE) && device &&
           strncmp(r.device, device, sizeof r.device) == 0 && r.device[0];
}

// Status with bits cleared, written alone.
int ClearBits(uint32_t bits) {
    return QAVOUSBSetBackupInfoStatus(bits, 1);
}

// The whole field is zeroed first, so no bytes of a longer earlier name survive. A null device
// leaves the field empty, and a long name is cut to the field size minus one.
void SetDevice(QAVOUSBBACKUPINFO *r, const char *device) {
    memset(r->device, 0, sizeof r->device);
    if (device) snprintf(r->device, sizeof r->device, "%s", device);
}

// Unmounts a replaced disk that is still attached; a USB disk keeps its number.
int UnmountReplaced(const std::string &replaced) {
    // An empty name means no disk was replaced. The eSATA disk is unmounted only when it is
    // mounted; any other name goes to the USB helper, which also frees its number.
    if (replaced.empty()) return 0;
    QAVOUSBVOLINFO info;
    if (replaced == usbm::EsataName()) {
        if (QAVOSATAGetVolInfo(replaced.c_str(), &info) == 0 && info.szMountPoint[0])
            return QAVOSATAVolUnMount(replaced.c_str(), 0);
        return 0;
    }
    return usbm::UnmountReplacedUsb(replaced);
}

// Takes device off line when the record names it as the on-line backup
// disk, and hands the set to another attached disk; func names the caller
// in the log.
int GoOffline(const char *device, const char *func) {
    bool wasOnline = false;
    // The lambda returns the mask of the fields it changed. It returns 0 when device is not the
    // on-line disk, and the record then stays as it is.
    const int rc = usbm::UpdateBackupInfo([&](QAVOUSBBACKUPINFO &r) -> uint32_t {
        wasOnline = IsOnline(r, device);
        if (!wasOnline) return 0;
        // Only ONLINE and BACKING_UP are dropped; INITIATING and FORMATTING stay as they were.
        r.status &= ~static_cast<uint32_t>(USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP);
        SetDevice(&r, nullptr);
        return USB_BKP_MASK_STATUS | USB_BKP_MASK_DEVICE;
    });
    if (rc != 0) return -1;
    // Handing over is tried only when device held the role. A failure is logged, not returned.
    if (wasOnline && USBBKPSetAlternativeBkpDisk(device) != 0)
        SLIBLog(LOG_ERR, "%s: failed to set alternative backup disk.", func);
    return 0;
}

// A labelled disk that does not take the backup role: it keeps (or gets)
// its number, unmounted. func names the caller in the log.
void StandAside(const char *device, const char *func) {
    // The registration runs only when the volume information cannot be read. A device whose
    // information reads is left as it is.
    QAVOUSBVOLINFO info;
    if (QAVODiskUSBDevGetVolInfo(device, &info) == 0) return;
    int n = 0;
    char old[64];
    if (QAVOUSBRegisterPostFixNumberEx(device, &n, old, sizeof old, 0) != 0)
        SLIBLog(LOG_ERR, "%s: failed to QAVOUSBRegisterPostFixNumberEx for %s.", func, device);
}

}  // namespace

// Returns 1 without writing when whileIdle is set and the record shows a backup running, 0 after
// the write, and -1 when the update fails. For example, whileIdle true with status
// ONLINE|BACKING_UP gives 1, and the running disk keeps the role.
int usbm::WriteBackupTakeOver(const char *device, bool whileIdle) {
    bool started = false;
    const int rc = UpdateBackupInfo([&](QAVOUSBBACKUPINFO &r) -> uint32_t {
        started = whileIdle && (r.status & USB_BKP_STATUS_BACKING_UP);
        if (started) return 0;
        // The record is rebuilt from zero, so nothing of the previous disk, such as BACKING_UP or
        // FORMATTING, carries over. Every field is written.
        memset(&r, 0, sizeof r);
        r.status = kInitOnline;
        SetDevice(&r, device);
        return USB_BKP_MASK_ALL;
    });
    if (rc != 0) return -1;
    return started ? 1 : 0;
}

// A disk without a readable label gets a fresh label first. If that label still cannot be read,
// the function gives up silently.
void usbm::EraseBackupLabelId(const char *device) {
    uint8_t label[512];
    if (USBBKPGetUBDIFromDev(device, label) != 0 &&
        (USBBKPInitUBDIToDev(device) != 0 || USBBKPGetUBDIFromDev(device, label) != 0))
        return;
    // A NUL at the first ID byte makes the ID empty, so this disk no longer matches the local
    // backup ID on its next arrival. The write result is ignored.
    label[USBBKP_UBDI_ID_OFFSET] = 0;
    USBBKPSetUBDIToDev(device, label);
}

// Clears INITIATING after the mount. Returns false and logs func and device when the write fails.
bool usbm::EndInitiating(const char *func, const char *device) {
    if (QAVOUSBSetBackupInfoStatus(USB_BKP_STATUS_INITIATING, 1) == 0) return true;
    SLIBLog(LOG_ERR,
            "%s: failed to QAVOUSBSetBackupInfoStatus. clear the USB_BKP_STATUS_INITIATING bit "
            "of %s.",
            func, device);
    return false;
}

int usbm::UnmountReplacedUsb(const std::string &replaced) {
    QAVOUSBVOLINFO info;
    // A disk that is gone or not mounted counts as success with nothing done.
    if (QAVODiskUSBDevGetVolInfo(replaced.c_str(), &info) != 0 || !info.szMountPoint[0]) return 0;
    if (QAVOUSBVolUnMount(replaced.c_str(), 0) != 0) return -1;
    int n = 0;
    // The number is given back only when it is found and is at least 1. A failed lookup after the
    // unmount still returns 0.
    if (QAVOUSBIGetPostFixNumberByDev(replaced.c_str(), &n) == 0 && n >= 1)
        return QAVOIModifyUSBUsedList(n, 0);
    return 0;
}

extern "C" int USBBKPIClearStatus(uint32_t bits) {
    return ClearBits(bits);
}

// No readable pid file means no backup program runs, so the BACKING_UP bit is cleared and the
// result of that write is returned.
extern "C" int USBBKPCancelTask(int flag) {
    if (access(SZF_USBBKP_PID, R_OK) != 0) return ClearBits(USB_BKP_STATUS_BACKING_UP);
    // The "e" mode flag opens the file close-on-exec.
    FILE *fp = fopen(SZF_USBBKP_PID, "re");
    if (!fp) {
        SLIBLog(LOG_ERR, "%s(%d): failed to open pid file(errno=%d)", __func__, __LINE__, errno);
        return -1;
    }
    long pid = 0;
    // A file that cannot be parsed leaves pid at 0.
    if (fscanf(fp, "%ld", &pid) != 1) pid = 0;
    fclose(fp);
    // Never a process group, init or ourselves.
    if (!slib::MaySignal(static_cast<int>(pid)) || pid > INT32_MAX) {
        SLIBLog(LOG_ERR, "%s(%d): pid <= 0!!", __func__, __LINE__);
        return -1;
    }
    // A process that has gone, or a stale file whose number now names
    // another process: no backup runs.
    if ((kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) ||
        !slib::PidFileMayName(SZF_USBBKP_PID, static_cast<int>(pid)))
        return ClearBits(USB_BKP_STATUS_BACKING_UP);
    // A nonzero flag sends SIGUSR1 and zero sends SIGUSR2; USBBKPHotPullOutEx passes 1.
    if (slib::Signal(static_cast<int>(pid), flag ? SIGUSR1 : SIGUSR2) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): kill failed (errno=%d)", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

extern "C" int USBBKPIsBackingUp(const char *device) {
    QAVOUSBBACKUPINFO r;
    if (QAVOUSBGetBackupInfo(&r) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): QAVOUSBGetBackupInfo() failed. szDevName=[%s]", __func__,
                __LINE__, device ? device : "");
        return -1;
    }
    // Returns 1 only for the on-line disk with BACKING_UP set, and -1 when the record cannot be
    // read.
    return IsOnline(r, device) && (r.status & USB_BKP_STATUS_BACKING_UP) ? 1 : 0;
}

extern "C" int USBBKPSetFormatting(const char *device, int on) {
    // Decided and written in one hold of the record: a backup that starts
    // meanwhile is seen (no formatting bit beside it) and never undone.
    bool refused = false;
    const int rc = usbm::UpdateBackupInfo([&](QAVOUSBBACKUPINFO &r) -> uint32_t {
        // A device that is not the on-line disk is left alone, and the call returns 0.
        if (!IsOnline(r, device)) return 0;
        if (on) {
            if (r.status & USB_BKP_STATUS_BACKING_UP) {
                refused = true;
                return 0;
            }
            r.status |= USB_BKP_STATUS_FORMATTING;
        } else {
            // Turning the bit off is never refused.
            r.status &= ~static_cast<uint32_t>(USB_BKP_STATUS_FORMATTING);
        }
        return USB_BKP_MASK_STATUS;
    });
    if (rc != 0) {
        SLIBLog(LOG_ERR, "%s(%d): the backup record cannot be changed. szDevName=[%s]", __func__,
                __LINE__, device ? device : "");
        return -1;
    }
    if (refused) {
        // The caller must not format a disk whose backup runs: it is told so.
        SLIBErrSet(ERR_LOCK_FAILED);
        SLIBLog(LOG_ERR, "%s(%d): a backup runs on %s: not formatting", __func__, __LINE__,
                device ? device : "");
        return -1;
    }
    return 0;
}

extern "C" int USBBKPIsAnyBackupDiskOnLine(char *buf, int size) {
    // A buffer of fewer than 8 bytes is refused. On success buf holds the stored name, bounded by
    // the field size through %.*s and cut to size - 1. 1 is returned even when the stored name is
    // empty.
    if (!buf || size < 8) {
        SLIBLog(LOG_ERR, "%s(%d): Wrong usage. len = %d", __func__, __LINE__, size);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    QAVOUSBBACKUPINFO r;
    if (QAVOUSBGetBackupInfo(&r) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): QAVOUSBGetBackupInfo() failed.", __func__, __LINE__);
        return slib::Fail(ERR_EXEC_FAILED);
    }
    if (!(r.status & USB_BKP_STATUS_ONLINE)) return 0;
    snprintf(buf, static_cast<size_t>(size), "%.*s", static_cast<int>(sizeof r.device), r.device);
    return 1;
}

extern "C" int USBBKPCleanStatus(const char *device) {
    return GoOffline(device, __func__);
}

extern "C" int USBBKPChangeStatus(const char *device, int on) {
    if (!device) return slib::Fail(ERR_BAD_PARAMETERS);
    uint8_t label[512];
    int fs = 0;
    const bool labelled = USBBKPIsDevBkpDisk(device, label, &fs) == 0;
    if ((on && labelled) || (!on && !labelled)) return 0;
    if (on) {
        // Turning on never displaces a disk already on line. Otherwise ONLINE is set, BACKING_UP
        // is cleared and device is stored.
        const int rc = usbm::UpdateBackupInfo([&](QAVOUSBBACKUPINFO &r) -> uint32_t {
            if (r.status & USB_BKP_STATUS_ONLINE) return 0;
            r.status |= USB_BKP_STATUS_ONLINE;
            r.status &= ~static_cast<uint32_t>(USB_BKP_STATUS_BACKING_UP);
            SetDevice(&r, device);
            return USB_BKP_MASK_STATUS | USB_BKP_MASK_DEVICE;
        });
        return rc == 0 ? 0 : -1;
    }
    return GoOffline(device, __func__);
}

// The arrival runs in this order: record device in the three tabs, read the backup record, decide
// whether this disk takes the role, then unmount the replaced disk and mount this one. The apply
// state is set to SUCCESS after any outcome.
extern "C" int USBBKPHotPlugIn(const char *device, const char *usbPath, const char *guid,
                               const uint8_t label[512], int fsCode, int preset) {
    if (!device || !usbPath || !guid || !label) {
        SLIBLog(LOG_ERR, "%s: parameter error", __func__);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    if (!usbm::PlainDevice(device) || !usbm::FsName(fsCode)) return slib::Fail(ERR_BAD_PARAMETERS);
    slib::ScopedLock lock(SLIB_LOCK_USBIDMAP, SLIB_LOCK_EX, 5);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d): ErrSLIBFileLock() failed.", __func__, __LINE__);
        return slib::Fail(ERR_LOCK_FAILED);
    }
    int result = 0;
    [&, fn = __func__]() {
        const struct {
            const char *path, *value;
        } tabs[] = {{SZF_USBDISKAPPLYING, SZV_USB_APPLY_INIT},
                    {SZF_USBTAB, usbPath},
                    {SZF_USBGUIDTAB, guid}};
        // The tabs are written in order, and the first failure stops the arrival before the record
        // is read.
        for (const auto &t : tabs)
            if (SLIBFileSetOrAddKeyValue(t.path, device, t.value, SLIB_KEYVALUE_FMT_QUOTED) < 0) {
                SLIBLog(LOG_ERR, "%s(%d): set %s [%s=%s] failed(0X%X).", fn, __LINE__, t.path,
                        device, t.value, SLIBErrGet());
                result = -1;
                return;
            }
        QAVOUSBBACKUPINFO r;
        if (QAVOUSBGetBackupInfo(&r) != 0) {
            SLIBLog(LOG_ERR, "%s: QAVOUSBGetBackupInfo() failed", fn);
            result = -1;
            return;
        }
        std::string replaced;
        if (r.status & USB_BKP_STATUS_ONLINE) {
            char local[USB_BKP_ID_SIZE + 1] = "";
            if (USBBKPGetBkpIDFromLocal(local, sizeof local) < 0) {
                result = -1;
                return;
            }
            char mine[USBBKP_UBDI_ID_LEN + 1] = "";
            // mine is zero-filled one byte past the ID, so the copied ID is always terminated.
            memcpy(mine, label + USBBKP_UBDI_ID_OFFSET, USBBKP_UBDI_ID_LEN);
            bool takeOver = false;
            // When the local ID matches, there are three cases. The on-line disk itself, during a
            // backup, returns untouched. With no backup running, this disk takes over and replaced
            // names the disk it displaces. A second disk during a backup has its ID erased and
            // stands aside. Any other label also stands aside.
            if (local[0] && strncmp(local, mine, USBBKP_UBDI_ID_LEN) == 0) {
                // The on-line disk announced again while it backs up is no
                // newcomer: it stays as it is, with its ID.
                if ((r.status & USB_BKP_STATUS_BACKING_UP) && IsOnline(r, device)) return;
                if (!(r.status & USB_BKP_STATUS_BACKING_UP)) {
                    takeOver = true;
                    replaced.assign(r.device, strnlen(r.device, sizeof r.device));
                    // A disk announced again while idle replaces nothing.
                    if (replaced == device) replaced.clear();
                } else {
                    usbm::EraseBackupLabelId(device);
                }
            }
            if (!takeOver) {
                StandAside(device, fn);
                return;
            }
        }
        // The role is taken only while no backup runs: one that started
        // since the record was read keeps its disk, and this disk is decided
        // on as one arriving during a backup.
        const int wrote =
            usbm::WriteBackupTakeOver(device, (r.status & USB_BKP_STATUS_ONLINE) != 0);
        // wrote comes from a call whose whileIdle is set only when a disk was on line. With no
        // disk on line, the role is written unconditionally.
        if (wrote < 0) {
            result = -1;
            return;
        }
        if (wrote > 0) {
            // A backup started between the read and the write. This disk loses its ID and stands
            // aside unless it is the disk on line.
            if (!IsOnline(r, device)) {
                usbm::EraseBackupLabelId(device);
                StandAside(device, fn);
            }
            return;
        }
        // The unmount result is not checked; the new disk is mounted regardless.
        UnmountReplaced(replaced);
        int n = 0;
        if (QAVOUSBBackupVolMount(device, usbm::FsName(fsCode), 1, &n, preset) != 0) {
            SLIBLog(LOG_ERR, "%s: failed to QAVOUSBBackupVolMount. Set %s off-line.", fn, device);
            ClearBits(kFailedBits);
            // The role is passed on only when another disk was displaced; a first arrival just
            // drops it.
            if (!replaced.empty()) USBBKPSetAlternativeBkpDisk(device);
            result = -1;
            return;
        }
        if (!usbm::EndInitiating(fn, device)) {
            result = -1;
        }
    }();
    SLIBFileSetOrAddKeyValue(SZF_USBDISKAPPLYING, device, SZV_USB_APPLY_SUCCESS,
                             SLIB_KEYVALUE_FMT_QUOTED);
    if (!lock.Release()) return slib::Fail(ERR_UNLOCK_FAILED);
    return result;
}

extern "C" int USBBKPHotPullOutEx(const char *device, int isSata) {
    if (!device) {
        SLIBLog(LOG_ERR, "%s: parameter error", __func__);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    // The record is read and the decision made under the map lock, as long
    // as the unmount waits for it: an arrival of the same disk still
    // mounting finishes first, and its record is the one decided on.
    slib::ScopedLock lock(SLIB_LOCK_USBIDMAP, SLIB_LOCK_EX, 510);
    if (!lock.Held()) {
        SLIBLog(LOG_ERR, "%s(%d): ErrSLIBFileLock() failed.", __func__, __LINE__);
        return slib::Fail(ERR_LOCK_FAILED);
    }
    const int result = [&] {
        QAVOUSBBACKUPINFO r;
        bool isBackup = false, running = false;
        // An unreadable record is treated as a plain disk, which is still unmounted.
        if (QAVOUSBGetBackupInfo(&r) != 0) {
            SLIBLog(LOG_ERR, "%s: QAVOUSBGetBackupInfo() failed", __func__);
        } else if (IsOnline(r, device)) {
            isBackup = true;
            running = (r.status & USB_BKP_STATUS_BACKING_UP) != 0;
            // A running backup is told to stop before the unmount, and the result is not checked.
            if (running) USBBKPCancelTask(1);
        }
        const int unmounted =
            (isSata ? QAVOSATAUnMount(device) : QAVOUSBUnMount(device)) == 0 ? 0 : -1;
        if (!isBackup) {
            SLIBLog(LOG_ERR, "USB disk is polled out.");
            return unmounted;
        }
        SLIBLog(LOG_ERR, "USB backup disk is polled out.");
        // A failed status write returns -1 before any handover.
        if (ClearBits(kPulledBits) != 0) return -1;
        if (USBBKPSetAlternativeBkpDisk(device) != 0)
            SLIBLog(LOG_ERR, "%s: failed to set alternative backup disk.", __func__);
        return unmounted;
    }();
    if (!lock.Release()) return slib::Fail(ERR_UNLOCK_FAILED);
    return result;
}

extern "C" int USBBKPHotPullOut(const char *device) {
    return USBBKPHotPullOutEx(device, 0);
}

extern "C" int USBBKPSetAlternativeBkpDisk(const char *leaving) {
    const char *func = __func__;
    int needed = 0;
    // Enumeration takes two calls: the first only reports the bytes the list needs. The names are
    // copied into strings before the pointer buffer goes out of scope.
    if (QAVOUSBDevEnum(QAVO_USB_TYPE_STORAGE, nullptr, 0, &needed) < 0) {
        SLIBLog(LOG_ERR, "%s: failed to QAVOUSBDevEnum(0X%X)[1].", func, SLIBErrGet());
        return -1;
    }
    std::vector<std::string> names;
    try {
        if (needed > 0) {
            std::vector<char *> area((static_cast<size_t>(needed) + sizeof(char *) - 1) /
                                     sizeof(char *));
            int got = 0;
            const int n = QAVOUSBDevEnum(QAVO_USB_TYPE_STORAGE, area.data(), needed, &got);
            if (n < 0)
                SLIBLog(LOG_ERR, "%s: failed to QAVOUSBDevEnum(0X%X)[2].", func, SLIBErrGet());
            for (int i = 0; i < n; ++i)
                names.emplace_back(area[static_cast<size_t>(i)]);
        }
    } catch (const std::bad_alloc &) {
        SLIBLog(LOG_ERR, "%s: out of memory.", func);
        return -1;
    }
    // Candidates are the attached storage disks other than leaving that carry a backup label and a
    // file system code other than 3. A failure on any candidate ends the USB search and falls
    // through to the eSATA disk; the first success returns 0.
    for (const auto &name : names) {
        if (leaving && name == leaving) continue;
        uint8_t label[512];
        int fs = 0;
        if (USBBKPIsDevBkpDisk(name.c_str(), label, &fs) != 0 || fs == 3) continue;
        const char *dev = name.c_str();
        QAVOUSBVOLINFO info;
        if (QAVODiskUSBDevGetVolInfo(dev, &info) == 0 && info.szMountPoint[0]) {
            if (QAVOUSBVolUnMount(dev, 0) != 0) break;
            int n = 0;
            if (QAVOUSBIGetPostFixNumberByDev(dev, &n) != 0 || QAVOIModifyUSBUsedList(n, 0) != 0)
                break;
        }
        // Written without the idle test, so the record is replaced whatever status it holds.
        if (usbm::WriteBackupTakeOver(dev) != 0) break;
        int n = 0;
        if (QAVOUSBBackupVolMount(dev, usbm::FsName(fs), 1, &n, 0) != 0) {
            SLIBLog(LOG_ERR, "%s: failed to QAVOUSBBackupVolMount. Set %s off-line.", func, dev);
            ClearBits(kFailedBits);
            break;
        }
        if (!usbm::EndInitiating(func, dev)) {
            break;
        }
        return 0;
    }
    return QAVOSATASetAlternativeBkpDisk(leaving);
}

// The eSATA disk is used only when it is present, is not leaving, and is labelled with fsCode 0 to
// 2; otherwise 0 is returned.
extern "C" int QAVOSATASetAlternativeBkpDisk(const char *leaving) {
    std::string disk = usbm::EsataName();
    // With no eSATA name known, "hdc" is assumed.
    if (disk.empty()) disk = "hdc";
    if (!BlQAVOSATAIsDevPresent() || (leaving && disk == leaving)) return 0;
    uint8_t label[512];
    int fs = 0;
    if (USBBKPIsDevBkpDisk(disk.c_str(), label, &fs) != 0 || fs < 0 || fs > 2) return 0;
    int result = 0;
    QAVOUSBVOLINFO info;
    // leaving is unmounted here only when the eSATA lookup shows it mounted. An unmount failure is
    // returned at once.
    if (leaving && usbm::PlainDevice(leaving) && QAVOSATAGetVolInfo(leaving, &info) == 0 &&
        info.szMountPoint[0]) {
        result = QAVOSATAVolUnMount(leaving, 0);
        if (result != 0) return result;
    }
    // The return value is only the unmount result, so a failed take-over or mount still returns 0
    // when leaving needed no unmount.
    if (usbm::WriteBackupTakeOver(disk.c_str()) != 0) return result;
    if (QAVOSATAVolMount(disk.c_str(), fs, 0, 1) != 0) {
        SLIBLog(LOG_ERR, "%s: failed to QAVOSATAVolMount. Set %s off-line.", __func__,
                disk.c_str());
        QAVOUSBSetBackupInfoStatus(kFailedBits, 1);
    } else {
        usbm::EndInitiating(__func__, disk.c_str());
    }
    return result;
}
