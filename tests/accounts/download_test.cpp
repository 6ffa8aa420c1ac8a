/*
 * Tests for QAVODownloadInfoSet and QAVODownloadInfoGet, which write and read the download
 * settings as quoted key="value" lines in the file at SLIB_QAVOINFO_PATH. Each test either writes
 * through Set and inspects the raw file, or plants keys with svctest::SetKey and checks how Get
 * parses them. Several tests start a scheduler daemon and use its recorded signals to check
 * whether a write sends it SIGHUP, which depends on its pid file and on a restore marker in /tmp.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "appliance.h"
#include "qavo_download.h"
#include "services_support.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"

namespace {

// Any result of 0 or less yields "<absent>", so tests compare strings without checking a return
// code; the value must fit the 64-byte buffer.
std::string Key(const char *key) {
    char value[64];
    int r = SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, key, value, sizeof(value), 0);
    return r > 0 ? value : "<absent>";
}

// A zeroed record stores both flags as "no", order 0 as "request" and an empty window; reading
// that empty window back yields "00:00-00:00".
TEST(DownloadInfo, AllZeroRecordStoresOffValuesAndReadsBackTheEmptyWindow) {
    QAVODOWNLOADINFO zero{};
    ASSERT_EQ(QAVODownloadInfoSet(&zero), 0);
    const std::string conf = qtest::ReadFile(SLIB_QAVOINFO_PATH);
    for (const char *line :
         {"download_enabled=\"no\"\n", "download_order=\"request\"\n", "download_when=\"\"\n",
          "download_ul_rate=\"0\"\n", "download_dl_rate=\"0\"\n", "download_start_port=\"0\"\n",
          "download_end_port=\"0\"\n", "download_port_map_enabled=\"no\"\n"}) {
        EXPECT_NE(conf.find(line), std::string::npos) << line;
    }
    QAVODOWNLOADINFO back;
    // Filling with 0x5A proves that each checked field was written by Get rather than left over.
    memset(&back, 0x5A, sizeof(back));
    ASSERT_EQ(QAVODownloadInfoGet(&back), 0);
    EXPECT_STREQ(back.szDLTime, "00:00-00:00");
    EXPECT_EQ(back.fDLEnabled, 0);
    EXPECT_EQ(back.iDLOrder, 0);
    EXPECT_EQ(back.iULRate, 0);
    EXPECT_EQ(back.iEndPort, 0);
    EXPECT_EQ(back.fDLPortMapEnabled, 0);
}

TEST(DownloadInfo, RecordRoundTripsAndTheRunningSchedulerReloadsOnce) {
    ASSERT_EQ(svctest::StartDaemon("scheduler"), 0);
    // Order 1 is stored as "user" and 40 as download_ul_rate, as checked below.
    QAVODOWNLOADINFO in{1, "01:30-06:45", 1, 40, 250, 6881, 6889, 1};
    ASSERT_EQ(QAVODownloadInfoSet(&in), 0);
    // Exactly one SIGHUP per write, not one per key.
    EXPECT_EQ(svctest::SignalsOf("scheduler"), std::vector<std::string>{"SIGHUP"});
    QAVODOWNLOADINFO out{};
    ASSERT_EQ(QAVODownloadInfoGet(&out), 0);
    // The whole record must match, including the bytes of szDLTime after its terminator, which are
    // zero in both records.
    EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0);
    EXPECT_EQ(Key("download_order"), "user");
    EXPECT_EQ(Key("download_ul_rate"), "40");
}

// "YES" and "User" read as off and "request", while the exact "yes" reads as on; "12kb" reads as
// 12, so the leading digits are taken.
TEST(DownloadInfo, OnlyExactLowerCaseWordsReadAsOn) {
    svctest::SetKey("download_enabled", "YES");
    svctest::SetKey("download_order", "User");
    svctest::SetKey("download_port_map_enabled", "yes");
    svctest::SetKey("download_dl_rate", "12kb");
    QAVODOWNLOADINFO info{};
    ASSERT_EQ(QAVODownloadInfoGet(&info), 0);
    EXPECT_EQ(info.fDLEnabled, 0);
    EXPECT_EQ(info.iDLOrder, 0);
    EXPECT_EQ(info.fDLPortMapEnabled, 1);
    EXPECT_EQ(info.iDLRate, 12);
}

// The 12-character window overflows its field, so Get returns -1 and logs an error, yet
// download_enabled, read earlier, is already set to 1.
TEST(DownloadInfo, WindowTooLongForItsFieldFailsTheReadAfterTheFieldsBeforeIt) {
    svctest::SetKey("download_enabled", "yes");
    svctest::SetKey("download_when", "01:30-06:45x");
    QAVODOWNLOADINFO info{};
    EXPECT_EQ(QAVODownloadInfoGet(&info), -1);
    EXPECT_EQ(info.fDLEnabled, 1);
    EXPECT_TRUE(qtest::SyslogHas("sdk/qavofetchmora", LOG_ERR));
}

TEST(DownloadInfo, WindowFillingItsFieldIsWrittenWithoutReadingPastIt) {
    QAVODOWNLOADINFO in{};
    // The copy fills every byte of the field and leaves no terminator, so Set must stop at the
    // field's end.
    memcpy(in.szDLTime, "0123456789AB", sizeof(in.szDLTime));  // no terminator
    ASSERT_EQ(QAVODownloadInfoSet(&in), 0);
    EXPECT_EQ(Key("download_when"), "0123456789AB");
}

// No scheduler to tell: restoring defaults, or none running, or a pid file
// that names no daemon (the caller, init, every process). The write still
// succeeds and no process is signalled.
TEST(DownloadInfo, WriteSucceedsWithoutSignalWhenThereIsNoSchedulerToTell) {
    ASSERT_EQ(svctest::StartDaemon("scheduler"), 0);
    const std::string live = qtest::ReadFile("/var/run/scheduler.pid");
    // While the restore marker exists, the write succeeds and the running scheduler gets no
    // signal.
    qtest::WriteFile("/tmp/doingdefault.chk", "");
    QAVODOWNLOADINFO info{};
    info.fDLEnabled = 1;
    EXPECT_EQ(QAVODownloadInfoSet(&info), 0);
    EXPECT_TRUE(svctest::SignalsOf("scheduler").empty());
    qtest::RemoveFile("/tmp/doingdefault.chk");

    const std::string self = std::to_string(getpid()) + "\n";
    // Pid files naming -1, 0, 1, this process, junk or an unused pid must each let the write
    // succeed.
    for (const std::string &pidFile : {std::string("-1\n"), std::string("0\n"), std::string("1\n"),
                                       self, std::string("junk\n"), std::string("999999\n")}) {
        qtest::WriteFile("/var/run/scheduler.pid", pidFile);
        EXPECT_EQ(QAVODownloadInfoSet(&info), 0) << pidFile;
    }
    qtest::RemoveFile("/var/run/scheduler.pid");
    EXPECT_EQ(QAVODownloadInfoSet(&info), 0);
    EXPECT_TRUE(svctest::SignalsOf("scheduler").empty());
    qtest::WriteFile("/var/run/scheduler.pid", live);
    // Putting the live pid back and finding the scheduler running shows that none of these writes
    // stopped it.
    EXPECT_NE(svctest::RunningPid("scheduler"), 0) << "the scheduler was killed";
    EXPECT_EQ(Key("download_enabled"), "yes");
}

// The restore marker counts only as root's own file: another account's file,
// link or FIFO at its name does not keep a running scheduler from being told.
TEST(DownloadInfo, APlantedRestoreMarkerDoesNotSilenceTheScheduler) {
    // A sticky, world-writable /tmp lets another account plant the marker.
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    ASSERT_EQ(svctest::StartDaemon("scheduler"), 0);
    QAVODOWNLOADINFO info{};
    info.fDLEnabled = 1;
    size_t told = 0;
    for (const char *form : {"file", "link", "fifo"}) {
        SCOPED_TRACE(form);
        qtest::RemoveFile("/tmp/doingdefault.chk");
        if (strcmp(form, "file") == 0)
            qtest::WriteFile("/tmp/doingdefault.chk", "");
        else if (strcmp(form, "link") == 0)
            ASSERT_EQ(symlink("/etc/qavoinfo.conf", "/tmp/doingdefault.chk"), 0);
        else
            ASSERT_EQ(mkfifo("/tmp/doingdefault.chk", 0666), 0);
        // lchown gives uid 1000 the marker itself, not the file a link points to.
        ASSERT_EQ(lchown("/tmp/doingdefault.chk", 1000, 1000), 0);
        EXPECT_EQ(QAVODownloadInfoSet(&info), 0);
        const std::vector<std::string> signals = svctest::SignalsOf("scheduler");
        // The signals accumulate, so each round must add exactly one.
        ++told;
        ASSERT_EQ(signals.size(), told) << "the scheduler was not told";
        EXPECT_EQ(signals.back(), "SIGHUP");
    }
    qtest::RemoveFile("/tmp/doingdefault.chk");
}

// Both calls fail with -1 and set ERR_BAD_PARAMETERS.
TEST(DownloadInfo, NullRecordsAreRefused) {
    EXPECT_EQ(QAVODownloadInfoGet(nullptr), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
    EXPECT_EQ(QAVODownloadInfoSet(nullptr), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

}  // namespace
