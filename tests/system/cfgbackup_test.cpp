// The configuration backup file: its container (header, section table,
// items, framing), damaged files, and the system and network sections
// carried from one appliance state to another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "cfgbackup_support.h"
#include "cfgbackup.h"
#include "qavo_mail.h"
#include "qavo_net.h"
#include "qavo_time.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"

namespace {

using cfgtest::Bytes;
using cfgtest::HasEvent;
using cfgtest::kFile;

// Reads a key, from the live settings unless another path is given; "" when the key is missing.
std::string Key(const char *key, const char *path = SLIB_QAVOINFO_PATH) {
    char v[1024] = "";
    SLIBFileGetKeyValue(path, key, v, sizeof v, 0);
    return v;
}

// Writes a key under the settings lock; the result is asserted only after unlocking, so the lock
// is never left held.
void SetKey(const char *key, const char *value, const char *path = SLIB_QAVOINFO_PATH) {
    // Under qavoinfo.conf's lock, as every writer of it.
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 5), 0);
    const int r = SLIBFileSetOrAddKeyValue(path, key, value, SLIB_KEYVALUE_FMT_QUOTED);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    ASSERT_GE(r, 0) << key;
}

// Host name as the library reports it, into a 64-byte buffer.
std::string Hostname() {
    char name[64] = "";
    QAVOLnxGetHostname(name);
    return name;
}

// A call that must give 0; when it does not, what it logged is shown.
#define ExpectDone(call)                          \
    do {                                          \
        qtest::ClearSyslog();                     \
        if ((call) != 0)                          \
            for (const auto &m : qtest::Syslog()) \
                ADD_FAILURE() << m.message;       \
    } while (0)

// The stop and start calls of the cron daemon, which the network-service
// switch always stops and starts.
std::vector<std::string> CronCalls() {
    std::vector<std::string> out;
    for (const std::string &c : svctest::ServiceCalls())
        if (c.rfind("S04crond.sh", 0) == 0) out.push_back(c);
    return out;
}

// True when any /tmp entry has importprocess in its name: grep -c prints the match count, and only
// an output starting with 0 means none.
bool ScratchLeft() {
    std::string out;
    qtest::Sh("ls /tmp | grep -c importprocess", &out);
    return out.rfind("0", 0) != 0;
}

// What the host-name and code-page setters work on.
class CfgBackup : public ::testing::Test {
  protected:
    void SetUp() override {
        // Network, interface and code-page files the host-name and language setters read and
        // rewrite.
        qtest::WriteFile("/etc/sysconfig/network", "HOSTNAME=nas\n");
        qtest::WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0",
                         "IPADDR=192.0.2.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\n"
                         "ONBOOT=yes\n");
        SetKey("codepage", "437");
        SetKey("timezone", "Amsterdam");
        // Every local user of the seed has its SMB password line.
        ASSERT_EQ(
            qtest::Sh("mkdir -p /usr/qavo/etc/private && awk -F: '$3 >= 1024 {print $1 \":\" "
                      "$3 \":XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:"
                      "[U          ]:LCT-4A5B6C7D:\"}' /etc/passwd > "
                      "/usr/qavo/etc/private/smbpasswd"),
            0);
        qtest::WriteFile("/etc/sysconfig/clock", "UTC=false\n");
        // sysfs is mounted read-only when /sys/class/net is missing, so the interface code finds
        // eth0.
        if (!qtest::FileExists("/sys/class/net")) {
            mkdir("/sys", 0755);
            ASSERT_EQ(mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
                      0);
        }
        // A veth pair gives an eth0 that is up, with peer0 at its other end.
        ASSERT_EQ(qtest::Sh("ip link add eth0 type veth peer name peer0 && ip link set eth0 up && "
                            "ip link set peer0 up"),
                  0);
        qtest::Sh("mkdir -p /etc/ppp");
        // The PPPoE secrets file starts empty with mode 0600.
        qtest::WriteFile("/etc/ppp/pap-secrets", "", 0600);
        qtest::WriteFile("/etc/ppp/pppoe.conf", "USER=''\n");
        qtest::WriteFile("/usr/qavo/etc/smb.conf", "[global]\n\tworkgroup = LAB\n");
        qtest::WriteFile("/usr/qavo/etc/afpd.conf",
                         "nas:AFPServer@Lab -tcp -noddp -uamlist uams_guest.so -nouservol\n");
    }
};

// The file walked by the item reader of tests/ ("" when it refuses it).
std::string Walk(const std::string &path) {
    std::string out;
    const int rc = qtest::Exec(
        {"/usr/bin/python3", qtest::SourceDir() + "/tests/system/cfgbackup_reader.py", path}, &out);
    // A nonzero exit from the reader becomes "", so tests can assert the reader accepted the file.
    return rc == 0 ? out : "";
}

TEST(CfgBackupItems, WordsAreBigEndianAndStringsCarryTheirZero) {
    const int fd = open(kFile, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(QAVOSysbkpIWriteString(fd, "ab"), 0);
    ASSERT_EQ(QAVOSysbkpIWriteLong(fd, -2), 0);
    // 0x80000000 does not fit a signed 32-bit item, so the call fails; the file check below proves
    // it wrote nothing.
    ASSERT_EQ(QAVOSysbkpIWriteLong(fd, 0x7fffffffL + 1), -1);  // beyond 32 bits
    ASSERT_EQ(QAVOSysbkpIWriteString(fd, nullptr), -1);
    // The file must equal the same two items made by the test's byte builder.
    EXPECT_EQ(qtest::ReadFile(kFile), Bytes().Str("ab").Long(-2).data());
    // Rewind to read the two items back.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    char *s = nullptr;
    long v = 0;
    ASSERT_EQ(QAVOSysbkpIReadString(fd, &s), 0);
    EXPECT_STREQ(s, "ab");
    // The read string is heap memory the caller frees.
    free(s);
    ASSERT_EQ(QAVOSysbkpIReadLong(fd, &v), 0);
    EXPECT_EQ(v, -2);
    uint32_t w = 0;
    // A 4-byte read at end of file returns 0, while a size of 3 is refused with -1.
    EXPECT_EQ(QAVOSysbkpRawIntRead(fd, &w, 4), 0);  // end of file
    EXPECT_EQ(QAVOSysbkpRawIntRead(fd, &w, 3), -1);
    close(fd);
    // Position of an id in the section table: share at 8, cleanup at 24; NETIF has no entry, so
    // -1.
    EXPECT_EQ(QAVOSysbkpIGetIdx(QAVOSYSBKP_ID_SHARE), 8);
    EXPECT_EQ(QAVOSysbkpIGetIdx(QAVOSYSBKP_ID_CLEANUP), 24);
    EXPECT_EQ(QAVOSysbkpIGetIdx(QAVOSYSBKP_ID_NETIF), -1);
}

TEST(CfgBackupItems, StringReadsStayWithinTheFileAndEndInZero) {
    // Each case is a string item the reader must refuse: length 0, no trailing zero, a length past
    // the end of the file, 0xffffffff taken as negative, an item of the long type, and a head cut
    // after its first word.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"length 0", Bytes().Word(1).Word(0).data()},
        {"no final zero", Bytes().Word(1).Word(2).Raw("ab").data()},
        {"beyond the file",
         Bytes().Word(1).Word(0x7fff0000).Raw("ab").Raw(std::string(1, '\0')).data()},
        {"negative length", Bytes().Word(1).Word(0xffffffff).data()},
        {"a long item", Bytes().Long(3).data()},
        {"cut head", Bytes().Word(1).data()},
    };
    for (const Case &c : cases) {
        qtest::WriteFile(kFile, c.bytes);
        const int fd = open(kFile, O_RDONLY);
        // s starts as a non-null value, so the check below proves each failed read resets it to
        // nullptr.
        char *s = reinterpret_cast<char *>(1);
        EXPECT_EQ(QAVOSysbkpIReadString(fd, &s), -1) << c.what;
        EXPECT_EQ(s, nullptr) << c.what;
        close(fd);
    }
}

// What an import of a hand-made file must give, and whether it got as far
// as the sections.
struct BadFile {
    const char *what;
    std::string bytes;
    // Selection passed to the import.
    uint32_t mask;
    // Expected return of the import.
    int result;
};

TEST_F(CfgBackup, DamagedFilesFailAndServicesComeBack) {
    const std::string name = Hostname();
    // A valid hostname body, used where the section must still fail for another reason.
    const Bytes other = Bytes().Str("restored");
    Bytes big;  // a hostname body of exactly 1024 bytes
    // Str adds 8 bytes of item head and a trailing zero, so 1015 characters give 8 + 1015 + 1 =
    // 1024 bytes; 2039 likewise give 2048.
    big.Str(std::string(1024 - 9, 'h'));
    Bytes bigger;
    bigger.Str(std::string(2048 - 9, 'h'));
    // The unknown id 0x4 fails even under selection 0, while the known id 2 left out of selection
    // 0 is skipped and the import succeeds.
    const BadFile cases[] = {
        {"header only", Bytes().Header().data(), QAVOSYSBKP_ID_ALL, 0},
        {"wrong magic", Bytes().Raw("QAVX").Word(1).Word(0).data(), QAVOSYSBKP_ID_ALL, -1},
        {"category 2", Bytes().Header(2).data(), QAVOSYSBKP_ID_ALL, -1},
        {"file header cut", Bytes().Raw("QAVO").Word(1).data(), QAVOSYSBKP_ID_ALL, -1},
        {"id 0x4 selected", Bytes().Header().Section(0x4, other).data(), QAVOSYSBKP_ID_ALL | 4, -1},
        {"id 0x4 not selected", Bytes().Header().Section(0x4, other).data(), 0, -1},
        {"selection 0 skips", Bytes().Header().Section(2, other).data(), 0, 0},
        {"section header cut", Bytes().Header().Section(2, Bytes().Str(name)).Word(2).data(),
         QAVOSYSBKP_ID_ALL, -1},
        {"body cut", Bytes().Header().Word(2).Word(1).Word(100).Str(name).data(), QAVOSYSBKP_ID_ALL,
         -1},
        {"negative size", Bytes().Header().Word(2).Word(1).Word(0xfffffff0).Str(name).data(),
         QAVOSYSBKP_ID_ALL, -1},
        {"string without zero",
         Bytes().Header().Section(2, Bytes().Word(1).Word(2).Raw("ab")).data(), QAVOSYSBKP_ID_ALL,
         -1},
        {"string of length 0", Bytes().Header().Section(2, Bytes().Word(1).Word(0)).data(),
         QAVOSYSBKP_ID_ALL, -1},
        {"huge length",
         Bytes().Header().Section(2, Bytes().Word(1).Word(0x40000000).Raw("a")).data(),
         QAVOSYSBKP_ID_ALL, -1},
        // A body shorter than the one before must not read the earlier
        // section's bytes left in the scratch copy.
        {"short body after a long one",
         Bytes().Header().Section(2, Bytes().Str(name)).Section(2, Bytes().Word(1)).data(),
         QAVOSYSBKP_ID_ALL, -1},
        {"body of 1024 bytes", Bytes().Header().Section(2, big).data(), QAVOSYSBKP_ID_ALL, 0},
        {"body of 2048 bytes", Bytes().Header().Section(2, bigger).data(), QAVOSYSBKP_ID_ALL, 0},
    };
    for (const BadFile &c : cases) {
        qtest::WriteFile(kFile, c.bytes);
        // Call records are cleared so that the cron calls checked below belong to this import
        // alone.
        qtest::ClearCalls();
        EXPECT_EQ(QAVOSysbkpImport(kFile, c.mask, 0), c.result) << c.what;
        EXPECT_EQ(Hostname(), name) << c.what;  // overwrite 0 never renames
        // A file of at least four bytes counts as opened; for those, cron must be stopped once and
        // started once, whatever the result.
        const bool opened = c.bytes.size() >= 4;
        if (opened) {
            EXPECT_EQ(CronCalls(),
                      (std::vector<std::string>{"S04crond.sh stop", "S04crond.sh start"}))
                << c.what;
        }
        // The scratch copy under /tmp must be gone after every case, failed or not.
        EXPECT_FALSE(ScratchLeft()) << c.what;
    }
    // A clean run writes its event; overwrite picks the second one.
    qtest::WriteFile(kFile, Bytes().Header().data());
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), 0);
    EXPECT_TRUE(HasEvent(0x12100043));
}

TEST_F(CfgBackup, SectionFailureClearsItsBitButOthersApply) {
    // A hostname section the setter refuses, then a good one: the second is
    // applied, the import reports the failure.
    qtest::WriteFile(
        kFile,
        Bytes().Header().Section(2, Bytes().Str("bad name!")).Section(8, Bytes().Long(3)).data());
    EXPECT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), -1);
    int cp = 0;
    ASSERT_EQ(QAVOCodePageGet(1, &cp), 1);
    // The language section after the refused one was still applied.
    EXPECT_EQ(cp, 3);
    EXPECT_TRUE(HasEvent(0x12100004));  // the hostname import failed
}

TEST_F(CfgBackup, MaskSelectsSectionsInTableOrder) {
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_HOSTNAME | QAVOSYSBKP_ID_LANG), 0);
    struct stat st;
    ASSERT_EQ(stat(kFile, &st), 0);
    // The export creates the file with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string walked = Walk(kFile);
    ASSERT_FALSE(walked.empty());
    // Mask 10 is hostname (2) plus language (8).
    EXPECT_NE(walked.find("\"mask\": 10,"), std::string::npos) << walked;
    // The section size is 8 item-head bytes plus the name and its zero; a three-letter name gives
    // 8 + 3 + 1 = 12.
    EXPECT_NE(walked.find("{\"id\": 2, \"version\": 1, \"size\": " +
                          std::to_string(8 + ((Hostname().size() + 1))) + ", \"items\": [\"" +
                          Hostname() + "\"]}, {\"id\": 8,"),
              std::string::npos)
        << walked;

    // Turns the runmysql section on, so the all-sections export writes it.
    SetKey("supportmysql", "yes", "/etc.defaults/qavoinfo.conf");
    ExpectDone(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_ALL));
    const std::string all = Walk(kFile);
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.find("\"mask\": 58720251,"), std::string::npos) << all;  // 0x37ffffb
    // Table order: time, hostname, language, mail, apple, windows, ...,
    // pppoe, httpport, MTU, and runmysql although the value leaves its bit
    // out.
    std::vector<size_t> at;
    // Each id must be found, and each must come after the one before it.
    for (const char *id : {"\"id\": 1,", "\"id\": 2,", "\"id\": 8,", "\"id\": 16,", "\"id\": 128,",
                           "\"id\": 1048576,", "\"id\": 131072,", "\"id\": 8388608,"})
        at.push_back(all.find(id));
    for (size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << i << all;
        if (i) {
            EXPECT_LT(at[i - 1], at[i]) << i;
        }
    }
}

TEST(CfgBackupExport, FailureKeepsTheEarlierBackup) {
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_HOSTNAME), 0);
    const std::string before = qtest::ReadFile(kFile);
    // The httpport export cannot read "/etc/qavoinfo.conf".
    ASSERT_EQ(rename(SLIB_QAVOINFO_PATH, "/tmp/qavoinfo.saved"), 0);
    EXPECT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_HOSTNAME | QAVOSYSBKP_ID_HTTPPORT), -1);
    ASSERT_EQ(rename("/tmp/qavoinfo.saved", SLIB_QAVOINFO_PATH), 0);
    // The failed export must leave the earlier backup unchanged and no .tmp copy behind.
    EXPECT_EQ(qtest::ReadFile(kFile), before);
    EXPECT_FALSE(qtest::FileExists(std::string(kFile) + ".tmp"));
    // A null path fails at once.
    EXPECT_EQ(QAVOSysbkpExport(nullptr, 1), -1);
}

TEST(CfgBackupExport, CopyIsANewFileOfRootsOwn) {
    // Names planted at the copy's place: a hard link and a symbolic link to
    // another file, which keeps its content and mode; an earlier backup
    // handed to another user with wider rights.
    const std::string tmp = std::string(kFile) + ".tmp";
    // Pass 0 plants a hard link, pass 1 a symbolic link, at the .tmp name next to the backup.
    for (int planted = 0; planted < 2; ++planted) {
        qtest::WriteFile("/tmp/victim", "keep\n", 0644);
        qtest::WriteFile(kFile, "earlier", 0644);
        // The earlier backup belongs to uid 1030 with mode 0644, so root ownership and mode 0600
        // afterwards show a new file was made.
        ASSERT_EQ(chown(kFile, 1030, 100), 0);
        ASSERT_EQ(planted ? symlink("/tmp/victim", tmp.c_str()) : link("/tmp/victim", tmp.c_str()),
                  0);
        ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_HOSTNAME), 0) << planted;
        // The file behind either link keeps its content and mode.
        EXPECT_EQ(qtest::ReadFile("/tmp/victim"), "keep\n") << planted;
        struct stat st {};
        ASSERT_EQ(stat("/tmp/victim", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << planted;
        // lstat, so a symbolic link left at the backup's name would fail the regular-file check.
        ASSERT_EQ(lstat(kFile, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << planted;
        EXPECT_EQ(st.st_uid, 0u) << planted;
        EXPECT_EQ(qtest::ReadFile(kFile).substr(0, 4), QAVOSYSBKP_MAGIC) << planted;
        EXPECT_FALSE(qtest::FileExists(tmp)) << planted;
    }
}

TEST_F(CfgBackup, RoundTripRestoresTheSettings) {
    // NTP on, weekly, with two servers.
    QAVONTPINFO ntp{1, "weekly", "192.0.2.10", "192.0.2.11"};
    ASSERT_EQ(QAVONTPSet(&ntp), 1);
    ASSERT_EQ(QAVOCodePageSet(1, 5), 1);
    ExpectDone(QAVOLnxSetHostname("nas-old"));
    SetKey("httpport", "8080");
    SetKey("addport", "yes");
    QAVOMAILSETTING m{};
    m.szSmtp = const_cast<char *>("smtp.example.org");
    m.szMail1 = const_cast<char *>("a@example.org");
    m.szMail2 = const_cast<char *>("b@example.org");
    ASSERT_EQ(QAVOMailSet(QAVO_MAIL_TYPE, &m), 1);
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_ALL), 0);

    // Settings move away from the export: NTP off, code page 2, a new host name, port 5000, no
    // mail server or first recipient, SMTP authentication on.
    QAVONTPINFO off{};
    ASSERT_EQ(QAVONTPSet(&off), 1);
    ASSERT_EQ(QAVOCodePageSet(1, 2), 1);
    ASSERT_EQ(QAVOLnxSetHostname("nas-new"), 0);
    SetKey("httpport", "5000");
    SetKey("eventsmtp", "");
    SetKey("eventmail1", "");
    SetKey("eventauth", "yes");
    SetKey("eventuser", "mailer");

    // Without overwrite only what is unset here comes back: NTP (off) and
    // the mail settings (no server, no recipient).
    ExpectDone(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 0));
    QAVONTPINFO got{};
    ASSERT_EQ(QAVONTPGet(&got), 1);
    EXPECT_EQ(got.fEnabled, 1);
    EXPECT_STREQ(got.szServer, "192.0.2.10");
    // Host name and port are set here, so without overwrite they stay.
    EXPECT_EQ(Hostname(), "nas-new");
    EXPECT_EQ(Key("httpport"), "5000");
    EXPECT_EQ(Key("eventsmtp"), "smtp.example.org");
    EXPECT_EQ(Key("eventmail2"), "b@example.org");
    EXPECT_EQ(Key("eventtest"), "off");
    // The account and its switch are not in the file and stay as they were.
    EXPECT_EQ(Key("eventauth"), "yes");
    EXPECT_EQ(Key("eventuser"), "mailer");

    // With overwrite the host name, code page and port return; SMTP authentication stays because
    // the file does not carry it.
    ExpectDone(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1));
    EXPECT_EQ(Hostname(), "nas-old");
    int cp = 0;
    ASSERT_EQ(QAVOCodePageGet(1, &cp), 1);
    EXPECT_EQ(cp, 5);
    EXPECT_EQ(Key("httpport"), "8080");
    EXPECT_EQ(Key("eventauth"), "yes");
}

TEST(CfgBackupSystem, HttpportNeedsTheCurrentKey) {
    // An httpport section holding "yes" and "8080".
    qtest::WriteFile(
        kFile,
        Bytes().Header().Section(QAVOSYSBKP_ID_HTTPPORT, Bytes().Str("yes").Str("8080")).data());
    // With the key missing from the current settings, the import fails.
    SLIBFileRemoveKey(SLIB_QAVOINFO_PATH, "httpport");
    EXPECT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), -1);
}

}  // namespace

namespace {

TEST_F(CfgBackup, TimeWithoutOverwriteOnlyFillsAnUnsetNtp) {
    // NTP on, daily, with one server; this is what the file carries.
    QAVONTPINFO stored{1, "daily", "192.0.2.20", ""};
    ASSERT_EQ(QAVONTPSet(&stored), 1);
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_TIME), 0);
    // NTP is already on with other values, so an import without overwrite must leave it and the
    // changed timezone as they are.
    QAVONTPINFO mine{1, "weekly", "192.0.2.30", ""};
    ASSERT_EQ(QAVONTPSet(&mine), 1);
    SetKey("timezone", "Elsewhere");
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 0), 0);
    QAVONTPINFO got{};
    ASSERT_EQ(QAVONTPGet(&got), 1);
    EXPECT_STREQ(got.szServer, "192.0.2.30");
    EXPECT_STREQ(got.szPeriod, "weekly");
    EXPECT_EQ(Key("timezone"), "Elsewhere");
}

}  // namespace
