// Configuration backup: the disk, USB and power settings carried by a file.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "cfgbackup_support.h"
#include "cfgbackup.h"
#include "qavo_share.h"
#include "qavo_sharemgmt.h"
#include "qavo_sys.h"
#include "qavobios.h"
#include "qavosim.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"

namespace {

using cfgtest::Bytes;
using cfgtest::kFile;

const char *const kDefaults = "/etc.defaults/qavoinfo.conf";
// The command that marks the USB backup entry; the schedule calls find the entry by this path.
const char *const kUsbBkp = "/usr/qavo/bin/qavousbbkp";

// The result is asserted only after unlocking, so a failed write never returns with the lock held.
void SetKey(const char *path, const char *key, const char *value) {
    // Under qavoinfo.conf's lock, as every writer of it.
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 5), 0);
    const int r = SLIBFileSetOrAddKeyValue(path, key, value, SLIB_KEYVALUE_FMT_QUOTED);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    ASSERT_GE(r, 0) << key;
}

std::string Key(const char *key) {
    char v[1024] = "";
    SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, key, v, sizeof v, 0);
    return v;
}

// Returns the reader's JSON for the backup file; the output is kept even if the reader exits with
// an error.
std::string Walk() {
    std::string out;
    qtest::Exec(
        {"/usr/bin/python3", qtest::SourceDir() + "/tests/system/cfgbackup_reader.py", kFile},
        &out);
    return out;
}

TEST(CfgBackupStorage, UsbBackupScheduleFollowsTheFile) {
    QAVOSCHEDULE s{};
    // 0x3E is 62, setting weekday bits 1 to 5.
    s.ulWeekdayMask = 0x3E;
    s.nHour = 2;
    s.nLastHour = 20;
    s.nInterval = 6;
    s.nMinute = 15;
    strcpy(s.szCommand, kUsbBkp);
    ASSERT_EQ(QAVOScheduleSet(&s), 0);
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_USBBKP_SCHEDULE), 0);
    // The section carries six long items: 1 first, then minute 15, hour 2, last hour 20, weekday
    // mask 62 and interval 6.
    EXPECT_NE(Walk().find("\"items\": [1, 15, 2, 20, 62, 6]"), std::string::npos) << Walk();
    // The crontab written by the original schedule; the overwrite restore must reproduce it.
    const std::string crontab = qtest::ReadFile("/etc/crontab");

    ASSERT_EQ(QAVOScheduleRemove(kUsbBkp), 0);
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 0), 0);  // kept without overwrite
    QAVOSCHEDULE got{};
    EXPECT_EQ(QAVOScheduleGet(kUsbBkp, &got), 0);
    // With overwrite the imported schedule must rebuild the crontab exactly as before.
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), 0);
    EXPECT_EQ(qtest::ReadFile("/etc/crontab"), crontab);

    // A file without a schedule removes the line.
    Bytes none;
    // A schedule body whose first item is 0 and whose other five fields are -1.
    none.Long(0).Long(-1).Long(-1).Long(-1).Long(-1).Long(-1);
    qtest::WriteFile(kFile, Bytes::File().Section(QAVOSYSBKP_ID_USBBKP_SCHEDULE, none).data());
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), 0);
    EXPECT_EQ(QAVOScheduleGet(kUsbBkp, &got), 0);
}

TEST(CfgBackupStorage, UsbBackupShareListKeepsExistingSharesOnly) {
    // Only docs and Media exist, so any other name in a stored list has no share behind it.
    ASSERT_EQ(qtest::Sh("mkdir -p /volume1 && mount -t tmpfs -o size=8m tmpfs /volume1"), 0);
    qtest::WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tworkgroup=WORKGROUP\n");
    for (const char *name : {"docs", "Media"}) {
        QAVOSHARE s{};
        const std::string path = std::string("/volume1/") + name;
        s.szName = const_cast<char *>(name);
        s.szPath = const_cast<char *>(path.c_str());
        s.fType = QAVOSHARE_ACCESS_RW;
        s.fBrowseable = 1;
        ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1);
    }
    // The list is read whole, without a share limit key in the settings.
    const std::string longList = "docs," + std::string(600, 'x') + ",media";
    SetKey(SLIB_QAVOINFO_PATH, "usbbkpshares", longList.c_str());
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_USBBKP_SHARELIST), 0);
    EXPECT_NE(Walk().find(longList), std::string::npos);

    // Each row is a stored list and the key after import: names without an existing share are
    // dropped, kept names keep the stored letter case (MEDIA and media both match Media), and an
    // emptied list still writes an empty key.
    const struct {
        const char *stored, *expected;
    } cases[] = {
        {"docs,gone,MEDIA", "docs,MEDIA"},
        {"gone,lost", ""},
        {"", ""},
        {longList.c_str(), "docs,media"},
    };
    for (const auto &c : cases) {
        // A marker value first, so each row proves the import wrote the key even without
        // overwrite.
        SetKey(SLIB_QAVOINFO_PATH, "usbbkpshares", "before");
        qtest::WriteFile(
            kFile,
            Bytes::File().Section(QAVOSYSBKP_ID_USBBKP_SHARELIST, Bytes().Str(c.stored)).data());
        ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 0), 0) << c.stored;
        EXPECT_EQ(Key("usbbkpshares"), c.expected) << c.stored;
    }
}

TEST(CfgBackupStorage, PowerRecoveryGoesToThePanel) {
    // The defaults switch turns the power-recovery section on; the current value starts at "no".
    SetKey(kDefaults, "supportrcpower", "yes");
    SetKey(SLIB_QAVOINFO_PATH, "enableRCPower", "no");
    // Simulated BIOS that records each call made to it.
    qsim::Bios bios;
    const std::string file =
        Bytes::File().Section(QAVOSYSBKP_ID_RCPOWER, Bytes().Str("yes")).data();
    qtest::WriteFile(kFile, file);
    // Without overwrite the current "no" stays and no BIOS call is made.
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 0), 0);
    EXPECT_EQ(Key("enableRCPower"), "no");
    EXPECT_TRUE(bios.Journal().empty());

    // With overwrite the key becomes "yes" and exactly one call reaches the BIOS.
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), 0);
    EXPECT_EQ(Key("enableRCPower"), "yes");
    const auto journal = bios.Journal();
    ASSERT_EQ(journal.size(), 1u);
    int32_t command = 0;
    // The first four bytes of that call's input are read as its command word.
    memcpy(&command, journal[0].in.data(), 4);
    EXPECT_EQ(command, 0x5500);

    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_RCPOWER), 0);
    // The export writes the current value back as a single string item.
    EXPECT_NE(Walk().find("\"items\": [\"yes\"]"), std::string::npos);
}

TEST(CfgBackupStorage, GatedSectionsNeitherWrittenNorRead) {
    SetKey(kDefaults, "usbcopy", "no");
    SetKey(SLIB_QAVOINFO_PATH, "usbcopyfolder", "public");
    // With usbcopy off in the defaults, none of these three selected sections may be written.
    ASSERT_EQ(QAVOSysbkpExport(
                  kFile, QAVOSYSBKP_ID_USBCOPYSET | QAVOSYSBKP_ID_DCACHE | QAVOSYSBKP_ID_RCPOWER),
              0);
    // 12 bytes is the header alone, the four-byte magic and two words, with no section after it.
    EXPECT_EQ(qtest::ReadFile(kFile).size(), 12u);
    // A section in the file is not read: even a damaged one does no harm.
    qtest::WriteFile(
        kFile, Bytes::File().Section(QAVOSYSBKP_ID_USBCOPYSET, Bytes().Word(1).Word(0)).data());
    EXPECT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), 0);
    EXPECT_EQ(Key("usbcopyfolder"), "public");
}

}  // namespace
