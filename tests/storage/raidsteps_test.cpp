// Disk and array changes whose steps fail: a slot count that cannot be read,
// a partition clearing step that exits 1 or is killed, a list of arrays that
// cannot be read. The change fails, says so, and nothing destructive follows.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_raid.h"
#include "qavo_raiddisk.h"
#include "raid_sim.h"

namespace {

using Args = std::vector<std::string>;

const std::string kRaid1Of2 = "level 1\nraid_disks 2\ncomponent 1000\n";

// The calls that change a disk or an array (queries left out).
std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const auto &c : qtest::Calls()) {
        const std::string prog = c[0].substr(c[0].rfind('/') + 1);
        const std::string mode = c.size() > 1 ? c[1] : "";
        if (prog == "get_key_value" || (prog == "sfdisk" && mode == "-l") ||
            (prog == "mdadm" && mode == "-D"))
            continue;
        std::string line;
        for (const auto &a : c)
            line += a + " ";
        out.push_back(line);
    }
    return out;
}

class RaidSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        rsim::SetMaxDisks(2);
        for (const char *d : {"sda", "sdb"}) {
            rsim::AddDisk(d);
            rsim::Partition(d);
        }
        qtest::ClearCalls();
    }
    void TearDown() override { qtest::Sh("/sim/bin/qavo-disk down"); }
};

struct Way {
    const char *name;
    const char *word;  // the stand-in's word for it (sim/qavo-storage)
};
const Way kWays[] = {{"exit 1", "1"}, {"killed", "kill"}, {"killed half-way", "cut"}};

// With the slot count failing, a mirror of two disks, the system arrays and
// the destruction of an array each fail before their first change: none is
// made on one disk, with a member "missing", or leaves a member's superblock.
TEST_F(RaidSteps, SlotCountThatCannotBeReadFailsTheChange) {
    struct Op {
        const char *name;
        std::function<void()> arrange;
        std::function<int()> call;
    } ops[] = {
        {"mirror", [] {},
         [] {
             int md = -1;
             return QAVORaidDataDevCreate(0x3, 1, 2, &md);
         }},
        {"system arrays", [] {}, [] { return QAVORaidSystemInit(); }},
        {"destroy",
         [] { rsim::SetMd(2, kRaid1Of2 + rsim::Member(0, 0, 3, 6) + rsim::Member(1, 1, 3, 6)); },
         [] { return QAVORaidVolDestroy(2); }},
        {"count", [] {},
         [] {
             int n = -1;
             return QAVORaidVolCount(&n);
         }},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        op.arrange();
        for (const Way &w : kWays) {
            SCOPED_TRACE(w.name);
            qtest::ClearCalls();
            qtest::WriteFile("/sim/standin/get_key_value..once", std::string(w.word) + "\n");
            EXPECT_EQ(op.call(), 1);
            EXPECT_EQ(Changes(), std::vector<std::string>{});
            qtest::RemoveFile("/sim/standin/get_key_value..once");
        }
    }
    // The destroyed array still has both members.
    QAVORAIDVOLSTATUS st{};
    ASSERT_EQ(QAVORaidVolStatusGet(2, &st), 0);
    EXPECT_EQ(st.memberMask, 0x3u);
}

// /tmp filled by another account takes nothing the count needs: the mirror
// is made with both disks.
TEST_F(RaidSteps, SlotCountReadsWithTmpFilledByAnotherAccount) {
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=256k,mode=1777"), 0) << strerror(errno);
    ASSERT_EQ(qtest::Sh("mkdir -m 755 /tmp/lock"), 0);
    // Runs as uid 1000 until the file system is full.
    qtest::Sh("setpriv --reuid 1000 --regid 1000 --clear-groups sh -c 'yes > /tmp/f' 2>/dev/null");
    std::string left;
    ASSERT_EQ(qtest::Sh("df --output=avail /tmp | tail -1", &left), 0);
    ASSERT_EQ(std::stol(left), 0);
    int md = -1;
    EXPECT_EQ(QAVORaidDataDevCreate(0x3, 1, 2, &md), 0);
    EXPECT_EQ(rsim::CallsOf("mdadm"), (std::vector<Args>{{"-C", "/dev/md0", "-amd", "-R", "-l1",
                                                          "-n2", "/dev/sda3", "/dev/sdb3"}}));
    umount2("/tmp", MNT_DETACH);
}

// Every step of the partition clearing is judged: the first that exits 1 or
// is killed ends the initialisation, and no new partition is laid over one
// that was not cleared. A zeroing that finds no superblock (2) is no
// failure.
TEST_F(RaidSteps, FailedClearingStepEndsTheDiskInitialisation) {
    struct Step {
        const char *once;  // the stand-in's failure file
        const char *which;
    } steps[] = {
        {"/sim/standin/mdadm.--zero-superblock.once", "/dev/sdb1"},
        {"/sim/standin/mdadm.--zero-superblock.once", "/dev/sdb4"},
        {"/sim/standin/sfdisk.-N1.once", "/dev/sdb"},
        {"/sim/standin/sfdisk.-N4.once", "/dev/sdb"},
    };
    for (const Step &s : steps) {
        for (const Way &w : {kWays[0], kWays[1]}) {
            SCOPED_TRACE(std::string(s.once) + " " + s.which + " " + w.name);
            qtest::ClearCalls();
            qtest::WriteFile(s.once, std::string(w.word) + " " + s.which + "\n");
            QAVORaidDiskErrSet(0);
            EXPECT_EQ(QAVORaidDiskInit(1, RAID_DISK_INIT_ALL), 1);
            EXPECT_EQ(QAVORaidDiskErrGet(), QAVO_RAID_DISK_ERR_RESET);
            EXPECT_FALSE(qtest::FileExists(s.once));
            for (const auto &c : Changes()) {
                EXPECT_EQ(c.find("-z-1"), std::string::npos) << c;
                EXPECT_EQ(c.find("dd "), std::string::npos) << c;
            }
            EXPECT_TRUE(qtest::SyslogHas("was not cleared"));
            qtest::RemoveFile(s.once);
        }
    }
    // The tool's "no superblock here" on a partition that holds none.
    qtest::WriteFile("/sim/standin/mdadm.--zero-superblock.status", "2\n");
    EXPECT_EQ(QAVORaidDiskInit(1, RAID_DISK_INIT_ALL), 0);
    EXPECT_EQ(BlQAVORaidDiskCheckPartitions("/dev/sdb"), 1);
}

// Each array command that exits 1 or is killed fails its call: a member
// added or removed, a creation, a new member count.
TEST_F(RaidSteps, FailedArrayCommandFailsItsCall) {
    rsim::SetMd(0, kRaid1Of2 + rsim::Member(0, 0, 1, 6));
    rsim::SetMd(2, kRaid1Of2 + rsim::Member(0, 0, 3, 6) + rsim::Member(1, 1, 3, 6));
    struct Cmd {
        const char *mode;  // mdadm's first option
        std::function<int()> call;
    } cmds[] = {
        {"-a", [] { return QAVORaidSysPartAdd(1); }},
        {"-f", [] { return QAVORaidVolPartRemove(2, 1, 2); }},
        {"-C",
         [] {
             int md = -1;
             return QAVORaidDevCreate(0x2, 1, 1, 1, &md);
         }},
        {"--grow", [] { return QAVORaidVolDiskCountChange(2, 3); }},
    };
    for (const Cmd &c : cmds) {
        for (const Way &w : {kWays[0], kWays[1]}) {
            SCOPED_TRACE(std::string(c.mode) + " " + w.name);
            const std::string once = std::string("/sim/standin/mdadm.") + c.mode + ".once";
            qtest::WriteFile(once, std::string(w.word) + "\n");
            EXPECT_NE(c.call(), 0);
            EXPECT_FALSE(qtest::FileExists(once));
            qtest::RemoveFile(once);
        }
    }
    // Nothing changed meanwhile: md2 keeps both members, md0 its one.
    QAVORAIDVOLSTATUS st{};
    ASSERT_EQ(QAVORaidVolStatusGet(2, &st), 0);
    EXPECT_EQ(st.memberMask, 0x3u);
    ASSERT_EQ(QAVORaidVolStatusGet(0, &st), 0);
    EXPECT_EQ(st.memberMask, 0x1u);
}

// grep's exit 2 (the list cannot be read) or a grep that is killed says
// nothing about the arrays: no count.
TEST_F(RaidSteps, ArrayListThatCannotBeReadIsNoCount) {
    rsim::SetMd(2, kRaid1Of2 + rsim::Member(0, 0, 3, 6));
    rsim::PreloadShim();
    int count = -1;
    ASSERT_EQ(QAVORaidVolCount(&count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(qtest::Sh("mv /sim/proc/mdstat /sim/proc/mdstat.kept && mkdir /sim/proc/mdstat"), 0);
    count = -1;
    QAVORaidVolErrSet(0);
    EXPECT_EQ(QAVORaidVolCount(&count), 1);
    EXPECT_EQ(QAVORaidVolErrGet(), QAVO_RAID_ERR_CMD);
    EXPECT_EQ(count, -1);
    qtest::Sh("rmdir /sim/proc/mdstat && mv /sim/proc/mdstat.kept /sim/proc/mdstat");
}

}  // namespace
