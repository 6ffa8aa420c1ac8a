/* Flash work of the boot loader's layout: the backup of every partition into
 * the update folder's "b@ckup", the erase-write-verify of each partition to
 * update with its directory entry, and the roll-back to the backup. */
#ifndef UPDT_REDBOOT_H
#define UPDT_REDBOOT_H

#include <stdint.h>

#include "qavo_mtd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Backup folder inside the update folder, and the backup file name prefix. */
#define UPDT_BACKUP_DIR "b@ckup"
#define UPDT_BACKUP_PREFIX "mtd_"
/* Attempts of erase, write and verify per partition. */
#define UPDT_PATCH_TRIES 3

/* Looks for the backup an interrupted run left (killed, or after a failed
 * roll-back): a folder of the updater's own whose record says that it holds
 * every partition of the flash directory it was taken from. pEntries holds
 * the n entries of the directory as it stands; when such a backup is there,
 * its copies are checked against them (the same partitions, each copy
 * whole), the entries are replaced by the recorded ones (the flash as it
 * was), and the next UPDTBackupOldPartition takes the backup over instead of
 * copying the flash as it stands now. 1 taken over, 0 none (whatever stands
 * at the name is set aside when the backup is made), -1 one is there that
 * cannot be used (SzUPDTKeptBackupProblem says why; nothing is changed). */
int UPDTFindKeptBackup(FISDIRENTRY *pEntries, int n);
/* Why the last UPDTFindKeptBackup refused, or NULL. */
const char *SzUPDTKeptBackupProblem(void);
/* 1 when this run took over an interrupted run's backup, else 0. */
int BlUPDTBackupResumed(void);
/* Before the backup folder is removed: removes its record (a removal cut
 * short is then no whole backup) and closes the folder. 0, or -1 when the
 * record cannot be removed (the folder must then stay). */
int UPDTForgetBackup(void);
/* Sets the window of each partition the update may move to its entry of the
 * n entries given: with all, every one; otherwise only a window whose size is
 * not its entry's (one a killed run moved). 0, or -1 when a window could not
 * be set. */
int UPDTSetWindows(const FISDIRENTRY *pEntries, int n, int all);
/* Copies every partition of the old flash directory into a backup folder
 * made fresh (whatever stood at its name is set aside), reads each copy back
 * through the folder and compares it with the device, then records the
 * directory; 0 or -1. After UPDTFindKeptBackup took a backup over: 0 at once. */
int UPDTBackupOldPartition(const FISDIRENTRY *pEntries, int n);
/* 1 once this run made its backup folder (a folder of an earlier run is
 * never removed by this one), else 0. */
int BlUPDTBackupMade(void);
/* Resizes when needed, checks every source, reads every block to write
 * before the first change, unlocks, then erases, writes and verifies each
 * row to update (up to three attempts) and rewrites its directory entry; 0,
 * -1, or -2 when a block of the flash could not be read before anything was
 * written (nothing was changed). */
int UPDTDoPatch(const FISDIRENTRY *pEntries, int n);
/* After UPDTDoPatch gave -2: the device and offset that could not be read. */
const char *SzUPDTUnreadableFlash(void);
/* Writes exactly length bytes of the source at the start of the device; fewer
 * bytes in the source is a failure. 0 or -1. */
int UPDTCopyFile(const char *szSource, const char *szDevice, uint64_t length, int nBufSize);
/* Compares the first length bytes of the file and the device; 0 or -1. */
int UPDTVerifyFile(const char *szFile, const char *szDevice, uint64_t length, int nBufSize);
/* Writes back, from the backup, every partition that the patch moved, erased
 * or wrote (or whose old place it erased), verifies each and restores its
 * directory entry. Goes on after a failing row; -1 when any row failed. */
int UPDTRollBack(const FISDIRENTRY *pEntries, int n);

#ifdef __cplusplus
}
#endif

#endif
