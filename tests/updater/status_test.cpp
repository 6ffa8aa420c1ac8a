// The updater's command runner, progress records and partition unlocking.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance.h"
#include "qavosim.h"
#include "updt_patchinfo.h"
#include "updt_status.h"

using namespace qtest;

// UPDTExecute returns 0 only when the command exits normally with status 0; a null command, a
// nonzero exit and death by a signal each give -1.
TEST(UpdtExecute, OnlyANormalExitZeroSucceeds) {
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    EXPECT_EQ(UPDTExecute("true"), 0);
    // Cleared so the syslog checks below see only records from these calls; the later check for
    // ret = 137 may match the record of either signal case.
    ClearSyslog();
    EXPECT_EQ(UPDTExecute("exit 1"), -1);
    EXPECT_TRUE(SyslogHas("failed to execute cmd=[exit 1], ret = 1", LOG_ERR));
    // Killed by a signal: the shell, or the command it runs.
    EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
    EXPECT_EQ(UPDTExecute("/bin/sh -c 'kill -TERM $$'"), -1);
    EXPECT_TRUE(SyslogHas("ret = 137"));
}

// The update log's messages without their times.
std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    for (auto &l : Lines(ReadFile(UPDT_LOG_FILE))) {
        // Each line is expected to start with a 19-character time and a tab; a line without a tab
        // is kept whole so that the failure shows it.
        const size_t tab = l.find('\t');
        EXPECT_EQ(tab, 19u) << l;
        out.push_back(tab == std::string::npos ? l : l.substr(tab + 1));
    }
    return out;
}

TEST(UpdtExecute, WhatACommandSaysGoesToTheUpdateLogNotTheTerminal) {
    RemoveFile(UPDT_LOG_FILE);
    // The process's own output goes to a file meanwhile: nothing of the
    // command's may arrive there, and its descriptors come back.
    const int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
    const int own = open("/tmp/own.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(own, 0);
    dup2(own, STDOUT_FILENO);
    dup2(own, STDERR_FILENO);
    // The command's stdout and stderr both reach the update log, each line prefixed with the
    // command's first word and a colon, as "echo: out".
    const int a = UPDTExecute("echo out; echo err >&2; echo 'echo: named'");
    const int b = UPDTExecute("/bin/dd if=/dev/zero of=/dev/null bs=16384 count=2");
    // 9000 bytes on one line: the log keeps 8192 and notes the 808 left out (9000 - 8192); exit 3
    // still makes the call fail after its output is logged.
    const int c = UPDTExecute("head -c 9000 /dev/zero | tr '\\0' x; exit 3");
    // Shows the process's own stdout still points at the file after the three calls.
    ASSERT_EQ(write(STDOUT_FILENO, "mine\n", 5), 5);
    dup2(saved[0], STDOUT_FILENO);
    dup2(saved[1], STDERR_FILENO);
    close(own);
    close(saved[0]);
    close(saved[1]);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(ReadFile("/tmp/own.out"), "mine\n");
    const auto log = LogMessages();
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5),
              (std::vector<std::string>{"echo: out", "echo: err", "echo: named",
                                        "dd: 2+0 records in", "dd: 2+0 records out"}));
    // rfind at 0 is a prefix test, since the rest of dd's line holds a time and a rate that vary.
    EXPECT_EQ(log[5].rfind("dd: 32768 bytes (33 kB, 32 KiB) copied", 0), 0u) << log[5];
    // At most 8 KiB of what a command says.
    EXPECT_EQ(log[6], "head: " + std::string(8192, 'x'));
    EXPECT_EQ(log[7], "head: 808 bytes more of its output left out");

    // Started with its standard output closed: the command's output is
    // still kept from it, and it stays closed.
    RemoveFile(UPDT_LOG_FILE);
    const int out = dup(STDOUT_FILENO);
    close(STDOUT_FILENO);
    EXPECT_EQ(UPDTExecute("echo closed"), 0);
    // F_GETFD failing shows descriptor 1 is still closed after the call.
    EXPECT_EQ(fcntl(STDOUT_FILENO, F_GETFD), -1);
    dup2(out, STDOUT_FILENO);
    close(out);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"echo: closed"});
}

// Each record is padded with spaces to 12 characters, so a shorter one ("P:0:" plus 8 spaces)
// fully covers a longer one ("A:100:" plus 6).
TEST(UpdtProgress, RecordsOverwriteInPlace) {
    UPDTSetProgress('A', 100);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "A:100:      ");
    UPDTSetProgress('P', 0);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "P:0:        ");
    UPDTSetProgress('P', -20);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "P:-20:      ");
}

// A link, a dangling link or a FIFO at the name is replaced by a regular file holding the record
// and is never written through; a folder makes the call return -1.
TEST(UpdtProgress, NeitherALinkNorAnythingButItsOwnRegularFileIsWritten) {
    WriteFile("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", UPDT_PROGRESS_FILE), 0);
    EXPECT_EQ(UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "A:0:      ", 1), 0);
    EXPECT_EQ(ReadFile("/tmp/victim"), "keep");
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "A:0:      ");
    // A dangling link is not followed to create its target either.
    RemoveFile(UPDT_PROGRESS_FILE);
    ASSERT_EQ(symlink("/tmp/absent", UPDT_PROGRESS_FILE), 0);
    EXPECT_EQ(UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "A:0:      ", 1), 0);
    EXPECT_FALSE(FileExists("/tmp/absent"));
    RemoveFile(UPDT_PROGRESS_FILE);
    ASSERT_EQ(mkfifo(UPDT_PROGRESS_FILE, 0644), 0);
    EXPECT_EQ(UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:5:      ", 1), 0);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "P:5:      ");
    // A folder at the name is no file to replace.
    RemoveFile(UPDT_PROGRESS_FILE);
    ASSERT_EQ(mkdir(UPDT_PROGRESS_FILE, 0755), 0);
    EXPECT_EQ(UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "A:0:      ", 1), -1);
}

// The journal is cleared after the edition is chosen, so only the unlock call's entries are
// collected, in the order mtd0 to mtd3.
TEST(UpdtLockAll, PomletUnlocksTheFourWritablePartitions) {
    qsim::Appliance hw("edition pomlet\nlock all\n");
    UPDTSelectEdition(1);
    hw.ClearJournal();
    ASSERT_EQ(UPDTUnlockAllPartition(), 0);
    std::vector<std::string> devs;
    for (auto &j : hw.Journal())
        if (j.kind == "unlock") devs.push_back(j.dev);
    EXPECT_EQ(devs, (std::vector<std::string>{"mtd0", "mtd1", "mtd2", "mtd3"}));
}

TEST(UpdtProgress, ALockedFileDropsTheRecord) {
    UPDTSetProgress('A', 0);
    int fd = open(UPDT_PROGRESS_FILE, O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    // While another descriptor holds a shared flock, both values of the last argument give -2 and
    // the old record stays; a missing folder gives -1.
    EXPECT_EQ(UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:5:      ", 1), -2);
    EXPECT_EQ(UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:5:      ", 0), -2);
    close(fd);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "A:0:      ");
    EXPECT_EQ(UPDTWriteStatusFile("/nonexistent/x", "x", 1), -1);
}

TEST(UpdtLog, TruncatedOnlyAboveTheLimit) {
    WriteFile(UPDT_LOG_FILE, std::string(10000, 'x'));
    UPDTTruncateLog();
    UPDTLog("100% done");
    std::string log = ReadFile(UPDT_LOG_FILE);
    // 10000 old bytes, a newline, a 19-character time, a tab, 9 message characters and a newline:
    // 10031.
    EXPECT_EQ(log.size(), 10000u + 19 + 1 + 9 + 2);  // a newline ends the old text first
    EXPECT_EQ(log.substr(log.size() - 11), "\t100% done\n");
    WriteFile(UPDT_LOG_FILE, std::string(10001, 'x'));
    UPDTTruncateLog();
    UPDTLog("Start of the update...");
    // 19 + 1 + 22 + 1 = 43: above 10000 bytes the old text was emptied before the new line was
    // written.
    EXPECT_EQ(ReadFile(UPDT_LOG_FILE).size(), 19u + 1 + 22 + 1);
}
