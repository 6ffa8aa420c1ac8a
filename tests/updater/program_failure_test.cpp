// The programs the updater starts after the flash holds the new system (the
// database's start, the photo database's statements and re-index, the
// removal of the backup), each failed every way it can fail: the update's
// result stands, the failure is told, and nothing but the update's own
// remaining steps follows it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "appliance.h"
#include "flash_fixture.h"
#include "program_failure.h"
#include "qavosim.h"
#include "updt_analyze.h"
#include "updt_fixup.h"
#include "updt_msys.h"
#include "updt_status.h"

using qtest::ClearStandin;
using qtest::FailStandin;
using qtest::Way;

namespace {

using qflashtest::Bytes;
using qflashtest::Random;

constexpr const char kPgsql[] = "/usr/qavo/etc/rc.d/S20pgsql.sh";

// rm's output is not read; its cut is a removal killed half-way: it removes
// the first file of the backup folder and dies.
std::string RmFails(Way w) {
    return w == Way::kCut ? "partial" : qtest::WrapperWay(w);
}

// The files of a backup folder, by name.
std::vector<std::string> Listing(const std::string &dir) {
    std::string out;
    if (qtest::Sh("ls -A '" + dir + "' 2>/dev/null", &out) != 0) return {};
    return qtest::Lines(out);
}

// A full-edition chip as laid out new, and a 2.0.3.520 package with a
// kernel and a RAM disk in /volume1/upd@te.
struct WholeRun {
    const std::string pkg = "/volume1/upd@te";
    std::unique_ptr<qsim::Appliance> hw;
    Bytes before;

    WholeRun() {
        qtest::Sh("rm -rf " + pkg);
        hw = std::make_unique<qsim::Appliance>("edition full\nstrict on\nuptime 120\n");
        before = hw->Chip();
        EXPECT_EQ(qtest::Sh("mkdir -p " + pkg + " && ln -sf " + qtest::BuildDir() + "/updater " +
                            pkg + "/updater"),
                  0);
        qtest::WriteFile(pkg + "/VERSION", Version("520"));
        for (auto [file, size, seed] : {std::tuple{"zImage", 700000, 7}, {"rd.bin", 1500000, 8}}) {
            const Bytes b = Random(static_cast<size_t>(size), static_cast<uint32_t>(seed));
            qtest::WriteFile(pkg + "/" + file, std::string(b.begin(), b.end()));
        }
    }

    static std::string Version(const std::string &build) {
        return "unique=\"qavomark_ixp420_1hd\"\nmajorversion=\"2\"\nminorversion=\"0\"\n"
               "buildphase=\"3\"\nbuildnumber=\"" +
               build + "\"\n";
    }

    int Run() const {
        return qtest::Exec({"/bin/bash", "-c", "env " + qtest::ShimEnv() + " " + pkg + "/updater"});
    }
};

bool UpdateLogHas(const std::string &text) {
    return qtest::FileExists(UPDT_LOG_FILE) &&
           qtest::ReadFile(UPDT_LOG_FILE).find(text) != std::string::npos;
}

// A whole update whose program fails after the flash was written: it
// completes (0, the new images in place, the completion logged), and
// check() looks at what the failure left.
int CompletedUpdate(const std::function<void(const WholeRun &)> &check) {
    qtest::ClearSyslog();
    qtest::RemoveFile(UPDT_LOG_FILE);
    WholeRun run;
    const int code = run.Run();
    EXPECT_NE(run.hw->Chip(), run.before) << "the images were not written";
    EXPECT_EQ(qtest::ReadFile(UPDT_PROGRESS_FILE).substr(0, 4), "R:0:");
    EXPECT_TRUE(UpdateLogHas("Congratulation!! The update has been completed!!"));
    check(run);
    return code;
}

}  // namespace

// The database's start and the removal of the backup, in a whole update:
// the update completes whatever they give. A database that does not start
// is logged and its statements, which fail without it, are still tried and
// told; a backup that is not removed (or only in part) has lost its record
// first, so that no later run takes it over as an interrupted update's.
TEST(UpdaterProgramFailure, WholeUpdateStandsAndTellsTheFailure) {
    const std::vector<qtest::FailedProgramRow> rows = {
        // The start script's output is not read: no cut.
        {"updater/main.cpp:Configuration",
         "S20pgsql.sh",
         "start",
         [] { qtest::WriteFile("/etc.defaults/VERSION", WholeRun::Version("480")); },
         [](Way w) {
             // Its stop, with the other services', succeeds.
             if (qtest::LayFailing(kPgsql)) qtest::FailCall(kPgsql, "start", w);
             // Without the database its statements fail.
             FailStandin("su", Way::kExit1);
         },
         [] {
             return CompletedUpdate([](const WholeRun &run) {
                 EXPECT_TRUE(qtest::SyslogHas("failed to start postgre database"));
                 EXPECT_EQ(qtest::CallsOfProgram("su").size(), 3u);
                 EXPECT_TRUE(UpdateLogHas("The photo database was not brought up to date whole"));
                 EXPECT_FALSE(qtest::FileExists(run.pkg + "/b@ckup"));
             });
         },
         0,
         [] { return std::string(); },
         // The photo database's statements (which fail without it: the su
         // stand-in fails them here) and re-index, the backup's removal.
         {"su -l", "qavoindex -R", "rm -rf"},
         [] {
             qtest::LiftFailing(kPgsql);
             ClearStandin("su");
         },
         {Way::kExit1, Way::kKilled}},
        qtest::Failing(
            "updater/main.cpp:RemoveBackup", "/usr/bin/rm", "/volume1/upd@te/b@ckup",
            [] { qtest::WriteFile("/etc.defaults/VERSION", WholeRun::Version("500")); },
            [] {
                return CompletedUpdate([](const WholeRun &run) {
                    EXPECT_TRUE(qtest::SyslogHas(
                        "failed to execute cmd=[/bin/rm -rf /volume1/upd@te/b@ckup]"));
                    const std::vector<std::string> kept = Listing(run.pkg + "/b@ckup");
                    EXPECT_FALSE(kept.empty()) << "the backup is gone";
                    for (const std::string &f : kept)
                        EXPECT_NE(f, "directory") << "the backup kept its record";
                });
            },
            0, [] { return std::string(); }, {}, {Way::kExit1, Way::kKilled, Way::kCut}, RmFails),
    };
    qtest::DriveFailures(rows);
}

namespace {

constexpr uint32_t kUnit = 16384;
// The module's partitions in units (RedBoot, zImage, rd.gz, AllLib.tgz,
// vendor, qavocfg, RedBoot Config, FIS Directory).
constexpr std::array<uint32_t, 8> kUnits = {16, 128, 192, 512, 8, 16, 4, 4};

// An update of an M-Systems module with data of its own in every partition,
// a kernel and a RAM disk in the package folder /tmp/upd, done in this
// process as the updater's module back-end does it.
int ModuleUpdate() {
    qsim::Appliance hw("msys on\n");
    UPDTSelectEdition(0);
    Bytes chip = hw.Chip();
    size_t at = 0;
    for (size_t i = 0; i < kUnits.size(); ++i) {
        const Bytes d = Random(kUnits[i] * kUnit, 300 + static_cast<uint32_t>(i));
        std::copy(d.begin(), d.end(), chip.begin() + static_cast<long>(at));
        at += d.size();
    }
    EXPECT_TRUE(hw.Load(chip));
    qtest::Sh("rm -rf /tmp/upd /tmp/vol && mkdir /tmp/upd /tmp/vol");
    snprintf(szUpdateDir, sizeof szUpdateDir, "%s", "/tmp/upd");
    snprintf(szVolume, sizeof szVolume, "%s", "/tmp/vol");
    blGroupUpdate = 0;
    for (auto [file, size, seed] :
         {std::tuple{"zImage", 100 * kUnit + 123, 1u}, {"rd.bin", 150 * kUnit, 2u}}) {
        const Bytes b = Random(size, seed);
        qtest::WriteFile(std::string("/tmp/upd/") + file, std::string(b.begin(), b.end()));
    }
    EXPECT_EQ(chdir("/tmp/upd"), 0);
    qtest::ClearSyslog();
    qtest::RemoveFile(UPDT_LOG_FILE);
    char stage = 'A';
    const int code = UPDTMSysUpdate(&stage);
    EXPECT_EQ(chdir("/"), 0);
    EXPECT_EQ(stage, 'R');
    EXPECT_NE(hw.Chip(), chip) << "the images were not written";
    EXPECT_TRUE(UpdateLogHas("Congratulation!! The update has been completed!!"));
    return code;
}

}  // namespace

// The photo database's steps and the module's backup removal: each step
// that fails is told, the steps after it still run, and the call's result
// is the update's.
TEST(UpdaterProgramFailure, LateStepsTellTheFailureAndGoOn) {
    const std::vector<qtest::FailedProgramRow> rows = {
        // Neither su's nor the indexer's output is read (it goes to the
        // update log): no cut.
        {"updater/updt_fixup.cpp:UpdatePhotoDatabase",
         "su",
         "",
         [] {
             nPhotoDBFix = 0x3;
             blDropMediaServerDB = 1;
         },
         [](Way w) { FailStandin("su", w); },
         [] {
             qtest::ClearSyslog();
             qtest::RemoveFile(UPDT_LOG_FILE);
             const int r = UpdatePhotoDatabase();
             // Every statement, the drop and the re-index were still tried.
             EXPECT_EQ(qtest::CallsOfProgram("su").size(), 5u);
             EXPECT_EQ(qtest::CallsOfProgram("qavoindex").size(), 1u);
             EXPECT_TRUE(qtest::SyslogHas("failed to execute cmd=[su -l admin -c "));
             EXPECT_TRUE(UpdateLogHas("The photo database was not brought up to date whole"));
             return r;
         },
         0,
         [] { return std::string(); },
         {"su -l", "qavoindex -R"},
         [] { ClearStandin("su"); },
         {Way::kExit1, Way::kKilled}},
        {"updater/updt_fixup.cpp:UpdatePhotoDatabase",
         "qavoindex",
         "-R",
         [] {},
         [](Way w) { FailStandin("qavoindex", w); },
         [] {
             qtest::ClearSyslog();
             qtest::RemoveFile(UPDT_LOG_FILE);
             const int r = UpdatePhotoDatabase();
             EXPECT_TRUE(
                 qtest::SyslogHas("failed to execute cmd=[/usr/qavo/bin/qavoindex -R all]"));
             EXPECT_TRUE(UpdateLogHas("The photo database was not brought up to date whole"));
             return r;
         },
         0,
         [] { return std::string(); },
         {},
         [] { ClearStandin("qavoindex"); },
         {Way::kExit1, Way::kKilled}},
        qtest::Failing(
            "updater/updt_msys.cpp:UPDTMSysUpdate", "/usr/bin/rm", "/tmp/upd/b@ckup",
            [] {
                nPhotoDBFix = 0;
                blDropMediaServerDB = 0;
            },
            [] {
                const int code = ModuleUpdate();
                EXPECT_TRUE(
                    qtest::SyslogHas("failed to execute cmd=[/bin/rm -rf /tmp/upd/b@ckup]"));
                const std::vector<std::string> kept = Listing("/tmp/upd/b@ckup");
                EXPECT_FALSE(kept.empty()) << "the backup is gone";
                for (const std::string &f : kept)
                    EXPECT_NE(f, "directory") << "the backup kept its record";
                return code;
            },
            0, [] { return std::string(); }, {}, {Way::kExit1, Way::kKilled, Way::kCut}, RmFails),
    };
    qtest::DriveFailures(rows);
    nPhotoDBFix = 0;
    blDropMediaServerDB = 0;
}
