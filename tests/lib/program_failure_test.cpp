// The library's own calls that start a program, each with its program
// failed every way its stand-in can fail: the call gives the failure's
// result (or, with no result to give, logs it), runs nothing after it but
// what its row allows, and leaves what it guards as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "program_failure.h"
#include "slib_file.h"
#include "slib_media.h"
#include "slib_sysquery.h"

namespace {

using qtest::ClearStandin;
using qtest::FailStandin;
using qtest::Way;

// A tree du measures: 12 KiB in one file.
const char kTree[] = "/volume1/t";

// du fails once it printed its whole line (exit 1, killed), or is cut after
// the first half of it.
std::string DuFails(Way w) {
    return w == Way::kExit1 ? "done 1" : w == Way::kKilled ? "done kill" : "cut";
}

// Runs the indexer for a photo; true when a failure of it was logged.
bool IndexFailureLogged() {
    qtest::ClearSyslog();
    SLIBMediaIndexPath("/volume1/photo/a.jpg", SLIB_MEDIA_INDEX_ADD);
    return qtest::SyslogHas("Failed to run qavoindex, mode=1. reason = ", LOG_ERR);
}

}  // namespace

TEST(LibraryProgramFailure, CallsTellTheFailureAndChangeNothingAfter) {
    const std::vector<qtest::FailedProgramRow> rows = {
        // du prints its size before it exits: a du that failed or died
        // after a whole line, or was cut half-way through it, has measured
        // nothing, however its line reads.
        qtest::Failing(
            "lib/slib_file.cpp:SLIBGetDirSizeByDu", "/usr/bin/du", "",
            [] {
                ASSERT_EQ(qtest::Sh(std::string("mkdir -p ") + kTree +
                                    " && head -c 12288 "
                                    "/dev/zero > " +
                                    kTree + "/f"),
                          0);
                EXPECT_EQ(SLIBGetDirSizeByDu(kTree), 12u * 1024);
            },
            [] { return SLIBGetDirSizeByDu(kTree) == 0 ? 0 : 1; }, 0, [] { return std::string(); },
            {}, {Way::kExit1, Way::kKilled, Way::kCut}, DuFails),
        // The indexer's output is not read (no cut); the call has no result:
        // the failure is logged.
        {"lib/slib_media.cpp:SLIBMediaIndexPath",
         "qavoindex",
         "-a",
         [] {
             qtest::WriteFile("/etc.defaults/qavoinfo.conf",
                              qtest::ReadFile("/etc.defaults/qavoinfo.conf") +
                                  "supportmediaservice=\"yes\"\nsupportphoto=\"yes\"\n");
             EXPECT_FALSE(IndexFailureLogged());
         },
         [](Way w) { FailStandin("qavoindex", w); },
         [] { return IndexFailureLogged() ? -1 : 0; },
         -1,
         [] { return std::string(); },
         {},
         [] { ClearStandin("qavoindex"); },
         {Way::kExit1, Way::kKilled}},
        // The domain tool's output is not read (no cut): a tool that failed
        // or died has accepted nothing.
        {"lib/slib_sysquery.cpp:CheckCredential",
         "net",
         "rpc",
         [] {
             ASSERT_EQ(mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0)
                 << strerror(errno);
             qtest::InstallStandin(SLIB_DOMAIN_NET_TOOL);
             ASSERT_EQ(qtest::Sh("mkdir -p -m 0700 /usr/qavo/etc/private"), 0);
             qtest::WriteFile(SLIB_PDC_IP_PATH, "10.0.0.5:pdc\n");
             EXPECT_EQ(BlSLIBCheckDomainCredential("alice", "pw"), 1);
         },
         [](Way w) { FailStandin("net", w); },
         [] { return BlSLIBCheckDomainCredential("alice", "pw"); },
         0,
         [] { return std::string(); },
         {},
         [] { ClearStandin("net"); },
         {Way::kExit1, Way::kKilled}},
    };
    qtest::DriveFailures(rows);
    umount2("/usr/local/bin", MNT_DETACH);
}
