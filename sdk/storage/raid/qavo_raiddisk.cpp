// Internal disks under the md arrays: slot count, devices, sizes, model,
// the status calculation, and the partition layout read with the
// appliance's sfdisk.
#include "qavo_raiddisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qavo_raid.h"
#include "qavo_sata.h"
#include "qavo_usbvol.h"
#include "raiddisk_util.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"
#include "slib_run.h"
#include "slib_util.h"

namespace {

// The disk layer's last error code, set by DiskFail and QAVORaidDiskErrSet and read by
// QAVORaidDiskErrGet. No success path in this file clears it, so it describes the last failure,
// not the last call.
int g_diskErr = 0;

// A device path the shell may take as it is: "/dev/" and [a-z0-9] only.
bool SafeDevice(const char *dev) {
    // The path must start with "/dev/" and have at least one character after it: "/dev/sda"
    // passes, while "/dev/" alone, "/dev/sd-a" and "/dev/../sda" fail. The whole path, prefix
    // included, must also stay under 64 bytes.
    if (!dev || strncmp(dev, "/dev/", 5) != 0 || dev[5] == '\0') return false;
    for (const char *p = dev + 5; *p; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))) return false;
    return strlen(dev) < 64;
}

// True when the key/value table lists the kernel disk name, or exists and
// cannot be read. The SDK error code stays as it was.
bool TableNames(const char *table, const char *name) {
    // SLIBFileGetKeyValue may change the SDK error code while probing, so the code is saved here
    // and restored before returning.
    const SLIBERRCODE saved = SLIBErrGet();
    // Only the result is used here. A positive result counts as named. A negative one, a read
    // failure, also counts as named unless the table turns out not to exist.
    const int r = SLIBFileGetKeyValue(table, name, nullptr, 0, 0);
    bool named = r != 0;
    if (r < 0) {
        struct stat st;
        // A table that does not exist names no disk. Any other stat failure leaves the read
        // failure counted as named, so doubt goes against the disk being internal.
        if (stat(table, &st) != 0 && errno == ENOENT) named = false;
    }
    SLIBErrSet(saved);
    return named;
}

}  // namespace

namespace raiddisk {

// Strips "/dev/" from the slot's device path to get the kernel name, so "/dev/sdb" gives "sdb".
// The disk must be a valid slot index because kDisks is indexed directly.
int InternalBus(int disk) {
    return InternalBusOf(kDisks[disk] + strlen("/dev/"));
}

// Returns 1 for a disk under no USB root hub, 0 for one below a root hub, and -1 when the sysfs
// link cannot be resolved.
int InternalBusOf(const char *name) {
    // The sysfs link leads to the disk's device on its bus; a USB disk's lies
    // below a root hub, "usbN".
    const std::string link = std::string("/sys/block/") + name + "/device";
    // realpath resolves every link in the chain so the full bus path can be searched. Its result
    // is heap memory, freed before returning.
    char *real = realpath(link.c_str(), nullptr);
    if (!real) {
        SLIBLog(LOG_ERR, "%s(%d): the bus of /dev/%s cannot be read (%s)", __func__, __LINE__, name,
                strerror(errno));
        return -1;
    }
    int internal = 1;
    // Every "/usb" occurrence is tried, and the scan stops at the first root hub found. In
    // ".../usb2/2-1/..." the match "/usb2" followed by '/' sets internal to 0.
    for (const char *p = strstr(real, "/usb"); p && internal; p = strstr(p + 1, "/usb")) {
        const char *q = p + 4;
        // A "/usb" not followed by a digit, such as "/usbmisc", is no root hub, and the scan moves
        // on.
        if (*q < '0' || *q > '9') continue;
        while (*q >= '0' && *q <= '9')
            ++q;
        // Only a digit run that ends the path component counts. "/usb2x" is passed over, while
        // "/usb2/" or a trailing "/usb2" marks the disk as USB.
        if (*q == '/' || *q == '\0') internal = 0;
    }
    free(real);
    return internal;
}

// Records err and returns 1, so a caller can set the code and report failure in one return
// statement.
int DiskFail(int err) {
    g_diskErr = err;
    return 1;
}

// func is the caller's name, used in the log. QAVORaidDiskMaxNumGet already limits its count to
// 1..QAVO_RAID_DISK_MAX, so anything else arrives here as 0.
int SlotCount(const char *func) {
    const int n = QAVORaidDiskMaxNumGet();
    if (n > 0) return n;
    SLIBLog(LOG_ERR, "%s(%d): the number of disk slots cannot be read: nothing is done", func,
            __LINE__);
    return 0;
}

// True only when disk is a slot of this model whose device sits on an internal bus and is named in
// none of the external-disk tables. Each refusal is logged under func.
bool InternalSlot(int disk, const char *func) {
    const int slots = SlotCount(func);
    if (slots == 0) return false;
    // Both the fixed limit and the model's own slot count bound the index. The log shows the slot
    // 1-based, so index 4 on a 4-slot model reads "disk 5".
    if (!BlQAVORaidDiskIsValid(disk) || disk >= slots) {
        SLIBLog(LOG_ERR, "%s(%d): disk %d is no disk slot of this model, maxdisks=%d", func,
                __LINE__, disk + 1, slots);
        return false;
    }
    // An external disk may take the name of a slot that holds no disk. The
    // kernel tells of a USB disk at once; the hot-plug side's tables only
    // once its arrival holds the map lock.
    const int bus = InternalBus(disk);
    // Both 0 (USB) and -1 (bus unreadable) refuse the slot. Only a definite internal bus goes on
    // to the table checks.
    if (bus != 1) {
        SLIBLog(LOG_ERR, "%s(%d): %s is %s", func, __LINE__, kDisks[disk],
                bus == 0 ? "a USB disk" : "no disk known to be internal");
        return false;
    }
    const char *name = kDisks[disk] + strlen("/dev/");
    // A table that exists but cannot be read counts against the disk, the same as a table naming
    // it.
    for (const char *table : {SZF_USBTAB, SZF_USBGUIDTAB, SZF_SATATAB}) {
        if (TableNames(table, name)) {
            SLIBLog(LOG_ERR, "%s(%d): %s is an external disk (%s)", func, __LINE__, kDisks[disk],
                    table);
            return false;
        }
    }
    return true;
}

}  // namespace raiddisk

using namespace raiddisk;

extern "C" int QAVORaidDiskErrGet(void) {
    return g_diskErr;
}

extern "C" void QAVORaidDiskErrSet(int err) {
    g_diskErr = err;
}

// The range 0..QAVO_RAID_DISK_MAX-1 does not depend on the model's slot count; InternalSlot adds
// that check.
extern "C" int BlQAVORaidDiskIsValid(int disk) {
    return disk >= 0 && disk < QAVO_RAID_DISK_MAX;
}

extern "C" int BlQAVORaidPartIsValid(int p) {
    return p >= 0 && p < QAVO_RAID_PART_MAX;
}

// Returns the value only when it parses to 1..QAVO_RAID_DISK_MAX. A failed run, an empty or
// over-long first line, or a value out of range all give 0.
extern "C" int QAVORaidDiskMaxNumGet(void) {
    const char *argv[] = {"/bin/get_key_value", "/etc.defaults/qavoinfo.conf", "maxdisks", nullptr};
    // cmd is only the text for the log messages; the command itself runs from argv.
    const std::string cmd = "/bin/get_key_value /etc.defaults/qavoinfo.conf maxdisks";
    const slib::CommandOutput r = slib::RunCommand(argv);
    if (!r.Ok()) {
        SLIBLog(LOG_ERR, "%s(%d) Failed to popen cmd = '%s', errno=%s/%d.", __func__, __LINE__,
                cmd.c_str(), strerror(errno), r.status);
        return 0;
    }
    // Only the first line of the output is used, and substr drops its newline.
    const std::string line = r.text.substr(0, r.text.find('\n'));
    if (line.empty() || line.size() > 63) {
        SLIBLog(LOG_ERR, "%s(%d) Failed to fgets cmd = '%s', errno=%s/%d.", __func__, __LINE__,
                cmd.c_str(), strerror(errno), errno);
        return 0;
    }
    // strtol stops at the first non-digit, so "4 disks" reads as 4, and text with no leading
    // number gives 0.
    long n = strtol(line.c_str(), nullptr, 10);
    return n > 0 && n <= QAVO_RAID_DISK_MAX ? static_cast<int>(n) : 0;
}

// With 4 slots the mask is (1<<4)-1 = 0xF. An unreadable count gives (1<<0)-1 = 0.
extern "C" uint32_t QAVORaidDiskAllMaskGet(void) {
    const int n = SlotCount(__func__);
    return (1u << n) - 1;
}

// These three getters check the index against the fixed limits only, not against the model's slot
// count or whether a disk is present.
extern "C" const char *QAVORaidDiskDevGet(int disk) {
    return BlQAVORaidDiskIsValid(disk) ? kDisks[disk] : nullptr;
}

extern "C" const char *QAVORaidDiskSysfsGet(int disk) {
    return BlQAVORaidDiskIsValid(disk) ? kSysfs[disk] : nullptr;
}

extern "C" const char *QAVORaidPartDevGet(int disk, int p) {
    return BlQAVORaidDiskIsValid(disk) && BlQAVORaidPartIsValid(p) ? kParts[disk][p] : nullptr;
}

// p of -1 selects the whole disk; 0..QAVO_RAID_PART_MAX-1 selects a partition.
extern "C" int QAVORaidDiskSizeGet(int disk, int p, uint32_t *sectors) {
    if (!BlQAVORaidDiskIsValid(disk) || p < -1 || p >= QAVO_RAID_PART_MAX || !sectors)
        return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    const char *dev = p == -1 ? kDisks[disk] : kParts[disk][p];
    int fd = open(dev, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SLIBLog(LOG_ERR, "%s(%d)Failed to open device = %s , errno = %d , strerrno = %s", __func__,
                __LINE__, dev, errno, strerror(errno));
        return 1;
    }
    // The size in bytes as 64 bits: a sector count that does not fit the
    // 32-bit result is refused rather than cut.
    uint64_t bytes = 0;
    int r = ioctl(fd, BLKGETSIZE64, &bytes);
    // errno is kept before close, which could replace it, so the log reports the ioctl's own
    // error.
    int err = errno;
    close(fd);
    if (r != 0) {
        SLIBLog(LOG_ERR, "%s(%d)Failed to get size of device : %s , errno = %d , strerrno = %s",
                __func__, __LINE__, dev, err, strerror(err));
        return 1;
    }
    // Sectors are bytes/512. A disk of 4,000,787,030,016 bytes is 7,814,037,168 sectors, above
    // UINT32_MAX (4,294,967,295), so it is refused with error 6.
    if (bytes / 512 > UINT32_MAX) {
        SLIBLog(LOG_ERR, "%s(%d)Size of device %s does not fit 32 bits: %llu sectors", __func__,
                __LINE__, dev, static_cast<unsigned long long>(bytes / 512));
        return DiskFail(QAVO_RAID_DISK_ERR_SIZE);
    }
    *sectors = static_cast<uint32_t>(bytes / 512);
    return 0;
}

// Removes the system area and rounds the rest down to whole cylinders of 16065 sectors. For
// example, 40000 sectors beyond the system area give 40000/16065 = 2 cylinders, or 32130 sectors.
// A disk no larger than the system area gives 0.
extern "C" uint32_t QAVORaidDataSizeOf(uint32_t s) {
    if (s <= QAVO_RAID_SYSVOL_SECTORS) return 0;
    return (s - QAVO_RAID_SYSVOL_SECTORS) / QAVO_RAID_CYLINDER * QAVO_RAID_CYLINDER;
}

extern "C" uint32_t QAVORaidUsableSizeOf(uint32_t x) {
    // Rounds down to a multiple of 128 sectors, then takes one 128-sector block off. 32130 rounds
    // to 32128 and yields 32000; anything below 256 yields 0.
    uint32_t cut = x & ~127u;
    return cut > 128 ? cut - 128 : 0;
}

// The whole disk's size is cut first to whole cylinders after the system area, then to the usable
// md size. A disk too small for either step fails with error 6.
extern "C" int QAVORaidDiskDataSizeGet(int disk, uint32_t *sectors) {
    if (!sectors) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    uint32_t s = 0;
    if (QAVORaidDiskSizeGet(disk, -1, &s) != 0) return 1;
    uint32_t usable = QAVORaidUsableSizeOf(QAVORaidDataSizeOf(s));
    if (usable == 0) return DiskFail(QAVO_RAID_DISK_ERR_SIZE);  // no room after the system area
    *sectors = usable;
    return 0;
}

// Unlike QAVORaidDiskDataSizeGet, the partition's own size is used without the system area or
// cylinder rounding, and a result of 0 still returns success.
extern "C" int QAVORaidPartUsableSizeGet(int disk, int p, uint32_t *sectors) {
    if (!sectors || !BlQAVORaidPartIsValid(p)) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    uint32_t s = 0;
    if (QAVORaidDiskSizeGet(disk, p, &s) != 0) return 1;
    *sectors = QAVORaidUsableSizeOf(s);
    return 0;
}

// Bits of mask beyond the model's slot count are ignored. A mask with none of its bits in range
// fails with PARAM once the loop finds no disk.
extern "C" int QAVORaidDiskMinSizeGet(uint32_t mask, uint32_t *sectors) {
    if (mask < 1 || !sectors) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    const int max = SlotCount(__func__);
    if (max == 0) return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    uint32_t smallest = UINT32_MAX;
    bool any = false;
    for (int d = 0; d < max; ++d) {
        if (!(mask & (1u << d))) continue;
        uint32_t s = 0;
        // One unreadable disk fails the whole call, even when the other masked disks could be
        // read.
        if (QAVORaidDiskSizeGet(d, -1, &s) != 0) {
            SLIBLog(LOG_ERR, "%s(%d)[%d]Failed to get disk %d 's size %lu", __func__, __LINE__,
                    d + 1, d + 1, static_cast<unsigned long>(s));
            return 1;
        }
        any = true;
        if (s < smallest) smallest = s;
    }
    if (!any) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    // The smallest disk decides. If it is no larger than the system area, no data partition fits,
    // so the call fails with error 6 rather than returning 0.
    if (smallest <= QAVO_RAID_SYSVOL_SECTORS) return DiskFail(QAVO_RAID_DISK_ERR_SIZE);
    *sectors = QAVORaidDataSizeOf(smallest);
    return 0;
}

extern "C" int QAVORaidDiskModelGet(const char *device, char *buf, int size) {
    if (!device || !buf || size < 1) {
        SLIBLog(LOG_ERR, "%s (%d) Bad parameters.", __func__, __LINE__);
        g_diskErr = QAVO_RAID_DISK_ERR_PARAM;
        return -1;
    }
    int fd = open(device, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SLIBLog(LOG_ERR, "%s(%d) Failed to open %s. %d (%s)", __func__, __LINE__, device, errno,
                strerror(errno));
        g_diskErr = QAVO_RAID_DISK_ERR_MODEL;
        return -1;
    }
    // The first four bytes are the request, and the 512 bytes after them receive the reply.
    unsigned char cmd[4 + 512] = {0xEC, 0, 0, 1};
    int r = ioctl(fd, HDIO_DRIVE_CMD, cmd);
    close(fd);
    if (r == 0) {
        // The model is identify words 27..46, 40 bytes that begin 4 + 54 bytes into the buffer.
        const unsigned char *w = cmd + 4 + 27 * 2;  // words 27..46
        int i = 0;
        // Leading words of two blanks are skipped.
        while (i < 20 && w[2 * i + 1] == ' ' && w[2 * i] == ' ')
            ++i;
        std::string model;
        // A model that starts in the second half of a word has a blank in its first output
        // position, so only the word's other byte is kept.
        if (i < 20 && w[2 * i + 1] == ' ') {  // the high byte (stored second) is a blank
            if (w[2 * i]) model += static_cast<char>(w[2 * i]);
            ++i;
        }
        // Each word gives its second-stored byte first, then its first-stored byte. A word of two
        // zero bytes ends the text, at most 20 words (40 characters) are read, and trailing blanks
        // stay in the result.
        for (; i < 20; ++i) {
            unsigned char hi = w[2 * i + 1], lo = w[2 * i];
            if (!hi && !lo) break;
            model += static_cast<char>(hi);
            model += static_cast<char>(lo);
        }
        // snprintf cuts the model to size-1 characters and always terminates buf.
        snprintf(buf, static_cast<size_t>(size), "%s", model.c_str());
        return 0;
    }
    // When the drive command fails, the model is read from sysfs under the device's last path
    // component: "/dev/sdb" gives "/sys/block/sdb/device/model".
    const char *base = strrchr(device, '/');
    base = base ? base + 1 : device;
    char path[256];
    if (snprintf(path, sizeof path, "/sys/block/%s/device/model", base) >= (int)sizeof path) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to open %s", __func__, __LINE__, device);
        return -1;
    }
    slib::FilePtr fp(fopen(path, "r"));
    if (!fp) {
        SLIBLog(LOG_ERR, "%s (%d) Failed to open %s", __func__, __LINE__, path);
        return -1;
    }
    // fgets keeps a trailing newline when the file has one and buf has room for it.
    if (!fgets(buf, size, fp.get())) {
        SLIBLog(LOG_ERR, "%s (%d) Failed get disk model", __func__, __LINE__);
        return -1;
    }
    return 0;
}

// data 2 wins over every sys value. Otherwise sys 2 with data 1 gives SYSDAMAGED (5) and sys 0
// with data 1 gives SYSONLY (3). A pair matching no branch, such as sys 3, fails with error 7 and
// leaves *status unchanged.
extern "C" int QAVORaidDiskStatusCalc(int sys, int data, int *status) {
    if (!status) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    int s = -1;
    if (data == 2)
        s = QAVO_RAID_DISK_FAILING;
    else if (sys == 0 && data == 0)
        s = QAVO_RAID_DISK_NORMAL;
    else if (sys == 0 && data == 1)
        s = QAVO_RAID_DISK_SYSONLY;
    else if (sys == 1 && data == 1)
        s = QAVO_RAID_DISK_FREE;
    else if (sys == 2 && data == 1)
        s = QAVO_RAID_DISK_SYSDAMAGED;
    else if ((sys == 1 || sys == 2) && data == 0)
        s = QAVO_RAID_DISK_NOSYS;
    if (s < 0) return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
    *status = s;
    return 0;
}

// md 0 and md 1 look at partition index 0 and 1 of each slot; every other md looks at index 2. The
// result is the slot plus one, so a match on the second disk returns 2.
extern "C" int QAVORaidDiskIdGetByDevNum(int md, int maj, int min) {
    if (md > QAVO_RAID_MD_MAX || maj < 1 || min < 1) {
        SLIBLog(LOG_ERR, "%s(%d)Bad parameter", __func__, __LINE__);
        return -1;
    }
    int p = md == 0 ? 0 : md == 1 ? 1 : 2;
    for (int d = 0; d < QAVO_RAID_DISK_MAX; ++d) {
        struct stat st;
        // A partition node that cannot be stat'ed is logged and skipped, so the remaining slots
        // are still checked.
        if (stat(kParts[d][p], &st) != 0) {
            SLIBLog(LOG_ERR, "%s(%d)failed to stat %s, errno=%s", __func__, __LINE__, kParts[d][p],
                    strerror(errno));
            continue;
        }
        if (static_cast<int>(major(st.st_rdev)) == maj &&
            static_cast<int>(minor(st.st_rdev)) == min)
            return d + 1;
    }
    return -1;
}

// Only a missing entry (ENOENT or ENOTDIR) counts as absent. Any other stat failure, such as a
// permission error, fails with error 7 and leaves *status unset.
extern "C" int QAVORaidDiskExistCheck(const char *path, int *status) {
    if (!path || !status) return DiskFail(QAVO_RAID_DISK_ERR_PARAM);
    struct stat st;
    if (stat(path, &st) == 0) {
        *status = 1;
        return 0;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        *status = 0;
        return 0;
    }
    return DiskFail(QAVO_RAID_DISK_ERR_STATUS);
}

extern "C" uint32_t QAVORaidPartInfoGet(int partNo, const char *device, uint32_t *start,
                                        uint32_t *type) {
    // Every failure returns UINT32_MAX, which callers tell apart from 0, the size listed for an
    // unused entry.
    if (partNo <= 0 || partNo > 9 || !device) return UINT32_MAX;
    // Both "sda" and "/dev/sda" are accepted and become "/dev/sda", which must pass SafeDevice
    // before it reaches the tool's arguments.
    const char *name = strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
    std::string full = std::string("/dev/") + name;
    if (!SafeDevice(full.c_str())) return UINT32_MAX;
    // A listing that failed (or was cut) tells nothing about the partition:
    // all ones, never the empty entry the tool lists for an unused one.
    const std::string part = "-N" + std::to_string(partNo);
    const char *argv[] = {kSfdisk, "-l", "-uS", part.c_str(), full.c_str(), nullptr};
    const slib::CommandOutput r = slib::RunCommand(argv);
    if (!r.Ok()) {
        SLIBLog(LOG_ERR, "%s(%d) %s -l -uS %s %s failed, status=%d", __func__, __LINE__, kSfdisk,
                part.c_str(), full.c_str(), r.status);
        return UINT32_MAX;
    }
    // Its first line, at most 63 characters of it.
    char line[64] = "";
    const size_t nl = r.text.find('\n');
    // At most 63 bytes of the first line are copied, its newline included when it fits. line stays
    // terminated because it started zeroed.
    r.text.copy(line, std::min(nl == std::string::npos ? r.text.size() : nl + 1, sizeof line - 1));
    // "device start end size type name": fields two, four and five.
    char *fields[5];
    char *p = line;
    // Fields are runs of non-blanks split at spaces or tabs. A line with fewer than five fields is
    // refused.
    for (int i = 0; i < 5; ++i) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p || *p == '\n') return UINT32_MAX;
        fields[i] = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            ++p;
        // The type field must be followed by a blank, as when a name follows it. A line cut inside
        // the type, or ending right after it, is refused.
        if (i == 4 && *p != ' ' && *p != '\t') return UINT32_MAX;
        if (*p) *p++ = '\0';
    }
    // number rejects empty text, trailing characters, overflow, values above 32 bits and a leading
    // '-', which strtoul would otherwise turn into a large value.
    auto number = [](const char *s, int base, uint32_t *v) {
        char *end;
        errno = 0;
        unsigned long x = strtoul(s, &end, base);
        if (*end || end == s || errno || x > UINT32_MAX || *s == '-') return false;
        *v = static_cast<uint32_t>(x);
        return true;
    };
    uint32_t st = 0, size = 0, ty = 0;
    // Start and size are decimal, the type hexadecimal. Fields "63", "1574307" and "fd" give start
    // 63, size 1574307 and type 0xfd.
    if (!number(fields[1], 10, &st) || !number(fields[3], 10, &size) || !number(fields[4], 16, &ty))
        return UINT32_MAX;
    if (start) *start = st;
    if (type) *type = ty;
    return size;
}

// Folds the unreadable case (-1) into 0, so callers of this form cannot tell an unreadable listing
// from a wrong layout.
extern "C" int BlQAVORaidDiskCheckPartitions(const char *device) {
    return LayoutCheck(device) == 1 ? 1 : 0;
}

// Returns 1 when partitions 1..3 all match, 0 at the first missing or mismatched partition, and -1
// when a listing cannot be read. Partitions are checked in order, and the first problem ends the
// check.
int raiddisk::LayoutCheck(const char *device) {
    // Its messages are the layout check's.
    constexpr const char *kFunc = "BlQAVORaidDiskCheckPartitions";
    if (!device) return 0;
    // Partition 2 starts where partition 1 ends: 63 + 1574307 = 1574370. Partition 3 is checked
    // only for presence and type, so its start and size may vary.
    struct Want {
        bool judgeExtent;
        uint32_t start, size;
    } want[3] = {{true, QAVO_RAID_PART1_START, QAVO_RAID_PART1_SIZE},
                 {true, QAVO_RAID_PART2_START, QAVO_RAID_PART2_SIZE},
                 {false, 0, 0}};
    for (int k = 1; k <= 3; ++k) {
        uint32_t start = 0, type = 0;
        uint32_t size = QAVORaidPartInfoGet(k, device, &start, &type);
        if (size == UINT32_MAX) {
            SLIBLog(LOG_ERR, "%s:%d(%s) %s: partition [%d] cannot be read\n", __FILE__, __LINE__,
                    kFunc, device, k);
            return -1;
        }
        if (size == 0) {
            SLIBLog(LOG_ERR, "%s:%d(%s) %s: dont contain partition [%d]\n", __FILE__, __LINE__,
                    kFunc, device, k);
            return 0;
        }
        if (type != QAVO_RAID_PART_TYPE) {
            SLIBLog(LOG_ERR, "%s:%d(%s) %s%d: ulFsType=[0x%lX] not match [0x%X]\n", __FILE__,
                    __LINE__, kFunc, device, k, static_cast<unsigned long>(type),
                    QAVO_RAID_PART_TYPE);
            return 0;
        }
        // Only partitions with a fixed extent, 1 and 2, go on to the start and size checks.
        if (!want[k - 1].judgeExtent) continue;
        if (start != want[k - 1].start) {
            SLIBLog(LOG_ERR, "%s:%d(%s) %s%d: ulStartOffset=[%lu] not match [%u]\n", __FILE__,
                    __LINE__, kFunc, device, k, static_cast<unsigned long>(start),
                    want[k - 1].start);
            return 0;
        }
        if (size != want[k - 1].size) {
            SLIBLog(LOG_ERR, "%s:%d(%s) %s%d: ulSize=[%lu] not match [%u]\n", __FILE__, __LINE__,
                    kFunc, device, k, static_cast<unsigned long>(size), want[k - 1].size);
            return 0;
        }
    }
    return 1;
}
