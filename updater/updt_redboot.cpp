#include "updt_redboot.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "flash_io.h"
#include "slib_errcode.h"
#include "slib_str.h"
#include "updt_driver.h"
#include "updt_patchinfo.h"
#include "updt_status.h"
#include "updt_util.h"

using qflash::Fd;
using qflash::PReadFull;
using qflash::PWriteFull;
using qflash::ReadFull;
using qflash::WriteFull;

namespace {

using updt::BackupDir;
using updt::BackupFile;
using updt::EntryName;
using updt::Word;

constexpr int kWriteChunk = 16384;
constexpr int kVerifyChunk = 8192;
constexpr int kRestoreVerifyChunk = 65536;
// Bytes read back from a device at once by the verification.
constexpr uint64_t kVerifySpan = 1 << 20;

// Progress of the writing: bytes to write and read back, bytes done so far,
// and the last percentage written (the file is rewritten only on a change).
int64_t gTotal = 0;
int64_t gDone = 0;
int gLastPercent = -1;

// What the last patch did, for the roll-back. Per row: its window was moved,
// its directory entry was sent (and taken), its image was verified in place.
// And the flash ranges (CPU addresses) that an erase or a write may have
// changed: a request the kernel refused up front changed nothing.
struct RowState {
    bool moved = false;
    bool entrySent = false;
    bool entryNew = false;
    bool completed = false;
};
bool gBackupDone = false;
bool gBackupMade = false;
RowState gRow[UPDT_ROWS_MAX];
std::vector<std::pair<uint64_t, uint64_t>> gChanged;
// Partitions are unlocked once, before the first change. The flash unlocked
// since (CPU address ranges), and each row's window as last set: a window
// moved or grown may take blocks that no window held when they were unlocked.
bool gUnlocked = false;
std::vector<std::pair<uint64_t, uint64_t>> gOpen;
struct Window {
    uint64_t start = 0, size = 0;  // size 0: not known
};
Window gWindow[UPDT_ROWS_MAX];

void Progress(bool force) {
    if (gTotal <= 0) return;
    int percent = static_cast<int>(60 + 40 * gDone / gTotal);
    if (!force && percent == gLastPercent) return;
    gLastPercent = percent;
    UPDTSetProgress('P', percent);
}

// The backup folder of this run, held open from its making (or from the
// finding of an interrupted run's) to the end: the copies are written and
// read back through it, never through a name another account could have
// turned into a link since. -1 when the run has none.
int gBackupFd = -1;
// This run took over the backup of an interrupted run.
bool gResumed = false;

void CloseBackupFolder() {
    if (gBackupFd >= 0) close(gBackupFd);
    gBackupFd = -1;
}

// The name of path inside the backup folder of this run, or empty when path
// lies elsewhere (an image of the package).
std::string InBackup(const std::string &path) {
    const std::string dir = BackupDir() + "/";
    if (gBackupFd < 0 || path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0)
        return {};
    return path.substr(dir.size());
}

// Opens a source to read: a copy of the backup through the backup folder's
// descriptor (a link or a FIFO there is refused, not followed), anything
// else by its path.
int OpenInput(const std::string &path) {
    const std::string name = InBackup(path);
    if (name.empty()) return open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Fd fd(openat(gBackupFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (!fd.ok() || fstat(fd.fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EPERM;
        return -1;
    }
    const int out = fd.fd;
    fd.fd = -1;
    return out;
}

// Size of a regular file, or -1.
int64_t RegularFileSize(const std::string &path) {
    struct stat st;
    const std::string name = InBackup(path);
    const int r = name.empty() ? stat(path.c_str(), &st)
                               : fstatat(gBackupFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

bool Readable(const std::string &path) {
    Fd fd(OpenInput(path));
    return fd.ok();
}

void SendEntry(QAVOMTDFISENTRY *req, const char *name, uint32_t base, uint32_t size,
               uint32_t datalen) {
    memset(req, 0, sizeof *req);
    strncpy(req->szName, name, sizeof req->szName - 1);
    req->flash_base = base;
    req->size = size;
    req->data_length = datalen;
}

bool SameEntry(const FISDIRENTRY &e, uint32_t base, uint32_t size, uint32_t datalen) {
    return e.flash_base == base && e.size == size && e.data_length == datalen;
}

// A request the kernel refused before touching the flash.
bool Refused(int e) {
    return e == EROFS || e == EPERM || e == EACCES || e == EINVAL || e == ENOTTY || e == ENODEV ||
           e == EBADF || e == ENOSPC || e == EOPNOTSUPP;
}

void NoteChange(uint64_t start, uint64_t len) {
    gChanged.emplace_back(start, len);
}

bool Overlaps(uint64_t start, uint64_t size, uint64_t s2, uint64_t len2) {
    return start < s2 + len2 && s2 < start + size;
}

bool Changed(uint64_t start, uint64_t size) {
    for (auto &[s, len] : gChanged)
        if (Overlaps(start, size, s, len)) return true;
    return false;
}

// The errors of a copy or a comparison, logged as fn's at the line given,
// with the error e: "FILE:LINE(fn) what [path] error: (e) text.".
void LogFileError(int line, const char *fn, const char *what, const char *path, int e) {
    SLIBLog(LOG_ERR, "%s:%d(%s) %s [%s] error: (%d) %s.", __FILE__, line, fn, what, path, e,
            strerror(e));
}

void LogNoBuffer(int line, const char *fn, int size, int e) {
    SLIBLog(LOG_ERR, "%s:%d(%s) malloc [%d] fail: (%d) %s.", __FILE__, line, fn, size, e,
            strerror(e));
}

// path gave only got of the length bytes needed.
void LogShortRead(int line, const char *fn, const char *path, uint64_t got, uint64_t length,
                  int e) {
    SLIBLog(LOG_ERR, "%s:%d(%s) read file [%s] only %llu bytes, %llu bytes needed: (%d) %s.",
            __FILE__, line, fn, path, static_cast<unsigned long long>(got),
            static_cast<unsigned long long>(length), e, strerror(e));
}

// Reads n bytes of a device at off. A read that fails is read again, up to
// the updater's tries, before the bytes count as unreadable: one failed
// read decides nothing. Each failure is logged as fn's when fn is given.
bool ReadDevice(int fd, uint8_t *buf, size_t n, uint64_t off, const char *fn, const char *dev) {
    for (int attempt = 0; attempt < UPDT_PATCH_TRIES; ++attempt) {
        const ssize_t got = PReadFull(fd, buf, n, static_cast<off_t>(off));
        if (got == static_cast<ssize_t>(n)) return true;
        if (fn) LogFileError(__LINE__, fn, "read file", dev, got < 0 ? errno : 0);
        if (got >= 0) return false;  // the device ends before: no read gives more
    }
    return false;
}

// Compares the first length bytes of a file and a device, in chunks of
// chunk bytes. With report, a difference or a short read is logged and the
// bytes count as progress.
int Compare(const char *szFile, const char *szDevice, uint64_t length, int nBufSize, bool report,
            bool *unreadable = nullptr) {
    if (!szFile || !szDevice || length == 0 || nBufSize <= 0) return -1;
    Fd file(OpenInput(szFile));
    if (!file.ok()) {
        LogFileError(__LINE__, "UPDTVerifyFile", "open", szFile, errno);
        return -1;
    }
    Fd dev(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!dev.ok()) {
        LogFileError(__LINE__, "UPDTVerifyFile", "open", szDevice, errno);
        if (unreadable) *unreadable = true;
        return -1;
    }
    // The device is read back in spans of many chunks (one request each
    // instead of one per chunk) and compared chunk by chunk, so a difference
    // is still reported at the start of its chunk.
    const uint64_t chunk = static_cast<uint64_t>(nBufSize);
    const uint64_t span = std::max<uint64_t>(chunk, kVerifySpan / chunk * chunk);
    const size_t bufLen = static_cast<size_t>(std::min<uint64_t>(span, length));
    std::unique_ptr<uint8_t[]> a(new (std::nothrow) uint8_t[bufLen]);
    std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[bufLen]);
    if (!a || !b) {
        LogNoBuffer(__LINE__, "UPDTVerifyFile", nBufSize, errno);
        return -1;
    }
    uint64_t verified = 0;
    while (verified < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(bufLen, length - verified));
        errno = 0;
        ssize_t got = ReadFull(file.fd, a.get(), want);
        if (got < 0) {
            LogFileError(__LINE__, "UPDTVerifyFile", "read file", szFile, errno);
            return -1;
        }
        if (got == 0) break;
        if (!ReadDevice(dev.fd, b.get(), static_cast<size_t>(got), verified,
                        report ? "UPDTVerifyFile" : nullptr, szDevice)) {
            if (unreadable) *unreadable = true;
            return -1;
        }
        for (size_t off = 0; off < static_cast<size_t>(got); off += static_cast<size_t>(chunk)) {
            size_t len =
                std::min<size_t>(static_cast<size_t>(chunk), static_cast<size_t>(got) - off);
            if (memcmp(a.get() + off, b.get() + off, len) != 0) {
                if (report)
                    SLIBLog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%llX",
                            __FILE__, __LINE__, "UPDTVerifyFile", szFile, szDevice,
                            static_cast<unsigned long long>(verified));
                return -1;
            }
            verified += len;
            if (report) {
                gDone += static_cast<int64_t>(len);
                Progress(false);
            }
        }
        if (static_cast<size_t>(got) < want) break;
    }
    if (verified != length) {
        if (report) LogShortRead(__LINE__, "UPDTVerifyFile", szFile, verified, length, errno);
        return -1;
    }
    return 0;
}

enum class Step { kDone, kRetry, kAbort };

bool NeverWrittenDevice(const char *dev) {
    for (const PARTDEVMAP *row = gPartDevMap; row->szDevice; ++row)
        if (strcmp(row->szDevice, dev) == 0) return BlUPDTIsNeverWritten(row->szPart) != 0;
    return false;
}

// Makes the bytes [at, at + len) of the device, whose window starts at the
// CPU address cpu and holds size bytes, writable before they first change.
// The first change of a run unlocks every updatable partition; a block that
// no window held then (a moved or grown partition took it over) gets its
// device unlocked over its present window.
bool Unlock(const char *fn, const char *dev, uint64_t cpu, uint64_t size, uint64_t at,
            uint64_t len) {
    if (!gUnlocked) {
        if (UPDTUnlockAllPartition() != 0) {
            SLIBLog(LOG_ERR, "%s: UPDTUnlockAllPartition() fail", fn);
            return false;
        }
        gUnlocked = true;
        for (int r = 0; r < std::min(nPatchRows, UPDT_ROWS_MAX); ++r)
            if (gWindow[r].size && !BlUPDTIsNeverWritten(gPatchInfo[r].szPart))
                gOpen.emplace_back(gWindow[r].start, gWindow[r].size);
    }
    for (auto &[s, n] : gOpen)
        if (s <= at && at + len <= s + n) return true;
    if (NeverWrittenDevice(dev)) {
        SLIBLog(LOG_ERR, "%s: %s is never unlocked by an update", fn, dev);
        return false;
    }
    if (QAVOMTDUnlockPartition(dev) != 0) {
        SLIBLog(LOG_ERR, "%s: QAVOMTDUnlockPartition(%s) fail", fn, dev);
        return false;
    }
    gOpen.emplace_back(cpu, size);
    return true;
}

// Notes where the kernel now lays a row's partition (size 0: not known).
void SetWindow(int row, uint64_t start, uint64_t size) {
    if (row >= 0 && row < UPDT_ROWS_MAX) gWindow[row] = {start, size};
}

// What the survey before the first change found each erase block of a row's
// target to need. A block that lies in no partition of the old directory is
// not surveyed (it holds no partition's data) and is read when its turn comes.
enum class Fate : uint8_t {
    kUnknown,  // not surveyed
    kSame,     // already holds its target
    kErased,   // erased flash that only needs programming
    kProgram,  // only bits to clear: programmed where it differs
    kErase,    // erased and programmed
};
std::vector<Fate> gFate[UPDT_ROWS_MAX];
// Where the survey found the flash unreadable, for the person at the terminal.
std::string gUnreadable;

Fate Judge(const uint8_t *want, const uint8_t *have, size_t n) {
    if (memcmp(want, have, n) == 0) return Fate::kSame;
    bool erased = true;
    for (size_t i = 0; i < n; ++i) {
        if (want[i] & ~have[i]) return Fate::kErase;
        erased = erased && have[i] == 0xFF;
    }
    return erased ? Fate::kErased : Fate::kProgram;
}

// Brings the device (whose window starts at the CPU address cpu and holds
// size bytes) to len bytes of src followed by erased flash, erase block by
// erase block: a block that already holds its target is left alone, one
// whose target only clears bits is programmed where it differs, any other is
// erased and programmed. On the first attempt a block this run has not
// changed takes the fate the survey found for it (fates, one per block, or
// null); on later attempts, or for a block changed since, it is read again,
// and one that cannot be read then falls back to its fate: a block this run
// never changed and cannot read is never erased for it. Bytes count as
// progress as each block is done.
Step Converge(const char *fn, const char *dev, uint64_t cpu, const std::string &src, uint64_t len,
              uint64_t size, const std::vector<Fate> *fates, int attempt) {
    const uint64_t block = gEraseBlockSize ? gEraseBlockSize : size;
    Fd in;
    if (len > 0) {
        in.fd = OpenInput(src);
        if (!in.ok()) {
            LogFileError(__LINE__, fn, "open", src.c_str(), errno);
            return Step::kRetry;
        }
    }
    Fd out(open(dev, O_RDWR | O_CLOEXEC));
    if (!out.ok()) {
        LogFileError(__LINE__, fn, "open", dev, errno);
        return Step::kRetry;
    }
    std::vector<uint8_t> want(static_cast<size_t>(block)), have(static_cast<size_t>(block));
    for (uint64_t off = 0; off < size; off += block) {
        const size_t n = static_cast<size_t>(std::min(block, size - off));
        const size_t data = off < len ? static_cast<size_t>(std::min<uint64_t>(n, len - off)) : 0;
        std::fill(want.begin(), want.begin() + static_cast<long>(n), 0xFF);
        if (data > 0 && PReadFull(in.fd, want.data(), data, static_cast<off_t>(off)) !=
                            static_cast<ssize_t>(data)) {
            LogFileError(__LINE__, fn, "read file", src.c_str(), errno);
            return Step::kRetry;
        }
        const size_t b = static_cast<size_t>(off / block);
        const bool ours = Changed(cpu + off, n);
        const Fate surveyed = fates && b < fates->size() && !ours ? (*fates)[b] : Fate::kUnknown;
        Fate fate = attempt == 0 ? surveyed : Fate::kUnknown;
        if (fate == Fate::kErased)
            std::fill(have.begin(), have.begin() + static_cast<long>(n), 0xFF);
        if (fate == Fate::kUnknown || fate == Fate::kProgram) {
            if (ReadDevice(out.fd, have.data(), n, off, fn, dev)) {
                fate = Judge(want.data(), have.data(), n);
            } else if (surveyed != Fate::kUnknown) {
                // Read before the first change and not changed since: what
                // the survey found still holds. Programming the whole target
                // only clears the bits it clears.
                fate = surveyed == Fate::kProgram ? Fate::kErased : surveyed;
                if (fate == Fate::kErased)
                    std::fill(have.begin(), have.begin() + static_cast<long>(n), 0xFF);
            } else {
                // Flash this run already changed, or that no partition
                // holds: it is rewritten whole and the read back judges it.
                fate = Fate::kErase;
            }
        }
        if (fate != Fate::kSame) {
            if (!Unlock(fn, dev, cpu, size, cpu + off, n)) return Step::kAbort;
            if (fate == Fate::kErase) {
                if (QAVOMTDEraseRange(dev, static_cast<uint32_t>(off), static_cast<uint32_t>(n)) !=
                    0) {
                    int e = errno;
                    if (!Refused(e)) NoteChange(cpu + off, n);
                    SLIBLog(LOG_ERR, "%s: QAVOMTDErasePartition() fail", fn);
                    return Step::kRetry;
                }
                NoteChange(cpu + off, n);
                std::fill(have.begin(), have.begin() + static_cast<long>(n), 0xFF);
            }
            // Program each chunk from its first to its last differing byte.
            for (size_t c = 0; c < n; c += kWriteChunk) {
                const size_t end = std::min<size_t>(n, c + kWriteChunk);
                size_t lo = c, hi = end;
                while (lo < hi && want[lo] == have[lo])
                    ++lo;
                while (hi > lo && want[hi - 1] == have[hi - 1])
                    --hi;
                if (lo == hi) continue;
                if (!PWriteFull(out.fd, want.data() + lo, hi - lo, static_cast<off_t>(off + lo))) {
                    int e = errno;
                    if (!Refused(e)) NoteChange(cpu + off + lo, hi - lo);
                    LogFileError(__LINE__, fn, "write file", dev, e);
                    return Step::kRetry;
                }
                NoteChange(cpu + off + lo, hi - lo);
            }
        }
        gDone += static_cast<int64_t>(data);
        Progress(false);
    }
    return Step::kDone;
}

// Up to three attempts of bringing a partition to its target and reading
// its data back.
Step WriteRow(const char *fn, const char *dev, uint64_t cpu, const std::string &src, uint64_t len,
              uint64_t size, int64_t rowStart, const std::vector<Fate> *fates) {
    for (int attempt = 0; attempt < UPDT_PATCH_TRIES; ++attempt) {
        gDone = rowStart;
        Progress(true);
        SLIBLog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%d/%d]...", __FILE__, __LINE__,
                fn, dev, attempt, UPDT_PATCH_TRIES);
        SLIBLog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%d/%d]...", __FILE__, __LINE__,
                fn, dev, attempt, UPDT_PATCH_TRIES);
        Step s = Converge(fn, dev, cpu, src, len, size, fates, attempt);
        if (s == Step::kAbort) return s;
        if (s == Step::kRetry) continue;
        if (len == 0) return Step::kDone;
        SLIBLog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%d/%d]...", __FILE__,
                __LINE__, fn, dev, attempt, UPDT_PATCH_TRIES);
        if (Compare(src.c_str(), dev, len, kVerifyChunk, true) == 0) return Step::kDone;
    }
    return Step::kRetry;
}

// The place a row is written from: its image, or for a row the resizing moved
// without an image of its own, its backup copy; and its old directory entry.
struct Source {
    const char *device = nullptr;
    std::string path;
    int entry = -1;
};

// Checks, before anything is unlocked, that every row to write has a device
// and a complete source that fits where it goes, and that the backup of each
// holds its whole old partition.
bool CheckSources(const FISDIRENTRY *entries, int n, std::vector<Source> *out) {
    out->assign(nPatchRows, Source{});
    for (int r = 0; r < nPatchRows; ++r) {
        const PATCHINFO &row = gPatchInfo[r];
        if (!row.fneedupdate) continue;
        Source &s = (*out)[r];
        s.device = SzUPDTGetDeviceByName(row.szPart);
        if (!s.device) {
            SLIBLog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return false;
        }
        int idx = GetIdxByName(row.szPart, entries, n);
        if (idx < 0) {
            SLIBLog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, r,
                    row.szPart);
            return false;
        }
        s.entry = idx;
        if (BlUPDTIsNeverWritten(row.szPart)) {
            SLIBLog(LOG_ERR, "%s(%d): partition [%s] is never written by an update", __func__,
                    __LINE__, row.szPart);
            return false;
        }
        if (row.datalen > row.size) {
            SLIBLog(LOG_ERR, "%s(%d): %u bytes for [%s] do not fit its %u bytes", __func__,
                    __LINE__, row.datalen, row.szPart, row.size);
            return false;
        }
        const std::string backup = BackupFile(EntryName(entries[idx]));
        if (gBackupDone && RegularFileSize(backup) != entries[idx].size) {
            SLIBLog(LOG_ERR, "%s(%d): backup [%s] does not hold the whole partition (%u bytes)",
                    __func__, __LINE__, backup.c_str(), entries[idx].size);
            return false;
        }
        if (row.fhasimage) {
            s.path = std::string(szUpdateDir) + "/" + row.szFile;
        } else if (gBackupDone) {
            s.path = backup;
        } else {
            SLIBLog(LOG_ERR, "%s(%d): [%s] must move but has neither an image nor a backup",
                    __func__, __LINE__, row.szPart);
            return false;
        }
        // An image must still be the one the records were made from (a
        // prefix of a grown file is no image); a backup holds more than the
        // data it gives.
        int64_t size = RegularFileSize(s.path);
        bool fits = row.fhasimage ? size == int64_t{row.datalen} : size >= int64_t{row.datalen};
        if (size < 0 || !fits || !Readable(s.path)) {
            SLIBLog(LOG_ERR, "%s(%d): source [%s] of [%s] is missing, unreadable or changed",
                    __func__, __LINE__, s.path.c_str(), row.szPart);
            return false;
        }
    }
    return true;
}

// Reads len bytes of flash at the CPU address cpu through the partitions of
// the old directory, as the kernel lays them before anything moves. 1 read,
// 0 a part of the range lies in no partition (nothing to read it through),
// -1 unreadable after the retries (where says at which device and offset).
int ReadFlash(const FISDIRENTRY *entries, int n, uint64_t cpu, uint8_t *buf, size_t len,
              std::string *where) {
    size_t covered = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t base = entries[i].flash_base, end = base + entries[i].size;
        const uint64_t lo = std::max<uint64_t>(base, cpu), hi = std::min<uint64_t>(end, cpu + len);
        if (lo >= hi) continue;
        const std::string name = EntryName(entries[i]);
        const char *dev = SzUPDTGetDeviceByName(name.c_str());
        if (!dev) return 0;
        char at[64];
        snprintf(at, sizeof at, " at offset 0x%llX", static_cast<unsigned long long>(lo - base));
        *where = std::string(dev) + at;
        Fd fd(open(dev, O_RDONLY | O_CLOEXEC));
        if (!fd.ok()) {
            LogFileError(__LINE__, "UPDTDoPatch", "open", dev, errno);
            return -1;
        }
        if (!ReadDevice(fd.fd, buf + (lo - cpu), static_cast<size_t>(hi - lo), lo - base,
                        "UPDTDoPatch", dev))
            return -1;
        covered += static_cast<size_t>(hi - lo);
    }
    return covered == len ? 1 : 0;
}

// Before the first change of the update: reads every erase block of every
// row to write, where the row will lie, and notes what each needs (gFate).
// 0; -1 a source cannot be read; -2 a block of the flash cannot be read (the
// update stops before it writes anything: what cannot be read is no reason
// to rewrite it).
int Survey(const FISDIRENTRY *entries, int n, const std::vector<Source> &sources) {
    gUnreadable.clear();
    const uint64_t block = gEraseBlockSize;
    for (int r = 0; r < std::min(nPatchRows, UPDT_ROWS_MAX); ++r) {
        gFate[r].clear();
        const PATCHINFO &row = gPatchInfo[r];
        if (!row.fneedupdate || block == 0) continue;
        Fd in;
        if (row.datalen > 0) {
            in.fd = OpenInput(sources[r].path);
            if (!in.ok()) {
                LogFileError(__LINE__, "UPDTDoPatch", "open", sources[r].path.c_str(), errno);
                return -1;
            }
        }
        std::vector<uint8_t> want(static_cast<size_t>(block)), have(static_cast<size_t>(block));
        for (uint64_t off = 0; off < row.size; off += block) {
            const size_t len = static_cast<size_t>(std::min<uint64_t>(block, row.size - off));
            const size_t data =
                off < row.datalen ? static_cast<size_t>(std::min<uint64_t>(len, row.datalen - off))
                                  : 0;
            std::fill(want.begin(), want.end(), 0xFF);
            if (data > 0 && PReadFull(in.fd, want.data(), data, static_cast<off_t>(off)) !=
                                static_cast<ssize_t>(data)) {
                LogFileError(__LINE__, "UPDTDoPatch", "read file", sources[r].path.c_str(), errno);
                return -1;
            }
            std::string where;
            const int got = ReadFlash(entries, n, row.start + off, have.data(), len, &where);
            if (got < 0) {
                gUnreadable = where;
                SLIBLog(LOG_ERR, "%s(%d): the flash cannot be read (%s, [%s]): nothing was written",
                        "UPDTDoPatch", __LINE__, where.c_str(), row.szPart);
                return -2;
            }
            gFate[r].push_back(got == 0 ? Fate::kUnknown : Judge(want.data(), have.data(), len));
        }
    }
    return 0;
}

// The record of a whole backup: the flash directory its copies were taken
// from, written once every copy was read back and before the first change.
// A backup folder that holds it is the old flash, whole: after a kill, a
// power cut or a failed roll-back it may be the only copy left. One without
// it was left by a run killed while it copied (which changed nothing) or by
// an older updater. Text, one line per entry: the name's 16 bytes in hex,
// then flash_base, mem_base, size, entry_point, data_length, desc_cksum and
// file_cksum, 8 hex digits each.
constexpr char kRecord[] = "directory";
constexpr char kRecordNew[] = "directory.new";
constexpr char kRecordHead[] = "flash backup 1";
constexpr size_t kRecordLine = 32 + 7 * 9;
constexpr off_t kRecordMax = 64 * 1024;

std::string RecordText(const FISDIRENTRY *e, int n) {
    std::string t = std::string(kRecordHead) + "\n";
    char b[16];
    for (int i = 0; i < n; ++i) {
        for (char c : e[i].szName) {
            snprintf(b, sizeof b, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            t += b;
        }
        for (uint32_t v : {e[i].flash_base, e[i].mem_base, e[i].size, e[i].entry_point,
                           e[i].data_length, e[i].desc_cksum, e[i].file_cksum}) {
            snprintf(b, sizeof b, " %08x", static_cast<unsigned>(v));
            t += b;
        }
        t += "\n";
    }
    return t;
}

bool HexField(const std::string &line, size_t at, size_t digits, uint32_t *v) {
    *v = 0;
    for (size_t k = 0; k < digits; ++k) {
        const char c = line[at + k];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        *v = *v << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

bool ParseRecord(const std::string &text, std::vector<FISDIRENTRY> *out) {
    out->clear();
    const std::string head = std::string(kRecordHead) + "\n";
    if (text.compare(0, head.size(), head) != 0) return false;
    for (size_t at = head.size(); at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos || end - at != kRecordLine) return false;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        FISDIRENTRY e{};
        for (size_t k = 0; k < sizeof e.szName; ++k) {
            uint32_t c;
            if (!HexField(line, 2 * k, 2, &c)) return false;
            e.szName[k] = static_cast<char>(c);
        }
        uint32_t *fields[] = {&e.flash_base,  &e.mem_base,   &e.size,      &e.entry_point,
                              &e.data_length, &e.desc_cksum, &e.file_cksum};
        for (size_t f = 0; f < 7; ++f)
            if (line[32 + 9 * f] != ' ' || !HexField(line, 33 + 9 * f, 8, fields[f])) return false;
        out->push_back(e);
    }
    return !out->empty();
}

// A folder of the update's own: root's (this process's user's), a real
// folder, and nobody else may make or replace names in it.
bool OwnFolder(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file of the backup as this run's updater makes them.
bool OwnCopy(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Writes the record into the backup folder: a new file, synced, then
// renamed to its name, so that a record is there whole or not at all.
bool WriteRecord(const FISDIRENTRY *e, int n) {
    const std::string text = RecordText(e, n);
    Fd fd(
        openat(gBackupFd, kRecordNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok() || !WriteFull(fd.fd, text.data(), text.size()) || fsync(fd.fd) != 0 ||
        renameat(gBackupFd, kRecordNew, gBackupFd, kRecord) != 0 || fsync(gBackupFd) != 0) {
        LogFileError(__LINE__, "UPDTBackupOldPartition", "write", kRecord, errno);
        return false;
    }
    return true;
}

// Copies the partition's size bytes from its device into the new file name
// of the backup folder, then reads the copy back through the folder and
// compares it with the device. Up to three attempts, each reading the
// device from its start; a read that fails fails the attempt.
bool CopyPartition(const std::string &name, const char *dev, uint32_t size) {
    static constexpr const char kFn[] = "UPDTBackupOldPartition";
    const std::string file = UPDT_BACKUP_PREFIX + name;
    Fd out(
        openat(gBackupFd, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) {
        LogFileError(__LINE__, kFn, "create", file.c_str(), errno);
        return false;
    }
    std::vector<uint8_t> buf(kWriteChunk);
    for (int attempt = 0; attempt < UPDT_PATCH_TRIES; ++attempt) {
        SLIBLog(LOG_ERR, "%s(%d): copy %s to [%s], attempt [%d/%d]", kFn, __LINE__, dev,
                BackupFile(name).c_str(), attempt, UPDT_PATCH_TRIES);
        if (ftruncate(out.fd, 0) != 0) {
            LogFileError(__LINE__, kFn, "truncate", file.c_str(), errno);
            continue;
        }
        Fd in(open(dev, O_RDONLY | O_CLOEXEC));
        if (!in.ok()) {
            LogFileError(__LINE__, kFn, "open", dev, errno);
            continue;
        }
        bool copied = true;
        for (uint64_t off = 0; off < size && copied; off += kWriteChunk) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kWriteChunk, size - off));
            const ssize_t got = PReadFull(in.fd, buf.data(), n, static_cast<off_t>(off));
            if (got != static_cast<ssize_t>(n)) {
                LogFileError(__LINE__, kFn, "read file", dev, got < 0 ? errno : 0);
                copied = false;
            } else if (!PWriteFull(out.fd, buf.data(), n, static_cast<off_t>(off))) {
                LogFileError(__LINE__, kFn, "write file", file.c_str(), errno);
                copied = false;
            }
        }
        if (!copied) continue;
        if (fsync(out.fd) != 0) {
            LogFileError(__LINE__, kFn, "sync", file.c_str(), errno);
            continue;
        }
        const int64_t got = RegularFileSize(BackupFile(name));
        if (got != size) {
            SLIBLog(LOG_ERR, "%s(%d): backup of [%s] holds %lld bytes, %u expected", kFn, __LINE__,
                    name.c_str(), static_cast<long long>(got), size);
            continue;
        }
        // A copy is trusted only once it was read back from the device: it
        // may be the only copy of the partition left.
        if (size == 0 ||
            Compare(BackupFile(name).c_str(), dev, size, kRestoreVerifyChunk, false) == 0)
            return true;
        SLIBLog(LOG_ERR, "%s(%d): backup of [%s] differs from %s, attempt [%d/%d]", kFn, __LINE__,
                name.c_str(), dev, attempt, UPDT_PATCH_TRIES);
    }
    return false;
}

// Sets aside whatever stands at the backup folder's name when this run
// makes its own: a folder left by an earlier run (after a failed roll-back
// of an older updater it may be the only copy of the flash as it was) or
// anything another account put there. It goes to the first free name
// "b@ckup.N", and the update log says where; false when it cannot.
bool SetAsideBackup(int updFd) {
    const std::string dir = BackupDir();
    struct stat st;
    if (fstatat(updFd, UPDT_BACKUP_DIR, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    for (int k = 1; k < 10000; ++k) {
        const std::string to = std::string(UPDT_BACKUP_DIR) + "." + std::to_string(k);
        if (fstatat(updFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) break;
        if (renameat(updFd, UPDT_BACKUP_DIR, updFd, to.c_str()) != 0) break;
        const std::string line =
            "The backup of an earlier update was moved to " + std::string(szUpdateDir) + "/" + to;
        SLIBLog(LOG_ERR, "%s(%d): %s", "UPDTBackupOldPartition", __LINE__, line.c_str());
        UPDTLog(line.c_str());
        return true;
    }
    SLIBLog(LOG_ERR, "%s(%d): cannot move the earlier backup [%s] aside, errno = %d",
            "UPDTBackupOldPartition", __LINE__, dir.c_str(), errno);
    return false;
}

// Makes the backup folder fresh and keeps its descriptor: a folder this
// call made, checked through the descriptor it reads and writes by.
bool MakeBackupFolder() {
    CloseBackupFolder();
    Fd upd(open(szUpdateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!upd.ok()) {
        LogFileError(__LINE__, "UPDTBackupOldPartition", "open", szUpdateDir, errno);
        return false;
    }
    if (!SetAsideBackup(upd.fd)) return false;
    if (mkdirat(upd.fd, UPDT_BACKUP_DIR, 0700) != 0) {
        LogFileError(__LINE__, "UPDTBackupOldPartition", "make", BackupDir().c_str(), errno);
        return false;
    }
    Fd dir(openat(upd.fd, UPDT_BACKUP_DIR,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!dir.ok() || fstat(dir.fd, &st) != 0 || !OwnFolder(st)) {
        SLIBLog(LOG_ERR, "%s(%d): the backup folder [%s] is not the one this run made",
                "UPDTBackupOldPartition", __LINE__, BackupDir().c_str());
        return false;
    }
    gBackupFd = dir.fd;
    dir.fd = -1;
    return true;
}

// Why the backup an interrupted run left cannot be taken over.
std::string gKeptProblem;

// Reads the record of the backup folder open at dirFd: 1 read and whole, 0
// there is none, -1 one stands there that cannot be read or is damaged.
int ReadRecord(int dirFd, std::vector<FISDIRENTRY> *out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd(openat(dirFd, kRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.ok() && errno == ENOENT) return 0;
        struct stat st;
        if (!fd.ok() || fstat(fd.fd, &st) != 0) continue;
        if (!OwnCopy(st) || st.st_size > kRecordMax) {
            gKeptProblem = "its record is not a file of the updater's own";
            return -1;
        }
        std::string text(static_cast<size_t>(st.st_size), '\0');
        if (PReadFull(fd.fd, text.data(), text.size(), 0) != st.st_size) continue;
        if (ParseRecord(text, out)) return 1;
        gKeptProblem = "its record is damaged";
        return -1;
    }
    gKeptProblem = std::string("its record cannot be read: ") + strerror(errno);
    return -1;
}

// Sets a partition's window, up to three times.
bool MoveWindow(const char *dev, uint32_t base, uint32_t size) {
    for (int attempt = 0; attempt < UPDT_PATCH_TRIES; ++attempt)
        if (QAVOMTDModifyPartitionSize(dev, base, size) == 0) return true;
    return false;
}

}  // namespace

extern "C" int UPDTFindKeptBackup(FISDIRENTRY *pEntries, int n) {
    gResumed = false;
    gKeptProblem.clear();
    CloseBackupFolder();
    if (!pEntries || n <= 0) return 0;
    try {
        const std::string where = BackupDir();
        Fd upd(open(szUpdateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!upd.ok()) return 0;  // the backup's own making says why
        Fd dir(openat(upd.fd, UPDT_BACKUP_DIR,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st;
        // Nothing there, or nothing of the updater's own: set aside when
        // the backup is made.
        if (!dir.ok() || fstat(dir.fd, &st) != 0 || !OwnFolder(st)) return 0;
        std::vector<FISDIRENTRY> kept;
        int r = ReadRecord(dir.fd, &kept);
        if (r == 0) return 0;
        // The copies must be those of this flash's partitions, each whole.
        if (r > 0 && static_cast<int>(kept.size()) != n) {
            gKeptProblem = "it was taken from a flash directory of " + std::to_string(kept.size()) +
                           " entries, this one has " + std::to_string(n);
            r = -1;
        }
        for (int i = 0; r > 0 && i < n; ++i) {
            const std::string name = EntryName(kept[static_cast<size_t>(i)]);
            if (name != EntryName(pEntries[i])) {
                gKeptProblem =
                    "its entry [" + name + "] is not this flash's [" + EntryName(pEntries[i]) + "]";
                r = -1;
                break;
            }
            const std::string file = UPDT_BACKUP_PREFIX + name;
            if (fstatat(dir.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !OwnCopy(st) ||
                st.st_size != kept[static_cast<size_t>(i)].size) {
                gKeptProblem = "its copy of [" + name + "] is missing or not whole";
                r = -1;
            }
        }
        if (r < 0) {
            const std::string line = "The backup of an interrupted update in " + where +
                                     " cannot be used (" + gKeptProblem + ")";
            SLIBLog(LOG_ERR, "%s(%d): %s", __func__, __LINE__, line.c_str());
            UPDTLog(line.c_str());
            return -1;
        }
        std::copy(kept.begin(), kept.end(), pEntries);
        gBackupFd = dir.fd;
        dir.fd = -1;
        gResumed = true;
        const std::string line = "The backup of an interrupted update in " + where +
                                 " holds the flash as it was before: this run goes on from it";
        SLIBLog(LOG_ERR, "%s(%d): %s", __func__, __LINE__, line.c_str());
        UPDTLog(line.c_str());
        return 1;
    } catch (const std::bad_alloc &) {
        gKeptProblem = "out of memory";
        return -1;
    }
}

extern "C" int UPDTForgetBackup(void) {
    // The record goes first: a removal a kill interrupts leaves a folder
    // without it, which the next run sets aside instead of taking over.
    int r = 0;
    if (gBackupFd >= 0 && unlinkat(gBackupFd, kRecord, 0) != 0 && errno != ENOENT) {
        LogFileError(__LINE__, __func__, "remove", kRecord, errno);
        r = -1;
    }
    CloseBackupFolder();
    gResumed = false;
    return r;
}

extern "C" const char *SzUPDTKeptBackupProblem(void) {
    return gKeptProblem.empty() ? nullptr : gKeptProblem.c_str();
}

extern "C" int BlUPDTBackupResumed(void) {
    return gResumed ? 1 : 0;
}

extern "C" int UPDTSetWindows(const FISDIRENTRY *pEntries, int n, int all) {
    if (!pEntries || n <= 0) return -1;
    int result = 0;
    for (int i = 0; i < n; ++i) {
        const FISDIRENTRY &e = pEntries[i];
        const std::string name = EntryName(e);
        if (BlUPDTIsNeverWritten(name.c_str())) continue;  // never moved
        const char *dev = SzUPDTGetDeviceByName(name.c_str());
        if (!dev) continue;
        if (!all) {
            // Only a window of another size than its entry's is known to
            // be out of place (the kernel tells no window's start).
            mtd_info_user info;
            if (QAVOMTDGetDeviceInfo(dev, &info, sizeof info) != 0 || info.size == e.size) continue;
        }
        if (!MoveWindow(dev, e.flash_base, e.size)) {
            SLIBLog(LOG_ERR, "%s(%d): cannot set the window of [%s] to 0x%08X, 0x%08X", __func__,
                    __LINE__, name.c_str(), e.flash_base, e.size);
            result = -1;
            continue;
        }
        SLIBLog(LOG_ERR, "%s(%d): the window of [%s] set to its directory entry: 0x%08X, 0x%08X",
                __func__, __LINE__, name.c_str(), e.flash_base, e.size);
    }
    return result;
}

extern "C" int UPDTBackupOldPartition(const FISDIRENTRY *pEntries, int n) {
    if (!pEntries || n <= 0) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    gBackupDone = false;
    try {
        if (gResumed && gBackupFd >= 0) {
            // The copies of the interrupted run are the flash as it was.
            gBackupMade = true;
            gBackupDone = true;
            return 0;
        }
        gResumed = false;
        if (!MakeBackupFolder()) return -1;
        gBackupMade = true;
        for (int i = 0; i < n; ++i) {
            const std::string name = EntryName(pEntries[i]);
            const char *dev = SzUPDTGetDeviceByName(name.c_str());
            if (!dev) {
                SLIBLog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
                return -1;
            }
            if (!CopyPartition(name, dev, pEntries[i].size)) {
                SLIBLog(LOG_ERR, "%s(%d): the backup of [%s] cannot be confirmed", __func__,
                        __LINE__, name.c_str());
                return -1;
            }
            UPDTSetProgress('P', 30 + 5 * i);
        }
        if (!WriteRecord(pEntries, n)) return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    gBackupDone = true;
    return 0;
}

extern "C" int BlUPDTBackupMade(void) {
    return gBackupMade ? 1 : 0;
}

extern "C" int UPDTCopyFile(const char *szSource, const char *szDevice, uint64_t length,
                            int nBufSize) {
    if (!szSource || !szDevice || length == 0 || nBufSize <= 0) return -1;
    Fd in(open(szSource, O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        LogFileError(__LINE__, __func__, "open", szSource, errno);
        return -1;
    }
    Fd out(open(szDevice, O_WRONLY | O_CLOEXEC));
    if (!out.ok()) {
        LogFileError(__LINE__, __func__, "open", szDevice, errno);
        return -1;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[nBufSize]);
    if (!buf) {
        LogNoBuffer(__LINE__, __func__, nBufSize, errno);
        return -1;
    }
    uint64_t copied = 0;
    while (copied < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(nBufSize, length - copied));
        errno = 0;
        ssize_t got = ReadFull(in.fd, buf.get(), want);
        if (got < 0) {
            LogFileError(__LINE__, __func__, "read file", szSource, errno);
            return -1;
        }
        if (got == 0) break;
        if (!WriteFull(out.fd, buf.get(), static_cast<size_t>(got))) {
            LogFileError(__LINE__, __func__, "write file", szDevice, errno);
            return -1;
        }
        copied += static_cast<uint64_t>(got);
        gDone += got;
        Progress(false);
        if (static_cast<size_t>(got) < want) break;
    }
    if (copied != length) {
        LogShortRead(__LINE__, __func__, szSource, copied, length, errno);
        return -1;
    }
    return 0;
}

extern "C" int UPDTVerifyFile(const char *szFile, const char *szDevice, uint64_t length,
                              int nBufSize) {
    return Compare(szFile, szDevice, length, nBufSize, true);
}

static int DoPatch(const FISDIRENTRY *pEntries, int n) {
    static constexpr const char kFn[] = "UPDTDoPatch";
    if (!pEntries || n <= 0) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    std::fill(std::begin(gRow), std::end(gRow), RowState{});
    gChanged.clear();
    gUnlocked = false;
    gOpen.clear();
    if (BlUPDTNegativeBalance(gPatchInfo, nPatchRows)) {
        SLIBLog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", kFn, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, nPatchRows) != 0) {
            SLIBLog(LOG_ERR, "%s(%d): fail to resize", kFn, __LINE__);
            UPDTTellMisfit(kFn);
            return -1;
        }
    }
    std::vector<Source> sources;
    if (!CheckSources(pEntries, n, &sources)) return -1;
    // Every block's fate is known before the first change.
    if (const int s = Survey(pEntries, n, sources); s != 0) return s;
    // The kernel lays each partition where the old directory says.
    for (int r = 0; r < std::min(nPatchRows, UPDT_ROWS_MAX); ++r) {
        int idx = GetIdxByName(gPatchInfo[r].szPart, pEntries, n);
        if (idx >= 0)
            SetWindow(r, pEntries[idx].flash_base, pEntries[idx].size);
        else
            SetWindow(r, 0, 0);
    }
    gTotal = 0;
    for (int r = 0; r < nPatchRows; ++r)
        if (gPatchInfo[r].fneedupdate) gTotal += 2 * int64_t{gPatchInfo[r].datalen};
    int64_t rowStart = 0;
    for (int r = 0; r < nPatchRows; ++r) {
        PATCHINFO &row = gPatchInfo[r];
        if (!row.fneedupdate) {
            SLIBLog(LOG_ERR, "%s: skip updating [%s]", kFn, row.szPart);
            continue;
        }
        const char *dev = sources[r].device;
        const FISDIRENTRY &old = pEntries[sources[r].entry];
        // The kernel's window of the partition, only when it changes.
        if (row.start != old.flash_base || row.size != old.size) {
            if (QAVOMTDModifyPartitionSize(dev, row.start, row.size) != 0) {
                SLIBLog(LOG_ERR, "%s: QAVOMTDModifyPartitionSize() fail", kFn);
                SetWindow(r, 0, 0);
                return -1;
            }
            gRow[r].moved = true;
            SetWindow(r, row.start, row.size);
        }
        Step s = WriteRow(kFn, dev, row.start, sources[r].path, row.datalen, row.size, rowStart,
                          &gFate[r]);
        if (s == Step::kAbort) return -1;
        if (s != Step::kDone) {
            SLIBLog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %d counts failed ...", __FILE__,
                    __LINE__, kFn, dev, UPDT_PATCH_TRIES);
            return -1;
        }
        gRow[r].completed = true;
        // The entry follows its verified image, and only when it changes.
        if (!SameEntry(old, row.start, row.size, row.datalen)) {
            QAVOMTDFISENTRY req;
            SendEntry(&req, row.szPart, row.start, row.size, row.datalen);
            gRow[r].entrySent = true;
            if (QAVOMTDModifyFISEntry(gszDevMtdPartition, &req) != 0) {
                SLIBLog(LOG_ERR, "%s: QAVOMTDModifyFISEntry() fail", kFn);
                return -1;
            }
            gRow[r].entryNew = true;
        }
        SLIBLog(LOG_ERR, "%s: Finish updating [%s]", kFn, row.szPart);
        rowStart += 2 * int64_t{row.datalen};
    }
    return 0;
}

// Sends a directory entry, up to three times.
static bool PutEntry(const char *name, uint32_t base, uint32_t size, uint32_t datalen) {
    QAVOMTDFISENTRY req;
    SendEntry(&req, name, base, size, datalen);
    for (int attempt = 0; attempt < UPDT_PATCH_TRIES; ++attempt)
        if (QAVOMTDModifyFISEntry(gszDevMtdPartition, &req) == 0) return true;
    return false;
}

static int RollBack(const FISDIRENTRY *pEntries, int n) {
    static constexpr const char kFn[] = "UPDTRollBack";
    if (!pEntries || n <= 0) {
        SLIBLog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    gTotal = 0;  // the roll-back writes no percentages
    bool failed = false;
    // The rows the patch may have changed: a moved window, a directory entry
    // sent, or flash of its old place erased or written.
    const int rows = std::min(nPatchRows, UPDT_ROWS_MAX);
    std::vector<int> idx(rows, -1);
    std::vector<bool> todo(rows, false);
    bool any = false;
    for (int r = 0; r < rows; ++r) {
        const PATCHINFO &row = gPatchInfo[r];
        idx[r] = GetIdxByName(row.szPart, pEntries, n);
        if (idx[r] < 0) {
            SLIBLog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kFn, __LINE__, r,
                    row.szPart);
            if (gRow[r].moved || gRow[r].entrySent) failed = true;
            continue;
        }
        const FISDIRENTRY &old = pEntries[idx[r]];
        // A run that goes on from an interrupted run's backup does not know
        // what that run changed: every row goes back to its copy (a block
        // that holds it already is left alone).
        todo[r] =
            gResumed || gRow[r].moved || gRow[r].entrySent || Changed(old.flash_base, old.size);
        if (!todo[r]) SLIBLog(LOG_ERR, "%s: skip recoverying [%s]", kFn, row.szPart);
        any = any || todo[r];
    }
    if (!any) return failed ? -1 : 0;

    // The directory as it stands now says which entries must go back.
    std::vector<FISDIRENTRY> now;
    int need = 0;
    int count = QAVOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &need);
    if (count > 0) {
        now.resize(static_cast<size_t>(count));
        if (QAVOMTDGetPartitionInfo(gszDevMtdPartition, now.data(), need, &need) != count)
            now.clear();
    }
    // Entries first: a row whose entry cannot be put back keeps the new
    // image that its entry describes.
    std::vector<bool> keepNew(rows, false), entryBack(rows, false);
    for (int r = 0; r < rows; ++r) {
        if (!todo[r]) continue;
        const FISDIRENTRY &old = pEntries[idx[r]];
        int cur = now.empty() ? -1
                              : GetIdxByName(gPatchInfo[r].szPart, now.data(),
                                             static_cast<int>(now.size()));
        bool isOld = cur >= 0 ? SameEntry(now[cur], old.flash_base, old.size, old.data_length)
                              : !gRow[r].entrySent;
        if (isOld) continue;
        if (PutEntry(EntryName(old).c_str(), old.flash_base, old.size, old.data_length)) {
            entryBack[r] = true;
            continue;
        }
        SLIBLog(LOG_ERR, "%s: QAVOMTDModifyFISEntry() fail", kFn);
        failed = true;
        if (gRow[r].completed && gRow[r].entryNew) keepNew[r] = true;
    }
    // A row whose old place lies under a row kept new stays new as well.
    for (bool grew = true; grew;) {
        grew = false;
        for (int r = 0; r < rows; ++r) {
            if (!todo[r] || keepNew[r]) continue;
            const FISDIRENTRY &old = pEntries[idx[r]];
            for (int x = 0; x < rows; ++x) {
                if (!keepNew[x] || x == r) continue;
                if (!Overlaps(old.flash_base, old.size, gPatchInfo[x].start, gPatchInfo[x].size))
                    continue;
                const PATCHINFO &row = gPatchInfo[r];
                if (gRow[r].completed &&
                    (!entryBack[r] || PutEntry(row.szPart, row.start, row.size, row.datalen)))
                    keepNew[r] = true;
                else
                    SLIBLog(LOG_ERR, "%s: [%s] cannot be restored under [%s] kept new", kFn,
                            row.szPart, gPatchInfo[x].szPart);
                todo[r] = false;
                failed = true;
                grew = true;
                break;
            }
        }
    }
    for (int r = 0; r < rows; ++r) {
        if (keepNew[r]) {
            SLIBLog(LOG_ERR, "%s: [%s] keeps its new image: its directory entry cannot be put back",
                    kFn, gPatchInfo[r].szPart);
            todo[r] = false;
        }
        if (!todo[r]) continue;
        const PATCHINFO &row = gPatchInfo[r];
        const FISDIRENTRY &old = pEntries[idx[r]];
        const char *dev = SzUPDTGetDeviceByName(row.szPart);
        if (!dev) {
            SLIBLog(LOG_ERR, "%s(%d): fail to get device path", kFn, __LINE__);
            failed = true;
            continue;
        }
        if (gRow[r].moved || old.flash_base != row.start || old.size != row.size) {
            if (!MoveWindow(dev, old.flash_base, old.size)) {
                SLIBLog(LOG_ERR, "%s: QAVOMTDModifyPartitionSize() fail", kFn);
                SetWindow(r, 0, 0);
                failed = true;
                continue;
            }
            SetWindow(r, old.flash_base, old.size);
        }
        const std::string backup = BackupFile(EntryName(old));
        SLIBLog(LOG_ERR, "%s:%d(%s) QAVOMTDErasePartition(%s)...", __FILE__, __LINE__, kFn, dev);
        Step s = WriteRow(kFn, dev, old.flash_base, backup, old.size, old.size, 0, nullptr);
        if (s != Step::kDone) {
            SLIBLog(LOG_ERR, "%s:%d(%s) Try to restore [%s] %d counts failed ...", __FILE__,
                    __LINE__, kFn, dev, UPDT_PATCH_TRIES);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}

extern "C" void UPDTTellMisfit(const char *szFunc) {
    const char *misfit = SzUPDTLayoutMisfit();
    if (!misfit) return;
    try {
        const std::string line = std::string("The images do not fit this unit's flash layout (") +
                                 misfit + "): nothing was written";
        SLIBLog(LOG_ERR, "%s(%d): %s", szFunc, __LINE__, line.c_str());
        UPDTLog(line.c_str());
        if (UPDTWriteMessage(UPDT_MESSAGE_KEY, line.c_str()) < 0)
            SLIBLog(LOG_ERR, "%s(%d): the message file cannot be written", szFunc, __LINE__);
    } catch (const std::bad_alloc &) {
    }
}

extern "C" const char *SzUPDTUnreadableFlash(void) {
    return gUnreadable.empty() ? nullptr : gUnreadable.c_str();
}

int updt::Holds(const std::string &file, const char *device, uint64_t len) {
    if (len == 0) return 1;
    bool unreadable = false;
    if (Compare(file.c_str(), device, len, kRestoreVerifyChunk, false, &unreadable) == 0) return 1;
    return unreadable ? -1 : 0;
}

int64_t updt::SourceSize(const std::string &path) {
    return RegularFileSize(path);
}

bool updt::CopyToDevice(const std::string &src, const char *device, uint64_t len, uint32_t chunk) {
    static constexpr const char kFn[] = "UPDTCopyToDevice";
    SLIBLog(LOG_ERR, "%s(%d): copy [%s] to %s, %llu bytes in pieces of %u", kFn, __LINE__,
            src.c_str(), device, static_cast<unsigned long long>(len), chunk);
    Fd in(OpenInput(src));
    if (!in.ok()) {
        LogFileError(__LINE__, kFn, "open", src.c_str(), errno);
        return false;
    }
    Fd out(open(device, O_WRONLY | O_CLOEXEC));
    if (!out.ok()) {
        LogFileError(__LINE__, kFn, "open", device, errno);
        return false;
    }
    std::vector<uint8_t> buf(chunk ? chunk : kWriteChunk);
    for (uint64_t off = 0; off < len; off += buf.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - off));
        if (PReadFull(in.fd, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
            LogFileError(__LINE__, kFn, "read file", src.c_str(), errno);
            return false;
        }
        if (!PWriteFull(out.fd, buf.data(), n, static_cast<off_t>(off))) {
            LogFileError(__LINE__, kFn, "write file", device, errno);
            return false;
        }
    }
    return true;
}

bool updt::SameBytes(const std::string &file, const char *device, uint64_t len) {
    return len == 0 || Compare(file.c_str(), device, len, kRestoreVerifyChunk, false) == 0;
}

extern "C" int UPDTDoPatch(const FISDIRENTRY *pEntries, int n) {
    try {
        return DoPatch(pEntries, n);
    } catch (const std::bad_alloc &) {
        SLIBLog(LOG_ERR, "%s(%d): out of memory", __func__, __LINE__);
        return -1;
    }
}

extern "C" int UPDTRollBack(const FISDIRENTRY *pEntries, int n) {
    try {
        return RollBack(pEntries, n);
    } catch (const std::bad_alloc &) {
        SLIBLog(LOG_ERR, "%s(%d): out of memory", __func__, __LINE__);
        return -1;
    }
}
