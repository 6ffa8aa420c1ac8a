// Every place the library or the updater starts a program: through the
// runner, SLIBSysSystem, the exec helpers, UPDTExecute, or one of their thin
// wrappers. Each has its row: what the program exiting 1, being killed, or
// being killed half-way through its output does to the call's result, what
// the call changes after it, and the test that fails it that way. The places
// are gathered from the sources by the starters' names, so that a caller
// added later without its row fails here, as does a row whose caller left.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_netbkp.h"
#include "qavo_printer.h"
#include "qavo_sata.h"
#include "qavo_usbbackup.h"
#include "qavo_usbbkpinfo.h"
#include "qavo_usbmount.h"
#include "qavo_servsetting.h"
#include "qavo_volfs.h"
#include "raid_sim.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "program_failure.h"
#include "source_scan.h"
#include "disk_sim.h"
#include "usbmount_sim.h"

namespace {

// What a failed program does to a call that judges it by its status.
constexpr const char *kFails = "the call fails";
// The output is not read: a cut one is a kill.
constexpr const char *kNoOutput = "no output read: as killed";
// Used in the next column where the failing program is the call's last step, so there is no later
// step for a failure to skip or allow.
constexpr const char *kNothing = "nothing: it is the call's last step";

// One row of the table that Rows() returns. EveryStartHasItsRow matches each caller against the
// calls it gathers from the sources, and EveryRowNamesTheCasesThatFailIt checks the test column
// against the test cases of the tree. The five text columns must all be non-null and non-empty,
// and a duplicate caller fails the first test.
struct Row {
    // Key of the row: the path relative to the source directory, as ReadSources lists it, then ':'
    // and the function name. It must equal a "file:function" entry that Gather inserts, or one of
    // the two sets fails the comparison.
    const char *caller;  // file:function, as qtest::Enclosing names it
    // Free text, checked only for being non-empty.
    const char *exit1;   // what the program's exit 1 does to the call's result
    // Free text, checked only for being non-empty.
    const char *killed;  // and its death by a signal (the runner's -1)
    // Free text, checked only for being non-empty. kNoOutput is used where the call reads no
    // output.
    const char *cut;     // and an output cut by a kill half-way
    // Free text, checked only for being non-empty. kNothing is used where the program is the last
    // step.
    const char *next;    // what the call changes after the failure
    // Parsed for Suite.Case names, each of which must exist among the tree's tests. It is skipped
    // when it starts with "not driven: ", or when it is exactly "the callers' rows" on a row with
    // wrapperNs set.
    const char *test;    // the test that fails it, or why none drives it
    // A thin wrapper: its own calls are starts too, found in its file (and,
    // with a header, in the files including it) by its name, qualified by
    // its namespace outside its own file.
    const char *wrapperNs = nullptr;
    // When null and the caller's file ends in ".h", that file serves as the header. Only its base
    // name is searched for in #include lines. An empty wrapperNs ("") still marks a wrapper, but
    // then only files that count as inside are searched, with no qualified form.
    const char *wrapperHeader = nullptr;
};

// The table is built once, as a function-local static, and handed out by reference. The Row
// pointers that the tests keep in maps stay valid for the whole run.
const std::vector<Row> &Rows() {
    // Entries are grouped by area only for reading. Nothing depends on their order, since the
    // tests key them by caller.
    static const std::vector<Row> rows = {
        // The runner and its base.
        {"lib/slib_proc.cpp:RunAndWait", "the status, 0 to 255", "-1 (0x2A00)", kNoOutput,
         "nothing: the caller judges",
         "ProcExecWait.ExitCodes (exit 1, killed by KILL and TERM), "
         "ProcExecWaitOutput.OutputGoesToTheDescriptorAndATimeOutEndsEverything (killed at its "
         "time-out)"},
        {"lib/slib_proc.cpp:ShellWithin", "the wait status", "the signal's wait status", kNoOutput,
         "nothing: the caller judges", "ProcSystem.GivesTheWaitStatus (exit 1, killed)"},
        {"lib/slib_proc.cpp:SLIBProcExecWait", "the status", "-1 (0x2A00)", kNoOutput,
         "nothing: the caller judges", "ProcExecWait.ExitCodes (exit 1, killed)"},
        {"lib/slib_proc.cpp:SLIBProcExecBackground", "not waited for: the pid",
         "not waited for: the pid", kNoOutput, "nothing: the caller judges",
         "ProcExecBackground.RunsInTheCallersGroupWithoutLockFiles (an exit status, a child "
         "that dies by a signal)"},
        {"lib/slib_run.cpp:RunCommand", "status 1, the output beside it", "-1, output kept",
         "-1 (a read fault also -1)", "nothing: Ok() only for 0",
         "ProcRunCommand.OutputWithItsStatus (exit 1, killed, killed half-way, killed at its "
         "time-out), ProcRunCommand.OutputReadWholeWithTmpFilledByAnotherAccount (/tmp full)"},
        // Wrappers that hand the status on.
        {"sdk/accounts/internal/service_util.h:RunBounded", "the status", "-1", kNoOutput,
         "nothing", "the callers' rows", "qsvc"},
        {"sdk/accounts/internal/service_util.h:RunRcScript", "the status", "-1", kNoOutput,
         "nothing", "the callers' rows", "qsvc"},
        {"sdk/accounts/internal/service_util.h:CaptureOutput", "the status", "-1", "-1", "nothing",
         "the callers' rows", "qsvc"},
        {"sdk/accounts/internal/windomain_util.h:Run", "the status", "-1", "-1", "nothing",
         "the callers' rows", "qwin"},
        {"sdk/accounts/internal/windomain_util.h:RunToFile", "the status", "-1",
         "-1; the file holds the part", "nothing", "the callers' rows", "qwin"},
        {"sdk/accounts/qavo_netservice.cpp:RunScript", "the status", "-1", kNoOutput, "nothing",
         "the callers' rows", ""},
        {"sdk/accounts/qavo_servsetting.cpp:ScriptService", kFails, kFails, kNoOutput,
         "the setting stays as written; the failure is told", "FailedProgram.ServiceSettingScripts",
         ""},
        {"sdk/accounts/qavo_quota.cpp:RunQuiet", "the status", "-1", kNoOutput, "nothing",
         "the callers' rows", ""},
        {"sdk/storage/qavo_usbmount_util.cpp:Run", "the status", "-1", kNoOutput, "nothing",
         "the callers' rows", "usbm", "sdk/storage/internal/qavo_usbmount_util.h"},
        {"sdk/storage/qavo_sata.cpp:RunLogged", "the status, logged", "-1, logged", kNoOutput,
         "nothing", "the callers' rows", ""},
        {"sdk/storage/qavo_volfs.cpp:Run", "the status", "-1", kNoOutput, "nothing",
         "the callers' rows", "volfs", "sdk/storage/internal/volfs_util.h"},
        {"sdk/storage/qavo_volume.cpp:Run", "the status", "-1", kNoOutput, "nothing",
         "the callers' rows", ""},
        {"sdk/storage/raid/qavo_raid.cpp:Run", "false", "false", kNoOutput, "nothing",
         "the callers' rows", ""},
        {"sdk/storage/raid/qavo_raid.cpp:Status", "the exit status", "-1 (a signal)", kNoOutput,
         "nothing", "the callers' rows", ""},
        {"sdk/system/qavo_net.cpp:Run", "the status", "-1", kNoOutput, "nothing",
         "the callers' rows", ""},
        {"sdk/system/qavo_netbkp.cpp:RunScript", "false, logged", "false, logged", kNoOutput,
         "nothing", "the callers' rows", ""},
        {"sdk/system/qavo_netbkprun.cpp:RunRsync", "the status", "-1", kNoOutput, "nothing",
         "the callers' rows", ""},
        {"sdk/system/qavo_netbkprun.cpp:RunQuiet", "the status", "-1", kNoOutput, "nothing",
         "the callers' rows", ""},
        {"updater/updt_fixup.cpp:RunPsql", "false", "false", kNoOutput,
         "the next statement; the fix-up logs that the database is not whole",
         "UpdaterProgramFailure.LateStepsTellTheFailureAndGoOn", ""},
        {"updater/updt_status.cpp:UPDTExecute", "-1, logged", "-1, logged", kNoOutput, "nothing",
         "the callers' rows", ""},

        // Library: files, media, credentials.
        {"lib/slib_file.cpp:SLIBGetDirSizeByDu", "0 (failure), whatever it printed", "0 (failure)",
         "0 (failure), also for a first line of digits", "nothing: a size",
         "LibraryProgramFailure.CallsTellTheFailureAndChangeNothingAfter"},
        {"lib/slib_media.cpp:SLIBMediaIndexPath", "logged with its status (the call has no result)",
         "logged", kNoOutput, "nothing",
         "LibraryProgramFailure.CallsTellTheFailureAndChangeNothingAfter"},
        {"lib/slib_sysquery.cpp:CheckCredential", "refused (0, 0x1D00)",
         "not accepted, no refusal told (0, 0x2A00)", kNoOutput, "nothing: an answer",
         "LibraryProgramFailure.CallsTellTheFailureAndChangeNothingAfter, "
         "DomainCredential.RefusedWhenTheToolFails (exit 1 and 255), "
         "DomainCredential.KilledToolAcceptsNothingAndRefusesNothing"},

        // Accounts and services.
        {"sdk/accounts/qavo_apple.cpp:QAVOAppleTalkSet", kFails, kFails, kNoOutput,
         "the settings stay as written; no later start",
         "FailedProgram.AppleTalkStartsAndTheZoneQuery"},
        {"sdk/accounts/qavo_apple.cpp:QAVOAppleZoneCheck", "-1 (0x2A00): no reset", "-1: no reset",
         "-1: no reset (the part is no answer)",
         "nothing; after a reset the restart runs in the background, not waited for",
         "FailedProgram.AppleTalkStartsAndTheZoneQuery"},
        {"sdk/accounts/qavo_group.cpp:QAVOConvertGpName2Gid", "-1: no gid", "-1: no gid",
         "-1: a cut number is no gid", "nothing: a lookup (a membership test answers -1)",
         "FailedProgram.WinbindLookups"},
        {"sdk/accounts/qavo_netservice.cpp:Afp", "the bit not set: not done", "not done", kNoOutput,
         "nothing; a restart's start runs after its stop whatever it gave, and decides",
         "FailedProgram.ServiceSwitchScriptsAndDaemons"},
        {"sdk/accounts/qavo_netservice.cpp:Ftp", "not done", "not done", kNoOutput, "nothing",
         "FailedProgram.ServiceSwitchScriptsAndDaemons"},
        {"sdk/accounts/qavo_netservice.cpp:Packages",
         "that script's bit not set (a stop as a start); the stop events say not stopped",
         "not done", kNoOutput, "the next package's script",
         "FailedProgram.ServiceSwitchScriptsAndDaemons, "
         "FailedProgram.AStopThatFailedIsRecordedAsNotStopped"},
        {"sdk/accounts/qavo_netservice.cpp:SingleScript", "not done (a stop or restart as a start)",
         "not done", kNoOutput, "nothing", "FailedProgram.ServiceSwitchScriptsAndDaemons"},
        {"sdk/accounts/qavo_netservice.cpp:StopStartScript",
         "not done; no start after a failed stop", "not done", kNoOutput, "nothing",
         "FailedProgram.ServiceSwitchScriptsAndDaemons"},
        {"sdk/accounts/qavo_netservice.cpp:SmbStart", "not done (no bit), logged",
         "not done, logged", kNoOutput, "nmbd not started after a failed smbd",
         "FailedProgram.ServiceSwitchScriptsAndDaemons"},
        {"sdk/accounts/qavo_quota.cpp:QAVOQuotaEnable", kFails, kFails, kNoOutput,
         "no later step of the switch",
         "QuotaEnable.TurnsQuotasOnForAnExt4Volume (exit 1 of each step)"},
        {"sdk/accounts/qavo_servicemove.cpp:RunDaemon", "false, logged", "false, logged", kNoOutput,
         "a daemon still running stops the move before its data is touched and is started again",
         "FailedProgram.ServiceMoveStopsWithItsDaemon"},
        {"sdk/accounts/qavo_servsetting.cpp:Act", kFails, kFails, kNoOutput, "nothing",
         "FailedProgram.ServiceSettingScripts"},
        {"sdk/accounts/qavo_servsetting.cpp:QAVOFTPIService", kFails, kFails, kNoOutput,
         "nothing; the switch stays recorded as asked", "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/accounts/qavo_servsetting.cpp:QAVOMediaService", kFails, kFails, kNoOutput,
         "nothing; the switch stays recorded as asked", "FailedProgram.ServiceSettingScripts"},
        {"sdk/accounts/qavo_servsetting.cpp:QAVOMySQLIService", kFails, kFails, kNoOutput,
         "nothing; the switch stays recorded as asked", "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/accounts/qavo_servsetting.cpp:QAVOPPPoEService", kFails, kFails, kNoOutput,
         "nothing; the switch is not recorded on after a failed start, off after a stop",
         "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/accounts/qavo_servsetting.cpp:QAVOPPPoEStatusGet",
         "-1 (0x2A00): a link switched off may still be up", "-1", kNoOutput,
         "nothing: the switch stays off", "FailedProgram.PppoeHangUpThatFailed"},
        {"sdk/accounts/qavo_servsetting.cpp:QAVOGetUserConnOfSmb", "-1: no sessions named", "-1",
         "-1", "no session is ended", "FailedCommand.IsNoAnswerToActOn"},
        {"sdk/accounts/qavo_user.cpp:Wbinfo", "-1: no ids", "-1: no ids",
         "-1: a cut SID, id or list is no answer", "nothing: a lookup",
         "FailedProgram.WinbindLookups"},
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinDelMachineAcc", kFails, kFails, kNoOutput,
         "nothing: the leave fails (0x2A00)", "FailedDomainProgram.MembershipToolsFailTheirCall"},
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinGetDomainUG", "-1; the last whole list stays",
         "-1; the list stays", "-1 (the part is not kept)", "nothing: no copy is left",
         "FailedDomainProgram.MembershipToolsFailTheirCall, "
         "DomainLists.ARefreshBesideABrokenOneInstallsOnlyTheCompleteAnswer"},
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinWinbindd", kFails, kFails, kNoOutput,
         "no switch laid after a failed start; after a failed switch winbindd stays started",
         "FailedDomainProgram.MembershipToolsFailTheirCall, "
         "DomainWinbindd.DaemonAndNameServiceSwitchTogether"},
        {"sdk/accounts/qavo_windomain.cpp:WINITestJoin", "-1: not joined", "-1 (0x2A00)", kNoOutput,
         "nothing", "FailedDomainProgram.MembershipToolsFailTheirCall"},
        {"sdk/accounts/qavo_winjoin.cpp:Domain",
         "ads info: no realm, the join turns RPC; kinit: the join fails",
         "the join fails (ads info: no answer)", "the join fails (a realm printed is not taken)",
         "the join is undone",
         "FailedDomainProgram.AJoinStepThatFailsUndoesTheJoin, "
         "Join.WithoutARealmTheJoinTurnsRpc, Join.ToolFailuresAreJudgedByStatusAndOutput"},
        {"sdk/accounts/qavo_winjoin.cpp:MakeBackups", "the join fails before a change",
         "the join fails before a change", kNoOutput, "nothing",
         "FailedDomainProgram.AJoinStepThatFailsUndoesTheJoin"},
        {"sdk/accounts/qavo_winjoin.cpp:QAVOWinISearchDC", "0: none found (0x2000)",
         "0: no answer (0x2A00)", "0: no answer (0x2A00)",
         "nothing: a search; the join fails and is undone",
         "FailedDomainProgram.MembershipToolsFailTheirCall, "
         "FailedDomainProgram.ALookupThatDidNotEndIsNoAnswer, "
         "FailedDomainProgram.AJoinStepThatFailsUndoesTheJoin"},
        {"sdk/accounts/qavo_winjoin.cpp:QAVOWinISearchLDAP", "0: none found (0x2000)",
         "0: no answer (0x2A00)", "0: no answer (0x2A00)",
         "a search; none found: the join turns RPC; no answer: the join fails and is undone",
         "FailedDomainProgram.MembershipToolsFailTheirCall, "
         "FailedDomainProgram.ALookupThatDidNotEndIsNoAnswer, "
         "FailedDomainProgram.AJoinStepThatFailsUndoesTheJoin, Join.Rpc"},
        {"sdk/accounts/qavo_winjoin.cpp:SetWinbindd", "logged: a restore's best effort", "logged",
         kNoOutput, "the restore goes on (files, SMB); the join fails",
         "FailedDomainProgram.AWinbinddThatDoesNotStartAgainLeavesTheRestoreWhole"},
        {"sdk/accounts/qavo_winjoin.cpp:WINICheckAndJoinDomain", "the join fails", "the join fails",
         "the join fails, even after net's success line", "the join is undone",
         "FailedDomainProgram.AJoinStepThatFailsUndoesTheJoin, "
         "Join.ToolFailuresAreJudgedByStatusAndOutput"},
        {"sdk/accounts/qavo_winjoin.cpp:WINIGetNTData", "-1 (0x1100)", "-1 (0x8000)",
         "-1 (0x8000; the part is not kept)", "each list kept is the last whole one",
         "FailedDomainProgram.MembershipToolsFailTheirCall, "
         "DomainLists.ARefreshBesideABrokenOneInstallsOnlyTheCompleteAnswer"},
        {"sdk/accounts/qavo_winjoin.cpp:WINIWorkgroup", "-1", "-1", "-1",
         "the workgroup file stays", "FailedCommand.IsNoAnswerToActOn"},
        {"sdk/accounts/sdk_userdb.cpp:StageGuestAfpd", "the account change fails", kFails,
         kNoOutput, "nothing put in place", "FailedProgram.GuestPasswordWithTheAfpCopyFailing"},

        // Storage.
        {"sdk/storage/qavo_extshare.cpp:QAVOIMacRemoveDb",
         "not waited for: 0, the database was moved aside", "not waited for", kNoOutput,
         "nothing: the aside folder stays",
         "FailedStorageProgram.FailedRemovalsAreLoggedAfterTheirStep"},
        {"sdk/storage/qavo_printer.cpp:QAVOPrinterCleanSpool",
         "logged; the spool folder emptied decides the result", "as exit 1", kNoOutput,
         "the spool folder is emptied by descriptor",
         "PrinterSpool.CleanEmptiesQueueAndSpool (lprm exit 1)"},
        {"sdk/storage/qavo_printer.cpp:QAVOPrinterClearDriverTdb", kFails, kFails, kNoOutput,
         "nothing; the printer's enable logs no clearing", "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/storage/qavo_printer.cpp:QAVOStartupPapd", "logged: the call has no result", "logged",
         kNoOutput, "nothing", "FailedStorageProgram.LoggedStepsStillDoWhatTheyAreFor"},
        {"sdk/storage/qavo_sata.cpp:QAVOSATAVolInit", kFails, kFails, kNoOutput,
         "no later partition or file system step", "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/storage/qavo_sata.cpp:QAVOSATAVolMount", kFails, kFails,
         "the call fails; a volume the killed tool mounted is unmounted", "no share exported",
         "FailedStorageProgram.MountThatFailsExportsNothing"},
        {"sdk/storage/qavo_usbcopy.cpp:USBCopySetDestFolder",
         "ignored: a camera probe; the folder stays set (0)", "ignored", kNoOutput, kNothing,
         "FailedStorageProgram.LoggedStepsStillDoWhatTheyAreFor"},
        {"sdk/storage/qavo_usbhotplug.cpp:QAVOUSBBatchMount",
         "the device's step is logged; the batch goes on (0)", "logged",
         "the debug file ends cut; logged", "the next device",
         "FailedStorageProgram.BatchMountLogsAFailedDeviceAndGoesOn"},
        {"sdk/storage/qavo_usbmount.cpp:MakeFs", kFails, kFails, kNoOutput, "no mount",
         "FailedStorageProgram.FormatWithoutItsFileSystemMountsNothing"},
        {"sdk/storage/qavo_usbmount.cpp:MountVolume",
         "the mount: the call fails (0x2C00); the iPod index: ignored (0)",
         "the mount: the call fails (0x2A00: the hot-plug's probe fails, no answer)",
         "the call fails; a volume the killed tool mounted is unmounted",
         "no share exported, the number given back once nothing is mounted",
         "FailedStorageProgram.MountThatFailsExportsNothing, "
         "FailedStorageProgram.KilledMountIsNoAnswerToTheHotPlugsProbe, "
         "FailedStorageProgram.LoggedStepsStillDoWhatTheyAreFor (qavoitunesdb)"},
        {"sdk/storage/qavo_usbmount.cpp:Partition", kFails, kFails, kNoOutput,
         "no partition laid over an entry not cleared, no file system made",
         "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/storage/qavo_usbmount.cpp:QAVOUSBVolUnMount",
         "the unmount is judged by the table; the iPod folder's removal ignored",
         "judged by the table", kNoOutput, "nothing: the number stays taken while mounted",
         "FailedStorageProgram.UnmountIsJudgedByTheMountTable, "
         "FailedStorageProgram.FailedRemovalsAreLoggedAfterTheirStep"},
        {"sdk/storage/qavo_usbmount_util.cpp:SafeRemove", "false", "false", kNoOutput,
         "nothing: the callers log it and go on",
         "FailedStorageProgram.FailedRemovalsAreLoggedAfterTheirStep"},
        {"sdk/storage/qavo_usbmount_util.cpp:Unmount", "judged by the mount table",
         "judged by the mount table", "judged by the mount table (killed once it unmounted: done)",
         "the next attempt", "FailedStorageProgram.UnmountIsJudgedByTheMountTable"},
        {"sdk/storage/qavo_volcrash.cpp:QAVORemountCrashRaidRo",
         "judged by the mount table: -1 while writable", "judged by the mount table", kNoOutput,
         "the services stopped for it are started again",
         "FailedStorageProgram.RemountThatTheKernelRefusesIsNoReadOnlyVolume (the kernel refuses; "
         "remounts pass the stand-in by, a kill takes the same branch)"},
        {"sdk/storage/qavo_volcrash.cpp:QAVOVolRaidCrashCheck", "no crash taken", "no crash taken",
         kNoOutput, "no unmount, no share removed", "FailedCommand.IsNoAnswerToActOn"},
        {"sdk/storage/qavo_volfs.cpp:QAVOVolRaidFsCreate", kFails, kFails, kFails,
         "no mount after a failed mkfs; what a killed mount left mounted is unmounted",
         "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/storage/qavo_volfs.cpp:QAVOVolRaidUmount", kFails, kFails, kNoOutput, kNothing,
         "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/storage/qavo_volume.cpp:Resize2fs", kFails, kFails, kNoOutput, "the expansion stops",
         "VolExpansible.ByTheToolsExitStatus (exit statuses)"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidDevCreate", kFails, kFails, kNoOutput,
         "a half-made array is stopped", "RaidSteps.FailedArrayCommandFailsItsCall"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidDiskInit", kFails, kFails, kNoOutput,
         "no later partition", "RaidSteps.FailedClearingStepEndsTheDiskInitialisation"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidDiskPartClean", kFails, kFails, kNoOutput,
         "nothing laid over what was not cleared",
         "RaidSteps.FailedClearingStepEndsTheDiskInitialisation"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidVolCount", "no count (1)", "no count (1)",
         kNoOutput, "nothing", "RaidSteps.ArrayListThatCannotBeReadIsNoCount"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidVolDestroy", kFails, kFails, kNoOutput,
         "no member zeroed after a failed stop",
         "RaidSteps.SlotCountThatCannotBeReadFailsTheChange"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidVolDiskCountChange", kFails, kFails, kNoOutput,
         kNothing, "RaidSteps.FailedArrayCommandFailsItsCall"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidVolExpand", kFails, kFails, kNoOutput, kNothing,
         "FailedStorageProgram.GrowthThatFailsKeepsTheArray"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidVolPartAdd", kFails, kFails, kNoOutput, kNothing,
         "RaidSteps.FailedArrayCommandFailsItsCall (-a)"},
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidVolPartRemove", kFails, kFails, kNoOutput,
         kNothing, "RaidSteps.FailedArrayCommandFailsItsCall"},
        {"sdk/storage/raid/qavo_raiddisk.cpp:QAVORaidDiskMaxNumGet", "0 (failure)", "0 (failure)",
         "0 (failure)", "its callers' change fails",
         "RaidSteps.SlotCountThatCannotBeReadFailsTheChange"},
        {"sdk/storage/raid/qavo_raiddisk.cpp:QAVORaidPartInfoGet", "all ones (unknown)", "all ones",
         "all ones", "its writers fail", "FailedCommand.IsNoAnswerToActOn"},

        // Network, backups, system.
        {"sdk/system/qavo_net.cpp:QAVOIGetDHCPTestNetInfo", kFails, kFails, kNoOutput, kNothing,
         "Net.DhcpTrialReadsTheLeaseWithoutTouchingTheInterface (exit 1)"},
        {"sdk/system/qavo_net.cpp:QAVOIIpConflict", "0: no conflict (ping's no reply)",
         "-1 (0x2A00): no answer, as every status but 0 and 1", kNoOutput, "nothing: an answer",
         "FailedSystemProgram.PingAnswersByItsStatusOnly, "
         "FailedSystemProgram.NetworkChangesTellTheFailureAndPutBackWhatTheyChanged"},
        {"sdk/system/qavo_net.cpp:QAVOILnxRemoveGateway",
         "judged by the routing table: a default route left fails the call (0x2A00)", "as exit 1",
         kNoOutput, "GATEWAY stays while its route does",
         "FailedSystemProgram.NetworkChangesTellTheFailureAndPutBackWhatTheyChanged, "
         "FailedSystemProgram.GatewayRemovalIsJudgedByTheRoutingTable"},
        {"sdk/system/qavo_net.cpp:QAVOILnxRenewResolvConf", kFails, kFails, kNoOutput,
         "the old file is put back, also one a killed move had moved",
         "FailedSystemProgram.NetworkChangesTellTheFailureAndPutBackWhatTheyChanged"},
        {"sdk/system/qavo_net.cpp:QAVOIRecoverIPSetting", kFails, kFails, kNoOutput,
         "no route after a failed address",
         "FailedSystemProgram.RecoveryAndMtuTellAFailedIfconfig"},
        {"sdk/system/qavo_net.cpp:QAVOISetIfMTU", kFails, kFails, kNoOutput,
         "the setting is not stored, the updater's record stays",
         "FailedSystemProgram.RecoveryAndMtuTellAFailedIfconfig"},
        {"sdk/system/qavo_net.cpp:RouteGateway", kFails, kFails, kNoOutput,
         "the previous gateway and address are put back; a delete that leaves the route fails",
         "FailedSystemProgram.NetworkChangesTellTheFailureAndPutBackWhatTheyChanged"},
        {"sdk/system/qavo_net.cpp:SetDHCP", kFails, kFails, kNoOutput, kNothing,
         "Net.FailedDhcpChangePutsThePreviousSettingsBack (dhcpcd exit 1)"},
        {"sdk/system/qavo_net.cpp:SetIPNetmask", kFails, kFails, kNoOutput,
         "no route set; the previous address is put back, a DHCP client it ran started again",
         "FailedSystemProgram.NetworkChangesTellTheFailureAndPutBackWhatTheyChanged, "
         "FailedSystemProgram.AFailedStaticChangeStartsTheDhcpClientAgain"},
        {"sdk/system/qavo_netbkp.cpp:QAVONetBackupSetServerPasswd",
         "with a server that ran the call fails (0x2A00): a failed stop before any account "
         "changes, a failed restart after the change (logged as done); a server that did not run "
         "had nothing to stop",
         "as exit 1", kNoOutput, "a server that ran is started again after a failed stop",
         "FailedSystemProgram.BackupCallsTellTheFailureAndChangeNothing"},
        {"sdk/system/qavo_netbkp.cpp:QAVONetBkpEnable", kFails, kFails, kNoOutput,
         "the other scripts still run; the switch goes back to what it was",
         "FailedSystemProgram.BackupCallsTellTheFailureAndChangeNothing"},
        {"sdk/system/qavo_netbkp.cpp:QAVONetBkpService", kFails, kFails, kNoOutput,
         "the other scripts still run; the failure is told",
         "ProgramStart.FailedProgramIsNoSuccess"},
        {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpListDir", "no listing", "no listing",
         "no listing", "nothing: a listing",
         "FailedSystemProgram.BackupCallsTellTheFailureAndChangeNothing, "
         "FailedSystemProgram.BackupCallsWithTmpFullFromAnotherAccount"},
        {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpLookupIP",
         "no address (nslookup and nmblookup alike)", "no address",
         "no address, also after an answer printed", "nothing: an address",
         "FailedSystemProgram.BackupCallsTellTheFailureAndChangeNothing, "
         "FailedSystemProgram.BackupCallsWithTmpFullFromAnotherAccount"},
        {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpTestRsyncServer", "the status told (1)",
         "40: a system error", kNoOutput, "nothing: a test; its own password file goes",
         "FailedSystemProgram.BackupCallsTellTheFailureAndChangeNothing"},
        {"sdk/system/qavo_netbkprun.cpp:RestoreConfig", "the restore fails", "the restore fails",
         "as killed: what came is not imported",
         "the scratch folder is removed; nothing put in place",
         "FailedSystemProgram.BackupCallsTellTheFailureAndChangeNothing, "
         "FailedSystemProgram.BackupCallsWithTmpFullFromAnotherAccount"},
        {"sdk/system/qavo_netbkprun.cpp:RestoreFolder", "the restore fails", "the restore fails",
         kNoOutput, "the scratch folder is removed; nothing put in place",
         "FailedSystemProgram.BackupCallsTellTheFailureAndChangeNothing, "
         "NetBkpRecover.AKilledRestoreLeavesNoReceiverAndNoPartialFile"},
        {"sdk/system/qavo_smtp.cpp:Detach", "forks itself: runs no program", "-", "-",
         "the mail is sent by the worker",
         "not driven: it starts no program but the library's own delivery worker, a fork"},
        {"sdk/system/qavo_sys.cpp:QAVOSysNoRoot", kFails, kFails, kNoOutput, kNothing,
         "FailedSystemProgram.MarkerAndPowerOffTellTheFailure"},
        {"sdk/system/qavo_sys.cpp:QAVOSysPowerOff",
         "the flash reads' ignored (they warm a cache); the power program's sets 0x2A00",
         "as exit 1", kNoOutput, "the power-off goes on after failed reads",
         "FailedSystemProgram.FailedFlashReadsStillPowerOff, "
         "FailedSystemProgram.MarkerAndPowerOffTellTheFailure"},

        // Updater.
        {"updater/main.cpp:Configuration",
         "logged with its status; the stage goes on, the update's result stands", "as exit 1",
         kNoOutput,
         "the photo database's steps (which fail without it and are told) and the migration",
         "UpdaterProgramFailure.WholeUpdateStandsAndTellsTheFailure"},
        {"updater/main.cpp:RemoveBackup",
         "logged; the backup stays without its record; the update's result stands", "as exit 1",
         "no output read; a removal killed half-way leaves the rest without its record",
         "nothing: the record went first, no later run takes the folder over",
         "UpdaterProgramFailure.WholeUpdateStandsAndTellsTheFailure"},
        {"updater/updt_fixup.cpp:UpdatePhotoDatabase",
         "logged (the system log and the update log); the result stays 0", "as exit 1",
         "no output read (it goes to the update log)",
         "the next step: every statement, the drop and the re-index are tried",
         "UpdaterProgramFailure.LateStepsTellTheFailureAndGoOn, "
         "UpdaterProgramFailure.WholeUpdateStandsAndTellsTheFailure (the database not started)"},
        {"updater/updt_msys.cpp:UPDTMSysUpdate",
         "logged; the backup stays without its record; the update's result stands", "as exit 1",
         "no output read; a removal killed half-way leaves the rest without its record",
         "nothing: the record went first, no later run takes the folder over",
         "UpdaterProgramFailure.LateStepsTellTheFailureAndGoOn"},
    };
    // The reference points at the static vector, so callers may keep pointers into it.
    return rows;
}

// The names that start a program: the library's entry points, the
// internal runner, the updater's, and what the C library has for it.
const char *const kStarters[] = {"SLIBProcExecWait",
                                 "SLIBProcExecWaitArgv",
                                 "SLIBProcExecWaitOutput",
                                 "SLIBProcExecWaitIO",
                                 "SLIBProcExecBackground",
                                 "SLIBSysSystem",
                                 "RunCommand",
                                 "UPDTExecute",
                                 "execv",
                                 "execve",
                                 "execvp",
                                 "execvpe",
                                 "execl",
                                 "execlp",
                                 "execle",
                                 "fexecve",
                                 "posix_spawn",
                                 "posix_spawnp",
                                 "system",
                                 "popen",
                                 "fork",
                                 "vfork",
                                 "clone",
                                 "clone3"};

// One source file, read in two shapes. lines feeds Gather and qtest::Enclosing line by line. whole
// serves the substring searches for #include and "using namespace" lines.
struct Source {
    // Lines without their newline, indexed from 0 as Gather walks them.
    std::vector<std::string> lines;
    // All lines joined, each followed by "\n", including the last one.
    std::string whole;
};

// Lists every .cpp and .h under lib, sdk and updater in the source directory and reads each into a
// Source. The map keys are the paths exactly as find prints them, for example "lib/slib_proc.cpp",
// the same form as the rows' caller prefixes.
std::map<std::string, Source> ReadSources() {
    // Absolute root. The find runs inside it so that the printed paths stay relative.
    const std::string src = qtest::SourceDir();
    // Receives find's output, one path per line.
    std::string files;
    // EXPECT rather than ASSERT, because ASSERT_* can only return from a void function and this
    // one returns the map. If find fails, its output is likely empty, and the caller's
    // ASSERT_FALSE on an empty map stops the test.
    EXPECT_EQ(
        qtest::Sh("cd '" + src + "' && find lib sdk updater -name '*.cpp' -o -name '*.h'", &files),
        0);
    // std::map keeps the files sorted by path, so the scans visit them in a fixed order.
    std::map<std::string, Source> out;
    // Each line of find's output is one path.
    std::istringstream list(files);
    // Paths containing a newline would split here. find prints one per line, and getline takes
    // them in turn.
    for (std::string file; std::getline(list, file);) {
        // Opened relative to the source root, which is the same root find ran in.
        std::ifstream in(src + "/" + file);
        // The entry is created before reading, so a file that cannot be opened still appears, with
        // no lines and an empty whole.
        Source &s = out[file];
        // getline strips the newline, so lines hold bare text for the column checks in Gather.
        for (std::string l; std::getline(in, l);) {
            s.lines.push_back(l);
            // The newline is added back so that whole reads as the file did and substring searches
            // never join two lines.
            s.whole += l + "\n";
        }
    }
    // Returned by value. A file that vanished between find and open leaves an empty Source rather
    // than a gap.
    return out;
}

// Adds every caller (file:function) in files of a call matching call (the
// name called is its third group); the function defined under the name it
// calls (a declaration, the starter itself) is no caller.
void Gather(const std::map<std::string, Source> &sources, const std::set<std::string> &files,
            const std::regex &call, std::set<std::string> &found) {
    static const std::regex text(R"("(?:[^"\\]|\\.)*")");
    // Only the files given are scanned. The wrapper pass narrows them to its own file, its header
    // and the files that include it.
    for (const std::string &file : files) {
        // at() rather than [], because every name passed in comes from the same map's keys.
        const auto &lines = sources.at(file).lines;
        // k is passed to qtest::Enclosing, which needs the index of the matched line within the
        // same vector.
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string &l = lines[k];
            // Index of the first non-blank character. npos means the line is empty or holds only
            // spaces and tabs.
            const size_t code = l.find_first_not_of(" \t");
            if (code == std::string::npos || l.compare(code, 2, "//") == 0 ||
                l.compare(code, 1, "*") == 0 || l.compare(code, 2, "/*") == 0)
                continue;
            // Texts (log messages, command lines) are no calls.
            const std::string bare = std::regex_replace(l, text, "\"\"");
            // Every match on the line is visited. Several calls on one line all map to the same
            // caller, and the set keeps one entry.
            for (std::sregex_iterator m(bare.begin(), bare.end(), call), end; m != end; ++m) {
                // The function that the line sits in, named the way the rows' caller column names
                // it.
                const std::string fn = qtest::Enclosing(lines, k);
                // Group 3 is the called name in all three patterns used here (the starters, a
                // wrapper's own and its qualified form). When that group equals the enclosing
                // function, for example a definition line "int RunCommand(", the line adds
                // nothing.
                if (fn != (*m)[3].str()) found.insert(file + ":" + fn);
            }
        }
    }
}

}  // namespace

// Checks in both directions: every function found calling a starter or a wrapper has a row, and
// every row's caller is found.
TEST(ProgramStart, EveryStartHasItsRow) {
    // Runs find and reads every listed file once for the whole test.
    const auto sources = ReadSources();
    // Stops here if find listed nothing, for example because SourceDir points nowhere, since an
    // empty scan would otherwise only report every row as gone.
    ASSERT_FALSE(sources.empty());
    // Every file, so the first pass scans the whole tree.
    std::set<std::string> all;
    for (const auto &[file, s] : sources)
        all.insert(file);

    // Every "file:function" that starts a program, filled by both passes.
    std::set<std::string> found;
    // Becomes an alternation such as "SLIBProcExecWait|SLIBProcExecWaitArgv|...". Because "\("
    // must follow, "SLIBProcExecWaitArgv(" still matches its own alternative, even though a
    // shorter name comes first.
    std::string names;
    for (const char *s : kStarters)
        names += std::string(names.empty() ? "" : "|") + s;
    // Not a member call (x.Run(), a->Run()) nor another class's (Walker::Run).
    Gather(sources, all, std::regex(R"((^|[^\w.>:])(slib::|std::)?()" + names + R"()\()"), found);

    // Caller to row. The pointers point into Rows()'s static vector.
    std::map<std::string, const Row *> rows;
    for (const Row &r : Rows()) {
        // emplace leaves the first row in place and returns false for a second row with the same
        // caller.
        EXPECT_TRUE(rows.emplace(r.caller, &r).second) << r.caller << " has two rows";
        // Only the five text columns. wrapperNs and wrapperHeader may be null.
        for (const char *field : {r.exit1, r.killed, r.cut, r.next, r.test})
            EXPECT_TRUE(field && *field) << r.caller << ": every column says something";
    }
    // A wrapper's calls, in its own file and the files that include where it
    // is declared; outside its file qualified by its namespace unless the
    // file uses that namespace.
    for (const Row &r : Rows()) {
        // Only rows that name a namespace (even an empty one) are wrappers whose own calls are
        // gathered.
        if (!r.wrapperNs) continue;
        // Copied into a std::string to split it at its first ':'.
        const std::string caller = r.caller;
        // For example, "sdk/storage/qavo_volfs.cpp:Run" gives file "sdk/storage/qavo_volfs.cpp".
        const std::string file = caller.substr(0, caller.find(':'));
        // ...and name "Run", which is used as written inside the patterns below.
        const std::string name = caller.substr(caller.find(':') + 1);
        // Converted from const char* so that emptiness and concatenation read simply.
        const std::string ns = r.wrapperNs;
        // A null wrapperHeader means that only the defaulting rule below can supply one.
        std::string header = r.wrapperHeader ? r.wrapperHeader : "";
        // A wrapper defined in a header is its own header. For example, service_util.h rows search
        // every file that includes "service_util.h". The size check keeps compare within range for
        // names shorter than two characters.
        if (header.empty() && file.size() > 2 && file.compare(file.size() - 2, 2, ".h") == 0)
            header = file;
        // Unqualified or qualified calls, for example "(^|[^\w.>:])(volfs::)?(Run)\(". With an
        // empty namespace, the qualifier group only matches empty text, so only bare "Run("
        // counts.
        const std::regex own("(^|[^\\w.>:])(" + (ns.empty() ? "" : ns + "::") + ")?(" + name +
                             ")\\(");
        // inside: files where a bare call is the wrapper's. outside: files where only a
        // namespace-qualified call is.
        std::set<std::string> inside = {file}, outside;
        // With no header, only the wrapper's own file is searched. The qavo_netservice and
        // qavo_raid wrappers are such rows.
        if (!header.empty()) {
            inside.insert(header);
            // Matched by base name, for example `#include "volfs_util.h"` for
            // sdk/storage/internal/volfs_util.h. The directory the including file writes is not
            // part of the text searched.
            const std::string include = "#include \"" + header.substr(header.rfind('/') + 1) + "\"";
            // Structured bindings over the map. s.whole is searched for the include and using
            // lines.
            for (const auto &[f, s] : sources) {
                // The wrapper's own file and its header are already in inside.
                if (f == file || f == header || s.whole.find(include) == std::string::npos)
                    continue;
                (s.whole.find("using namespace " + ns + ";") != std::string::npos && !ns.empty()
                     ? inside
                     : outside)
                    .insert(f);
            }
        }
        // Adds callers such as "sdk/storage/qavo_volfs.cpp:QAVOVolRaidFsCreate". The wrapper's own
        // definition line is dropped by Gather's name check.
        Gather(sources, inside, own, found);
        // The qualified form needs a namespace to qualify with.
        if (!ns.empty())
            Gather(sources, outside, std::regex("(^|[^\\w.>:])(" + ns + "::)(" + name + ")\\("),
                   found);
    }
    // A function found calling a starter or a wrapper, but absent from Rows(), fails here.
    for (const std::string &caller : found)
        EXPECT_TRUE(rows.count(caller))
            << caller << " starts a program: give it a row (what exit 1, a kill and a cut "
            << "output do to its result, what it changes next, and the test that fails it)";
    // A row whose caller no longer matches any gathered call fails here, so the table cannot keep
    // rows for code that left.
    for (const auto &[caller, row] : rows)
        EXPECT_TRUE(found.count(caller)) << caller << " no longer starts a program: drop its row";
}

namespace {

using qtest::ClearStandin;
using qtest::FailStandin;
using qtest::FailStorage;
using qtest::Way;
using Driven = qtest::FailedProgramRow;

// Reads one key from /etc/qavoinfo.conf into a 64-byte buffer. The buffer starts empty, so a key
// the call does not fill comes back as an empty string. The PPPoE rows use this to read the switch
// they must leave as it was.
std::string Key(const char *key) {
    char value[64] = "";
    // The size passed is the buffer's own, so a longer value is bounded by it. The return status
    // is not looked at.
    SLIBFileGetKeyValue("/etc/qavoinfo.conf", key, value, sizeof value, 0);
    return value;
}

// Returns the /proc/mounts line for a mount point, or an empty string. The spaces around the point
// keep "/volume1" from matching "/volume10".
std::string Mounted(const char *point) {
    std::string line;
    // Sh's status is not checked, because grep exits 1 when nothing matches, which is the empty
    // answer wanted here.
    qtest::Sh(std::string("grep ' ") + point + " ' /proc/mounts", &line);
    return line;
}

// A one-member RAID1 as /dev/md2 on sda3 (the first volume's array).
void Array() {
    // The array's node in the simulated /sim tree marks it as already made, so the rows that share
    // this setup create it once.
    if (qtest::FileExists("/sim/md/md2")) return;
    // The simulated RAID takes up to four disks before sda is added and partitioned, so that sda3
    // exists for mdadm.
    rsim::SetMaxDisks(4);
    rsim::AddDisk("sda");
    rsim::Partition("sda");
    // -l1 -n1 makes a RAID1 with a single member, and -z sets its size. ASSERT is allowed because
    // the function returns void, so a failed create ends the setup here.
    ASSERT_EQ(qtest::Sh("mdadm -C /dev/md2 -l1 -n1 -z 65536 /dev/sda3 >/dev/null"), 0);
}

// The eSATA disk sdf and the USB disk sdg (past the internal slots), both
// vfat, sdg mounted as the first USB volume.
void ExternalDisks() {
    // Set before the steps run, so the setup runs at most once per process, whether or not its
    // ASSERTs pass. Both rows that use it share the same disks.
    static bool made = false;
    if (made) return;
    made = true;
    // The simulated USB base must exist before disks are added or configuration is appended.
    usim::Base();
    // Appended to the defaults file, so sdf is named there as the eSATA disk.
    ASSERT_EQ(qtest::Sh("echo 'esatadiskname=\"sdf\"' >> /etc.defaults/qavoinfo.conf"), 0);
    // The backup record is cleared and then written empty, with every field selected by
    // USB_BKP_MASK_ALL, so no earlier backup setting reaches the driven calls.
    ASSERT_EQ(QAVOUSBClearBackupInfo(), 0);
    QAVOUSBBACKUPINFO r{};
    ASSERT_EQ(QAVOUSBSetBackupInfoEx(&r, USB_BKP_MASK_ALL), 0);
    // Both disks carry vfat before sdg is announced as a USB device and mounted.
    usim::Disk("sdf", usim::Fs::Vfat);
    usim::Disk("sdg", usim::Fs::Vfat);
    // sdg is listed on USB port 3 under the given identifier text, which QAVOUSBMountEx's path
    // argument below refers to via UsbPath(3).
    dsim::UsbDevices(usim::UsbStorage(3, 1, "0781 ProdID=5567"));
    // Mounted as the first USB volume, named G-sdg. The initialising rows then work on a mounted
    // disk.
    ASSERT_EQ(QAVOUSBMountEx("sdg", usim::UsbPath(3).c_str(), "G-sdg", 0), 0);
    // The sed deletes every defaultfs line before the echo appends one, so the defaults end with
    // exactly one defaultfs line, set to ext3.
    ASSERT_EQ(qtest::Sh("sed -i '/^defaultfs=/d' /etc.defaults/qavoinfo.conf && "
                        "echo 'defaultfs=\"ext3\"' >> /etc.defaults/qavoinfo.conf"),
              0);
}

// Each entry gives a caller that also appears in Rows(), the program to fail and an argument text
// to pick its run, a setup, how to fail it in a given Way, the call, a number, a read of what the
// call guards, the commands allowed after the failure, a clean-up and, on some entries, the Ways
// to try. qtest::DriveFailures runs them.
const std::vector<Driven> &DrivenRows() {
    // Built once, like Rows(). Its callers are the ones whose test column names
    // ProgramStart.FailedProgramIsNoSuccess, and the second test checks that.
    static const std::vector<Driven> rows = {
        {"sdk/accounts/qavo_servsetting.cpp:QAVOPPPoEService",
         "adsl-start",
         "",
         [] { qtest::WriteFile("/etc/qavoinfo.conf", "pppoe_enable=\"no\"\n"); },
         [](Way w) { FailStandin("adsl-start", w); },
         [] { return QAVOPPPoEService(1); },
         -1,
         [] { return Key("pppoe_enable"); },
         {},
         [] { ClearStandin("adsl-start"); }},
        {"sdk/accounts/qavo_servsetting.cpp:QAVOPPPoEService",
         "adsl-stop",
         "",
         [] { qtest::WriteFile("/etc/qavoinfo.conf", "pppoe_enable=\"no\"\n"); },
         [](Way w) { FailStandin("adsl-stop", w); },
         [] { return QAVOPPPoEService(0); },
         -1,
         [] { return Key("pppoe_enable"); },
         {},
         [] { ClearStandin("adsl-stop"); }},
        {"sdk/storage/qavo_printer.cpp:QAVOPrinterClearDriverTdb",
         "QAVOClearTdb",
         "",
         [] {},
         [](Way w) { FailStandin("QAVOClearTdb", w); },
         [] { return QAVOPrinterClearDriverTdb(); },
         -1,
         [] { return std::string(); },
         {},
         [] { ClearStandin("QAVOClearTdb"); }},
        {"sdk/storage/qavo_volfs.cpp:QAVOVolRaidFsCreate",
         "mkfs.ext3",
         "-P",
         Array,
         [](Way w) { FailStorage("mkfs.ext3", "-P", w); },
         [] { return QAVOVolRaidFsCreate(0, QAVO_VOLRAID_FS_EXT3, "p"); },
         1,
         [] { return Mounted("/volume1"); },
         {},
         [] { qtest::RemoveFile("/sim/standin/mkfs.ext3.-P.once"); }},
        {"sdk/storage/qavo_volfs.cpp:QAVOVolRaidFsCreate",
         "mount",
         "",
         Array,
         [](Way w) { FailStorage("mount", "", w); },
         [] { return QAVOVolRaidFsCreate(0, QAVO_VOLRAID_FS_EXT3, "p"); },
         1,
         [] { return Mounted("/volume1"); },
         {"umount /volume1"},
         [] { qtest::RemoveFile("/sim/standin/mount..once"); }},
        {"sdk/storage/qavo_volfs.cpp:QAVOVolRaidUmount",
         "umount",
         "",
         [] {
             // The array comes first, so that the file-system create below has /dev/md2 to format.
             Array();
             // Only an unmounted /volume1 is created and mounted, so a volume left mounted by an
             // earlier row is reused.
             if (Mounted("/volume1").empty()) {
                 // ASSERT inside a void lambda returns from the lambda only. The umount row then
                 // runs against what is there.
                 ASSERT_EQ(QAVOVolRaidFsCreate(0, QAVO_VOLRAID_FS_EXT3, "p"), 0);
             }
         },
         [](Way w) { FailStorage("umount", "", w); },
         [] { return QAVOVolRaidUmount(0); },
         1,
         [] { return Mounted("/volume1"); },
         {},
         [] { qtest::RemoveFile("/sim/standin/umount..once"); },
         {Way::kExit1, Way::kKilled}},
        // A clearing of an old entry that fails: partition 1 is not laid to
        // the disk's end over it, and no file system is made.
        // A service's start script that fails: the call says so. (The
        // start scripts' stand-in knows no signal; a kill is the runner's -1,
        // the same branch.)
        {"sdk/accounts/qavo_servsetting.cpp:QAVOFTPIService",
         "S99ftpd.sh",
         "",
         [] {},
         [](Way) { qtest::WriteFile("/sim/standin/S99ftpd.sh.status", "1\n"); },
         [] { return QAVOFTPIService(1); },
         -1,
         [] { return std::string(); },
         {},
         [] { qtest::RemoveFile("/sim/standin/S99ftpd.sh.status"); },
         {Way::kExit1}},
        {"sdk/accounts/qavo_servsetting.cpp:QAVOMySQLIService",
         "S21mysql.sh",
         "",
         [] {},
         [](Way) { qtest::WriteFile("/sim/standin/S21mysql.sh.status", "1\n"); },
         [] { return QAVOMySQLIService(0); },
         -1,
         [] { return std::string(); },
         {},
         [] { qtest::RemoveFile("/sim/standin/S21mysql.sh.status"); },
         {Way::kExit1}},
        // The backup daemons' stop: one that fails still has the others
        // stopped, and the call fails.
        {"sdk/system/qavo_netbkp.cpp:QAVONetBkpService",
         "S84rsyncd.sh",
         "",
         [] {},
         [](Way) { qtest::WriteFile("/sim/standin/S84rsyncd.sh.status", "1\n"); },
         [] { return QAVONetBkpService(QAVO_NETBKP_STOP); },
         -1,
         [] { return std::string(); },
         {"S85qavonetbkpd.sh stop", "S95sshd.sh stop"},
         [] { qtest::RemoveFile("/sim/standin/S84rsyncd.sh.status"); },
         {Way::kExit1}},
        {"sdk/storage/qavo_usbmount.cpp:Partition",
         "sfdisk",
         "-N3",
         ExternalDisks,
         [](Way w) { FailStorage("sfdisk", "-N3", w); },
         [] { return QAVOUSBVolInit("sdg"); },
         -1,
         [] { return std::string(); },
         {},
         [] { qtest::RemoveFile("/sim/standin/sfdisk.-N3.once"); }},
        {"sdk/storage/qavo_sata.cpp:QAVOSATAVolInit",
         "sfdisk",
         "-N3",
         ExternalDisks,
         [](Way w) { FailStorage("sfdisk", "-N3", w); },
         [] { return QAVOSATAVolInit("sdf", 2, 1); },
         -1,
         [] { return std::string(); },
         {},
         [] { qtest::RemoveFile("/sim/standin/sfdisk.-N3.once"); }},
    };
    // The reference to the static table outlives the call, as DriveFailures needs.
    return rows;
}

}  // namespace

// The test cases of the tree, as Suite.Case.
static std::set<std::string> TestCases() {
    // Collects every test case under tests as "Suite.Case".
    std::string out;
    // -h drops file names and -o prints only the matched text, so each output line is one
    // "TEST(Suite, Case)" head. EXPECT is used because this function returns a value, and a failed
    // grep leaves an empty set, which the caller's size check stops.
    EXPECT_EQ(qtest::Sh("cd '" + qtest::SourceDir() +
                            "' && grep -rhoE '^TEST(_F|_P)?\\([A-Za-z0-9_]+, *[A-Za-z0-9_]+\\)' "
                            "tests",
                        &out),
              0);
    // A set, so a case name defined in two files counts once.
    std::set<std::string> cases;
    // Captures suite and case, for example "TEST_F(RaidSteps, FailedArrayCommandFailsItsCall)"
    // gives "RaidSteps" and "FailedArrayCommandFailsItsCall".
    static const std::regex name(R"(\((\w+), *(\w+)\))");
    std::istringstream in(out);
    // One grep match per line.
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        // A line the name pattern does not fit is skipped rather than failed.
        if (std::regex_search(l, m, name)) cases.insert(m[1].str() + "." + m[2].str());
    }
    // Used only for membership checks against names taken from the test column.
    return cases;
}

// A row's test is the cases that fail its program (Suite.Case, each of the
// tree), or why none drives it ("not driven: ..."); a wrapper's may leave
// it to its callers' rows. A row naming the table runner below has a row of
// its own there.
TEST(ProgramStart, EveryRowNamesTheCasesThatFailIt) {
    // Read once for all rows.
    const std::set<std::string> cases = TestCases();
    // Fewer than a hundred cases means grep read the wrong tree or little of it, and every row
    // would then report missing cases.
    ASSERT_GT(cases.size(), 100u);
    // Callers that have an entry in DrivenRows.
    std::set<std::string> driven;
    for (const Driven &row : DrivenRows())
        driven.insert(row.caller);
    // Two capitalised words joined by '.', for example "ProcExecWait.ExitCodes". Lower-case notes
    // such as "(qavoitunesdb)" or "(lprm exit 1)" are not taken as cases.
    static const std::regex named(R"(\b([A-Z]\w*)\.([A-Z]\w*)\b)");
    // Every row, including wrappers whose test column names real cases.
    for (const Row &r : Rows()) {
        // Copied so that the regex iterator runs over a std::string that lives through the loop.
        const std::string test = r.test;
        // rfind(..., 0) == 0 is a prefix test: only text starting with "not driven: " skips the
        // checks.
        if (test.rfind("not driven: ", 0) == 0) continue;
        // Only a wrapper may defer, and only with exactly this text. Any other text on a wrapper
        // is parsed like the rest.
        if (r.wrapperNs && test == "the callers' rows") continue;
        // Number of Suite.Case names found in the text. Zero fails the row below.
        int count = 0;
        // Every name in the text is visited, so a row listing several cases needs each of them to
        // exist.
        for (std::sregex_iterator m(test.begin(), test.end(), named), end; m != end; ++m) {
            ++count;
            // Rebuilt as "Suite.Case" to match the form TestCases() gives.
            const std::string c = (*m)[1].str() + "." + (*m)[2].str();
            // A name with a typo, or a case that was renamed, fails here with the caller in the
            // message.
            EXPECT_TRUE(cases.count(c)) << r.caller << ": no test case " << c;
            // Naming this table's own runner means the row must be driven by an entry in
            // DrivenRows.
            if (c == "ProgramStart.FailedProgramIsNoSuccess") {
                EXPECT_TRUE(driven.count(r.caller)) << r.caller << ": no row in DrivenRows";
            }
        }
        // Text such as "the callers' rows" on a row that is not a wrapper ends here with count 0.
        EXPECT_GT(count, 0) << r.caller << ": name the cases that fail its program (Suite.Case), "
                            << "or say \"not driven: \" and why; not \"" << test << "\"";
    }
}

// Each program a row drives fails each way: the call says it failed, runs
// nothing after it but what its row allows, and leaves what it guards as it
// was.
TEST(ProgramStart, FailedProgramIsNoSuccess) {
    // Every caller in Rows(), for checking that each driven entry refers to a listed start.
    std::set<std::string> listed;
    for (const Row &r : Rows())
        listed.insert(r.caller);
    // A DrivenRows entry whose caller has no row in Rows() fails here before anything is driven.
    for (const Driven &row : DrivenRows())
        EXPECT_TRUE(listed.count(row.caller)) << row.caller;
    // Runs every driven entry through its setup, failure, call and checks, as qtest does them.
    qtest::DriveFailures(DrivenRows());
    // A lazy unmount, with errors ignored through "; true", so a /volume1 left mounted by the
    // storage rows does not carry over into later tests. Sh's status is not checked.
    qtest::Sh("umount -l /volume1 2>/dev/null; true");
}
