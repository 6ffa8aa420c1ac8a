/*
 * Holds the partition rows and device maps of the two editions, copies the chosen edition into the
 * working globals, fills each working row from the flash directory and the package's images, and
 * plans a new layout when an image outgrows its partition. UPDTSelectEdition must run first: it
 * sets gPatchInfo, gPartDevMap, nPatchRows and gszDevMtdPartition, which the other functions read.
 * UPDTInitPatchInfo, or the module path through FillPatchRow, then sets each row's data length,
 * block balance and update flag and checks that the blocks fit the flash. When a balance is
 * negative, ErrUPDTAdjustPartitionSize moves blocks between movable partitions on a copy and
 * commits it only if the new layout passes every check; otherwise SzUPDTLayoutMisfit tells why.
 */
#include "updt_patchinfo.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "slib_errcode.h"
#include "updt_util.h"

extern "C" {

// Each row names a partition, then the package file written to it; the counters start at zero and
// FillPatchRow sets them.
const PATCHINFO gPatchInfoFull[UPDT_ROWS_FULL] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 0},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 0},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 0},
    {"AllLib.tgz", "AllLib.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
    {"qavocfg", "qavocfg", 0, 0, 0, 0, 0, 0, 0},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 0},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 0},
};
// The smaller edition has six rows, without "AllLib.tgz" and "qavocfg".
const PATCHINFO gPatchInfoPomlet[UPDT_ROWS_POMLET] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 0},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 0},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 0},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 0},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 0},
};
// Row i maps to "/dev/mtd" plus i; the null pair ends the walk in SzUPDTGetDeviceByName.
const PARTDEVMAP gPartDevMapFull[UPDT_ROWS_FULL + 1] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},        {"rd.gz", "/dev/mtd2"},
    {"AllLib.tgz", "/dev/mtd3"},     {"vendor", "/dev/mtd4"},        {"qavocfg", "/dev/mtd5"},
    {"RedBoot Config", "/dev/mtd6"}, {"FIS Directory", "/dev/mtd7"}, {nullptr, nullptr},
};
const PARTDEVMAP gPartDevMapPomlet[UPDT_ROWS_POMLET + 1] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},  {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

// One row beyond the largest edition, left zeroed by UPDTSelectEdition, so loops that stop at a
// null szPart end inside the array.
PATCHINFO gPatchInfo[UPDT_ROWS_MAX + 1];
PARTDEVMAP gPartDevMap[UPDT_ROWS_MAX + 1];
// Rows in use in gPatchInfo, set by UPDTSelectEdition.
int nPatchRows;
int blPomlet;
// The device of "FIS Directory" in the selected edition, "/dev/mtd5" or "/dev/mtd7"; ten bytes
// hold either with its terminator.
char gszDevMtdPartition[10];
char szUpdateDir[256];
char szVolume[32] = "/volume1";
int blGroupUpdate;
// Block size for every balance: UPDTInitPatchInfo takes it from the directory device, the module
// path sets its unit size; ErrUPDTAdjustPartitionSize refuses to work while it is zero.
uint32_t gEraseBlockSize;

}  // extern "C"

namespace {

constexpr const char kBootLoaderFile[] = "RedBoot.msys";

// Matched by the image file name, not the partition name.
bool IsBootLoader(const PATCHINFO &row) {
    return row.szFile && strcmp(row.szFile, kBootLoaderFile) == 0;
}

// Any partition outside the fixed list may grow, shrink or move, the boot loader included; only
// its start is held later.
bool IsMovable(const PATCHINFO &row) {
    return !BlUPDTIsFixedPartition(row.szPart);
}

// An entry's name, which may fill its 16 bytes without a terminator.
bool NameIs(const FISDIRENTRY &e, const char *name) {
    // The length check keeps a name longer than the field from matching on its first 16 bytes
    // alone.
    return strncasecmp(e.szName, name, sizeof e.szName) == 0 && strlen(name) <= sizeof e.szName;
}

// Status of an image of the package. 1: a usable image (size in *size);
// 0: absent; -1: present but unusable (logged).
int ImageStatus(const char *file, uint64_t *size) {
    struct stat st;
    // Absent only when the name itself is absent: a link that leads nowhere
    // (or round in a loop) is a bad image, never a missing one.
    if (lstat(file, &st) != 0) {
        if (errno == ENOENT) return 0;
        SLIBLog(LOG_ERR, "%s(%d): cannot examine image [%s], errno = %d", __func__, __LINE__, file,
                errno);
        return -1;
    }
    // lstat succeeded, so a failure here is a link that leads nowhere or loops.
    if (stat(file, &st) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): image [%s] cannot be followed to a file, errno = %d", __func__,
                __LINE__, file, errno);
        return -1;
    }
    // Devices, directories and the like are refused even when readable.
    if (!S_ISREG(st.st_mode)) {
        SLIBLog(LOG_ERR, "%s(%d): image [%s] is not a regular file", __func__, __LINE__, file);
        return -1;
    }
    if (st.st_size == 0) {
        SLIBLog(LOG_ERR, "%s(%d): image [%s] is empty", __func__, __LINE__, file);
        return -1;
    }
    // Opened only to prove it can be read; the size comes from stat.
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SLIBLog(LOG_ERR, "%s(%d): cannot open image [%s], errno = %d", __func__, __LINE__, file,
                errno);
        return -1;
    }
    close(fd);
    *size = static_cast<uint64_t>(st.st_size);
    return 1;
}

}  // namespace

// Returns the blocks the row needs, or -1. With an image, datalen is the image size; without one,
// the bytes the partition already holds, so an untouched row still counts. Example: datalen 40000,
// block 16384: nblock is 3; a 32768-byte partition has 2 whole blocks, so balance is -1.
int64_t updt::FillPatchRow(const char *func, const char *label, PATCHINFO &row,
                           const FISDIRENTRY &e, uint32_t blockSize) {
    uint64_t imageSize = 0;
    // A row with no file name counts as unusable, not absent.
    const int st = row.szFile ? ImageStatus(row.szFile, &imageSize) : -1;
    if (st < 0) return -1;
    // The boot loader's configuration and the flash directory are never
    // written by an update, whatever the chip's lock state.
    if (st > 0 && BlUPDTIsNeverWritten(row.szPart)) {
        SLIBLog(LOG_ERR, "%s(%d): image [%s] refused: partition [%s] is never written by an update",
                func, __LINE__, row.szFile, row.szPart);
        return -1;
    }
    if (st > 0) {
        // datalen is 32 bits wide.
        if (imageSize > UINT32_MAX) {
            SLIBLog(LOG_ERR, "%s(%d): image [%s] is too large", func, __LINE__, row.szFile);
            return -1;
        }
        row.datalen = static_cast<uint32_t>(imageSize);
        row.fneedupdate = 1;
        row.fhasimage = 1;
    } else {
        // An absent image leaves the partition's data as it is; its current data length is planned
        // with.
        SLIBLog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", func, __LINE__,
                row.szFile);
        row.datalen = e.data_length;
        row.fneedupdate = 0;
        row.fhasimage = 0;
    }
    const int64_t block = blockSize;
    const int64_t nblock = (static_cast<int64_t>(row.datalen) + block - 1) / block;
    row.size = e.size;
    row.start = e.flash_base;
    // Whole blocks of the partition, truncated, less the blocks needed; negative means the data
    // does not fit.
    row.balance = static_cast<int32_t>(e.size / blockSize - nblock);
    // Cleared here; ErrUPDTAdjustPartitionSize counts blocks gained or given in it.
    row.delta = 0;
    SLIBLog(LOG_ERR,
            "PATCHINFO: %s[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08X] "
            "nblock[%d] balance[%d] fneedupdate[%d]",
            label, row.szPart, row.szFile, row.start, static_cast<int>(row.size), row.datalen,
            static_cast<int>(nblock), row.balance, row.fneedupdate);
    return nblock;
}

// over is the excess in blocks. For each image short of room, fit is its blocks less the excess,
// never below zero. Example: over 2, block 16384, datalen 80000 (5 blocks): fit is 49152 bytes,
// and 30848 bytes are reported too large.
void updt::LogTooLarge(const char *func, const PATCHINFO *rows, int n, uint32_t blockSize,
                       int64_t total, int64_t room) {
    const int64_t over = total - room, block = blockSize;
    // What the images need together: the figure per image below holds for
    // that image alone, with every other row as it is.
    SLIBLog(LOG_ERR,
            "%s(%d): the images exceed the flash by %lld bytes together (%lld erase "
            "blocks of %lld bytes)",
            func, __LINE__, static_cast<long long>(over * block), static_cast<long long>(over),
            static_cast<long long>(block));
    // Stops at n or at the zeroed row after the last one.
    for (int i = 0; i < n && rows[i].szPart; ++i) {
        const PATCHINFO &row = rows[i];
        if (!row.fhasimage || row.balance >= 0) continue;
        // The image's blocks less the excess, the rest of the rows as they are.
        const int64_t nblock = (int64_t{row.datalen} + block - 1) / block;
        const int64_t fit = std::max<int64_t>(nblock - over, 0) * block;
        SLIBLog(LOG_ERR,
                "%s(%d): image [%s] of partition [%s] is %lld bytes larger than its partition; "
                "alone it is %lld bytes too large: %lld bytes of it fit beside the other "
                "partitions",
                func, __LINE__, row.szFile, row.szPart,
                static_cast<long long>(int64_t{row.datalen} - row.size),
                static_cast<long long>(row.datalen - fit), static_cast<long long>(fit));
    }
}

// -1 covers both bad arguments and an unusable image.
extern "C" int UPDTImageStatus(const char *szFile, uint64_t *pSize) {
    if (!szFile || !pSize) return -1;
    return ImageStatus(szFile, pSize);
}

// Both arrays are cleared first, so the row after the last of the smaller edition is zero as well.
extern "C" void UPDTSelectEdition(int pomlet) {
    memset(gPatchInfo, 0, sizeof gPatchInfo);
    memset(gPartDevMap, 0, sizeof gPartDevMap);
    if (pomlet) {
        std::copy(std::begin(gPatchInfoPomlet), std::end(gPatchInfoPomlet), gPatchInfo);
        std::copy(std::begin(gPartDevMapPomlet), std::end(gPartDevMapPomlet), gPartDevMap);
        nPatchRows = UPDT_ROWS_POMLET;
        snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd5");
    } else {
        std::copy(std::begin(gPatchInfoFull), std::end(gPatchInfoFull), gPatchInfo);
        std::copy(std::begin(gPartDevMapFull), std::end(gPartDevMapFull), gPartDevMap);
        nPatchRows = UPDT_ROWS_FULL;
        snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd7");
    }
    blPomlet = pomlet ? 1 : 0;
}

// Case-insensitive walk until the pair with both names null; null and a log when nothing matches.
extern "C" const char *SzUPDTGetDeviceByName(const char *szName) {
    if (!szName) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (const PARTDEVMAP *row = gPartDevMap; row->szPart || row->szDevice; ++row)
        if (row->szPart && strcasecmp(row->szPart, szName) == 0) return row->szDevice;
    SLIBLog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return nullptr;
}

// The first entry among n whose name matches, compared as NameIs does.
extern "C" int GetIdxByName(const char *szName, const FISDIRENTRY *pEntries, int n) {
    if (!szName || !pEntries) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    for (int i = 0; i < n; ++i)
        if (NameIs(pEntries[i], szName)) return i;
    SLIBLog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return -1;
}

// Takes the erase size from the directory's device, measures the flash the directory describes,
// fills each working row from the entry of the same name and refuses when the rows need more
// blocks than the flash has.
extern "C" int UPDTInitPatchInfo(const FISDIRENTRY *pEntries, int n) {
    if (!pEntries || n <= 0) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const char *dirDev = SzUPDTGetDeviceByName("FIS Directory");
    mtd_info_user info;
    if (!dirDev || QAVOMTDGetDeviceInfo(dirDev, &info, sizeof info) != 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        SLIBLog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
        return -1;
    }
    uint32_t dirBase = 0, dirSize = 0, kernelBase = 0;
    for (int i = 0; i < n; ++i) {
        if (NameIs(pEntries[i], "FIS Directory")) {
            dirBase = pEntries[i].flash_base;
            dirSize = pEntries[i].size;
        } else if (NameIs(pEntries[i], "zImage")) {
            kernelBase = pEntries[i].flash_base;
        }
    }
    // The directory must exist and lie above the kernel; otherwise no flash size is measured.
    if (dirSize == 0 || dirBase <= kernelBase) {
        SLIBLog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__,
                __LINE__, static_cast<unsigned long>(dirBase),
                static_cast<unsigned long>(kernelBase), static_cast<unsigned long>(dirSize));
        SLIBLog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    // The flash the directory describes, from its lowest partition to the end
    // of its highest: the boot loader may lie in front of the kernel.
    uint64_t lowest = kernelBase, highest = uint64_t{dirBase} + dirSize;
    // Empty entries are skipped. Example: boot loader at 0, kernel at 0x20000, directory 0x20000
    // bytes at 0xFE0000: lowest 0, highest 0x1000000, flashSize 0x1000000.
    for (int i = 0; i < n; ++i) {
        if (pEntries[i].size == 0) continue;
        lowest = std::min<uint64_t>(lowest, pEntries[i].flash_base);
        highest = std::max<uint64_t>(highest, uint64_t{pEntries[i].flash_base} + pEntries[i].size);
    }
    // Clamped so the span fits the 32-bit size.
    const uint32_t flashSize =
        static_cast<uint32_t>(std::min<uint64_t>(highest - lowest, UINT32_MAX));
    if (flashSize == 0) {
        SLIBLog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    SLIBLog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    int64_t total = 0;
    // Rows are matched to entries by name, since table and directory order may differ.
    for (int r = 0; r < nPatchRows && gPatchInfo[r].szPart; ++r) {
        PATCHINFO &row = gPatchInfo[r];
        int idx = GetIdxByName(row.szPart, pEntries, n);
        if (idx < 0) {
            SLIBLog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, r,
                    row.szPart);
            return -1;
        }
        const FISDIRENTRY &e = pEntries[idx];
        const int64_t nblock = updt::FillPatchRow(__func__, "part", row, e, gEraseBlockSize);
        if (nblock < 0) return -1;
        total += nblock;
    }
    // The flash's blocks are truncated, so a partial last block is not counted.
    if (total > flashSize / gEraseBlockSize) {
        SLIBLog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__,
                __LINE__, static_cast<int>(total));
        updt::LogTooLarge(__func__, gPatchInfo, nPatchRows, gEraseBlockSize, total,
                          flashSize / gEraseBlockSize);
        return -1;
    }
    return 0;
}

// 1 when any of the n rows is short of blocks; a null table gives 0.
extern "C" int BlUPDTNegativeBalance(const PATCHINFO *pRows, int n) {
    if (!pRows) return 0;
    for (int i = 0; i < n; ++i)
        if (pRows[i].balance < 0) return 1;
    return 0;
}

// Fixed partitions are never resized or moved by ErrUPDTAdjustPartitionSize.
extern "C" int BlUPDTIsFixedPartition(const char *szName) {
    if (!szName) return 0;
    for (const char *fixed : {"qavocfg", "vendor", "RedBoot Config", "FIS Directory"})
        if (strcasecmp(szName, fixed) == 0) return 1;
    return 0;
}

// FillPatchRow refuses any image offered for these two.
extern "C" int BlUPDTIsNeverWritten(const char *szName) {
    return szName && (strcasecmp(szName, "RedBoot Config") == 0 ||
                      strcasecmp(szName, "FIS Directory") == 0)
               ? 1
               : 0;
}

namespace {

// Why the last resizing was refused, for a person: each image larger than
// its partition and by how much, then why no room can be made.
std::string gMisfit;

// Lists each row whose balance is negative and whose data is larger than its partition, then
// appends the reason, replacing the last message.
void Misfit(const PATCHINFO *rows, int n, const std::string &why) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (rows[i].balance >= 0 || rows[i].datalen <= rows[i].size) continue;
        text += std::string(text.empty() ? "" : ", ") + "image [" + rows[i].szFile + "] is " +
                std::to_string(int64_t{rows[i].datalen} - rows[i].size) +
                " bytes larger than its partition [" + rows[i].szPart + "]";
    }
    gMisfit = text + (text.empty() ? "" : "; ") + why;
}

}  // namespace

// Null when no refusal has been recorded since the last resizing began.
extern "C" const char *SzUPDTLayoutMisfit(void) {
    return gMisfit.empty() ? nullptr : gMisfit.c_str();
}

// Returns 0 with pRows updated, or -1 with pRows as it was and the reason in gMisfit. Each short
// row takes blocks, one at a time, from the movable row with the largest balance; the new starts
// and sizes are then checked against the boot loader, the flash's bounds and each other.
extern "C" int ErrUPDTAdjustPartitionSize(PATCHINFO *pRows, int n) {
    gMisfit.clear();
    if (!pRows || n <= 0 || gEraseBlockSize == 0) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // A fixed partition never grows: data too large for it can never fit.
    for (int i = 0; i < n; ++i) {
        // A fixed partition short of blocks ends the plan before any block moves.
        if (pRows[i].balance < 0 && !IsMovable(pRows[i])) {
            SLIBLog(LOG_ERR, "%s(%d): [%s] does not fit its fixed partition [%s] (%u bytes)",
                    __func__, __LINE__, pRows[i].szFile, pRows[i].szPart, pRows[i].size);
            SLIBLog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
            Misfit(pRows, n, std::string("[") + pRows[i].szPart + "] never grows");
            return -1;
        }
    }
    // The room the partitions that may give blocks have to spare.
    int64_t spare = 0;
    // Only reported in the message; the loop below does its own search.
    for (int j = 0; j < n; ++j)
        if (IsMovable(pRows[j]) && !IsBootLoader(pRows[j]) && pRows[j].balance > 0)
            spare += pRows[j].balance;
    // Work on a copy: a refused layout leaves the rows as they were.
    std::vector<PATCHINFO> rows(pRows, pRows + n);
    auto movable = [](const PATCHINFO &r) { return IsMovable(r); };
    for (int cur = 0; cur < n; ++cur) {
        // Example: the row is short 2, A has 3 spare, B has 1: both blocks come from A, which ends
        // with delta -2 and this row with +2.
        while (rows[cur].balance < 0) {
            int donor = -1;
            for (int j = 0; j < n; ++j) {
                if (j == cur || !movable(rows[j]) || IsBootLoader(rows[j])) continue;
                // Strictly greater, so a tie keeps the lower index.
                if (donor < 0 || rows[j].balance > rows[donor].balance) donor = j;
            }
            // A negative best balance means no row has a block to give.
            if (donor < 0 || rows[donor].balance <= 0) {
                SLIBLog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
                Misfit(pRows, n,
                       "the partitions that may give room have " +
                           std::to_string(spare * gEraseBlockSize) + " bytes to spare");
                return -1;
            }
            --rows[donor].balance;
            --rows[donor].delta;
            ++rows[cur].balance;
            ++rows[cur].delta;
        }
    }

    // Shift in flash order, which is not table order on every layout: each
    // movable partition moves by the blocks gained or lost by the movable
    // partitions in front of it.
    std::vector<int> order;
    for (int i = 0; i < n; ++i)
        if (movable(rows[i])) order.push_back(i);
    // Starts are read from pRows, which the copy has not changed; equal starts keep table order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return pRows[a].start < pRows[b].start; });
    const int64_t block = gEraseBlockSize;
    int64_t shift = 0;
    std::vector<int64_t> start(n), size(n);
    for (int i = 0; i < n; ++i) {
        start[i] = rows[i].start;
        size[i] = rows[i].size;
    }
    // Example, block 16384: X gained 2, then Y gave 2, then Z unchanged. X grows by 2 blocks; Y
    // moves up 2 blocks and shrinks by 2, so its end stays; Z, with shift back at 0, is skipped.
    for (int i : order) {
        if (shift == 0 && rows[i].delta == 0) continue;
        start[i] += shift * block;
        shift += rows[i].delta;
        size[i] += rows[i].delta * block;
        // A partition that moved or changed size must be rewritten.
        rows[i].fneedupdate = 1;
    }

    // The flash the directory describes: from the lowest partition to the end
    // of the highest one.
    int64_t lo = INT64_MAX, hi = 0;
    // Bounds from the old layout; empty entries are left out.
    for (int i = 0; i < n; ++i) {
        if (pRows[i].size == 0) continue;
        lo = std::min<int64_t>(lo, pRows[i].start);
        hi = std::max<int64_t>(hi, int64_t{pRows[i].start} + pRows[i].size);
    }
    // A directory entry running past the 32-bit address space does not
    // widen the flash: a partition moved there would wrap to a low address.
    hi = std::min<int64_t>(hi, int64_t{1} << 32);
    for (int i = 0; i < n; ++i) {
        // The boot loader may change size but never its start.
        if (IsBootLoader(rows[i]) && start[i] != pRows[i].start) {
            SLIBLog(LOG_ERR, "%s(%d): the boot loader [%s] would move to 0x%llX", __func__,
                    __LINE__, rows[i].szPart, static_cast<unsigned long long>(start[i]));
            Misfit(pRows, n,
                   std::string("the room lies behind the boot loader [") + rows[i].szPart +
                       "], which never moves");
            return -1;
        }
        const bool changed = start[i] != pRows[i].start || size[i] != pRows[i].size;
        if (!changed) continue;
        // A donor that gave all its blocks has size zero and is refused here.
        if (size[i] <= 0 || start[i] < lo || start[i] + size[i] > hi) {
            SLIBLog(LOG_ERR, "%s(%d): partition [%s] at 0x%llX size 0x%llX leaves the flash",
                    __func__, __LINE__, rows[i].szPart, static_cast<unsigned long long>(start[i]),
                    static_cast<unsigned long long>(size[i]));
            Misfit(pRows, n, std::string("[") + rows[i].szPart + "] would leave the flash");
            return -1;
        }
        for (int j = 0; j < n; ++j) {
            if (j == i || size[j] <= 0) continue;
            // Half-open ranges: partitions that only touch do not overlap.
            if (start[i] < start[j] + size[j] && start[j] < start[i] + size[i]) {
                SLIBLog(LOG_ERR, "%s(%d): partition [%s] at 0x%llX size 0x%llX overlaps [%s]",
                        __func__, __LINE__, rows[i].szPart,
                        static_cast<unsigned long long>(start[i]),
                        static_cast<unsigned long long>(size[i]), rows[j].szPart);
                Misfit(
                    pRows, n,
                    std::string("[") + rows[i].szPart + "] would overlap [" + rows[j].szPart + "]");
                return -1;
            }
        }
    }
    // Reached only when every check passed, so a refusal never touches pRows.
    for (int i = 0; i < n; ++i) {
        rows[i].start = static_cast<uint32_t>(start[i]);
        rows[i].size = static_cast<uint32_t>(size[i]);
    }
    std::copy(rows.begin(), rows.end(), pRows);
    return 0;
}
