// The internal disks' device tables and the error setter, which the array
// code shares with the disk code. Internal to the library.
#pragma once

#include <syslog.h>

#include "qavo_raiddisk.h"
#include "slib_errcode.h"
#include "slib_lock.h"
#include "slib_util.h"

namespace raiddisk {

inline constexpr const char *kDisks[QAVO_RAID_DISK_MAX] = {"/dev/sda", "/dev/sdb", "/dev/sdc",
                                                           "/dev/sdd"};
inline constexpr const char *kSysfs[QAVO_RAID_DISK_MAX] = {"/sys/block/sda", "/sys/block/sdb",
                                                           "/sys/block/sdc", "/sys/block/sdd"};
inline constexpr const char *kParts[QAVO_RAID_DISK_MAX][QAVO_RAID_PART_MAX] = {
    {"/dev/sda1", "/dev/sda2", "/dev/sda3", "/dev/sda4"},
    {"/dev/sdb1", "/dev/sdb2", "/dev/sdb3", "/dev/sdb4"},
    {"/dev/sdc1", "/dev/sdc2", "/dev/sdc3", "/dev/sdc4"},
    {"/dev/sdd1", "/dev/sdd2", "/dev/sdd3", "/dev/sdd4"},
};
inline constexpr const char *kSfdisk = "/sbin/sfdisk";

// Sets the disk error code; returns 1.
int DiskFail(int err);

// The model's slot count ("maxdisks"), or 0 when it cannot be read (logged
// under func). A count that cannot be read fails the operation that needs
// it: taken as one slot, it would make a mirror on one disk, leave disks
// out of the system arrays or a member's superblock behind.
int SlotCount(const char *func);

// What the kernel says of the disk in a valid slot: 1 a disk of the board,
// 0 a USB disk (its device lies below a USB root hub), -1 when its device
// cannot be read (logged).
int InternalBus(int disk);
// The same for a disk by its name under /dev ("sda").
int InternalBusOf(const char *name);

// True when the slot may be written as an internal disk: one of the model's
// slots ("maxdisks"; none when it cannot be read) whose disk the kernel puts on the
// board's bus and whose device no table of attached external disks names (a
// table that cannot be read may name it). A refusal is logged under func.
bool InternalSlot(int disk, const char *func);

// The layout check of BlQAVORaidDiskCheckPartitions with its third answer:
// 1 the layout is the appliance's, 0 it differs (the first difference
// logged), -1 the table cannot be read (a listing failed): nothing may be
// decided from it.
int LayoutCheck(const char *device);

// The disk and array jobs (clearing and partitioning a disk, the system
// arrays, creating, growing, repairing and taking apart an array, making and
// growing a volume's file system) run one at a time: each holds the hot-swap
// lock from its checks to the end of its commands. Another is refused at
// once (busy; the SDK code is 0x0400) rather than left to wait behind one
// that may run for minutes. The jobs a job runs itself share its hold.
class DiskJob {
  public:
    explicit DiskJob(const char *func) : lock_(SLIB_LOCK_HOTSWAP, SLIB_LOCK_EX, 0) {
        if (!lock_.Held())
            SLIBLog(LOG_ERR, "%s(%d): another disk or array job runs: refused", func, __LINE__);
    }
    bool Held() const { return lock_.Held(); }

  private:
    slib::ScopedLock lock_;
};

}  // namespace raiddisk
