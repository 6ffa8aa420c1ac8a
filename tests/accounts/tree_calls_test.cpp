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
    {"sdk/accounts/qavo_sharemgmt.cpp:IsEmptyDir", "looks only: whether a folder is empty"},
    {"sdk/accounts/qavo_sharemgmt.cpp:MoveFolder",
     "pending: share management's check-then-change places go to descriptors in their own "
     "change"},
    {"sdk/accounts/qavo_sharemgmt.cpp:PrepareFolder",
     "pending: share management's check-then-change places go to descriptors in their own "
     "change"},
    {"sdk/accounts/qavo_sharemgmt.cpp:ShareSet",
     "pending: share management's check-then-change places go to descriptors in their own "
     "change"},
    {"sdk/accounts/qavo_sharereapply.cpp:MakeFolder",
     "pending: share management's check-then-change places go to descriptors in their own "
     "change"},
    {"sdk/storage/qavo_disk.cpp:DiskDevices", "a disk's device under /dev"},
    {"sdk/storage/qavo_disk.cpp:QAVODiskInfoGetByDevNum", "a disk's device under /dev"},
    {"sdk/storage/qavo_disk.cpp:QAVODiskOpen", "a disk's device under /dev"},
    {"sdk/storage/qavo_extshare.cpp:Exists", "the share right map, a root's file under /etc"},
    {"sdk/storage/qavo_extshare.cpp:QAVOIUSBShareRightGet",
     "the share right map, a root's file under /etc"},
    {"sdk/storage/qavo_extshare.cpp:QAVOIMacRemoveDb",
     "pending: renames a share's database folder aside and removes it with rm, which "
     "removes a link as a link; not yet through the walker"},
    {"sdk/storage/qavo_sata.cpp:BlQAVOSATAIsDevPresent", "a disk's device under /dev"},
    {"sdk/storage/qavo_sata.cpp:QAVOSATAVolUnMount",
     "rmdir of the mount point: removes an empty folder only"},
    {"sdk/storage/qavo_usbmount.cpp:ClearIpodDir", "the iPod folder under /usr/qavo/etc, root's"},
    {"sdk/storage/qavo_usbmount.cpp:QAVOUSBVolUnMount",
     "the iPod folder under /usr/qavo/etc, root's"},
    {"sdk/storage/qavo_usbvol.cpp:QAVOUSBIGetDiskSizeMB", "a disk's size under /sys"},
    {"sdk/storage/qavo_volfs.cpp:ExamineMountPoint",
     "pending: the USB and eSATA mount points go to descriptors in their own change"},
    {"sdk/storage/qavo_volume.cpp:QAVOVolDevSizeGet", "a volume's device under /dev"},
    {"sdk/storage/qavo_volume.cpp:VolInitStatusGet", "looks only: a progress file of root's"},
    {"sdk/system/qavo_netbkprun.cpp:CreateShare",
     "pending: the backup's target share is made by name; not yet through the walker"},
    {"sdk/system/qavo_netbkprun.cpp:RestoreConfig",
     "a folder of root's made by mkdtemp in /tmp, this call's alone"},
    {"sdk/system/qavo_netbkprun.cpp:?",
     "pending: the backup's restore writes a share's tree with rsync (kRsync) by name; not "
     "yet through the walker"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpGenPassfile",
     "the backup's password file, a fixed /tmp name made O_EXCL|O_NOFOLLOW"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpListDir", "the backup's list file in /tmp"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpParseListFile", "the backup's list file in /tmp"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpRecovery", "the backup's marks, root's files"},
    {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpTestRsyncServer",
     "the backup's test file of its own in /tmp"},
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
    {"updater/updt_config.cpp:ListEntries",
     "pending: the update folder's b@ckup/config and s@vedconfig are made root's own by the "
     "configuration migration's change"},
    {"updater/updt_config.cpp:MigrateWriteable",
     "pending: the update folder's b@ckup/config and s@vedconfig are made root's own by the "
     "configuration migration's change"},
    {"updater/updt_config.cpp:ReadWhole",
     "pending: the update folder's b@ckup/config and s@vedconfig are made root's own by the "
     "configuration migration's change"},
    {"updater/updt_config.cpp:RemoveFile",
     "pending: the update folder's b@ckup/config and s@vedconfig are made root's own by the "
     "configuration migration's change"},
    {"updater/updt_config.cpp:RestoreOne",
     "pending: the update folder's b@ckup/config and s@vedconfig are made root's own by the "
     "configuration migration's change"},
    {"updater/updt_config.cpp:SaveFiles",
     "pending: the update folder's b@ckup/config and s@vedconfig are made root's own by the "
     "configuration migration's change"},
    {"updater/updt_config.cpp:WriteNew",
     "pending: the update folder's b@ckup/config and s@vedconfig are made root's own by the "
     "configuration migration's change"},
    {"updater/updt_patchinfo.cpp:ImageStatus",
     "pending: the package's images in the update folder; the run's own change makes its "
     "folders root's"},
    {"updater/updt_redboot.cpp:Compare",
     "pending: the b@ckup partition copies and images in the update folder; the run's own "
     "change makes them root's"},
    {"updater/updt_redboot.cpp:Converge",
     "pending: the b@ckup partition copies and images in the update folder; the run's own "
     "change makes them root's"},
    {"updater/updt_redboot.cpp:MoveKeptBackup",
     "pending: the b@ckup partition copies and images in the update folder; the run's own "
     "change makes them root's"},
    {"updater/updt_redboot.cpp:ReadFlash", "a flash partition's device under /dev"},
    {"updater/updt_redboot.cpp:Readable",
     "pending: the b@ckup partition copies and images in the update folder; the run's own "
     "change makes them root's"},
    {"updater/updt_redboot.cpp:RegularFileSize",
     "pending: the b@ckup partition copies and images in the update folder; the run's own "
     "change makes them root's"},
    {"updater/updt_redboot.cpp:Survey",
     "pending: the b@ckup partition copies and images in the update folder; the run's own "
     "change makes them root's"},
    {"updater/updt_redboot.cpp:UPDTCopyFile",
     "pending: the b@ckup partition copies and images in the update folder; the run's own "
     "change makes them root's"},
    {"updater/updt_status.cpp:UPDTTruncateLog", "the update log under /var/log, root's"},
};

TEST(TreeCalls, EveryCallByPathInATreeSourceHasItsRow) {
    const std::regex text(R"("(?:[^"\\]|\\.)*")");
    const std::string src = qtest::SourceDir();
    std::string files;
    ASSERT_EQ(qtest::Sh("cd '" + src +
                            "' && find lib sdk updater -name '*.cpp' -o -name '*.h' -o -name '*.c'",
                        &files),
              0);
    std::set<std::string> found;
    std::istringstream list(files);
    for (std::string file; std::getline(list, file);) {
        std::ifstream in(src + "/" + file);
        std::stringstream whole;
        whole << in.rdbuf();
        const std::string body = whole.str();
        bool tree = false;
        for (const char *name : kTreeNames)
            tree = tree || body.find(name) != std::string::npos;
        if (!tree) continue;
        std::vector<std::string> lines;
        for (std::string l; std::getline(whole, l);)
            lines.push_back(l);
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string &l = lines[k];
            const size_t code = l.find_first_not_of(" \t");
            if (code == std::string::npos || l.compare(code, 2, "//") == 0 ||
                l.compare(code, 1, "*") == 0 || l.compare(code, 2, "/*") == 0)
                continue;
            std::string bare = l.substr(0, l.find("//"));
            if (bare.find('(') == std::string::npos && bare.find("bin/") == std::string::npos)
                continue;
            const bool runs = std::regex_search(bare, kProgram);
            bare = std::regex_replace(bare, text, "\"\"");
            if (runs || std::regex_search(bare, kPathCall))
                found.insert(file + ":" + qtest::Enclosing(lines, k));
        }
    }
    for (const std::string &place : found) {
        EXPECT_TRUE(kRows.count(place))
            << place << " takes a path in a source that works on trees other accounts write: "
            << "go through the walker (lib/internal/slib_tree.h) or the door for fixed names, "
            << "or give it a row with why its folder is root's alone";
    }
    for (const auto &[place, why] : kRows)
        EXPECT_TRUE(found.count(place) || why.rfind("pending:", 0) == 0)
            << place << " (" << why << ") makes no such call now: drop its row";
}

}  // namespace
