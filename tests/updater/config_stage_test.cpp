// The configuration stage of an update as one change: killed or with /etc
// full at any of its file events, it is put back whole by the next taker of
// any lock and then completes as an uninterrupted run does; writers wait for
// it and nothing they were told was done is undone; the system accounts'
// lines go in together; a step that fails fails the stage; the update's own
// folders on the volume are never those another account planted.
#include <gtest/gtest.h>

#include <ostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../accounts/samba_check.h"
#include "appliance.h"
#include "updt_analyze.h"
#include "updt_config.h"
#include "updt_patchinfo.h"

using namespace qtest;

namespace {

const char kUpd[] = "/tmp/upd";
const char kVol[] = "/tmp/vol";
const char kAllSteps[] = "apfojwm";

std::string ConfigProbe() {
    return BuildDir() + "/tests/qavo-config-probe";
}
std::string AccountProbe() {
    return BuildDir() + "/tests/qavo-account-probe";
}

// The files the stage may touch.
const char *const kFiles[] = {
    "/etc/group",
    "/etc/passwd",
    "/etc/shadow",
    "/usr/qavo/etc/private/smbpasswd",
    "/usr/qavo/etc/smb.conf",
    "/etc/mail",
    "/usr/qavo/etc/.htpasswd",
    "/usr/qavo/etc/afpd.conf",
    "/etc/curUID.conf",
    "/etc/group_desc",
    "/usr/qavo/etc/rc.atalk",
    "/usr/qavo/etc/papd.conf",
    "/etc/profile",
    "/usr/qavo/etc/rc.d/S78JumboFrame.sh",
    "/usr/qavo/etc/manutil.conf",
    "/etc/rc",
    "/etc/fstab",
    "/usr/qavo/etc/php.ini",
    "/etc/crontab",
    "/etc/qavoinfo.conf",
};

std::string Shell(const std::string &cmd) {
    std::string out;
    Exec({"/bin/sh", "-c", cmd + " 2>&1"}, &out);
    return out;
}

// Standard output alone.
std::string Listing(const std::string &cmd) {
    std::string out;
    Sh("(" + cmd + ") 2>/dev/null", &out);
    return out;
}

// The text with the stamps of a change's time made alike: the SMB password
// file's "LCT-<hex seconds>" and the shadow file's day of the last change
// when it is today (or yesterday, for a run that went past midnight).
std::string WithoutStamps(const std::string &path, std::string text) {
    if (path == "/usr/qavo/etc/private/smbpasswd") {
        for (size_t at = text.find("LCT-"); at != std::string::npos; at = text.find("LCT-", at + 4))
            text.replace(at + 4, text.find(':', at) - at - 4, "*");
    }
    if (path == "/etc/shadow") {
        const long today = static_cast<long>(time(nullptr) / 86400);
        std::string out;
        for (std::string line : Lines(text)) {
            const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
            const size_t c = b == std::string::npos ? b : line.find(':', b + 1);
            if (c != std::string::npos) {
                const std::string day = line.substr(b + 1, c - b - 1);
                if (day == std::to_string(today) || day == std::to_string(today - 1))
                    line.replace(b + 1, c - b - 1, "today");
            }
            out += line + "\n";
        }
        text = out;
    }
    return text;
}

// Each file as it stands: kind, mode, owner and content.
std::string Snapshot() {
    std::string out;
    for (const char *f : kFiles) {
        struct stat st;
        out += f;
        if (lstat(f, &st) != 0) {
            out += " absent\n";
            continue;
        }
        out += " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
               std::to_string(st.st_gid);
        if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            out += " -> " +
                   std::string(target, std::max<ssize_t>(0, readlink(f, target, sizeof target)));
        } else {
            out += "\n" + WithoutStamps(f, ReadFile(f));
        }
        out += "\n";
    }
    return out;
}

// The configuration copied to the volume: names, kinds, modes, owners and
// contents.
std::string VolumeSnapshot() {
    return Shell(std::string("cd ") + kVol +
                 " && find s@vedconfig -printf '%p %y %m %U %G %l\\n' | sort && find s@vedconfig "
                 "-type f -exec md5sum {} + | sort");
}

// What an interrupted change may leave: journals, saved versions, copies.
std::string Leftovers() {
    return Listing(
        "ls -A /etc/commits; ls -d /etc/*.tmp* /usr/qavo/etc/*.tmp* "
        "/usr/qavo/etc/private/*.tmp* /usr/qavo/etc/rc.d/*.tmp*");
}

// grpck's complaints, less those about the gid index line.
std::string Grpck() {
    std::string kept;
    for (const std::string &line : Lines(Shell("/usr/sbin/grpck -r /etc/group")))
        if (line.find("GID__INDEX") == std::string::npos && line != "invalid group file entry" &&
            line != "grpck: no changes")
            kept += line + "\n";
    return kept;
}

struct Seed {
    std::string group, passwd, shadow;
};
const Seed &SeedFiles() {
    static const Seed seed{ReadFile("/etc/group"), ReadFile("/etc/passwd"),
                           ReadFile("/etc/shadow")};
    return seed;
}

// An installed system that needs every step: local users ftp and anonymous
// and a local group ftp that clash with the system's, a share naming them,
// old files to remove, two crontab jobs, MTU 9000, and /writeable to copy.
// fail: the crontab cannot be rewritten, so the stage fails at its end.
void Scenario(bool fail = false) {
    const Seed &seed = SeedFiles();
    Sh("rm -rf /tmp/upd /tmp/vol /etc/commits /writeable /etc/*.tmp* /usr/qavo/etc/*.tmp* "
       "/usr/qavo/etc/private/*.tmp* /usr/qavo/etc/rc.d/*.tmp* /etc/mail /etc/rc /etc/fstab");
    mkdir(kUpd, 0755);
    mkdir(kVol, 0755);
    std::string group = seed.group;
    group.replace(group.find("users:x:100:nobody,nobody"), 25, "users:x:100:nobody,ftp,nobody");
    WriteFile("/etc/group", "ftp:x:1025:admin\n" + group);
    WriteFile("/etc/passwd", seed.passwd +
                                 "ftp:x:1026:100:Mirror keeper:/nonexist:/bin/sh\n"
                                 "anonymous:x:1027:100::/nonexist:/bin/sh\n");
    WriteFile("/etc/shadow",
              seed.shadow + "ftp:$1$saltsalt$0123456789abcdefghijkl:14000:0:99999:7:::\n" +
                  "anonymous:$1$saltsalt$lkjihgfedcba9876543210:14000:0:99999:7:::\n",
              0600);
    mkdir("/usr/qavo/etc/private", 0700);
    WriteFile("/usr/qavo/etc/private/smbpasswd",
              "ftp:1026:0123456789ABCDEF0123456789ABCDEF:FEDCBA9876543210FEDCBA9876543210:"
              "[U          ]:LCT-4A000000:\n"
              "anonymous:1027:00112233445566778899AABBCCDDEEFF:FFEEDDCCBBAA99887766554433221100:"
              "[U          ]:LCT-4A000000:\n",
              0600);
    WriteFile("/usr/qavo/etc/smb.conf",
              "[global]\n\tworkgroup=WORKGROUP\n\tsecurity=user\n"
              "[data]\n\tpath=/volume1/data\n"
              "\tvalid users=ftp,anonymous,@ftp\n\twrite list=ftp\n");
    WriteFile("/usr/qavo/etc/rc.atalk", "#!/bin/sh\n", 0755);
    WriteFile("/usr/qavo/etc/papd.conf", "lp:pr=|/usr/bin/lpr:\n");
    WriteFile("/etc/profile", "PATH=/bin:/sbin\n");
    mkdir("/usr/qavo/etc/rc.d", 0755);
    WriteFile("/usr/qavo/etc/rc.d/S78JumboFrame.sh", "#!/bin/sh\n", 0755);
    WriteFile("/usr/qavo/etc/manutil.conf", "a=1\n");
    WriteFile("/usr/qavo/etc/php.ini", "register_globals=on\n");
    WriteFile("/etc/crontab",
              "0\t3\t*\t*\t*\troot\t/usr/bin/vacuumdb -a -z\n"
              "0\t0\t*\t*\t*\troot\t/bin/rm -f /var/log/*.html\n"
              "0\t1\t*\t*\t*\troot\t/usr/sbin/ntpdate pool\n",
              0600);
    if (fail) Sh("mkdir -p /etc/crontab.tmp/held");
    WriteFile("/etc/qavoinfo.conf", "MTUValue=\"9000\"\nx=\"y\"\n");
    Sh("mkdir -p /writeable/configs/sub /writeable/logs && chmod 0750 /writeable/configs/sub");
    WriteFile("/writeable/configs/rc", "#!/bin/sh\necho old\n", 0755);
    WriteFile("/writeable/configs/fstab", "/dev/md0 / ext3\n");
    WriteFile("/writeable/configs/sub/x", "x\n", 0600);
    WriteFile("/writeable/logs/messages", "booted\n");
    symlink("/writeable/configs/rc", "/etc/rc");
    symlink("/writeable/configs/fstab", "/etc/fstab");
}

int RunProbe() {
    return Exec({ConfigProbe(), "run", kUpd, kVol, kAllSteps});
}

// The stage run under strace with one fault at the k-th call of the given
// system calls (inject's action: "signal=KILL" or "error=ENOSPC").
int RunProbeWithFault(const std::string &calls, const std::string &action, int k, bool onward) {
    // The sanitizers' leak check cannot run under a tracer.
    return Exec(
        {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-qq", "-o",
         "/dev/null", "-e", "trace=" + calls, "-e",
         "inject=" + calls + ":" + action + ":when=" + std::to_string(k) + (onward ? "+" : ""),
         ConfigProbe(), "run", kUpd, kVol, kAllSteps});
}

// How many calls of the kind an uninterrupted stage makes.
int CountEvents(const std::string &calls) {
    Exec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-qq", "-o",
          "/tmp/events", "-e", "trace=" + calls, ConfigProbe(), "run", kUpd, kVol, kAllSteps});
    return static_cast<int>(Lines(ReadFile("/tmp/events")).size());
}

// At most n event numbers of 1 .. count, spread evenly, first and last
// included.
std::vector<int> Sample(int count, int n) {
    std::vector<int> out;
    for (int i = 0; i < n && i < count; ++i) {
        const int k = count <= n ? i + 1 : 1 + static_cast<int>(1LL * i * (count - 1) / (n - 1));
        if (out.empty() || out.back() != k) out.push_back(k);
    }
    return out;
}

struct EventKind {
    const char *name;
    const char *calls;
};

// The case's name says the kind (not the object's bytes, which change from
// build to build).
void PrintTo(const EventKind &k, std::ostream *os) {
    *os << k.calls;
}

class StageSweep : public ::testing::TestWithParam<EventKind> {};

}  // namespace

// An uninterrupted stage, then the same stage killed at sampled events of
// one kind (and with /etc full from sampled writes on). After every lock was
// taken once, the files are the original ones or the migrated ones, whole,
// with nothing left over; the next run then ends as the uninterrupted one,
// file by file, and the accounts pass the platform's own checks.
TEST_P(StageSweep, KilledOrFullAtEventsEndsAsAnUninterruptedRun) {
    const EventKind kind = GetParam();
    Scenario();
    const std::string original = Snapshot();
    ASSERT_EQ(RunProbe(), 0);
    const std::string migrated = Snapshot(), volume = VolumeSnapshot();
    ASSERT_NE(migrated, original);
    EXPECT_EQ(Leftovers(), "");
    EXPECT_EQ(Shell("/usr/sbin/pwck -r -q /etc/passwd /etc/shadow"), "");
    EXPECT_EQ(Grpck(), "");
    EXPECT_EQ(Testparm("/usr/qavo/etc/smb.conf"), 0);
    EXPECT_NE(ReadFile("/usr/qavo/etc/smb.conf").find("valid users=ftp1,anonymous1,@ftp1"),
              std::string::npos);

    Scenario();
    const int count = CountEvents(kind.calls);
    ASSERT_GT(count, 0);
    int kills = 0;
    for (const int k : Sample(count, 40)) {
        SCOPED_TRACE(std::string("killed at ") + kind.name + " " + std::to_string(k) + " of " +
                     std::to_string(count));
        Scenario();
        const int status = RunProbeWithFault(kind.calls, "signal=KILL", k, false);
        ASSERT_TRUE(status == 0 || status == 128 + 9) << status;
        kills += status != 0;
        ASSERT_EQ(Exec({ConfigProbe(), "lock"}), 0);
        const std::string now = Snapshot();
        EXPECT_TRUE(now == original || now == migrated) << now;
        EXPECT_EQ(Listing("ls -A /etc/commits; ls -d /etc/*.prev.tmp"), "");
        ASSERT_EQ(RunProbe(), 0);
        EXPECT_EQ(Snapshot(), migrated);
        EXPECT_EQ(VolumeSnapshot(), volume);
        EXPECT_EQ(Leftovers(), "");
    }
    EXPECT_GT(kills, 0);
    if (std::string(kind.name) != "write") return;
    for (const int k : Sample(count, 24)) {
        SCOPED_TRACE("/etc full from write " + std::to_string(k) + " of " + std::to_string(count));
        Scenario();
        const int status = RunProbeWithFault(kind.calls, "error=ENOSPC", k, true);
        ASSERT_TRUE(status == 0 || status == 17) << status;
        EXPECT_EQ(Snapshot(), status == 0 ? migrated : original);
        EXPECT_EQ(Leftovers(), "");
        ASSERT_EQ(RunProbe(), 0);
        EXPECT_EQ(Snapshot(), migrated);
        EXPECT_EQ(VolumeSnapshot(), volume);
    }
}

// A stage that fails at its last step, killed at sampled events of one kind
// (its put-back included): after every lock was taken once the files are
// the original ones, whole, and so after the next run, which fails again.
TEST_P(StageSweep, AFailingStageKilledAtEventsIsPutBackWhole) {
    const EventKind kind = GetParam();
    Scenario(true);
    const std::string original = Snapshot();
    ASSERT_EQ(RunProbe(), 17);
    EXPECT_EQ(Snapshot(), original);
    EXPECT_EQ(Listing("ls -A /etc/commits; ls -d /etc/*.tmp.* /usr/qavo/etc/*.tmp*"), "");

    Scenario(true);
    const int count = CountEvents(kind.calls);
    int kills = 0;
    for (const int k : Sample(count, 30)) {
        SCOPED_TRACE(std::string("killed at ") + kind.name + " " + std::to_string(k) + " of " +
                     std::to_string(count));
        Scenario(true);
        const int status = RunProbeWithFault(kind.calls, "signal=KILL", k, false);
        ASSERT_TRUE(status == 17 || status == 128 + 9) << status;
        kills += status != 17;
        ASSERT_EQ(Exec({ConfigProbe(), "lock"}), 0);
        EXPECT_EQ(Snapshot(), original);
        ASSERT_EQ(RunProbe(), 17);
        EXPECT_EQ(Snapshot(), original);
    }
    EXPECT_GT(kills, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, StageSweep,
    ::testing::Values(EventKind{"rename", "rename,renameat,renameat2"},
                      EventKind{"unlink", "unlink,unlinkat"}, EventKind{"link", "link,linkat"},
                      EventKind{"symlink", "symlink,symlinkat"},
                      EventKind{"mkdir", "mkdir,mkdirat"}, EventKind{"open", "open,openat"},
                      EventKind{"fsync", "fsync,fdatasync"}, EventKind{"write", "write,pwrite64"}),
    [](const ::testing::TestParamInfo<EventKind> &info) { return std::string(info.param.name); });

namespace {

// The account fix with no free name for the local user ftp: the stage fails
// at that step, after the group was renamed and the MTU step is to come.
void NoFreeNameForFtp() {
    Scenario();
    std::string passwd = ReadFile("/etc/passwd");
    for (int i = 1; i <= 127; ++i)
        passwd += "ftp" + std::to_string(i) + ":x:" + std::to_string(1100 + i) +
                  ":100::/nonexist:/bin/sh\n";
    WriteFile("/etc/passwd", passwd);
}

struct Flags {
    Flags(const char *steps) {
        snprintf(szUpdateDir, sizeof szUpdateDir, "%s", kUpd);
        snprintf(szVolume, sizeof szVolume, "%s", kVol);
        const std::string s = steps;
        blRemoveRcAtalk = s.find('a') != std::string::npos;
        blRemovePapdConf = s.find('p') != std::string::npos;
        blFixFtpAccounts = s.find('f') != std::string::npos;
        blRemoveProfile = s.find('o') != std::string::npos;
        blRemoveJumboFrame = s.find('j') != std::string::npos;
        blMigrateWriteable = s.find('w') != std::string::npos;
        blFixMTUValue = s.find('m') != std::string::npos;
    }
    ~Flags() {
        blRemoveRcAtalk = blRemovePapdConf = blFixFtpAccounts = blRemoveProfile = 0;
        blRemoveJumboFrame = blMigrateWriteable = blFixMTUValue = 0;
    }
};

}  // namespace

// Writers of the files the stage changes, run while it holds them: each is
// refused busy (and says so) instead of writing into a migration that is then
// put back; once the stage is over the same change goes in and stays.
TEST(ConfigStage, WritersDuringTheStageAreRefusedAndNothingTheyDidIsUndone) {
    const std::vector<std::vector<std::string>> writers = {
        {"user", "-", "dave", "secret"},
        {"group", "ftp", "crew"},
        {"php", "1"},
    };
    ScopedFastTime fast;
    Scenario(true);
    KeepFile defaults("/etc.defaults/qavoinfo.conf");
    WriteFile("/etc.defaults/qavoinfo.conf", "maxaccounts=\"500\"\n");
    const std::string original = Snapshot();
    {
        Flags f(kAllSteps);
        ASSERT_EQ(UPDTUpdateConfig(), -1);
        for (const auto &w : writers) {
            std::vector<std::string> argv = {AccountProbe()};
            argv.insert(argv.end(), w.begin(), w.end());
            SCOPED_TRACE(w[0]);
            EXPECT_EQ(Exec(argv), 1);
        }
        EXPECT_EQ(UPDTRestoreConfig(), 0);
    }
    EXPECT_EQ(Snapshot(), original);
    Sh("rm -rf /etc/crontab.tmp");
    for (const auto &w : writers) {
        std::vector<std::string> argv = {AccountProbe()};
        argv.insert(argv.end(), w.begin(), w.end());
        EXPECT_EQ(Exec(argv), 0) << w[0];
    }
    EXPECT_NE(ReadFile("/etc/passwd").find("\ndave:"), std::string::npos);
    EXPECT_NE(ReadFile("/etc/group").find("crew:x:1025:"), std::string::npos);
}

// The system accounts' lines: whichever is missing is added, a person's hash
// never stays on a system account, and a complete set is left as it is.
TEST(ConfigStage, SystemAccountLinesAreCompletedTogether) {
    const std::string ftpPasswd = "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n";
    const std::string anonPasswd = "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n";
    const std::string ftpShadow = "ftp:*:10933:0:99999:7:::\n";
    const std::string anonShadow = "anonymous:*:10933:0:99999:7:::\n";
    const std::string ftpGroup = "ftp:x:21:nobody,ftp,nobody\n";
    const std::string hash = "ftp:$1$saltsalt$0123456789abcdefghijkl:14000:0:99999:7:::\n";
    struct Case {
        const char *what;
        std::string passwd, shadow, group;              // before, at the top of the seed's
        std::string wantPasswd, wantShadow, wantGroup;  // after
    };
    const Case cases[] = {
        {"a kill left the anonymous user without its shadow line", ftpPasswd + anonPasswd,
         ftpShadow, ftpGroup, ftpPasswd + anonPasswd, anonShadow + ftpShadow, ftpGroup},
        {"a person's hash under the name ftp, which passwd lacks", anonPasswd, anonShadow + hash,
         ftpGroup, ftpPasswd + anonPasswd, ftpShadow + anonShadow, ftpGroup},
        {"nothing there yet", "", "", "", ftpPasswd + anonPasswd, ftpShadow + anonShadow, ftpGroup},
        {"all there", ftpPasswd + anonPasswd, ftpShadow + anonShadow, ftpGroup,
         ftpPasswd + anonPasswd, ftpShadow + anonShadow, ftpGroup},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scenario();
        const Seed &seed = SeedFiles();
        WriteFile("/etc/passwd", c.passwd + seed.passwd);
        WriteFile("/etc/shadow", c.shadow + seed.shadow, 0600);
        WriteFile("/etc/group", c.group + seed.group);
        Flags f("f");
        EXPECT_EQ(UPDTUpdateConfig(), 0);
        EXPECT_EQ(ReadFile("/etc/passwd"), c.wantPasswd + seed.passwd);
        EXPECT_EQ(ReadFile("/etc/shadow"), c.wantShadow + seed.shadow);
        EXPECT_EQ(ReadFile("/etc/group"), c.wantGroup + seed.group);
        struct stat st;
        ASSERT_EQ(stat("/etc/shadow", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(Shell("/usr/sbin/pwck -r -q /etc/passwd /etc/shadow"), "");
        EXPECT_EQ(Leftovers(), "");
    }
}

// A step at the end of the migration that cannot be done (the crontab or the
// settings file cannot be rewritten, as with /etc full) fails the stage, and
// everything goes back; it is never a completed migration with the old jobs
// or the old MTU value.
TEST(ConfigStage, AFailedLateStepFailsTheStageAndIsPutBack) {
    const std::pair<const char *, const char *> cases[] = {
        {"the crontab step", "/etc/crontab.tmp"},
        {"the MTU step", "/etc/qavoinfo.conf.tmp"},
    };
    for (auto [what, blocked] : cases) {
        SCOPED_TRACE(what);
        Scenario();
        Sh(std::string("mkdir -p ") + blocked + "/held");
        const std::string original = Snapshot();
        Flags f(kAllSteps);
        EXPECT_EQ(UPDTUpdateConfig(), -1);
        EXPECT_EQ(UPDTRestoreConfig(), 0);
        EXPECT_EQ(Snapshot(), original);
        Sh(std::string("rm -rf ") + blocked);
        EXPECT_EQ(Leftovers(), "");
    }
}

// Folders another account (uid 1000) made beforehand where the stage keeps
// its saved files and its copy of /writeable, links and files it holds open
// among them: none of them receives root's configuration, what stands at
// a name is set aside, and the put-back never reads what was put there.
TEST(ConfigStage, PlantedFoldersAreSetAsideAndNeverReadBack) {
    NoFreeNameForFtp();
    Sh("mkdir -p /tmp/planted /tmp/upd/b@ckup && chmod 0700 /tmp/upd/b@ckup && "
       "echo mine > /tmp/planted/0 && ln -s /tmp/planted /tmp/upd/b@ckup/config && "
       "mkdir -p /tmp/vol/s@vedconfig && echo mine > /tmp/vol/s@vedconfig/fstab && "
       "ln -s /etc/shadow /tmp/vol/s@vedconfig/rc && chmod 0777 /tmp/vol/s@vedconfig && "
       "chown -R 1000:100 /tmp/planted /tmp/vol/s@vedconfig && "
       "chown -h 1000:100 /tmp/upd/b@ckup/config /tmp/vol/s@vedconfig/rc");
    const int held = open("/tmp/vol/s@vedconfig/fstab", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string original = Snapshot();
    {
        Flags f(kAllSteps);
        ASSERT_EQ(UPDTUpdateConfig(), -1);
        // What lands in the backup folder now is not what goes back.
        Sh("for f in /tmp/upd/b@ckup/config/*; do echo 'root::0:0::/:/bin/sh' > \"$f\"; done");
        EXPECT_EQ(UPDTRestoreConfig(), 0);
    }
    EXPECT_EQ(Snapshot(), original);
    EXPECT_EQ(ReadFile("/tmp/planted/0"), "mine\n");
    EXPECT_EQ(Shell("ls -A /tmp/planted"), "0\n");
    char buf[16] = {};
    EXPECT_EQ(pread(held, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "mine\n");
    close(held);
    // The update's own folders, fresh and root's; the planted ones beside.
    for (const char *own : {"/tmp/upd/b@ckup/config", "/tmp/vol/s@vedconfig"}) {
        struct stat st;
        ASSERT_EQ(lstat(own, &st), 0) << own;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << own;
        EXPECT_EQ(st.st_uid, 0u) << own;
        EXPECT_EQ(st.st_mode & 022, 0u) << own;
    }
    EXPECT_EQ(ReadFile("/tmp/vol/s@vedconfig/rc"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(Shell("ls -d /tmp/upd/b@ckup/config.aside.* /tmp/vol/s@vedconfig.aside.* | wc -l"),
              "2\n");
    EXPECT_TRUE(SyslogHas("is not a folder of the update's own"));
}

// The update's backup folder as found: one another account owns holds
// nothing of root's, and the stage refuses before it changes anything; one
// of root's that a wide umask left open is closed, and what was planted in
// it is set aside.
TEST(ConfigStage, TheBackupFolderAsFound) {
    struct Case {
        const char *what, *prepare;
        int result;
    };
    const Case cases[] = {
        {"another account's",
         "mkdir -p /tmp/upd/b@ckup/config && chown -R 1000:100 /tmp/upd/b@ckup", -1},
        {"root's, open to all, with a folder planted in it",
         "mkdir -p /tmp/upd/b@ckup/config && chmod 0777 /tmp/upd/b@ckup && "
         "chown 1000:100 /tmp/upd/b@ckup/config",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scenario();
        ASSERT_EQ(Sh(c.prepare), 0);
        const std::string original = Snapshot();
        Flags f(kAllSteps);
        EXPECT_EQ(UPDTUpdateConfig(), c.result);
        EXPECT_EQ(UPDTRestoreConfig(), 0);
        if (c.result != 0) {
            EXPECT_EQ(Snapshot(), original);
            EXPECT_EQ(Listing("ls -A /tmp/upd/b@ckup/config"), "");
        } else {
            struct stat st;
            ASSERT_EQ(stat("/tmp/upd/b@ckup", &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            ASSERT_EQ(lstat("/tmp/upd/b@ckup/config", &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(Listing("ls -d /tmp/upd/b@ckup/config.aside.*").empty(), false);
        }
        EXPECT_EQ(Leftovers(), "");
    }
}

// The copy of /writeable on the volume is what "cp -a" of the same entries
// gives: names, kinds (a FIFO made anew, never opened), modes, owners, times
// and link targets, contents too;
// run again over its own earlier copy, it gives the same.
TEST(ConfigStage, TheCopyOfWriteableIsWhatCpGives) {
    Scenario();
    ASSERT_EQ(
        Sh("mkdir -p /writeable/configs/sub/deeper && echo d > /writeable/configs/sub/deeper/d && "
           "ln -s ../rc /writeable/configs/sub/rc.link && mkfifo -m 0620 "
           "/writeable/configs/sub/pipe && echo h > /writeable/configs/sub/.hidden "
           "&& "
           "echo u > /writeable/logs/user.log && chown 1000:100 /writeable/logs/user.log && "
           "chmod 0640 /writeable/logs/user.log && chmod 0711 /writeable/configs/sub/deeper && "
           "touch -h -d '2001-02-03 04:05:06' /writeable/configs/sub/rc.link "
           "/writeable/configs/sub/deeper/d /writeable/configs/sub/deeper "
           "/writeable/configs/sub /writeable/configs/rc && "
           "mkdir /tmp/ref && cp -a /writeable/configs/* /writeable/logs/* /tmp/ref"),
        0);
    const auto listing = [](const std::string &dir) {
        return Listing("cd " + dir +
                       " && find . -mindepth 1 -printf '%P %y %m %U %G %T@ %l\\n' | sort && "
                       "find . -type f -exec md5sum {} + | sort");
    };
    const std::string want = listing("/tmp/ref");
    ASSERT_NE(want, "");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Flags f("w");
        ASSERT_EQ(UPDTUpdateConfig(), 0);
        EXPECT_EQ(listing("/tmp/vol/s@vedconfig"), want);
        struct stat st;
        ASSERT_EQ(stat("/tmp/vol/s@vedconfig", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        Sh("ln -sf /writeable/configs/rc /etc/rc && ln -sf /writeable/configs/fstab /etc/fstab");
    }
}
