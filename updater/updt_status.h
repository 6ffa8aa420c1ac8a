/* The updater's reports and small helpers: the progress file and the message
 * file that the management interface reads while an update runs, the update
 * log, the shell-command runner, and locking or unlocking every updatable
 * flash partition at once. */
#ifndef UPDT_STATUS_H
#define UPDT_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/qavoupdate.log"
/* The update log is emptied at start when it is larger than this. */
#define UPDT_LOG_MAX_SIZE 10000

/* Writes text at offset 0 of the file (created when missing, never truncated)
 * under an exclusive non-blocking lock. The file must be root's own regular
 * file that no one else may write (anything else at the name, such as a link
 * or a FIFO, is replaced by a fresh file); with retry the lock is tried 21 times
 * in all. 0, -1 the file cannot be opened, -2 no lock, -3 the write failed. */
int UPDTWriteStatusFile(const char *szPath, const char *szText, int blRetry);
/* Writes the record "%c:%d:" and six blanks to the progress file; failures
 * are dropped. */
void UPDTSetProgress(char chStage, int value);
/* Writes "key=\"value\"" (no newline) to the message file. */
void UPDTSetMessage(const char *szKey, const char *szValue);
/* Sets the key's line "key=\"value\"" and its newline in the message file as
 * the key/value writer does (other lines kept), through the status files'
 * opener: whatever another user left at the name is replaced, nothing it
 * points at is read or written. 0, or -1 (the file is left as it was). */
int UPDTWriteMessage(const char *szKey, const char *szValue);
/* Appends "time<TAB>message" to the update log; a null message does nothing. */
void UPDTLog(const char *szMsg);
/* Empties the update log when it is larger than UPDT_LOG_MAX_SIZE bytes. */
void UPDTTruncateLog(void);
/* Runs a shell command; 0 when it ended normally with exit status 0, else -1
 * (a null command, a shell that did not run, a nonzero status, a signal).
 * What the command writes to its standard output and error goes to the
 * update log, a line each (at most 8 KiB of it), not to the updater's own. */
int UPDTExecute(const char *szCmd);
/* After a failed roll-back: the backup folder szDir is the only copy of the
 * old flash. Says so in the system log and the update log ("The backup of
 * the old flash is kept in DIR") and remembers it for BlUPDTBackupKept. */
void UPDTKeepBackup(const char *szDir);
/* 1 once UPDTKeepBackup was called in this run, else 0. */
int BlUPDTBackupKept(void);
/* lock = 1 locks, any other value unlocks every partition of the partition
 * map except "RedBoot Config" and "FIS Directory"; -1 at the first failure. */
int UPDTLockAll(int lock);
int UPDTLockAllPartition(void);
int UPDTUnlockAllPartition(void);

#ifdef __cplusplus
}
#endif

#endif
