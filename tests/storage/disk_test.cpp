/*
 * Tests for the disk library, run against simulated drives: dsim and rsim create drives whose
 * state text ("wce 0", "fail 0xe3", "smart none") sets how they answer. dsim::Log lists each
 * command a drive received, with its result. Each test checks both the command sequence and the
 * keys left in /etc/qavoinfo.conf. Drives with no host set log plain "ata" commands. Hosts
 * "platform" and "pci:0x7042" log "pass" or "sgio" entries instead. A recurring rule is that a
 * refusal by any internal disk stores nothing and puts the stored value back on the other disks.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "appliance.h"
#include "disk_sim.h"
#include "qavo_disk.h"
#include "qavo_diskprobe.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"

namespace {

// Reads one key from the appliance config so tests can compare what a setter stored.
std::string Info(const char *key) {
    char buf[64] = "";
    // A zero or negative return from the key lookup (no file, no key) becomes "<absent>", so tests
    // can tell a missing key from an empty value.
    if (SLIBFileGetKeyValue("/etc/qavoinfo.conf", key, buf, sizeof buf, 0) <= 0) return "<absent>";
    return buf;
}

// A SMART table whose attribute 194 has the raw bytes 2d 00 14 00 32 00.
constexpr const char *kSmart45 = "attr 1 000000000000\nattr 194 2d0014003200\n";

// Minutes map to a one-byte count that the cases fix. Up to 21 minutes it is minutes*12, in
// 5-second units (1 gives 12, 20 gives 240, 21 gives 252). Half-hour steps from 30 to 330 give 241
// to 251, and 480 gives 253.
TEST(DiskStandby, MinutesToCountOnBothPaths) {
    dsim::AddDrive("sda", "");
    dsim::AddDrive("sdb", "");
    // On this host the count is logged as the last field of a "pass" entry rather than the second
    // of an "ata" entry, so both paths are checked with one value.
    dsim::SetHost("sdb", "platform");
    struct Case {
        int minutes, count;
    } cases[] = {{0, 0}, {20, 240}, {21, 252}, {30, 241}, {330, 251}, {480, 253}, {1, 12}};
    for (const Case &c : cases) {
        // Cleared per case so each drive's log holds exactly the one command this case sent.
        dsim::ClearLog();
        ASSERT_EQ(QAVOHDSleepTimeSet(c.minutes), 0) << c.minutes;
        char count[8];
        // Formats the count as "0x" plus two hex digits, matching the log text, e.g. 241 becomes
        // "0xf1".
        snprintf(count, sizeof count, "0x%02x", c.count);
        EXPECT_EQ(dsim::Log("sda"),
                  std::vector<std::string>{"ata 0xe3 " + std::string(count) + " 0x00 0x00 -> 0"});
        EXPECT_EQ(dsim::Log("sdb"),
                  std::vector<std::string>{"pass 0xe3 0x00 0x00 " + std::string(count) + " -> 0"});
        // The stored value is the minutes given, not the count sent, and both getters read it
        // back.
        EXPECT_EQ(Info("standbytimer"), std::to_string(c.minutes));
        int m = -1;
        EXPECT_EQ(QAVOHDSleepTimeGet(&m), 0);
        EXPECT_EQ(m, c.minutes);
        EXPECT_EQ(QAVOHDSleepTimeConfGet(), c.minutes);
    }
    // Snapshot taken before the refused values, so the comparison at the end shows none of them
    // touched the config.
    const std::string before = qtest::ReadFile("/etc/qavoinfo.conf");
    dsim::ClearLog();
    // None of these has a count in the table above: 25 is past 21 minutes and not a half-hour
    // step, 360 lies between 330 and 480, and 1140 is past 480.
    for (int bad : {25, 360, 500, -1, 19 * 60}) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOHDSleepTimeSet(bad), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    // Seconds: whole 5-second units, a remainder counting as one more.
    ASSERT_EQ(QAVOHDSleepTimeSecSet(7), 0);
    // 7 seconds is one whole 5-second unit plus a remainder, so the count is 2.
    EXPECT_EQ(dsim::Log("sda"), std::vector<std::string>{"ata 0xe3 0x02 0x00 0x00 -> 0"});
    // Seconds are accepted only from 1 to 1200, i.e. up to 240 units.
    for (int bad : {1201, 0, -5})
        EXPECT_EQ(QAVOHDSleepTimeSecSet(bad), -1) << bad;
    // A raw count must fit one byte (0 to 255).
    for (int bad : {256, -1})
        EXPECT_EQ(QAVODiskStandbySet("/dev/sda", bad), -1) << bad;
    // Only the 7-second command reached the disk, so every refused value was stopped before any
    // command was sent.
    EXPECT_EQ(dsim::Log("sda").size(), 1u);
    EXPECT_EQ(qtest::ReadFile("/etc/qavoinfo.conf"), before);
}

TEST(DiskStandby, FailingDiskStoresNothingAndNoDiskStores) {
    // With no disk present the timer is still stored, and the write-cache query reports enabled
    // when there is no disk to ask.
    ASSERT_EQ(QAVOHDSleepTimeSet(30), 0);  // no disk at all
    EXPECT_EQ(Info("standbytimer"), "30");
    EXPECT_EQ(BlQAVODCacheIsWriteEnabled(), 1);

    dsim::AddDrive("sda", "");
    dsim::AddDrive("sdb", "fail 0xe3\n");
    const std::string before = qtest::ReadFile("/etc/qavoinfo.conf");
    SLIBErrSet(0);
    // sdb fails the command, so 60 minutes (count 0xf2) is not stored, and sda is sent the stored
    // 30 minutes (0xf1) afterwards.
    EXPECT_EQ(QAVOHDSleepTimeSet(60), -1);
    EXPECT_NE(SLIBErrGet(), 0u);
    EXPECT_EQ(qtest::ReadFile("/etc/qavoinfo.conf"), before);
    // The other disk got it, then the stored timer again: what is stored is
    // what the disks run.
    EXPECT_EQ(dsim::Log("sda"), (std::vector<std::string>{"ata 0xe3 0xf2 0x00 0x00 -> 0",
                                                          "ata 0xe3 0xf1 0x00 0x00 -> 0"}));
}

// A USB disk that took a name among the internal ones gets neither the
// internal disks' standby timer nor their write cache (it may take no ATA
// command at all); the internal disks get both and the setting is stored.
TEST(DiskStandby, UsbDiskBesideTheInternalOnesIsLeftAlone) {
    // Starts with write cache off, so the enable later has a visible effect.
    dsim::AddDrive("sda", "wce 0\n");
    rsim::AddDisk("sdb", 2097152, "USB STICK", "usb");
    // Written after the disk is added, so every standby, cache or identify command would fail if
    // it were sent to this disk.
    qtest::WriteFile("/sim/disks/sdb.state", "wce 0\nfail 0xe3\nfail 0xef\nfail 0xec\n");
    dsim::ClearLog();
    ASSERT_EQ(QAVOHDSleepTimeSet(30), 0);
    EXPECT_EQ(Info("standbytimer"), "30");
    ASSERT_EQ(QAVODCacheEnableWrite(1), 0);
    EXPECT_EQ(Info("diskcache"), "on");
    EXPECT_EQ(BlQAVODCacheIsWriteEnabled(), 1);
    // The third entry is the read made by BlQAVODCacheIsWriteEnabled on this ATA path; the first
    // two come from the two setters.
    EXPECT_EQ(dsim::Log("sda"), (std::vector<std::string>{"ata 0xe3 0xf1 0x00 0x00 -> 0",
                                                          "ata 0xef 0x00 0x02 0x00 -> 0",
                                                          "ata 0xec 0x00 0x00 0x01 -> 0"}));
    // An empty log shows the USB disk was skipped, not tried and failed.
    EXPECT_TRUE(dsim::Log("sdb").empty());

    // An internal disk that refuses: the other gets the stored setting back.
    dsim::AddDrive("sdc", "wce 1\nfail 0xef\n");
    dsim::ClearLog();
    // sdc refuses the change, so nothing is stored and sda is left at the stored "on".
    EXPECT_EQ(QAVODCacheEnableWrite(0), -1);
    EXPECT_EQ(Info("diskcache"), "on");
    EXPECT_EQ(BlQAVODiskWriteCacheGet("/dev/sda"), 1);
    EXPECT_TRUE(dsim::Log("sdb").empty());
}

TEST(DiskStandby, StoredNegativeAndUsbSetting) {
    // A negative stored timer is refused by the getter.
    ASSERT_EQ(QAVOINFOSetKeyValue("standbytimer", "-3"), 0);
    int m = 0;
    EXPECT_EQ(QAVOHDSleepTimeGet(&m), -1);

    // The USB timer accepts 0 to 1440 minutes, and refused values write nothing.
    for (int bad : {-1, 1441}) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOUSBHDSleepTimeSet(bad), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(Info("usb_standbytimer"), "<absent>");
    ASSERT_EQ(QAVOUSBHDSleepTimeSet(1440), 0);
    EXPECT_EQ(Info("usb_standbytimer"), "1440");
    // Besides the config key, the USB setter writes the minutes as a "time=" line to
    // /tmp/standbytime.
    EXPECT_EQ(qtest::ReadFile("/tmp/standbytime"), "time=1440\n");
    EXPECT_EQ(QAVOUSBHDSleepTimeGet(&m), 0);
    EXPECT_EQ(m, 1440);
}

// Going to sleep tries a second command when the first sleep command fails. Waking resets the
// drive and turns DMA back on.
TEST(DiskSleep, SleepFallsBackAndWakeResets) {
    dsim::AddDrive("sda", "fail 0xe6\n");
    ASSERT_EQ(QAVOHDSleepSet(1), 0);
    // The cache is flushed (0xe7) first. The refused 0xe6 is followed by 0x99, whose success makes
    // the whole call succeed.
    EXPECT_EQ(dsim::Log("sda"), (std::vector<std::string>{"ata 0xe7 0x00 0x00 0x00 -> 0",
                                                          "ata 0xe6 0x00 0x00 0x00 -> -1",
                                                          "ata 0x99 0x00 0x00 0x00 -> 0"}));
    EXPECT_NE(dsim::State("sda").find("power sleep"), std::string::npos);
    dsim::ClearLog();
    {
        qtest::ScopedFastTime fast;  // the seconds a reset drive is given pass at once
        ASSERT_EQ(QAVOHDSleepSet(0), 0);
    }
    // Waking sends no ATA command, only a reset and a DMA switch, and it leaves the drive active.
    EXPECT_EQ(dsim::Log("sda"), (std::vector<std::string>{"reset -> 0", "dma 1 -> 0"}));
    EXPECT_NE(dsim::State("sda").find("power active"), std::string::npos);

    qtest::WriteFile("/sim/disks/sda.state", "fail 0xe6\nfail 0x99\n");
    // When both sleep commands fail the call fails.
    EXPECT_EQ(QAVOHDSleepSet(1), -1);
}

TEST(DiskCache, ReadAndSwitchedOnBothPaths) {
    dsim::AddDrive("sda", "wce 1\n");
    dsim::AddDrive("sdb", "wce 0\n");
    // This host routes sdb through SCSI generic requests instead of ATA commands.
    dsim::SetHost("sdb", "pci:0x7042");
    EXPECT_EQ(BlQAVODiskWriteCacheGet("/dev/sda"), 1);
    EXPECT_EQ(BlQAVODiskWriteCacheGet("/dev/sdb"), 0);
    // Reports enabled only when every disk has it on; sdb's 0 makes it 0.
    EXPECT_EQ(BlQAVODCacheIsWriteEnabled(), 0);
    dsim::ClearLog();

    ASSERT_EQ(QAVODCacheEnableWrite(1), 0);
    // Subcommand 0x02 of 0xef turns the write cache on.
    EXPECT_EQ(dsim::Log("sda"), std::vector<std::string>{"ata 0xef 0x00 0x02 0x00 -> 0"});
    // The page is sensed, its header cleared, WCE set, and sent back whole.
    EXPECT_EQ(dsim::Log("sdb"),
              (std::vector<std::string>{"sgio 0x1a len 24 flags 0x10000 -> 0",
                                        "sgio 0x15 len 24 header 00000000 byte6 0x04 -> 0"}));
    EXPECT_EQ(BlQAVODCacheIsWriteEnabled(), 1);
    EXPECT_EQ(Info("diskcache"), "on");
    EXPECT_EQ(BlQAVODCacheConfigGet(), 1);

    // Disabling reaches both paths and stores "off", which BlQAVODCacheConfigGet then reports.
    ASSERT_EQ(QAVODCacheEnableWrite(0), 0);
    EXPECT_EQ(BlQAVODiskWriteCacheGet("/dev/sda"), 0);
    EXPECT_EQ(BlQAVODiskWriteCacheGet("/dev/sdb"), 0);
    EXPECT_EQ(Info("diskcache"), "off");
    EXPECT_EQ(BlQAVODCacheConfigGet(), 0);

    // One disk refusing: the setting is not stored.
    qtest::WriteFile("/sim/disks/sda.state", "wce 0\nfail 0xef\n");
    // sda refuses 0xef, so the stored value stays "off".
    EXPECT_EQ(QAVODCacheEnableWrite(1), -1);
    EXPECT_EQ(Info("diskcache"), "off");
}

TEST(DiskCache, AnswersWithoutDataReadAsOff) {
    // A drive that answers without data must not leave stack bytes to be
    // read as the write-cache bit.
    dsim::AddDrive("sda", "wce 1\nsgio nodata\n");
    dsim::SetHost("sda", "platform");
    // An empty answer counts as cache off, not as whatever the buffer held.
    EXPECT_EQ(BlQAVODiskWriteCacheGet("/dev/sda"), 0);
    dsim::AddDrive("sdb", "wce 1\nfail 0xec\nfail 0xa1\n");
    // With both identify commands refused, the result is 0 and the failure is logged.
    EXPECT_EQ(BlQAVODiskWriteCacheGet("/dev/sdb"), 0);
    EXPECT_TRUE(qtest::SyslogHas("/dev/sdb HDIO_DRIVE_CMD(identify) failed"));
    // Only 0xec fails now, and the 0xa1 answer is used in its place.
    qtest::WriteFile("/sim/disks/sdb.state", "wce 1\nfail 0xec\n");  // IDENTIFY PACKET answers
    EXPECT_EQ(BlQAVODiskWriteCacheGet("/dev/sdb"), 1);
}

TEST(DiskHost, SataHostByLink) {
    struct Case {
        const char *host;
        int want;
    } cases[] = {{"platform", 1}, {"pci:0x7042", 1}, {"pci:0x3114", 0}, {"ide", 0}};
    rsim::AddDisk("sda");
    for (const Case &c : cases) {
        dsim::SetHost("sda", c.host);
        // Accepts a bare kernel name as well as a /dev path and answers the same for both.
        EXPECT_EQ(BlQAVODiskIsSATAHost("/dev/sda"), c.want) << c.host;
        EXPECT_EQ(BlQAVODiskIsSATAHost("sda"), c.want) << c.host;
    }
    // A missing disk or a null name gives -1, unlike the 0 of a non-SATA host.
    EXPECT_EQ(BlQAVODiskIsSATAHost("/dev/sdz"), -1);
    EXPECT_EQ(BlQAVODiskIsSATAHost(nullptr), -1);
}

TEST(DiskTemperature, SmartOnBothPaths) {
    // Both drives carry the same table, so the two paths must yield the same 45.
    dsim::AddDrive("sda", kSmart45);
    dsim::AddDrive("sdb", kSmart45);
    dsim::SetHost("sdb", "platform");
    EXPECT_EQ(QAVODiskTemperatureGet("/dev/sda"), 45);
    EXPECT_EQ(QAVODiskTemperatureGet("/dev/sdb"), 45);
    // On the passthrough path SMART is switched on (0xd8) before its data is read (0xd0), two
    // commands per reading.
    EXPECT_EQ(dsim::Log("sdb"), (std::vector<std::string>{"pass 0xb0 0x01 0xd8 0x00 -> 0",
                                                          "pass 0xb0 0x00 0xd0 0x01 -> 0"}));
    EXPECT_EQ(QAVORaidDiskTemperatureGet("/dev/sda"), 45);

    // Readings no drive can give are no temperature.
    for (auto [raw, want] : std::vector<std::pair<const char *, int>>{{"ffff00000000", -1},
                                                                      {"008000000000", -1},
                                                                      {"f6ff00000000", -1},
                                                                      {"7e0000000000", -1},
                                                                      {"7d0000000000", 125},
                                                                      {"000000000000", 0}}) {
        // Only attribute 194 is present, so each row tests the reading alone. The last two rows
        // show the top reading accepted and that 0 is a valid temperature.
        qtest::WriteFile("/sim/disks/sda.state", std::string("attr 194 ") + raw + "\n");
        EXPECT_EQ(QAVODiskTemperatureGet("/dev/sda"), want) << raw;
    }
    // A table without attribute 194 gives -1 rather than another attribute's value.
    qtest::WriteFile("/sim/disks/sda.state", "attr 1 2d0000000000\n");  // no attribute 194
    EXPECT_EQ(QAVODiskTemperatureGet("/dev/sda"), -1);
    qtest::WriteFile("/sim/disks/sda.state", "smart none\n");
    EXPECT_EQ(QAVODiskTemperatureGet("/dev/sda"), -1);
    // The RAID variant also gives -1 when SMART is absent, and it logs the failure.
    EXPECT_EQ(QAVORaidDiskTemperatureGet("/dev/sda"), -1);
    EXPECT_TRUE(qtest::SyslogHas("Failed to get status of RAID Temperature"));
    EXPECT_EQ(QAVODiskTemperatureGet("/dev/sdz"), -1);
}

TEST(DiskList, WholeDisksAndSizes) {
    // Sizes are in 512-byte sectors: 2097152 sectors is 1024 MB.
    rsim::AddDisk("sda", 4194304);
    rsim::AddDisk("sdb", 2097152);
    rsim::Partition("sda");
    uint32_t *nums = nullptr;
    // Only whole disks are listed; sda's partitions are skipped. Numbers are major 8 with minor 0
    // and 16. The caller frees the array.
    ASSERT_EQ(QAVODiskDevNumEnum(1, &nums), 2);
    EXPECT_EQ(nums[0], 0x800u);
    EXPECT_EQ(nums[1], 0x810u);
    free(nums);

    QAVODISKDEVINFO *info = nullptr;
    ASSERT_EQ(QAVODiskInfoGetByDevNum(1, 0x810, &info), 0);
    EXPECT_STREQ(info->name, "sdb");
    EXPECT_EQ(info->kind, 7);
    EXPECT_EQ(info->sizeMB, 1024u);
    free(info);
    SLIBErrSet(0);
    // A partition's number is not a disk, so the error is ERR_NO_SUCH_DISK, not a parameter error.
    EXPECT_EQ(QAVODiskInfoGetByDevNum(1, 0x801, &info), -1);  // a partition
    EXPECT_EQ(SLIBErrGet(), ERR_NO_SUCH_DISK);
    // Only the first argument value 1 is accepted; 2 is a parameter error for both calls.
    EXPECT_EQ(QAVODiskInfoGetByDevNum(2, 0x800, &info), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(QAVODiskDevNumEnum(2, &nums), -1);
}

TEST(DiskList, NoDiskGivesNone) {
    qtest::WriteFile("/sim/proc/partitions", "major minor  #blocks  name\n\n   9  0  100 md0\n");
    // Preset to a non-null value to prove that a result of zero disks also writes nullptr.
    uint32_t *nums = reinterpret_cast<uint32_t *>(8);
    EXPECT_EQ(QAVODiskDevNumEnum(1, &nums), 0);
    EXPECT_EQ(nums, nullptr);
}

TEST(DiskSpace, RawCapacityWithoutVolumeAndFullModel) {
    const std::string model = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ";  // 40 characters
    // Uses the full 40-character model to check that the model field keeps every character.
    dsim::AddDrive("sda", "model " + model + "\n" + kSmart45, 4194304);
    rsim::AddDisk("sdb", 2097152);
    QAVODISKSPACEINFO rec{};
    snprintf(rec.device, sizeof rec.device, "/dev/sda");
    // No volume exists, so the call returns -1 but still fills in the model, the raw capacity and
    // the temperature.
    EXPECT_EQ(QAVODiskSpaceInfoGet(&rec), -1);
    EXPECT_EQ(rec.model, model);
    EXPECT_FLOAT_EQ(rec.totalGB, 3.0f);
    EXPECT_FLOAT_EQ(rec.usedGB, 3.0f);
    EXPECT_EQ(rec.temperature, 45);

    QAVODISKSPACEINFO empty{};
    // An empty device string or a null record both give -1.
    EXPECT_EQ(QAVODiskSpaceInfoGet(&empty), -1);
    EXPECT_EQ(QAVODiskSpaceInfoGet(nullptr), -1);
}

TEST(DiskOpen, AcceptedMajorsOnly) {
    rsim::AddDisk("sda");
    // The caller owns the returned descriptor and closes it.
    int fd = QAVODiskOpen("/dev/sda");
    ASSERT_GE(fd, 0);
    close(fd);
    SLIBErrSet(0);
    // /dev/null opens but is not an accepted disk major, so it gets a different error from a node
    // that does not exist.
    EXPECT_EQ(QAVODiskOpen("/dev/null"), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(0x16));
    EXPECT_EQ(QAVODiskOpen("/dev/sdz"), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_DISK_OPEN);
}

TEST(DiskHealth, FlagsReadAndSet) {
    qtest::WriteFile("/tmp/hdhealth", "hda3mount=\"ro\"\nskipui=\"yes\"\nhda=\"FAIL\"\n");
    // Three lines of the health file give 0x801.
    EXPECT_EQ(QAVOHDHealthGet(), 0x801);
    ASSERT_EQ(QAVOHDHealthFlagSet(0x2, 1), 0);
    ASSERT_EQ(QAVOHDHealthFlagSet(0x400, 1), 0);
    ASSERT_EQ(QAVOHDHealthFlagSet(0x800, 0), 0);
    // After the three changes the flags read 0x402.
    EXPECT_EQ(QAVOHDHealthGet(), 0x402);
    const std::string before = qtest::ReadFile("/tmp/hdhealth");
    // An unknown flag, or a value with two bits set, is refused and the file is left as it was.
    EXPECT_EQ(QAVOHDHealthFlagSet(0x20, 1), -1);
    EXPECT_EQ(QAVOHDHealthFlagSet(0x3, 1), -1);
    EXPECT_EQ(qtest::ReadFile("/tmp/hdhealth"), before);
}

TEST(DiskPower, RecoverySetting) {
    // Stored as "yes"/"no"; only 0 and 1 are accepted, and a refusal keeps the last stored value.
    ASSERT_EQ(QAVOSetRCPowerConfig(1), 0);
    EXPECT_EQ(Info("enableRCPower"), "yes");
    ASSERT_EQ(QAVOSetRCPowerConfig(0), 0);
    EXPECT_EQ(Info("enableRCPower"), "no");
    for (int bad : {2, -1})
        EXPECT_EQ(QAVOSetRCPowerConfig(bad), -1) << bad;
    EXPECT_EQ(Info("enableRCPower"), "no");
}

TEST(DiskFstab, AddRemoveAndRefuseInjection) {
    // The last line has no newline, so the first add must end it before appending.
    qtest::WriteFile("/etc/fstab",
                     "# static file systems\n/dev/md0 / ext3 defaults 1 1\n"
                     "/volumeUSB1/usbshare /mnt/x ext3 defaults 0 0");
    ASSERT_EQ(QAVOFstabAdd("/dev/sdb1", "/volumeUSB1/usbshare", "vfat"), 0);
    ASSERT_EQ(QAVOFstabAdd("/dev/sdc1", "/volumeUSB2/usbshare", "ext3"), 0);
    std::string out;
    // Every line ends, the last one too: a shell reading the file line by
    // line sees each, and a line appended with ">>" stands on its own.
    ASSERT_EQ(qtest::Sh("n=0; while read -r l; do n=$((n+1)); done </etc/fstab; echo $n", &out), 0);
    // Three old lines plus two added make 5, all ending in a newline.
    EXPECT_EQ(out, "5\n");
    ASSERT_EQ(qtest::Sh("echo '/dev/sdd1 /volumeUSB3/usbshare vfat defaults 0 0' >>/etc/fstab"), 0);
    // Removal also finds a line appended by the shell, not only lines the library wrote.
    ASSERT_EQ(QAVOFstabRemove("/volumeUSB3/usbshare"), 0);
    ASSERT_EQ(qtest::Sh("findmnt --tab-file /etc/fstab -n -o SOURCE,TARGET,FSTYPE -l", &out), 0);
    EXPECT_EQ(out,
              "/dev/md0             /                    ext3\n"
              "/volumeUSB1/usbshare /mnt/x               ext3\n"
              "/dev/sdb1            /volumeUSB1/usbshare vfat\n"
              "/dev/sdc1            /volumeUSB2/usbshare ext3\n");

    // Removal matches the mount-point field only: the line whose source is /volumeUSB1/usbshare
    // stays.
    ASSERT_EQ(QAVOFstabRemove("/volumeUSB1/usbshare"), 0);
    ASSERT_EQ(qtest::Sh("findmnt --tab-file /etc/fstab -n -o SOURCE,TARGET -l", &out), 0);
    EXPECT_EQ(out,
              "/dev/md0             /\n"
              "/volumeUSB1/usbshare /mnt/x\n"
              "/dev/sdc1            /volumeUSB2/usbshare\n");

    const std::string before = qtest::ReadFile("/etc/fstab");
    const std::string longName(240, 'a');
    struct Bad {
        const char *dev, *mp, *fs;
    } bad[] = {
        {"/dev/sdd1", "/x\n/dev/sda1 / ext3", "vfat"},
        {"/dev/sdd1 /etc", "/x", "vfat"},
        {"/dev/sdd1", "/x", "vfat\tdefaults,exec"},
        {"", "/x", "vfat"},
        {"/dev/sdd1", "/x", ""},
        {"/dev/sdd1", "/x\r", "vfat"},
        {"/dev/sdd1", longName.c_str(), "vfat"},
        {nullptr, "/x", "vfat"},
    };
    for (const Bad &b : bad) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOFstabAdd(b.dev, b.mp, b.fs), -1) << (b.mp ? b.mp : "");
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(QAVOFstabRemove(nullptr), -1);
    EXPECT_EQ(QAVOFstabRemove(""), -1);  // would match every line
    // None of the refused calls changed the file.
    EXPECT_EQ(qtest::ReadFile("/etc/fstab"), before);
}

}  // namespace
