// Configuration backup section of the users' disk quotas.
#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cfgbackup.h"
#include "cfgbackup_util.h"
#include "qavo_accfile.h"
#include "qavo_quota.h"
#include "qavo_raid.h"
#include "qavo_userenum.h"
#include "qavo_volfs.h"
#include "qavo_volume.h"
#include "slib_errcode.h"
#include "slib_util.h"

using cfgbkp::BadFd;
using cfgbkp::Event;
using cfgbkp::Failed;
using cfgbkp::ReadStr;
using cfgbkp::Section;
using cfgbkp::Str;

namespace {

// Event codes handed to Failed when the export or the import fails.
constexpr uint32_t kQuotaEx = 0x12100011, kQuotaIm = 0x12100116;
// Device prefixes; a quota device is the prefix plus a number, so kMd with 2 names "/dev/md2".
constexpr const char *kHda = "/dev/hda";
constexpr const char *kMd = "/dev/md";

// Writes one entry as prefix string, device number, then the hard limit in MB truncated to a long.
// The import reads these three fields in the same order. A failed quota lookup returns false
// before anything is written, but a later write failure can leave a partial entry.
bool WriteEntry(int fd, const char *user, const char *prefix, long number) {
    const std::string device = prefix + std::to_string(number);
    QAVOUSERQUOTA q{};
    if (QAVOQuotaGet(user, device.c_str(), &q) != 0) {
        BKP_LOG("fail to get user quota,user=[%s]", user);
        return false;
    }
    if (QAVOSysbkpIWriteString(fd, prefix) != 0) {
        BKP_LOG("fail to write quota device [%s]", prefix);
        return false;
    }
    if (QAVOSysbkpIWriteLong(fd, number) != 0) {
        BKP_LOG("fail to write quota device [%ld]", number);
        return false;
    }
    if (QAVOSysbkpIWriteLong(fd, static_cast<long>(q.fHardLimitMB)) != 0) {
        BKP_LOG("fail to write quota size=%f", static_cast<double>(q.fHardLimitMB));
        return false;
    }
    return true;
}

}  // namespace

extern "C" int QAVOSysbkpIWriteUserQuota(const char *user, int fd, int raid, uint32_t mask,
                                         int count) {
    // Rejected before anything reaches fd.
    if (user == nullptr || fd < 0) return -1;
    if (QAVOSysbkpIWriteString(fd, user) != 0) return -1;
    // Without RAID, each user has exactly one entry, for "/dev/hda3". The import's default of one
    // device per user matches this.
    if (!raid) return WriteEntry(fd, user, kHda, 3) ? 0 : -1;
    // Fewer entries than the count would leave the backup unreadable.
    const int max = QAVORaidVolMaxNumGet();
    if (max <= 0) {
        SLIBLog(LOG_ERR, "(%s)%s(%d):Failed to get Max volume number", cfgbkp::kSource, __func__,
                __LINE__);
        return -1;
    }
    int written = 0;
    // Bit i of mask selects "/dev/md(i+2)". Example: mask 0b101 with count 2 writes md2, then md4.
    for (int i = 0; i < max && written < count; ++i) {
        if (!(mask & (1u << i))) continue;
        if (!WriteEntry(fd, user, kMd, i + 2)) return -1;
        ++written;
    }
    return 0;
}

// Writes the user count, the RAID flag, the device count (RAID only), then one record per local
// user. When quotas are unsupported, it returns 0 without opening a section.
extern "C" int QAVOSysbkpUserQuotaExport(int fd) {
    if (fd < 0) return BKP_LOG("parameter error"), -1;
    if (!BlQAVOQuotaIsSupported()) return 0;
    PSLIBSZLIST list = PslSLIBSzListAlloc(1024);
    if (list == nullptr) return Failed(kQuotaEx);
    const int n = SDKIUserListGet(QAVO_USER_ENUM_LOCAL, &list);
    // The enumeration receives &list, so ownership is taken from whatever pointer it leaves
    // behind.
    slib::SzListPtr hold(list);
    if (n < 0) return BKP_LOG("fail to enumerate all users"), Failed(kQuotaEx);
    const int raid = BlQAVORaidIsSupported() ? 1 : 0;
    // The section wraps the header and every record; Finish at the end closes it.
    Section sec(fd, QAVOSYSBKP_ID_USER_QUOTA);
    if (!sec.Ok()) return Failed(kQuotaEx);
    if (QAVOSysbkpIWriteLong(fd, list->nItem) != 0) return Failed(kQuotaEx);
    if (QAVOSysbkpIWriteLong(fd, raid) != 0)
        return BKP_LOG("fail to write blSupportRaid=[%d]", raid), Failed(kQuotaEx);
    uint32_t mask = 0;
    int count = 0;
    if (raid) {
        int first = 0;
        if (QAVORaidDevEnum(&mask, &first, &count) != 0) {
            // Only "no device" is tolerated. The export then proceeds with count 0, so each
            // RAID-mode record carries just the user name.
            if (QAVORaidVolErrGet() != QAVO_RAID_ERR_NODEV) {
                SLIBLog(LOG_ERR, "(%s)%s(%d)(%d):Failed to Enum Raid volume", cfgbkp::kSource,
                        __func__, __LINE__, QAVORaidVolErrGet());
                return Failed(kQuotaEx);
            }
            SLIBLog(LOG_ERR, "(%s)%s(%d)(%d):No Raid volume need to be backup", cfgbkp::kSource,
                    __func__, __LINE__, QAVORaidVolErrGet());
            mask = 0;
            count = 0;
        }
        if (QAVOSysbkpIWriteLong(fd, count) != 0)
            return BKP_LOG("fail to write iRaidDevNum=%d", count), Failed(kQuotaEx);
    }
    for (int i = 0; i < list->nItem; ++i) {
        if (QAVOSysbkpIWriteUserQuota(list->pszItem[i], fd, raid, mask, count) != 0) {
            BKP_LOG("fail to write user data quota");
            return Failed(kQuotaEx);
        }
    }
    // Success depends on the section closing as well as on every record being written.
    return sec.Finish() ? 0 : Failed(kQuotaEx);
}

extern "C" int QAVOSysbkpUserQuotaImport(int fd, int, int overwrite) {
    if (fd < 0) return BKP_LOG("parameter error"), -1;
    // devices starts at 1 because non-RAID files carry no device count, only the single hda entry
    // per user.
    long users = 0, raid = 0, devices = 1;
    // Negative counts are rejected here, so both loops run a bounded, non-negative number of
    // times.
    if (QAVOSysbkpIReadLong(fd, &users) != 0 || QAVOSysbkpIReadLong(fd, &raid) != 0 ||
        (raid != 0 && QAVOSysbkpIReadLong(fd, &devices) != 0) || users < 0 || devices < 0)
        return BKP_LOG("fail to read quota header"), Failed(kQuotaIm);
    const bool supported = BlQAVOQuotaIsSupported() != 0;
    for (long u = 0; u < users; ++u) {
        Str name;
        if (!ReadStr(fd, name)) return BKP_LOG("fail to read user name"), Failed(kQuotaIm);
        const bool exists = PpwSLIBGetLocalPwNam(name.get()) != nullptr;
        if (!exists) SLIBLog(LOG_ERR, "%s(%d)user=%s not exist", __func__, __LINE__, name.get());
        // Quotas are applied to a user only if overwrite is set or IsCreatedUser reports true for
        // the name.
        const bool wanted = overwrite || cfgbkp::IsCreatedUser(name.get());
        // Every entry is read even when it will be skipped, so the stream stays aligned for the
        // next user's name.
        for (long d = 0; d < devices; ++d) {
            Str prefix;
            long number = 0, limit = 0;
            if (!ReadStr(fd, prefix) || QAVOSysbkpIReadLong(fd, &number) != 0 ||
                QAVOSysbkpIReadLong(fd, &limit) != 0)
                return BKP_LOG("fail to read quota entry"), Failed(kQuotaIm);
            // Only the volume devices the export writes: a file must not aim
            // a quota at another device.
            const bool md = strcmp(prefix.get(), kMd) == 0;
            if ((!md && strcmp(prefix.get(), kHda) != 0) || number < 0 || limit < 0)
                return BKP_LOG("bad quota device [%s]", prefix.get()), Failed(kQuotaIm);
            // The volume index comes from the file's RAID flag: "/dev/md2" in RAID mode gives
            // volume 1, and "/dev/hda3" otherwise also gives volume 1.
            const long volume = raid ? number - 1 : number - 2;
            QAVOVOLINFO vi{};
            // The volume must be in range, mounted and writeable; otherwise the entry is consumed
            // but not applied.
            const bool usable = volume >= QAVO_VOLUME_MIN && volume <= QAVO_VOLUME_MAX &&
                                QAVOVolInfoGet(static_cast<int>(volume), &vi) == 0 &&
                                vi.svi_mounted && vi.svi_writeable;
            if (!supported || !exists || !usable || !wanted) continue;
            const std::string device = prefix.get() + std::to_string(number);
            // The stored whole-MB limit is converted back to the float form that QAVOQuotaSet
            // takes.
            const float mb = static_cast<float>(limit);
            QAVOQuotaSet(name.get(), device.c_str(), &mb);
        }
    }
    // Skipped users and entries do not fail the import; only read or format errors do.
    return 0;
}
