// External volumes: postfix numbers, the superfloppy test and the volume
// information of USB disks mounted through the simulated file systems.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "appliance.h"
#include "qavo_usbbackup.h"
#include "qavo_usbvol.h"
#include "raid_sim.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"

namespace {

using qtest::ReadFile;
using qtest::Sh;
using qtest::WriteFile;

// A return of zero or less from SLIBFileGetKeyValue gives "<absent>", which the checks keep apart
// from a present but empty list "".
std::string Used() {
    char v[1024] = "?";
    if (SLIBFileGetKeyValue(SZF_USBDISKAPPLYING, "used", v, sizeof v, 0) <= 0) return "<absent>";
    return v;
}

// Rewrites the whole file, so besides "used" only the sdz key is present;
// RegisterRollBackAndUsedList checks that sdz survives the library's own rewrites of "used".
void SetUsed(const std::string &v) {
    WriteFile(SZF_USBDISKAPPLYING, "sdz=\"success\"\nused=\"" + v + "\"\n");
}

// The map gives numbers 1 and 4, but only the used list decides which numbers are free. Traced:
// sdb's GUID G-four already owns 4 and keeps it. sdc is new, so with 1,2,4 used it gets 3. With no
// list or an empty one it gets 1, though the map still holds 1 for G-one. Fifteen used numbers
// leave none free, so the result is -1. In "0,1,16,,2" the out-of-range 0 and 16 are logged and
// skipped and the empty entry is ignored, giving 3. sdx has no GUID and still gets the lowest free
// number.
TEST(UsbVolNumber, LowestFreeOrTheDisksOwn) {
    WriteFile(SZF_USBNO_GUID_MAP, "1=\"G-one\"\n4=\"G-four\"\n");
    WriteFile(SZF_USBGUIDTAB, "sdb=\"G-four\"\nsdc=\"G-new\"\n");
    struct {
        const char *used;  // nullptr: no "used" key
        const char *dev;
        int number;
    } cases[] = {
        {"1,2,4", "sdb", 4},  // its own number, though in use
        {"1,2,4", "sdc", 3},     {nullptr, "sdc", 1},
        {"", "sdc", 1},          {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", "sdc", -1},
        {"0,1,16,,2", "sdc", 3}, {"2", "sdx", 1},  // not attached: no GUID
    };
    // A null "used" removes the whole file, so the case of a missing file is covered as well as an
    // empty list.
    for (const auto &c : cases) {
        if (c.used)
            SetUsed(c.used);
        else
            qtest::RemoveFile(SZF_USBDISKAPPLYING);
        EXPECT_EQ(QAVOUSBIFindPostFixNumber(c.dev), c.number) << (c.used ? c.used : "-");
    }
    // Both messages come from the "0,1,16,,2" case.
    EXPECT_TRUE(qtest::SyslogHas("Find an unreasonable share number 16"));
    EXPECT_TRUE(qtest::SyslogHas("Find an unreasonable share number 0"));
    int n = 0;
    EXPECT_EQ(QAVOUSBIGetPostFixNumberByGUID("G-one", &n), 0);
    EXPECT_EQ(n, 1);
    // The GUID must match whole: "G-on" is a prefix of "G-one" and finds nothing, and the out
    // value is set to -1 rather than left at 1.
    EXPECT_EQ(QAVOUSBIGetPostFixNumberByGUID("G-on", &n), -1);
    EXPECT_EQ(n, -1);
}

// Registration picks the lowest number absent from the used list (here 2), points it at the disk's
// GUID in the map and appends it to the list. The GUID the map had at that number comes back in
// old, so a rollback can put it back.
TEST(UsbVolNumber, RegisterRollBackAndUsedList) {
    const std::string map = "1=\"G-one\"\n# kept\n2=\"G-two\"\n";
    WriteFile(SZF_USBNO_GUID_MAP, map);
    WriteFile(SZF_USBGUIDTAB, "sdb=\"G-new\"\n");
    SetUsed("1");
    int n = 0;
    char old[64] = "x";
    ASSERT_EQ(QAVOUSBRegisterPostFixNumber("sdb", &n, old, sizeof old), 0);
    EXPECT_EQ(n, 2);  // 2 is free, though the map keeps it for G-two
    EXPECT_STREQ(old, "G-two");
    EXPECT_EQ(Used(), "1,2");
    int again = 0;
    // Lookup by device goes through the GUID table to the map, so 2 here shows the map now gives 2
    // to G-new.
    EXPECT_EQ(QAVOUSBIGetPostFixNumberByDev("sdb", &again), 0);
    EXPECT_EQ(again, 2);

    // The mount failed: the map is back as it was, byte for byte.
    ASSERT_EQ(QAVOUSBRollBackPostFixNumberMap(n, old), 0);
    // The comparison includes the "# kept" line, so the rollback must restore comment lines and
    // their order, not only the key it changed.
    EXPECT_EQ(ReadFile(SZF_USBNO_GUID_MAP), map);
    EXPECT_EQ(Used(), "1");

    // A preset number that the map did not know: an empty old GUID.
    ASSERT_EQ(QAVOUSBRegisterPostFixNumberEx("sdb", &n, old, sizeof old, 7), 0);
    // The last argument fixes the number at 7 instead of searching for a free one.
    EXPECT_EQ(n, 7);
    EXPECT_STREQ(old, "");
    EXPECT_EQ(Used(), "1,7");
    // A second argument of 1 takes the number out of the list; with both gone the key stays
    // present with an empty value.
    ASSERT_EQ(QAVOIModifyUSBUsedList(1, 1), 0);
    ASSERT_EQ(QAVOIModifyUSBUsedList(7, 1), 0);
    EXPECT_EQ(Used(), "");
    EXPECT_NE(ReadFile(SZF_USBDISKAPPLYING).find("sdz=\"success\""), std::string::npos);

    // A device that is not in the GUID table fails and leaves the lock free.
    EXPECT_EQ(QAVOUSBRegisterPostFixNumber("sdq", &n, nullptr, 0), -1);
    // The lock is tried from a separate process, whose exit status 0 means ErrSLIBFileLock
    // succeeded there, so the failed registration did not keep SLIB_LOCK_USBIDMAP held.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ErrSLIBFileLock(SLIB_LOCK_USBIDMAP | SLIB_LOCK_EX, 0) == 0 ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // A rollback without an old GUID is refused.
    EXPECT_EQ(QAVOUSBRollBackPostFixNumberMap(3, nullptr), -1);
}

// A used list that fails mid-read may hold any number: none is given out,
// and the list is not written back from what was read of it.
TEST(UsbVolNumber, UsedListFailingMidRead) {
    WriteFile(SZF_USBNO_GUID_MAP, "1=\"G-one\"\n");
    WriteFile(SZF_USBGUIDTAB, "sdc=\"G-new\"\n");
    SetUsed("1,2,4");
    const std::string before = ReadFile(SZF_USBDISKAPPLYING);
    // The first line of the applying file, sdz="success" with its newline, is 14 bytes, so the
    // read fails exactly where the "used" line starts and no number of the list is read.
    WriteFile("/sim/kernel.conf", std::string("readfail ") + SZF_USBDISKAPPLYING + " 14\n");
    // With the list unknown, searching, adding 3, removing 1 and registering all fail instead of
    // acting on what little was read.
    EXPECT_EQ(QAVOUSBIFindPostFixNumber("sdc"), -1);
    EXPECT_EQ(QAVOIModifyUSBUsedList(3, 0), -1);
    EXPECT_EQ(QAVOIModifyUSBUsedList(1, 1), -1);
    int n = 0;
    EXPECT_EQ(QAVOUSBRegisterPostFixNumber("sdc", &n, nullptr, 0), -1);
    qtest::RemoveFile("/sim/kernel.conf");
    // Nothing was written back during the failure, so the file matches byte for byte; once reads
    // work again 3 is the lowest free number.
    EXPECT_EQ(ReadFile(SZF_USBDISKAPPLYING), before);
    EXPECT_EQ(QAVOUSBIFindPostFixNumber("sdc"), 3);
}

// A number map that fails mid-read may give the disk its number in the
// lines not read: the disk is not taken for a new one and given another
// disk's number.
TEST(UsbVolNumber, NumberMapFailingMidRead) {
    WriteFile(SZF_USBNO_GUID_MAP, "1=\"G-one\"\n3=\"G-new\"\n");
    WriteFile(SZF_USBGUIDTAB, "sdc=\"G-new\"\n");
    SetUsed("");
    // The map's first line, 1="G-one" with its newline, is 10 bytes, so the read stops just before
    // 3="G-new".
    WriteFile("/sim/kernel.conf", std::string("readfail ") + SZF_USBNO_GUID_MAP + " 10\n");
    int n = 0;
    EXPECT_EQ(QAVOUSBIGetPostFixNumberByGUID("G-new", &n), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_READ_FAILED);
    // Were the failure ignored, sdc would look new and, with an empty used list, get 1, the number
    // G-one holds; -1 is returned instead.
    EXPECT_EQ(QAVOUSBIFindPostFixNumber("sdc"), -1);
    qtest::RemoveFile("/sim/kernel.conf");
    EXPECT_EQ(QAVOUSBIFindPostFixNumber("sdc"), 3);
    // No map at all: every disk is new.
    qtest::RemoveFile(SZF_USBNO_GUID_MAP);
    // A missing map is not an error: sdc counts as new and the empty list gives 1.
    EXPECT_EQ(QAVOUSBIFindPostFixNumber("sdc"), 1);
}

// Six processes register sdb to sdg, whose GUIDs are G0 to G5, at once; each sends its number, or
// -1 on failure, as one byte through the pipe.
TEST(UsbVolNumber, ConcurrentRegistrationsGetDistinctNumbers) {
    std::string tab;
    const int kDisks = 6;
    for (int i = 0; i < kDisks; ++i)
        tab += std::string("sd") + static_cast<char>('b' + i) + "=\"G" + std::to_string(i) + "\"\n";
    WriteFile(SZF_USBGUIDTAB, tab);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (int i = 0; i < kDisks; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string dev = std::string("sd") + static_cast<char>('b' + i);
            int n = -1;
            if (QAVOUSBRegisterPostFixNumber(dev.c_str(), &n, nullptr, 0) != 0) n = -1;
            // Numbers stay within 1..15 or -1, as the cases of LowestFreeOrTheDisksOwn show, so
            // one char holds each.
            const char b = static_cast<char>(n);
            _exit(write(fds[1], &b, 1) == 1 ? 0 : 1);
        }
    }
    // The parent closes its write end so read returns 0 once every child has exited and closed its
    // copy.
    close(fds[1]);
    std::set<int> got;
    char b;
    while (read(fds[0], &b, 1) == 1)
        got.insert(b);
    close(fds[0]);
    while (wait(nullptr) > 0) {
    }
    // Six numbers 1..6 mean no two processes got the same number and none failed.
    EXPECT_EQ(got, (std::set<int>{1, 2, 3, 4, 5, 6}));
    std::set<std::string> used;
    const std::string u = Used();
    // Splits the list on commas; six distinct entries show each registration's number reached the
    // list.
    for (size_t p = 0; p <= u.size();) {
        const size_t c = u.find(',', p);
        used.insert(u.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) break;
        p = c + 1;
    }
    EXPECT_EQ(used.size(), 6u) << u;
}

// Writes sector 0 of the disk.
void Sector0(const std::string &dev, const std::string &bytes) {
    // Zero-pads the bytes to one 512-byte sector; conv=notrunc writes it in place over the start
    // of the device.
    std::string s(512, '\0');
    s.replace(0, bytes.size(), bytes);
    WriteFile("/tmp/s0", s);
    ASSERT_EQ(Sh("dd if=/tmp/s0 of=/dev/" + dev + " conv=notrunc 2>/dev/null"), 0);
}

// Offsets follow the standard boot sector layout: 450 is the type byte of the first partition
// entry, and 510 and 511 hold the 0x55 0xAA signature. The file system text sits at 54 in FAT12/16
// and at 82 in FAT32 boot sectors. Traced: a FAT32 sector counts as a superfloppy when the first
// entry's type is 0x00 or 0x83. It does not with 0x0C, when jump bytes and text offset disagree,
// without the signature, or with zero jump bytes.
TEST(UsbVolSuperFloppy, BootSectorWithoutFatPartition) {
    rsim::AddDisk("sdb", 8192);
    struct {
        const char *jump;
        int textAt;
        const char *text;
        unsigned char type;
        bool signature;
        int want;
    } cases[] = {
        {"\xEB\x58\x90", 82, "FAT32", 0x00, true, 1},
        {"\xEB\x58\x90", 82, "FAT32", 0x0C, true, 0},  // a FAT partition table
        {"\xEB\x58\x90", 82, "FAT32", 0x83, true, 1},
        {"\xEB\x3C\x90", 54, "FAT16", 0x00, true, 1},
        {"\xEB\x3C\x90", 82, "FAT32", 0x00, true, 0},  // jump and text disagree
        {"\xEB\x58\x90", 82, "FAT32", 0x00, false, 0},
        {"\x00\x00\x00", 82, "FAT32", 0x00, true, 0},
    };
    for (const auto &c : cases) {
        std::string s(512, '\0');
        s.replace(0, 3, c.jump, 3);
        s.replace(static_cast<size_t>(c.textAt), 5, c.text);
        s[450] = static_cast<char>(c.type);
        if (c.signature) {
            s[510] = '\x55';
            s[511] = '\xAA';
        }
        Sector0("sdb", s);
        EXPECT_EQ(BlQAVOUSBIsFATSuperFloppy("sdb"), c.want) << c.text << " " << int(c.type);
        // The name is accepted with or without /dev/; a disk that does not exist gives 0.
        EXPECT_EQ(BlQAVOUSBIsFATSuperFloppy("/dev/sdb"), c.want);
    }
    EXPECT_EQ(BlQAVOUSBIsFATSuperFloppy("sdq"), 0);
    int rows = 0;
    // The type table ends at the first entry with a null name; 48 entries come before it.
    for (const QAVOPARTTYPE *t = gQAVOPartType; t->name; ++t)
        ++rows;
    EXPECT_EQ(rows, 48);
}

class UsbVolInfo : public ::testing::Test {
  protected:
    // A disk with partition 1 from start, of the type.
    static void Disk(const std::string &dev, int start, const std::string &type) {
        // Sizes are in 512-byte sectors: 65536 of them make the 32 MiB that QAVOUSBIGetDiskSizeMB
        // reports in UnmountedDisks.
        rsim::AddDisk(dev, 65536);
        ASSERT_EQ(Sh("sfdisk -N1 -uS -q -f -j" + std::to_string(start) + " -z-1 -t" + type +
                     " -F /dev/" + dev + " >/dev/null"),
                  0);
    }
    // Writes the text in place at byte 65588 of the partition, without truncating it.
    static void Reiserfs(const std::string &part) {
        ASSERT_EQ(Sh("printf QaVoRs2Fs | dd of=/dev/" + part +
                     " bs=1 seek=65588 conv=notrunc 2>/dev/null"),
                  0);
    }
    static QAVOUSBVOLINFO Info(const char *dev) {
        QAVOUSBVOLINFO info;
        // Filling with 0x5A makes any field the call leaves unset show up as garbage instead of
        // passing as zero or an empty string.
        memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(QAVODiskUSBDevGetVolInfo(dev, &info), 0);
        return info;
    }
};

TEST_F(UsbVolInfo, MountedVolumes) {
    Disk("sdb", 2048, "c");
    ASSERT_EQ(Sh("mkfs.vfat /dev/sdb1 >/dev/null 2>&1 && mkdir -p /volumeUSB12/usbshare && "
                 "mount -t vfat /dev/sdb1 /volumeUSB12/usbshare"),
              0);
    // Share name and description take their number from /volumeUSB12; with the mount at the
    // usbshare folder, share path and mount point are the same.
    QAVOUSBVOLINFO v = Info("sdb");
    EXPECT_STREQ(v.szShareName, "usbshare12");
    EXPECT_STREQ(v.szSharePath, "/volumeUSB12/usbshare");
    EXPECT_STREQ(v.szMountPoint, "/volumeUSB12/usbshare");
    EXPECT_STREQ(v.szFileSystem, "vfat");
    EXPECT_STREQ(v.szDescription, "USB Disk 12");
    EXPECT_EQ(v.status, 0);
    std::string out;
    ASSERT_EQ(Sh("stat -f -c '%S %b %a' /volumeUSB12/usbshare", &out), 0);
    unsigned long long bs = 0, blocks = 0, avail = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%llu %llu %llu", &bs, &blocks, &avail), 3);
    // Sizes are MiB rounded up from statfs block size times blocks; used is the total minus the
    // rounded-up free space.
    EXPECT_EQ(v.total, (bs * blocks + 1048575) / 1048576);
    EXPECT_EQ(v.used, v.total - (bs * avail + 1048575) / 1048576);
    EXPECT_GT(v.total, 0u);

    // The mount table says "corrupt".
    ASSERT_EQ(Sh("sed -i 's/ rw$/ rw,corrupt/' /sim/fsmounts"), 0);
    // The sed appends corrupt to the options of the mount-table line ending in " rw", and the same
    // mount then reports status 1.
    EXPECT_EQ(Info("sdb").status, 1);

    // reiserfs on the mount root, without and with a backup label.
    Disk("sdc", 16065, "83");
    // Puts the text on sdc1 before it is mounted as reiserfs.
    Reiserfs("sdc1");
    ASSERT_EQ(Sh("mkdir -p /volumeUSB2 && mount -t reiserfs /dev/sdc1 /volumeUSB2"), 0);
    v = Info("sdc");
    EXPECT_STREQ(v.szShareName, "usbshare2");
    EXPECT_STREQ(v.szSharePath, "/volumeUSB2/usbshare");
    // Mounted at the root of /volumeUSB2, the mount point is that root while the share path still
    // names usbshare under it.
    EXPECT_STREQ(v.szMountPoint, "/volumeUSB2");
    EXPECT_STREQ(v.szFileSystem, "reiserfs");
    EXPECT_STREQ(v.szDescription, "USB Disk 2");
    ASSERT_EQ(USBBKPInitUBDIToDev("sdc"), 0);
    v = Info("sdc");
    // Once the disk is set up for backup by USBBKPInitUBDIToDev, the share is usbbackup instead.
    EXPECT_STREQ(v.szShareName, "usbbackup");
    EXPECT_STREQ(v.szSharePath, "/volumeUSB2/usbbackup");

    // 1000 blocks of 1 KiB: one MiB rounded up.
    Disk("sdd", 2048, "83");
    ASSERT_EQ(Sh("mke2fs -q -F -b 1024 /dev/sdd1 1000 && mkdir -p /volumeUSB1 && "
                 "mount -t ext2 /dev/sdd1 /volumeUSB1"),
              0);
    v = Info("sdd");
    EXPECT_STREQ(v.szShareName, "usbshare1");
    EXPECT_STREQ(v.szSharePath, "/volumeUSB1/usbshare");
    // 1000 blocks of 1024 bytes are 1,024,000 bytes; (1024000 + 1048575) / 1048576 = 1, so part of
    // a MiB counts as a whole one.
    EXPECT_EQ(v.total, 1u);
    ASSERT_EQ(Sh("stat -f -c '%S %b %a' /volumeUSB1", &out), 0);
    ASSERT_EQ(sscanf(out.c_str(), "%llu %llu %llu", &bs, &blocks, &avail), 3);
    EXPECT_EQ(bs, 1024u);
    EXPECT_EQ(v.used, v.total - (bs * avail + 1048575) / 1048576);
    ASSERT_EQ(Sh("umount /volumeUSB1"), 0);
}

TEST_F(UsbVolInfo, UnmountedDisks) {
    Disk("sdb", 2048, "c");
    WriteFile(SZF_USBGUIDTAB, "sdb=\"G-b\"\nsdc=\"G-c\"\n");
    WriteFile(SZF_USBNO_GUID_MAP, "5=\"G-b\"\n");
    QAVOUSBVOLINFO v = Info("sdb");
    // sdb is not mounted, but its GUID G-b maps to 5, so the description carries 5 while mount
    // point and size stay empty and zero.
    EXPECT_STREQ(v.szDescription, "USB Disk 5");
    EXPECT_EQ(v.status, 0);
    EXPECT_STREQ(v.szMountPoint, "");
    EXPECT_EQ(v.total, 0u);

    Disk("sdc", 2048, "c");
    v = Info("sdc");
    // sdc has GUID G-c, which the map lacks; it gets status 2 and the crashed description.
    EXPECT_STREQ(v.szDescription, "USB Crashed disk");
    EXPECT_EQ(v.status, 2);
    // No such disk at all: unreadable, and no number.
    v = Info("sdq");
    // Even for a missing disk the call returns 0 and reports the status in the record.
    EXPECT_EQ(v.status, 2);
    // A name with a path part and a null result are refused with -1.
    EXPECT_EQ(QAVODiskUSBDevGetVolInfo("../sdb", &v), -1);
    EXPECT_EQ(QAVODiskUSBDevGetVolInfo("sdb", nullptr), -1);
    uint64_t mb = 1;
    EXPECT_EQ(QAVOUSBIGetDiskSizeMB("sdb", &mb), 0);
    // 65536 sectors of 512 bytes are 32 MiB; on failure the size is set to 0, not left at its old
    // value.
    EXPECT_EQ(mb, 32u);
    EXPECT_EQ(QAVOUSBIGetDiskSizeMB("sdq", &mb), -1);
    EXPECT_EQ(mb, 0u);
}

}  // namespace
