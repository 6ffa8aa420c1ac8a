// Storage programs that fail: a mount, a file system maker, an unmount, an
// array command exits 1, is killed, or is killed half-way through its work.
// The call says so and changes nothing after it; a step whose failure is
// only logged (a probe, an index, a clean-up) is logged and the call still
// does what it is for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "disk_sim.h"
#include "program_failure.h"
#include "qavo_extshare.h"
#include "qavo_printer.h"
#include "qavo_raid.h"
#include "qavo_sata.h"
#include "qavo_usbbkpinfo.h"
#include "qavo_usbcopy.h"
#include "qavo_usbmount.h"
#include "qavo_volfs.h"
#include "raid_sim.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "usbmount_sim.h"

namespace {

using qtest::ClearStandin;
using qtest::FailStandin;
using qtest::FailStorage;
using qtest::Way;
using Row = qtest::FailedProgramRow;
using usim::Fs;

std::string Lines(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &l : v)
        s += l + "\n";
    return s;
}

// The volumes mounted, and whether the disk's share is exported.
std::string Volumes(const char *share) {
    return Lines(usim::Mounts()) + (usim::HasShare(share) ? share : "-") + "\n";
}

void ExtFsDefault() {
    ASSERT_EQ(qtest::Sh("sed -i '/^defaultfs=/d' /etc.defaults/qavoinfo.conf && "
                        "echo 'defaultfs=\"ext3\"' >> /etc.defaults/qavoinfo.conf"),
              0);
}

// The USB disk sdb (vfat), USB device 3, mounted as the first USB volume.
void UsbDisk() {
    usim::Base();
    rsim::SetMaxDisks(1);
    ASSERT_EQ(QAVOUSBClearBackupInfo(), 0);
    usim::Disk("sdb", Fs::Vfat);
    dsim::UsbDevices(usim::UsbStorage(3));
    ASSERT_EQ(QAVOUSBMountEx("sdb", usim::UsbPath(3).c_str(), "G-sdb", 0), 0);
    ASSERT_TRUE(usim::Mounted("/volumeUSB1/usbshare"));
}

// A mount that fails (exit 1, killed before it mounts, or killed once it
// mounted): nothing is left mounted, no share is exported, the number is
// given back, and nothing runs after it but the unmount of what a killed
// tool left.
TEST(FailedStorageProgram, MountThatFailsExportsNothing) {
    UsbDisk();
    ASSERT_EQ(qtest::Sh("echo 'esatadiskname=\"sdf\"' >> /etc.defaults/qavoinfo.conf"), 0);
    usim::Disk("sdf", Fs::Vfat);
    ASSERT_EQ(QAVOUSBVolUnMount("sdb", 0), 0);
    qtest::DriveFailures({
        {"sdk/storage/qavo_usbmount.cpp:MountVolume",
         "mount",
         "-o",
         [] {},
         [](Way w) { FailStorage("mount", "-o", w); },
         [] { return QAVOUSBVolMountEx("sdb", "vfat", 1, nullptr, 0); },
         -1,
         [] { return Volumes("usbshare1") + usim::Key(SZF_USBDISKAPPLYING, "used"); },
         {"umount /volumeUSB1/usbshare"},
         [] { qtest::RemoveFile("/sim/standin/mount.-o.once"); }},
        {"sdk/storage/qavo_sata.cpp:QAVOSATAVolMount",
         "mount",
         "-o",
         [] {},
         [](Way w) { FailStorage("mount", "-o", w); },
         [] { return QAVOSATAVolMount("sdf", 1, 1, 1); },
         -1,
         [] { return Volumes("satashare"); },
         {"umount /volumeSATA/satashare"},
         [] { qtest::RemoveFile("/sim/standin/mount.-o.once"); }},
    });
    // Mounted once the tool works.
    EXPECT_EQ(QAVOUSBMountEx("sdb", usim::UsbPath(3).c_str(), "G-sdb", 0), 0);
    EXPECT_TRUE(usim::HasShare("usbshare1"));
    EXPECT_EQ(QAVOSATAVolMount("sdf", 1, 1, 1), 0);
    EXPECT_TRUE(usim::HasShare("satashare"));
}

// The hot-plug tries each file system in turn: a mount's own refusal is
// the answer "not this one", and a disk none fits is numbered and done. A
// mount killed is no answer: the plug-in fails and the disk is not taken
// for one without a file system.
TEST(FailedStorageProgram, KilledMountIsNoAnswerToTheHotPlugsProbe) {
    UsbDisk();
    ASSERT_EQ(QAVOUSBVolUnMount("sdb", 0), 0);
    const auto plug = [] { return QAVOUSBMountEx("sdb", usim::UsbPath(3).c_str(), "G-sdb", 0); };
    const std::string unplugged =
        Volumes("usbshare1") + usim::Key(SZF_USBDISKAPPLYING, "used") + "\n";
    qtest::WriteFile("/sim/standin/mount.-o.once", "kill vfat\n");
    SLIBErrSet(0);
    EXPECT_EQ(plug(), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_EXEC_FAILED);
    EXPECT_FALSE(qtest::FileExists("/sim/standin/mount.-o.once"));
    EXPECT_EQ(Volumes("usbshare1") + usim::Key(SZF_USBDISKAPPLYING, "used") + "\n", unplugged);
    // Refused by the tool: no file system fits, the disk is numbered.
    qtest::WriteFile("/sim/standin/mount.-o.once", "32 vfat\n");
    EXPECT_EQ(plug(), 0);
    EXPECT_FALSE(usim::Mounted("/volumeUSB1/usbshare"));
    EXPECT_EQ(plug(), 0);
    EXPECT_TRUE(usim::Mounted("/volumeUSB1/usbshare"));
}

// A file system maker that fails ends the format: the disk is not mounted
// and gets no share.
TEST(FailedStorageProgram, FormatWithoutItsFileSystemMountsNothing) {
    UsbDisk();
    ExtFsDefault();
    ASSERT_EQ(QAVOUSBVolUnMount("sdb", 0), 0);
    qtest::DriveFailures({
        {"sdk/storage/qavo_usbmount.cpp:MakeFs",
         "mkfs.ext3",
         "",
         [] {},
         [](Way w) { FailStorage("mkfs.ext3", "", w); },
         [] { return QAVOUSBVolInit("sdb"); },
         -1,
         [] { return Volumes("usbshare1") + usim::Key(SZF_USBDISKAPPLYING, "used"); },
         {},
         [] { qtest::RemoveFile("/sim/standin/mkfs.ext3..once"); }},
    });
    EXPECT_EQ(QAVOUSBVolInit("sdb"), 0);
    EXPECT_TRUE(usim::Mounted("/volumeUSB1"));
}

// An unmount is judged by the mount table: every attempt failing leaves the
// volume mounted and its number taken, and the call fails; an attempt that
// fails before a later one unmounts, or a tool killed once it unmounted, is
// an unmount done.
TEST(FailedStorageProgram, UnmountIsJudgedByTheMountTable) {
    UsbDisk();
    const auto state = [] {
        return Lines(usim::Mounts()) + usim::Key(SZF_USBDISKAPPLYING, "used");
    };
    const std::string mounted = state();
    ASSERT_EQ(QAVOUSBVolUnMount("sdb", 0), 0);
    const std::string unmounted = state();
    ASSERT_EQ(QAVOUSBMountEx("sdb", usim::UsbPath(3).c_str(), "G-sdb", 0), 0);
    ASSERT_EQ(state(), mounted);
    for (const char *word : {"1", "kill"}) {
        SCOPED_TRACE(word);
        qtest::ClearCalls();
        qtest::WriteFile("/sim/standin/umount.-f.status", std::string(word) + "\n");
        EXPECT_EQ(QAVOUSBVolUnMount("sdb", 0), -1);
        qtest::RemoveFile("/sim/standin/umount.-f.status");
        // Each of the three attempts ran, and nothing after the last.
        EXPECT_EQ(qtest::CallsOfProgram("umount").size(), 3u);
        EXPECT_EQ(qtest::CalledAfter("umount", "/dev/sdb2"), std::vector<std::string>{});
        EXPECT_EQ(state(), mounted);
        EXPECT_TRUE(qtest::SyslogHas("umount -f /dev/sdb2 /volumeUSB1/usbshare failed"));
    }
    // The first attempt fails, a later one unmounts; a tool killed once it
    // unmounted: the table says the volume is gone.
    for (const char *word : {"1", "kill", "cut"}) {
        SCOPED_TRACE(word);
        ASSERT_EQ(QAVOUSBMountEx("sdb", usim::UsbPath(3).c_str(), "G-sdb", 0), 0);
        qtest::WriteFile("/sim/standin/umount.-f.once", std::string(word) + "\n");
        EXPECT_EQ(QAVOUSBVolUnMount("sdb", 0), 0);
        qtest::RemoveFile("/sim/standin/umount.-f.once");
        EXPECT_EQ(state(), unmounted);
    }
}

// The folder removals are clean-ups: an rm that fails is logged, and the
// unmount it follows stands; the database moved aside is no longer where
// the next volume would find it, whatever the removal in the background
// does.
TEST(FailedStorageProgram, FailedRemovalsAreLoggedAfterTheirStep) {
    UsbDisk();
    // Each removal fails while the wrapper lies over rm.
    const qtest::FailingOver rm("/bin/rm");
    ASSERT_TRUE(rm.laid());
    for (Way w : {Way::kExit1, Way::kKilled}) {
        SCOPED_TRACE(qtest::WayName(w));
        ASSERT_EQ(QAVOUSBMountEx("sdb", usim::UsbPath(3).c_str(), "G-sdb", 0), 0);
        qtest::ClearSyslog();
        qtest::ClearCalls();
        qtest::FailCall("/bin/rm", "", "every " + qtest::WrapperWay(w));
        EXPECT_EQ(QAVOUSBVolUnMount("sdb", 0), 0);
        qtest::ClearFailCall("/bin/rm", "");
        EXPECT_FALSE(usim::Mounted("/volumeUSB1/usbshare"));
        EXPECT_EQ(qtest::CallsOfProgram("rm"),
                  (std::vector<std::vector<std::string>>{
                      {"-rf", "--one-file-system", "/usr/qavo/etc/audio/ipod/"},
                      {"-rf", "--one-file-system", "--", "/volumeUSB1/usbshare"}}));
        EXPECT_TRUE(qtest::SyslogHas("/bin/rm -rf /volumeUSB1/usbshare failed"));
        EXPECT_TRUE(qtest::FileExists("/volumeUSB1/usbshare"));
    }

    // The AFP database of a vfat disk lives on the first volume.
    for (Way w : {Way::kExit1, Way::kKilled}) {
        SCOPED_TRACE(qtest::WayName(w));
        ASSERT_EQ(qtest::Sh("rm -rf /volume1/@pplepriv@te && "
                            "mkdir -p /volume1/@pplepriv@te/USB1/db"),
                  0);
        qtest::ClearCalls();
        qtest::FailCall("/bin/rm", "", w);
        EXPECT_EQ(QAVOIMacRemoveDb("/volumeUSB1/usbshare", 1, 0), 0);
        // Not waited for: the removal runs on in the background.
        EXPECT_TRUE(qtest::WaitUntil([] { return !qtest::CallsOfProgram("rm").empty(); },
                                     std::chrono::seconds(10)));
        qtest::ClearFailCall("/bin/rm", "");
        EXPECT_FALSE(qtest::FileExists("/volume1/@pplepriv@te/USB1"));
        std::string left;
        ASSERT_EQ(qtest::Sh("ls /volume1/@pplepriv@te", &left), 0);
        EXPECT_EQ(left.rfind("DEVTMP", 0), 0u) << left;
        EXPECT_EQ(qtest::CalledAfter("rm", ""), std::vector<std::string>{});
    }
}

// An array's growth that fails is a failure of the call with the command
// error; the array keeps its size. A cut is left out: the tool's output
// goes nowhere, and one killed after it grew the array is the kill the
// shell reports.
TEST(FailedStorageProgram, GrowthThatFailsKeepsTheArray) {
    rsim::SetMaxDisks(2);
    for (const char *d : {"sda", "sdb"}) {
        rsim::AddDisk(d);
        rsim::Partition(d);
    }
    qtest::DriveFailures({
        {"sdk/storage/raid/qavo_raid.cpp:QAVORaidVolExpand",
         "mdadm",
         "--grow",
         [] {
             rsim::SetMd(2, "level 1\nraid_disks 2\ncomponent 1000\n" + rsim::Member(0, 0, 3, 6) +
                                rsim::Member(1, 1, 3, 6));
         },
         [](Way w) { FailStorage("mdadm", "--grow", w); },
         [] {
             QAVORaidVolErrSet(0);
             const int r = QAVORaidVolExpand(2);
             return r == 1 && QAVORaidVolErrGet() == QAVO_RAID_ERR_CMD ? -1 : r;
         },
         -1,
         [] { return qtest::ReadFile("/sim/md/md2"); },
         {},
         [] { qtest::RemoveFile("/sim/standin/mdadm.--grow.once"); },
         {Way::kExit1, Way::kKilled}},
    });
    EXPECT_EQ(QAVORaidVolExpand(2), 0);
}

// A crashed array's remount that the kernel refuses (a file open for
// writing keeps the volume busy): the call fails and says the volume is
// still writable, and the services stopped for it are started again. The
// remount goes to the real tool (the stand-in passes remounts on), so it
// fails by the kernel's answer, a status of its own; a kill would take the
// same branch, as the result is read from the mount table.
TEST(FailedStorageProgram, RemountThatTheKernelRefusesIsNoReadOnlyVolume) {
    rsim::SetMaxDisks(4);
    rsim::AddDisk("sda");
    rsim::Partition("sda");
    ASSERT_EQ(qtest::Sh("mdadm -C /dev/md2 -l1 -n1 -z 65536 /dev/sda3 >/dev/null && "
                        "mke2fs -q /dev/md2 && mkdir -p /volume1 && mount /dev/md2 /volume1"),
              0);
    const int busy = open("/volume1/open", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(unlink("/volume1/open"), 0);
    qtest::ClearCalls();
    EXPECT_EQ(QAVORemountCrashRaidRo("/dev/md2"), -1);
    EXPECT_EQ(usim::Options("/volume1").rfind("rw", 0), 0u) << usim::Options("/volume1");
    EXPECT_TRUE(qtest::SyslogHas("/dev/md2 is still not read-only"));
    close(busy);
    EXPECT_EQ(QAVORemountCrashRaidRo("/dev/md2"), 0);
    qtest::Sh("umount -l /volume1 2>/dev/null; true");
}

// Steps whose failure is only logged: the AppleTalk printer daemon (the
// call has no result; its failure is logged), the camera probe after the
// USB copy's destination is set, and the iPod index after a mount. The call
// goes on with the result its step's row names, and runs nothing after.
TEST(FailedStorageProgram, LoggedStepsStillDoWhatTheyAreFor) {
    UsbDisk();
    qtest::InstallStandin("/usr/qavo/bin/qavousbcam");
    qtest::InstallStandin("/usr/qavo/sbin/papd");
    // A PostScript printer on lp0 and AppleTalk running.
    ASSERT_EQ(qtest::Exec({"/bin/mkdir", "-p", "/dev/usb", "/sim/printer", "/var/tmp"}), 0);
    qtest::WriteFile("/dev/usb/lp0", "");
    qtest::WriteFile("/sim/printer/lp0.id", "MFG:Acme;CMD:PCL,POSTSCRIPT;MDL:Laser 9;");
    qtest::WriteFile("/sim/printer/lp0.state", "");
    ASSERT_EQ(qtest::Exec({"/usr/qavo/sbin/atalkd"}), 0);
    // The copy's destination share.
    ASSERT_EQ(qtest::Sh("mkdir -p /volume1/public"), 0);
    qtest::WriteFile(SZF_QAVO_SMB_CONF,
                     qtest::ReadFile(SZF_QAVO_SMB_CONF) + "[public]\n\tpath=/volume1/public\n");
    ASSERT_EQ(QAVOINFOSetKeyValue("usbcopyfolder", "public"), 0);
    qtest::DriveFailures({
        {"sdk/storage/qavo_printer.cpp:QAVOStartupPapd",
         "papd",
         "",
         [] {},
         [](Way w) { FailStandin("papd", w); },
         [] {
             qtest::ClearSyslog();
             QAVOStartupPapd("lp0");
             return qtest::SyslogHas("failed to papd") ? -1 : 0;
         },
         -1,
         [] { return std::string(); },
         {},
         [] { ClearStandin("papd"); },
         {Way::kExit1, Way::kKilled}},
        {"sdk/storage/qavo_usbcopy.cpp:USBCopySetDestFolder",
         "qavousbcam",
         "",
         [] {},
         [](Way w) { FailStandin("qavousbcam", w); },
         [] { return USBCopySetDestFolder("public"); },
         0,
         [] { return usim::Key("/etc/qavoinfo.conf", "usbcopyfolder"); },
         {},
         [] { ClearStandin("qavousbcam"); }},
        {"sdk/storage/qavo_usbmount.cpp:MountVolume",
         "qavoitunesdb",
         "",
         [] {},
         [](Way w) { FailStandin("qavoitunesdb", w); },
         [] { return QAVOUSBVolMountEx("sdb", "vfat", 1, nullptr, 0); },
         0,
         [] { return Volumes("usbshare1"); },
         {},
         [] { ClearStandin("qavoitunesdb"); },
         {Way::kExit1, Way::kKilled}},
    });
}

// The batch mount at start-up: a device whose step fails (the UPS script,
// the camera tool, the printer daemon of a printer newly shared) is logged
// and the batch goes on with the next device; the disk is still mounted.
TEST(FailedStorageProgram, BatchMountLogsAFailedDeviceAndGoesOn) {
    rsim::SetMaxDisks(1);
    usim::Disk("sdb", Fs::Vfat);
    dsim::UsbDevices(usim::UsbStorage(3));
    struct Step {
        const char *program, *logged;
    } steps[] = {
        {"ups.sh", "[/usr/qavo/bin/ups.sh restart] failed"},
        {"qavousbcam", "[/usr/qavo/bin/qavousbcam --detect] failed"},
        {"papd", "[/usr/qavo/sbin/papd] failed"},
    };
    for (const Step &s : steps) {
        for (Way w : {Way::kExit1, Way::kKilled, Way::kCut}) {
            SCOPED_TRACE(std::string(s.program) + " " + qtest::WayName(w));
            // No printer share yet: the batch shares lp0 and starts papd.
            usim::Base();
            for (const char *p :
                 {"/usr/qavo/bin/ups.sh", "/usr/qavo/bin/qavousbcam", "/usr/qavo/sbin/papd"})
                qtest::InstallStandin(p);
            qtest::WriteFile(SZF_USBINFOALL,
                             "hiddev0=\"/proc/bus/usb/003/002\"\n"
                             "usbcam0=\"/proc/bus/usb/003/003\"\n"
                             "lp0=\"/proc/bus/usb/002/002\"\n"
                             "sdb=\"" +
                                 usim::UsbPath(3) + ",G-sdb\"\n");
            qtest::ClearSyslog();
            qtest::ClearCalls();
            FailStandin(s.program, w);
            EXPECT_EQ(QAVOUSBBatchMount(), 0);
            ClearStandin(s.program);
            EXPECT_TRUE(qtest::SyslogHas(s.logged));
            EXPECT_EQ(qtest::CallsOfProgram("ups.sh").size(), 1u);
            EXPECT_EQ(qtest::CallsOfProgram("qavousbcam").size(), 1u);
            EXPECT_EQ(qtest::CallsOfProgram("papd").size(), 1u);
            EXPECT_TRUE(usim::Mounted("/volumeUSB1/usbshare"));
            EXPECT_TRUE(usim::HasShare("usbshare1"));
            ASSERT_EQ(QAVOUSBVolUnMount("sdb", 0), 0);
        }
    }
}

}  // namespace
