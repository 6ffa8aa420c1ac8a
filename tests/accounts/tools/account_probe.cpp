// One account or share change run as a process of its own, for tests that kill it
// part-way (through strace's fault injection) and look at what it leaves.
//   qavo-account-probe user OLD NEW PASSWORD   (OLD "-": a new user)
//   qavo-account-probe group OLD NEW
//   qavo-account-probe lock                    (takes and drops the account locks)
//   qavo-account-probe read                    (takes and drops the passwd lock shared)
//   qavo-account-probe reapply                 (re-applies every share)
//   qavo-account-probe del NAME                 (deletes a user)
//   qavo-account-probe pppoe USER PASSWORD      (saves the PPPoE account)
//   qavo-account-probe rsync OLD NEW SECRET     (renames a backup server account)
//   qavo-account-probe hostname NAME            (sets the host name)
//   qavo-account-probe static DEV IP MASK GW    (gives a card static settings)
//   qavo-account-probe appletalk IF ZONE        (sets AppleTalk's interface and zone)
//   qavo-account-probe php 0|1                  (switches PHP's register_globals)
//   qavo-account-probe share OLD|- NEW PATH     (renames or moves a share; "-": a new one)
//   qavo-account-probe svcmove ID VOLUME        (moves a service's data to a volume)
//   qavo-account-probe codepage N               (sets the Windows page and its Apple page)
//   qavo-account-probe crontab KEY LINE         (sets the crontab line of KEY)
// Exit status: 0 done, 1 the call failed, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qavo_apple.h"
#include "qavo_group.h"
#include "qavo_net.h"
#include "qavo_netbkp.h"
#include "qavo_service.h"
#include "qavo_servicemove.h"
#include "qavo_servsetting.h"
#include "qavo_userdel.h"
#include "qavo_sharelookup.h"
#include "qavo_sharemgmt.h"
#include "qavo_sys.h"
#include "qavo_time.h"
#include "sdk_userset.h"
#include "slib_errcode.h"
#include "slib_lock.h"

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "user") == 0) {
        std::string oldName = strcmp(argv[2], "-") == 0 ? "" : argv[2];
        QAVOUSERSET rec = {1, oldName.data(), argv[3], argv[4], nullptr, 0, nullptr};
        const int r = QAVOUserSet(1, &rec, 1);
        if (r == 1) return 0;
        fprintf(stderr, "QAVOUserSet: %d (%X)\n", r, SLIBErrGet());
        return 1;
    }
    if (argc == 4 && strcmp(argv[1], "group") == 0) {
        const char *group[] = {argv[3], nullptr};
        const int r = QAVOGroupSet(0, 1, argv[2], group);
        if (r == 1) return 0;
        fprintf(stderr, "QAVOGroupSet: %d (%X)\n", r, SLIBErrGet());
        return 1;
    }
    if (argc == 2 && strcmp(argv[1], "lock") == 0) {
        if (ErrSLIBFileLock(SLIB_LOCK_PW | SLIB_LOCK_GR | SLIB_LOCK_SMB | SLIB_LOCK_EX, 5) != 0)
            return 1;
        return SLIBErrSLIBFileUnlock(SLIB_LOCK_PW | SLIB_LOCK_GR | SLIB_LOCK_SMB) == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "read") == 0) {
        if (ErrSLIBFileLock(SLIB_LOCK_PW | SLIB_LOCK_SH, 5) != 0) return 1;
        return SLIBErrSLIBFileUnlock(SLIB_LOCK_PW) == 0 ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "del") == 0) {
        const char *names[] = {argv[2]};
        return QAVOUserDelete(names, 1) == 1 ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "pppoe") == 0) {
        QAVOPPPOECONF conf{};
        snprintf(conf.szUser, sizeof conf.szUser, "%s", argv[2]);
        snprintf(conf.szPassword, sizeof conf.szPassword, "%s", argv[3]);
        return QAVOPPPoEConfSet(conf) == 0 ? 0 : 1;
    }
    if (argc == 5 && strcmp(argv[1], "rsync") == 0) {
        if (QAVONetBackupSetServerPasswd(argv[2], argv[3], argv[4], QAVO_NETBKP_ACCOUNT_SET) == 0)
            return 0;
        fprintf(stderr, "QAVONetBackupSetServerPasswd: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "hostname") == 0) {
        if (QAVOLnxSetHostname(argv[2]) == 0) return 0;
        fprintf(stderr, "QAVOLnxSetHostname: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 6 && strcmp(argv[1], "static") == 0) {
        QAVONETCARDINFO card{};
        card.bStatic = 1;
        snprintf(card.szIf, sizeof card.szIf, "%s", argv[2]);
        snprintf(card.szIP, sizeof card.szIP, "%s", argv[3]);
        snprintf(card.szMask, sizeof card.szMask, "%s", argv[4]);
        snprintf(card.szGateway, sizeof card.szGateway, "%s", argv[5]);
        if (QAVONetSetCard1(&card, nullptr) == 0) return 0;
        fprintf(stderr, "QAVONetSetCard1: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 4 && strcmp(argv[1], "appletalk") == 0) {
        if (QAVOAppleTalkSet(argv[2], argv[3]) == 0) return 0;
        fprintf(stderr, "QAVOAppleTalkSet: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "php") == 0) {
        if (QAVOSetPHPConf(atoi(argv[2])) == 0) return 0;
        fprintf(stderr, "QAVOSetPHPConf: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 5 && strcmp(argv[1], "share") == 0) {
        QAVOSHARE share{};
        share.szName = argv[3];
        share.szPath = argv[4];
        share.szRW = const_cast<char *>("admin");
        share.fType = QAVOSHARE_ACCESS_RW;
        share.fBrowseable = 1;
        if (QAVOShareSet(1, strcmp(argv[2], "-") == 0 ? nullptr : argv[2], &share) == 1) return 0;
        fprintf(stderr, "QAVOShareSet: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 4 && strcmp(argv[1], "svcmove") == 0) {
        if (QAVOServiceVolumeSet(atoi(argv[2]), atoi(argv[3])) == 0) return 0;
        fprintf(stderr, "QAVOServiceVolumeSet: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "codepage") == 0) {
        if (QAVOCodePageSet(1, atoi(argv[2])) == 1) return 0;
        fprintf(stderr, "QAVOCodePageSet: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 4 && strcmp(argv[1], "crontab") == 0) {
        if (QAVOSysSetCrontabLine(argv[2], argv[3]) == 0) return 0;
        fprintf(stderr, "QAVOSysSetCrontabLine: %X\n", SLIBErrGet());
        return 1;
    }
    if (argc == 2 && strcmp(argv[1], "reapply") == 0) return QAVOShareReapply(nullptr) == 1 ? 0 : 1;
    fprintf(stderr,
            "usage: %s user OLD|- NEW PASSWORD | group OLD NEW | lock | read | reapply | pppoe "
            "USER PASSWORD | rsync OLD NEW SECRET | hostname NAME | static DEV IP "
            "MASK GW | appletalk IF ZONE | php 0|1 | share OLD|- NEW PATH | svcmove ID VOLUME | "
            "codepage N | "
            "crontab KEY LINE\n",
            argv[0]);
    return 2;
}
