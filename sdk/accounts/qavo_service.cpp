// The built-in services and their links in "/var/services", and the scan of
// the volumes for a service's folder.
#include "qavo_service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "download_switch.h"
#include "qavo_download.h"
#include "qavo_netservice.h"
#include "qavo_sharedir.h"
#include "qavo_sharelookup.h"
#include "qavo_volume.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_rewrite.h"
#include "slib_util.h"

namespace {

// Source tag at the start of every log line of this file.
constexpr const char *kSource = "sdk/qavoservice";
// Longest folder path the scan builds.
constexpr size_t kScanPathMax = 4094;
constexpr const char *kPhpConf = "/usr/qavo/etc/php.ini";
// The copy of php.ini that RewritePhpIni leaves and QAVOSetPHPConf either commits over kPhpConf or
// discards.
constexpr const char *kPhpConfTmp = "/usr/qavo/etc/php.ini.tmp";
// qavoinfo.conf's copy for the PHP switch: a name of its own, as other
// writers of the file use "<file>.tmp".
constexpr const char *kQavoinfoPhpTmp = SLIB_QAVOINFO_PATH ".tmp-php";
constexpr int kLockTimeout = 5;
// Room for every id of the table when a whole list is asked for.
constexpr int kListCapacity = 10;

// One service of the table: name is the service name and, for share-type services, its share name;
// link is its entry under SZD_SERVICES; key is its enable key in qavoinfo.conf; shareType says how
// its folder is found.
struct ServiceRow {
    const char *name;
    const char *link;
    const char *key;  // nullptr: no enable key
    int shareType;
};

// The service table, indexed by id - 1.
constexpr ServiceRow kServices[] = {
    {"web", "web", "runweb", SERVICE_SHARE_SHARE},
    {"photo", "photo", "runphoto", SERVICE_SHARE_SHARE},
    {"NetBackup", "NetBackup", "runnetbkp", SERVICE_SHARE_SHARE},
    {"download", "download", "download_enabled", SERVICE_SHARE_HIDDEN},
    {"video", "video", "runmediaservice", SERVICE_SHARE_SHARE},
    {"music", "music", "runmediaservice", SERVICE_SHARE_SHARE},
    {"mysql", "mysql", "runmysql", SERVICE_SHARE_DATABASE},
    {"spool", "printer", nullptr, SERVICE_SHARE_HIDDEN},
};

// FillFromTable indexes kServices by id - 1, so only ids in this range may reach it.
bool ValidId(int id) {
    return id >= SERVICE_ID_MIN && id <= SERVICE_ID_MAX;
}

// Copies text into a fixed record field, truncated to the field and always NUL-terminated.
void Copy(char (&field)[QAVO_SERVICE_TEXT_SIZE], const std::string &text) {
    snprintf(field, sizeof(field), "%s", text.c_str());
}

enum class LinkRead { kOk, kMissing, kTooLong, kError };

// Reads a link's target. A target that does not fit a record's field is
// outside what a link of this table can be; it is reported, never cut.
LinkRead ReadLink(const char *path, std::string &target) {
    char buf[PATH_MAX];
    // readlink does not NUL-terminate its result, so n is the length of the target.
    const ssize_t n = readlink(path, buf, sizeof(buf));
    // No link where a folder on the way is missing or no folder (a file
    // at "/var/services", which a link set replaces).
    if (n < 0) return errno == ENOENT || errno == ENOTDIR ? LinkRead::kMissing : LinkRead::kError;
    // A target of QAVO_SERVICE_TEXT_SIZE bytes or more would leave no room for the terminating NUL
    // in a record field.
    if (n >= QAVO_SERVICE_TEXT_SIZE) return LinkRead::kTooLong;
    target.assign(buf, static_cast<size_t>(n));
    return LinkRead::kOk;
}

// The record's fields from the table; nothing of the link yet.
void FillFromTable(int id, QAVOSERVICE &svc) {
    // Zeroing first leaves szTarget empty and volume 0 for a service whose link is absent or
    // unusable.
    memset(&svc, 0, sizeof(svc));
    const ServiceRow &row = kServices[id - 1];
    svc.id = id;
    Copy(svc.szName, row.name);
    Copy(svc.szLink, std::string(SZD_SERVICES) + "/" + row.link);
    Copy(svc.szKey, row.key ? row.key : "");
    svc.iShareType = row.shareType;
    // Of the table's rows, only spool has no key.
    svc.fHasKey = row.key ? 1 : 0;
}

// Stores id in the caller's array while it has room.
bool Store(int *ids, int capacity, int &n, int id) {
    // With a null array, only n is counted and capacity is not used. With an array, false means it
    // is full; a capacity of 3 refuses the fourth id.
    if (ids != nullptr) {
        if (n >= capacity) return false;
        ids[n] = id;
    }
    ++n;
    return true;
}

// A share or folder name that stays inside the volume's root.
bool PlainName(const char *name) {
    // Rejects names containing "/" as well as "." and "..", so "<prefix>N/<name>" and
    // "<prefix>N/@<name>" cannot leave the volume's root.
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The folder of the share that bears name (letter case aside), as the share
// list has it: 1 with folder set, 0 when no share bears it, -1 when the
// share list cannot be read.
int ShareFolder(const char *name, std::string &folder) {
    // A share that exists but has a null or relative path counts as a failure (ERR_SHARE_PATH),
    // not as no share. The share is freed before returning.
    PQAVOSHARE share = QAVOShareGetCaseLess(name);
    if (!share) return SLIBErrGet() == ERR_NO_SUCH_SHARE ? 0 : -1;
    const bool ok = share->szPath && share->szPath[0] == '/';
    if (ok) folder = share->szPath;
    QAVOShareFree(share);
    if (!ok) SLIBErrSet(ERR_SHARE_PATH);
    return ok ? 1 : -1;
}

// Sets every key to "no" even after one fails, and returns false if any failed.
bool DisableKeys(std::initializer_list<const char *> keys) {
    bool ok = true;
    for (const char *key : keys) {
        if (QAVOINFOSetKeyValue(key, "no") != 0) {
            SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to set %s to no", kSource, __LINE__, SLIBErrGet(),
                    key);
            ok = false;
        }
    }
    return ok;
}

// php.ini without comment and empty lines and with the register_globals
// line set, in its copy (kPhpConfTmp) left for the commit. False on any
// failure (no copy left then).
bool RewritePhpIni(bool on) {
    // php.ini is opened before any copy, so a missing php.ini fails without creating a copy.
    slib::FilePtr in(fopen(kPhpConf, "re"));
    if (!in) {
        SLIBErrSet(ERR_OPEN_FAILED);
        SLIBLog(LOG_ERR, "%s(%d): fopen(SZF_QAVO_PHP_CONF, \"r\") failed", kSource, __LINE__);
        return false;
    }
    slib::RewriteSet rw;
    FILE *out = rw.Open(kPhpConf);
    if (out == nullptr) {
        SLIBLog(LOG_ERR, "%s(%d): fopen(SZF_QAVO_PHP_CONF.tmp, \"w\") failed", kSource, __LINE__);
        return false;
    }
    static constexpr char kKey[] = "register_globals";
    // For example, on gives the line "register_globals = On\n".
    const std::string setting = std::string(kKey) + " = " + (on ? "On" : "Off") + "\n";
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    bool ok = true;
    // Whole lines: a long line is never judged piece by piece.
    while (ok && (len = getline(&line, &cap, in.get())) > 0) {
        const char first = line[0];
        // Lines beginning with ';', '#', CR or LF are dropped. Indented comments begin with a
        // space and are kept.
        if (first == ';' || first == '#' || first == '\r' || first == '\n') continue;
        // Every line that begins with the key is replaced by the setting. If php.ini has no such
        // line, none is added.
        if (strncmp(line, kKey, sizeof(kKey) - 1) == 0) {
            ok = slib::WriteAll(out, setting);
        } else {
            ok = slib::WriteAll(out, std::string_view(line, static_cast<size_t>(len)));
        }
    }
    free(line);
    if (!ok) {
        SLIBErrSet(ERR_WRITE_FAILED);
        return false;
    }
    // getline returns -1 at end of file and on a read error alike; ferror tells the two apart.
    if (ferror(in.get())) {
        SLIBErrSet(ERR_READ_FAILED);
        return false;
    }
    // Only after Keep succeeds is the copy left for QAVOSetPHPConf to commit.
    if (!rw.Keep()) {
        SLIBLog(LOG_ERR, "%s(%d): writing SZF_QAVO_PHP_CONF.tmp failed", kSource, __LINE__);
        return false;
    }
    return true;
}

}  // namespace

// Returns the volume that a service link points into: 0 when there is no link, when its target is
// too long, or when the target is on no volume. It returns -1 with ERR_UNICODE when the link
// cannot be read.
extern "C" int QAVOServiceLinkVolumeGet(const char *szLinkPath) {
    if (szLinkPath == nullptr || *szLinkPath == '\0') {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        std::string target;
        switch (ReadLink(szLinkPath, target)) {
            case LinkRead::kMissing:
                return 0;
            case LinkRead::kTooLong:
                SLIBLog(LOG_ERR, "%s(%d)szLinkPath = %s , link value too long", kSource, __LINE__,
                        szLinkPath);
                return 0;
            case LinkRead::kError: {
                // errno is saved before logging so strerror reports readlink's error.
                const int err = errno;
                SLIBLog(LOG_ERR, "%s(%d)szLinkPath = %s ,link value = %s , errno=%s", kSource,
                        __LINE__, szLinkPath, "", strerror(err));
                SLIBErrSet(ERR_UNICODE);
                return -1;
            }
            case LinkRead::kOk:
                break;
        }
        const int volume = QAVOVolIDGetByPath(target.c_str());
        return volume < 0 ? 0 : volume;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// Fills the record from the table. Returns 1 with szTarget and volume set when the link points
// into a volume at a directory, 0 when only the table fields are set, and -1 for a bad id or an
// unreadable link.
extern "C" int QAVOServiceInfoGet(int id, QAVOSERVICE *pService) {
    if (pService == nullptr) return slib::Fail(ERR_BAD_PARAMETERS);
    if (!ValidId(id)) {
        SLIBLog(LOG_ERR, "%s(%d)NO Service found", kSource, __LINE__);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    try {
        FillFromTable(id, *pService);
        const int volume = QAVOServiceLinkVolumeGet(pService->szLink);
        if (volume < 0) {
            SLIBLog(LOG_ERR,
                    "%s(%d)[%X] Failed to get volume : iShareType=%d, linkpath = %s , volume=%d",
                    kSource, __LINE__, SLIBErrGet(), pService->iShareType, pService->szLink,
                    volume);
            return -1;
        }
        // A volume of 0 means no usable link; the record keeps the table fields only.
        if (volume == 0) return 0;
        std::string target;
        // The link is read again and its target must be a directory; a link to a missing folder
        // leaves volume 0 and returns 0.
        if (ReadLink(pService->szLink, target) != LinkRead::kOk ||
            QAVOShareIsDir(target.c_str()) != 1) {
            return 0;
        }
        Copy(pService->szTarget, target);
        pService->volume = volume;
        return 1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOServiceIsEnabled(int id) {
    // The download service is judged by its own download settings, not by a key in qavoinfo.conf.
    if (id == SERVICE_DOWNLOAD) {
        QAVODOWNLOADINFO info;
        if (QAVODownloadInfoGet(&info) != 0) {
            SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to get info of fetchmora", kSource, __LINE__,
                    SLIBErrGet());
            return 0;
        }
        return info.fDLEnabled ? 1 : 0;
    }
    QAVOSERVICE svc;
    if (QAVOServiceInfoGet(id, &svc) < 0 || !svc.fHasKey) return 0;
    char value[5];
    // An absent key and a read failure both count as disabled, like a record without a key.
    if (SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, svc.szKey, value, sizeof(value), 0) <= 0) return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

// *pCount is the array's capacity on entry and the number of ids on return. A null array with
// *pCount 0 only counts. An unknown mode takes no id and returns a count of 0.
extern "C" int QAVOServiceGetAll(int *pIds, int *pCount, int mode) {
    if (pCount == nullptr || (pIds == nullptr && *pCount != 0)) {
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    const int capacity = *pCount;
    int n = 0;
    for (int id = SERVICE_ID_MIN; id <= SERVICE_ID_MAX; ++id) {
        bool take = false;
        if (mode == QAVO_SERVICE_LIST_ALL) {
            take = true;
        } else if (mode == QAVO_SERVICE_LIST_ENABLED) {
            // The photo album also serves the media server's pictures.
            take = QAVOServiceIsEnabled(id) == 1 ||
                   (id == SERVICE_PHOTO && QAVOServiceIsEnabled(SERVICE_VIDEO) == 1);
        }
        // When the array is full, the call fails with bad parameters and *pCount is left as it
        // was.
        if (take && !Store(pIds, capacity, n, id)) {
            SLIBLog(LOG_ERR, "%s(%d): iCount exceeds the size of pID array", kSource, __LINE__);
            return slib::Fail(ERR_BAD_PARAMETERS);
        }
    }
    *pCount = n;
    return 0;
}

// Returns 0 when no share bears the name, whatever the reason the lookup failed. It returns -1
// with ERR_NO_VOLUME_NUMBER when the share's path yields no volume id. The share is freed in both
// cases.
extern "C" int QAVOServiceVolumeGetbyShare(const char *szShare) {
    if (szShare == nullptr || *szShare == '\0') {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        SLIBLog(LOG_ERR, "%s(%d)szShareName = %s", kSource, __LINE__, szShare ? szShare : "(null)");
        return -1;
    }
    PQAVOSHARE share = QAVOShareGetCaseLess(szShare);
    if (share == nullptr) return 0;
    const char *path = share->szPath ? share->szPath : "";
    int volume = QAVOVolIDGetByPath(path);
    if (volume < 0) {
        SLIBErrSet(ERR_NO_VOLUME_NUMBER);
        SLIBLog(LOG_ERR, "%s(%d)[%X]failed to parse volume ID , path : %s", kSource, __LINE__,
                SLIBErrGet(), path);
    }
    QAVOShareFree(share);
    return volume;
}

extern "C" int QAVOServiceVolumeFind(const QAVOSERVICE *pService) {
    if (pService == nullptr) return slib::Fail(ERR_BAD_PARAMETERS);
    int volume;
    char folder[2 * QAVO_SERVICE_TEXT_SIZE];
    switch (pService->iShareType) {
        case SERVICE_SHARE_SHARE:
            volume = QAVOServiceVolumeGetbyShare(pService->szName);
            if (volume < 0) {
                SLIBLog(LOG_ERR,
                        "%s(%d)[%X] Failed to Get Volume by Share path for service: share name = "
                        "%s",
                        kSource, __LINE__, SLIBErrGet(), pService->szName);
            }
            return volume;
        case SERVICE_SHARE_HIDDEN:
        case SERVICE_SHARE_DATABASE:
            // The name is capped at 51 characters. Mysql scans for "/@database/mysql" and spool
            // for "/@spool".
            snprintf(folder, sizeof(folder),
                     pService->iShareType == SERVICE_SHARE_HIDDEN ? "/@%.51s" : "/@database/%.51s",
                     pService->szName);
            volume = QAVOVolAllVolumeScan(folder);
            if (volume < 0) {
                SLIBLog(LOG_ERR,
                        "%s(%d)[%X] Failed to Get Volume by Scan all volumes for service: share "
                        "name = %s",
                        kSource, __LINE__, SLIBErrGet(), pService->szName);
            }
            return volume;
        default:
            SLIBErrSet(ERR_BAD_PARAMETERS);
            SLIBLog(LOG_ERR, "%s(%d)[%X] Bad Share type %d for service: share name = %s", kSource,
                    __LINE__, SLIBErrGet(), pService->iShareType, pService->szName);
            return -1;
    }
}

// A volume that is found, or -1 on an error, is returned as it is. Only when none is found is the
// first writable volume of the list chosen, and 0 is returned when no volume is writable.
extern "C" int QAVOServiceVolumeGetDefault(const QAVOSERVICE *pService) {
    const int found = QAVOServiceVolumeFind(pService);
    if (found != 0) return found;
    PQAVOVOLINFOLIST list = QAVOVolInfoListGet(0);
    int volume = 0;
    for (PQAVOVOLINFOLIST v = list; v != nullptr; v = v->next) {
        if (v->svi_writeable) {
            volume = v->svi_number;
            break;
        }
    }
    QAVOVolInfoListFree(list);
    return volume;
}

extern "C" int QAVOServiceGetByVolume(int *pIds, int *pCount, int volume) {
    if (!BlQAVOVolIDIsValid(volume) || pCount == nullptr || (pIds == nullptr && *pCount != 0)) {
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    // Room for the whole table, which has eight rows.
    int all[kListCapacity];
    int total = kListCapacity;
    if (QAVOServiceGetAll(all, &total, QAVO_SERVICE_LIST_ALL) != 0) return -1;
    const int capacity = *pCount;
    int n = 0;
    for (int i = 0; i < total; ++i) {
        const int id = all[i];
        QAVOSERVICE svc;
        // on stays -1 when the info lookup fails or the share type is unknown, so that service is
        // logged and skipped instead of failing the call.
        int on = -1;
        if (QAVOServiceInfoGet(id, &svc) < 0) {
            SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to get service info : id=%d", kSource, __LINE__,
                    SLIBErrGet(), id);
        } else if (svc.iShareType == SERVICE_SHARE_SHARE) {
            // A share-type service is placed by its share's folder; the others are placed by their
            // link's target.
            on = QAVOServiceVolumeGetbyShare(svc.szName);
        } else if (svc.iShareType == SERVICE_SHARE_HIDDEN ||
                   svc.iShareType == SERVICE_SHARE_DATABASE) {
            on = QAVOServiceLinkVolumeGet(svc.szLink);
        } else {
            SLIBErrSet(ERR_BAD_PARAMETERS);
            SLIBLog(LOG_ERR, "%s(%d)[%X] Bad Share type %d for service: share name = %s", kSource,
                    __LINE__, SLIBErrGet(), svc.iShareType, svc.szName);
        }
        if (on < 0) {
            SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to check if service %d is on volume : id=%d",
                    kSource, __LINE__, SLIBErrGet(), id, id);
            continue;
        }
        if (on != volume) continue;
        // A full array fails the whole call with bad parameters and leaves *pCount as it was.
        if (!Store(pIds, capacity, n, id)) {
            SLIBLog(LOG_ERR, "%s(%d)service count is not enough when count service %d : %d",
                    kSource, __LINE__, id, capacity);
            return slib::Fail(ERR_BAD_PARAMETERS);
        }
    }
    *pCount = n;
    return 0;
}

extern "C" int QAVOServiceIdGetByShare(const char *szName) {
    if (szName == nullptr || *szName == '\0') {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return 0;
    }
    for (int id = SERVICE_ID_MIN; id <= SERVICE_ID_MAX; ++id) {
        const ServiceRow &row = kServices[id - 1];
        // Only share-type services match, letter case aside: "Photo" gives the photo service's id.
        // Download, mysql and spool are never found by name.
        if (row.shareType == SERVICE_SHARE_SHARE && strcasecmp(szName, row.name) == 0) return id;
    }
    return 0;
}

// Turns off a service's enable keys. Photo and video share runmediaservice, and music also clears
// runitunes. Spool has no key and an unknown id changes nothing; both return 0 after logging.
extern "C" int QAVOServiceDisable(int id) {
    bool ok = true;
    switch (id) {
        case SERVICE_WEB:
            ok = DisableKeys({"runweb"});
            break;
        case SERVICE_PHOTO:
            ok = DisableKeys({"runphoto", "runmediaservice"});
            break;
        case SERVICE_NETBACKUP:
            ok = DisableKeys({"runnetbkp"});
            break;
        case SERVICE_DOWNLOAD: {
            // Only the switch: the schedule, rates and ports stay for the
            // next time the service is turned on.
            if (qdownload::SwitchOff() != 0) {
                SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to disable fetchmora", kSource, __LINE__,
                        SLIBErrGet());
                return -1;
            }
            break;
        }
        case SERVICE_VIDEO:
            ok = DisableKeys({"runmediaservice"});
            break;
        case SERVICE_MUSIC:
            ok = DisableKeys({"runitunes", "runmediaservice"});
            break;
        case SERVICE_MYSQL:
            ok = DisableKeys({"runmysql"});
            break;
        case SERVICE_SPOOL:
            SLIBLog(LOG_ERR, "%s(%d)printer has no disable option", kSource, __LINE__);
            break;
        default:
            SLIBLog(LOG_ERR, "%s(%d)Not defined date : id=%d", kSource, __LINE__, id);
            break;
    }
    return ok ? 0 : -1;
}

namespace {

// A service's link changes under the rc lock, as its moves and switches do:
// one made while a move or a switch of the service runs waits for it, or
// fails busy (0x0400) rather than changing the link under it.
constexpr int kRcLockTimeout = 10;

// Runs change while holding the rc lock exclusively. The change's error code is saved across the
// release and set again, so the caller reads it. A failed release returns -1 even when the change
// succeeded.
int UnderRcLock(int (*change)(int, const char *, int), int id, const char *share, int volume) {
    slib::CheckedLock rc(SLIB_LOCK_RC, SLIB_LOCK_EX, kRcLockTimeout);
    if (!rc.Held()) {
        SLIBLog(LOG_ERR, "%s(%d)[%X] the link of service %d is busy", kSource, __LINE__,
                SLIBErrGet(), id);
        return -1;
    }
    const int r = change(id, share, volume);
    const SLIBERRCODE code = SLIBErrGet();
    if (!rc.Release()) return -1;
    SLIBErrSet(code);
    return r;
}

int LinkRemove(int id, const char *, int) {
    QAVOSERVICE svc;
    if (QAVOServiceInfoGet(id, &svc) < 0) {
        SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to get service info : id = %d", kSource, __LINE__,
                SLIBErrGet(), id);
        return -1;
    }
    if (unlink(svc.szLink) != 0) {
        // ENOENT and ENOTDIR become ERR_MISSING_FILE, which QAVOServiceDisableByVolume and
        // QAVOServiceDisableAll treat as a link already removed.
        SLIBErrSet(errno == ENOENT || errno == ENOTDIR ? ERR_MISSING_FILE : ERR_SYSTEM_CALL);
        SLIBLog(LOG_ERR, "%s(%d)[%X] unlink : %s", kSource, __LINE__, SLIBErrGet(), svc.szLink);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int QAVOServiceLinkRemove(int id) {
    return UnderRcLock(LinkRemove, id, nullptr, 0);
}

// Disables every service placed on the volume and removes its link, going on after failures.
// Returns 0 only when every service succeeded, which includes a volume with no services; otherwise
// it returns -1 with the last failure's code.
extern "C" int QAVOServiceDisableByVolume(int volume) {
    if (!BlQAVOVolIDIsValid(volume)) return slib::Fail(ERR_BAD_PARAMETERS);
    int ids[kListCapacity];
    int count = kListCapacity;
    if (QAVOServiceGetByVolume(ids, &count, volume) != 0) {
        SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to search services on volume %d : service count = %d",
                kSource, __LINE__, SLIBErrGet(), volume, count);
        return -1;
    }
    int done = 0;
    SLIBERRCODE failure = 0;
    for (int i = 0; i < count; ++i) {
        bool ok = true;
        if (QAVOServiceDisable(ids[i]) != 0) {
            failure = SLIBErrGet();
            SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to Disable services : ID=%d", kSource, __LINE__,
                    failure, ids[i]);
            ok = false;
        }
        // A link that is not there is as good as removed.
        if (QAVOServiceLinkRemove(ids[i]) != 0 && SLIBErrGet() != ERR_MISSING_FILE) {
            failure = SLIBErrGet();
            SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to remove link : id = %d, maybe link not found",
                    kSource, __LINE__, failure, ids[i]);
            ok = false;
        }
        if (ok) ++done;
    }
    if (done == count) return 0;
    SLIBErrSet(failure);
    return -1;
}

// Stops at the first service that cannot be disabled. A link that cannot be removed is only logged
// and does not change the result.
extern "C" int QAVOServiceDisableAll(void) {
    int ids[kListCapacity];
    int count = kListCapacity;
    if (QAVOServiceGetAll(ids, &count, QAVO_SERVICE_LIST_ALL) != 0) {
        SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to Get all services", kSource, __LINE__, SLIBErrGet());
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (QAVOServiceDisable(ids[i]) != 0) {
            SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to Disable services : ID=%d", kSource, __LINE__,
                    SLIBErrGet(), ids[i]);
            return -1;
        }
        if (QAVOServiceLinkRemove(ids[i]) != 0 && SLIBErrGet() != ERR_MISSING_FILE) {
            SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to remove link : id = %d, maybe link not found",
                    kSource, __LINE__, SLIBErrGet(), ids[i]);
        }
    }
    return 0;
}

namespace {

// "<link>.new.<pid>" beside link whose process is gone: the new link of a
// change killed before it was renamed into place.
void RemoveDeadNewLinks(const char *link) {
    // The prefix is built from the link's base name, so ".../download" gives "download.new.".
    // szLink always contains a "/" because FillFromTable builds it as SZD_SERVICES + "/".
    const std::string prefix = std::string(strrchr(link, '/') + 1) + ".new.";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(SZD_SERVICES), closedir);
    if (!dir) return;
    std::vector<std::string> dead;
    while (struct dirent *e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // Only a suffix of one to nine digits is taken, such as "download.new.1234", so stol
        // cannot overflow.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 only probes whether the process exists. EPERM means it is alive under another
        // user, so only ESRCH marks the name as dead.
        if (kill(pid, 0) != 0 && errno == ESRCH) dead.push_back(name);
    }
    // The names are collected first and removed after the scan, so the directory is not changed
    // while readdir walks it.
    for (const std::string &name : dead) {
        // Only a link is removed, and only as a link (unlinkat never follows).
        struct stat st;
        if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            unlinkat(dirfd(dir.get()), name.c_str(), 0);
    }
}

// Points the service's link at its folder on the volume. The database type gives
// "<prefix>N/@database/<share>" and the hidden type gives "<prefix>N/@<share>". A share-type
// service uses the existing share's own folder, ignoring volume, or "<prefix>N/<share>" when no
// share bears the name.
int LinkSet(int id, const char *szShare, int volume) {
    QAVOSERVICE svc;
    if (QAVOServiceInfoGet(id, &svc) < 0) {
        SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to get service info : id = %d", kSource, __LINE__,
                SLIBErrGet(), id);
        return -1;
    }
    if (!slib::IsDirectory(SZD_SERVICES)) {
        // Whatever stands at the name is no directory: a file or a link.
        unlink(SZD_SERVICES);
        if (mkdir(SZD_SERVICES, 0755) != 0) {
            // A full disk is reported as ERR_NO_SPACE; every other mkdir failure is
            // ERR_MKDIR_FAILED.
            SLIBErrSet(errno == ENOSPC ? ERR_NO_SPACE : ERR_MKDIR_FAILED);
            SLIBLog(LOG_ERR, "%s(%d)Failed to mkdir : %s", kSource, __LINE__, SZD_SERVICES);
            return -1;
        }
    }
    char target[QAVO_SERVICE_TEXT_SIZE];
    int len;
    switch (svc.iShareType) {
        case SERVICE_SHARE_DATABASE:
            len = snprintf(target, sizeof(target), "%s%d/@%s/%s", QAVO_VOLUME_PREFIX, volume,
                           "database", szShare);
            break;
        case SERVICE_SHARE_HIDDEN:
            len = snprintf(target, sizeof(target), "%s%d/@%s", QAVO_VOLUME_PREFIX, volume, szShare);
            break;
        default: {
            // The share's own folder: a renamed share keeps its folder, so
            // "/volumeN/<name>" may be another share's.
            std::string folder;
            const int found = ShareFolder(szShare, folder);
            if (found < 0) {
                SLIBLog(LOG_ERR, "%s(%d)[%X] Failed to find the folder of share=%s", kSource,
                        __LINE__, SLIBErrGet(), szShare);
                return -1;
            }
            len = found == 1 ? snprintf(target, sizeof(target), "%s", folder.c_str())
                             : snprintf(target, sizeof(target), "%s%d/%s", QAVO_VOLUME_PREFIX,
                                        volume, szShare);
            break;
        }
    }
    // A cut target would point at another folder.
    if (len < 0 || len >= static_cast<int>(sizeof(target))) {
        SLIBLog(LOG_ERR, "%s(%d)link target too long for share=%s", kSource, __LINE__, szShare);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    // The new link is made beside the old one under a name of this
    // process's own and renamed over it: the service always has a link. A
    // kill between the two leaves only that name, which the next change of
    // the link removes once its process is gone.
    RemoveDeadNewLinks(svc.szLink);
    // The process id in the name is what lets RemoveDeadNewLinks tell a leftover of a killed
    // change from one that is still running.
    const std::string fresh = std::string(svc.szLink) + ".new." + std::to_string(getpid());
    // Removes any leftover of an earlier change under this same process id, which would make
    // symlink fail with EEXIST.
    unlink(fresh.c_str());
    // rename replaces the old link in one step, and symlink does not require the target to exist.
    if (symlink(target, fresh.c_str()) != 0 || rename(fresh.c_str(), svc.szLink) != 0) {
        const int err = errno;
        // Removes the half-made link, if there is one.
        unlink(fresh.c_str());
        SLIBErrSet(ERR_CREATE_FAILED);
        SLIBLog(LOG_ERR, "%s(%d)Failed to create link of %s for share=%s: %s", kSource, __LINE__,
                svc.szLink, target, strerror(err));
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int QAVOServiceLinkSet(int id, const char *szShare, int volume) {
    // The volume and name are checked before the lock is taken; the id is checked inside LinkSet
    // through QAVOServiceInfoGet.
    if (!BlQAVOVolIDIsValid(volume) || !PlainName(szShare)) return slib::Fail(ERR_BAD_PARAMETERS);
    return UnderRcLock(LinkSet, id, szShare, volume);
}

extern "C" int QAVOServiceNetStatusSet(int op) {
    // Any other op returns 0 without doing anything.
    if (op != QAVO_SERVICE_NET_STOP && op != QAVO_SERVICE_NET_START) return 0;
    const bool stop = op == QAVO_SERVICE_NET_STOP;
    // Only -1 counts as failure; errno and the error code are both logged.
    if ((stop ? ErrNetServiceStop() : ErrNetServiceStart()) != -1) return 0;
    const int err = errno;
    SLIBLog(LOG_ERR,
            stop ? "%s(%d)Failed to stop net  error=%d ,strerr=%s"
                 : "%s(%d)Failed to start net  error=%d ,strerr=%s",
            kSource, __LINE__, static_cast<int>(SLIBErrGet()), strerror(err));
    return -1;
}

extern "C" int QAVOServiceRestartfromVolumeNone(int action) {
    if (action != NETSERV_RESTART) return slib::Fail(ERR_BAD_PARAMETERS);
    // Only the printer daemon is restarted, and only QAVONetService's -1 counts as failure; its
    // result bits are ignored.
    if (QAVONetService(NETSERV_LPD, NETSERV_RESTART) == -1) {
        SLIBLog(LOG_ERR, "%s(%d): QAVONetService return -1", kSource, __LINE__);
        return -1;
    }
    return 0;
}

// The switch in qavoinfo.conf and php.ini go in as one change under the
// qavoinfo lock: a kill between the two files is finished or undone by the
// next taker of the lock, so the switch never reads off while PHP has
// register_globals on, and a change that fails leaves both as they were.
extern "C" int QAVOSetPHPConf(int on) {
    // Both files change only while the qavoinfo lock is held exclusively.
    if (ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, kLockTimeout) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): Failed to lock QAVOINFO", kSource, __LINE__);
        return -1;
    }
    bool ok = true;
    SLIBERRCODE failure = 0;
    try {
        // The php.ini copy is made first, then qavoinfo.conf is copied to its own name and the key
        // is written in that copy. CommitKept then renames both copies over the live files.
        if (!RewritePhpIni(on != 0)) {
            failure = SLIBErrGet();
            ok = false;
        } else if (!slib::KeepCopy(SLIB_QAVOINFO_PATH, kQavoinfoPhpTmp) ||
                   SLIBFileSetKeyValue(kQavoinfoPhpTmp, "phpregisterglobal", on ? "yes" : "no",
                                       SLIB_KEYVALUE_FMT_QUOTED) < 0) {
            failure = SLIBErrGet();
            SLIBLog(LOG_ERR, "%s(%d): Failed to set key value phpregisterglobal", kSource,
                    __LINE__);
            ok = false;
        } else if (!slib::RewriteSet::CommitKept(
                       {{kQavoinfoPhpTmp, SLIB_QAVOINFO_PATH}, {kPhpConfTmp, kPhpConf}})) {
            failure = SLIBErrGet();
            SLIBLog(LOG_ERR, "%s(%d): rename to SZF_QAVO_PHP_CONF failed", kSource, __LINE__);
            ok = false;
        }
    } catch (const std::bad_alloc &) {
        failure = ERR_OUT_OF_MEMORY;
        ok = false;
    }
    // On any failure both copies are discarded, so neither live file changes.
    if (!ok) {
        slib::RewriteSet::Discard(kPhpConfTmp);
        slib::RewriteSet::Discard(kQavoinfoPhpTmp);
    }
    // A failed unlock turns a successful change into -1 with the unlock's code. After a failed
    // change, the change's own code is the one reported.
    if (SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO) != 0 && ok) return -1;
    if (ok) return 0;
    SLIBErrSet(failure);
    return -1;
}

// Returns the first writable volume on which "<prefix>N<path>" is a directory, or 0 when none is.
// The path must begin with "/", otherwise -1 with bad parameters is returned.
extern "C" int QAVOVolAllVolumeScan(const char *path) {
    if (!path || path[0] != '/') {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    PQAVOVOLINFOLIST list = QAVOVolInfoListGet(0);
    if (!list) {
        SLIB_LOG(LOG_ERR, "%s(%d) : no volume exist");
        // No volume at all gives 0, the same as a folder found nowhere.
        return 0;
    }
    int found = 0;
    char folder[kScanPathMax + 1];
    for (PQAVOVOLINFOLIST v = list; v && !found; v = v->next) {
        if (v->svi_writeable == 0) continue;
        const int n =
            snprintf(folder, sizeof(folder), "%s%d%s", QAVO_VOLUME_PREFIX, v->svi_number, path);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(folder)) continue;  // no such folder
        if (QAVOShareIsDir(folder) == 1) found = v->svi_number;
    }
    QAVOVolInfoListFree(list);
    return found;
}
