// USB copy: the destination share of the front port's copy button, kept
// valid when shares disappear, and the signals to the front-panel daemon.
#include "qavo_usbcopy.h"

#include <signal.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qavo_share.h"
#include "slib_eventlog.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"
#include "slib_section.h"
#include "slib_szhash.h"
#include "slib_unicode.h"
#include "slib_util.h"

namespace {

// Prefix of the log lines in this first part; the copy functions further down use kCopySource
// instead.
constexpr const char *kSource = "gpl/qavousbcopy";
// Defaults file whose SZK_USBCOPY key gates two things: the panel daemon is signalled only on
// "yes", and a front-port device is refused only on "no".
constexpr const char *kDefaults = "/etc.defaults/qavoinfo.conf";
constexpr int kNameSize = 492;

// The value of a key, or "" when absent or unreadable.
std::string KeyValue(const char *path, const char *key) {
    char value[64] = "";
    // A failed read and an absent key both come back as "", so callers cannot tell them apart.
    if (SLIBFileGetKeyValue(path, key, value, sizeof(value), 0) < 0) return "";
    return value;
}

// Data on a file system and the room on another: (used, available) bytes.
bool FsUsed(const char *path, unsigned long long *used) {
    // Used space is total blocks minus those free to ordinary users, so root-reserved blocks count
    // as data: 1000 blocks with 200 available at 4096 bytes each give 3,276,800 bytes.
    struct statfs st;
    if (statfs(path, &st) != 0) return false;
    *used = static_cast<unsigned long long>(st.f_blocks - st.f_bavail) * st.f_bsize;
    return true;
}
bool FsFree(const char *path, unsigned long long *avail) {
    // Only blocks available to ordinary users count as room, the same measure FsUsed subtracts.
    struct statfs st;
    if (statfs(path, &st) != 0) return false;
    *avail = static_cast<unsigned long long>(st.f_bavail) * st.f_bsize;
    return true;
}

// The whole disk a file system lies on, "MAJ:MIN" of the disk's block
// device ("" for one without a block device, such as a memory file system).
std::string DiskOf(dev_t dev) {
    // The sysfs link for the device number resolves to the device's folder, such as
    // .../block/sdb/sdb1 for 8:17.
    const std::string node =
        "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::unique_ptr<char, void (*)(void *)> real(realpath(node.c_str(), nullptr), free);
    if (!real) return "";
    std::string dir(real.get());
    // A partition's folder lies in its disk's.
    struct stat st;
    // For 8:17 the folder .../sdb/sdb1 holds a partition file, so it is cut back to .../sdb, whose
    // dev file reads "8:16"; a whole disk has no such file and is kept.
    if (stat((dir + "/partition").c_str(), &st) == 0) dir.erase(dir.rfind('/'));
    char text[32] = "";
    slib::FilePtr fp(fopen((dir + "/dev").c_str(), "re"));
    // Any step that fails gives "", which OnSourceDisk never counts as a match.
    if (!fp || !fgets(text, sizeof text, fp.get())) return "";
    std::string id(text);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
        id.pop_back();
    return id;
}

// True when the destination folder lies on the disk the copy reads from
// (the same file system, or another partition of the same disk), or when
// that cannot be told: a copy into the disk it copies would never end.
bool OnSourceDisk(const char *dest, const char *source) {
    struct stat d, s;
    // If either path cannot be statted, it counts as on the source disk, so the copy is refused
    // rather than risked.
    if (stat(dest, &d) != 0 || stat(source, &s) != 0) return true;
    if (d.st_dev == s.st_dev) return true;
    const std::string dd = DiskOf(d.st_dev);
    // Two empty answers, with no block device on either side, do not count as the same disk.
    return !dd.empty() && dd == DiskOf(s.st_dev);
}

}  // namespace

extern "C" int USBCOPYSignalPaneld(int sig) {
    // Unless the defaults file says exactly "yes", nothing is sent and the call still returns 0.
    if (KeyValue(kDefaults, SZK_USBCOPY) != "yes") return 0;
    if (sig != USBCOPY_SIG_CAN_START && sig != USBCOPY_SIG_CANNOT_START) return -1;
    // No valid id (0 would signal the caller's own group, 1 is init) or a
    // stale file naming another process: nobody to tell.
    const int pid = slib::SignallablePid(SZF_PANELD_PID);
    if (pid == 0) return 0;
    return slib::Signal(pid, sig) == 0 ? 0 : -1;
}

extern "C" int CheckUsbDefaultFolderExist(char *buf, unsigned int size) {
    if (!buf || size < 8) {
        SLIB_LOG(LOG_ERR, "%s(%d) bad parameter");
        return -1;
    }
    // QAVOShareEnum is called twice: first with no buffer to learn the byte size, then to fill a
    // zeroed block of that size with a NULL-terminated array of share names.
    int needed = 0;
    if (QAVOShareEnum(nullptr, 0, &needed) < 0) {
        SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] Failed to QAVOShareEnum");
        return -1;
    }
    std::unique_ptr<char *[], void (*)(char **)> list(
        static_cast<char **>(calloc(1, static_cast<size_t>(needed))), [](char **p) { free(p); });
    if (!list) {
        SLIB_LOG(LOG_ERR, "%s(%d) Failed to QAVOMAlloc");
        return -1;
    }
    if (QAVOShareEnum(list.get(), needed, &needed) < 0) {
        SLIBErrSet(ERR_QUOTA_LIST);
        SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] Failed to QAVOShareEnum");
        return -1;
    }
    for (char **p = list.get(); *p; ++p) {
        // The default name matches case-insensitively; the share's own spelling is copied out, cut
        // to size.
        if (SLIBUnicodeUTF8StrCaseCmp(*p, SZK_USBCOPY_FOLDER_DEFAULT) == 0) {
            snprintf(buf, size, "%s", *p);
            return 1;
        }
    }
    return 0;
}

extern "C" int USBCopySetDestFolder(const char *folder) {
    if (!folder) return slib::Fail(ERR_BAD_PARAMETERS);
    char path[128] = "";
    // An empty name clears the destination without a share lookup; a name that does not resolve to
    // a share path stores nothing.
    if (*folder && QAVOSharePathGet(folder, path, sizeof(path)) != 0) {
        SLIBLog(LOG_ERR, "%s(%d) QAVOSharePathGet(szUSBCopyFolder=[%s]) Error", kSource, __LINE__,
                folder);
        return -1;
    }
    if (QAVOINFOSetKeyValue(SZK_USBCOPY_FOLDER, folder) < 0) return -1;
    if (!*folder) {
        USBCOPYSignalPaneld(USBCOPY_SIG_CANNOT_START);
        return 0;
    }
    // A pending copy disk is one that USBCOPYStartIfFits recorded in the applying file; only then
    // is the new destination measured against it.
    if (!KeyValue(SZF_USBDISK_APPLYING, "usbcopydev").empty()) {
        // Only the first 31 characters of the source path are used.
        const std::string source = KeyValue(SZF_USBDISK_APPLYING, "usbcopypath").substr(0, 31);
        if (source.empty()) return 0;
        unsigned long long data = 0, room = 0;
        // If either file system cannot be measured, no signal is sent and the call still returns
        // 0.
        if (!FsFree(path, &room) || !FsUsed(source.c_str(), &data)) return 0;
        if (OnSourceDisk(path, source.c_str())) {
            SLIBLog(LOG_ERR, "%s(%d) destination [%s] lies on the disk to copy [%s]", kSource,
                    __LINE__, folder, source.c_str());
            USBCOPYSignalPaneld(USBCOPY_SIG_CANNOT_START);
            return 0;
        }
        // The data must be strictly smaller than the room here, so equal sizes signal
        // cannot-start, while USBCOPYStartIfFits accepts equal sizes.
        USBCOPYSignalPaneld(data < room ? USBCOPY_SIG_CAN_START : USBCOPY_SIG_CANNOT_START);
        return 0;
    }
    // No pending disk: whether a camera waits is the camera tool's answer;
    // "paneld" knows no signal for it, so nothing is sent either way.
    SLIBSysSystem("/usr/qavo/bin/qavousbcam --detect >/dev/null 2>&1");
    return 0;
}

extern "C" int SetUSBCopyFolderToDefault(void) {
    char name[kNameSize] = "";
    const int found = CheckUsbDefaultFolderExist(name, sizeof(name));
    if (found < 0) {
        SLIB_LOG(LOG_ERR, "%s(%d) Failed to CheckUsbDefaultFolderExist");
        return -1;
    }
    // An existing default share becomes the destination; otherwise the destination is cleared,
    // which also signals cannot-start.
    if (found == 1) {
        if (USBCopySetDestFolder(name) != 0) {
            SLIBLog(
                LOG_ERR,
                "qavoshare: QAVOIShareDelete(): USBCopySetDestFolder(SZK_USBCOPY_FOLDER_DEFAULT) "
                "fail");
            return -1;
        }
        return 0;
    }
    if (USBCopySetDestFolder("") != 0) {
        SLIBLog(
            LOG_ERR,
            "qavoshare: QAVOIShareDelete(): USBCopySetDestFolder(SZK_EMPTY_FOLDER_DEFAULT) fail");
        return -1;
    }
    return 0;
}

extern "C" int USBCopyGetDestFolder(char *buf, int size) {
    if (!buf || size <= 0) return slib::Fail(ERR_BAD_PARAMETERS);
    auto read = [&]() {
        buf[0] = '\0';
        if (SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, SZK_USBCOPY_FOLDER, buf, size, 0) < 0) {
            SLIB_LOG(LOG_ERR,
                     "%s(%d) Failed to call SLIBFileGetKeyValue to get USBCopy destination folder");
            return false;
        }
        return true;
    };
    if (!read()) return -1;
    // With no stored destination, the default share is chosen, or "" is stored when it is missing,
    // and the result is read back.
    if (!*buf) {
        if (SetUSBCopyFolderToDefault() != 0) {
            SLIB_LOG(LOG_ERR,
                     "%s(%d) Failed to call SetUSBCopyFolderToDefault to set USBCopy destination "
                     "folder");
            return -1;
        }
        return read() ? 0 : -1;
    }
    PSLIBSZHASH hash = PshSLIBSzHashAlloc(1024);
    if (!hash) {
        SLIBLog(LOG_ERR, "share:  out of memory!");
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
    // The stored name is looked up as a section of SZF_QAVO_SMB_CONF; no pairs means the share is
    // gone, so the destination falls back to the default.
    const int pairs = SLIBFileGetSection(SZF_QAVO_SMB_CONF, buf, &hash);
    SLIBSzHashFree(hash);
    if (pairs <= 0) {
        if (SetUSBCopyFolderToDefault() != 0) {
            SLIB_LOG(LOG_ERR,
                     "%s(%d) Failed to call SetUSBCopyFolderToDefaultr to set USBCopy destination "
                     "folder");
            return -1;
        }
        return read() ? 0 : -1;
    }
    return 0;
}

extern "C" int USBCopyResetShareFolder(const char *current, const char *deleted) {
    if (!current || !deleted) {
        SLIBLog(LOG_ERR, "%s: %s(%d): parameter error", kSource, __func__, __LINE__);
        return -1;
    }
    // Deleting a share other than the destination changes nothing and returns 0; this match is
    // case-sensitive.
    if (strcmp(current, deleted) != 0) return 0;
    // When the deleted share is the default itself there is nothing to fall back to, so the
    // destination is cleared; 1 tells the caller the destination changed.
    if (strcmp(deleted, SZK_USBCOPY_FOLDER_DEFAULT) == 0) {
        if (USBCopySetDestFolder("") != 0) {
            SLIBLog(LOG_ERR,
                    "qavoshare: QAVOIShareDelete(): USBCopySetDestFolder(SZK_EMPTY_FOLDER_DEFAULT) "
                    "fail");
            return -1;
        }
        return 1;
    }
    return SetUSBCopyFolderToDefault() == 0 ? 1 : -1;
}

namespace {

constexpr const char *kCopySource = "sdk/qavousbcopy";

void CopyEvent(QAVOLOGEVENTID id, const char *arg) {
    QAVOLogEventWrite(QAVOLOG_CLASS_COPY, 3, id, arg, nullptr, nullptr, nullptr);
}

// The copy program's process id; 0 when the pid file holds none above 1.
int CopyPid() {
    const int pid = SLIBProcReadPidFile(SZF_USBCOPY_PID);
    return pid > 1 ? pid : 0;
}

}  // namespace

extern "C" int USBCOPYIsDeviceAtFrontPort(const QAVOUSB *dev) {
    if (!dev) {
        SLIBLog(LOG_ERR, "%s:%d(%s) Null parameter pqavousb", kCopySource, __LINE__, __func__);
        return -1;
    }
    // A missing key still lets the port decide here, unlike USBCOPYSignalPaneld, which needs
    // "yes".
    if (KeyValue(kDefaults, SZK_USBCOPY) == "no") return 0;
    return QAVOUSBGetPort(dev) == QAVO_USB_FRONT_PORT ? 1 : 0;
}

extern "C" int USBCOPYIsTaskRunning(void) {
    const int pid = CopyPid();
    // A pid file with no usable number returns -1, not 0.
    if (pid == 0) return -1;
    // A stale file whose number now names another process: no copy runs.
    if (kill(pid, 0) == 0) return slib::PidFileMayName(SZF_USBCOPY_PID, pid) ? 1 : 0;
    // If kill fails for another reason, such as permission, the state cannot be told, so -1.
    return errno == ESRCH ? 0 : -1;
}

extern "C" int USBCOPYCancelTask(void) {
    // Never a process that a stale pid file's number now names.
    const int pid = slib::SignallablePid(SZF_USBCOPY_PID);
    // The pid is logged before it is checked, so a pid of 0 is logged too.
    SLIBLog(LOG_ERR, "%s:%d(%s) Sending SIGUSR2(pid=%d)", kCopySource, __LINE__, __func__, pid);
    if (pid == 0) return 0;
    // A process that has already gone counts as cancelled.
    if (kill(pid, 0) != 0) return errno == ESRCH ? 0 : -1;
    if (slib::Signal(pid, SIGUSR2) != 0) {
        SLIBLog(LOG_ERR, "%s:%d(%s) failed to send SIGUSR2(err=%d)", kCopySource, __LINE__,
                __func__, errno);
        return -1;
    }
    return 0;
}

extern "C" int USBCOPYStartIfFits(const char *device, const QAVOUSBVOLINFO *vol) {
    // The device is written quoted into a key-value file, so an empty name, a line break or a
    // double quote is refused.
    if (!device || !*device || !vol || !slib::OneLine(device) || strchr(device, '"'))
        return slib::Fail(ERR_BAD_PARAMETERS);
    // The device and its share path are recorded before anything is checked, so a later
    // USBCopySetDestFolder measures a new destination against this disk even if this call fails.
    if (SLIBFileSetOrAddKeyValue(SZF_USBDISK_APPLYING, SZK_USBCOPY_DEV, device,
                                 SLIB_KEYVALUE_FMT_QUOTED) < 0 ||
        SLIBFileSetOrAddKeyValue(SZF_USBDISK_APPLYING, SZK_USBCOPY_PATH, vol->szSharePath,
                                 SLIB_KEYVALUE_FMT_QUOTED) < 0)
        return -1;
    char dest[kNameSize] = "";
    // USBCopyGetDestFolder may pick the default share here; if no destination results, a
    // no-destination event is logged.
    if (USBCopyGetDestFolder(dest, sizeof dest) != 0) {
        CopyEvent(USBCOPY_EVENT_NO_DEST, nullptr);
        return -1;
    }
    int needed = 0;
    std::vector<char> buf;
    // The first call, with no buffer, returns 0 and the byte size; the second returns 1 once the
    // buffer is filled. A failed allocation takes the unreadable path.
    bool read = QAVOShareGet(1, dest, nullptr, 0, &needed) == 0 && needed > 0;
    if (read) {
        try {
            buf.assign(static_cast<size_t>(needed), '\0');
        } catch (const std::bad_alloc &) {
            read = false;
        }
    }
    read = read && QAVOShareGet(1, dest, buf.data(), needed, &needed) == 1;
    if (!read) {
        CopyEvent(USBCOPY_EVENT_DEST_UNREADABLE, dest);
        return -1;
    }
    // share points into buf, so it is valid only while buf lives.
    const auto *share = reinterpret_cast<const QAVOSHARE *>(buf.data());
    // A share without a path is treated like one on the source disk.
    if (!share->szPath || OnSourceDisk(share->szPath, vol->szMountPoint)) {
        SLIBLog(LOG_ERR, "%s(%d) destination [%s] lies on the disk to copy [%s]", kCopySource,
                __LINE__, dest, vol->szMountPoint);
        CopyEvent(USBCOPY_EVENT_NO_DEST, nullptr);
        return -1;
    }
    unsigned long long room = 0, data = 0;
    // If either file system cannot be measured, the call fails without logging an event.
    if (!FsFree(share->szPath, &room) || !FsUsed(vol->szMountPoint, &data)) return -1;
    // For example, 5 GB of data and 5 GB of room fit: the panel is told it can start, and nothing
    // else is launched here.
    if (data <= room) {
        USBCOPYSignalPaneld(USBCOPY_SIG_CAN_START);
        return 0;
    }
    CopyEvent(USBCOPY_EVENT_NO_SPACE, nullptr);
    return -1;
}
