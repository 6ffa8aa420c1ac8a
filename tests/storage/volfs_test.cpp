/*
 * Tests the volume and RAID calls against simulated disks, arrays and tools. They cover how a
 * volume index maps to an array and mount point, enumeration and sizes of mounted volumes, and
 * making a file system with its progress file. They also cover reading that progress, the RAID
 * kind, read-only remounts, and the crash sweep that unmounts arrays without members and deletes
 * their shares. The VolFs fixture gives each test a partitioned sda with maxdisks 4 and clears the
 * recorded tool calls, so rsim::CallsOf sees only what the test ran. Error codes are checked after
 * resetting them with QAVOVolRaidErrSet(0), so a stale code cannot pass.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "qavo_sharemgmt.h"
#include "qavo_volfs.h"
#include "raid_sim.h"
#include "slib_errcode.h"

namespace {

// One partitioned disk, maxdisks 4.
class VolFs : public ::testing::Test {
  protected:
    void SetUp() override {
        rsim::SetMaxDisks(4);
        rsim::AddDisk("sda");
        rsim::Partition("sda");
        qtest::ClearCalls();
    }
    // Lazily unmounts whatever a test left on /volume1 to /volume3; the trailing true keeps
    // teardown from failing when nothing is mounted.
    void TearDown() override {
        qtest::Sh("umount -l /volume1 /volume2 /volume3 2>/dev/null; true");
    }

    // A RAID1 of one member on sda3 as /dev/mdN, of KiB per member.
    static void MakeArray(int md, int kib) {
        // Index 0 of the volume calls uses md2 and index 1 uses md3, so each test picks the md
        // matching the index it calls.
        const std::string cmd = "mdadm -C /dev/md" + std::to_string(md) + " -l1 -n1 -z " +
                                std::to_string(kib) + " /dev/sda3 >/dev/null";
        ASSERT_EQ(qtest::Sh(cmd), 0);
    }
};

// A nonzero exit fails the check, but the output is still returned.
std::string Out(const std::string &cmd) {
    std::string out;
    EXPECT_EQ(qtest::Sh(cmd, &out), 0) << cmd;
    return out;
}

// std::stoull throws if the command prints no number.
uint64_t Number(const std::string &cmd) {
    return std::stoull(Out(cmd));
}

// Any source name can be given and the mount table records it as the device, which is how a tmpfs
// from "/dev/md2" at /volume1 passes as that array's volume. size=1m gives the 1 MiB totals
// checked below.
void MountTmpfs(const std::string &source, const std::string &dir, const std::string &opts = "") {
    const std::string cmd = "mkdir -p " + dir + " && mount -t tmpfs -o size=1m" +
                            (opts.empty() ? "" : "," + opts) + " " + source + " " + dir;
    ASSERT_EQ(qtest::Sh(cmd), 0) << cmd;
}

TEST(VolRaidInfo, MapsIndexToArrayAndMountPoint) {
    QAVOVOLINFO info{};
    // Index 3 maps to /dev/md5 and /volume4, that is index i to md(i+2) and /volume(i+1).
    ASSERT_EQ(QAVOVolRaidInfoGet(3, &info), 0);
    EXPECT_EQ(info.svi_number, 3);
    EXPECT_STREQ(info.svi_device, "/dev/md5");
    EXPECT_STREQ(info.svi_mountpoint, "/volume4");
    EXPECT_EQ(info.svi_mounted, 0);

    // -1 and 4 fall outside the four volumes; failures return 1 and set the error code.
    for (int bad : {-1, 4}) {
        QAVOVolRaidErrSet(0);
        EXPECT_EQ(QAVOVolRaidInfoGet(bad, &info), 1) << bad;
        EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_PARAM) << bad;
    }
    EXPECT_EQ(QAVOVolRaidInfoGet(0, nullptr), 1);
}

TEST(VolRaidInfo, OnlyTheExactMountPointCounts) {
    rsim::SetMaxDisks(4);
    // /volume12 only starts with /volume1, and /volume3/sub lies under /volume3; neither is a
    // volume's exact mount point, so nothing is found.
    MountTmpfs("/dev/md2", "/volume12");
    MountTmpfs("tmpfs", "/volume3/sub");
    uint32_t mask = 0xFF;
    int first = 7, count = 7;
    ASSERT_EQ(QAVOVolRaidEnum(&mask, &first, &count), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(count, 0);

    MountTmpfs("/dev/md2", "/volume1");
    MountTmpfs("/dev/md4", "/volume3");
    ASSERT_EQ(QAVOVolRaidEnum(&mask, &first, &count), 0);
    // md2 on /volume1 is index 0 and md4 on /volume3 index 2, so bits 0 and 2 are set: 0x5, with
    // first index 0 and count 2.
    EXPECT_EQ(mask, 0x5u);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, 2);
    count = 0;
    // Mask and first index may be null when only the count is wanted; with all three null the call
    // fails with PARAM.
    EXPECT_EQ(QAVOVolRaidEnum(nullptr, nullptr, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(QAVOVolRaidEnum(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_PARAM);

    QAVOVOLINFO info{};
    ASSERT_EQ(QAVOVolRaidInfoGet(2, &info), 0);
    EXPECT_EQ(info.svi_mounted, 1);
    // svi_total is in bytes: 1024*1024 from the 1 MiB tmpfs.
    EXPECT_EQ(info.svi_total, 1024u * 1024u);

    struct statfs st {};
    EXPECT_EQ(QAVOVolRaidStatfs(2, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.f_blocks) * st.f_bsize, 1024u * 1024u);
    // Index 1 is /volume2, where nothing is mounted.
    EXPECT_EQ(QAVOVolRaidStatfs(1, &st), 1);
    EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_NOTMOUNT);
}

TEST(VolRaidSupport, ReadsTheModelsKeyIgnoringCase) {
    const char *kConf = "/etc.defaults/qavoinfo.conf";
    // The value is compared with yes regardless of case; an empty value or a missing key means no
    // support.
    for (auto [value, want] : {std::pair{"yes", 1}, {"YeS", 1}, {"no", 0}, {"", 0}}) {
        ASSERT_EQ(qtest::Sh(std::string("sed -i '/^supportraid=/d' ") + kConf +
                            " && echo 'supportraid=\"" + value + "\"' >> " + kConf),
                  0);
        EXPECT_EQ(BlQAVORaidIsSupported(), want) << value;
    }
    ASSERT_EQ(qtest::Sh(std::string("sed -i '/^supportraid=/d' ") + kConf), 0);
    EXPECT_EQ(BlQAVORaidIsSupported(), 0);
}

// The tool writes its progress to a fixed name in /tmp: whatever another
// account left there, it writes into a file of root's own, never through a
// link or into a FIFO.
TEST_F(VolFs, ProgressNameIsRootsOwnBeforeTheToolWritesIt) {
    MakeArray(2, 131072);
    // A sticky, world-writable /tmp, where any account can create a file at the progress name
    // first.
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    const char *progress = "/tmp/mkfs.progress.md2";
    qtest::WriteFile("/etc/mkfs.secret", "secret\n", 0600);
    for (const char *form : {"link", "file", "fifo"}) {
        SCOPED_TRACE(form);
        // FsCreate mounts /volume1 and refuses a mounted volume, so each round unmounts first.
        qtest::Sh("umount -l /volume1 2>/dev/null; true");
        qtest::RemoveFile(progress);
        if (strcmp(form, "link") == 0)
            ASSERT_EQ(symlink("/etc/mkfs.secret", progress), 0);
        else if (strcmp(form, "file") == 0)
            qtest::WriteFile(progress, "99/100\n", 0666);
        else
            ASSERT_EQ(mkfifo(progress, 0666), 0);
        // lchown changes the link itself, not the secret it points to, so every planted form
        // belongs to uid 1000.
        ASSERT_EQ(lchown(progress, 1000, 1000), 0);
        ASSERT_EQ(QAVOVolRaidFsCreate(0, QAVO_VOLRAID_FS_EXT2, "p"), 0) << QAVOVolRaidErrGet();
        EXPECT_EQ(qtest::ReadFile("/etc/mkfs.secret"), "secret\n");
        struct stat st {};
        ASSERT_EQ(lstat(progress, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        // Only the tool's own two lines are there, so the planted "99/100" was not kept and
        // appended to.
        EXPECT_EQ(qtest::ReadFile(progress), "0/100\n100/100\n");
    }
}

TEST_F(VolFs, Ext2MadeAndMountedWithTheProgressTextAsOneArgument) {
    MakeArray(2, 262144);
    // Removing /volume1 checks that the call makes its mount point itself.
    ASSERT_EQ(qtest::Sh("rmdir /volume1 2>/dev/null; true"), 0);  // made by the call
    // The text holds a shell separator; the call must pass it to mke2fs as one argument, so no
    // shell runs the touch.
    const std::string text = "x;touch /tmp/pwned";
    ASSERT_EQ(QAVOVolRaidFsCreate(0, QAVO_VOLRAID_FS_EXT2, text.c_str()), 0) << QAVOVolRaidErrGet();
    EXPECT_FALSE(qtest::FileExists("/tmp/pwned"));
    auto calls = rsim::CallsOf("mke2fs");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-P", text, "/dev/md2"}));
    EXPECT_EQ(QAVOVolRaidMkfsProgress(0), 100);

    // Mounted at /volume1; sizes as statfs.
    QAVOVOLINFO info{};
    ASSERT_EQ(QAVOVolRaidInfoGet(0, &info), 0);
    ASSERT_EQ(info.svi_mounted, 1);
    // Shell arithmetic multiplies the block count, or the free blocks, by the block size, giving
    // bytes as in QAVOVOLINFO.
    EXPECT_EQ(info.svi_total, Number("echo $(( $(stat -f -c '%b*%S' /volume1) ))"));
    EXPECT_EQ(info.svi_free, Number("echo $(( $(stat -f -c '%a*%S' /volume1) ))"));

    // A mounted volume is not made again.
    EXPECT_EQ(QAVOVolRaidFsCreate(0, QAVO_VOLRAID_FS_EXT2, "p"), 1);
    EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_MOUNTED);

    ASSERT_EQ(QAVOVolRaidUmount(0), 0);
    struct stat st {};  // the mount point stays, open to all
    ASSERT_EQ(stat("/volume1", &st), 0);
    // The unmount leaves the directory in place with mode 0777.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // A second unmount has nothing to unmount and fails with CMD.
    EXPECT_EQ(QAVOVolRaidUmount(0), 1);
    EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_CMD);
    EXPECT_EQ(qtest::Sh("e2fsck -fn /dev/md2 >/dev/null 2>&1"), 0);
    // grep -c prints 0 but exits 1 when nothing matches, so || true keeps the status 0 that Out
    // expects; ext2 made here has no journal.
    EXPECT_EQ(Out("dumpe2fs -h /dev/md2 2>/dev/null | grep -c has_journal || true"), "0\n");
}

TEST_F(VolFs, Ext3MadeThenGrownToTheArray) {
    MakeArray(2, 131072);
    ASSERT_EQ(QAVOVolRaidFsCreate(0, QAVO_VOLRAID_FS_EXT3, "p"), 0) << QAVOVolRaidErrGet();
    EXPECT_EQ(rsim::CallsOf("mkfs.ext3").size(), 1u);
    ASSERT_EQ(QAVOVolRaidUmount(0), 0);
    EXPECT_EQ(qtest::Sh("e2fsck -fn /dev/md2 >/dev/null 2>&1"), 0);
    EXPECT_EQ(Out("dumpe2fs -h /dev/md2 2>/dev/null | grep -c has_journal"), "1\n");

    // The array grows to 262144 KiB per member, which is 524288 sectors of 512 bytes.
    ASSERT_EQ(qtest::Sh("mdadm --grow /dev/md2 -z 262144 >/dev/null"), 0);
    uint64_t sectors = 0;
    // QAVOVolDevSizeGet reports 512-byte sectors, the unit of blockdev --getsz.
    ASSERT_EQ(QAVOVolDevSizeGet("/dev/md2", &sectors), 0);
    EXPECT_EQ(sectors, Number("blockdev --getsz /dev/md2"));
    EXPECT_EQ(sectors, 262144u * 2);
    EXPECT_EQ(QAVOVolExpansible("/dev/md2"), 0);
    ASSERT_EQ(QAVOVolExpand("/dev/md2"), 0);
    // Block count times block size over 512 gives the file system's size in sectors; matching the
    // array means the expansion filled the grown array.
    EXPECT_EQ(Number("dumpe2fs -h /dev/md2 2>/dev/null | awk -F: '/^Block count/{c=$2} "
                     "/^Block size/{s=$2} END{print c*s/512}'"),
              sectors);
    EXPECT_EQ(qtest::Sh("e2fsck -fn /dev/md2 >/dev/null 2>&1"), 0);
}

TEST_F(VolFs, FsCreateFailures) {
    // Index -1 and 4 are out of range, type 5 and a null progress text are refused, and with valid
    // arguments but no /dev/md2 mkfs fails.
    struct Case {
        int index, fsType;
        const char *progress;
        int err;
    } cases[] = {
        {-1, 3, "p", QAVO_VOLRAID_ERR_PARAM}, {4, 3, "p", QAVO_VOLRAID_ERR_PARAM},
        {0, 5, "p", QAVO_VOLRAID_ERR_PARAM},  {0, 3, nullptr, QAVO_VOLRAID_ERR_PARAM},
        {0, 3, "p", QAVO_VOLRAID_ERR_MKFS},  // no array /dev/md2
    };
    for (const Case &c : cases) {
        QAVOVolRaidErrSet(0);
        EXPECT_EQ(QAVOVolRaidFsCreate(c.index, c.fsType, c.progress), 1) << c.index << c.fsType;
        EXPECT_EQ(QAVOVolRaidErrGet(), c.err) << c.index << "/" << c.fsType;
    }
    // A file system that does not mount.
    MakeArray(2, 65536);
    // mount is made to exit with 32, so the new file system fails to mount, the error is MOUNT and
    // the log carries the exit status.
    qtest::SetStandinStatus("mount", 32);
    EXPECT_EQ(QAVOVolRaidFsCreate(0, 4, "p"), 1);
    EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_MOUNT);
    EXPECT_TRUE(
        qtest::SyslogHas("Failed to do the cmd mount /dev/md2 /volume1, fork error, "
                         "WEXITSTATUS(r)=32"));
}

// The percentage is the last line's count over its total times 100, truncated: 1000/1001 gives 99,
// not 100, and 40/61 gives 65 from 65.57. Lines that do not parse are skipped and a zero total
// gives 0. Counts above the total or negative are clamped to 100 or 0.
TEST(VolRaidMkfsProgress, ReadsTheLatestCountAsAPercentage) {
    struct Case {
        const char *text;
        int percent;
    } cases[] = {
        {"1000/1001\n", 99},
        {"500/1000\n", 50},
        {"0/0\n", 0},
        {"0/100\n100/100\n", 100},  // the latest line counts
        {"40/61\n", 65},
        {"junk\n7/10\n", 70},
        // Counts that are no progress stay within 0..100, without overflow.
        {"50/10\n", 100},
        {"2000000000/1\n", 100},
        {"-1/100\n", 0},
        {"-2147483648/2147483647\n", 0},
        {"5/-10\n", 0},
    };
    for (const Case &c : cases) {
        // Index 1 reads the progress file of md3.
        qtest::WriteFile("/tmp/mkfs.progress.md3", c.text);
        EXPECT_EQ(QAVOVolRaidMkfsProgress(1), c.percent) << c.text;
    }
    QAVOVolRaidErrSet(0);
    EXPECT_EQ(QAVOVolRaidMkfsProgress(4), -1);
    EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_PARAM);
}

TEST(VolRaidMkfsProgress, NoFileAndNoToolRunningGivesUp) {
    // Without a file and without a running mke2fs the call gives up with -1 and logs why.
    qtest::ScopedFastTime fast;  // the second between two tries passes at once
    EXPECT_EQ(QAVOVolRaidMkfsProgress(0), -1);
    EXPECT_TRUE(qtest::SyslogHas("mkfs.ext3 is not alive , return error"));
}

// The config holds mdN_level: 99 for md2, 5 for md3, nothing for md4. Traced: level 0 designed for
// one disk is STRIPE1, level 1 for one disk MIRROR1. A level 1 designed for two that is degraded
// gives KIND_99 only when its array's key is 99. Every other combination here gives OTHER.
TEST(VolRaidType, Kinds) {
    qtest::WriteFile("/etc/qavoinfo.conf", "md2_level=\"99\"\nmd3_level=\"5\"\n");
    struct Case {
        int md, level, designed, status, kind;
    } cases[] = {
        {2, 0, 1, QAVO_RAID_NORMAL, QAVO_VOLRAID_KIND_STRIPE1},
        {2, 0, 2, QAVO_RAID_NORMAL, QAVO_VOLRAID_KIND_OTHER},
        {2, 1, 1, QAVO_RAID_NORMAL, QAVO_VOLRAID_KIND_MIRROR1},
        {2, 5, 3, QAVO_RAID_DEGRADED, QAVO_VOLRAID_KIND_OTHER},
        {2, 1, 2, QAVO_RAID_NORMAL, QAVO_VOLRAID_KIND_OTHER},
        {2, 1, 2, QAVO_RAID_DEGRADED, QAVO_VOLRAID_KIND_99},
        {3, 1, 2, QAVO_RAID_DEGRADED, QAVO_VOLRAID_KIND_OTHER},  // key not 99
        {4, 1, 2, QAVO_RAID_CRASHED, QAVO_VOLRAID_KIND_OTHER},   // no key
    };
    for (const Case &c : cases) {
        QAVORAIDVOLSTATUS rec{};
        rec.md = c.md;
        rec.level = c.level;
        rec.designed = c.designed;
        rec.status = c.status;
        EXPECT_EQ(QAVOVolRaidTypeGet(&rec), c.kind) << c.md << "/" << c.level << "/" << c.designed;
    }
    QAVOVolRaidErrSet(0);
    // A null record gives kind 0 and PARAM.
    EXPECT_EQ(QAVOVolRaidTypeGet(nullptr), 0);
    EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_PARAM);
}

}  // namespace

namespace {

// The options of the mount at dir, or "" when nothing is mounted there.
std::string OptionsAt(const std::string &dir) {
    std::string out;
    // || true makes a mount point with nothing mounted give empty output with status 0; findmnt's
    // output ends in a newline.
    qtest::Sh("findmnt -n -o OPTIONS --mountpoint " + dir + " || true", &out);
    return out;
}

bool ReadOnlyAt(const std::string &dir) {
    // The leading comma lets the first option match ",ro,", and ",ro\n" matches ro as the last
    // option; "errors=remount-ro" has no comma before its ro, so it does not count.
    const std::string o = "," + OptionsAt(dir);
    return o.find(",ro,") != std::string::npos || o.find(",ro\n") != std::string::npos;
}

// Counts matching messages, so a check can tell one log line from several.
size_t SyslogCount(const std::string &text) {
    size_t n = 0;
    for (const auto &m : qtest::Syslog())
        if (m.message.find(text) != std::string::npos) ++n;
    return n;
}

// A data array mdN of one member on sda3 with an ext2 file system, mounted
// at dir with the given options.
void MountedArray(int md, const std::string &dir, const std::string &opts = "defaults") {
    // Each member holds 65536 KiB; the shell stops at the first failing step.
    const std::string dev = "/dev/md" + std::to_string(md);
    ASSERT_EQ(
        qtest::Sh("mdadm -C " + dev +
                  " -l1 -n1 -z 65536 /dev/sda3 >/dev/null && "
                  "mke2fs -q " +
                  dev + " && mkdir -p " + dir + " && mount -o " + opts + " " + dev + " " + dir),
        0);
}

// Takes every member out of an array's state, as when all its disks are gone.
void LoseAllMembers(int md) {
    // Deleting the "disk " lines of the array's state file and refreshing leaves the array with no
    // members.
    ASSERT_EQ(qtest::Sh("sed -i '/^disk /d' /sim/md/md" + std::to_string(md) +
                        " && /sim/bin/qavo-disk refresh"),
              0);
}

}  // namespace

TEST_F(VolFs, RemountReadOnlyTakesOnlyTheExactOption) {
    // "errors=remount-ro" is no read-only mount.
    MountedArray(2, "/volume1", "errors=remount-ro");
    ASSERT_FALSE(ReadOnlyAt("/volume1"));
    // Remounts read-only when the options lack a bare ro, and logs the command it ran.
    EXPECT_EQ(QAVORemountCrashRaidRo("/dev/md2"), 0);
    EXPECT_TRUE(ReadOnlyAt("/volume1"));
    EXPECT_TRUE(qtest::SyslogHas("mount -o remount,ro /dev/md2 /volume1"));
    // Already read-only, or not mounted: nothing done.
    EXPECT_EQ(QAVORemountCrashRaidRo("/dev/md2"), -1);
    // Not mounted, like md3 here, or a null device, also gives -1.
    EXPECT_EQ(QAVORemountCrashRaidRo("/dev/md3"), -1);
    EXPECT_EQ(QAVORemountCrashRaidRo(nullptr), -1);
}

TEST(VolRaidRemount, JudgedByTheDevicesOwnMount) {
    // Another file system mounted over the volume takes the remount.
    MountTmpfs("/dev/md2", "/volume1");
    // A tmpfs stacked on /volume1 takes the remount, so md2's own mount stays writable; the call
    // checks md2's mount itself and reports failure.
    MountTmpfs("other", "/volume1");
    EXPECT_EQ(QAVORemountCrashRaidRo("/dev/md2"), -1);
    EXPECT_TRUE(qtest::SyslogHas("/dev/md2 is still not read-only"));
}

TEST_F(VolFs, SweepUnmountsEmptyArraysAndProtectsCrashedOnes) {
    MountedArray(3, "/volume2");
    LoseAllMembers(3);
    // md0 without members: a system array, only logged.
    rsim::SetMd(0, "level 1\nraid_disks 2\ncomponent 1000\n");
    // md2: RAID1 of two with one member left still holds all data.
    rsim::SetMd(2, "level 1\nraid_disks 2\ncomponent 1000\n" + rsim::Member(0, 0, 1, 6));
    // md2 is mounted so the sweep could act on it, yet it still holds its data.
    MountTmpfs("/dev/md2", "/volume1");
    // md4: RAID5 of four with two members left is crashed: read-only.
    rsim::SetMd(4, "level 5\nraid_disks 4\ncomponent 1000\n" + rsim::Member(0, 0, 1, 6) +
                       rsim::Member(1, 0, 2, 6));
    MountTmpfs("/dev/md4", "/volume3");
    ASSERT_EQ(qtest::ReadFile("/sys/block/md4/md/level"), "raid5\n");
    // Clears the calls so the mdadm -C run during setup is not counted.
    qtest::ClearCalls();

    // The return counts unmounted arrays: only md3, which lost every member. md0 is only logged,
    // and md2 keeps one of its two mirrored members and stays writable. md4 keeps two of four
    // RAID5 members and is remounted read-only.
    EXPECT_EQ(QAVOVolRaidCrashCheck(), 1);
    EXPECT_EQ(OptionsAt("/volume2"), "");
    EXPECT_FALSE(ReadOnlyAt("/volume1"));
    EXPECT_TRUE(ReadOnlyAt("/volume3"));
    EXPECT_TRUE(qtest::SyslogHas("System partition(0) removed? Do nothing."));
    EXPECT_TRUE(qtest::SyslogHas("Unmounting /dev/md3"));
    // Services stop and start once around the unmount.
    EXPECT_EQ(SyslogCount("Stopping services."), 1u);
    EXPECT_EQ(SyslogCount("Starting services."), 1u);
    auto detail = rsim::CallsOf("mdadm");
    ASSERT_EQ(detail.size(), 1u);
    // The only mdadm call is the detail query of md3.
    EXPECT_EQ(detail[0], (std::vector<std::string>{"-D", "/dev/md3"}));
}

TEST_F(VolFs, SweepStopsServicesOnceForSeveralArrays) {
    MountTmpfs("/dev/md3", "/volume2");
    MountTmpfs("/dev/md5", "/volume4");
    // raid_disks 1 with no member lines: both arrays have lost their only member.
    rsim::SetMd(3, "level 1\nraid_disks 1\ncomponent 1000\n");
    rsim::SetMd(5, "level 1\nraid_disks 1\ncomponent 1000\n");
    // md4 has no members but mdadm knows no such array: left alone.
    ASSERT_EQ(qtest::Sh("mkdir -p /sys/block/md4/md"), 0);
    // md4 has a sysfs directory but no state the simulated mdadm knows, so the sweep skips it; one
    // stop and start covers both unmounts.
    EXPECT_EQ(QAVOVolRaidCrashCheck(), 2);
    EXPECT_EQ(OptionsAt("/volume2"), "");
    EXPECT_EQ(OptionsAt("/volume4"), "");
    EXPECT_EQ(SyslogCount("Stopping services."), 1u);
    EXPECT_EQ(SyslogCount("Starting services."), 1u);
    EXPECT_FALSE(qtest::SyslogHas("Unmounting /dev/md4"));
}

TEST(VolRaidMkfsProgress, WaitsWhileMke2fsRuns) {
    // The progress file shows up only after the first five tries, once the
    // tool was found running: it is written when the log says the reader
    // goes on, within the next round's first second (real time: in fast
    // time the reader's bound would pass before the writer sees the log).
    ASSERT_EQ(qtest::Sh("cp /bin/sleep /tmp/mke2fs && { /tmp/mke2fs 60 >/dev/null 2>&1 & echo $! "
                        ">/tmp/mke2fs.pid; }"),
              0);
    // Copying sleep as /tmp/mke2fs gives a running process of that name for 60 seconds. The thread
    // waits up to 60 s for the alive log line, then writes 5/10, which the reader turns into 50.
    std::thread writer([] {
        if (qtest::WaitUntil([] { return qtest::SyslogHas("cmd mkfs.ext3 is alive, continue"); },
                             std::chrono::seconds(60)))
            qtest::WriteFile("/tmp/mkfs.progress.md2", "5/10\n");
    });
    EXPECT_EQ(QAVOVolRaidMkfsProgress(0), 50);
    writer.join();
    EXPECT_TRUE(qtest::SyslogHas("cmd mkfs.ext3 is alive, continue"));
    qtest::Sh("kill $(cat /tmp/mke2fs.pid)");
}

namespace {

// QAVOSHARE holds plain char pointers, hence the const_cast; the strings must outlive the share.
QAVOSHARE ShareAt(const char *name, const char *path) {
    QAVOSHARE s{};
    s.szName = const_cast<char *>(name);
    s.szPath = const_cast<char *>(path);
    s.fType = QAVOSHARE_ACCESS_RW;
    s.fBrowseable = 1;
    return s;
}

// Shares "gone" on volume 2 (the array md3) and "kept" on volume 1.
void TwoShares() {
    // A configuration with only [global], so share sections come only from QAVOShareSet.
    qtest::WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tworkgroup=WORKGROUP\n\tsecurity=user\n");
    MountTmpfs("tmpfs", "/volume1");
    QAVOSHARE gone = ShareAt("gone", "/volume2/gone");
    QAVOSHARE kept = ShareAt("kept", "/volume1/kept");
    // QAVOShareSet returns 1 on success here; on failure the SLIB error shows in hex.
    ASSERT_EQ(QAVOShareSet(1, nullptr, &gone), 1) << std::hex << SLIBErrGet();
    ASSERT_EQ(QAVOShareSet(1, nullptr, &kept), 1) << std::hex << SLIBErrGet();
}

}  // namespace

TEST_F(VolFs, SweepDeletesTheSharesOfAnUnmountedVolume) {
    MountedArray(3, "/volume2");
    TwoShares();
    // After the members are lost, the sweep unmounts md3 and deletes only the share whose path
    // lies on /volume2.
    LoseAllMembers(3);
    EXPECT_EQ(QAVOVolRaidCrashCheck(), 1);
    const std::string conf = qtest::ReadFile(SZF_QAVO_SMB_CONF);
    EXPECT_EQ(conf.find("[gone]"), std::string::npos) << conf;
    EXPECT_NE(conf.find("[kept]"), std::string::npos) << conf;
    EXPECT_TRUE(qtest::FileExists("/volume1/kept"));
}

// Whether the volume is gone is the mount table's to say: one unmounted
// before the sweep (umount then fails), or by a sweep killed right after its
// unmount, loses its shares when the sweep runs (again).
TEST_F(VolFs, SweepDeletesTheSharesOfAVolumeUnmountedBefore) {
    struct Case {
        const char *what;
        std::function<void()> before;
    } cases[] = {
        {"unmounted by hand", [] { ASSERT_EQ(qtest::Sh("umount /volume2"), 0); }},
        {"a sweep killed after its unmount",
         [] {
             // The file makes the next forced umount kill its caller after unmounting. The child's
             // sweep dies by SIGKILL with /volume2 unmounted but [gone] still configured.
             qtest::WriteFile("/sim/standin/umount.-f.once", "killcaller\n");
             const pid_t child = fork();
             if (child == 0) {
                 QAVOVolRaidCrashCheck();
                 _exit(0);
             }
             int status = 0;
             ASSERT_EQ(waitpid(child, &status, 0), child);
             ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
             EXPECT_EQ(OptionsAt("/volume2"), "");
             EXPECT_NE(qtest::ReadFile(SZF_QAVO_SMB_CONF).find("[gone]"), std::string::npos);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MountedArray(3, "/volume2");
        TwoShares();
        LoseAllMembers(3);
        c.before();
        // The sweep judges from the mount table that the volume is gone, although its own umount
        // now fails, so it counts it and deletes [gone].
        EXPECT_EQ(QAVOVolRaidCrashCheck(), 1);
        const std::string conf = qtest::ReadFile(SZF_QAVO_SMB_CONF);
        EXPECT_EQ(conf.find("[gone]"), std::string::npos) << conf;
        EXPECT_NE(conf.find("[kept]"), std::string::npos) << conf;
        EXPECT_TRUE(qtest::FileExists("/volume1/kept"));
        // Unmounts /volume1 and stops md3 so the next case can create them again.
        ASSERT_EQ(qtest::Sh("umount /volume1; mdadm -S /dev/md3 >/dev/null"), 0);
    }
}

TEST_F(VolFs, SweepLeavesABusyVolumeWithItsShares) {
    MountedArray(3, "/volume2");
    TwoShares();
    // The open file keeps /volume2 busy, so the forced umount fails.
    const int fd = open("/volume2/gone/open", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    LoseAllMembers(3);
    // Nothing was unmounted, so the count is 0, the volume and [gone] stay, and the failed command
    // is logged.
    EXPECT_EQ(QAVOVolRaidCrashCheck(), 0);
    close(fd);
    EXPECT_NE(OptionsAt("/volume2"), "");
    EXPECT_NE(qtest::ReadFile(SZF_QAVO_SMB_CONF).find("[gone]"), std::string::npos);
    EXPECT_TRUE(qtest::FileExists("/volume2/gone/open"));
    EXPECT_TRUE(qtest::SyslogHas("Failed to run [/bin/umount -f /dev/md3]"));
}

TEST_F(VolFs, SweepKeepsTheSharesWhileAnyMountOfTheArrayIsLeft) {
    // A share folder of the array also bound elsewhere: umount of the device
    // takes only that newest mount, and exits 0.
    MountedArray(3, "/volume2");
    TwoShares();
    qtest::WriteFile("/volume2/gone/f", "data");
    // The bind mount of the share folder becomes the newest mount of md3.
    ASSERT_EQ(qtest::Sh("mkdir -p /mnt/gone && mount --bind /volume2/gone /mnt/gone"), 0);
    LoseAllMembers(3);
    // umount of the device removes only /mnt/gone and exits 0, but /volume2 is still mounted, so
    // the sweep logs that, counts nothing and keeps the share.
    EXPECT_EQ(QAVOVolRaidCrashCheck(), 0);
    EXPECT_EQ(OptionsAt("/mnt/gone"), "");
    EXPECT_NE(OptionsAt("/volume2"), "");
    EXPECT_NE(qtest::ReadFile(SZF_QAVO_SMB_CONF).find("[gone]"), std::string::npos);
    EXPECT_EQ(qtest::ReadFile("/volume2/gone/f"), "data");
    EXPECT_TRUE(qtest::SyslogHas("/dev/md3 is still mounted"));
}

TEST_F(VolFs, FsCreateRefusesAMountPointThatIsNoDirectory) {
    MakeArray(3, 65536);
    ASSERT_EQ(qtest::Sh("mkdir -p /volume1/public && echo data > /volume1/public/f"), 0);
    struct Case {
        const char *what, *make;
    } cases[] = {
        {"link to a share folder", "ln -s /volume1/public /volume2"},
        {"link to nowhere", "ln -s /volume1/none /volume2"},
        {"file", "echo x > /volume2"},
    };
    for (const Case &c : cases) {
        // Each case replaces /volume2 with a link to the share folder, a dangling link or a plain
        // file.
        ASSERT_EQ(qtest::Sh("rm -rf /volume2 && " + std::string(c.make)), 0) << c.what;
        const std::string before = Out("ls -l /volume2");
        qtest::ClearCalls();
        QAVOVolRaidErrSet(0);
        // Index 1 is md3 at /volume2; the call refuses with PARAM before running mke2fs or mount.
        EXPECT_EQ(QAVOVolRaidFsCreate(1, QAVO_VOLRAID_FS_EXT2, "p"), 1) << c.what;
        EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_PARAM) << c.what;
        // Nothing made, nothing mounted, the share folder still shows its data.
        EXPECT_TRUE(rsim::CallsOf("mke2fs").empty()) << c.what;
        EXPECT_TRUE(rsim::CallsOf("mount").empty()) << c.what;
        // Following the link would have mounted over /volume1/public; it has no mount and its file
        // still holds its data.
        EXPECT_EQ(OptionsAt("/volume1/public"), "") << c.what;
        EXPECT_EQ(qtest::ReadFile("/volume1/public/f"), "data\n") << c.what;
        EXPECT_EQ(Out("ls -l /volume2"), before) << c.what;
        EXPECT_TRUE(qtest::SyslogHas("/volume2 is not a directory")) << c.what;
    }
    QAVOVOLINFO info{};
    ASSERT_EQ(QAVOVolRaidInfoGet(1, &info), 0);
    // After all cases, index 1 still reports unmounted.
    EXPECT_EQ(info.svi_mounted, 0);
}

// A link at /volume2 to another mounted folder: the unmount is refused and
// that folder's file system stays.
TEST_F(VolFs, UmountRefusesALinkAtTheMountPoint) {
    MountTmpfs("other", "/mnt/other");
    // /volume2 becomes a link to a mounted tmpfs folder holding a file.
    ASSERT_EQ(qtest::Sh("echo data > /mnt/other/f && rm -rf /volume2 && ln -s /mnt/other /volume2"),
              0);
    qtest::ClearCalls();
    QAVOVolRaidErrSet(0);
    // Index 1's mount point is a link, so the call refuses with PARAM without running umount, and
    // /mnt/other stays mounted with its file.
    EXPECT_EQ(QAVOVolRaidUmount(1), 1);
    EXPECT_EQ(QAVOVolRaidErrGet(), QAVO_VOLRAID_ERR_PARAM);
    EXPECT_TRUE(rsim::CallsOf("umount").empty());
    EXPECT_NE(OptionsAt("/mnt/other"), "");
    EXPECT_EQ(qtest::ReadFile("/mnt/other/f"), "data\n");
    ASSERT_EQ(qtest::Sh("rm /volume2 && umount /mnt/other"), 0);
}
