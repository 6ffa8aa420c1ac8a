/* Configuration migration after the new images are in flash: files left by
 * older versions removed, the configuration and logs of "/writeable" copied
 * to the volume, local accounts that clash with the system's "ftp" and
 * "anonymous" accounts renamed and those accounts created, two crontab jobs
 * removed and two MTU values replaced. Everything the migration removes or
 * edits is first saved (beside each file, and a copy for people in the
 * update's backup folder), so that a roll-back of the update puts it back.
 * The stage is one change: the locks of every file it touches are held from
 * the save until it ends (or is put back), and a stage that a kill or a power
 * cut interrupts is put back whole by the next taker of any of those locks. */
#ifndef UPDT_CONFIG_H
#define UPDT_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Where the configuration of "/writeable" goes, on szVolume. */
#define UPDT_SAVED_CONFIG_DIR "s@vedconfig"
/* The migration's saved files, inside the update's backup folder. */
#define UPDT_CONFIG_BACKUP_DIR "config"
/* Events of the account fix: a group and a user got a new name. */
#define UPDT_EVENT_GROUP_RENAMED 0x11800602u
#define UPDT_EVENT_USER_RENAMED 0x11800E02u

/* Runs the migration steps chosen by the migration flags; 0, or -1 when a
 * step failed (the other steps still ran; the locks stay held until
 * UPDTRestoreConfig). When the files it would change cannot be locked or
 * saved first, nothing is changed and the result is -1. */
int UPDTUpdateConfig(void);
/* Gives a local user named name (uid above 1024) the first free name
 * name1 .. name127. 0 (nothing to do, or renamed), -1 (no free name, the
 * user cannot be read, or the account database refused the rename). */
int UPDTRenameSystemUser(const char *name);
/* Puts back every file the last UPDTUpdateConfig removed or edited, and
 * removes those it created, as one change; then gives the locks back. 0, or
 * -1 when a file could not be put back (the others still are; the next
 * taker of the locks finishes it). Nothing to do: 0. */
int UPDTRestoreConfig(void);

#ifdef __cplusplus
}
#endif

#endif
