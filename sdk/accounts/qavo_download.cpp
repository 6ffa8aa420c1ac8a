// Download-manager settings in "/etc/qavoinfo.conf".
#include "qavo_download.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download_switch.h"
#include "service_util.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_rewrite.h"

namespace {

constexpr const char *kSource = "sdk/qavofetchmora";
// Marker path: while it exists and passes slib::IsOwnFile, StoreLocked still writes the settings
// but sends the scheduler no reload signal.
constexpr const char *kDoingDefault = "/tmp/doingdefault.chk";
constexpr const char *kSchedulerPid = "/var/run/scheduler.pid";
constexpr int kLockTimeout = 5;
// Holds any int in decimal: INT_MIN, "-2147483648", needs 12 bytes with its terminator.
constexpr int kValueSize = 16;

constexpr const char *kKeyEnabled = "download_enabled";
constexpr const char *kKeyWhen = "download_when";
constexpr const char *kKeyOrder = "download_order";
constexpr const char *kKeyUlRate = "download_ul_rate";
constexpr const char *kKeyDlRate = "download_dl_rate";
constexpr const char *kKeyStartPort = "download_start_port";
constexpr const char *kKeyEndPort = "download_end_port";
constexpr const char *kKeyPortMap = "download_port_map_enabled";

// Logs only the failing source line under kSource; the error code is left as the failing call set
// it.
void LogError(int line) {
    SLIBLog(LOG_ERR, "%s (%d) There is an error here.", kSource, line);
}

// Reads one key into buf; an absent key leaves it empty. False when the
// read fails.
bool ReadKey(const char *key, char *buf, int size) {
    buf[0] = '\0';
    const int r = SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, key, buf, size, 0);
    // A zero result means the key is absent; the buffer is emptied again, so callers see "" and
    // apply their own defaults.
    if (r == 0) buf[0] = '\0';
    return r >= 0;
}

// A decimal number; an empty or unparsable text is 0, one out of range the
// nearest int.
int ToInt(const char *text) {
    // strtol stops at the first non-digit, so "12ab" gives 12 and "" gives 0; long can be wider
    // than int, hence the clamps.
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool WriteKey(const char *key, const char *value) {
    return SLIBFileSetKeyValue(SLIB_QAVOINFO_PATH, key, value, SLIB_KEYVALUE_FMT_QUOTED) >= 0;
}

// Everything a set writes, in the order it is written.
int WriteAll(const QAVODOWNLOADINFO &info) {
    // The window field may fill its 12 bytes without a terminator.
    const std::string when(info.szDLTime, strnlen(info.szDLTime, sizeof(info.szDLTime)));
    // Each key is a separate write, so when one fails the keys written before it keep their new
    // values and -1 is returned. Any iDLOrder other than 1 is stored as "request", so a 2 reads
    // back as 0.
    if (!WriteKey(kKeyEnabled, info.fDLEnabled ? "yes" : "no") ||
        !WriteKey(kKeyOrder, info.iDLOrder == 1 ? "user" : "request") ||
        !WriteKey(kKeyWhen, when.c_str())) {
        return -1;
    }
    const struct {
        const char *key;
        int value;
    } numbers[] = {{kKeyUlRate, info.iULRate},
                   {kKeyDlRate, info.iDLRate},
                   {kKeyStartPort, info.iStartPort},
                   {kKeyEndPort, info.iEndPort}};
    // The loop stops at the first failing key, so the later numbers and the port-map flag stay
    // unwritten.
    for (const auto &n : numbers) {
        char text[kValueSize];
        snprintf(text, sizeof(text), "%i", n.value);
        if (!WriteKey(n.key, text)) return -1;
    }
    // The port-map flag goes last; 0 only when all eight keys were written.
    return WriteKey(kKeyPortMap, info.fDLPortMapEnabled ? "yes" : "no") ? 0 : -1;
}

// Runs write under the qavoinfo lock and, unless defaults are being
// restored, tells a running scheduler to reload: 0, or -1.
int StoreLocked(bool (*write)(const QAVODOWNLOADINFO *), const QAVODOWNLOADINFO *pInfo) {
    // Exclusive qavoinfo lock around both the write and the signal; when it cannot be had within
    // kLockTimeout the call fails before any key is written.
    if (ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, kLockTimeout) != 0) {
        LogError(__LINE__);
        return -1;
    }
    int ret = 0;
    if (!write(pInfo)) {
        LogError(__LINE__);
        ret = -1;
    } else {
        struct stat st;
        // lstat examines the marker path itself without following a link, and the result must also
        // pass slib::IsOwnFile.
        const bool restoringDefaults = lstat(kDoingDefault, &st) == 0 && slib::IsOwnFile(st);
        // A scheduler that does not run reads the settings when it starts.
        if (!restoringDefaults &&
            qsvc::SignalPidFile(kSchedulerPid, SIGHUP) == qsvc::PidSignal::kFailed) {
            // Only kFailed counts as an error; any other outcome of signalling the pid file is
            // success.
            SLIBErrSet(ERR_SYSTEM_CALL);
            LogError(__LINE__);
            ret = -1;
        }
    }
    // The code is saved before unlocking and restored after, so the caller sees the code of the
    // write or signal rather than whatever unlocking sets.
    const SLIBERRCODE code = SLIBErrGet();
    // An unlock failure matters only when everything else succeeded; then -1 is returned with the
    // unlock's own code left set.
    if (SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO) != 0 && ret == 0) return -1;
    SLIBErrSet(code);
    return ret;
}

}  // namespace

extern "C" int QAVODownloadInfoGet(QAVODOWNLOADINFO *pInfo) {
    if (pInfo == nullptr) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        LogError(__LINE__);
        return -1;
    }
    // Zeroed first, so when a read fails midway the fields filled before it keep their values and
    // the later ones stay 0.
    memset(pInfo, 0, sizeof(*pInfo));
    char value[kValueSize];
    if (!ReadKey(kKeyEnabled, value, sizeof(value))) {
        LogError(__LINE__);
        return -1;
    }
    // Only the exact lowercase "yes" enables; an absent key or "YES" reads as off.
    pInfo->fDLEnabled = strcmp(value, "yes") == 0 ? 1 : 0;
    if (!ReadKey(kKeyWhen, pInfo->szDLTime, sizeof(pInfo->szDLTime))) {
        LogError(__LINE__);
        return -1;
    }
    // An absent or empty window key reads as QAVO_DOWNLOAD_WHEN_NONE.
    if (pInfo->szDLTime[0] == '\0') {
        snprintf(pInfo->szDLTime, sizeof(pInfo->szDLTime), "%s", QAVO_DOWNLOAD_WHEN_NONE);
    }
    if (!ReadKey(kKeyOrder, value, sizeof(value))) {
        LogError(__LINE__);
        return -1;
    }
    // Only "user" maps to 1; "request", an absent key or anything else is 0.
    pInfo->iDLOrder = strcmp(value, "user") == 0 ? 1 : 0;
    const struct {
        const char *key;
        int *field;
    } numbers[] = {{kKeyUlRate, &pInfo->iULRate},
                   {kKeyDlRate, &pInfo->iDLRate},
                   {kKeyStartPort, &pInfo->iStartPort},
                   {kKeyEndPort, &pInfo->iEndPort}};
    // An absent numeric key reads as 0 through ToInt.
    for (const auto &n : numbers) {
        if (!ReadKey(n.key, value, sizeof(value))) {
            LogError(__LINE__);
            return -1;
        }
        *n.field = ToInt(value);
    }
    if (!ReadKey(kKeyPortMap, value, sizeof(value))) {
        LogError(__LINE__);
        return -1;
    }
    pInfo->fDLPortMapEnabled = strcmp(value, "yes") == 0 ? 1 : 0;
    return 0;
}

namespace qdownload {

int SwitchOff() {
    // The lambda captures nothing, so it converts to the function pointer StoreLocked takes; it
    // ignores its argument, hence nullptr. Only the enabled key changes, under the same lock and
    // reload signal as a full set.
    return StoreLocked([](const QAVODOWNLOADINFO *) { return WriteKey(kKeyEnabled, "no"); },
                       nullptr);
}

}  // namespace qdownload

extern "C" int QAVODownloadInfoSet(const QAVODOWNLOADINFO *pInfo) {
    if (pInfo == nullptr) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        LogError(__LINE__);
        return -1;
    }
    // WriteAll's 0 becomes the true that StoreLocked expects from its write callback.
    return StoreLocked([](const QAVODOWNLOADINFO *info) { return WriteAll(*info) == 0; }, pInfo);
}
