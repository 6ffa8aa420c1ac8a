// A mount table that cannot be read confirms no unmount: the array is not
// stopped, the crash sweep keeps what a mounted volume keeps, the external
// disk is not repartitioned.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qavo_raid.h"
#include "qavo_sata.h"
#include "qavo_usbbkpinfo.h"
#include "qavo_usbmount.h"
#include "qavo_volfs.h"
#include "usbmount_sim.h"

namespace {

void MountTable(const std::string &setting) {
    const std::string conf = "/sim/kernel.conf";
    qtest::WriteFile(conf, (qtest::FileExists(conf) ? qtest::ReadFile(conf) : std::string()) +
                               "mounts " + setting + "\n");
}

TEST(UnreadableMountTable, ConfirmsNoUnmount) {
    // md2, a mirror of sda3 and sdb3 mounted at /volume1; the eSATA disk sdf
    // mounted and shared.
    rsim::SetMaxDisks(4);
    for (const char *d : {"sda", "sdb", "sdc", "sdd"}) {
        rsim::AddDisk(d);
        rsim::Partition(d);
    }
    const std::string mirror = "level 1\nraid_disks 2\ncomponent 1000\n";
    rsim::SetMd(0, mirror + rsim::Member(0, 0, 1, 6));
    rsim::SetMd(1, mirror + rsim::Member(0, 0, 2, 6));
    int md = -1;
    ASSERT_EQ(QAVORaidDataDevCreate(0x3, 1, 2, &md), 0);
    ASSERT_EQ(md, 2);
    ASSERT_EQ(qtest::Sh("mkfs.ext3 -q /dev/md2 && mount /dev/md2 /volume1"), 0);
    qtest::WriteFile("/volume1/f", "data");
    usim::Base();
    ASSERT_EQ(qtest::Sh("echo 'esatadiskname=\"sdf\"' >> /etc.defaults/qavoinfo.conf"), 0);
    ASSERT_EQ(QAVOUSBClearBackupInfo(), 0);
    usim::Disk("sdf", usim::Fs::Ext3);
    ASSERT_EQ(QAVOSATAMount("sdf"), 0);
    qtest::WriteFile("/volumeSATA/satashare/f", "data");

    struct Case {
        const char *what;
        std::function<void()> act;
        const char *log;
    } cases[] = {
        {"array removal",
         [] {
             QAVORaidVolErrSet(0);
             EXPECT_EQ(QAVORaidVolDestroy(2), 1);
             EXPECT_EQ(QAVORaidVolErrGet(), QAVO_RAID_ERR_UMOUNT);
             EXPECT_TRUE(rsim::CallsOf("mdadm").empty());
             EXPECT_EQ(qtest::ReadFile("/volume1/f"), "data");
         },
         "/dev/md2 is still mounted"},
        {"crash sweep",
         [] {
             // Every member gone: the sweep unmounts the volume but cannot
             // confirm it.
             ASSERT_EQ(qtest::Sh("sed -i '/^disk /d' /sim/md/md2 && /sim/bin/qavo-disk refresh"),
                       0);
             EXPECT_EQ(QAVOVolRaidCrashCheck(), 0);
         },
         "/dev/md2 is still mounted"},
        {"external-disk format",
         [] {
             EXPECT_EQ(QAVOSATAVolInit("sdf", 2, 1), -1);
             EXPECT_EQ(usim::DiskWrites(), std::vector<std::string>{});
             EXPECT_EQ(qtest::ReadFile("/volumeSATA/satashare/f"), "data");
         },
         "/proc/mounts"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qtest::ClearCalls();
        qtest::ClearSyslog();
        MountTable("errno 5");
        c.act();
        MountTable("ok");
        EXPECT_TRUE(qtest::SyslogHas(c.log));
    }
    EXPECT_NE(qtest::ReadFile("/sim/kernel.log").find("mounts open /proc/mounts -> -1 errno 5"),
              std::string::npos);
}

// The mount table opens and fails after its first line, from the given open
// on (the earlier ones read whole; 0: from the first).
void FailMidRead(int pass) {
    std::string first;
    ASSERT_EQ(qtest::Sh("head -n 1 /proc/mounts", &first), 0);
    qtest::RemoveFile("/sim/readfail.count");
    MountTable("ok");
    const std::string conf = "/sim/kernel.conf";
    qtest::WriteFile(conf, qtest::ReadFile(conf) + "readfail /proc/mounts " +
                               std::to_string(first.size()) + " 5 " + std::to_string(pass) + "\n");
}

void ReadWhole() {
    ASSERT_EQ(qtest::Sh("sed -i '/^readfail /d' /sim/kernel.conf"), 0);
    qtest::RemoveFile("/sim/readfail.count");
}

// A table that opens and then fails to be read is no complete table: what it
// did not give may list the mount. A volume bound at a second place outlives
// the unmount of its mount point, and the table failing right after that
// unmount was confirmed must not let the crash sweep drop the volume's
// shares, nor a format repartition the disk.
TEST(MountTableFailingMidRead, ConfirmsNoRelease) {
    rsim::SetMaxDisks(4);
    for (const char *d : {"sda", "sdb"}) {
        rsim::AddDisk(d);
        rsim::Partition(d);
    }
    const std::string mirror = "level 1\nraid_disks 2\ncomponent 1000\n";
    rsim::SetMd(0, mirror + rsim::Member(0, 0, 1, 6));
    rsim::SetMd(1, mirror + rsim::Member(0, 0, 2, 6));
    int md = -1;
    ASSERT_EQ(QAVORaidDataDevCreate(0x3, 1, 2, &md), 0);
    ASSERT_EQ(qtest::Sh("mkfs.ext3 -q /dev/md2 && mount /dev/md2 /volume1 && mkdir -p /mnt/v && "
                        "mount --bind /volume1 /mnt/v"),
              0);
    qtest::WriteFile("/volume1/f", "data");
    usim::Base();
    ASSERT_EQ(qtest::Sh("echo 'esatadiskname=\"sdf\"' >> /etc.defaults/qavoinfo.conf"), 0);
    ASSERT_EQ(QAVOUSBClearBackupInfo(), 0);

    // Every member of md2 gone: its volume is unmounted at /volume1 and the
    // table fails before it tells of /mnt/v.
    ASSERT_EQ(qtest::Sh("sed -i '/^disk /d' /sim/md/md2 && /sim/bin/qavo-disk refresh"), 0);
    qtest::ClearSyslog();
    FailMidRead(0);
    EXPECT_EQ(QAVOVolRaidCrashCheck(), 0);
    ReadWhole();
    EXPECT_TRUE(qtest::SyslogHas("/dev/md2 is still mounted"));
    std::string kept;
    qtest::Sh("cat /volume1/f /mnt/v/f 2>/dev/null", &kept);
    EXPECT_NE(kept.find("data"), std::string::npos);
    EXPECT_NE(qtest::ReadFile("/sim/kernel.log").find("readfail open /proc/mounts"),
              std::string::npos);

    // The external disks: the table fails once the unmount has been judged.
    // umount itself reads the kernel's own table.
    qtest::WriteFile("/tmp/umount-then-fail",
                     "#!/bin/sh\n/sim/real/bin/umount \"$@\"\nr=$?\n"
                     "f=$(head -n 1 /proc/mounts | wc -c)\n"
                     "echo \"readfail /proc/mounts $f 5 1\" >> /sim/kernel.conf\n"
                     "rm -f /sim/readfail.count\nexit $r\n",
                     0755);
    struct Case {
        const char *what;
        bool usb;
        std::function<int()> format;
    } cases[] = {
        {"USB data", true, [] { return QAVOUSBVolInit("sde"); }},
        {"USB FAT32", true, [] { return QAVOUSBVolInitFAT("sde"); }},
        {"USB backup", true, [] { return QAVOUSBBackupVolInit("sde", 2); }},
        {"eSATA", false, [] { return QAVOSATAVolInit("sdf", 2, 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool usb = c.usb;
        const std::string dev = usb ? "sde" : "sdf";
        usim::Disk(dev, usim::Fs::Ext3);
        if (usb) {
            dsim::UsbDevices(usim::UsbStorage(3));
            ASSERT_EQ(QAVOUSBMount(dev.c_str(), usim::UsbPath(3).c_str(), "G-e"), 0);
        } else {
            ASSERT_EQ(QAVOSATAMount(dev.c_str()), 0);
        }
        const std::string point = usb ? "/volumeUSB1/usbshare" : "/volumeSATA/satashare";
        qtest::WriteFile(point + "/f", "data");
        ASSERT_EQ(qtest::Sh("mkdir -p /mnt/a /mnt/b && mount --bind " + point +
                            " /mnt/a && mount --bind " + point + " /mnt/b"),
                  0);
        ASSERT_EQ(qtest::Sh("mount --bind /tmp/umount-then-fail /bin/umount"), 0);
        qtest::ClearCalls();
        qtest::ClearSyslog();
        EXPECT_EQ(c.format(), -1);
        ASSERT_EQ(qtest::Sh("/sim/real/bin/umount /bin/umount"), 0);
        ReadWhole();
        EXPECT_TRUE(qtest::SyslogHas("may still be mounted"));
        EXPECT_EQ(usim::DiskWrites(), std::vector<std::string>{});
        std::string data;
        qtest::Sh("cat /mnt/a/f /mnt/b/f 2>/dev/null", &data);
        EXPECT_NE(data.find("data"), std::string::npos);
        ASSERT_EQ(qtest::Sh("/sim/real/bin/umount -A /dev/" + dev + "1"), 0);
        if (usb)
            QAVOUSBUnMount(dev.c_str());
        else
            QAVOSATAUnMount(dev.c_str());
        ASSERT_EQ(qtest::Sh("/sim/bin/qavo-disk remove " + dev), 0);
    }
}

}  // namespace
