/*
 * System tests for the network-backup task store. Tasks are sections of SZF_NETBKP_CONF, and a
 * task's schedule is a crontab line that runs the backup program with "-a" and the quoted share
 * name. Every test starts from the fixture's two tasks, a crontab holding only a comment, and the
 * netbkp switch on. The tests then check get and set, delete, rename, refused texts, task strings,
 * enumeration and concurrent writers by reading back the file and crontab text. Sized calls are
 * made twice: with a null buffer they return 0 and store the needed size, and with a buffer of
 * that size they fill it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "qavo_netbkptask.h"
#include "qavo_share.h"
#include "qavo_sharemgmt.h"
#include "slib_errcode.h"
#include "slib_szhash.h"

namespace {

using qtest::ReadFile;
using qtest::Sh;
using qtest::WriteFile;

// Photo carries run history but no module or user, so reads of it fall back to defaults. docs
// carries a module, a user and the ssh flag. The enumeration tests rely on the order Photo, then
// docs.
const char *const kTasks =
    "[Photo]\n\tbkp_server=\"srv\"\n\tbkp_ip=\"10.0.0.2\"\n\tlast_bkp_time=\"2026-01-01\"\n"
    "\tlast_bkp_status=\"3\"\n"
    "[docs]\n\tbkp_server=\"srv\"\n\tbkp_module=\"Mod\"\n\tbkp_auth_user=\"admin\"\n"
    "\tssh=\"1\"\n";

// A missing crontab reads as empty text, so find() gives npos instead of failing the read.
std::string Crontab() {
    return qtest::FileExists("/etc/crontab") ? ReadFile("/etc/crontab") : "";
}

// Only 0x7F's low seven mask bits are set. nHour equals nLastHour, giving one run at 3:15, the
// hour and minute the rename test checks after the move. snprintf truncates a command longer than
// szCommand.
QAVOSCHEDULE Daily(const char *command) {
    QAVOSCHEDULE s{};
    s.ulWeekdayMask = 0x7F;
    s.nHour = 3;
    s.nLastHour = 3;
    s.nMinute = 15;
    snprintf(s.szCommand, sizeof(s.szCommand), "%s", command);
    return s;
}

class NetBkpTask : public ::testing::Test {
  protected:
    // Rewriting all three files before each test keeps one test's edits out of the next. The
    // rename test shows a "no" switch makes rename do nothing, so the switch must be on here.
    void SetUp() override {
        WriteFile(SZF_NETBKP_CONF, kTasks);
        WriteFile("/etc/crontab", "# jobs\n");
        WriteFile("/etc.defaults/qavoinfo.conf", "netbkp=\"yes\"\n");
    }
};

TEST_F(NetBkpTask, ReadsWithDefaultsAndKeepsHistoryUnlessTheServerChanges) {
    int needed = 0;
    // NETBKP_OPT_SKIP_SCHEDULE reads no schedule, so the last argument may be null.
    ASSERT_EQ(QAVONetBackupGet("Photo", nullptr, 0, &needed, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 0);
    std::vector<char> buf(static_cast<size_t>(needed));
    auto *t = reinterpret_cast<PQAVONETBKPINFO>(buf.data());
    ASSERT_EQ(QAVONetBackupGet("Photo", t, needed, &needed, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
    // A section without bkp_module reads as "NetBackup", and one without bkp_auth_user reads as
    // "root".
    EXPECT_STREQ(t->szModule, "NetBackup");
    EXPECT_STREQ(t->szAuthUser, "root");
    EXPECT_EQ(t->nLastStatus, 3);
    // Get matches names by exact case, unlike delete in the next test.
    EXPECT_EQ(QAVONetBackupGet("photo", nullptr, 0, &needed, 3, nullptr), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_NO_SUCH_SHARE));

    // The copy's string pointers still point into buf, so buf must outlive changed.
    QAVONETBKPINFO changed = *t;
    // Changing only the address keeps the stored last-run time.
    changed.szIP = const_cast<char *>("10.0.0.9");
    ASSERT_EQ(QAVONetBackupSet("Photo", &changed, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
    EXPECT_NE(ReadFile(SZF_NETBKP_CONF).find("last_bkp_time=\"2026-01-01\""), std::string::npos);
    // A new server clears the last-run time and sets the status to "0".
    changed.szServer = const_cast<char *>("other");
    ASSERT_EQ(QAVONetBackupSet("Photo", &changed, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
    const std::string conf = ReadFile(SZF_NETBKP_CONF);
    EXPECT_NE(conf.find("last_bkp_time=\"\""), std::string::npos);
    EXPECT_NE(conf.find("last_bkp_status=\"0\""), std::string::npos);
    // A password holding a double quote is refused with -1.
    changed.szPass = const_cast<char *>("a\"b");
    EXPECT_EQ(QAVONetBackupSet("Photo", &changed, NETBKP_OPT_SKIP_SCHEDULE, nullptr), -1);
}

TEST_F(NetBkpTask, DeleteIgnoresCaseAndDropsSchedules) {
    QAVOSCHEDULE s = Daily("/usr/qavo/bin/qavonetbkp -a \"Photo\"");
    ASSERT_EQ(QAVOScheduleSet(&s), 0);
    ASSERT_NE(Crontab().find("-a \"Photo\""), std::string::npos);
    // Photo is listed twice in different case, and "none" is unknown. The call still returns 1,
    // logs the duplicate, and takes the unknown name as no error.
    char *names[] = {const_cast<char *>("Photo"), const_cast<char *>("photo"),
                     const_cast<char *>("none")};
    EXPECT_EQ(QAVONetBackupDelete(names, 3), 1);
    EXPECT_TRUE(qtest::SyslogHas("Duplicate share name"));
    EXPECT_EQ(ReadFile(SZF_NETBKP_CONF).find("[Photo]"), std::string::npos);
    EXPECT_NE(ReadFile(SZF_NETBKP_CONF).find("[docs]"), std::string::npos);
    EXPECT_EQ(Crontab().find("-a \"Photo\""), std::string::npos);
    // Deleting an absent task returns 0, while a null name returns -1.
    EXPECT_EQ(QAVONetBackupDeleteOne("none"), 0);
    EXPECT_EQ(QAVONetBackupDeleteOne(nullptr), -1);

    // A name no crontab line can hold keeps no other task's line alive.
    s = Daily("/usr/qavo/bin/qavonetbkp -a \"docs\"");
    ASSERT_EQ(QAVOScheduleSet(&s), 0);
    // "A\nB" cannot appear in any crontab line. Deleting it together with docs must still drop
    // docs's line.
    char *odd[] = {const_cast<char *>("A\nB"), const_cast<char *>("docs")};
    EXPECT_EQ(QAVONetBackupDelete(odd, 2), 1);
    EXPECT_EQ(Crontab().find("-a \"docs\""), std::string::npos);
}

TEST_F(NetBkpTask, RenameMovesTaskAndScheduleButNotHistory) {
    QAVOSCHEDULE s = Daily("/usr/qavo/bin/qavonetbkp -a \"Photo\"");
    ASSERT_EQ(QAVOScheduleSet(&s), 0);
    // The rename keeps settings such as bkp_ip and drops the run history. The schedule moves to
    // the new name's command with its hour and minute kept.
    EXPECT_EQ(QAVONetBkpRename("Photo", "Pics"), 0);
    const std::string conf = ReadFile(SZF_NETBKP_CONF);
    EXPECT_EQ(conf.find("[Photo]"), std::string::npos);
    EXPECT_NE(conf.find("[Pics]"), std::string::npos);
    EXPECT_NE(conf.find("bkp_ip=\"10.0.0.2\""), std::string::npos);
    EXPECT_EQ(conf.find("2026-01-01"), std::string::npos);
    EXPECT_EQ(Crontab().find("-a \"Photo\""), std::string::npos);
    QAVOSCHEDULE moved{};
    ASSERT_EQ(QAVOScheduleGet("/usr/qavo/bin/qavonetbkp -a \"Pics\"", &moved), 1);
    EXPECT_EQ(moved.nHour, 3);
    EXPECT_EQ(moved.nMinute, 15);
    EXPECT_NE(Crontab().find("-a \"Pics\""), std::string::npos);
    // Renaming an unknown task is no error.
    EXPECT_EQ(QAVONetBkpRename("nosuch", "x"), 0);
    // Another task under the new name is never shadowed.
    const std::string before = ReadFile(SZF_NETBKP_CONF);
    // Renaming onto an existing task returns -1 with ERR_SHARE_EXISTS and leaves both the file and
    // Pics's schedule line unchanged.
    EXPECT_EQ(QAVONetBkpRename("Pics", "docs"), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_SHARE_EXISTS));
    EXPECT_EQ(ReadFile(SZF_NETBKP_CONF), before);
    EXPECT_NE(Crontab().find("-a \"Pics\""), std::string::npos);
    // With the switch at "no", rename returns 0 and changes nothing.
    WriteFile("/etc.defaults/qavoinfo.conf", "netbkp=\"no\"\n");
    EXPECT_EQ(QAVONetBkpRename("docs", "d2"), 0);
    EXPECT_NE(ReadFile(SZF_NETBKP_CONF).find("[docs]"), std::string::npos);
}

// A rename killed after the task went under its new name leaves the old
// schedule line: run again, the rename removes it and touches no task.
TEST_F(NetBkpTask, ARenameRunAgainRemovesTheOldScheduleLineItLeft) {
    QAVOSCHEDULE s = Daily("/usr/qavo/bin/qavonetbkp -a \"Photo\"");
    ASSERT_EQ(QAVOScheduleSet(&s), 0);
    s = Daily("/usr/qavo/bin/qavonetbkp -a \"Pics\"");
    ASSERT_EQ(QAVOScheduleSet(&s), 0);
    std::string conf = ReadFile(SZF_NETBKP_CONF);
    // Seven is the length of "[Photo]". The section now sits under the new name while both
    // schedule lines remain.
    conf.replace(conf.find("[Photo]"), 7, "[Pics]");
    WriteFile(SZF_NETBKP_CONF, conf);
    EXPECT_EQ(QAVONetBkpRename("Photo", "Pics"), 0);
    EXPECT_EQ(Crontab().find("-a \"Photo\""), std::string::npos);
    EXPECT_NE(Crontab().find("-a \"Pics\""), std::string::npos);
    EXPECT_EQ(ReadFile(SZF_NETBKP_CONF), conf);
    // Neither task there: nothing to do, no line touched.
    const std::string cron = Crontab();
    EXPECT_EQ(QAVONetBkpRename("Gone", "Other"), 0);
    EXPECT_EQ(Crontab(), cron);
}

TEST_F(NetBkpTask, SharesTakeTheirTasksAlong) {
    // A tmpfs at /volume1 gives the share a real directory.
    ASSERT_EQ(Sh("mkdir -p /volume1 && mount -t tmpfs tmpfs /volume1"), 0);
    WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tsecurity=user\n");
    QAVOSHARE s{};
    s.szName = const_cast<char *>("Photo");
    s.szPath = const_cast<char *>("/volume1/Photo");
    s.fType = QAVOSHARE_ACCESS_RW;
    // A null old name creates the share. The next call passes "Photo" as the old name, which
    // renames it, and the task follows.
    ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1);
    s.szName = const_cast<char *>("Pics");
    ASSERT_EQ(QAVOShareSet(1, "Photo", &s), 1);
    EXPECT_NE(ReadFile(SZF_NETBKP_CONF).find("[Pics]"), std::string::npos);
    // Deleting the share by its lowercase name removes the task too, and docs stays.
    EXPECT_EQ(QAVOIShareDeleteOne("pics"), 1);
    EXPECT_EQ(ReadFile(SZF_NETBKP_CONF).find("[Pics]"), std::string::npos);
    EXPECT_NE(ReadFile(SZF_NETBKP_CONF).find("[docs]"), std::string::npos);
}

// A task record of literal texts.
QAVONETBKPINFO Task(const char *share, const char *server = "backup.example.com",
                    const char *user = "root", const char *module = "NetBackup") {
    // The fields point at string literals through const_cast, so nothing may write through them.
    QAVONETBKPINFO t{};
    t.szShare = const_cast<char *>(share);
    t.szServer = const_cast<char *>(server);
    t.szIP = const_cast<char *>("192.0.2.2");
    t.szAuthUser = const_cast<char *>(user);
    t.szPass = const_cast<char *>("secret");
    t.szModule = const_cast<char *>(module);
    return t;
}

mode_t Mode(const char *path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0) << path;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // the result compares directly with 0600.
    return st.st_mode & 07777;
}

// The first five fields of a crontab line parse as croniter reads them.
bool CroniterParses(const std::string &line) {
    // Only tab-separated fields split here, so a line joined by spaces would fail the check.
    const char *script = R"(
import sys
from croniter import croniter
sys.exit(0 if croniter.is_valid(" ".join(sys.argv[1].split("\t")[:5])) else 1)
)";
    return qtest::Exec({"/usr/bin/python3", "-c", script, line}) == 0;
}

TEST_F(NetBkpTask, FirstTaskCreatesAPrivateFileAndItsScheduleRunsTheTask) {
    // Without the file, the first Set creates it.
    qtest::RemoveFile(SZF_NETBKP_CONF);
    QAVONETBKPINFO t = Task("Photo Album");
    // A schedule read back from another task's line names only the program.
    QAVOSCHEDULE other = Daily("/usr/qavo/bin/qavonetbkp -a \"docs\"");
    ASSERT_EQ(QAVOScheduleSet(&other), 0);
    QAVOSCHEDULE s{};
    // A schedule read back from docs's line names only the program. Reusing s for "Photo Album"
    // therefore writes that task's own "-a" argument, not docs's.
    ASSERT_EQ(QAVOScheduleGet("/usr/qavo/bin/qavonetbkp -a \"docs\"", &s), 1);
    EXPECT_STREQ(s.szCommand, "/usr/qavo/bin/qavonetbkp");
    s.nHour = 4;
    s.nLastHour = 4;
    // A null old name creates the task, and NETBKP_OPT_SET_SCHEDULE writes s at hour 4 as a second
    // crontab line.
    ASSERT_EQ(QAVONetBackupSet(nullptr, &t, NETBKP_OPT_SET_SCHEDULE, &s), 1);
    EXPECT_EQ(Mode(SZF_NETBKP_CONF), 0600u);

    int needed = 0;
    ASSERT_EQ(QAVONetBackupGet("Photo Album", nullptr, 0, &needed, NETBKP_OPT_GET_SCHEDULE, &s), 0);
    std::vector<char> buf(static_cast<size_t>(needed));
    auto *got = reinterpret_cast<PQAVONETBKPINFO>(buf.data());
    ASSERT_EQ(QAVONetBackupGet("Photo Album", got, needed, &needed, NETBKP_OPT_GET_SCHEDULE, &s),
              1);
    EXPECT_STREQ(got->szServer, "backup.example.com");
    EXPECT_STREQ(got->szPass, "secret");
    EXPECT_EQ(s.nHour, 4);
    // The other task's line is untouched.
    QAVOSCHEDULE docs{};
    ASSERT_EQ(QAVOScheduleGet("/usr/qavo/bin/qavonetbkp -a \"docs\"", &docs), 1);
    EXPECT_EQ(docs.nHour, 3);

    // Every line parses, and cron's shell hands the program the folder whole.
    qtest::InstallStandin(SZF_NETBKP_PROGRAM);
    qtest::ClearCalls();
    int lines = 0;
    for (const std::string &line : qtest::Lines(Crontab())) {
        if (line.empty() || line[0] == '#') continue;
        ++lines;
        EXPECT_TRUE(CroniterParses(line)) << line;
        const size_t cmd = line.find(SZF_NETBKP_PROGRAM);
        ASSERT_NE(cmd, std::string::npos) << line;
        EXPECT_EQ(qtest::Exec({"/bin/sh", "-c", line.substr(cmd)}), 0);
    }
    EXPECT_EQ(lines, 2);
    const auto calls = qtest::Calls();
    ASSERT_EQ(calls.size(), 2u);
    // calls[1] comes from the second crontab line. The name with a space arrives as one argument.
    EXPECT_EQ(calls[1], (std::vector<std::string>{SZF_NETBKP_PROGRAM, "-a", "Photo Album"}));

    // A second create of the same task is refused; an older file readable
    // by all is made private by the next write.
    EXPECT_EQ(QAVONetBackupSet(nullptr, &t, NETBKP_OPT_SKIP_SCHEDULE, nullptr), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_SHARE_EXISTS));
    // After chmod to 0644, the next write must bring the mode back to 0600.
    ASSERT_EQ(chmod(SZF_NETBKP_CONF, 0644), 0);
    ASSERT_EQ(QAVONetBackupSet("Photo Album", &t, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
    EXPECT_EQ(Mode(SZF_NETBKP_CONF), 0600u);
}

// Each case puts one dangerous text into one field: shell syntax in the share or server, an
// option-like or empty server, users with "-", "@" or ":" or empty, and modules with a path, a tab
// or a leading "--".
TEST_F(NetBkpTask, HostileTextsNeverReachTheFileOrTheCrontab) {
    const std::string conf = ReadFile(SZF_NETBKP_CONF), cron = Crontab();
    struct Case {
        const char *share, *server, *user, *module;
    } bads[] = {
        {"a\"; touch /tmp/x; \"", "srv", "root", "NetBackup"},
        {"$(touch /tmp/x)", "srv", "root", "NetBackup"},
        {"`touch /tmp/x`", "srv", "root", "NetBackup"},
        {"x;y", "srv", "root", "NetBackup"},
        {"Photo", "srv;touch /tmp/x", "root", "NetBackup"},
        {"Photo", "$(touch /tmp/x)", "root", "NetBackup"},
        {"Photo", "-oProxyCommand=x", "root", "NetBackup"},
        {"Photo", "", "root", "NetBackup"},
        {"Photo", "srv", "-e sh", "NetBackup"},
        {"Photo", "srv", "a@b", "NetBackup"},
        {"Photo", "srv", "a:b", "NetBackup"},
        {"Photo", "srv", "", "NetBackup"},
        {"Photo", "srv", "root", "../etc"},
        {"Photo", "srv", "root", "Net\tBackup"},
        {"Photo", "srv", "root", "--server"},
    };
    QAVOSCHEDULE s = Daily(SZF_NETBKP_PROGRAM);
    for (const Case &c : bads) {
        QAVONETBKPINFO t = Task(c.share, c.server, c.user, c.module);
        // Clearing the code first makes the compared code this call's own.
        SLIBErrSet(0);
        EXPECT_EQ(QAVONetBackupSet(nullptr, &t, NETBKP_OPT_SET_SCHEDULE, &s), -1)
            << c.share << " " << c.server << " " << c.user << " " << c.module;
        EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    }
    // A refused create writes nothing: the file and crontab match their snapshots, and /tmp/x
    // never appears.
    EXPECT_EQ(ReadFile(SZF_NETBKP_CONF), conf);
    EXPECT_EQ(Crontab(), cron);
    EXPECT_FALSE(qtest::FileExists("/tmp/x"));
    // Host names, addresses and "*" before them are servers.
    for (const char *server : {"srv", "*srv", "192.0.2.2", "*backup.example.com"})
        EXPECT_EQ(BlQAVOINetBkpIsServer(server), 1) << server;
    // A rename to shell syntax is refused before the file is touched.
    EXPECT_EQ(QAVONetBkpRename("Photo", "$(touch /tmp/x)"), -1);
    EXPECT_EQ(ReadFile(SZF_NETBKP_CONF), conf);
}

TEST_F(NetBkpTask, TaskStringsOfElevenFields) {
    // The fields are separated by ":". The fifth and eighth fields are empty and come back as null
    // pointers.
    const char *full = "Photo:srv:192.0.2.2:admin::2026/12/10:Mod::3:1:0";
    int size = 0;
    ASSERT_EQ(QAVONetBackupSetParam(full, nullptr, &size), 0);
    // The record, then "Photo", "srv", "192.0.2.2", "admin", "2026/12/10", "Mod".
    EXPECT_EQ(size, static_cast<int>(sizeof(QAVONETBKPINFO)) + 6 + 4 + 10 + 6 + 11 + 4);
    std::vector<char> buf(static_cast<size_t>(size));
    auto *t = reinterpret_cast<PQAVONETBKPINFO>(buf.data());
    // A buffer one byte short is refused with -1.
    int small = size - 1;
    EXPECT_EQ(QAVONetBackupSetParam(full, t, &small), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0100u);
    ASSERT_EQ(QAVONetBackupSetParam(full, t, &size), 1);
    EXPECT_STREQ(t->szShare, "Photo");
    EXPECT_STREQ(t->szAuthUser, "admin");
    EXPECT_EQ(t->szPass, nullptr);
    EXPECT_STREQ(t->szLastTime, "2026/12/10");
    EXPECT_STREQ(t->szModule, "Mod");
    EXPECT_EQ(t->szPass2, nullptr);
    EXPECT_EQ(t->nLastStatus, 3);
    EXPECT_EQ(t->fSSH, 1);
    EXPECT_EQ(t->nServerType, 0);

    // The cases are ten fields, a non-numeric status, and a last field greater than any 32-bit
    // int.
    for (const char *bad :
         {"Photo:srv:192.0.2.2:admin::2026/12/10:Mod::3:1",  // ten fields
          "Photo:srv:ip:u:p:t:m:p2:x:0:0", "Photo:srv:ip:u:p:t:m:p2:0:0:99999999999"}) {
        int n = 0;
        SLIBErrSet(0);
        EXPECT_EQ(QAVONetBackupSetParam(bad, nullptr, &n), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), 0x0D00u) << bad;
    }
    EXPECT_TRUE(qtest::SyslogHas("field number = [10] < 11"));
    // A size of 8 is smaller than the record itself.
    int n = 8;
    EXPECT_EQ(QAVONetBackupSetParam(full, nullptr, &n), -1);
    EXPECT_EQ(QAVONetBackupSetParam(nullptr, nullptr, &size), -1);
}

TEST_F(NetBkpTask, EnumeratesTasksIntoOneBlock) {
    int needed = 0;
    ASSERT_EQ(QAVONetBackupEnum(nullptr, 0, &needed), 0);
    // Three pointers (two names and a null terminator) come first, then "Photo" and "docs" with
    // their terminators, 6 + 5 bytes. On 64-bit that is 24 + 11 = 35.
    EXPECT_EQ(needed, static_cast<int>(3 * sizeof(char *) + 6 + 5));
    // Dividing by sizeof(char *) and adding one rounds up, so the string bytes after the pointers
    // fit.
    std::vector<char *> buf(static_cast<size_t>(needed) / sizeof(char *) + 1);
    const int size = needed;
    EXPECT_EQ(QAVONetBackupEnum(buf.data(), size - 1, &needed), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0100u);
    ASSERT_EQ(QAVONetBackupEnum(buf.data(), size, &needed), 2);
    EXPECT_STREQ(buf[0], "Photo");
    EXPECT_STREQ(buf[1], "docs");
    EXPECT_EQ(buf[2], nullptr);
    // A null needed pointer is refused even when the buffer is large enough.
    EXPECT_EQ(QAVONetBackupEnum(buf.data(), size, nullptr), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    qtest::RemoveFile(SZF_NETBKP_CONF);
    // With no task file there is nothing to list: 0 is returned and buf[0] is set to null.
    EXPECT_EQ(QAVONetBackupEnum(buf.data(), size, &needed), 0);
    EXPECT_EQ(buf[0], nullptr);
}

TEST_F(NetBkpTask, EnumByKeyTakesEachSectionsKeyLine) {
    // A password that holds "bkp_server=" names no server.
    WriteFile("/tmp/tasks.conf",
              "bkp_server=\"before any section\"\n"
              "[ Photo ]\n\tserver_pass=\"x bkp_server=\"evil\"\"\n\tbkp_server = \"srv\"\n"
              "\tbkp_server=\"second\"\n"
              "[docs]\n\tbkp_ip=\"1\"\n"
              "[Music] comment\n\tbkp_server=plain\n");
    // The hash is passed by address because setting a value may replace it. "Kept" is there to
    // show existing entries stay.
    PSLIBSZHASH h = PshSLIBSzHashAlloc(1024);
    ASSERT_NE(h, nullptr);
    ASSERT_GE(SLIBSzHashSetValue(&h, "Kept", "k"), 0);
    EXPECT_EQ(QAVONetBackupEnumByKey("/tmp/tasks.conf", "bkp_server", &h), 3);
    EXPECT_STREQ(SzSLIBSzHashGetValue(h, "Photo"), "srv");
    EXPECT_STREQ(SzSLIBSzHashGetValue(h, "Music"), "plain");
    EXPECT_EQ(SzSLIBSzHashGetValue(h, "docs"), nullptr);

    // The explicit length of 19 writes the NUL byte into the file, and such a file is refused.
    WriteFile("/tmp/tasks.conf", std::string("[a]\n\0\nbkp_server=x\n", 19));
    EXPECT_EQ(QAVONetBackupEnumByKey("/tmp/tasks.conf", "bkp_server", &h), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0A00u);
    EXPECT_EQ(QAVONetBackupEnumByKey("/tmp/none.conf", "bkp_server", &h), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0900u);
    EXPECT_EQ(QAVONetBackupEnumByKey("/tmp/tasks.conf", "", &h), -1);
    SLIBSzHashFree(h);
}

TEST_F(NetBkpTask, SharePathOfAShare) {
    WriteFile(SZF_QAVO_SMB_CONF,
              "[global]\n\tsecurity=user\n[Photo]\n\tpath=/volume1/Photo\n\twrite list=@users\n");
    char path[64];
    ASSERT_EQ(QAVONetBkpGetSharePath("Photo", path, sizeof path), 0);
    EXPECT_STREQ(path, "/volume1/Photo");
    // "/volume1/Photo" is 14 characters and needs 15 bytes with its terminator.
    EXPECT_EQ(QAVONetBkpGetSharePath("Photo", path, 14), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0100u);
    EXPECT_TRUE(qtest::SyslogHas("Bad parameter! iSize too small"));
    EXPECT_EQ(QAVONetBkpGetSharePath("none", path, sizeof path), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_NO_SUCH_SHARE));
}

// Runs body in a child process: its exit status says whether every call
// did what it said.
pid_t Writer(const std::function<bool()> &body) {
    const pid_t pid = fork();
    // _exit ends the child without running gtest's or the program's exit handlers. Only the status
    // carries the result.
    if (pid == 0) _exit(body() ? 0 : 1);
    return pid;
}

void ExpectSucceeded(pid_t pid, const char *what) {
    int status = 0;
    // A child that failed any call, or died from a signal, fails the test.
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;
}

// A writer kept waiting longer than the lock's time-out is refused (0x0400),
// which loses nothing: it asks again.
bool Done(const std::function<int()> &call, int expected) {
    // At most 20 tries are made. Any failure other than ERR_LOCK_FAILED stops the retries at once.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int r = call();
        if (r == expected) return true;
        if (r != -1 || SLIBErrGet() != ERR_LOCK_FAILED) return false;
    }
    return false;
}

std::vector<std::string> TaskNames() {
    int needed = 0;
    // "<failed>" makes a failed sizing call show up as a mismatch in the comparison.
    if (QAVONetBackupEnum(nullptr, 0, &needed) != 0) return {"<failed>"};
    std::vector<char *> buf(static_cast<size_t>(needed) / sizeof(char *) + 1);
    const int n = QAVONetBackupEnum(buf.data(), needed, &needed);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.emplace_back(buf[static_cast<size_t>(i)]);
    // Sorting makes the comparison ignore the order of sections in the file.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(NetBkpTask, TwoWritersAtOnceLoseNoTask) {
    constexpr int kRuns = 400, kTasks = 60;
    // One process records run after run of "Photo" while the other creates
    // tasks, then deletes them again.
    auto recordRuns = []() {
        bool ok = true;
        // Each pass rewrites Photo with a new time and status, 400 updates that compete with the
        // other writer.
        for (int i = 0; i < kRuns; ++i) {
            const std::string time = "run " + std::to_string(i);
            QAVONETBKPINFO t = Task("Photo", "srv");
            t.szLastTime = const_cast<char *>(time.c_str());
            t.nLastStatus = i;
            ok = Done(
                     [&]() {
                         return QAVONetBackupSet("Photo", &t, NETBKP_OPT_SKIP_SCHEDULE, nullptr);
                     },
                     1) &&
                 ok;
        }
        return ok;
    };
    // Every create must survive: Photo, docs and t0 to t59, 62 names in all.
    std::vector<std::string> expected = {"Photo", "docs"};
    for (int i = 0; i < kTasks; ++i)
        expected.push_back("t" + std::to_string(i));
    std::sort(expected.begin(), expected.end());

    const pid_t runs = Writer(recordRuns);
    const pid_t creator = Writer([]() {
        bool ok = true;
        for (int i = 0; i < kTasks; ++i) {
            const std::string name = "t" + std::to_string(i);
            const QAVONETBKPINFO t = Task(name.c_str());
            ok = Done(
                     [&]() {
                         return QAVONetBackupSet(nullptr, &t, NETBKP_OPT_SKIP_SCHEDULE, nullptr);
                     },
                     1) &&
                 ok;
        }
        return ok;
    });
    ExpectSucceeded(runs, "recording runs");
    ExpectSucceeded(creator, "creating tasks");
    EXPECT_EQ(TaskNames(), expected);

    // The second round updates Photo while the t tasks are deleted. Only the two fixture tasks
    // should be left.
    const pid_t again = Writer(recordRuns);
    const pid_t deleter = Writer([]() {
        bool ok = true;
        for (int i = 0; i < kTasks; ++i) {
            const std::string name = "t" + std::to_string(i);
            ok = Done([&]() { return QAVONetBackupDeleteOne(name.c_str()); }, 1) && ok;
        }
        return ok;
    });
    ExpectSucceeded(again, "recording runs");
    ExpectSucceeded(deleter, "deleting tasks");
    EXPECT_EQ(TaskNames(), (std::vector<std::string>{"Photo", "docs"}));
    const std::string conf = ReadFile(SZF_NETBKP_CONF);
    // The last update, run 399, must be the one stored. docs's module "Mod" must survive both
    // rounds of rewrites by the other processes.
    EXPECT_NE(conf.find("last_bkp_time=\"run 399\""), std::string::npos) << conf;
    EXPECT_NE(conf.find("bkp_module=\"Mod\""), std::string::npos) << conf;
}

TEST_F(NetBkpTask, DeletingTheRunningTaskStopsItsCopyAndItsOwnScheduleLine) {
    QAVOSCHEDULE s = Daily("/usr/qavo/bin/qavonetbkp -a \"Photo\"");
    ASSERT_EQ(QAVOScheduleSet(&s), 0);
    // Twenty million bytes copied at --bwlimit=100 keeps rsync running long enough for the delete
    // to find it.
    ASSERT_EQ(Sh("mkdir -p /tmp/src /tmp/dst && head -c 20000000 /dev/zero > /tmp/src/big"), 0);
    // The queue lists Photo ahead of docs.
    WriteFile(SZF_NETBKP_QUEUE, "Photo\ndocs\n");
    const pid_t run = fork();
    if (run == 0) {
        execl("/usr/bin/rsync", "rsync", "-a", "-W", "--delete", "--timeout=600", "--bwlimit=100",
              "/tmp/src/", "/tmp/dst/", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(run, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    char *names[] = {const_cast<char *>("photo")};
    // The name is deleted in lowercase.
    EXPECT_EQ(QAVONetBackupDelete(names, 1), 1);
    int status = 0;
    pid_t ended = 0;
    // WNOHANG returns 0 while rsync runs. The loop polls 100 times at 100 ms, about ten seconds.
    for (int i = 0; i < 100 && ended == 0; ++i) {
        ended = waitpid(run, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        // If rsync is still running, it is killed and reaped so no child outlives the test, and
        // the next check then fails.
        kill(run, SIGKILL);
        waitpid(run, &status, 0);
    }
    EXPECT_EQ(ended, run) << "the running copy was not stopped";
    EXPECT_EQ(ReadFile(SZF_NETBKP_CONF).find("[Photo]"), std::string::npos);
    EXPECT_EQ(Crontab().find("-a \"Photo\""), std::string::npos);
}

}  // namespace
