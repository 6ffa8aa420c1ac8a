// Every fixed name the library and the updater use in a folder that other
// accounts may write (/tmp, /var/tmp, a volume's top folder): whatever another account plants there
// (a FIFO, a link to a root-only file or to a device, a file of its own, a
// folder), the operation that reads or writes the name neither blocks nor
// follows the link, discloses nothing, reads no more than a state file holds
// and never takes the planted thing for its own state.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_apple.h"
#include "qavo_disk.h"
#include "qavo_sata.h"
#include "qavo_usbdev.h"
#include "qavo_volfs.h"
#include "qavo_volume.h"
#include "qavo_windomain.h"
#include "raid/qavo_raid.h"
#include "slib_keyvalue.h"
#include "slib_line.h"
#include "slib_lock.h"
#include "updt_status.h"

using namespace qtest;

namespace {

constexpr uid_t kOther = 1000;
constexpr const char *kSecret = "/etc/planted.secret";
constexpr const char *kSecretText =
    "STEP=\"DISKINIT\"\nPERCENT=\"42\"\nVOLUME=\"1\"\nhda1mount=\"fail\"\nsdb=\"1\"\n"
    "secret=\"s\"\n50/100\n";

enum class Plant { kFifo, kLinkToSecret, kLinkToZero, kOthersFile, kFolder };

const char *PlantName(Plant p) {
    switch (p) {
        case Plant::kFifo:
            return "FIFO";
        case Plant::kLinkToSecret:
            return "link to a root-only file";
        case Plant::kLinkToZero:
            return "link to /dev/zero";
        case Plant::kOthersFile:
            return "another account's file";
        case Plant::kFolder:
            return "folder";
    }
    return "?";
}

// What another account leaves at the name. The planted file holds what a
// state file of the name might hold, so that taking it for the system's own
// shows in the operation's answer.
void PlantAt(const std::string &path, Plant p) {
    switch (p) {
        case Plant::kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
            ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
            break;
        case Plant::kLinkToSecret:
            ASSERT_EQ(symlink(kSecret, path.c_str()), 0) << path;
            ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
            break;
        case Plant::kLinkToZero:
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0) << path;
            ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
            break;
        case Plant::kOthersFile:
            WriteFile(path, kSecretText, 0666);
            ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
            break;
        case Plant::kFolder:
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << path;
            ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
            break;
    }
}

// What an operation on a name does with it.
enum class Kind {
    kRead,   // reads it: whatever was planted stays as it was
    kWrite,  // writes it: a file of root's own takes the place of a planted one
};

struct Row {
    const char *name;  // as the sources spell it
    std::string path;  // where it is planted ("" : the name itself)
    Kind kind;
    // Runs the operation; true when its answer does not take the planted
    // thing for the system's state (a reader answers "absent" or fails, a
    // writer succeeds or, at a folder, fails).
    std::function<bool(Plant)> op;
};

bool Absent(int r) {
    return r != 0;
}

std::vector<Row> Table() {
    const auto kvRead = [](const char *path) {
        return [path](Plant) {
            char value[64] = "";
            return SLIBFileGetKeyValue(path, "secret", value, sizeof value, 0) <= 0 &&
                   SLIBFileGetKeyValue(path, "STEP", value, sizeof value, 0) <= 0;
        };
    };
    const auto kvWrite = [](const char *path) {
        return [path](Plant p) {
            // Under the lock of the device tables, which their writers hold.
            if (ErrSLIBFileLock(SLIB_LOCK_USBIDMAP | SLIB_LOCK_EX, 5) != 0) return false;
            const int r = SLIBFileSetOrAddKeyValue(path, "k", "v", SLIB_KEYVALUE_FMT_QUOTED);
            SLIBErrSLIBFileUnlock(SLIB_LOCK_USBIDMAP);
            return p == Plant::kFolder ? r < 0 : r >= 0;
        };
    };
    const auto statusWrite = [](const char *path) {
        return [path](Plant p) {
            const int r = UPDTWriteStatusFile(path, "P:5:      ", 0);
            return p == Plant::kFolder ? r != 0 : r == 0;
        };
    };
    const auto running = [](int (*fn)(const char *)) {
        return [fn](Plant) { return fn(nullptr) == 0; };
    };
    return {
        {"/tmp/standbytime", "", Kind::kWrite,
         [](Plant p) {
             const int r = QAVOUSBHDSleepTimeSet(30);
             if (p == Plant::kFolder) return r == -1;
             return r == 0 && ReadFile("/tmp/standbytime") == "time=30\n";
         }},
        {"/tmp/hdhealth", "", Kind::kWrite,
         [](Plant p) {
             const int r = QAVOHDHealthFlagSet(0x4, 1);
             return p == Plant::kFolder ? r < 0 : r >= 0;
         }},
        {"/tmp/hdhealth", "", Kind::kRead, [](Plant) { return QAVOHDHealthGet() == 0; }},
        {"/tmp/raid_add_init_volume.tmp", "", Kind::kRead,
         [](Plant) {
             VOLINITSTATUS st{};
             return Absent(VolInitStatusGet(&st)) && BlQAVOVolAddInitRunning(nullptr) == 0 &&
                    BlQAVOVolOperationRunning() == 0;
         }},
        {"/tmp/raid_repair_init_volume.tmp", "", Kind::kRead, running(BlQAVOVolRepairRunning)},
        {"/tmp/raid_expand_volume.tmp", "", Kind::kRead, running(BlQAVOVolExpandRunning)},
        {"/tmp/raid_adddisk_volume.tmp", "", Kind::kRead, running(BlQAVOVolAddDiskRunning)},
        {"/tmp/mkfs.progress", "/tmp/mkfs.progress.md2", Kind::kRead,
         [](Plant) { return QAVOVolRaidMkfsProgress(0) == -1; }},
        {"/tmp/resize2fs.progress.extend", "/tmp/resize2fs.progress.extend.t", Kind::kRead,
         [](Plant) {
             int percent = -1;
             return QAVOVolExpandProgressByPass("/tmp/resize2fs.progress.extend.t", &percent) ==
                        -1 &&
                    percent == 0;
         }},
        {"/tmp/resize2fs.progress.scan", "/tmp/resize2fs.progress.scan.t", Kind::kRead,
         [](Plant) {
             int percent = -1;
             return QAVOVolExpandProgressByPass("/tmp/resize2fs.progress.scan.t", &percent) == -1 &&
                    percent == 0;
         }},
        {"/tmp/volume.", "/tmp/volume.1", Kind::kRead,
         [](Plant) { return QAVORaidVolSizeLimitGet() == 0; }},
        {"/tmp/satatab", "", Kind::kRead, [](Plant) { return BlQAVOSATAIsInTab() == 0; }},
        {"/tmp/usbtab", "", Kind::kRead,
         [](Plant) {
             int needed = -1;
             return QAVOUSBDevEnum(QAVO_USB_TYPE_STORAGE, nullptr, 0, &needed) == 0;
         }},
        {"/tmp/usbguidtab", "", Kind::kRead, kvRead("/tmp/usbguidtab")},
        {"/tmp/usbguidtab", "", Kind::kWrite, kvWrite("/tmp/usbguidtab")},
        {"/tmp/usbdiskapplying", "", Kind::kRead, kvRead("/tmp/usbdiskapplying")},
        {"/tmp/usbdiskapplying", "", Kind::kWrite, kvWrite("/tmp/usbdiskapplying")},
        {"/tmp/usbinfoall", "", Kind::kRead, kvRead("/tmp/usbinfoall")},
        {"/tmp/do_recover.chk", "", Kind::kWrite, kvWrite("/tmp/do_recover.chk")},
        {"/tmp/netbkp_create.queue.tmp", "", Kind::kRead,
         [](Plant) { return SLIBFileFindLine("/tmp/netbkp_create.queue.tmp", "50/100") < 0; }},
        {"/tmp/netbkp_create.queue", "", Kind::kRead,
         [](Plant) { return SLIBFileFindLine("/tmp/netbkp_create.queue", "50/100") < 0; }},
        {"/tmp/webfm", "", Kind::kRead, [](Plant) { return QAVOWinWebfmCacheClear() == -1; }},
        {"/var/tmp/startapple", "", Kind::kRead,
         [](Plant) {
             // AFP switched on, atalkd alive, afpd not: only the start-up
             // marker would make the service count as running.
             const pid_t atalkd = fork();
             if (atalkd == 0) {
                 pause();
                 _exit(0);
             }
             WriteFile("/etc/qavoinfo.conf", "runafp=\"yes\"\n");
             WriteFile("/var/run/atalkd.pid", std::to_string(atalkd) + "\n");
             unlink("/var/run/afpd.pid");
             const int r = QAVOAppleTestAppleRunning();
             kill(atalkd, SIGKILL);
             waitpid(atalkd, nullptr, 0);
             return r == 0;
         }},
        {"/tmp/update.progress", "", Kind::kWrite, statusWrite("/tmp/update.progress")},
        {"/tmp/update.message", "", Kind::kWrite, statusWrite("/tmp/update.message")},
    };
}

// Names whose operations are proved against the same plantings in tests of
// their own (a status, a start-up marker, a lock): the test that holds them.
const std::vector<std::pair<const char *, const char *>> kProvedElsewhere = {
    {"/tmp/start_papd", "ApplePrinterStart.MarkerIsNeverAPlantedFile"},
    {"/tmp/mkfs.progress.md", "VolFs.ProgressNameIsRootsOwnBeforeTheToolWritesIt"},
    {"/tmp/doingdefault.chk", "DownloadInfo.APlantedRestoreMarkerDoesNotSilenceTheScheduler"},
    // usbcam's output, appended through the own-file opener that test proves.
    {"/tmp/usbdebug", "FileOps.OwnFileInAFolderOthersWrite"},
    // Made root-only, and replaced when it is not, by the lock table.
    {"/tmp/lock", "lock_test.cpp"},
};

// Folders only root writes on the unit (root's, mode 0755): nobody else can
// plant a name in them, so their names need no row as long as the folder
// stays so; the gatherer's test checks that it does.
const char *const kRootsFolders[] = {"/var/run/", "/var/log/", "/var/spool/"};

// Names on a volume's top folder, which other accounts may write: each is a
// folder the product names (a share's path, a folder looked up or moved
// aside as a whole), never a file it opens, reads or writes.
const std::vector<std::pair<const char *, const char *>> kVolumeFolders = {
    {"/volume1/@spool",
     "the printer share's folder: emptied without a shell, never through a link "
     "(PrinterSpool.CleanNeverFollowsALink)"},
    {"/volume1/@pplepriv@te", "the AFP database folder, named and moved aside whole"},
    {"%s/@pplepriv@te", "the AFP database folder, named and moved aside whole"},
    {"/@", "a service's hidden folder, only looked up on each volume"},
    {"/@database", "the service database folder, only looked up on each volume"},
};

// Runs op in a child of its own: a call that blocks or reads without end is
// ended there and told, not waited for by the whole test. The limit only
// guards against a hang; an operation that ends never comes near it.
enum class Outcome { kTrue, kFalse, kDidNotEnd };
Outcome RunGuarded(const std::function<bool()> &op) {
    const pid_t pid = fork();
    if (pid == 0) {
        FastTime();
        _exit(op() ? 0 : 1);
    }
    if (pid < 0) return Outcome::kDidNotEnd;
    int status = 0;
    pid_t got = 0;
    WaitUntil([&] { return (got = waitpid(pid, &status, WNOHANG)) != 0; },
              std::chrono::seconds(20));
    if (got != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return Outcome::kDidNotEnd;
    }
    if (!WIFEXITED(status)) return Outcome::kDidNotEnd;
    return WEXITSTATUS(status) == 0 ? Outcome::kTrue : Outcome::kFalse;
}

void Clear(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode))
        rmdir(path.c_str());
    else
        unlink(path.c_str());
}

}  // namespace

TEST(TmpNames, NothingPlantedIsFollowedBlockedOnOrTakenForState) {
    // As on the unit: everyone may make names in /tmp and /var/tmp.
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    mkdir("/var/tmp", 01777);
    ASSERT_EQ(chmod("/var/tmp", 01777), 0);
    KeepFile info("/etc/qavoinfo.conf"), atalkd("/var/run/atalkd.pid");
    const Plant plants[] = {Plant::kFifo, Plant::kLinkToSecret, Plant::kLinkToZero,
                            Plant::kOthersFile, Plant::kFolder};
    for (const Row &row : Table()) {
        const std::string path = row.path.empty() ? row.name : row.path;
        for (const Plant p : plants) {
            SCOPED_TRACE(path + (row.kind == Kind::kRead ? " read" : " written") + ", " +
                         PlantName(p));
            WriteFile(kSecret, kSecretText, 0600);
            Clear(path);
            PlantAt(path, p);
            struct stat before {};
            ASSERT_EQ(lstat(path.c_str(), &before), 0);
            const Outcome out = RunGuarded([&] { return row.op(p); });
            if (out == Outcome::kDidNotEnd) {
                ADD_FAILURE() << "blocked, read without end or crashed";
                continue;
            }
            EXPECT_EQ(out, Outcome::kTrue) << "took the planted thing for its own state";
            // Nothing a link points at changed.
            struct stat secret {};
            ASSERT_EQ(stat(kSecret, &secret), 0);
            EXPECT_EQ(secret.st_mode & 07777, 0600u);
            EXPECT_EQ(ReadFile(kSecret), kSecretText);
            struct stat now {};
            ASSERT_EQ(lstat(path.c_str(), &now), 0) << "the name is gone";
            if (row.kind == Kind::kRead || p == Plant::kFolder) {
                // A reader leaves the planted thing as it was; a writer
                // leaves a folder alone.
                EXPECT_EQ(now.st_ino, before.st_ino);
                EXPECT_EQ(now.st_mode, before.st_mode);
                EXPECT_EQ(now.st_uid, before.st_uid);
            } else {
                // A writer's file is root's own, and holds nothing of what
                // was planted or of what a link pointed at.
                EXPECT_TRUE(S_ISREG(now.st_mode));
                EXPECT_EQ(now.st_uid, 0u);
                EXPECT_EQ(now.st_nlink, 1u);
                EXPECT_EQ(now.st_mode & 07777, 0644u);
                EXPECT_EQ(ReadFile(path).find("secret"), std::string::npos);
                EXPECT_EQ(ReadFile(path).find("DISKINIT"), std::string::npos);
            }
        }
        Clear(path);
    }
}

// The names the sources spell in /tmp, /var/tmp, /var/run, /var/log,
// /var/spool and on a volume's top folder, literal or the fixed start of one
// composed at run time: each has a row above, names the test that proves it,
// lies in a folder only root writes or is a volume folder the product never
// opens as a file. The next name cannot come without its row.
TEST(TmpNames, EveryFixedNameOfTheSourcesHasARow) {
    for (const char *folder : kRootsFolders) {
        SCOPED_TRACE(folder);
        struct stat st {};
        ASSERT_EQ(lstat(folder, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "another account may plant names in it";
    }
    std::set<std::string> rows;
    for (const Row &row : Table())
        rows.insert(row.name);
    for (const auto &e : kProvedElsewhere)
        rows.insert(e.first);
    for (const auto &e : kVolumeFolders)
        rows.insert(e.first);
    const std::regex name(
        R"re("(/tmp/|/var/tmp/|/var/run/|/var/log/|/var/spool/|/volume\d+/@|%s/@|/@(?=[A-Za-z%]))([^" %<]*))re");
    std::set<std::string> missing;
    size_t files = 0;
    for (const char *dir : {"lib", "sdk", "updater"}) {
        std::string out;
        ASSERT_EQ(Exec({"/usr/bin/find", SourceDir() + "/" + dir, "-name", "*.cpp", "-o", "-name",
                        "*.h", "-o", "-name", "*.c"},
                       &out),
                  0);
        for (const std::string &file : Lines(out)) {
            ++files;
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            for (std::sregex_iterator it(s.begin(), s.end(), name), end; it != end; ++it) {
                std::string n = (*it)[1].str() + (*it)[2].str();
                // Names under the lock folder are the lock table's.
                if (n.rfind("/tmp/lock/", 0) == 0) n = "/tmp/lock";
                // A temporary made by mkstemp has a name nobody can hold.
                if (n.size() > 6 && n.compare(n.size() - 6, 6, "XXXXXX") == 0) continue;
                // A name on a volume stands for the folder it names.
                if (n.find('@') != std::string::npos && n.back() == '/') n.pop_back();
                // A folder spelt with its slash, as a prefix of a name.
                if (n.back() == '/') continue;
                bool inRootsFolder = false;
                for (const char *folder : kRootsFolders)
                    inRootsFolder = inRootsFolder || n.rfind(folder, 0) == 0;
                if (!inRootsFolder && !rows.count(n)) missing.insert(n + " (" + file + ")");
            }
        }
    }
    EXPECT_GT(files, 100u);
    for (const std::string &m : missing)
        ADD_FAILURE() << "no row for " << m;
}
