// Recovery from a backup server: a real rsync daemon holds the backed-up
// folders and a configuration backup; the mails go to a real SMTP server on
// the same address.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "appliance.h"
#include "cfgbackup.h"
#include "eventlog_read.h"
#include "mail_support.h"
#include "netbkp_server.h"
#include "qavo_group.h"
#include "qavo_mail.h"
#include "qavo_netbkpmail.h"
#include "qavo_netbkprun.h"
#include "qavo_share.h"
#include "qavo_sharemgmt.h"
#include "sdk_userset.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"

namespace {

using bkptest::BackupServer;
using mailtest::MailNet;
using qtest::FileExists;
using qtest::ReadFile;
using qtest::WriteFile;

// Event log that NetbkpEvents and mailtest::SystemEvents read back, so tests can check which event
// ids the recovery and backup calls wrote and with which arguments.
const char *const kNetbkpLog = "/var/log/qavonetbkp.log";
const char *const kMails =
    "[NetRecoverFinished]\nSubject: %SRC_FOLDER% recovered from %SRC_SERVER%\nDone.\n"
    "[NetRecoverError]\nSubject: Recovery of %SRC_FOLDER% from %SRC_SERVER% failed\nSee the log.\n";

// A small appliance's own accounts and no shares.
void FreshAppliance() {
    // Made before smbpasswd is written into it; when the folder already exists mkdir fails and its
    // result is ignored.
    mkdir("/usr/qavo/etc/private", 0700);
    // Only root, admin and nobody exist, so an "alice" line found later can only have come from
    // the restored configuration.
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
              "nobody:x:99:99:nobody:/nonexist:/bin/sh\n");
    WriteFile("/etc/shadow",
              "root:$1$Ab$Y4VrSqX5m3ZmA1kpLk6b60:14000:0:99999:7:::\n"
              "admin:$1$Ab$Y4VrSqX5m3ZmA1kpLk6b60:14000:0:99999:7:::\n",
              0600);
    WriteFile("/usr/qavo/etc/private/smbpasswd",
              "admin:1024:01FC5A6BE7BC6929AAD3B435B51404EE:0CB6948805F797BF2A82807973B89537:"
              "[U          ]:LCT-4A5B6C7D:\n",
              0600);
    // No "team" group here; the later search for "\nteam:" needs a line that is not the first, and
    // root is always first.
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:nobody,nobody\nadministrators:x:101:nobody,admin,nobody\n"
              "nobody:x:99:\n");
    // Removed so nothing written by an earlier run survives into the fresh appliance.
    qtest::RemoveFile("/etc/group_desc");
    qtest::RemoveFile("/etc/curUID.conf");
    // A global section only, so every share section found after a recovery was restored or created
    // by it.
    WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tsecurity=user\n\tworkgroup=WG\n");
    WriteFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
    // Any earlier volume is unmounted first ("2>/dev/null;" lets this go on when none is mounted),
    // so each test starts on an empty 16 MiB volume; the hole test relies on that size.
    ASSERT_EQ(qtest::Sh("umount /volume1 2>/dev/null; mkdir -p /volume1 && "
                        "mount -t tmpfs -o size=16m tmpfs /volume1"),
              0);
}

// Returns "" when the lookup fails, so a test comparing against "" asserts that no share of that
// name exists.
std::string SharePath(const char *name) {
    char path[512] = "";
    if (QAVOSharePathGet(name, path, sizeof path) < 0) return "";
    return path;
}

// Fills every string field, leaving the read-only, deny and comment lists empty, and returns
// QAVOShareSet's result, which the tests expect to be 1 on success.
int AddShare(const char *name, const char *path, const char *rw = "") {
    QAVOSHARE s{};
    s.szName = const_cast<char *>(name);
    s.szPath = const_cast<char *>(path);
    s.szRW = const_cast<char *>(rw);
    s.szRO = const_cast<char *>("");
    s.szDeny = const_cast<char *>("");
    s.szComment = const_cast<char *>("");
    s.fType = QAVOSHARE_ACCESS_RW;
    s.fBrowseable = 1;
    return QAVOShareSet(1, nullptr, &s);
}

// Reads one key of the recovery progress file; the buffer starts empty, so the tests compare the
// result against "0", "1" or a stage name.
std::string Progress(const char *key) {
    char v[256] = "";
    SLIBFileGetKeyValue(SZF_NETBKP_RECOVER_CHK, key, v, sizeof v, 0);
    return v;
}

std::vector<uint32_t> NetbkpEvents() {
    return qtest::LogEventIds(kNetbkpLog);
}

bool Has(const std::vector<uint32_t> &ids, uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Bytes of every value, so that a copy that changes one shows.
std::string Binary() {
    std::string b;
    for (int i = 0; i < 70000; ++i)
        b.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    return b;
}

// The files under dir (any depth) whose name begins with prefix.
void FindNamed(const std::string &dir, const std::string &prefix, std::vector<std::string> &out) {
    // A folder that cannot be opened adds nothing, so a missing /volume1 subtree yields no
    // matches.
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        // rfind(prefix, 0) == 0 is a starts-with test; a matching folder is both listed and
        // searched below.
        if (name.rfind(prefix, 0) == 0) out.push_back(path);
        struct stat st;
        // lstat does not follow links, so a linked folder is never descended and a link loop
        // cannot recurse forever.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) FindNamed(path, prefix, out);
    }
    closedir(d);
}

// Processes whose command line holds text, with their parent: (pid, ppid).
std::vector<std::pair<pid_t, pid_t>> ProcessesWith(const std::string &text) {
    std::vector<std::pair<pid_t, pid_t>> found;
    DIR *d = opendir("/proc");
    if (!d) return found;
    while (dirent *e = readdir(d)) {
        // Non-numeric entries such as "self" give 0 from atoi and are skipped with this process
        // itself.
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        std::string cmd = FileExists(dir + "/cmdline") ? ReadFile(dir + "/cmdline") : "";
        // Arguments in cmdline are separated by NULs; turning them into spaces lets text spanning
        // two arguments match.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(text) == std::string::npos) continue;
        const std::string stat = FileExists(dir + "/stat") ? ReadFile(dir + "/stat") : "";
        // The command name in /proc stat may hold spaces or parentheses, so the last ')' is used:
        // in "123 (rsync) S 45 ..." the state is at close+2 ('S') and the parent pid starts at
        // close+4 ("45").
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        // Zombies are skipped: they write nothing and cannot be killed again.
        if (stat[close + 2] == 'Z') continue;
        found.emplace_back(pid, static_cast<pid_t>(atoi(stat.c_str() + close + 4)));
    }
    closedir(d);
    return found;
}

class NetBkpRecover : public ::testing::Test {
  protected:
    void SetUp() override {
        // The length passed, 4, is that of "qnas".
        ASSERT_EQ(sethostname("qnas", 4), 0);
        FreshAppliance();
        WriteFile("/etc.defaults/qavoinfo.conf",
                  "maxaccounts=\"50\"\nmaxgroups=\"50\"\nmaxshares=\"16\"\n");
        ASSERT_EQ(qtest::Sh("mkdir -p /usr/qavo/qavoman/texts/enu"), 0);
        // The recovery and backup mails take their subjects from these templates, which is what
        // Subjects compares against.
        WriteFile("/usr/qavo/qavoman/texts/enu/mails", kMails);
        // The SMTP server is the address of the backup server, where MailNet receives the mails.
        QAVOMAILSETTING s{};
        s.szSmtp = const_cast<char *>("192.0.2.2");
        s.szMail1 = const_cast<char *>("one@example.com");
        s.szMail2 = const_cast<char *>("");
        ASSERT_EQ(QAVOMailSet(QAVO_MAIL_TYPE, &s), 1);
        // The daemons of the backup server start before this process
        // becomes the reaper of orphans: they are not delivery children.
        server = std::make_unique<BackupServer>();
        net.StartServer();
        mailtest::AdoptOrphans();
    }
    // The subjects of the first n mails (the AFP restart leaves daemons
    // behind, so the mails are waited for rather than the delivery children).
    static std::vector<std::string> Subjects(size_t n) {
        EXPECT_TRUE(MailNet::WaitMails(n, 60));
        std::vector<std::string> s;
        for (auto &m : MailNet::Mails())
            s.push_back(m.f["subject"]);
        return s;
    }
    MailNet net{"eth0"};
    std::unique_ptr<BackupServer> server;
};

TEST_F(NetBkpRecover, FreshApplianceGetsAccountsSharesAndEveryFileBack) {
    QAVOUSERSET u{1,
                  nullptr,
                  const_cast<char *>("alice"),
                  const_cast<char *>("pw"),
                  const_cast<char *>(""),
                  0,
                  const_cast<char *>("")};
    ASSERT_EQ(QAVOUserSet(1, &u, 1), 1);
    const char *team[] = {"team", "alice", nullptr};
    ASSERT_EQ(QAVOGroupSet(QAVO_GROUP_FLAG_LOCAL, 1, nullptr, team), 1);
    ASSERT_EQ(AddShare("Photo", "/volume1/Photo", "alice"), 1);
    ASSERT_EQ(AddShare("a b", "/volume1/a b"), 1);
    // Users, groups and shares are exported before the appliance is wiped; the file becomes the
    // server's configbackup.cbk.
    ASSERT_EQ(QAVOSysbkpExport("/tmp/saved.cbk",
                               QAVOSYSBKP_ID_USER | QAVOSYSBKP_ID_GROUP | QAVOSYSBKP_ID_SHARE),
              0);
    // Kept so that its share sections, from "[Photo]" on, can be searched for verbatim in the
    // restored smb.conf.
    const std::string smbconf = ReadFile(SZF_QAVO_SMB_CONF);

    const std::string bin = Binary();
    BackupServer::Put("host/configbackup.cbk", ReadFile("/tmp/saved.cbk"));
    BackupServer::Put("host/Photo/pic.raw", bin);
    BackupServer::Put("host/Photo/sub/deep.txt", "deep\n");
    BackupServer::Put("host/a b/note.txt", "note\n");
    BackupServer::Put("host/Fotos-\xc3\xa4/x.txt", "x\n");
    // A folder the test expects not to be restored.
    BackupServer::Put("host/@eaMeta/junk", "junk\n");
    // A folder whose name is shell text; the check for /x shows the name was never run as a
    // command.
    BackupServer::Put("host/$(touch x)/y", "y\n");

    // Wipes accounts, shares and the volume again, so everything checked below comes back through
    // the recovery alone.
    FreshAppliance();
    ASSERT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 1, 1), 0);

    EXPECT_NE(ReadFile("/etc/passwd").find("\nalice:"), std::string::npos);
    EXPECT_NE(ReadFile("/etc/group").find("\nteam:"), std::string::npos);
    EXPECT_NE(ReadFile(SZF_QAVO_SMB_CONF).find(smbconf.substr(smbconf.find("[Photo]"))),
              std::string::npos);
    EXPECT_EQ(SharePath("Photo"), "/volume1/Photo");
    EXPECT_EQ(SharePath("Fotos-\xc3\xa4"), "/volume1/Fotos-\xc3\xa4");  // made for the folder
    EXPECT_EQ(ReadFile("/volume1/Photo/pic.raw"), bin);
    EXPECT_EQ(ReadFile("/volume1/Photo/sub/deep.txt"), "deep\n");
    EXPECT_EQ(ReadFile("/volume1/a b/note.txt"), "note\n");
    EXPECT_EQ(ReadFile("/volume1/Fotos-\xc3\xa4/x.txt"), "x\n");
    // The folder's contents must land in the share's folder itself, not in a folder of the same
    // name inside it.
    EXPECT_FALSE(FileExists("/volume1/Photo/Photo"));
    EXPECT_FALSE(FileExists("/volume1/@eaMeta"));
    EXPECT_FALSE(FileExists("/x"));

    EXPECT_EQ(Progress("stage"), "share");
    EXPECT_EQ(Progress("done"), "1");
    EXPECT_EQ(Progress("error"), "0");
    const std::string chk = ReadFile(SZF_NETBKP_RECOVER_CHK);
    // The share list maps each share's upper-cased name to its own name, e.g. "PHOTO=Photo" and "A
    // B=a b".
    for (const char *line : {"\tPHOTO=Photo\n", "\tA B=a b\n", "\tFOTOS-\xc3\x84=Fotos-\xc3\xa4\n"})
        EXPECT_NE(chk.find(line), std::string::npos) << line << chk;
    EXPECT_NE(chk.find("[share_list]"), std::string::npos);
    // The recovery's password file and the downloaded configuration backup must both be gone once
    // it ends.
    EXPECT_FALSE(FileExists(SZF_NETBKP_RESTORE_PASS));
    EXPECT_FALSE(FileExists("/tmp/configbackup.cbk"));
    // Later tests expect this event to be absent when a recovery fails.
    EXPECT_TRUE(Has(NetbkpEvents(), 0x12900014));
    EXPECT_EQ(Subjects(1), std::vector<std::string>{"host recovered from 192.0.2.2"});
}

TEST_F(NetBkpRecover, PresentSharesStayUnlessOverwrittenThenIntoTheirOwnFolder) {
    // A share whose name differs from the server's "Photo" only in letter case.
    ASSERT_EQ(AddShare("photo", "/volume1/photo"), 1);
    WriteFile("/volume1/photo/old.txt", "old\n");
    BackupServer::Put("host/Photo/new.txt", "new\n");
    BackupServer::Put("host/Docs/d.txt", "d\n");

    // With the sixth argument 0 the recovery still returns 0, leaves the present share "photo"
    // alone and creates no "Photo"; only the new folder Docs is restored.
    ASSERT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "admin", "adm pw", "host", 0, 0, 0), 0);
    EXPECT_FALSE(FileExists("/volume1/photo/new.txt"));
    EXPECT_FALSE(FileExists("/volume1/Photo"));
    EXPECT_EQ(ReadFile("/volume1/Docs/d.txt"), "d\n");
    EXPECT_EQ(ReadFile(SZF_NETBKP_RECOVER_CHK).find("PHOTO"), std::string::npos);

    // Run again with the sixth argument 1: the server's files go into the present folder, files
    // only present locally stay, and no second share named Photo appears.
    ASSERT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "admin", "adm pw", "host", 1, 0, 0), 0);
    EXPECT_EQ(ReadFile("/volume1/photo/new.txt"), "new\n");
    EXPECT_EQ(ReadFile("/volume1/photo/old.txt"), "old\n");
    EXPECT_FALSE(FileExists("/volume1/Photo"));
    EXPECT_FALSE(FileExists("/volume1/photo/Photo"));
    EXPECT_EQ(SharePath("Photo"), "");  // no second share
}

TEST_F(NetBkpRecover, WithoutOverwriteNoFolderInUseBecomesANewShare) {
    // "Documents" lives in /volume1/Docs; "Gone" names /volume1/Lost, whose
    // folder is missing; /volume1/Stray is a folder of no share.
    ASSERT_EQ(AddShare("Documents", "/volume1/Docs"), 1);
    WriteFile("/volume1/Docs/report.txt", "today's edit\n");
    ASSERT_EQ(AddShare("Gone", "/volume1/Lost"), 1);
    // "Gone" keeps its share while its folder no longer exists; Stray holds a local file that must
    // survive.
    ASSERT_EQ(qtest::Sh("rmdir /volume1/Lost && mkdir /volume1/Stray && "
                        "echo mine > /volume1/Stray/own.txt"),
              0);
    // After the recovery this text must still begin smb.conf: sections are appended for new shares
    // and the existing ones are left as they were.
    const std::string smb = ReadFile(SZF_QAVO_SMB_CONF);
    BackupServer::Put("host/Docs/report.txt", "last month's\n");
    BackupServer::Put("host/Lost/l.txt", "l\n");
    BackupServer::Put("host/Stray/own.txt", "theirs\n");
    BackupServer::Put("host/New/n.txt", "n\n");

    // The call returns -1 because folders were skipped, yet the remaining folders are still
    // restored.
    EXPECT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 0, 0, 0),
              -1);
    EXPECT_EQ(ReadFile("/volume1/Docs/report.txt"), "today's edit\n");
    EXPECT_EQ(ReadFile("/volume1/Stray/own.txt"), "mine\n");
    // The missing folder of the share "Gone" is not recreated.
    EXPECT_FALSE(FileExists("/volume1/Lost"));
    for (const char *name : {"Docs", "Lost", "Stray"})
        EXPECT_EQ(SharePath(name), "") << name;
    // The others go on.
    EXPECT_EQ(ReadFile("/volume1/New/n.txt"), "n\n");
    EXPECT_EQ(SharePath("New"), "/volume1/New");
    EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF).substr(0, smb.size()), smb);
    // Each folder skipped is reported.
    std::vector<std::string> skipped;
    // Each skipped folder's name is the first argument of its event; sorted because the order of
    // folders is not fixed.
    for (const auto &e : mailtest::SystemEvents(kNetbkpLog)) {
        if (e.id == 0x11800d07u) skipped.push_back(e.args[0]);
    }
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"Docs", "Lost", "Stray"}));
    EXPECT_EQ(Progress("error"), "1");
    EXPECT_EQ(Progress("done"), "1");
}

TEST_F(NetBkpRecover, OverwriteNeverWritesIntoAnotherSharesFolder) {
    // "Documents" lives in /volume1/Docs; /volume1/Alias is a link to it and
    // /volume1/Docs/Inner lies inside it; /volume1/Stray is a folder of no
    // share, which overwriting may take.
    ASSERT_EQ(AddShare("Documents", "/volume1/Docs"), 1);
    WriteFile("/volume1/Docs/report.txt", "today's edit\n");
    // A relative link, so /volume1/Alias reaches the folder of the share "Documents" under another
    // name.
    ASSERT_EQ(qtest::Sh("ln -s Docs /volume1/Alias && mkdir /volume1/Stray"), 0);
    BackupServer::Put("host/Docs/report.txt", "last month's\n");
    BackupServer::Put("host/Alias/report.txt", "last month's\n");
    BackupServer::Put("host/Stray/s.txt", "s\n");

    EXPECT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 0, 0),
              -1);
    // Even with the sixth argument 1, a folder that belongs to another share, directly or through
    // the link, keeps its contents.
    EXPECT_EQ(ReadFile("/volume1/Docs/report.txt"), "today's edit\n");
    for (const char *name : {"Docs", "Alias"})
        EXPECT_EQ(SharePath(name), "") << name;
    // A folder of no share is taken and becomes a share of its own.
    EXPECT_EQ(ReadFile("/volume1/Stray/s.txt"), "s\n");
    EXPECT_EQ(SharePath("Stray"), "/volume1/Stray");
    std::vector<std::string> refused;
    for (const auto &e : mailtest::SystemEvents(kNetbkpLog)) {
        if (e.id == 0x11800d07u) refused.push_back(e.args[0]);
    }
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<std::string>{"Alias", "Docs"}));
    EXPECT_EQ(Subjects(1), std::vector<std::string>{"Recovery of host from 192.0.2.2 failed"});
}

TEST_F(NetBkpRecover, FoldersDifferingOnlyInCaseAreReportedNotPickedAtRandom) {
    // The share was renamed from photo to Photo: the server holds both.
    BackupServer::Put("host/photo/p.txt", "stale\n");
    BackupServer::Put("host/Photo/p.txt", "current\n");
    BackupServer::Put("host/Other/o.txt", "o\n");

    EXPECT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 0, 0),
              -1);
    // Neither variant is restored, while the unrelated folder Other still is.
    EXPECT_FALSE(FileExists("/volume1/photo"));
    EXPECT_FALSE(FileExists("/volume1/Photo"));
    EXPECT_EQ(ReadFile("/volume1/Other/o.txt"), "o\n");
    EXPECT_EQ(Progress("error"), "1");
    std::vector<std::string> failed;
    for (const auto &e : mailtest::SystemEvents(kNetbkpLog)) {
        if (e.id != 0x12900015u) continue;
        failed.push_back(e.args[0]);
        // The second argument carries the reason; each of the two names gets its own event.
        EXPECT_NE(e.args[1].find("letter case"), std::string::npos) << e.args[1];
    }
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"Photo", "photo"}));
    EXPECT_FALSE(Has(NetbkpEvents(), 0x12900014));
    EXPECT_EQ(Subjects(1), std::vector<std::string>{"Recovery of host from 192.0.2.2 failed"});
}

// A restore whose rsync is killed gives the folder up: what it was still
// receiving goes with it (no process of it writes on, no partial file stays
// in the share), and the other folders are restored.
TEST_F(NetBkpRecover, AKilledRestoreLeavesNoReceiverAndNoPartialFile) {
    // Remounted at 160 MiB so the 16 MiB file fits and only the kill can stop it.
    ASSERT_EQ(qtest::Sh("umount /volume1 && mount -t tmpfs -o size=160m tmpfs /volume1"), 0);
    BackupServer::Put("host/Big/small.txt", "s\n");
    const std::string big = std::string(bkptest::kModuleDir) + "/host/Big/big.raw";
    // The file is written straight into the module folder with random bytes.
    ASSERT_EQ(qtest::Sh("head -c 16M /dev/urandom > '" + big + "'"), 0);
    BackupServer::Put("host/Other/o.txt", "o\n");
    // The server's data comes slowly, so that the restore is caught at it.
    ASSERT_EQ(qtest::Sh("tc qdisc add dev lo root tbf rate 16mbit burst 64kb latency 5000ms"), 0);

    // The recovery runs in a child so that its rsync can be told apart by parent pid; the child
    // exits 0 only when the recovery returned 0.
    const pid_t recovery = fork();
    ASSERT_GE(recovery, 0);
    if (recovery == 0) {
        _exit(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 0, 0) == 0
                  ? 0
                  : 1);
    }
    // Once the big file is being received, the restore's rsync is killed.
    std::vector<std::string> partial;
    // Both prefixes are looked for, so the partial file is found whether or not its name begins
    // with a dot.
    auto findPartial = [&] {
        partial.clear();
        for (const char *prefix : {".big.raw.", "big.raw."})
            FindNamed("/volume1", prefix, partial);
    };
    // Polls about every millisecond, up to 20000 times.
    for (int i = 0; i < 20000 && partial.empty(); ++i) {
        findPartial();
        if (partial.empty()) usleep(1000);
    }
    ASSERT_FALSE(partial.empty()) << "the big file was never being received";
    int killed = 0;
    // Only the rsync whose parent is the recovery child is killed; the server daemon's processes
    // have other parents, and exactly one such process is expected.
    for (const auto &[pid, ppid] : ProcessesWith("rsync")) {
        if (ppid == recovery && kill(pid, SIGKILL) == 0) ++killed;
    }
    EXPECT_EQ(killed, 1);
    // Shaping is removed before waiting so the folders still due arrive at full speed.
    ASSERT_EQ(qtest::Sh("tc qdisc del dev lo root"), 0);
    // Orphans come to this process: they are reaped while the recovery ends.
    int status = 0;
    // waitpid(-1) also reaps the orphans adopted in SetUp; the loop ends once the recovery child
    // is reaped, retrying on EINTR and stopping on any other error.
    for (;;) {
        const pid_t w = waitpid(-1, &status, 0);
        if (w == recovery || (w < 0 && errno != EINTR)) break;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    // Any rsync still running must be one of the server's daemons, not a leftover receiver.
    for (const auto &[pid, ppid] : ProcessesWith("rsync")) {
        std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        EXPECT_NE(cmd.find("--daemon"), std::string::npos) << "left running: " << cmd;
    }
    findPartial();
    // Leftover files whose names begin with ".netbkp-restore" count as partial files too.
    FindNamed("/volume1", ".netbkp-restore", partial);
    EXPECT_TRUE(partial.empty()) << partial.front();
    EXPECT_FALSE(FileExists("/volume1/Big/big.raw"));
    EXPECT_EQ(ReadFile("/volume1/Other/o.txt"), "o\n");
    bool failed = false;
    for (const auto &e : mailtest::SystemEvents(kNetbkpLog))
        failed = failed || (e.id == 0x12900015u && e.args[0] == "Big");
    EXPECT_TRUE(failed);
}

// A backup that runs the server out of inodes stores part of the share and
// rsync ends with 23: a failed backup for its user, logged as an error and
// mailed, as a backup that ran out of bytes is.
TEST_F(NetBkpRecover, ABackupThatLeftFilesOutIsAnErrorAndMailed) {
    // Adds a backup-error template whose subject names the share.
    WriteFile("/usr/qavo/qavoman/texts/enu/mails",
              std::string(kMails) + "[NetBkpError]\nSubject: Backup of %BKP_SHARE% failed\n" +
                  "%ERR_STRING%\n");
    const std::string dir = std::string(bkptest::kModuleDir) + "/host";
    // The module's host folder becomes a tmpfs with only 40 inodes, while the share holds 60
    // files, so the backup cannot store all of them.
    ASSERT_EQ(
        qtest::Sh("mkdir -p " + dir + " && mount -t tmpfs -o size=4m,nr_inodes=40 tmpfs " + dir +
                  " && mkdir -p /volume1/Share && for i in $(seq 60); do "
                  "echo $i > /volume1/Share/f$i; done"),
        0);
    // A real rsync backup with the password in RSYNC_PASSWORD; its exit code is kept for the mail
    // call.
    const int code = qtest::Sh(
        "RSYNC_PASSWORD='Secret-1' rsync -a -W --delete --timeout=600 "
        "/volume1/Share root@192.0.2.2::NetBackup/host/ >/dev/null 2>&1");
    ASSERT_EQ(code, 23);
    std::string stored;
    ASSERT_EQ(qtest::Sh("ls " + dir + "/Share | wc -l", &stored), 0);
    EXPECT_LT(std::stoi(stored), 60);

    // code << 8 passes the exit code in the form of a wait status: 23 becomes 5888, whose exit
    // status reads back as 23.
    ASSERT_EQ(QAVONetBkpMailandLog("Share", "192.0.2.2", "2026/12/12 03:00", code << 8), 0);
    const auto events = mailtest::SystemEvents(kNetbkpLog);
    ASSERT_FALSE(events.empty());
    // The last event must carry this id at level 3.
    EXPECT_EQ(events.back().id, 0x12900005u);
    EXPECT_EQ(events.back().level, 3);
    EXPECT_EQ(Subjects(1), std::vector<std::string>{"Backup of Share failed"});
}

TEST_F(NetBkpRecover, LoginTestsDuringARecoveryLeaveItsPasswordAlone) {
    for (const char *f : {"A", "B", "C", "D"})
        BackupServer::Put(std::string("host/") + f + "/data.txt", std::string(f) + "\n");
    // Another account's login is tested again and again while the recovery
    // runs, with the recovery's password file name.
    WriteFile("/tmp/testing", "");
    const pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        int tests = 0, failed = 0;
        // Runs at least once even if the flag file is already gone.
        while (access("/tmp/testing", F_OK) == 0 || tests == 0) {
            // Another account's login test uses the very password file name the recovery uses.
            if (QAVONetBkpTestRsyncServer("192.0.2.2", "admin", "adm pw", SZF_NETBKP_RESTORE_PASS,
                                          "NetBackup", 0) != 0)
                ++failed;
            ++tests;
        }
        // Exits 0 only if every login test succeeded.
        _exit(failed == 0 ? 0 : 1);
    }
    const int recovered =
        QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 0, 0);
    unlink("/tmp/testing");
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(recovered, 0);
    for (const char *f : {"A", "B", "C", "D"})
        EXPECT_EQ(ReadFile(std::string("/volume1/") + f + "/data.txt"), std::string(f) + "\n");
    // Only the recovery removes its password file, and it must be gone once the recovery ends.
    EXPECT_FALSE(FileExists(SZF_NETBKP_RESTORE_PASS));
}

TEST_F(NetBkpRecover, HardLinksAndHolesComeBackAsTheyWere) {
    // A linked pair and a 50 MiB image with one 4 KiB block of data, on a
    // 16 MiB volume: written out in full it would not fit.
    const std::string dir = std::string(bkptest::kModuleDir) + "/host/Img";
    BackupServer::Put("host/Img/a.txt", "linked\n");
    // Three names for one file (a.txt, b.txt, sub/c.txt), and a 50 MiB file whose only data is
    // "data" written at block 3000, offset 3000 × 4096 = 12,288,000.
    ASSERT_EQ(qtest::Sh("cd '" + dir +
                        "' && ln a.txt b.txt && mkdir sub && ln a.txt sub/c.txt && "
                        "truncate -s 50M disk.img && "
                        "printf 'data' | dd of=disk.img bs=4096 seek=3000 conv=notrunc "
                        "status=none"),
              0);
    struct stat src = {};
    ASSERT_EQ(stat((dir + "/disk.img").c_str(), &src), 0);
    // At most 8192 bytes of disk, so the source really is sparse.
    ASSERT_LE(src.st_blocks * 512, 8192);

    ASSERT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 0, 0), 0);
    struct stat a = {}, b = {}, c = {}, img = {};
    ASSERT_EQ(stat("/volume1/Img/a.txt", &a), 0);
    ASSERT_EQ(stat("/volume1/Img/b.txt", &b), 0);
    ASSERT_EQ(stat("/volume1/Img/sub/c.txt", &c), 0);
    EXPECT_EQ(a.st_nlink, 3u);
    EXPECT_EQ(b.st_ino, a.st_ino);
    EXPECT_EQ(c.st_ino, a.st_ino);
    EXPECT_EQ(ReadFile("/volume1/Img/b.txt"), "linked\n");
    ASSERT_EQ(stat("/volume1/Img/disk.img", &img), 0);
    // 50 << 20 = 52,428,800 bytes, the size given to truncate.
    EXPECT_EQ(img.st_size, 50 << 20);
    // The same block count as the source: the holes came back as holes.
    EXPECT_EQ(img.st_blocks, src.st_blocks);
    const std::string data = ReadFile("/volume1/Img/disk.img");
    EXPECT_EQ(data.substr(3000 * 4096, 5), std::string("data\0", 5));
    // The first and last nonzero bytes are the "d" and "a" of "data": offsets 12,288,000 and
    // 12,288,003.
    EXPECT_EQ(data.find_first_not_of('\0'), 3000u * 4096);
    EXPECT_EQ(data.find_last_not_of('\0'), 3000u * 4096 + 3);
}

TEST_F(NetBkpRecover, FailuresAreReportedAndOtherFoldersStillCome) {
    // A folder larger than the volume fails; the others are restored.
    ASSERT_EQ(qtest::Sh("umount /volume1 && mount -t tmpfs -o size=1m tmpfs /volume1"), 0);
    BackupServer::Put("host/Big/big.raw", std::string(3 << 20, 'b'));
    BackupServer::Put("host/Small/s.txt", "s\n");
    ASSERT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 0, 0),
              -1);
    EXPECT_EQ(ReadFile("/volume1/Small/s.txt"), "s\n");
    EXPECT_EQ(Progress("done"), "1");
    EXPECT_EQ(Progress("error"), "1");
    const auto events = mailtest::SystemEvents(kNetbkpLog);
    auto failed = std::find_if(events.begin(), events.end(),
                               [](const auto &e) { return e.id == 0x12900015u; });
    ASSERT_NE(failed, events.end());
    EXPECT_EQ(failed->args[0], "Big");
    // The reason text starts with "[", matching the "fail! return [" line in syslog.
    EXPECT_EQ(failed->args[1].rfind("[", 0), 0u) << failed->args[1];
    EXPECT_TRUE(qtest::SyslogHas("fail! return ["));
    EXPECT_FALSE(Has(NetbkpEvents(), 0x12900014));

    // A refused login lists nothing and restores nothing: a failure, not an
    // empty success. So does a configuration backup that is not there.
    ASSERT_EQ(qtest::Sh("rm -rf /volume1/* && sed -i '/^\\[Small\\]/,$d' " +
                        std::string(SZF_QAVO_SMB_CONF)),
              0);
    EXPECT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "wrong", "host", 1, 0, 0), -1);
    EXPECT_FALSE(FileExists("/volume1/Small"));
    EXPECT_EQ(Progress("error"), "1");
    // With the fifth argument 1 and no configbackup.cbk on the server, the recovery fails at the
    // "config" stage.
    EXPECT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 1, 0),
              -1);
    EXPECT_TRUE(Has(NetbkpEvents(), 0x12900016));
    EXPECT_EQ(Progress("stage"), "config");
    // A configuration backup that is a folder is no backup, and what came
    // of it does not stay behind in /tmp.
    BackupServer::Put("host/configbackup.cbk/inner", "i\n");
    EXPECT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "root", "Secret-1", "host", 1, 1, 0),
              -1);
    // grep -q exits 1 when nothing matches: no ".netbkp-config" entry is left in /tmp.
    EXPECT_EQ(qtest::Sh("ls -a /tmp | grep -q '^\\.netbkp-config'"), 1);
    // An account name that begins with "-" is refused as a parameter before any transfer.
    EXPECT_EQ(QAVONetBkpRecovery("192.0.2.2", "NetBackup", "-x", "Secret-1", "host", 1, 0, 0), -1);
    EXPECT_TRUE(qtest::SyslogHas("wrong parameter"));
    EXPECT_EQ(Progress("done"), "1");
    // The failing recoveries above (wrong volume size, wrong password, missing configuration,
    // configuration folder, "-x" account) are five, and each sends one failure mail.
    const std::vector<std::string> subjects = Subjects(5);
    ASSERT_EQ(subjects.size(), 5u);
    for (const std::string &s : subjects)
        EXPECT_EQ(s, "Recovery of host from 192.0.2.2 failed");
}

}  // namespace
