// The configuration stage of an update run as a process of its own, for tests
// that kill it part-way (through strace's fault injection) and look at what
// it leaves.
//   qavo-config-probe run UPDATEDIR VOLUME STEPS   (STEPS: letters of the steps:
//       a rc.atalk, p papd.conf, f the ftp accounts, o profile, j the jumbo
//       frame script, w /writeable, m the MTU value)
//   qavo-config-probe lock                          (takes every lock in turn)
// Exit status of run: 0 migrated, 17 failed and put back, 18 failed and not
// put back; of lock: 0, or 1 when a lock could not be had; 2 usage.
#include <cstdio>
#include <cstring>

#include "slib_lock.h"
#include "updt_analyze.h"
#include "updt_config.h"
#include "updt_patchinfo.h"

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "lock") == 0) {
        // As the next boot's programs would: each lock on its own.
        for (uint32_t bit = SLIB_LOCK_PW; bit <= SLIB_LOCK_NETBKP; bit <<= 1) {
            if (ErrSLIBFileLock(bit | SLIB_LOCK_EX, 5) != 0) return 1;
            if (SLIBErrSLIBFileUnlock(bit) != 0) return 1;
        }
        return 0;
    }
    if (argc != 5 || strcmp(argv[1], "run") != 0 || strlen(argv[2]) >= sizeof szUpdateDir ||
        strlen(argv[3]) >= sizeof szVolume)
        return 2;
    snprintf(szUpdateDir, sizeof szUpdateDir, "%s", argv[2]);
    snprintf(szVolume, sizeof szVolume, "%s", argv[3]);
    const char *steps = argv[4];
    blRemoveRcAtalk = strchr(steps, 'a') != nullptr;
    blRemovePapdConf = strchr(steps, 'p') != nullptr;
    blFixFtpAccounts = strchr(steps, 'f') != nullptr;
    blRemoveProfile = strchr(steps, 'o') != nullptr;
    blRemoveJumboFrame = strchr(steps, 'j') != nullptr;
    blMigrateWriteable = strchr(steps, 'w') != nullptr;
    blFixMTUValue = strchr(steps, 'm') != nullptr;
    if (UPDTUpdateConfig() == 0) return 0;
    return UPDTRestoreConfig() == 0 ? 17 : 18;
}
