// The updater: analyses the package of its folder against the installed
// system, stops the services, writes the package's images to flash with a
// backup and a roll-back, and reports every stage in the progress file, the
// message file and the update log. Its exit status is its result.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qavo_manutil.h"
#include "qavo_mtd.h"
#include "qavo_net.h"
#include "qavo_service.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_proc.h"
#include "slib_str.h"
#include "updt_analyze.h"
#include "updt_banner.h"
#include "updt_config.h"
#include "updt_driver.h"
#include "updt_fixup.h"
#include "updt_msys.h"
#include "updt_patchinfo.h"
#include "updt_redboot.h"
#include "updt_status.h"
#include "updt_util.h"

namespace {

using updt::Word;

// The appliance kernel's call that allocates (1) or releases (0) the MTD
// driver's buffer; kernels without it answer ENOSYS.
constexpr long kSysMtdBuffer = 405;
constexpr int kMaxUptime = 300;
constexpr char kQavoInfo[] = "/etc/qavoinfo.conf";
// What the run changed for the update and puts back in its clean-up, kept
// where a later run finds it when this one is killed first (key/value lines:
// "MTUValue").
constexpr char kRestoreFile[] = QAVO_MTU_RECORD_PATH;
constexpr char kInitrd[] = "/initrd";
constexpr char kPgsqlScript[] = "/usr/qavo/etc/rc.d/S20pgsql.sh";

// The state of one run, from the options to the final record.
struct Run {
    char stage = 'A';
    int code = 0;
    int startDir = -1;
    bool mtuChanged = false;
    char oldMtu[16] = {};
    bool mtdBuffer = false;  // the kernel gave the MTD driver's buffer
    FISDIRENTRY *dir = nullptr;
    int entries = 0;
    std::string reason;  // what failed, for the line on a terminal
    // The flash directory recovery failed (code 20 before any backup), and
    // whether it wrote the previous directory back.
    bool recoveryFailed = false;
    bool recoveryRestored = false;
    bool lockFailed = false;  // no lock can be had (code 22)
    // The run's own result when the return to the starting folder turned it
    // into 2; -1 otherwise.
    int result = -1;

    void Stage(char s) {
        stage = s;
        UPDTSetProgress(stage, 0);
    }

    // Steps up to the first failure; the code says which.
    void Update(const char *argv0);
    bool EnterFolder(const char *argv0);
    bool Prepare();
    bool LockFolder();
    bool KernelPreparation();
    void LowerMtu();
    void RestoreMtu();
    bool FixUps();
    void RedBoot();
    bool TakeOver(int n);
    bool Configuration();
    void RollBack();
    void MoveArchive();
    void RemoveBackup();
    int CleanUp(bool opened);
    std::string FlashState(int own) const;
    void Tell();
};

std::string DefaultReason(int code);

bool Run::EnterFolder(const char *argv0) {
    // The folder of the program when it was started by a path, otherwise the
    // update folder of the volume.
    if (strlen(argv0) >= sizeof szUpdateDir) {
        SLIBLog(LOG_ERR, "%s(%d): program path too long (%zu bytes)", "main", __LINE__,
                strlen(argv0));
        reason = "the program path is too long";
        code = 3;
        return false;
    }
    if (const char *slash = strrchr(argv0, '/')) {
        snprintf(szUpdateDir, sizeof szUpdateDir, "%.*s", static_cast<int>(slash - argv0), argv0);
    } else {
        snprintf(szUpdateDir, sizeof szUpdateDir, "%s/%s", szVolume, UPDT_UPDATE_FOLDER);
    }
    if (chdir(szUpdateDir) != 0) {
        const int e = errno;
        SLIBLog(LOG_ERR, "%s(%d): fail to chdir, errno = %d", "main", __LINE__, e);
        SLIBLog(LOG_ERR, "%s(%d): the update folder [%s] cannot be entered: %s", "main", __LINE__,
                szUpdateDir, strerror(e));
        reason = std::string(*szUpdateDir ? szUpdateDir : "(empty path)") + ": " + strerror(e);
        code = 3;
        return false;
    }
    // Every package file, the backup and the archive are found from the
    // absolute path: a folder whose path does not fit is refused.
    if (!getcwd(szUpdateDir, sizeof szUpdateDir)) {
        SLIBLog(LOG_ERR, "%s(%d): fail to get the update folder's path, errno = %d", "main",
                __LINE__, errno);
        reason = std::string("the update folder's path: ") + strerror(errno);
        szUpdateDir[0] = '\0';
        code = 3;
        return false;
    }
    UPDTSetProgress(stage, 10);
    return true;
}

bool Run::Prepare() {
    if (blGroupUpdate) return true;
    if (!LockFolder()) return false;
    int err = ErrUPDTIAnalyze();
    if (err != 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to analyze, error = %d", "main", __LINE__, err);
        code = err;
        return false;
    }
    UPDTSetProgress(stage, 100);
    if (QAVOServiceNetStatusSet(QAVO_SERVICE_NET_STOP) == 0)
        blServicesStopped = 1;
    else
        SLIBLog(LOG_ERR, "%s(%d): all services stop error", "main", __LINE__);
    return true;
}

// The services' stop and start and every setting the run changes go under
// the locks of /tmp/lock. When they cannot be had (another account made the
// folder first, say), the run ends before it changes anything, and says
// what is wrong and what to do.
bool Run::LockFolder() {
    if (SLIBFileLockInit() == 0) return true;
    reason = SLIBErrGet() == ERR_CREATE_FAILED
                 ? "the lock folder /tmp/lock cannot be made, or another account made it (the "
                   "system log says which): remove it (rm -rf /tmp/lock), then start the update "
                   "again"
                 : "the lock files under /tmp/lock cannot be made (the system log says why)";
    SLIBLog(LOG_ERR, "%s(%d): no lock can be taken [%X]", "main", __LINE__, SLIBErrGet());
    UPDTLog(("The update cannot start: " + reason).c_str());
    lockFailed = true;
    code = 22;
    return false;
}

// The MTU value an earlier run stored 1500 over and did not put back (it was
// killed before its clean-up): 1 with the value, 0 when there is none, -1
// when the record cannot be read. A record that holds no MTU the network
// settings take is no value to put back: it is logged and removed. The
// caller holds the qavoinfo lock, which guards the record.
int KeptMtu(char *value, size_t size) {
    struct stat st;
    if (lstat(kRestoreFile, &st) != 0 && errno == ENOENT) return 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        memset(value, 0, size);
        const int n =
            SLIBFileGetKeyValue(kRestoreFile, "MTUValue", value, static_cast<int>(size), 0);
        if (n > 0 && BlQAVOINetIsMTUValue(value)) return 1;
        if (n == 0 && SLIBErrGet() == ERR_NOT_FOUND) return 0;
        // A value, or one longer than any MTU, that the settings refuse.
        if (n > 0 || (n < 0 && SLIBErrGet() == ERR_BUF_TOO_SMALL)) {
            SLIBLog(LOG_ERR, "%s(%d): [%s] holds no MTU value to put back [%s]; removed", "main",
                    __LINE__, kRestoreFile, n > 0 ? value : "(too long)");
            if (unlink(kRestoreFile) != 0 && errno != ENOENT)
                SLIBLog(LOG_ERR, "%s(%d): fail to remove [%s], errno = %d", "main", __LINE__,
                        kRestoreFile, errno);
            return 0;
        }
    }
    return -1;
}

// The qavoinfo lock, which guards MTUValue and the record, for one step.
struct QavoinfoLock {
    bool held = ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 5) == 0;
    ~QavoinfoLock() {
        if (held) SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    }
};

// Lowers a stored MTU other than 1500 for the update. The value to put back
// is recorded first, so that a run killed before its clean-up does not lose
// it: the next run then finds the record and takes its value, not the 1500
// it finds stored, for the user's. A value stored by anyone after the record
// removes it (the network settings do), so a record beside a stored 1500 is
// always a killed run's.
void Run::LowerMtu() {
    char mtu[16] = {};
    {
        QavoinfoLock lock;
        if (!lock.held) {
            SLIBLog(LOG_ERR, "%s(%d): cannot lock the MTU settings[%X]; the MTU is left as it is",
                    "main", __LINE__, SLIBErrGet());
            return;
        }
        const bool stored = SLIBFileGetKeyValue(kQavoInfo, "MTUValue", mtu, sizeof mtu, 0) > 0;
        char kept[16];
        const int record = KeptMtu(kept, sizeof kept);
        if (record < 0) {
            // Not knowing the value to put back, nothing is changed.
            SLIBLog(LOG_ERR, "%s(%d): cannot read [%s]; the MTU is left as it is", "main", __LINE__,
                    kRestoreFile);
            return;
        }
        if (record == 1 && (!stored || strcmp(mtu, "1500") == 0)) {
            // 1500 is what the killed run stored: the user's value is the record's.
            SLIBLog(LOG_ERR,
                    "%s(%d): MTUValue [%s] of an interrupted update is put back at the end", "main",
                    __LINE__, kept);
            memcpy(oldMtu, kept, sizeof oldMtu);
            mtuChanged = true;
            return;
        }
        if (!stored || strcmp(mtu, "1500") == 0) return;
        if (!BlQAVOINetIsMTUValue(mtu)) {
            // It could not be put back: the stored value stays as it is.
            SLIBLog(LOG_ERR, "%s(%d): MTUValue [%s] is no MTU value; the MTU is left as it is",
                    "main", __LINE__, mtu);
            return;
        }
        if (SLIBFileSetKeyValue(kRestoreFile, "MTUValue", mtu, SLIB_KEYVALUE_FMT_QUOTED) < 0)
            SLIBLog(LOG_ERR, "%s(%d): fail to record MTUValue [%s] in [%s][%X]", "main", __LINE__,
                    mtu, kRestoreFile, SLIBErrGet());
    }
    // Whatever the call answers, it may have changed the interface or the
    // stored value: the old one goes back at the end.
    if (QAVOINetLowerMTUValue("1500") < 0)
        SLIBLog(LOG_ERR, "%s(%d): fail to set MTU 1500, MTUValue was [%s]", "main", __LINE__, mtu);
    memcpy(oldMtu, mtu, sizeof oldMtu);
    mtuChanged = true;
}

// Puts the MTU value back; storing it removes the record. The call may fail
// and still have stored it (or the lowering never stored 1500): the stored
// value decides, so that no record outlives its value and later puts it
// back over what the user stored meanwhile.
void Run::RestoreMtu() {
    if (!mtuChanged) return;
    if (QAVONetSetMTUValue(oldMtu) < 0)
        SLIBLog(LOG_ERR, "%s(%d): fail to restore MTU [%s]", "main", __LINE__, oldMtu);
    QavoinfoLock lock;
    char now[16] = {};
    if (!lock.held || SLIBFileGetKeyValue(kQavoInfo, "MTUValue", now, sizeof now, 0) <= 0 ||
        strcmp(now, oldMtu) != 0)
        return;
    if (unlink(kRestoreFile) != 0 && errno != ENOENT)
        SLIBLog(LOG_ERR, "%s(%d): fail to remove [%s], errno = %d", "main", __LINE__, kRestoreFile,
                errno);
}

bool Run::KernelPreparation() {
    if (blUseMTDBuffer == 1) {
        char support[8] = {};
        if (SLIBFileGetKeyValue(UPDT_DEFAULTS_INFO, "supportMTU", support, sizeof support, 0) > 0 &&
            strcasecmp(support, "yes") == 0)
            LowerMtu();
        if (syscall(kSysMtdBuffer, 1) == 0) {
            mtdBuffer = true;
        } else {
            int e = errno;
            SLIBLog(LOG_ERR, "%s(%d): fail to malloc mtd driver buffer, error = %d", "main",
                    __LINE__, e);
            if (e != ENOSYS) {
                reason = std::string("system call 405: ") + strerror(e);
                code = 23;
                return false;
            }
        }
        return true;
    }
    // An installed system older than the threshold takes the update only
    // shortly after a boot.
    if (blPomlet || access(kInitrd, F_OK) != 0) return true;
    struct sysinfo si;
    const bool known = sysinfo(&si) == 0;
    if (!known || si.uptime > kMaxUptime) {
        reason = known ? "up for " + std::to_string(si.uptime) + " s, more than " +
                             std::to_string(kMaxUptime) + " s"
                       : std::string("the uptime cannot be read");
        if (UPDTWriteMessage(UPDT_MESSAGE_KEY, UPDT_REBOOT_TEXT) < 0)
            SLIBLog(LOG_ERR, "%s(%d): fail to write [%s]", "main", __LINE__, UPDT_MESSAGE_FILE);
        code = 24;
        return false;
    }
    return true;
}

bool Run::FixUps() {
    if (blRecoverFISDir == 1) {
        const int r = RecoverFISDirTable_M4T7Plus_V284();
        if (r < 0) {
            recoveryFailed = true;
            recoveryRestored = r == -1;
            SLIBLog(LOG_ERR, "%s(%d): the flash directory recovery failed; %s", "main", __LINE__,
                    recoveryRestored ? "the previous directory is in place"
                                     : "the previous directory could not be written back");
            code = 20;
            return false;
        }
    }
    if (blFixFtpPortRange == 1 && UpdateFTPPassivePortRange() < 0) {
        code = 21;
        return false;
    }
    if (blFixRsyncdConf == 1) UpdateRsyncdConf();
    return true;
}

// The photo database and the configuration migration of stage C; false with
// the code set when the update ends (21) or must be rolled back (17).
bool Run::Configuration() {
    if (blGroupUpdate) return true;
    if (nPhotoDBFix > 0 || blDropMediaServerDB == 1) {
        // A database that does not start fails the statements that need it,
        // which tell so; the migration goes on.
        if (blServicesStopped == 1) {
            const int r = SLIBProcExecWait(kPgsqlScript, "start", nullptr, nullptr, nullptr);
            if (r < 0)
                SLIBLog(LOG_ERR, "%s: %d: failed to start postgre database (killed or not run).",
                        __FILE__, __LINE__);
            else if (r != 0)
                SLIBLog(LOG_ERR, "%s: %d: failed to start postgre database (exit status %d).",
                        __FILE__, __LINE__, r);
        }
        if (UpdatePhotoDatabase() < 0) {
            code = 21;
            return false;
        }
    }
    if (UPDTUpdateConfig() == -1) {
        code = 17;
        return false;
    }
    return true;
}

void Run::RedBoot() {
    Stage('P');
    int need = 0;
    int n = QAVOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &need);
    if (n < 0 || need <= 0) {
        // An empty directory (no entry before the first erased one) gives
        // nothing to back up, patch or restore.
        SLIBLog(LOG_ERR, "%s(%d): fail to get partition info", "main", __LINE__);
        code = 18;
        return;
    }
    dir = static_cast<FISDIRENTRY *>(malloc(static_cast<size_t>(need)));
    if (!dir) {
        SLIBLog(LOG_ERR, "%s(%d): malloc fail, errno = %d", "main", __LINE__, errno);
        code = 16;
        return;
    }
    memset(dir, 0, static_cast<size_t>(need));
    n = QAVOMTDGetPartitionInfo(gszDevMtdPartition, dir, need, &need);
    if (n <= 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to get partition info", "main", __LINE__);
        code = 18;
        return;
    }
    entries = n;
    SLIBLog(LOG_ERR, "number of partitions = [%d]", n);
    for (int i = 0; i < n; ++i)
        SLIBLog(LOG_ERR, "[%.16s]  0x%08lX  0x%08lX  0x%08lX\n", dir[i].szName,
                static_cast<unsigned long>(dir[i].flash_base),
                static_cast<unsigned long>(dir[i].size),
                static_cast<unsigned long>(dir[i].data_length));

    if (!TakeOver(n)) return;
    UPDTSetProgress(stage, 10);
    if (UPDTInitPatchInfo(dir, n) < 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to initialize patch info ", "main", __LINE__);
        code = 19;
        return;
    }
    UPDTSetProgress(stage, 20);
    if (!blGroupUpdate && UPDTBackupOldPartition(dir, n) < 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to backup old patch info ", "main", __LINE__);
        code = 15;
        return;
    }
    UPDTSetProgress(stage, 60);
    const int patched = UPDTDoPatch(dir, n);
    if (patched == -2) {
        // Stopped before the first change: there is nothing to roll back.
        const char *where = SzUPDTUnreadableFlash();
        reason = std::string(where ? where : gszDevMtdPartition) +
                 " could not be read: nothing was written, the flash is as before";
        code = 18;
        if (BlUPDTBackupResumed()) {
            // The flash is as the interrupted run left it: its backup stays.
            reason += "; the backup of the interrupted update stays in " +
                      std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR;
            return;
        }
        RemoveBackup();
        return;
    }
    if (patched < 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to patch new binaries!!", "main", __LINE__);
        code = 20;
        RollBack();
        return;
    }
    SLIBLog(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", "main", __LINE__);
    UPDTSetProgress(stage, 100);
    Stage('C');
    if (!Configuration()) {
        if (code == 17) RollBack();
        return;
    }
    UPDTSetProgress(stage, 100);
    MoveArchive();
    Stage('R');
    SLIBLog(LOG_ERR, "Congratulation!! The update has been completed!!");
    UPDTLog("Congratulation!! The update has been completed!!");
    RemoveBackup();
}

// Before anything is planned: a backup an interrupted run left is the flash
// as it was, and this run goes on from it (its directory is the one the plan
// and a roll-back start from), or the run stops here when that backup cannot
// be used. Then every window a killed run moved is set back to its entry,
// so that the partitions read as the directory says. False with the code set.
bool Run::TakeOver(int n) {
    const std::string backup = std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR;
    int kept = 0;
    if (!blGroupUpdate) kept = UPDTFindKeptBackup(dir, n);
    if (kept < 0) {
        const char *why = SzUPDTKeptBackupProblem();
        reason = "the backup of an interrupted update in " + backup + " cannot be used (" +
                 (why ? why : "see the system log") +
                 "): nothing was written; it may be the only copy of the flash as it was: keep "
                 "it, do not reboot, and contact support";
        if (UPDTWriteMessage(UPDT_MESSAGE_KEY, ("The update stopped: " + reason).c_str()) < 0)
            SLIBLog(LOG_ERR, "%s(%d): fail to write [%s]", "main", __LINE__, UPDT_MESSAGE_FILE);
        code = 15;
        return false;
    }
    if (UPDTSetWindows(dir, n, kept) != 0) {
        reason = "the partitions cannot be laid as the flash directory says: nothing was written";
        if (kept > 0) reason += "; the backup of the interrupted update stays in " + backup;
        code = 15;
        return false;
    }
    return true;
}

void Run::RollBack() {
    if (!blGroupUpdate) {
        // The configuration first (the old images expect the old files); its
        // saved copies are in the backup folder too.
        const bool config = code != 17 || UPDTRestoreConfig() == 0;
        const bool flash = UPDTRollBack(dir, entries) == 0;
        if (!flash) SLIBLog(LOG_ERR, "%s: UPDTRollBack() fail", "main");
        if (!config || !flash) {
            // The backup is now the only copy of what was there before.
            UPDTKeepBackup((std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR).c_str());
            return;
        }
        SLIBLog(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", "main", __LINE__);
    }
    RemoveBackup();
}

void Run::MoveArchive() {
    // The update stands whatever the move gives; a failure is only told.
    updt::MoveArchive();
}

void Run::RemoveBackup() {
    // Only the backup this run made: a folder left by an earlier run (a group
    // update makes none) may be the only copy of an older flash.
    if (!BlUPDTBackupMade() || UPDTForgetBackup() != 0) return;
    const std::string cmd = "/bin/rm -rf " + Word(std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR);
    SLIBLog(LOG_ERR, "szCmd=[%s]", cmd.c_str());
    UPDTExecute(cmd.c_str());
}

void Run::Update(const char *argv0) {
    if (!EnterFolder(argv0) || !Prepare() || !KernelPreparation()) return;
    if (BlQAVOIsMSysFlash() == 1) {
        // The whole flash stage, the migration and the backup's removal run
        // in the module's back-end, which advances the stage letter itself.
        code = UPDTMSysUpdate(&stage);
        const std::string backup = std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR;
        if (const char *where = SzUPDTMSysUnreadable(); code == 18 && where) {
            reason = std::string(where) +
                     " could not be read: nothing was written, the flash is as before";
            if (BlUPDTBackupResumed())
                reason += "; the backup of the interrupted update stays in " + backup;
        }
        if (const char *why = SzUPDTKeptBackupProblem(); code == 15 && why)
            reason = "the backup of an interrupted update in " + backup + " cannot be used (" +
                     why +
                     "): nothing was written; it may be the only copy of the flash as it was: "
                     "keep it, do not reboot, and contact support";
        return;
    }
    if (!FixUps()) return;
    RedBoot();
}

int Run::CleanUp(bool opened) {
    if (opened) {
        // Only a buffer the kernel gave is given back.
        if (mtdBuffer && syscall(kSysMtdBuffer, 0) != 0)
            SLIBLog(LOG_ERR, "%s(%d): fail to free mtd driver buffer, error = %d", "main", __LINE__,
                    errno);
        free(dir);
        dir = nullptr;
        if (fchdir(startDir) != 0) {
            reason = std::string("the starting directory: ") + strerror(errno);
            SLIBLog(LOG_ERR, "%s(%d): fail to return to the starting directory, errno = %d", "main",
                    __LINE__, errno);
            result = code;
            code = 2;
        }
        close(startDir);
    }
    if (code == 2 && result >= 0) {
        // The status no longer says what happened to the flash: the update
        // log, the message file and the terminal line do.
        const std::string what =
            "The updater could not return to its starting directory; " + FlashState(result);
        SLIBLog(LOG_ERR, "%s(%d): %s", "main", __LINE__, what.c_str());
        UPDTLog(what.c_str());
        if (UPDTWriteMessage(UPDT_MESSAGE_KEY, what.c_str()) < 0)
            SLIBLog(LOG_ERR, "%s(%d): fail to write [%s]", "main", __LINE__, UPDT_MESSAGE_FILE);
    }
    if (code != 0) {
        char msg[64];
        snprintf(msg, sizeof msg, "Failed to accomplish the update! (errno = %d)", code);
        SLIBLog(LOG_ERR, "%s", msg);
        UPDTLog(msg);
        if (blServicesStopped == 1 && QAVOServiceNetStatusSet(QAVO_SERVICE_NET_START) != 0)
            SLIBLog(LOG_ERR, "%s(%d): all services start error", "main", __LINE__);
    }
    RestoreMtu();
    UPDTSetProgress(stage, -code);
    if (isatty(STDERR_FILENO)) {
        if (code != 0)
            Tell();
        else if (!updt::ArchiveNote().empty())
            fprintf(stderr, "updater: %s\n", updt::ArchiveNote().c_str());
    }
    return code;
}

// The reason of a failure that the stage did not name: the file or device
// concerned, or where the details are.
std::string DefaultReason(int code) {
    const std::string pkg = std::string(szUpdateDir) + "/VERSION";
    switch (code) {
        case 6:
            return UPDT_INSTALLED_VERSION;
        case 7:
        case 9:
        case 10:
        case 12:
        case 13:
            return pkg;
        case 8:
            return UPDT_DEFAULTS_INFO;
        case 18:
            return gszDevMtdPartition;
        default:
            return "the system log names what failed";
    }
}

// What the run's own result (own) left in the flash, in one sentence for the
// person or the program that reads the status 2 instead of it.
std::string Run::FlashState(int own) const {
    const std::string backup = std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR;
    if (own == 0) return "the update completed: the new system is in the flash; reboot into it";
    const std::string failed = "the update failed with " + std::to_string(own);
    if (BlUPDTBackupKept() && (own == 17 || own == 20))
        return failed +
               " and so did the roll-back: do not reboot: the backup of the old flash is kept in " +
               backup;
    if (recoveryFailed)
        return failed + (recoveryRestored
                             ? ": the flash directory recovery failed; the previous directory is "
                               "in place and nothing else was written"
                             : ": the flash directory recovery failed; the previous directory "
                               "could not be written back: do not reboot");
    if ((own == 17 || own == 20) && blGroupUpdate)
        return failed +
               ": a group update makes no backup and no roll-back; the flash holds what was "
               "written before the failure";
    if (own == 20 && SzUPDTLayoutMisfit())
        return failed + ": the images do not fit this unit's flash layout; nothing was written";
    if (own == 17 || own == 20)
        return failed +
               (own == 17 ? " and the configuration and the flash were rolled back"
                          : " and the flash was rolled back") +
               ": the flash is as it was before the update";
    if (stage == 'C' || stage == 'R')
        return failed + " after the new images were written: the new system is in the flash";
    if (BlUPDTBackupResumed())
        return failed +
               " before this run wrote anything: the flash is as an interrupted update left it; "
               "do not reboot: the backup of the old flash stays in " +
               backup;
    return failed + " before anything was written: the flash is as it was before the update";
}

// One line for the person at the terminal: the code, what happened and
// what failed. After 17 and 20 it says which of their outcomes this run had,
// and after 2 what the run's own result left in the flash.
void Run::Tell() {
    std::string meaning =
        code > 0 && code < UPDT_ERR_COUNT ? UPDT_ERR_MEANING[code] : "unknown failure";
    std::string why = reason.empty() ? DefaultReason(code) : reason;
    if (lockFailed) meaning = "the locks of the settings cannot be taken";
    if (code == 2 && result >= 0) why += "; " + FlashState(result);
    const std::string backup = std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR;
    const char *what =
        code == 17 ? "the configuration migration failed" : "writing the images failed";
    if (code == 20 && SzUPDTLayoutMisfit() && !BlUPDTBackupKept()) {
        // Refused before anything was written.
        meaning = "the images do not fit this unit's flash layout; nothing was written";
        why = std::string(SzUPDTLayoutMisfit()) +
              "; the flash is as before: use a package made for this model";
    } else if (code == 17 || code == 20) {
        if (BlUPDTBackupKept()) {
            meaning = std::string(what) + " and so did the roll-back";
            why = "do not reboot: the backup of the old flash is kept in " + backup +
                  "; the system log names what failed";
        } else if (recoveryFailed) {
            meaning = "the flash directory recovery failed";
            // Nothing changed, or the previous bytes were written back.
            why = recoveryRestored
                      ? "the previous directory is in place and nothing else was written"
                      : "the previous directory could not be written back: do not reboot";
        } else if (blGroupUpdate) {
            meaning = std::string(what) + "; a group update makes no backup and no roll-back";
            why = "the flash holds what was written before the failure; the system log names it";
        } else {
            meaning = std::string(what) +
                      (code == 17 ? "; the configuration and the flash were rolled back"
                                  : "; the flash was rolled back");
            why = "the flash is as it was before the update; the system log names what failed";
        }
    }
    fprintf(stderr, "updater: failed with %d (%s): %s\n", code, meaning.c_str(), why.c_str());
}

// One updater at a time: a second one (the web interface's button pressed
// twice) would take the first one's backup away and write the flash under
// it. The lock is root's lock file's, held until this process ends (a kill
// included; no program it starts inherits it). A run that finds it held
// stops here, before it writes anything, the first one's progress and
// update log included. 0 when this run may go on (or when no lock can be had
// at all: the lock folder's check then refuses the run with its own words).
int RunAlone() {
    if (ErrSLIBFileLock(SLIB_LOCK_UPDATE | SLIB_LOCK_EX, 0) == 0 || SLIBErrGet() != ERR_LOCK_FAILED)
        return 0;
    SLIBLog(LOG_ERR, "%s(%d): another update is running; this one stops without changing anything",
            "main", __LINE__);
    if (isatty(STDERR_FILENO))
        fprintf(stderr,
                "updater: failed with 22 (another update is running): only one update runs at a "
                "time; nothing was changed: wait for the running update to end (its progress is in "
                "%s)\n",
                UPDT_PROGRESS_FILE);
    return 22;
}

}  // namespace

int main(int argc, char **argv) {
    if (const int busy = RunAlone(); busy != 0) return busy;
    Run run;
    SLIBLog(LOG_ERR, "%s(%d): Start of the updater...", "main", __LINE__);
    UPDTSetProgress(run.stage, 0);
    UPDTTruncateLog();
    UPDTLog("Start of the update...");
    snprintf(szVolume, sizeof szVolume, "%s", UPDT_DEFAULT_VOLUME);

    int opt;
    while ((opt = getopt(argc, argv, "hgv:")) != -1) {
        switch (opt) {
            case 'h':
                UPDTPrintUsage(stdout);
                return 0;
            case 'g':
                blGroupUpdate = 1;
                break;
            case 'v':
                // A volume path that does not fit would be cut to another
                // path, which would then receive the system archive.
                if (!optarg || strlen(optarg) >= sizeof szVolume) {
                    SLIBLog(LOG_ERR, "updater: invalid option for -v [mount_point]\n");
                    fprintf(stderr, "updater: the volume path must be shorter than %zu bytes\n",
                            sizeof szVolume);
                    UPDTPrintUsageLines(stderr);
                    return -1;
                }
                snprintf(szVolume, sizeof szVolume, "%s", optarg);
                break;
            default:
                SLIBLog(LOG_ERR, "updater: invalid option [%c]\n", optopt);
                UPDTPrintUsageLines(stderr);
                return -1;
        }
    }
    // Operands are not taken (the volume comes with -v); callers may pass
    // them, so they are only named.
    for (int i = optind; i < argc; ++i)
        fprintf(stderr, "updater: operand [%s] ignored (the volume is given with -v)\n", argv[i]);

    const int pomlet = BlQAVOIsPomletModel() ? 1 : 0;
    UPDTSelectEdition(pomlet);
    SLIBLog(LOG_ERR,
            pomlet ? "This is pomlet, gszDevMtdPartition=[%s]"
                   : "This is not pomlet, gszDevMtdPartition=[%s]",
            gszDevMtdPartition);

    run.startDir = open(".", O_RDONLY | O_CLOEXEC);
    if (run.startDir < 0) {
        SLIBLog(LOG_ERR, "%s(%d): fail to open current directory. errno=%d", "main", __LINE__,
                errno);
        run.reason = std::string("the current directory: ") + strerror(errno);
        run.code = 1;
        return run.CleanUp(false);
    }
    run.Update(argc > 0 && argv[0] ? argv[0] : "");
    return run.CleanUp(true);
}
