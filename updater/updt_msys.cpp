#include "updt_msys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "flash_io.h"
#include "slib_errcode.h"
#include "slib_str.h"
#include "updt_config.h"
#include "updt_patchinfo.h"
#include "updt_redboot.h"
#include "updt_status.h"
#include "updt_util.h"

using qflash::Fd;

namespace {

using updt::BackupDir;
using updt::BackupFile;
using updt::EntryName;
using updt::Word;

constexpr uint32_t kUnit = UPDT_MSYS_UNIT_SIZE;
constexpr const char kDone[] = "Congratulation!! The update has been completed!!";

std::string ImagePath(const PATCHINFO &row) {
    return std::string(szUpdateDir) + "/" + row.szFile;
}

int64_t RegularFileSize(const std::string &path) {
    return updt::SourceSize(path);
}

uint32_t Units(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + kUnit - 1) / kUnit);
}

// The module counts eight rows; the working table must have them.
bool FullTable(const char *func) {
    if (nPatchRows == UPDT_MSYS_PARTS) return true;
    SLIBLog(LOG_ERR, "%s(%d): the flash module needs %d partition rows, this edition has %d", func,
            __LINE__, UPDT_MSYS_PARTS, nPatchRows);
    return false;
}

// Where row i is written from: its image, or the backup of its partition.
struct Source {
    std::string path;
    bool backup = false;
};

// The rows the last patch wrote (or began to write), for the roll-back.
bool gWritten[UPDT_MSYS_PARTS];

// The order the rows are written in. A format leaves the module empty: the
// rows the unit boots from go back first (the boot loader, its
// configuration and the directory, then the kernel and the RAM disk), the
// others after them in table order, so that a cut after the RAM disk leaves
// a unit that boots. Without a format, table order.
std::vector<int> WriteOrder(bool formatted) {
    static const char *const kBoot[] = {"RedBoot", "RedBoot Config", "FIS Directory", "zImage",
                                        "rd.gz"};
    std::vector<int> order;
    if (formatted) {
        for (const char *name : kBoot)
            for (int i = 0; i < UPDT_MSYS_PARTS; ++i)
                if (strcmp(gPatchInfo[i].szPart, name) == 0) order.push_back(i);
    }
    for (int i = 0; i < UPDT_MSYS_PARTS; ++i)
        if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    return order;
}

// Checks every row that will be written before anything changes: an image
// must still be the one the records were made from and fit its partition, a
// backup must hold the whole old partition.
bool CheckSources(const FISDIRENTRY *entries, bool all, std::vector<Source> *out) {
    out->assign(UPDT_MSYS_PARTS, Source{});
    for (int i = 0; i < UPDT_MSYS_PARTS; ++i) {
        const PATCHINFO &row = gPatchInfo[i];
        if (!all && !row.fneedupdate) continue;
        Source &s = (*out)[i];
        if (row.fhasimage) {
            s.path = ImagePath(row);
            if (RegularFileSize(s.path) != row.datalen) {
                SLIBLog(LOG_ERR, "%s(%d): image [%s] changed since the patch records were made",
                        __func__, __LINE__, s.path.c_str());
                return false;
            }
            if (row.datalen > row.size) {
                SLIBLog(LOG_ERR, "%s(%d): %u bytes for [%s] do not fit its %u bytes", __func__,
                        __LINE__, row.datalen, row.szPart, row.size);
                return false;
            }
            continue;
        }
        s.path = BackupFile(EntryName(entries[i]));
        s.backup = true;
        if (RegularFileSize(s.path) != entries[i].size) {
            SLIBLog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", __func__, __LINE__,
                    blGroupUpdate ? ImagePath(row).c_str() : s.path.c_str());
            return false;
        }
    }
    return true;
}

// The bytes row i is written and read back with: its image's, or for a row
// written from its backup, the whole units it keeps (a partition that gave
// units away holds only the start of its old contents, which is all of its
// data).
uint64_t RowBytes(const FISDIRENTRY *entries, int i, const Source &s) {
    if (!s.backup) return gPatchInfo[i].datalen;
    return uint64_t{std::min(entries[i].size, gPatchInfo[i].size) / kUnit} * kUnit;
}

// The device the patch could not read, for the person at the terminal.
std::string gUnreadable;
// The module's table is not the one of the backup this run went on from (an
// interrupted re-partition): every row is written after a format, whatever
// the package needs.
bool gFormatAll = false;

bool SameTable(const std::vector<FISDIRENTRY> &a, const std::vector<FISDIRENTRY> &b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].size != b[i].size || a[i].data_length != b[i].data_length) return false;
    return a.size() == b.size();
}

int Update(char *stage, std::vector<FISDIRENTRY> &entries, bool *keepBackup) {
    int repartitioned = 0;
    *stage = 'P';
    UPDTSetProgress(*stage, 0);
    int n = UPDTMSysGetPartitionInfo(entries.data());
    if (n < 0) return 18;
    SLIBLog(LOG_ERR, "number of partitions = [%d]", n);
    for (int i = 0; i < n; ++i)
        SLIBLog(LOG_ERR, "[%s]  0x%08lX  0x%08lX  0x%08lX\n", EntryName(entries[i]).c_str(),
                static_cast<unsigned long>(entries[i].flash_base),
                static_cast<unsigned long>(entries[i].size),
                static_cast<unsigned long>(entries[i].data_length));
    gFormatAll = false;
    if (!blGroupUpdate) {
        // A backup an interrupted run left is the module as it was: this run
        // goes on from it, its table the one to plan and roll back from.
        const std::vector<FISDIRENTRY> now = entries;
        const int kept = UPDTFindKeptBackup(entries.data(), n);
        if (kept < 0) return 15;
        gFormatAll = kept > 0 && !SameTable(now, entries);
        if (gFormatAll)
            SLIBLog(LOG_ERR, "%s(%d): the module's table is not the backup's: every row is written",
                    __func__, __LINE__);
    }
    UPDTSetProgress(*stage, 10);
    if (UPDTMSysInitPatchInfo(entries.data(), n) < 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to initialize patch info ", __func__, __LINE__);
        return 19;
    }
    UPDTSetProgress(*stage, 20);
    if (!blGroupUpdate && UPDTBackupOldPartition(entries.data(), n) < 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to backup old patch info ", __func__, __LINE__);
        return 15;
    }
    UPDTSetProgress(*stage, 60);
    int code = 0;
    const int patched = UPDTMSysDoPatch(entries.data(), n, &repartitioned);
    if (patched == -2) return 18;  // nothing was written: nothing to roll back
    if (patched < 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to patch new binaries!!", __func__, __LINE__);
        code = 20;
    } else {
        SLIBLog(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", __func__, __LINE__);
        UPDTSetProgress(*stage, 100);
        *stage = 'C';
        UPDTSetProgress(*stage, 0);
        if (!blGroupUpdate && UPDTUpdateConfig() == -1) code = 17;
    }
    if (code != 0) {
        if (!blGroupUpdate) {
            // The configuration first: the old images expect the old files.
            if (code == 17 && UPDTRestoreConfig() < 0) *keepBackup = true;
            if (UPDTMSysRollBack(entries.data(), n, repartitioned) < 0) {
                SLIBLog(LOG_ERR, "%s: UPDTRollBack() fail", __func__);
                *keepBackup = true;
            }
            SLIBLog(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", __func__, __LINE__);
        }
        return code;
    }
    UPDTSetProgress(*stage, 100);
    *stage = 'R';
    UPDTSetProgress(*stage, 0);
    SLIBLog(LOG_ERR, "%s", kDone);
    UPDTLog(kDone);
    // The system archive goes to the volume only with a system that runs it.
    updt::MoveArchive();
    return 0;
}

}  // namespace

extern "C" int UPDTMSysGetPartitionInfo(FISDIRENTRY *pEntries) {
    if (!pEntries || !FullTable(__func__)) return -1;
    Fd fd(open(UPDT_MSYS_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        SLIBLog(LOG_ERR, "%s(%d): fail to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t pairs[2 * UPDT_MSYS_PARTS] = {};
    if (ioctl(fd.fd, MEMMSYSGETPARTS, pairs) < 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to get partition information, errno = %d", __func__,
                __LINE__, errno);
        return -1;
    }
    uint32_t base = 0;
    for (int i = 0; i < UPDT_MSYS_PARTS; ++i) {
        FISDIRENTRY &e = pEntries[i];
        memset(&e, 0, sizeof e);
        strncpy(e.szName, gPatchInfo[i].szPart, sizeof e.szName);
        e.size = pairs[2 * i];
        e.data_length = pairs[2 * i + 1];
        e.flash_base = base;
        base += e.size;
    }
    return UPDT_MSYS_PARTS;
}

extern "C" int UPDTMSysInitPatchInfo(const FISDIRENTRY *pEntries, int n) {
    if (!pEntries || n <= 0) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!FullTable(__func__) || n < UPDT_MSYS_PARTS) return -1;
    gEraseBlockSize = kUnit;
    SLIBLog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", UPDT_MSYS_UNITS,
            UPDT_MSYS_UNIT_SIZE);
    int64_t total = 0;
    for (int i = 0; i < UPDT_MSYS_PARTS; ++i) {
        PATCHINFO &row = gPatchInfo[i];
        const FISDIRENTRY &e = pEntries[i];
        const int64_t nblock = updt::FillPatchRow(__func__, "partition", row, e, kUnit);
        if (nblock < 0) return -1;
        total += nblock;
    }
    if (total > UPDT_MSYS_UNITS) {
        SLIBLog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d blocks)",
                __func__, __LINE__, static_cast<int>(total));
        updt::LogTooLarge(__func__, gPatchInfo, UPDT_MSYS_PARTS, kUnit, total, UPDT_MSYS_UNITS);
        return -1;
    }
    return 0;
}

extern "C" int UPDTMSysFormat(const uint32_t *pSizes, int count) {
    if (!pSizes || count != UPDT_MSYS_PARTS) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    Fd fd(open(UPDT_MSYS_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        SLIBLog(LOG_ERR, "%s(%d): failed to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (ioctl(fd.fd, MEMMSYSFORMAT, static_cast<unsigned long>(UPDT_MSYS_UNITS)) < 0) {
        SLIBLog(LOG_ERR, "%s(%d): failed to format, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t sizes[UPDT_MSYS_PARTS];
    std::copy(pSizes, pSizes + UPDT_MSYS_PARTS, sizes);
    if (ioctl(fd.fd, MEMMSYSPARTITION, sizes) < 0) {
        SLIBLog(LOG_ERR, "%s(%d): failed to partition, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

extern "C" int UPDTMSysDoPatch(const FISDIRENTRY *pEntries, int n, int *pRepartitioned) {
    if (!pEntries || n <= 0 || !pRepartitioned) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!FullTable(__func__) || n < UPDT_MSYS_PARTS) return -1;
    std::fill(std::begin(gWritten), std::end(gWritten), false);
    try {
        const bool grow = BlUPDTNegativeBalance(gPatchInfo, UPDT_MSYS_PARTS) != 0;
        const bool resize = grow || gFormatAll;
        if (grow) {
            SLIBLog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", __func__, __LINE__);
            // The new layout first (nothing changes yet), so that every
            // source is checked against where it will go.
            if (ErrUPDTAdjustPartitionSize(gPatchInfo, UPDT_MSYS_PARTS) != 0) {
                SLIBLog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
                UPDTTellMisfit(__func__);
                return -1;
            }
        }
        std::vector<Source> sources;
        if (!CheckSources(pEntries, resize, &sources)) return -1;
        if (resize) {
            uint32_t sizes[UPDT_MSYS_PARTS];
            for (int i = 0; i < UPDT_MSYS_PARTS; ++i)
                sizes[i] = Units(gPatchInfo[i].size);
            if (UPDTMSysFormat(sizes, UPDT_MSYS_PARTS) != 0) {
                SLIBLog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
                *pRepartitioned = 1;  // the format may have begun
                return -1;
            }
            *pRepartitioned = 1;
        }
        // Which rows already hold their image, decided before the first
        // write: a row that cannot be read stops the update here, with
        // nothing written (a format rewrites every row and reads none).
        bool holds[UPDT_MSYS_PARTS] = {};
        for (int i = 0; i < UPDT_MSYS_PARTS && !*pRepartitioned; ++i) {
            if (!gPatchInfo[i].fneedupdate) continue;
            const std::string dev = "/dev/mtd" + std::to_string(i);
            const int h =
                updt::Holds(sources[i].path, dev.c_str(), RowBytes(pEntries, i, sources[i]));
            if (h < 0) {
                SLIBLog(LOG_ERR, "%s(%d): the flash cannot be read (%s, [%s]): nothing was written",
                        __func__, __LINE__, dev.c_str(), gPatchInfo[i].szPart);
                gUnreadable = dev;
                return -2;
            }
            holds[i] = h == 1;
        }
        const std::vector<int> order = WriteOrder(*pRepartitioned != 0);
        for (int k = 0; k < UPDT_MSYS_PARTS; ++k) {
            const int i = order[static_cast<size_t>(k)];
            const PATCHINFO &row = gPatchInfo[i];
            if (!*pRepartitioned && !row.fneedupdate) {
                SLIBLog(LOG_ERR, "%s: skip updating [%s]", __func__, row.szPart);
                continue;
            }
            const Source &s = sources[i];
            const std::string dev = "/dev/mtd" + std::to_string(i);
            const uint64_t bytes = RowBytes(pEntries, i, s);
            // A partition that already holds its image is not written again.
            if (!*pRepartitioned && holds[i]) {
                SLIBLog(LOG_ERR, "%s: [%s] already holds its image", __func__, row.szPart);
            } else {
                gWritten[i] = true;
                bool done = false;
                for (int attempt = 0; attempt < UPDT_PATCH_TRIES && !done; ++attempt) {
                    if (!updt::CopyToDevice(s.path, dev.c_str(), bytes, kUnit)) continue;
                    done = updt::SameBytes(s.path, dev.c_str(), bytes);
                    if (!done)
                        SLIBLog(LOG_ERR, "%s(%d): [%s] does not read back as written, [%d/%d]",
                                __func__, __LINE__, dev.c_str(), attempt, UPDT_PATCH_TRIES);
                }
                if (!done) {
                    SLIBLog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %d counts failed ...", __FILE__,
                            __LINE__, __func__, dev.c_str(), UPDT_PATCH_TRIES);
                    return -1;
                }
            }
            UPDTSetProgress('P', 65 + 5 * k);
            SLIBLog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.szPart);
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

extern "C" int UPDTMSysRollBack(const FISDIRENTRY *pEntries, int n, int repartitioned) {
    if (!pEntries || n <= 0) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (n < UPDT_MSYS_PARTS) return -1;
    if (repartitioned == 1) {
        uint32_t sizes[UPDT_MSYS_PARTS];
        for (int i = 0; i < UPDT_MSYS_PARTS; ++i)
            sizes[i] = Units(pEntries[i].size);
        // The roll-back is the module's last defence: its re-partition gets
        // the tries its writes get.
        bool formatted = false;
        for (int attempt = 0; attempt < UPDT_PATCH_TRIES && !formatted; ++attempt)
            formatted = UPDTMSysFormat(sizes, UPDT_MSYS_PARTS) == 0;
        if (!formatted) {
            SLIBLog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    int result = 0;
    try {
        // The rows the patch wrote (every row after a re-partition, the boot
        // first); one that fails does not stop the others.
        const std::vector<int> order = WriteOrder(repartitioned == 1);
        for (int k = 0; k < UPDT_MSYS_PARTS; ++k) {
            const int i = order[static_cast<size_t>(k)];
            const std::string name = EntryName(pEntries[i]);
            // A run that went on from an interrupted run's backup does not
            // know which rows that run wrote: each goes back to its copy
            // (one that holds it already is left alone).
            if (repartitioned != 1 && !gWritten[i] && !BlUPDTBackupResumed()) {
                SLIBLog(LOG_ERR, "%s: skip recoverying [%s]", __func__, name.c_str());
                continue;
            }
            const std::string backup = BackupFile(name);
            const std::string dev = "/dev/mtd" + std::to_string(i);
            bool done =
                repartitioned != 1 && updt::SameBytes(backup, dev.c_str(), pEntries[i].size);
            for (int attempt = 0; attempt < UPDT_PATCH_TRIES && !done; ++attempt) {
                if (!updt::CopyToDevice(backup, dev.c_str(), pEntries[i].size, kUnit)) continue;
                done = updt::SameBytes(backup, dev.c_str(), pEntries[i].size);
            }
            if (!done) {
                SLIBLog(LOG_ERR, "%s:%d(%s) Try to restore [%s] %d counts failed ...", __FILE__,
                        __LINE__, __func__, dev.c_str(), UPDT_PATCH_TRIES);
                result = -1;
                continue;
            }
            UPDTSetProgress('P', 65 + 5 * k);
            SLIBLog(LOG_ERR, "%s: Finish updating [%s]", __func__, name.c_str());
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return result;
}

extern "C" const char *SzUPDTMSysUnreadable(void) {
    return gUnreadable.empty() ? nullptr : gUnreadable.c_str();
}

extern "C" int UPDTMSysUpdate(char *stage) {
    if (!stage) return 18;
    bool keepBackup = false;
    int code;
    try {
        // Room for the module's 8 entries in a cleared array.
        std::vector<FISDIRENTRY> entries(UPDT_MSYS_PARTS);
        code = Update(stage, entries, &keepBackup);
    } catch (const std::bad_alloc &) {
        return 18;
    }
    // The records, the analysis of the flash and the backup leave the
    // update folder untouched when they fail; a patch that stopped before
    // its first write removes the backup it made, but not the backup of an
    // interrupted run it went on from: the module is as that run left it.
    if ((code == 18 && (!BlUPDTBackupMade() || BlUPDTBackupResumed())) || code == 19 || code == 15)
        return code;
    const std::string backup = BackupDir();
    // A group update makes no backup: a folder there is an earlier run's.
    if (!BlUPDTBackupMade()) return code;
    if (keepBackup) {
        UPDTKeepBackup(backup.c_str());
        return code;
    }
    if (UPDTForgetBackup() != 0) return code;  // a backup with its record stays whole
    const std::string cmd = "/bin/rm -rf " + Word(backup);
    SLIBLog(LOG_ERR, "szCmd=[%s]", cmd.c_str());
    UPDTExecute(cmd.c_str());
    return code;
}
