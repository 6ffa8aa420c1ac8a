// Callers that act on what a command answered (partition, wipe, delete
// shares, kill, write a setting), with that command failing: exiting 1,
// killed, or killed half-way through its output. Each must leave every disk,
// file and process as it was and report a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "source_scan.h"
#include "qavo_raid.h"
#include "qavo_raiddisk.h"
#include "qavo_servsetting.h"
#include "qavo_share.h"
#include "qavo_sharemgmt.h"
#include "qavo_volfs.h"
#include "qavo_windomain.h"
#include "qavo_winjoin.h"
#include "raid_sim.h"
#include "slib_errcode.h"

namespace {

enum class Way { kExit1, kKilled, kHalf };

const char *Name(Way w) {
    return w == Way::kExit1 ? "exit 1" : w == Way::kKilled ? "killed" : "killed half-way";
}

// The stand-in's word for a failure of the storage programs (sim/qavo-storage).
std::string StorageWord(Way w) {
    return w == Way::kExit1 ? "1" : w == Way::kKilled ? "kill" : "cut";
}

std::string Bytes(const std::string &path, off_t offset, size_t n) {
    std::string buf(n, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<unreadable " + path + ">";
    const ssize_t got = pread(fd, buf.data(), n, offset);
    close(fd);
    buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return buf;
}

// The calls of programs that change something (the queries left out).
std::string ChangingCalls() {
    std::string out;
    for (const auto &c : qtest::Calls()) {
        const std::string prog = c[0].substr(c[0].rfind('/') + 1);
        const std::string mode = c.size() > 1 ? c[1] : "";
        if (prog == "get_key_value" || (prog == "sfdisk" && mode == "-l") ||
            (prog == "mdadm" && mode == "-D"))
            continue;
        for (const auto &a : c)
            out += a + " ";
        out += "\n";
    }
    return out;
}

// A digest of bytes, so that a difference reads short.
std::string Digest(const std::string &bytes) {
    return std::to_string(std::hash<std::string>{}(bytes));
}

// Two disks laid by the stand-in, an ext3 file system with a file on sdb3,
// no array running.
void TwoDisksWithData() {
    rsim::SetMaxDisks(2);
    for (const char *d : {"sda", "sdb"}) {
        rsim::AddDisk(d);
        rsim::Partition(d);
    }
    ASSERT_EQ(qtest::Sh("mkfs.ext3 -q /dev/sdb3 && mkdir -p /mnt/d && mount /dev/sdb3 /mnt/d && "
                        "echo data > /mnt/d/f && umount /mnt/d"),
              0);
}

// The disks' tables and sdb3's first blocks, and every program called.
std::string DiskState() {
    return "tables " + Digest(Bytes("/sim/disks/sda.img", 0, 512)) + " " +
           Digest(Bytes("/sim/disks/sdb.img", 0, 512)) + ", sdb3 " +
           Digest(Bytes("/dev/sdb3", 0, 65536)) + "\n" + ChangingCalls();
}

// A crashed array: md3 on sda3 mounted at /volume2 with the share "gone",
// every member lost.
void CrashedVolume() {
    ASSERT_EQ(qtest::Sh("mdadm -C /dev/md3 -l1 -n1 -z 65536 /dev/sda3 >/dev/null && "
                        "mke2fs -q /dev/md3 && mkdir -p /volume2 && mount /dev/md3 /volume2"),
              0);
    qtest::WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tworkgroup=WORKGROUP\n\tsecurity=user\n");
    QAVOSHARE gone{};
    gone.szName = const_cast<char *>("gone");
    gone.szPath = const_cast<char *>("/volume2/gone");
    gone.fType = QAVOSHARE_ACCESS_RW;
    gone.fBrowseable = 1;
    ASSERT_EQ(QAVOShareSet(1, nullptr, &gone), 1) << std::hex << SLIBErrGet();
    qtest::WriteFile("/volume2/gone/f", "data");
    ASSERT_EQ(qtest::Sh("sed -i '/^disk /d' /sim/md/md3 && /sim/bin/qavo-disk refresh"), 0);
}

std::string VolumeState() {
    std::string mounts;
    qtest::Sh("grep ' /volume2 ' /proc/mounts", &mounts);
    return mounts + qtest::ReadFile(SZF_QAVO_SMB_CONF) + qtest::ReadFile("/volume2/gone/f") +
           ChangingCalls();
}

// A session of bob's served by an "smbd".
pid_t g_smbd = -1;
void BobConnected() {
    std::string pid;
    ASSERT_EQ(
        qtest::Sh("cp /bin/sleep /tmp/smbd && { /tmp/smbd 600 >/dev/null 2>&1 & echo $!; }", &pid),
        0);
    g_smbd = std::stoi(pid);
    qtest::WriteFile("/sim/smbstatus.conf", std::to_string(g_smbd) + " bob public\n");
}

const char kDomain[] = "workgroup CORP\n";

struct Row {
    const char *file;      // the caller, as the sources name it
    const char *function;  // (the listing below checks every one has a row)
    std::function<void()> arrange;
    std::function<void(Way)> fail;  // the next call of its command fails that way
    std::function<int()> call;
    int failed;  // the result that reports the failure
    std::function<std::string()> state;
    std::function<void()> clear;  // the failure hooks that a call may leave
};

const std::vector<Row> &Rows() {
    static const std::vector<Row> rows = {
        {"sdk/storage/raid/qavo_raid.cpp", "QAVORaidDiskInit", TwoDisksWithData,
         [](Way w) {
             qtest::WriteFile("/sim/standin/sfdisk.-l.once", StorageWord(w) + " /dev/sdb\n");
         },
         [] { return QAVORaidDiskInit(1, RAID_DISK_INIT_SYS); }, 1, DiskState,
         [] { qtest::RemoveFile("/sim/standin/sfdisk.-l.once"); }},
        {"sdk/storage/raid/qavo_raid.cpp", "QAVORaidSystemInit", [] {},
         [](Way w) {
             qtest::WriteFile("/sim/standin/sfdisk.-l.once", StorageWord(w) + " /dev/sdb\n");
         },
         [] { return QAVORaidSystemInit(); }, 1, DiskState,
         [] { qtest::RemoveFile("/sim/standin/sfdisk.-l.once"); }},
        {"sdk/storage/qavo_volcrash.cpp", "QAVOVolRaidCrashCheck", CrashedVolume,
         [](Way w) { qtest::WriteFile("/sim/standin/mdadm.-D.once", StorageWord(w) + "\n"); },
         [] { return QAVOVolRaidCrashCheck(); }, 0, VolumeState,
         [] { qtest::RemoveFile("/sim/standin/mdadm.-D.once"); }},
        // The user deletion ends the sessions the listing names.
        {"sdk/accounts/qavo_servsetting.cpp", "QAVOGetUserConnOfSmb", BobConnected,
         [](Way w) {
             if (w == Way::kExit1) qtest::WriteFile("/sim/standin/smbstatus.status", "1\n");
             if (w != Way::kExit1)
                 qtest::WriteFile("/sim/standin/smbstatus.signal",
                                  w == Way::kKilled ? "KILL\n" : "PIPE\n");
         },
         [] {
             char buf[256] = "";
             const int r = QAVOGetUserConnOfSmb("bob", 0, buf, sizeof buf);
             if (r == 0) QAVOKillSmbConn(buf);
             return r;
         },
         -1, [] { return std::string(kill(g_smbd, 0) == 0 ? "alive" : "gone"); },
         [] {
             qtest::RemoveFile("/sim/standin/smbstatus.status");
             qtest::RemoveFile("/sim/standin/smbstatus.signal");
         }},
        {"sdk/accounts/qavo_winjoin.cpp", "WINIWorkgroup",
         [] {
             ASSERT_EQ(qtest::Sh("mkdir -p /usr/qavo/etc/private"), 0);
             qtest::WriteFile(SZF_WIN_WORKGROUP, "Workgroup: OLDWG\n");
         },
         [](Way w) {
             const char *how = w == Way::kExit1 ? "1" : w == Way::kKilled ? "kill" : "cut";
             qtest::WriteFile("/sim/domain.conf",
                              std::string(kDomain) + "fail nmblookup-table " + how + "\n");
         },
         [] {
             char wg[64] = "";
             return WINIWorkgroup(wg, sizeof wg, "10.0.0.5");
         },
         -1, [] { return qtest::ReadFile(SZF_WIN_WORKGROUP); },
         [] { qtest::WriteFile("/sim/domain.conf", kDomain); }},
    };
    return rows;
}

}  // namespace

TEST(FailedCommand, IsNoAnswerToActOn) {
    for (const Row &row : Rows()) {
        SCOPED_TRACE(row.function);
        row.arrange();
        for (Way w : {Way::kExit1, Way::kKilled, Way::kHalf}) {
            SCOPED_TRACE(Name(w));
            qtest::ClearCalls();
            const std::string before = row.state();
            qtest::ClearCalls();
            row.fail(w);
            EXPECT_EQ(row.call(), row.failed);
            EXPECT_TRUE(row.state() == before) << row.state();
            row.clear();
        }
    }
    if (g_smbd > 0) kill(g_smbd, SIGKILL);
}

// Every place that runs a program and reads what it printed: each is in the
// table above, or named here with why its answer decides nothing
// destructive. popen is used nowhere: its status is too easily lost.
TEST(FailedCommand, EveryCallerReadingOutputHasItsRow) {
    const std::map<std::string, std::string> reasons = {
        {"lib/slib_run.cpp:RunCommand", "the runner"},
        {"lib/slib_proc.cpp:SLIBProcExecWaitOutput", "the runner's base"},
        {"lib/slib_proc.cpp:SLIBProcExecWaitIO", "the runner's base"},
        {"sdk/accounts/internal/windomain_util.h:Run", "the runner for the domain tools"},
        {"sdk/accounts/internal/windomain_util.h:RunToFile", "the runner for the domain tools"},
        {"sdk/accounts/internal/service_util.h:CaptureOutput", "the runner for the services"},
        {"lib/slib_file.cpp:SLIBGetDirSizeByDu", "a size; 0 (failure) when du fails"},
        {"sdk/storage/raid/qavo_raiddisk.cpp:QAVORaidDiskMaxNumGet",
         "the slot count; 0 (failure) when it cannot be read"},
        {"sdk/storage/raid/qavo_raiddisk.cpp:QAVORaidPartInfoGet",
         "all ones when the listing fails; its writers QAVORaidDiskInit and QAVORaidSystemInit "
         "have rows"},
        {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpLookupIP", "an address to try; nothing written"},
        {"sdk/system/qavo_netbkprun.cpp:QAVONetBkpListDir",
         "a listing, refused unless rsync ends 0"},
        {"sdk/accounts/qavo_group.cpp:QAVOConvertGpName2Gid", "a gid, none unless wbinfo ends 0"},
        {"sdk/accounts/qavo_user.cpp:Wbinfo", "ids and names, none unless wbinfo ends 0"},
        {"sdk/accounts/qavo_quota.cpp:RunQuiet", "output discarded; the status is the answer"},
        {"sdk/accounts/qavo_winjoin.cpp:Domain",
         "join steps judged by status and output; a failed join is undone (join tests)"},
        {"sdk/accounts/qavo_winjoin.cpp:WINICheckAndJoinDomain",
         "join judged by status and output; a failed join is undone (join tests)"},
        {"sdk/accounts/qavo_winjoin.cpp:QAVOWinISearchLDAP", "the status is the answer"},
        {"sdk/accounts/qavo_winjoin.cpp:QAVOWinISearchDC", "the status is the answer"},
        {"sdk/accounts/qavo_winjoin.cpp:WINIGetNTData", "a list kept only when wbinfo ends 0"},
        {"sdk/accounts/qavo_windomain.cpp:WINITestJoin", "the status is the answer"},
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinGetDomainUG",
         "a list kept only when wbinfo ends 0"},
        {"sdk/accounts/qavo_windomain.cpp:QAVOWinDelMachineAcc", "the status is the answer"},
        {"sdk/storage/qavo_usbhotplug.cpp:QAVOUSBBatchMount",
         "the camera probe's output only goes to the end of a debug file; nothing decided"},
        {"sdk/accounts/qavo_apple.cpp:QAVOAppleZoneCheck",
         "zone reset only when getzones ends 0 (apple tests: a failed query changes nothing)"},
    };
    std::set<std::string> rows;
    for (const Row &r : Rows())
        rows.insert(std::string(r.file) + ":" + r.function);

    // The runners that hand a program's output back, and the descriptor
    // runners given an output (a -1 there is /dev/null).
    const std::regex use(
        R"(\b(slib::RunCommand|qsvc::CaptureOutput|qwin::Run|qwin::RunToFile|SLIBProcExecWaitOutput)\(|\bSLIBProcExecWaitIO\([^,]+,[^,]+,(?! *-1))");
    const std::regex pipe(R"(\bpopen\()");
    std::set<std::string> found;
    const std::vector<qtest::Source> sources = qtest::ProductSources();
    ASSERT_FALSE(sources.empty());
    for (const qtest::Source &source : sources) {
        const std::string &file = source.file;
        const std::vector<std::string> &lines = source.lines;
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string &l = lines[k];
            if (qtest::IsCommentLine(l)) continue;
            // Texts (log messages) are no calls.
            const std::string bare = qtest::WithoutTexts(l);
            EXPECT_FALSE(std::regex_search(bare, pipe)) << file << ":" << k + 1;
            if (file.size() > 2 && file.compare(file.size() - 2, 2, ".h") == 0 &&
                file.rfind("lib/slib_proc.h", 0) == 0)
                continue;  // the declarations
            if (std::regex_search(bare, use)) found.insert(file + ":" + qtest::Enclosing(lines, k));
        }
    }
    for (const std::string &caller : found) {
        EXPECT_TRUE(rows.count(caller) || reasons.count(caller))
            << caller << " reads a program's output: give it a row (or say why it destroys "
            << "nothing on a failed answer)";
    }
    // No reason kept for a caller that has gone.
    for (const auto &[caller, why] : reasons)
        EXPECT_TRUE(found.count(caller)) << caller << " (" << why << ") no longer reads output";
}
