// The updater program end to end: started as a process in the appliance root
// with the kernel shim preloaded, against the flash emulator (strict NOR
// writes), with the real dd, mv and rm. Each case checks the exit status, the
// progress records in the order written, the message file, the update log,
// the system log, the start scripts called and the chip byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_fixture.h"
#include "qavo_mtd.h"
#include "qavo_net.h"
#include "qavosim.h"
#include "slib_keyvalue.h"
#include "updt_driver.h"
#include "updt_status.h"

using namespace qtest;

namespace {

using qflashtest::Bytes;
using qflashtest::PutLE;
using qflashtest::Random;

const std::string kPkg = "/volume1/upd@te";

std::string Version(const std::string &build, const std::string &unique = "qavomark_ixp420_1hd",
                    const std::string &phase = "3") {
    return "unique=\"" + unique + "\"\nmajorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"" +
           phase + "\"\nbuildnumber=\"" + build + "\"\n";
}

// One shell word.
std::string Quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The progress records as written, one after the other ("A:0", "P:60", ...).
std::vector<std::string> Records() {
    std::vector<std::string> out;
    if (!FileExists("/sim/records.log")) return out;
    for (auto &l : Lines(ReadFile("/sim/records.log"))) {
        EXPECT_EQ(l.size() >= 6 ? l.substr(l.size() - 6) : "", "      ") << l;
        out.push_back(l.substr(0, l.find_last_of(':')));
    }
    return out;
}

// The record the progress file shows: its text up to the second colon (a
// shorter record leaves blanks of a longer one behind it).
std::string Progress() {
    std::string t = ReadFile(UPDT_PROGRESS_FILE);
    size_t c = t.find(':');
    c = c == std::string::npos ? c : t.find(':', c + 1);
    EXPECT_NE(c, std::string::npos) << t;
    EXPECT_EQ(t.find_first_not_of(' ', c + 1), std::string::npos) << t;
    return c == std::string::npos ? t : t.substr(0, c);
}

// The update log's messages without their times.
std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    if (!FileExists(UPDT_LOG_FILE)) return out;
    for (auto &l : Lines(ReadFile(UPDT_LOG_FILE))) {
        size_t tab = l.find('\t');
        EXPECT_EQ(tab, 19u) << l;
        out.push_back(tab == std::string::npos ? l : l.substr(tab + 1));
    }
    return out;
}

// Start-script calls with the given action.
int ScriptCalls(const std::string &action) {
    int n = 0;
    for (auto &c : Calls())
        if (c.size() == 2 && c[0].rfind("/usr/qavo/etc/rc.d/", 0) == 0 && c[1] == action) ++n;
    return n;
}

// The records of a complete update from the backup on: P:30 + 5 x i per
// directory entry, then P:60 up to P:100 in steps the writer chose.
void ExpectCompleteRecords(const std::vector<std::string> &r, int entries) {
    std::vector<std::string> head = {"A:0", "A:10", "A:100", "P:0", "P:10", "P:20"};
    for (int i = 0; i < entries; ++i)
        head.push_back("P:" + std::to_string(30 + 5 * i));
    head.push_back("P:60");
    ASSERT_GT(r.size(), head.size() + 6);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + head.size()), head);
    int last = 60;
    size_t i = head.size();
    for (; i < r.size() && r[i].rfind("P:", 0) == 0; ++i) {
        int v = std::stoi(r[i].substr(2));
        EXPECT_GE(v, 60) << r[i];
        EXPECT_LE(v, 100) << r[i];
        last = v;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(std::vector<std::string>(r.begin() + i, r.end()),
              (std::vector<std::string>{"C:0", "C:100", "R:0", "R:0"}));
}

// One simulated appliance with an installed system (2.0 phase 3 build 500)
// and data in every flash partition, and a package in the update folder.
struct Road {
    // A pomlet unit changes the installed model; it goes back after.
    KeepFile info{"/etc.defaults/qavoinfo.conf"};
    bool pomlet;
    uint32_t chipBase;
    std::unique_ptr<qsim::Appliance> hw;
    std::vector<FISDIRENTRY> dir;
    Bytes before;
    std::string pkg;
    std::map<std::string, Bytes> images;  // partition name -> image

    explicit Road(bool pom, const std::string &extra = "", const std::string &folder = kPkg)
        : pomlet(pom), chipBase(pom ? 0xFFE00000 : 0xFF800000), pkg(folder) {
        hw = std::make_unique<qsim::Appliance>(std::string("edition ") + (pom ? "pomlet" : "full") +
                                               "\nstrict on\nuptime 120\n"
                                               "record /tmp/update.progress\n" +
                                               extra);
        if (pom) WriteFile("/etc.defaults/qavoinfo.conf", "unique=\"qavomark_ixp420_pomlet\"\n");
        ReadDir();
        Bytes chip = hw->Chip();
        for (size_t i = 0; i + 1 < dir.size(); ++i) {
            Bytes data = Random(dir[i].data_length, 100 + static_cast<uint32_t>(i));
            std::copy(data.begin(), data.end(), chip.begin() + (dir[i].flash_base - chipBase));
        }
        // Loaded raw and whole, the chip holds these bytes: no read-back.
        EXPECT_TRUE(hw->Load(chip));
        before = std::move(chip);
        EXPECT_EQ(Sh("mkdir -p " + Quote(pkg) + " && ln -sf " + BuildDir() + "/updater " +
                     Quote(pkg + "/updater")),
                  0);
        Package("520");
    }

    const char *DirDevice() const { return pomlet ? "/dev/mtd5" : "/dev/mtd7"; }

    void ReadDir() {
        int need = 0;
        int n = QAVOMTDGetPartitionInfo(DirDevice(), nullptr, 0, &need);
        ASSERT_GT(n, 0);
        dir.assign(n, FISDIRENTRY{});
        ASSERT_EQ(QAVOMTDGetPartitionInfo(DirDevice(), dir.data(), need, &need), n);
    }

    const FISDIRENTRY &Entry(const std::string &name) const {
        for (auto &e : dir)
            if (strncmp(e.szName, name.c_str(), 16) == 0) return e;
        ADD_FAILURE() << "no entry " << name;
        return dir[0];
    }

    void Package(const std::string &build, const std::string &unique = "") {
        std::string u =
            unique.empty() ? (pomlet ? "qavomark_ixp420_pomlet" : "qavomark_ixp420_1hd") : unique;
        WriteFile(pkg + "/VERSION", Version(build, u));
    }

    void Image(const std::string &part, const std::string &file, size_t n, uint32_t seed) {
        Bytes b = Random(n, seed);
        WriteFile(pkg + "/" + file, std::string(b.begin(), b.end()));
        images[part] = b;
    }

    // The usual package: a new kernel and RAM disk.
    void Images() {
        Image("zImage", "zImage", pomlet ? 200000 : 700000, 7);
        Image("rd.gz", "rd.bin", pomlet ? 300000 : 1500000, 8);
    }

    // The chip after the images were written in place.
    Bytes Expected() const {
        Bytes want = before;
        const FISDIRENTRY &d = dir.back();
        for (size_t i = 0; i < dir.size(); ++i) {
            std::string name(dir[i].szName, strnlen(dir[i].szName, 16));
            auto it = images.find(name);
            if (it == images.end()) continue;
            size_t at = dir[i].flash_base - chipBase;
            std::fill(want.begin() + at, want.begin() + at + dir[i].size, 0xFF);
            std::copy(it->second.begin(), it->second.end(), want.begin() + at);
            PutLE(want, d.flash_base - chipBase + i * 256 + 32,
                  static_cast<uint32_t>(it->second.size()));
        }
        return want;
    }

    // Runs the updater (by its path in the package unless told) with the
    // shim preloaded; prefix is a shell prefix (cd, exec -a, setpriv).
    int Run(const std::string &args = "", const std::string &prefix = "",
            std::string *out = nullptr) const {
        std::string env = ShimEnv();
        std::string cmd = prefix + " env " + env + " " + Quote(pkg + "/updater") + " " + args;
        if (prefix.find("exec -a") != std::string::npos)
            cmd = "export " + env + "; " + prefix + " " + Quote(pkg + "/updater") + " " + args;
        return Exec({"/bin/bash", "-c", cmd}, out);
    }
};

std::string FirstDiff(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size()) return "sizes differ";
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return "first difference at chip offset " + std::to_string(i);
    return "equal";
}

}  // namespace

TEST(UpdaterRoad, CompleteUpdateOnEachEditionWithAndWithoutTheSystemArchive) {
    for (bool pomlet : {false, true}) {
        for (bool archive : {true, false}) {
            SCOPED_TRACE(std::string(pomlet ? "pomlet" : "full") + (archive ? " archive" : ""));
            ClearCalls();
            ClearSyslog();
            RemoveFile(UPDT_LOG_FILE);
            RemoveFile("/sim/records.log");
            RemoveFile("/volume1/QavoUpgrade.tar.gz");
            Road r(pomlet);
            r.Images();
            if (archive) WriteFile(kPkg + "/hda1.tgz", "the system archive");
            ASSERT_EQ(r.Run(), 0);

            ExpectCompleteRecords(Records(), static_cast<int>(r.dir.size()));
            EXPECT_EQ(Progress(), "R:0");
            EXPECT_FALSE(FileExists(UPDT_MESSAGE_FILE));
            // The updater's own lines; the copies' statistics ("dd: ...")
            // come between them.
            auto own = LogMessages();
            own.erase(std::remove_if(own.begin(), own.end(),
                                     [](const std::string &m) { return m.rfind("dd: ", 0) == 0; }),
                      own.end());
            EXPECT_EQ(own, (std::vector<std::string>{
                               "Start of the update...",
                               "Upgrade from version 2.0.3.500 to version 2.0.3.520",
                               "Congratulation!! The update has been completed!!"}));
            const Bytes after = r.hw->Chip();
            const Bytes want = r.Expected();
            EXPECT_TRUE(after == want) << FirstDiff(after, want);
            // Services stopped and left stopped; the backup is gone, the
            // archive on the volume.
            EXPECT_GT(ScriptCalls("stop"), 0);
            EXPECT_EQ(ScriptCalls("start"), 0);
            EXPECT_FALSE(FileExists(kPkg + "/b@ckup"));
            EXPECT_EQ(FileExists("/volume1/QavoUpgrade.tar.gz"), archive);
            EXPECT_FALSE(FileExists(kPkg + "/hda1.tgz"));
            if (archive) {
                EXPECT_EQ(ReadFile("/volume1/QavoUpgrade.tar.gz"), "the system archive");
            }
            EXPECT_TRUE(SyslogHas("Start of the updater..."));
            EXPECT_TRUE(SyslogHas(pomlet ? "This is pomlet, gszDevMtdPartition=[/dev/mtd5]"
                                         : "This is not pomlet, gszDevMtdPartition=[/dev/mtd7]"));
            EXPECT_TRUE(SyslogHas("number of partitions = [" + std::to_string(r.dir.size()) + "]"));
            EXPECT_TRUE(SyslogHas("Turn on the reinstall library flag...!!"));
            EXPECT_TRUE(SyslogHas("Congratulation!! The update has been completed!!"));
            // Commands are logged as they ran, each word once and readable.
            EXPECT_TRUE(SyslogHas("szCmd=[/bin/rm -rf /volume1/upd@te/b@ckup]"));
            EXPECT_TRUE(
                SyslogHas("copy /dev/mtd1 to [/volume1/upd@te/b@ckup/mtd_zImage], attempt [0/3]"));
            // The kernel buffer was asked for (absent here: errno 38) and,
            // not given, is not released.
            auto klog = qsim::KernelLog();
            int alloc = 0, release = 0;
            for (auto &l : klog) {
                alloc += l.rfind("syscall 405 1 ", 0) == 0;
                release += l.rfind("syscall 405 0 ", 0) == 0;
            }
            EXPECT_EQ(alloc, 1);
            EXPECT_EQ(release, 0);
            EXPECT_TRUE(SyslogHas("fail to malloc mtd driver buffer, error = 38"));
        }
    }
}

// The RAM disk needs two erase blocks more than its partition has; the kernel
// and the library archive have three to spare each. The kernel gives the
// first block and shrinks, the RAM disk moves down one block and grows by
// two, the archive (no image in the package: it moves with its old data)
// moves up one block and shrinks. A unit's chip powers up with every block
// locked, so each block written must be unlocked first, also the ones that
// change hands.
TEST(UpdaterRoad, ResizingUpdateOnLockedAndUnlockedChips) {
    constexpr uint32_t kBlock = 0x20000;
    struct Case {
        const char *what;
        const char *sim;
        bool migrationFails;
        int code;
    } cases[] = {
        {"locked at power-up", "lock all\n", false, 0},
        {"unlocked at power-up", "lock none\n", false, 0},
        {"locked, rolled back after a failed migration", "lock all\n", true, 17},
        {"locked, the moved RAM disk cannot be written: rolled back",
         "lock all\nfault write mtd2 1 once\nfault write mtd2 2 once\nfault write mtd2 3 once\n",
         false, 20},
        // The RAM disk's entry cannot be written, and the roll-back's first
        // move of the kernel's window back fails once.
        {"locked, rolled back through a window move that fails once",
         "lock all\nfault setfisentry mtd7 2 once\nfault setpartinfo mtd1 2 once\n", false, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sh("rm -rf " + kPkg + " /usr/qavo/etc/manutil.conf /sim/records.log");
        Road r(false, c.sim);
        r.Image("zImage", "zImage", 13 * kBlock - 0x777, 21);
        r.Image("rd.gz", "rd.bin", 26 * kBlock - 0x1234, 22);
        if (c.migrationFails) Sh("mkdir -p /usr/qavo/etc/manutil.conf/x");
        r.hw->ClearJournal();
        ASSERT_EQ(r.Run(), c.code);

        Bytes want = r.before;
        if (c.code == 0) {
            // Where each of the three rows lies afterwards, and what it holds.
            struct Row {
                const char *name;
                int32_t move, grow;  // in blocks
                Bytes data;
            } rows[] = {
                {"zImage", 0, -1, r.images["zImage"]},
                {"rd.gz", -1, 2, r.images["rd.gz"]},
                {"AllLib.tgz", 1, -1, {}},
            };
            const FISDIRENTRY &old3 = r.Entry("AllLib.tgz");
            const size_t at3 = old3.flash_base - r.chipBase;
            rows[2].data.assign(r.before.begin() + at3, r.before.begin() + at3 + old3.data_length);
            const size_t dirAt = r.dir.back().flash_base - r.chipBase;
            for (const Row &row : rows) {
                for (size_t i = 0; i < r.dir.size(); ++i) {
                    if (strncmp(r.dir[i].szName, row.name, 16) != 0) continue;
                    const uint32_t base = r.dir[i].flash_base + row.move * kBlock;
                    const uint32_t size = r.dir[i].size + row.grow * kBlock;
                    const size_t at = base - r.chipBase;
                    std::fill(want.begin() + at, want.begin() + at + size, 0xFF);
                    std::copy(row.data.begin(), row.data.end(), want.begin() + at);
                    PutLE(want, dirAt + i * 256 + 16, base);
                    PutLE(want, dirAt + i * 256 + 24, size);
                    PutLE(want, dirAt + i * 256 + 32, static_cast<uint32_t>(row.data.size()));
                }
            }
        }
        const Bytes after = r.hw->Chip();
        EXPECT_TRUE(after == want) << FirstDiff(after, want);
        // Updated or rolled back: the backup is not kept.
        EXPECT_FALSE(FileExists(kPkg + "/b@ckup"));
        // Nothing was refused for a lock, and the boot loader's configuration
        // and the directory were never unlocked.
        for (auto &j : r.hw->Journal()) {
            if (j.kind == "write" || j.kind == "erase") {
                EXPECT_NE(j.result, -EROFS) << j.dev << " " << j.kind << " " << j.offset;
            }
            if (j.kind == "unlock") {
                EXPECT_TRUE(j.dev != "mtd6" && j.dev != "mtd7") << j.dev;
            }
        }
    }
}

namespace {

// One refusal or failure of the road: how to cause it, the exit status, the
// final record, whether the chip must be what it was and whether the
// services were stopped (and so are started again).
struct Failure {
    const char *name;
    const char *sim;  // extra description lines
    std::function<void(Road &)> setup;
    std::string prefix;  // shell prefix of the run
    int code;
    const char *record;
    bool stopped;
};

const std::string kNoDac =
    "setpriv --inh-caps -dac_override,-dac_read_search --bounding-set "
    "-dac_override,-dac_read_search";

// Another account (uid 1000) makes /tmp/lock before root does.
const std::string kForeignLockDir =
    "chmod 1777 /tmp && rm -rf /tmp/lock && "
    "setpriv --reuid 1000 --regid 1000 --clear-groups mkdir -m 0777 /tmp/lock";

const std::vector<Failure> &Failures() {
    static const std::vector<Failure> table = {
        // The starting directory cannot be opened (no read permission, and a
        // run without the capability to pass over it).
        {"start dir unreadable", "", [](Road &) { Sh("mkdir -m 0111 /tmp/start"); },
         "cd /tmp/start && " + kNoDac, 1, "A:-1", false},
        // ... or not entered again at the end.
        {"start dir not entered again", "fchdir errno 13\n", [](Road &r) { r.Images(); }, "", 2,
         "R:-2", true},
        {"started by /updater", "", [](Road &) {}, "exec -a /updater", 3, "A:-3", false},
        {"installed build unreadable", "",
         [](Road &) {
             WriteFile("/etc.defaults/VERSION",
                       "majorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"3\"\n");
         },
         "", 6, "A:-6", false},
        {"no package VERSION", "", [](Road &r) { RemoveFile(r.pkg + "/VERSION"); }, "", 7, "A:-7",
         false},
        {"installed model unreadable", "",
         [](Road &) { WriteFile("/etc.defaults/qavoinfo.conf", "supportMTU=\"yes\"\n"); }, "", 8,
         "A:-8", false},
        {"package model unreadable", "",
         [](Road &r) {
             WriteFile(r.pkg + "/VERSION",
                       "majorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"3\"\n"
                       "buildnumber=\"520\"\n");
         },
         "", 9, "A:-9", false},
        {"older build", "", [](Road &r) { r.Package("499"); }, "", 10, "A:-10", false},
        {"other model", "", [](Road &r) { r.Package("520", "qavomark_other_1hd"); }, "", 12,
         "A:-12", false},
        {"small patch list", "", [](Road &r) { WriteFile(r.pkg + "/UPDATELIST", "zImage\n"); }, "",
         13, "A:-13", false},
        {"backup read fault", "",
         [](Road &r) {
             r.Images();
             r.hw->Fault("fault read mtd3 1 always");
         },
         "", 15, "P:-15", true},
        {"directory unreadable", "",
         [](Road &r) {
             r.Images();
             r.hw->Fault("fault read mtd7 1 always");
         },
         "", 18, "P:-18", true},
        {"image is a folder", "",
         [](Road &r) {
             r.Images();
             RemoveFile(r.pkg + "/zImage");
             Sh("mkdir " + Quote(r.pkg + "/zImage"));
         },
         "", 19, "P:-19", true},
        // Every write attempt of the kernel fails; the roll-back's writes go
        // through.
        {"write fault", "",
         [](Road &r) {
             r.Images();
             for (const char *n : {"1", "2", "3"})
                 r.hw->Fault(std::string("fault write mtd1 ") + n + " once");
         },
         "", 20, "P:-20", true},
        // The oldest systems of one model family: "/writeable" must keep
        // 2 MiB free, and the default file system is stored first.
        {"less than 2 MiB on /writeable", "",
         [](Road &) {
             WriteFile("/etc.defaults/VERSION", Version("250"));
             Sh("mount -t tmpfs -o size=1m tmpfs /writeable");
         },
         "", 16, "A:-16", false},
        {"default file system cannot be stored", "",
         [](Road &) {
             WriteFile("/etc.defaults/VERSION", Version("250"));
             Sh("mount --bind /etc/qavoinfo.conf /etc/qavoinfo.conf");
         },
         "", 22, "A:-22", false},
        // The FTP range fix cannot store its new bound: the settings file
        // is a mount point here, which no rename replaces.
        {"FTP port range fix fails", "",
         [](Road &r) {
             r.Images();
             WriteFile("/etc.defaults/VERSION", Version("400"));
             WriteFile("/etc/qavoinfo.conf",
                       "unique=\"qavomark_ixp420_1hd\"\nftplowport=\"1000\"\n"
                       "ftphighport=\"5000\"\n");
             Sh("mount --bind /etc/qavoinfo.conf /etc/qavoinfo.conf");
         },
         "", 21, "A:-21", true},
        // A migration step fails after the images were written: rolled back.
        {"migration fails", "",
         [](Road &r) {
             r.Images();
             Sh("mkdir -p /usr/qavo/etc/manutil.conf/x");
         },
         "", 17, "C:-17", true},
        {"kernel refuses the buffer", "syscall405 alloc errno 12\n", [](Road &) {}, "", 23, "A:-23",
         true},
        // Another account made /tmp/lock first: no lock can be had, and the
        // run stops before it changes anything.
        {"lock folder of another account", "",
         [](Road &r) {
             r.Images();
             Sh(kForeignLockDir);
         },
         "", 22, "A:-22", false},
        {"reboot needed", "uptime 301\n",
         [](Road &) {
             WriteFile("/etc.defaults/VERSION", Version("300"));
             WriteFile("/initrd", "");
         },
         "", 24, "A:-24", true},
    };
    return table;
}

// Each row is a case of its own: every one is a complete updater run.
class Exit : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(Exit, EveryExitCodeWithItsFinalRecord) {
    const Failure &row = Failures()[GetParam()];
    SCOPED_TRACE(row.name);
    Sh("umount /etc/qavoinfo.conf /writeable 2>/dev/null; rm -rf /tmp/start /tmp/lock /initrd "
       "/usr/qavo/etc/manutil.conf " +
       kPkg + " /sim/records.log " UPDT_MESSAGE_FILE);
    WriteFile("/etc/qavoinfo.conf", "unique=\"qavomark_ixp420_1hd\"\n");
    WriteFile("/etc.defaults/VERSION", Version("500"));
    WriteFile("/etc.defaults/qavoinfo.conf",
              "unique=\"qavomark_ixp420_1hd\"\nsupportMTU=\"yes\"\n");
    Road r(false, row.sim);
    row.setup(r);
    ClearCalls();
    ClearSyslog();
    RemoveFile(UPDT_LOG_FILE);
    EXPECT_EQ(r.Run("", row.prefix), row.code);
    EXPECT_EQ(Progress(), row.record);
    auto rec = Records();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.front(), "A:0");
    EXPECT_EQ(rec.back(), row.record);
    auto log = LogMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Start of the update...");
    EXPECT_EQ(log.back(),
              "Failed to accomplish the update! (errno = " + std::to_string(row.code) + ")");
    EXPECT_TRUE(
        SyslogHas("Failed to accomplish the update! (errno = " + std::to_string(row.code) + ")"));
    EXPECT_EQ(ScriptCalls("stop") > 0, row.stopped);
    EXPECT_EQ(ScriptCalls("start") > 0, row.stopped);
    if (row.code == 24)
        EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE),
                  "extramsg=\"To perform upgrade task, you have to REBOOT your Varnholt "
                  "first.\"\n");
    else if (row.code == 2)
        // The status hides the update's own result: the message tells it.
        EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE),
                  "extramsg=\"The updater could not return to its starting directory; the "
                  "update completed: the new system is in the flash; reboot into it\"\n");
    else
        EXPECT_FALSE(FileExists(UPDT_MESSAGE_FILE));
    const Bytes after = r.hw->Chip();
    if (row.code == 2)
        EXPECT_TRUE(after == r.Expected()) << FirstDiff(after, r.Expected());
    else
        EXPECT_TRUE(after == r.before) << FirstDiff(after, r.before);
    // The backup is removed after a patch that was rolled back, kept
    // after the earlier failures (which made none or an incomplete one).
    if (row.code == 20 || row.code == 17) {
        EXPECT_FALSE(FileExists(kPkg + "/b@ckup"));
        EXPECT_TRUE(SyslogHas(row.code == 20 ? "fail to patch new binaries!!"
                                             : "Turn on the reinstall library flag...!!"));
    }
}

INSTANTIATE_TEST_SUITE_P(UpdaterRoad, Exit, ::testing::Range<size_t>(0, Failures().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                             std::string n = Failures()[i.param].name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(UpdaterRoad, FailedRollBackKeepsTheBackupAndSaysWhere) {
    Road r(false);
    r.Images();
    r.hw->Fault("fault write mtd1 1 always");
    EXPECT_EQ(r.Run(), 20);
    EXPECT_EQ(Progress(), "P:-20");
    EXPECT_TRUE(SyslogHas("UPDTRollBack() fail"));
    const std::string line = "The backup of the old flash is kept in " + kPkg + "/b@ckup";
    auto log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end());
    EXPECT_TRUE(SyslogHas(line));
    // The copy of the partition that could not be written back is there.
    const FISDIRENTRY &z = r.Entry("zImage");
    std::string copy = ReadFile(kPkg + "/b@ckup/mtd_zImage");
    ASSERT_EQ(copy.size(), z.size);
    const size_t at = z.flash_base - r.chipBase;
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), r.before.begin() + at,
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
    EXPECT_GT(ScriptCalls("start"), 0);
}

// Every read of the kernel partition fails from its first read back on: the
// update fails, and the roll-back, which cannot compare a single block,
// erases and programs each from the backup. The chip is the installed one
// to the byte; the roll-back's own read back fails, so it reports failure
// and the backup stays.
TEST(UpdaterRoad, RollBackRewritesBlocksItCannotRead) {
    Road r(false);
    r.Images();
    // The backup's copy (128 reads) and its read back (4), the comparison
    // of the kernel's 16 blocks before the write: the 149th is the first
    // read back of the new kernel (checked below).
    r.hw->Fault("fault read mtd1 149 always");
    EXPECT_EQ(r.Run(), 20);
    EXPECT_EQ(Progress(), "P:-20");
    const auto j = r.hw->Journal();
    size_t firstWrite = j.size(), firstFailed = j.size();
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].dev != "mtd1") continue;
        if (j[i].kind == "write" && firstWrite == j.size()) firstWrite = i;
        if (j[i].kind == "read" && j[i].result < 0 && firstFailed == j.size()) firstFailed = i;
    }
    ASSERT_LT(firstWrite, firstFailed) << "the reads fail before the kernel is written";
    ASSERT_LT(firstFailed, j.size());
    const Bytes after = r.hw->Chip();
    EXPECT_TRUE(after == r.before) << FirstDiff(after, r.before);
    EXPECT_TRUE(SyslogHas("UPDTRollBack() fail"));
    const std::string line = "The backup of the old flash is kept in " + kPkg + "/b@ckup";
    auto log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end());
    EXPECT_EQ(ReadFile(kPkg + "/b@ckup/mtd_zImage").size(), r.Entry("zImage").size);
}

TEST(UpdaterRoad, Options) {
    Road r(false);
    r.Images();
    // -h: the usage on standard output, the record A:0 only, exit 0.
    std::string out;
    EXPECT_EQ(r.Run("-h", "", &out), 0);
    EXPECT_NE(out.find("updater [-h][-g][-v vol]\n -g: for group update\n -v: specify an avaible "
                       "volume for upgrade task.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Records(), std::vector<std::string>{"A:0"});
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Start of the update..."});
    EXPECT_TRUE(r.hw->Chip() == r.before);

    // A bad option: -1 (status 255), no clean-up, the record stays A:0.
    RemoveFile("/sim/records.log");
    EXPECT_EQ(r.Run("-1"), 255);
    EXPECT_EQ(Records(), std::vector<std::string>{"A:0"});
    EXPECT_TRUE(SyslogHas("updater: invalid option [1]"));
    // On standard error: the parser's complaint, then the usage.
    std::string said;
    EXPECT_EQ(r.Run("-1 2>&1", "", &said), 255);
    EXPECT_NE(said.find("updater [-h][-g][-v vol]\n -g: for group update\n"), std::string::npos)
        << said;
    EXPECT_EQ(r.Run("-v"), 255);
    EXPECT_TRUE(SyslogHas("updater: invalid option [v]"));
    // A volume path too long for its buffer (32 characters) is refused, not cut.
    RemoveFile("/sim/records.log");
    EXPECT_EQ(r.Run("-v /volume1/" + std::string(23, 'x')), 255);
    EXPECT_TRUE(SyslogHas("updater: invalid option for -v [mount_point]"));
    EXPECT_EQ(Records(), std::vector<std::string>{"A:0"});
    EXPECT_EQ(ScriptCalls("stop"), 0);

    // -g: no VERSION read (there is none), no service stop, no backup; the
    // images are written all the same.
    RemoveFile("/sim/records.log");
    RemoveFile(kPkg + "/VERSION");
    ClearCalls();
    EXPECT_EQ(r.Run("-g"), 0);
    EXPECT_EQ(Calls().size(), 0u);
    auto rec = Records();
    ASSERT_GE(rec.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(rec.begin(), rec.begin() + 6),
              (std::vector<std::string>{"A:0", "A:10", "P:0", "P:10", "P:20", "P:60"}));
    EXPECT_EQ(rec.back(), "R:0");
    EXPECT_FALSE(SyslogHas("command=[/bin/dd"));
    EXPECT_TRUE(r.hw->Chip() == r.Expected());
    // The MTU and kernel-buffer step runs as after an analysis that set nothing.
    EXPECT_TRUE(SyslogHas("fail to malloc mtd driver buffer, error = 38"));
}

TEST(UpdaterRoad, BareNameTakesTheUpdateFolderOfTheVolumeGiven) {
    Road r(false, "", "/tmp/volume2/upd@te");
    r.Images();
    WriteFile("/tmp/volume2/upd@te/hda1.tgz", "archive");
    const std::string env = ShimEnv();
    EXPECT_EQ(Sh("cd / && env PATH=/tmp/volume2/upd@te:/usr/bin:/bin " + env +
                 " updater -v /tmp/volume2"),
              0);
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_TRUE(r.hw->Chip() == r.Expected());
    EXPECT_EQ(ReadFile("/tmp/volume2/QavoUpgrade.tar.gz"), "archive");
}

TEST(UpdaterRoad, UptimeRuleOnAnOldInstalledVersion) {
    for (int uptime : {300, 301}) {
        SCOPED_TRACE(uptime);
        Sh("rm -rf " + kPkg + " " UPDT_MESSAGE_FILE);
        WriteFile("/etc.defaults/VERSION", Version("350"));
        WriteFile("/initrd", "");
        ClearCalls();
        Road r(false, "uptime " + std::to_string(uptime) + "\n");
        r.Images();
        const int code = r.Run();
        EXPECT_EQ(code, uptime == 300 ? 0 : 24);
        // No kernel buffer and no MTU change on such a system.
        for (auto &l : qsim::KernelLog())
            EXPECT_EQ(l.find("syscall 405"), std::string::npos) << l;
        if (uptime == 300) {
            EXPECT_TRUE(r.hw->Chip() == r.Expected());
            // Such an old system's media database goes: the database is
            // started first (the updater stopped it with the services).
            bool pgsql = false;
            for (auto &c : Calls())
                pgsql |= c == std::vector<std::string>{"/usr/qavo/etc/rc.d/S20pgsql.sh", "start"};
            EXPECT_TRUE(pgsql);
            EXPECT_FALSE(FileExists(UPDT_MESSAGE_FILE));
        } else {
            EXPECT_TRUE(r.hw->Chip() == r.before);
            EXPECT_EQ(Progress(), "A:-24");
            EXPECT_GT(ScriptCalls("start"), 0);
        }
    }
}

TEST(UpdaterRoad, KernelBufferIsReleasedOnlyWhenGiven) {
    struct Row {
        const char *sim;
        int code;
        int releases;
    };
    for (const Row &row :
         {Row{"syscall405 ok\n", 0, 1}, Row{"", 0, 0}, Row{"syscall405 alloc errno 5\n", 23, 0}}) {
        SCOPED_TRACE(row.sim);
        Sh("rm -rf " + kPkg + " /sim/kernel.log");
        Road r(false, row.sim);
        r.Images();
        EXPECT_EQ(r.Run(), row.code);
        int releases = 0;
        for (auto &l : qsim::KernelLog())
            releases += l.rfind("syscall 405 0 ", 0) == 0;
        EXPECT_EQ(releases, row.releases);
        EXPECT_FALSE(SyslogHas("fail to free mtd driver buffer"));
    }
}

TEST(UpdaterRoad, FolderWithABlankAndAQuoteInItsName) {
    // A decoy where an unescaped "rm -rf" of the folder would strike.
    Sh("mkdir -p /volume1/my && touch /volume1/my/keep");
    const std::string folder = "/volume1/my update's";
    Road r(false, "", folder);
    r.Images();
    WriteFile(folder + "/hda1.tgz", "archive");
    EXPECT_EQ(r.Run(), 0);
    EXPECT_TRUE(r.hw->Chip() == r.Expected());
    EXPECT_TRUE(FileExists("/volume1/my/keep"));
    EXPECT_TRUE(FileExists(folder + "/VERSION"));
    EXPECT_FALSE(FileExists(folder + "/b@ckup"));
    EXPECT_FALSE(FileExists(folder + "/hda1.tgz"));
    EXPECT_EQ(ReadFile("/volume1/QavoUpgrade.tar.gz"), "archive");
    // Quoted where the shell needs it, once.
    EXPECT_TRUE(SyslogHas("szCmd=[/bin/rm -rf '/volume1/my update'\\''s/b@ckup']"));
}

TEST(UpdaterRoad, OperandsAreNamedAndIgnored) {
    Road r(false);
    r.Images();
    std::string said;
    EXPECT_EQ(r.Run("/volume2 -g 2>&1", "", &said), 0);
    EXPECT_NE(said.find("updater: operand [/volume2] ignored (the volume is given with -v)\n"),
              std::string::npos)
        << said;
    EXPECT_TRUE(r.hw->Chip() == r.Expected());
}

// The updater started by its bare name with standard error on a terminal (or
// into a pipe); what the terminal showed.
std::string RunOnTerminal(const std::string &args, bool terminal, int *status) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string pts = ptsname(master);
    const std::string env = ShimEnv();
    std::string piped;
    *status = Sh("cd / && env PATH=" + kPkg + ":/usr/bin:/bin " + env + " updater " + args +
                     (terminal ? " 2>" + pts : " 2>&1"),
                 &piped);
    std::string shown;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        shown.append(buf, static_cast<size_t>(n));
    close(master);
    return terminal ? shown : piped;
}

TEST(UpdaterRoad, FailureIsToldInOneLineOnATerminal) {
    Road r(false);
    r.Images();
    int status = 0;
    std::string shown = RunOnTerminal("-v /volume9", true, &status);
    EXPECT_EQ(status, 3);
    EXPECT_NE(shown.find("updater: failed with 3 (the update folder cannot be entered): "
                         "/volume9/upd@te: No such file or directory\r\n"),
              std::string::npos)
        << shown;
    // The system log's line keeps its form; a second one names the folder.
    EXPECT_TRUE(SyslogHas("fail to chdir, errno = 2"));
    EXPECT_TRUE(SyslogHas("the update folder [/volume9/upd@te] cannot be entered"));
    // Into a pipe or a file: nothing (the web interface reads the files).
    EXPECT_EQ(RunOnTerminal("-v /volume9", false, &status), "");
    EXPECT_EQ(status, 3);
    // A refused package names the file the analysis read.
    r.Package("400");
    shown = RunOnTerminal("", true, &status);
    EXPECT_EQ(status, 10);
    EXPECT_NE(shown.find("updater: failed with 10 (the version rules refuse the package): " + kPkg +
                         "/VERSION"),
              std::string::npos)
        << shown;
    // Another account's /tmp/lock: the line names it and what to do, and so
    // does the update log.
    r.Package("520");
    ASSERT_EQ(Sh(kForeignLockDir), 0);
    RemoveFile(UPDT_LOG_FILE);
    shown = RunOnTerminal("", true, &status);
    EXPECT_EQ(status, 22);
    const std::string lockDir =
        "the lock folder /tmp/lock cannot be made, or another account made it (the system log "
        "says which): remove it (rm -rf /tmp/lock), then start the update again";
    EXPECT_NE(shown.find("updater: failed with 22 (the locks of the settings cannot be taken): " +
                         lockDir + "\r\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("qavoinfo.conf"), std::string::npos) << shown;
    auto log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "The update cannot start: " + lockDir), log.end());
    EXPECT_TRUE(
        SyslogHas("the lock folder /tmp/lock is not a folder only root may write (a folder "
                  "of uid 1000, mode 0777): no lock can be taken; remove it "
                  "(rm -rf /tmp/lock)"));
    ASSERT_EQ(Sh("rm -rf /tmp/lock"), 0);
    // A success says nothing: the update log says it.
    RemoveFile(UPDT_LOG_FILE);
    shown = RunOnTerminal("", true, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shown, "");
    log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "Congratulation!! The update has been completed!!"),
              log.end());
}

// After 17 or 20 the line says which of their outcomes the run had, never
// "rolled back, unless ...".
TEST(UpdaterRoad, WhatA17Or20LeftIsToldOnATerminal) {
    const std::string model = "qavomark_powerpc_m4t7+_1hd";
    const std::string run = "the system log names what failed";
    const std::string kept =
        "do not reboot: the backup of the old flash is kept in " + kPkg + "/b@ckup; " + run;
    struct Case {
        const char *what;
        bool recovery;  // the one model whose directory is rewritten first
        bool migrationFails;
        std::vector<const char *> faults;
        const char *args;
        int code;
        std::string line;
        const char *sim = "";  // extra description lines of the unit
    } cases[] = {
        {"write fails three times, rolled back",
         false,
         false,
         {"fault write mtd1 1 once", "fault write mtd1 2 once", "fault write mtd1 3 once"},
         "",
         20,
         "updater: failed with 20 (writing the images failed; the flash was rolled back): the "
         "flash is as it was before the update; " +
             run},
        {"roll-back fails too",
         false,
         false,
         {"fault write mtd1 1 always"},
         "",
         20,
         "updater: failed with 20 (writing the images failed and so did the roll-back): " + kept},
        {"migration fails, rolled back",
         false,
         true,
         {},
         "",
         17,
         "updater: failed with 17 (the configuration migration failed; the configuration and "
         "the flash were rolled back): the flash is as it was before the update; " +
             run},
        {"migration fails, roll-back fails",
         false,
         true,
         {"fault setfisentry mtd7 3 always"},
         "",
         17,
         "updater: failed with 17 (the configuration migration failed and so did the roll-back): " +
             kept},
        {"group update: no roll-back",
         false,
         false,
         {"fault write mtd1 1 always"},
         "-g",
         20,
         "updater: failed with 20 (writing the images failed; a group update makes no backup and "
         "no roll-back): the flash holds what was written before the failure; the system log "
         "names it"},
        {"directory recovery fails, written back",
         true,
         false,
         {"fault write mtd5 1 once", "fault write mtd5 2 once", "fault write mtd5 3 once"},
         "",
         20,
         "updater: failed with 20 (the flash directory recovery failed): the previous directory "
         "is in place and nothing else was written"},
        // Nothing written at all: no line may say the directory was written back.
        {"directory recovery fails before any change",
         true,
         false,
         {"fault unlock mtd5 1 once"},
         "",
         20,
         "updater: failed with 20 (the flash directory recovery failed): the previous directory "
         "is in place and nothing else was written"},
        // No erase takes: the device still holds the previous directory.
        {"directory recovery fails, every erase refused",
         true,
         false,
         {"fault erase mtd5 1 always"},
         "",
         20,
         "updater: failed with 20 (the flash directory recovery failed): the previous directory "
         "is in place and nothing else was written"},
        {"directory recovery fails, not written back",
         true,
         false,
         {"fault write mtd5 1 always"},
         "",
         20,
         "updater: failed with 20 (the flash directory recovery failed): the previous directory "
         "could not be written back: do not reboot"},
        // Status 2 hides the run's own result: the line says what the flash holds.
        {"completed, starting directory not entered again",
         false,
         false,
         {},
         "",
         2,
         "updater: failed with 2 (returning to the starting directory failed): the starting "
         "directory: Permission denied; the update completed: the new system is in the flash; "
         "reboot into it",
         "fchdir errno 13\n"},
        {"roll-back failed, starting directory not entered again",
         false,
         false,
         {"fault write mtd1 1 always"},
         "",
         2,
         "updater: failed with 2 (returning to the starting directory failed): the starting "
         "directory: Permission denied; the update failed with 20 and so did the roll-back: do "
         "not reboot: the backup of the old flash is kept in " +
             kPkg + "/b@ckup",
         "fchdir errno 13\n"},
        {"rolled back, starting directory not entered again",
         false,
         true,
         {},
         "",
         2,
         "updater: failed with 2 (returning to the starting directory failed): the starting "
         "directory: Permission denied; the update failed with 17 and the configuration and the "
         "flash were rolled back: the flash is as it was before the update",
         "fchdir errno 13\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sh("rm -rf /usr/qavo/etc/manutil.conf " + kPkg);
        WriteFile("/etc.defaults/VERSION", c.recovery ? Version("284", model) : Version("500"));
        Road r(c.recovery, c.sim);
        if (c.recovery) {
            WriteFile("/etc.defaults/qavoinfo.conf", "unique=\"" + model + "\"\n");
            r.Package("520", model);
        }
        r.Images();
        if (c.migrationFails) Sh("mkdir -p /usr/qavo/etc/manutil.conf/x");
        for (const char *f : c.faults)
            ASSERT_TRUE(r.hw->Fault(f)) << f;
        int status = 0;
        EXPECT_EQ(RunOnTerminal(c.args, true, &status), c.line + "\r\n");
        EXPECT_EQ(status, c.code);
        if (c.code == 2) {
            // The message file and the update log say the same.
            const std::string told = c.line.substr(c.line.find("; ") + 2);
            EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE),
                      "extramsg=\"The updater could not return to its starting directory; " + told +
                          "\"\n");
            auto log = LogMessages();
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "The updater could not return to its starting directory; " + told),
                      log.end());
        }
    }
    WriteFile("/etc.defaults/VERSION", Version("500"));
}

TEST(UpdaterRoad, PathLimitsAndAnEmptyDirectory) {
    // A program path of 256 characters or more.
    {
        Road r(false);
        std::string deep = "/tmp/" + std::string(240, 'd');
        Sh("mkdir -p " + deep + " && ln -s " + BuildDir() + "/updater " + deep + "/updater-long");
        const std::string env = ShimEnv();
        EXPECT_EQ(Sh("env " + env + " " + deep + "/updater-long"), 3);
        EXPECT_EQ(Progress(), "A:-3");
        // A folder whose absolute path does not fit, entered by a short path.
        std::string longer = deep + "/" + std::string(40, 'e');
        Sh("mkdir -p " + longer + " && ln -s " + BuildDir() + "/updater " + longer + "/updater");
        EXPECT_EQ(Sh("cd " + longer + " && env " + env + " ./updater"), 3);
        EXPECT_EQ(Progress(), "A:-3");
        EXPECT_TRUE(r.hw->Chip() == r.before);
    }
    // A directory without an entry: nothing to back up or restore.
    {
        Sh("rm -rf " + kPkg);
        Road r(false);
        r.Images();
        Bytes chip = r.hw->Chip();
        const FISDIRENTRY &d = r.dir.back();
        chip[d.flash_base - r.chipBase] = 0xFF;
        ASSERT_TRUE(r.hw->Load(chip));
        EXPECT_EQ(r.Run(), 18);
        EXPECT_EQ(Progress(), "P:-18");
        EXPECT_TRUE(r.hw->Chip() == chip);
    }
}

TEST(UpdaterRoad, ArchiveThatCannotBeMovedIsNamedInTheUpdateLog) {
    Road r(false);
    r.Images();
    WriteFile(kPkg + "/hda1.tgz", "archive");
    EXPECT_EQ(r.Run("-v /volume9"), 0);
    auto log = LogMessages();
    const std::string line = "Failed to move " + kPkg + "/hda1.tgz to /volume9/QavoUpgrade.tar.gz";
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end());
    EXPECT_TRUE(SyslogHas("mv " + kPkg + "/hda1.tgz to /volume9/QavoUpgrade.tar.gz fail."));
    EXPECT_TRUE(FileExists(kPkg + "/hda1.tgz"));
    EXPECT_EQ(log.back(), "Congratulation!! The update has been completed!!");
}

namespace {

// The updater started by its path with standard error on a terminal; what
// the terminal showed.
std::string RunByPathOnTerminal(const std::string &program, const std::string &args, int *status) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string pts = ptsname(master);
    const std::string env = ShimEnv();
    *status = Sh("cd / && env " + env + " " + Quote(program) + " " + args + " 2>" + pts);
    std::string shown;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        shown.append(buf, static_cast<size_t>(n));
    close(master);
    return shown;
}

}  // namespace

// The system archive goes to another volume that has too little room for
// it, on NOR and on the M-Systems module: the update completes (the move
// is only told), nothing cut is left under the name the new system takes
// (an older archive there stays as it was), no partial copy stays behind,
// the whole archive stays in the update folder, and the terminal, the
// message file and the update log say so. With room, the same copy arrives
// whole.
TEST(UpdaterRoad, ArchiveThatDoesNotFitTheTargetVolumeIsNeverLeftCut) {
    for (bool msys : {false, true}) {
        SCOPED_TRACE(msys ? "M-Systems" : "NOR");
        Sh("umount /volume2 2>/dev/null; rm -rf " + kPkg + " " UPDT_MESSAGE_FILE " " UPDT_LOG_FILE);
        std::unique_ptr<Road> road;
        std::unique_ptr<qsim::Appliance> module;
        if (msys) {
            module = std::make_unique<qsim::Appliance>("msys on\nuptime 120\n");
            Sh("mkdir -p " + kPkg + " && ln -sf " + BuildDir() + "/updater " + kPkg + "/updater");
            WriteFile(kPkg + "/VERSION", Version("520"));
            Bytes z = Random(300000, 7);
            WriteFile(kPkg + "/zImage", std::string(z.begin(), z.end()));
        } else {
            road = std::make_unique<Road>(false);
            road->Images();
        }
        Bytes raw = Random(2000000, 9);
        WriteFile("/tmp/archive.raw", std::string(raw.begin(), raw.end()));
        ASSERT_EQ(Sh("gzip -1 -c /tmp/archive.raw > " + kPkg + "/hda1.tgz"), 0);
        const std::string archive = ReadFile(kPkg + "/hda1.tgz");
        ASSERT_GT(archive.size(), 1500000u);
        ASSERT_EQ(Sh("mkdir -p /volume2 && mount -t tmpfs -o size=1m tmpfs /volume2"), 0);
        WriteFile("/volume2/QavoUpgrade.tar.gz", "an older archive");

        int status = -1;
        const std::string shown = RunByPathOnTerminal(kPkg + "/updater", "-v /volume2", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Progress(), "R:0");
        EXPECT_EQ(ReadFile("/volume2/QavoUpgrade.tar.gz"), "an older archive");
        std::string left;
        Sh("ls -A /volume2", &left);
        EXPECT_EQ(left, "QavoUpgrade.tar.gz\n");
        EXPECT_TRUE(ReadFile(kPkg + "/hda1.tgz") == archive);
        const std::string note =
            "The system archive was not moved to /volume2/QavoUpgrade.tar.gz "
            "(No space left on device); the whole archive is " +
            kPkg + "/hda1.tgz";
        EXPECT_NE(shown.find("updater: " + note + "\r\n"), std::string::npos) << shown;
        EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), "extramsg=\"" + note + "\"\n");
        // The shell reads the sentence back as written.
        std::string sourced;
        EXPECT_EQ(Sh(". " UPDT_MESSAGE_FILE " && printf %s \"$extramsg\"", &sourced), 0);
        EXPECT_EQ(sourced, note);
        auto log = LogMessages();
        EXPECT_NE(std::find(log.begin(), log.end(), note), log.end());

        // With room on the volume: copied whole, then renamed.
        ASSERT_EQ(Sh("mount -o remount,size=8m /volume2"), 0);
        Sh("rm -rf " + kPkg + "/b@ckup");
        EXPECT_EQ(RunByPathOnTerminal(kPkg + "/updater", "-v /volume2", &status).find("updater:"),
                  std::string::npos);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(ReadFile("/volume2/QavoUpgrade.tar.gz") == archive);
        EXPECT_FALSE(FileExists(kPkg + "/hda1.tgz"));
        Sh("ls -A /volume2", &left);
        EXPECT_EQ(left, "QavoUpgrade.tar.gz\n");
        ASSERT_EQ(Sh("umount /volume2"), 0);
    }
}

TEST(UpdaterRoad, MtuIsLoweredAndPutBackWhateverTheCallsAnswer) {
    ASSERT_EQ(Sh("ip link add eth0 type veth peer name peer0 && ip link set eth0 up"), 0);
    for (const char *speed : {"ethtool 100\n", "ethtool errno 5\n"}) {
        SCOPED_TRACE(speed);
        Sh("rm -rf " + kPkg + " /sim/kernel.log");
        WriteFile("/etc/qavoinfo.conf", "unique=\"qavomark_ixp420_1hd\"\nMTUValue=\"9000\"\n");
        Road r(false, speed);
        r.Images();
        EXPECT_EQ(r.Run(), 0);
        int queries = 0;
        for (auto &l : qsim::KernelLog())
            queries += l.rfind("ethtool gset eth0", 0) == 0;
        EXPECT_EQ(queries, 2);  // lowered, then put back
        char mtu[16] = {};
        EXPECT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "MTUValue", mtu, sizeof mtu, 0), 0);
        EXPECT_STREQ(mtu, "9000");
        EXPECT_FALSE(FileExists("/etc/qavoupdate.restore"));
    }
    // The value is back, though the calls failed: a later run, whose calls
    // go through, puts nothing back over what the user stored meanwhile.
    Sh("rm -rf " + kPkg);
    WriteFile("/etc/qavoinfo.conf", "unique=\"qavomark_ixp420_1hd\"\nMTUValue=\"1500\"\n");
    Road r(false, "ethtool 100\n");
    r.Images();
    EXPECT_EQ(r.Run(), 0);
    char mtu[16] = {};
    EXPECT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "MTUValue", mtu, sizeof mtu, 0), 0);
    EXPECT_STREQ(mtu, "1500");
    Sh("ip link del eth0");
}

namespace {

// What a local user (uid 1000) may leave at a status file's name in a folder
// everyone writes to, before a run.
struct Planted {
    const char *what;
    const char *cmd;  // run as uid 1000; %s is the name
};

const Planted kPlanted[] = {
    {"FIFO", "mkfifo %s"},
    {"link to a secret", "ln -s /etc/statustest.secret %s"},
    {"another user's file anyone may write", "printf 'R:0:      ' > %s && chmod 0666 %s"},
};

std::string AsUser(const char *fmt, const std::string &name) {
    std::string cmd = fmt;
    for (size_t at; (at = cmd.find("%s")) != std::string::npos;)
        cmd.replace(at, 2, name);
    return "setpriv --reuid 1000 --regid 1000 --clear-groups /bin/sh -c " + Quote(cmd);
}

}  // namespace

// A run that asks for a reboot writes all three status files. Whatever a
// local user planted at a name, the run neither blocks on it, nor reads or
// changes what it points at, nor leaves its result in a file that user may
// rewrite: the name holds root's own regular file with the run's text.
TEST(UpdaterRoad, StatusFilesPlantedByAnotherUserAreReplaced) {
    ASSERT_EQ(Sh("chmod 1777 /tmp && mkdir -p /var/log && chmod 1777 /var/log"), 0);
    WriteFile("/etc/statustest.secret", "secret\n");
    ASSERT_EQ(chmod("/etc/statustest.secret", 0600), 0);
    const std::string reboot =
        "extramsg=\"To perform upgrade task, you have to REBOOT your Varnholt first.\"\n";
    for (const char *name : {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE, UPDT_LOG_FILE}) {
        for (const Planted &p : kPlanted) {
            SCOPED_TRACE(std::string(name) + ": " + p.what);
            Sh("rm -rf " + kPkg +
               " /initrd " UPDT_PROGRESS_FILE " " UPDT_MESSAGE_FILE " " UPDT_LOG_FILE);
            WriteFile("/etc.defaults/VERSION", Version("300"));
            WriteFile("/initrd", "");
            Road r(false, "uptime 301\n");
            ASSERT_EQ(Sh(AsUser(p.cmd, name)), 0);
            ClearCalls();
            // A blocking open of a FIFO would wait for good: the time-out
            // only ends such a run.
            EXPECT_EQ(r.Run("", "timeout -s KILL 120"), 24);
            EXPECT_EQ(ReadFile("/etc/statustest.secret"), "secret\n");
            for (const char *file : {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE, UPDT_LOG_FILE}) {
                SCOPED_TRACE(file);
                struct stat st {};
                ASSERT_EQ(lstat(file, &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_nlink, 1u);
                EXPECT_EQ(st.st_mode & 07777, 0644u);
            }
            EXPECT_EQ(Progress(), "A:-24");
            EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), reboot);
            auto log = LogMessages();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.front(), "Start of the update...");
            EXPECT_EQ(log.back(), "Failed to accomplish the update! (errno = 24)");
            // The services stopped for the run were started again.
            EXPECT_GT(ScriptCalls("start"), 0);
        }
    }
    // The run's own message file of an earlier run: its other lines stay and
    // the key's line is set where it stood, as the key/value writer sets it.
    Sh("rm -rf " + kPkg);
    Road r(false, "uptime 301\n");
    WriteFile(UPDT_MESSAGE_FILE, "# kept\nextramsg=\"old\"\nother=\"1\"\nextramsg=\"older\"\n");
    ASSERT_EQ(chmod(UPDT_MESSAGE_FILE, 0644), 0);
    EXPECT_EQ(r.Run(), 24);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), "# kept\n" + reboot + "other=\"1\"\n");
}

// Another account holds lock_smb and lock_pw through the lock files an
// earlier version left open to everyone (root's, 0644) for the whole run.
// The lock files are root's: they are kept (other root programs lock those
// very files) and narrowed to 0600, and the holds are never taken around:
// the update of an installed 2.0.0.100 fails, the flash is as it was, and
// the system log names the account that holds the locks.
TEST(UpdaterRoad, LocksHeldByAnotherAccountAreNamedAndNeverTakenAround) {
    KeepFile version("/etc.defaults/VERSION");
    ASSERT_EQ(Sh("rm -rf /tmp/lock && mkdir -m 0755 /tmp/lock && cd /tmp/lock && "
                 "for n in qavoinfo pw gr rc host smb exports nw apple snmp win tapebkp connect "
                 "usbidmap duseruid dusergid fstab hotswap netbkp; do "
                 ": > lock_$n && chmod 0644 lock_$n; done"),
              0);
    WriteFile("/etc.defaults/VERSION", Version("100", "qavomark_ixp420_1hd", "0"));
    Road r(false);
    r.Images();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0);
        dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        execlp("setpriv", "setpriv", "--reuid", "1000", "--regid", "1000", "--clear-groups",
               "flock", "-x", "/tmp/lock/lock_smb", "flock", "-x", "/tmp/lock/lock_pw", "sh", "-c",
               "echo held; exec sleep 1000", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    std::string got;
    for (char c = 0; read(p[0], &c, 1) == 1 && c != '\n';)
        got += c;
    close(p[0]);
    ASSERT_EQ(got, "held");
    struct stat made {};
    ASSERT_EQ(lstat("/tmp/lock/lock_pw", &made), 0);
    ClearCalls();
    EXPECT_NE(r.Run(), 0);
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(r.hw->Chip() == r.before) << FirstDiff(r.hw->Chip(), r.before);
    EXPECT_TRUE(SyslogHas("held by another account, uid 1000"));
    struct stat now {};
    ASSERT_EQ(lstat("/tmp/lock/lock_pw", &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino);
    for (const char *name : {"/tmp/lock/lock_smb", "/tmp/lock/lock_pw"}) {
        struct stat st {};
        ASSERT_EQ(lstat(name, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

// The system archive keeps its mode and owner on the volume, renamed on the
// same file system and copied to another alike.
TEST(UpdaterRoad, SystemArchiveKeepsItsModeAndOwner) {
    struct Case {
        const char *volume;
        mode_t mode;
        uid_t uid;
    } cases[] = {
        {"/volume1", 0600, 0},    {"/volume2", 0600, 0}, {"/volume2", 0640, 1000},
        {"/volume1", 0640, 1000}, {"/volume2", 0444, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.volume) + " " + std::to_string(c.mode) + " uid " +
                     std::to_string(c.uid));
        Sh("umount /volume2 2>/dev/null; rm -rf " + kPkg + " /volume1/QavoUpgrade.tar.gz");
        ASSERT_EQ(Sh("mkdir -p /volume2 && mount -t tmpfs -o size=8m tmpfs /volume2"), 0);
        Road r(false);
        r.Images();
        WriteFile(kPkg + "/hda1.tgz", "the system archive");
        ASSERT_EQ(chown((kPkg + "/hda1.tgz").c_str(), c.uid, c.uid), 0);
        ASSERT_EQ(chmod((kPkg + "/hda1.tgz").c_str(), c.mode), 0);
        EXPECT_EQ(r.Run(std::string("-v ") + c.volume), 0);
        const std::string to = std::string(c.volume) + "/QavoUpgrade.tar.gz";
        EXPECT_EQ(ReadFile(to), "the system archive");
        struct stat st {};
        ASSERT_EQ(lstat(to.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.uid);
        EXPECT_FALSE(FileExists(kPkg + "/hda1.tgz"));
        ASSERT_EQ(Sh("umount /volume2"), 0);
    }
}

// A run killed before its first flash change leaves the MTU it lowered for
// the update stored; the next run puts the user's value back, not 1500.
TEST(UpdaterRoad, MtuOfARunKilledBeforeItsCleanUpComesBackWithTheNextRun) {
    ASSERT_EQ(Sh("ip link add eth0 type veth peer name peer0 && ip link set eth0 up"), 0);
    WriteFile("/etc/qavoinfo.conf", "unique=\"qavomark_ixp420_1hd\"\nMTUValue=\"9000\"\n");
    Road r(false, "ethtool 100\nkill 1 updater\n");
    r.Images();
    EXPECT_EQ(r.Run(), 128 + 9);
    EXPECT_TRUE(r.hw->Chip() == r.before);
    char mtu[16] = {};
    EXPECT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "MTUValue", mtu, sizeof mtu, 0), 0);
    EXPECT_STREQ(mtu, "1500");
    EXPECT_EQ(r.Run(), 0);
    EXPECT_TRUE(r.hw->Chip() == r.Expected()) << FirstDiff(r.hw->Chip(), r.Expected());
    EXPECT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "MTUValue", mtu, sizeof mtu, 0), 0);
    EXPECT_STREQ(mtu, "9000");
    // A third run finds nothing left to put back and keeps what the user has.
    WriteFile("/etc/qavoinfo.conf", "unique=\"qavomark_ixp420_1hd\"\nMTUValue=\"1500\"\n");
    Sh("rm -rf " + kPkg + "/b@ckup");
    EXPECT_EQ(r.Run(), 0);
    EXPECT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "MTUValue", mtu, sizeof mtu, 0), 0);
    EXPECT_STREQ(mtu, "1500");
    Sh("ip link del eth0");
}

// After a run killed while the MTU was lowered, the administrator stores
// 1500 on purpose: that choice, made after the record, is the one the next
// run keeps.
TEST(UpdaterRoad, MtuSetAfterAKilledRunWinsOverItsRecord) {
    ASSERT_EQ(Sh("ip link add eth0 type veth peer name peer0 && ip link set eth0 up"), 0);
    WriteFile("/etc/qavoinfo.conf", "unique=\"qavomark_ixp420_1hd\"\nMTUValue=\"9000\"\n");
    Road r(false, "ethtool 100\nkill 1 updater\n");
    r.Images();
    EXPECT_EQ(r.Run(), 128 + 9);
    ASSERT_TRUE(FileExists("/etc/qavoupdate.restore"));
    ASSERT_EQ(QAVONetSetMTUValue("1500"), 0);
    EXPECT_FALSE(FileExists("/etc/qavoupdate.restore"));
    EXPECT_EQ(r.Run(), 0);
    char mtu[16] = {};
    EXPECT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "MTUValue", mtu, sizeof mtu, 0), 0);
    EXPECT_STREQ(mtu, "1500");
    EXPECT_FALSE(FileExists("/etc/qavoupdate.restore"));
    Sh("ip link del eth0");
}

// A record that holds no MTU the settings take is logged and removed, at
// either link speed, and neither stored nor applied.
TEST(UpdaterRoad, DamagedMtuRecordIsRemovedNeverApplied) {
    ASSERT_EQ(Sh("ip link add eth0 type veth peer name peer0 && ip link set eth0 up"), 0);
    for (const char *speed : {"ethtool 100\n", "ethtool 1000\n"}) {
        for (const char *record : {"0", "99999"}) {
            SCOPED_TRACE(std::string(speed) + record);
            Sh("rm -rf " + kPkg);
            ClearSyslog();
            WriteFile("/etc/qavoinfo.conf", "unique=\"qavomark_ixp420_1hd\"\nMTUValue=\"1500\"\n");
            WriteFile("/etc/qavoupdate.restore", std::string("MTUValue=\"") + record + "\"\n");
            Road r(false, speed);
            r.Images();
            EXPECT_EQ(r.Run(), 0);
            char mtu[16] = {};
            EXPECT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "MTUValue", mtu, sizeof mtu, 0), 0);
            EXPECT_STREQ(mtu, "1500");
            std::string link;
            Sh("ip -o link show eth0", &link);
            EXPECT_NE(link.find(" mtu 1500 "), std::string::npos) << link;
            EXPECT_FALSE(FileExists("/etc/qavoupdate.restore"));
            EXPECT_TRUE(SyslogHas("holds no MTU value to put back")) << record;
        }
    }
    Sh("ip link del eth0");
}

TEST(UpdaterRoad, FlashDirectoryRecoveryOnAChipThatPowersUpLocked) {
    // The one model whose installed 2.0.3.284 needs its directory rewritten.
    const std::string model = "qavomark_powerpc_m4t7+_1hd";
    Road r(true);
    WriteFile("/etc.defaults/qavoinfo.conf", "unique=\"" + model + "\"\n");
    WriteFile("/etc.defaults/VERSION", Version("284", model));
    r.Package("520", model);
    r.Images();
    // A directory that cannot be unlocked: the update ends before any
    // partition is written.
    r.hw->Fault("fault unlock mtd5 1 always");
    EXPECT_EQ(r.Run(), 20);
    EXPECT_EQ(Progress(), "A:-20");
    auto rec = Records();
    EXPECT_EQ(std::find(rec.begin(), rec.end(), "P:0"), rec.end());
    EXPECT_TRUE(r.hw->Chip() == r.before);
    EXPECT_GT(ScriptCalls("start"), 0);

    // Without the fault, on the chip locked as it powered up: the directory
    // is rewritten and locked again, then the images are written.
    ASSERT_TRUE(r.hw->Load(r.before));
    ASSERT_TRUE(r.hw->Fault("powerup"));
    Sh("rm -rf " + kPkg + "/b@ckup");
    EXPECT_EQ(r.Run(), 0);
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_EQ(qflashtest::Count(r.hw->Journal(), "erase", "mtd5"), 1);
    const Bytes after = r.hw->Chip();
    Bytes want = r.Expected();
    const size_t dirAt = r.dir.back().flash_base - r.chipBase;
    std::copy(after.begin() + dirAt, after.begin() + dirAt + r.dir.back().size,
              want.begin() + dirAt);
    EXPECT_TRUE(after == want) << FirstDiff(after, want);
    r.ReadDir();
    EXPECT_EQ(r.Entry("zImage").data_length, r.images["zImage"].size());
    EXPECT_EQ(r.Entry("rd.gz").data_length, r.images["rd.gz"].size());
    uint64_t locked = 0;
    ASSERT_TRUE(qsim::Window("mtd5", nullptr, nullptr, &locked));
    EXPECT_EQ(locked, 1u);
}

TEST(UpdaterRoad, CompleteUpdateOnAnMSystemsModule) {
    constexpr uint32_t kUnit = 16384;
    const uint32_t units[8] = {16, 128, 192, 512, 8, 16, 4, 4};
    qsim::Appliance hw("msys on\nuptime 120\nrecord /tmp/update.progress\n");
    Bytes chip = hw.Chip();
    size_t at = 0;
    for (int i = 0; i < 8; ++i) {
        Bytes d = Random(units[i] * kUnit, 300 + static_cast<uint32_t>(i));
        std::copy(d.begin(), d.end(), chip.begin() + static_cast<long>(at));
        at += d.size();
    }
    ASSERT_TRUE(hw.Load(chip));
    Sh("mkdir -p " + kPkg + " && ln -sf " + BuildDir() + "/updater " + kPkg + "/updater");
    WriteFile(kPkg + "/VERSION", Version("520"));
    WriteFile(kPkg + "/hda1.tgz", "archive");
    Bytes z = Random(700000, 7), rd = Random(1500000, 8);
    WriteFile(kPkg + "/zImage", std::string(z.begin(), z.end()));
    WriteFile(kPkg + "/rd.bin", std::string(rd.begin(), rd.end()));
    const std::string env = ShimEnv();
    ASSERT_EQ(Sh("env " + env + " " + kPkg + "/updater"), 0);
    std::vector<std::string> want = {"A:0", "A:10", "A:100", "P:0", "P:10", "P:20"};
    for (int i = 0; i < 8; ++i)
        want.push_back("P:" + std::to_string(30 + 5 * i));
    for (const char *r : {"P:60", "P:70", "P:75", "P:100", "C:0", "C:100", "R:0", "R:0"})
        want.push_back(r);
    EXPECT_EQ(Records(), want);
    EXPECT_EQ(Progress(), "R:0");
    Bytes expect = chip;
    std::copy(z.begin(), z.end(), expect.begin() + 16 * kUnit);
    std::copy(rd.begin(), rd.end(), expect.begin() + (16 + 128) * kUnit);
    const Bytes after = hw.Chip();
    EXPECT_TRUE(after == expect) << FirstDiff(after, expect);
    EXPECT_EQ(LogMessages().back(), "Congratulation!! The update has been completed!!");
    EXPECT_EQ(ReadFile("/volume1/QavoUpgrade.tar.gz"), "archive");
    EXPECT_FALSE(FileExists(kPkg + "/b@ckup"));
    EXPECT_EQ(ScriptCalls("start"), 0);
}

TEST(UpdaterRoad, KeptBackupOutlivesAGroupUpdateAndADanglingImageIsRefused) {
    Road r(false);
    r.Images();
    // A backup kept by an earlier failed roll-back: the only copy left.
    ASSERT_EQ(Sh("mkdir " + Quote(kPkg + "/b@ckup")), 0);
    WriteFile(kPkg + "/b@ckup/mtd_zImage", "the only copy");
    ASSERT_EQ(r.Run("-g"), 0);
    EXPECT_EQ(ReadFile(kPkg + "/b@ckup/mtd_zImage"), "the only copy");
    const Bytes after = r.hw->Chip();
    EXPECT_TRUE(after == r.Expected()) << FirstDiff(after, r.Expected());

    // An image name that leads nowhere is a bad image, not a missing one.
    ASSERT_EQ(symlink("/nonexistent", (kPkg + "/AllLib.tgz").c_str()), 0);
    ClearSyslog();
    EXPECT_EQ(r.Run(), 19);
    EXPECT_EQ(Progress(), "P:-19");
    EXPECT_TRUE(r.hw->Chip() == after);
    EXPECT_EQ(ReadFile(kPkg + "/b@ckup/mtd_zImage"), "the only copy");
}

// The web interface's button pressed twice: a second updater started while
// the first one runs (held here in the services' stop) is refused before it
// writes anything, the first one's progress and update log included, and
// the first one completes. The lock goes with a killed updater.
TEST(UpdaterRoad, SecondUpdaterIsRefusedWhileTheFirstRuns) {
    Road r(false);
    r.Images();
    // The file service's stop waits for the gate while it is there.
    const std::string script = "/usr/qavo/etc/rc.d/S81atalk.sh";
    KeepFile keep{script};
    WriteFile(script,
              "#!/bin/sh\nif [ \"$1\" = stop ] && [ -p /tmp/gate ]; then\n"
              "  touch /tmp/in-stop; read x < /tmp/gate\nfi\nexit 0\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string run = "env " + ShimEnv() + " " + Quote(kPkg + "/updater");
    auto held = [] { return FileExists("/tmp/in-stop"); };

    ASSERT_EQ(Sh("rm -f /tmp/in-stop /tmp/first.rc && mkfifo /tmp/gate"), 0);
    ASSERT_EQ(Sh("(" + run + "; echo $? > /tmp/first.rc) >/dev/null 2>&1 &"), 0);
    ASSERT_TRUE(WaitUntil(held, std::chrono::seconds(60)));
    const std::string progress = ReadFile(UPDT_PROGRESS_FILE);
    const std::string log = ReadFile(UPDT_LOG_FILE);
    ClearSyslog();
    int status = 0;
    EXPECT_EQ(RunOnTerminal("", true, &status),
              "updater: failed with 22 (another update is running): only one update runs at a "
              "time; nothing was changed: wait for the running update to end (its progress is "
              "in /tmp/update.progress)\r\n");
    EXPECT_EQ(status, 22);
    EXPECT_EQ(r.Run(), 22);
    EXPECT_TRUE(SyslogHas("another update is running; this one stops without changing anything"));
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), progress);
    EXPECT_EQ(ReadFile(UPDT_LOG_FILE), log);
    EXPECT_TRUE(r.hw->Chip() == r.before);
    // The lock is root's own file, which no other account may open.
    struct stat st;
    ASSERT_EQ(lstat("/tmp/lock/lock_update", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    ASSERT_EQ(Sh("echo go > /tmp/gate && rm -f /tmp/gate /tmp/in-stop"), 0);
    ASSERT_TRUE(WaitUntil([] { return FileExists("/tmp/first.rc"); }, std::chrono::minutes(2)));
    EXPECT_EQ(ReadFile("/tmp/first.rc"), "0\n");
    const Bytes after = r.hw->Chip();
    EXPECT_TRUE(after == r.Expected()) << FirstDiff(after, r.Expected());
    EXPECT_FALSE(FileExists(kPkg + "/b@ckup"));

    // An updater killed while it runs leaves no lock behind (its stop
    // script, still waiting, holds none).
    ASSERT_EQ(
        Sh("mkfifo /tmp/gate && (exec " + run + ") >/dev/null 2>&1 & echo $! > /tmp/first.pid"), 0);
    ASSERT_TRUE(WaitUntil(held, std::chrono::seconds(60)));
    ASSERT_EQ(Sh("kill -9 $(cat /tmp/first.pid)"), 0);
    EXPECT_TRUE(WaitUntil([] { return Sh("flock -n -x /tmp/lock/lock_update true") == 0; },
                          std::chrono::minutes(2)));
    ASSERT_EQ(Sh("rm -f /tmp/in-stop && mv /tmp/gate /tmp/gate.old && echo go > /tmp/gate.old"), 0);
    EXPECT_EQ(r.Run(), 0);
}

// A migration that always fails (17), the roll-back killed before its last
// flash operation, then the update run again with the cause still there.
// The second run goes on from the killed run's backup (the flash as it was
// before the first run), not from the flash the kill left: its own roll-back
// brings the installed chip back, so its 17 ("rolled back") is true.
TEST(UpdaterRoad, InterruptedRollBackIsFinishedByTheNextRun) {
    Road r(false);
    r.Images();
    ASSERT_EQ(Sh("mkdir -p /usr/qavo/etc/manutil.conf/x"), 0);
    auto changes = [&] {
        int n = 0;
        for (auto &j : r.hw->Journal())
            n += j.kind == "write" || j.kind == "erase" || j.kind == "setfisentry";
        return n;
    };
    r.hw->ClearJournal();
    ASSERT_EQ(r.Run(), 17);
    ASSERT_TRUE(r.hw->Chip() == r.before);
    const int all = changes();  // the patch's, then the roll-back's
    ASSERT_GT(all, 2);
    r.hw->ClearJournal();
    ASSERT_TRUE(r.hw->Fault("kill " + std::to_string(all) + " updater"));
    ASSERT_EQ(r.Run(), 128 + 9);
    const Bytes killed = r.hw->Chip();
    ASSERT_FALSE(killed == r.before) << "the kill left the roll-back unfinished";
    // A copy of that backup missing: the run stops before it writes
    // anything and says where the backup is.
    ASSERT_EQ(rename((kPkg + "/b@ckup/mtd_vendor").c_str(), "/tmp/mtd_vendor"), 0);
    EXPECT_EQ(r.Run(), 15);
    EXPECT_TRUE(r.hw->Chip() == killed);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE),
              "extramsg=\"The update stopped: the backup of an interrupted update in " + kPkg +
                  "/b@ckup cannot be used (its copy of [vendor] is missing or not whole): "
                  "nothing was written; it may be the only copy of the flash as it was: keep it, "
                  "do not reboot, and contact support\"\n");
    ASSERT_EQ(rename("/tmp/mtd_vendor", (kPkg + "/b@ckup/mtd_vendor").c_str()), 0);
    ClearSyslog();
    RemoveFile(UPDT_LOG_FILE);
    EXPECT_EQ(r.Run(), 17);
    const Bytes after = r.hw->Chip();
    EXPECT_TRUE(after == r.before) << FirstDiff(after, r.before);
    EXPECT_FALSE(FileExists(kPkg + "/b@ckup"));
    EXPECT_FALSE(FileExists(kPkg + "/b@ckup.1"));
    auto log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "The backup of an interrupted update in " + kPkg +
                            "/b@ckup holds the flash as it was before: this run goes on from it"),
              log.end());
}
