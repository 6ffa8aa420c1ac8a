// Every call by path in a source that works on the trees other accounts
// write (the volumes, their shares and staging folders, the update folder,
// /writeable): it goes through the walker or the door for fixed names, or
// it has a row here that says why the folder it names is root's alone (or
// why it looks and never acts). Calls are gathered, not names: a path
// composed from a volume number or a folder macro is found as well as one
// spelt out.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "source_scan.h"

namespace {

// What makes a source one that handles such trees: the names it composes
// their paths from.
const char *const kTreeNames[] = {"QAVO_VOLUME_PREFIX",
                                  "\"/volume",
                                  "@tmp",
                                  "QAVO_SHARE_STAGING",
                                  "szPath",
                                  "szSharePath",
                                  "/writeable",
                                  "kWriteable",
                                  "b@ckup",
                                  "s@vedconfig",
                                  "upd@te",
                                  "UPDT_BACKUP_DIR",
                                  "UPDT_SAVED_CONFIG_DIR",
                                  "UPDT_UPDATE_FOLDER",
                                  "VolumePath",
                                  "DataPath"};
// Calls that take a path and follow a link in it (the *at forms with a
// folder's descriptor, and the f* forms, take none).
const std::regex kPathCall(
    R"((?:^|[^\w.>:])(open|open64|fopen|fopen64|opendir|stat|stat64|lstat|lstat64|chmod|chown|)"
    R"(lchown|rename|unlink|rmdir|mkdir|link|symlink|truncate|truncate64|creat|remove|utime|)"
    R"(utimes)\s*\()");
// Programs that walk or write trees by name.
const std::regex kProgram(R"re("/(?:usr/)?bin/(cp|mv|rm|mkdir|chmod|chown|dd|tar|rsync)")re");

// Each place that makes such a call, and why it may.
const std::map<std::string, std::string> kRows = {
    // The walker and the fixed-name door themselves hold no tree names.
    {"lib/slib_media.cpp:OpenQueueLocked", "the conversion queue, a root's file in /var"},
    {"lib/slib_media.cpp:SLIBQueueMediaConversion",
     "looks only: the path goes to the queue as text, nothing is opened or changed"},
    {"sdk/accounts/qavo_quota.cpp:IsMounted", "/proc/mounts"},
    {"sdk/accounts/qavo_quota.cpp:RunQuiet", "/dev/null"},
    {"sdk/accounts/qavo_service.cpp:LinkRemove", "the service links in /var/services, root's"},
    {"sdk/accounts/qavo_service.cpp:LinkSet", "the service links in /var/services, root's"},
    {"sdk/accounts/qavo_service.cpp:RemoveDeadNewLinks",
     "the service links in /var/services, root's"},
    {"sdk/accounts/qavo_service.cpp:RewritePhpIni", "PHP's settings under /etc, root's"},
    {"sdk/accounts/qavo_servicemove.cpp:Examine",
     "looks only: whether a folder is empty, which the rmdir then checks again itself"},
    {"sdk/accounts/qavo_servicemove.cpp:ShareRemove",
     "rmdir: removes an empty folder only, and a link at the name never"},
    {"sdk/accounts/qavo_servicemove.cpp:VolumeSet",
     "rmdir of what the move made: removes an empty folder only, never through a link"},
    {"sdk/accounts/qavo_sharedir.cpp:IsMountPoint",
     "looks only: a refusal; the removal by the walker refuses another file system itself"},
    {"sdk/accounts/qavo_sharedir.cpp:QAVOShareIsDir",
     "looks only: the documented test of a path, which acts on nothing"},
    {"sdk/accounts/qavo_sharedir.cpp:SHAREIRemoveDir",
     "looks only: nothing to remove; the removal goes through the walker"},
    {"sdk/accounts/qavo_sharemgmt.cpp:AddSharesLocked",
     "rmdir of a folder the call made: removes an empty folder only"},
    {"sdk/accounts/qavo_sharemgmt.cpp:CompleteRename",
     "looks only: which side of an interrupted rename holds the folder; the moves and removals go "
     "by descriptor (RenameFolderNoFollow, the walker)"},
    {"sdk/accounts/qavo_sharemgmt.cpp:DropPending",
     "the rename record under /usr/qavo/etc, root's"},
    {"sdk/accounts/qavo_sharemgmt.cpp:IsEmptyDir", "looks only: whether a folder is empty"},
    {"sdk/accounts/qavo_sharemgmt.cpp:MoveFolder",
     "looks only: the folder's kind and whether the target is empty; the move renames by "
     "descriptor (RenameFolderNoFollow) and checks that what moved is what was opened"},
    {"sdk/accounts/qavo_sharemgmt.cpp:UndoFolder",
     "looks only: whether the staged copy and the old folder are there; the removal and the move "
     "back go by descriptor"},
    {"sdk/storage/qavo_disk.cpp:DiskDevices", "a disk's device under /dev"},
    {"sdk/storage/qavo_disk.cpp:QAVODiskInfoGetByDevNum", "a disk's device under /dev"},
    {"sdk/storage/qavo_disk.cpp:QAVODiskOpen", "a disk's device under /dev"},
    {"sdk/storage/qavo_extshare.cpp:Exists", "the share right map, a root's file under /etc"},
    {"sdk/storage/qavo_extshare.cpp:QAVOIMacRemoveDb",
     "rename moves a link as a link, and rm -r removes a link at its name as a link and never "
     "follows one below"},
    {"sdk/storage/qavo_extshare.cpp:QAVOIUSBShareRightGet",
     "the share right map, a root's file under /etc"},
    {"sdk/storage/qavo_sata.cpp:BlQAVOSATAIsDevPresent", "a disk's device under /dev"},
    {"sdk/storage/qavo_sata.cpp:QAVOSATAVolUnMount",
     "rmdir of the mount point: removes an empty folder only"},
    {"sdk/storage/qavo_usbcopy.cpp:DiskOf", "a disk's entries under /sys"},
    {"sdk/storage/qavo_usbcopy.cpp:OnSourceDisk",
     "looks only: a refusal, when the destination lies on the disk being copied"},
    {"sdk/storage/qavo_usbmount.cpp:ClearIpodDir", "the iPod folder under /usr/qavo/etc, root's"},
    {"sdk/storage/qavo_usbmount.cpp:QAVOUSBVolUnMount",
     "the iPod folder under /usr/qavo/etc, root's"},
    {"sdk/storage/qavo_usbvol.cpp:QAVOUSBIGetDiskSizeMB", "a disk's size under /sys"},
    {"sdk/storage/qavo_volfs.cpp:ExamineMountPoint",
     "a volume's mount point in /, which only root writes"},
    {"sdk/storage/qavo_volume.cpp:QAVOVolDevSizeGet", "a volume's device under /dev"},
    {"sdk/storage/qavo_volume.cpp:VolInitStatusGet", "looks only: a progress file of root's"},
    {"sdk/system/qavo_netbkprun.cpp:?",
     "the restore's rsync writes the share's tree by name; its files are received in the call's "
     "own scratch folder and renamed into the share, and rsync replaces a link it meets in the "
     "tree, never writes through it"},
    {"sdk/system/qavo_netbkprun.cpp:CreateShare",
     "a link at the share's folder is refused before; mkdir never follows a link at its name, and "
     "rmdir removes only the empty folder the call made"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpGenPassfile",
     "the backup's password file, a fixed /tmp name made O_EXCL|O_NOFOLLOW"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpParseListFile", "the backup's list file in /tmp"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpRecovery", "the backup's marks, root's files"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpTestRsyncServer",
     "the backup's test file of its own in /tmp"},
    {"sdk/system/qavo_netbkprun.cpp:RestoreConfig",
     "a folder of root's made by mkdtemp in /tmp, this call's alone"},
    {"sdk/system/qavo_netbkprun.cpp:RestoreFolder",
     "the restore's scratch folder, made 0700 by mkdtemp for this call; rmdir removes an empty "
     "folder only, and rm -Rf removes a link at its name as a link and stays on its file system"},
    {"sdk/system/qavo_netbkptask.cpp:BackupRsyncs", "/proc of the backup's programs"},
    {"sdk/system/qavo_netbkptask.cpp:QAVONetBackupEnumByKey",
     "the backup task file, a root's file under /etc"},
    {"sdk/system/qavo_netbkptask.cpp:TaskFileReady",
     "the backup task file, a root's file under /etc"},
    {"updater/main.cpp:KeptMtu", "the MTU record under /etc, root's"},
    {"updater/main.cpp:RestoreMtu", "the MTU record under /etc, root's"},
    {"updater/main.cpp:main", "the working folder the updater started in, opened to return"},
    {"updater/updt_analyze.cpp:CanOpenDir", "looks only: whether /writeable can be listed"},
    {"updater/updt_analyze.cpp:Present", "looks only: whether an image is there"},
    {"updater/updt_config.cpp:DropCrontabLines", "looks only: /etc/crontab, root's"},
    {"updater/updt_config.cpp:FixMtuValue", "looks only: /etc/qavoinfo.conf, root's"},
    {"updater/updt_config.cpp:MigrateWriteable",
     "the volume's mount point and /writeable, opened as folders; everything below them by "
     "descriptor, s@vedconfig made fresh and checked"},
    {"updater/updt_config.cpp:ReadWhole",
     "the configuration files under /etc, root's, opened without following a link or blocking"},
    {"updater/updt_config.cpp:RemoveFile", "the configuration files under /etc, root's"},
    {"updater/updt_config.cpp:SaveFiles",
     "looks only: the saved versions beside the files under /etc, root's"},
    {"updater/updt_config.cpp:SaveFolder",
     "the update folder the updater runs from, opened as a folder; b@ckup and config below it are "
     "made fresh and checked by descriptor"},
    {"updater/updt_config.cpp:SaveOne",
     "the configuration files under /etc and their saved versions beside them, root's"},
    {"updater/updt_patchinfo.cpp:ImageStatus",
     "reads the package's images: whoever may write the update folder chooses them already, and a "
     "link adds nothing to that"},
    {"updater/updt_redboot.cpp:Compare", "a flash partition's device under /dev"},
    {"updater/updt_redboot.cpp:Converge", "a flash partition's device under /dev"},
    {"updater/updt_redboot.cpp:CopyPartition",
     "a flash partition's device under /dev; the copy is made in b@ckup by descriptor"},
    {"updater/updt_redboot.cpp:CopyToDevice", "a flash partition's device under /dev"},
    {"updater/updt_redboot.cpp:MakeBackupFolder",
     "the update folder the updater runs from, opened as a folder; b@ckup below it is made fresh "
     "and checked by descriptor"},
    {"updater/updt_redboot.cpp:OpenInput",
     "reads the package's images (the backup's copies go through b@ckup's descriptor): whoever may "
     "write the update folder chooses them already"},
    {"updater/updt_redboot.cpp:ReadFlash", "a flash partition's device under /dev"},
    {"updater/updt_redboot.cpp:RegularFileSize",
     "looks only: the size of a package's image (the backup's copies through b@ckup's descriptor)"},
    {"updater/updt_redboot.cpp:UPDTCopyFile",
     "a flash partition's device under /dev, written from the package's image"},
    {"updater/updt_redboot.cpp:UPDTFindKeptBackup",
     "the update folder the updater runs from, opened as a folder; b@ckup below it is checked by "
     "descriptor"},
    {"updater/updt_status.cpp:UPDTTruncateLog", "the update log under /var/log, root's"},
};

// The check runs in two directions: every place found making a call by path must have a row in
// kRows, and every row in kRows must still match a place found. So a new unexplained call fails
// the test, and so does a row left behind after its call is gone.
TEST(TreeCalls, EveryCallByPathInATreeSourceHasItsRow) {
    // Keys have the form "file:enclosing name", the same shape as the kRows keys. As a set, it
    // gives several matching calls in one enclosing function a single key and so a single row.
    std::set<std::string> found;
    const std::vector<qtest::Source> sources = qtest::ProductSources();
    // Without this, an empty source list would let the first check pass with nothing scanned.
    // Every row would then fail the second check with no hint of the real cause.
    ASSERT_FALSE(sources.empty());
    for (const qtest::Source &source : sources) {
        const std::string &file = source.file;
        const std::vector<std::string> &lines = source.lines;
        // A source counts as one that handles the shared trees if any of its lines, comment lines
        // included, contains any of kTreeNames as a plain substring. For example, a line
        // mentioning szPath anywhere marks the whole file.
        bool tree = false;
        // Once tree is true, the || skips the remaining find calls, but the loops still run to the
        // end of the file.
        for (const std::string &l : lines)
            for (const char *name : kTreeNames)
                tree = tree || l.find(name) != std::string::npos;
        // A source with no tree name at all is skipped whole, so its calls by path never need a
        // row, whatever folders they name.
        if (!tree) continue;
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string &l = lines[k];
            // Lines that are wholly comments are skipped here, though they did count toward the
            // tree test above.
            if (qtest::IsCommentLine(l)) continue;
            // When the line has no "//", find returns npos and substr keeps the whole line.
            // Otherwise the trailing comment is cut off before matching.
            std::string bare = l.substr(0, l.find("//"));
            // A cheap filter. A line with neither a '(' nor "bin/" can hold neither a call that
            // kPathCall matches nor a program path that kProgram matches.
            if (bare.find('(') == std::string::npos && bare.find("bin/") == std::string::npos)
                continue;
            // The program's path is itself quoted text, for example "/bin/rm", so kProgram is
            // searched for in bare before WithoutTexts rewrites the line. The result is kept in
            // runs for the decision below.
            const bool runs = std::regex_search(bare, kProgram);
            // Path calls are looked for only in the rewritten line. The order matters: searching
            // for programs after this step could miss a path that sat inside the quoted text.
            bare = qtest::WithoutTexts(bare);
            // kPathCall needs the call name to start the line or to follow a character that is
            // neither a word character nor '.', '>' or ':'. It also needs the name to be followed
            // directly by optional space and '('. So "if (stat(p, &st))" matches. "f.open(",
            // "p->stat(", "::open(", "fstat(" and "openat(" do not, because of the character
            // before the name or the letters after it.
            if (runs || std::regex_search(bare, kPathCall))
                found.insert(file + ":" + qtest::Enclosing(lines, k));
        }
    }
    // Each place found is checked separately, so one run reports every place that is missing a
    // row, not just the first.
    for (const std::string &place : found) {
        // The message names the two ways to pass: route the call through the walker or the door
        // for fixed names, or add a kRows entry whose text says why that folder is root's alone.
        EXPECT_TRUE(kRows.count(place))
            << place << " takes a path in a source that works on trees other accounts write: "
            << "go through the walker (lib/internal/slib_tree.h) or the door for fixed names, "
            << "or give it a row with why its folder is root's alone";
    }
    // This is the reverse check. A row whose key is not in found fails, and its reason is printed
    // next to it. The table stays exactly as large as the set of calls it explains. A row kept for
    // a renamed function fails here just as a missing row fails above.
    for (const auto &[place, why] : kRows)
        EXPECT_TRUE(found.count(place))
            << place << " (" << why << ") makes no such call now: drop its row";
}

}  // namespace
