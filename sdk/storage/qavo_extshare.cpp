// Shares of external volumes, their remembered rights and AFP databases.
#include "qavo_extshare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <string>
#include <vector>

#include "qavo_diskprobe.h"
#include "qavo_netservice.h"
#include "qavo_share.h"
#include "qavo_sharemgmt.h"
#include "qavo_usbdev.h"
#include "qavo_usbvol.h"
#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_file.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"
#include "slib_section.h"
#include "slib_util.h"

namespace {

// kSource tags log lines; kAfpDb names the AFP database folder in a volume root, and kVolume1Db
// holds the databases of vfat volumes.
constexpr const char *kSource = "sdk/qavodisk";
constexpr const char *kAfpDb = "@pplepriv@te";
constexpr const char *kVolume1Db = "/volume1/@pplepriv@te";

// The manufacturer of the device's USB record, or "USB Disk".
std::string UsbComment(const char *device) {
    // strnlen bounds the copy, since the manufacturer may fill its array without a terminator; a
    // failed lookup and an empty manufacturer both log and give "USB Disk".
    QAVOUSB rec;
    if (device && QAVOUSBDevGetInfo(device, &rec) == 0 && rec.manufacturer[0])
        return std::string(rec.manufacturer, strnlen(rec.manufacturer, sizeof rec.manufacturer));
    SLIBLog(LOG_ERR, "%d:QAVOUSBDevGetInfo(%s) failed.(0X%X)", __LINE__, device ? device : "",
            SLIBErrGet());
    return "USB Disk";
}

// A null hash or an absent key reads as "", so callers compare without null checks.
std::string Value(PSLIBSZHASH hash, const char *key) {
    const char *v = hash ? SzSLIBSzHashGetValue(hash, key) : nullptr;
    return v ? v : "";
}

// The list with the users and groups that no longer exist dropped.
std::string ValidUsers(const std::string &list, size_t work) {
    // The buffer holds at least work bytes and never fewer than the list plus its terminator; if
    // the filter fails, the list comes back unchanged.
    std::vector<char> out(work > list.size() + 1 ? work : list.size() + 1, '\0');
    if (SHAREIGetValidUserList(list.c_str(), out.data()) < 0) return list;
    return out.data();
}

// The volume root of a path: the path up to its second slash, or "".
std::string VolumeRoot(const char *path) {
    // E.g. "/volume1/share/a" gives "/volume1", and "/volume1" alone gives "".
    if (!path || path[0] == '\0') return "";
    const char *slash = strchr(path + 1, '/');
    return slash ? std::string(path, static_cast<size_t>(slash - path)) : "";
}

// The AFP database folder of a vfat USB volume below "/volume1/@pplepriv@te":
// "USB" and the disk's whole number ("/volumeUSB12" is "USB12", never the
// "USB2" of disk 2); a root of another form keeps its last character.
std::string UsbDbFolder(std::string_view root) {
    // E.g. "/volume2", which lacks the prefix, gives "USB2".
    constexpr std::string_view kUsbRoot = "/volumeUSB";
    if (root.size() > kUsbRoot.size() && root.substr(0, kUsbRoot.size()) == kUsbRoot)
        return "USB" + std::string(root.substr(kUsbRoot.size()));
    return "USB" + std::string(root.substr(root.size() - 1));
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Creates one browseable share over path with the given lists, then reloads services through
// ErrServiceHup. A null comment becomes the device's USB manufacturer. The share record only
// points at caller strings and text, all of which outlive the QAVOShareSet call.
extern "C" int QAVOIUSBVolExportEx(const char *device, const char *shareName, const char *path,
                                   int type, const char *writeList, const char *readList,
                                   const char *denyList, const char *comment) {
    if (!device || !shareName || !path) return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        const std::string text = comment ? comment : UsbComment(device);
        QAVOSHARE share{};
        share.szName = const_cast<char *>(shareName);
        share.szComment = const_cast<char *>(text.c_str());
        share.szPath = const_cast<char *>(path);
        share.szDeny = const_cast<char *>(denyList);
        share.szRW = const_cast<char *>(writeList);
        share.szRO = const_cast<char *>(readList);
        share.fType = static_cast<uint32_t>(type);
        share.fBrowseable = 1;
        if (QAVOShareSet(1, nullptr, &share) < 1) {
            SLIBLog(LOG_ERR, "(%d)Failed to create the usb share, error number:0x%x", __LINE__,
                    SLIBErrGet());
            return -1;
        }
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
    // The share already exists here; -1 reports only the failed reload.
    if (ErrServiceHup() < 0) {
        SLIBLog(LOG_ERR, "%s(%d): ErrServiceHup failed", "QAVOIUSBVolExportEx", __LINE__);
        return -1;
    }
    return 0;
}

// Exports a read-write share whose comment and lists come from QAVOIUSBShareRightGet, which reads
// or creates the share's section. When the hash cannot be allocated or that lookup fails, the
// defaults stand: writes by "@users" and empty read and deny lists.
extern "C" int QAVOIUSBVolExport(const char *device, const char *shareName, const char *path,
                                 int isSata) {
    try {
        std::string comment = isSata == 1 ? "SATA Disk" : "USB Disk";
        std::string rw = "@users", ro, deny;
        PSLIBSZHASH hash = PshSLIBSzHashAlloc(512);
        if (!hash) {
            SLIBErrSet(ERR_OUT_OF_MEMORY);
            SLIBLog(LOG_ERR, "%s (%d) Failed to allocate memory for hash. errno:%d", kSource,
                    __LINE__, errno);
        } else {
            if (QAVOIUSBShareRightGet(device, shareName, path, &hash, isSata) == 0) {
                // A key missing from the section reads as "", so an absent comment is exported
                // empty, not as the default.
                comment = Value(hash, "comment");
                rw = Value(hash, "write list");
                ro = Value(hash, "read list");
                deny = Value(hash, "invalid users");
            }
            SLIBSzHashFree(hash);
        }
        return QAVOIUSBVolExportEx(device, shareName, path, QAVOSHARE_ACCESS_RW, rw.c_str(),
                                   ro.c_str(), deny.c_str(), comment.c_str());
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// Fills *rights, which must already be allocated, with the share's section of SZF_SHARE_RIGHT_MAP.
// A section with at least five keys and this disk's guid is kept, with users that no longer exist
// filtered from its lists. Otherwise a fresh five-key section for this disk is written.
extern "C" int QAVOIUSBShareRightGet(const char *device, const char *shareName,
                                     const char *sharePath, PSLIBSZHASH *rights, int isSata) {
    if (!shareName || !sharePath || !rights || !*rights || (!isSata && !device) ||
        !slib::OneLine(shareName) || strchr(shareName, ']'))
        return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        // The rights map is read and written under its lock, which the
        // share writers hold when they keep its sections in step.
        const slib::ScopedLock lock(slib::FileLockOf(SZF_SHARE_RIGHT_MAP), SLIB_LOCK_EX, 5);
        // Without the exclusive lock within the call's limit, nothing is read or written.
        if (!lock.Held()) return -1;
        char guid[QAVO_USB_GUID_MAX + 1] = "";
        // All SATA disks share one GUID; a USB device needs a non-empty entry in SZF_USBGUIDTAB.
        if (isSata) {
            snprintf(guid, sizeof guid, "%s", SZV_SATA_GUID);
        } else if (SLIBFileGetKeyValue(SZF_USBGUIDTAB, device, guid, sizeof guid, 0) <= 0 ||
                   !guid[0]) {
            return -1;
        }
        // A failed probe reads as not NTFS.
        const bool ntfs = QAVOGetFSType(sharePath, 0) == QAVO_FS_NTFS;
        // NTFS volumes are mounted read-only: everyone may read, nobody write.
        const char *const ntfsRw = "", *const ntfsRo = "@users";

        const int keys = SLIBFileGetSection(SZF_SHARE_RIGHT_MAP, shareName, rights);
        // Five keys are exactly what a fresh section below writes: guid, invalid users, write
        // list, read list and comment.
        if (keys >= 5 && Value(*rights, "guid") == guid) {
            const std::string rw = ntfs ? ntfsRw : Value(*rights, "write list");
            const std::string ro = ntfs ? ntfsRo : Value(*rights, "read list");
            const std::string deny = ntfs ? "" : Value(*rights, "invalid users");
            size_t longest = std::max(rw.size(), std::max(ro.size(), deny.size()));
            // E.g. a longest list of 300 gives 512, and 700 gives 1212.
            const size_t work = longest > 512 ? longest + 512 : 512;
            const std::string frw = ValidUsers(rw, work), fro = ValidUsers(ro, work),
                              fdeny = ValidUsers(deny, work);
            // The section is rewritten only when filtering changed a list, or on NTFS, where the
            // fixed lists replace the stored ones.
            if (ntfs || frw != Value(*rights, "write list") || fro != Value(*rights, "read list") ||
                fdeny != Value(*rights, "invalid users")) {
                if (SLIBSzHashSetValue(rights, "write list", frw.c_str()) < 0 ||
                    SLIBSzHashSetValue(rights, "read list", fro.c_str()) < 0 ||
                    SLIBSzHashSetValue(rights, "invalid users", fdeny.c_str()) < 0)
                    return -1;
                ErrSLIBFileSetSection(SZF_SHARE_RIGHT_MAP, shareName, nullptr, *rights,
                                      SZF_SHARE_RIGHT_FORMAT);
            }
            return 0;
        }

        if (!BlSLIBIsRegularFile(SZF_SHARE_RIGHT_MAP)) {
            bool made = false;
            // Whatever has the name (a link, an empty folder) goes first.
            if (!Exists(SZF_SHARE_RIGHT_MAP) || unlink(SZF_SHARE_RIGHT_MAP) == 0 ||
                rmdir(SZF_SHARE_RIGHT_MAP) == 0) {
                // O_EXCL fails if anything took the name after the removal; fchmod sets 0644
                // whatever the umask.
                const int fd =
                    open(SZF_SHARE_RIGHT_MAP, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    made = fchmod(fd, 0644) == 0;
                    close(fd);
                }
            }
            if (!made) {
                SLIBLog(LOG_ERR, "%s (%d) Failed to create %s", kSource, __LINE__,
                        SZF_SHARE_RIGHT_MAP);
                return -1;
            }
        }
        // A fresh section: nothing of another disk's section stays.
        SLIBSzHashRemoveAll(*rights);
        const std::string comment = isSata ? "SATA Disk" : UsbComment(device);
        if (SLIBSzHashSetValue(rights, "guid", guid) < 0 ||
            SLIBSzHashSetValue(rights, "invalid users", "") < 0 ||
            SLIBSzHashSetValue(rights, "write list", ntfs ? ntfsRw : "@users") < 0 ||
            SLIBSzHashSetValue(rights, "read list", ntfs ? ntfsRo : "") < 0 ||
            SLIBSzHashSetValue(rights, "comment", comment.c_str()) < 0)
            return -1;
        // A result of 0 is followed by SetSection, writing over the section of that name.
        const int added =
            ErrSLIBFileAddSection(SZF_SHARE_RIGHT_MAP, shareName, *rights, SZF_SHARE_RIGHT_FORMAT);
        if (added < 0) return -1;
        if (added == 0 && ErrSLIBFileSetSection(SZF_SHARE_RIGHT_MAP, shareName, nullptr, *rights,
                                                SZF_SHARE_RIGHT_FORMAT) < 0)
            return -1;
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// Deletes every USB and SATA share but keeps their folders, returning what QAVOIShareDelete
// returns, or 0 when there are none. QAVOShareEnum1 first runs without a buffer to learn the size
// it needs, then fills a buffer of that size whose start is read as an array of name pointers.
extern "C" int QAVOIUSBShareRemoveAll(void) {
    const uint32_t kinds = QAVOSHARE_CLASS_USB | QAVOSHARE_CLASS_SATA;
    int needed = 0;
    if (QAVOShareEnum1(nullptr, 0, &needed, kinds) < 0) {
        SLIBLog(LOG_ERR, "(%d)QAVOShareEnum1 failed. ", __LINE__);
        return -1;
    }
    if (needed <= 0) return 0;
    std::vector<char> buf;
    try {
        buf.assign(static_cast<size_t>(needed), '\0');
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
    char **names = reinterpret_cast<char **>(buf.data());
    const int count = QAVOShareEnum1(names, needed, &needed, kinds);
    if (count < 0) {
        SLIBLog(LOG_ERR, "(%d)QAVOShareEnum1 failed. ", __LINE__);
        return -1;
    }
    if (count == 0) return 0;
    const int rc =
        QAVOIShareDelete(const_cast<const char **>(names), count, QAVOSHARE_DELETE_KEEP_DIR);
    if (rc < 0) {
        SLIBLog(LOG_ERR, "(%d)QAVOIShareDelete() failed. Err Code: 0x%X", __LINE__, SLIBErrGet());
        return -1;
    }
    return rc;
}

// Removes the AFP database of the volume holding sharePath: for vfat, the "SATA" or USB folder
// under kVolume1Db, otherwise kAfpDb in the volume root. The folder is renamed aside and deleted
// by a background rm. E.g. "/volumeUSB3/share" on vfat gives "/volume1/@pplepriv@te/USB3".
extern "C" int QAVOIMacRemoveDb(const char *sharePath, int fsCode, int isSata) {
    if (!sharePath || strlen(sharePath) > 620) return -1;
    try {
        const std::string root = VolumeRoot(sharePath);
        if (root.empty()) return -1;
        std::string folder, parent;
        if (fsCode == QAVO_FS_VFAT) {
            parent = kVolume1Db;
            folder = parent + "/" + (isSata ? std::string("SATA") : UsbDbFolder(root));
        } else {
            parent = root;
            folder = root + "/" + kAfpDb;
        }
        struct stat st;
        // Only a missing folder counts as done; any other stat error still tries the rename.
        if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) return 0;
        // Aside within the folder's own file system (a rename, never a copy
        // to another volume), then deleted in the background.
        std::string target = parent + "/DEVTMP" + std::to_string(getpid());
        // E.g. pid 1234 gives DEVTMP1234, then DEVTMP1234_1 up to _99 while the name is taken.
        for (int k = 1; Exists(target) && k < 100; ++k)
            target = parent + "/DEVTMP" + std::to_string(getpid()) + "_" + std::to_string(k);
        if (rename(folder.c_str(), target.c_str()) != 0) {
            SLIBLog(LOG_ERR, "%s(%d) MV %s to %s fail", "QAVOIMacRemoveDb", __LINE__,
                    folder.c_str(), target.c_str());
            return -1;
        }
        // The "--" stops rm from reading the target as an option.
        if (!Exists(target) ||
            SLIBProcExecBackground("/bin/rm", "-r", "--", target.c_str(), nullptr) < 0) {
            SLIBLog(LOG_ERR, "%s(%d) DEL %s fail", "QAVOIMacRemoveDb", __LINE__, target.c_str());
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// E.g. "/volume2/share/a" gives "/volume2/@pplepriv@te/share/a", and with isUSBvfat 1,
// "/volumeUSB1/share/a" gives "/volume1/@pplepriv@te/USB1/share/a". The caller's path is cut at
// its second slash, and each call overwrites one static buffer.
extern "C" const char *QAVOIMacDbPathGet(char *path, int isUSBvfat) {
    static char result[4096];
    if (!path || !path[0]) return nullptr;
    char *slash = strchr(path + 1, '/');
    if (!slash) return nullptr;
    *slash = '\0';
    const char *rest = slash + 1;
    int n;
    try {
        n = isUSBvfat == 1 ? snprintf(result, sizeof result, "/volume1/@pplepriv@te/%s/%s",
                                      UsbDbFolder(path).c_str(), rest)
                           : snprintf(result, sizeof result, "%s/@pplepriv@te/%s", path, rest);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // snprintf returns the untruncated length, so an n of 4096 or more means the result was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof result) return nullptr;
    return result;
}
