// Configuration backup: shares and the service switches carried by a file.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "appliance.h"
#include "cfgbackup_support.h"
#include "cfgbackup.h"
#include "qavo_download.h"
#include "qavo_share.h"
#include "qavo_sharemgmt.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"

namespace {

using cfgtest::Bytes;
using cfgtest::HasEvent;
using cfgtest::kFile;

// Defaults file whose maxshares key caps how many shares may exist; the fixture sets it to 16 and
// the limit tests lower it.
const char *const kDefaults = "/etc.defaults/qavoinfo.conf";
// A bare global section; tests write it back to drop every share section, so that an import alone
// has to rebuild them.
const char *const kGlobal = "[global]\n\tworkgroup=WORKGROUP\n\tsecurity=user\n";

void SetKey(const char *path, const char *key, const char *value) {
    // Under qavoinfo.conf's lock, as every writer of it.
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_EX, 5), 0);
    // The result is kept and asserted only after unlocking, so a failed write never returns with
    // the lock still held.
    const int r = SLIBFileSetOrAddKeyValue(path, key, value, SLIB_KEYVALUE_FMT_QUOTED);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    ASSERT_GE(r, 0) << key;
}

// Reads a key from the live settings; a missing key leaves the buffer at "" so the caller gets an
// empty string.
std::string Key(const char *key) {
    char v[512] = "";
    SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, key, v, sizeof v, 0);
    return v;
}

// Returns "" for an unknown share, which the tests use to prove that a share was not created.
std::string SharePath(const char *name) {
    char path[512] = "";
    if (QAVOSharePathGet(name, path, sizeof path) < 0) return "";
    return path;
}

// Builds a read-write, browseable share record whose strings point at the caller's literals, so
// the record must not outlive them.
QAVOSHARE Rec(const char *name, const char *path, const char *rw = "", const char *ro = "",
              const char *deny = "", const char *comment = "") {
    QAVOSHARE s{};
    s.szName = const_cast<char *>(name);
    s.szPath = const_cast<char *>(path);
    s.szRW = const_cast<char *>(rw);
    s.szRO = const_cast<char *>(ro);
    s.szDeny = const_cast<char *>(deny);
    s.szComment = const_cast<char *>(comment);
    s.fType = QAVOSHARE_ACCESS_RW;
    s.fBrowseable = 1;
    return s;
}

class CfgBackupShare : public ::testing::Test {
  protected:
    // Each test gets a fresh 16 MB tmpfs at /volume1, an smb.conf holding only the global section,
    // user bob (uid 1030) for the access lists, and room for 16 shares.
    void SetUp() override {
        ASSERT_EQ(qtest::Sh("mkdir -p /volume1 && mount -t tmpfs -o size=16m tmpfs /volume1"), 0);
        qtest::WriteFile(SZF_QAVO_SMB_CONF, kGlobal);
        qtest::Sh("echo 'bob:x:1030:100::/nonexist:/bin/sh' >> /etc/passwd");
        SetKey(kDefaults, "maxshares", "16");
    }
};

TEST_F(CfgBackupShare, SharesComeBackAsTheyWere) {
    QAVOSHARE docs = Rec("docs", "/volume1/docs", "bob", "", "", "papers");
    QAVOSHARE media = Rec("Media", "/volume1/Media", "", "bob");
    // Media is hidden and has bob on its other list, so the round trip must also carry fields that
    // differ from Rec's defaults.
    media.fBrowseable = 0;
    ASSERT_EQ(QAVOShareSet(1, nullptr, &docs), 1) << std::hex << SLIBErrGet();
    ASSERT_EQ(QAVOShareSet(1, nullptr, &media), 1) << std::hex << SLIBErrGet();
    // The smb.conf text after both shares were added; the restored file must equal it byte for
    // byte.
    const std::string conf = qtest::ReadFile(SZF_QAVO_SMB_CONF);
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_SHARE), 0);

    // Only the header and the share section.
    std::string walked;
    // The Python reader walks the file and prints it as JSON; the header mask must equal the id of
    // the first and only section.
    ASSERT_EQ(qtest::Exec({"/usr/bin/python3",
                           qtest::SourceDir() + "/tests/system/cfgbackup_reader.py", kFile},
                          &walked),
              0);
    EXPECT_NE(walked.find("\"mask\": 32, \"sections\": [{\"id\": 32,"), std::string::npos)
        << walked;
    // A further "id" after the share section's own would mean a second section, so the search must
    // fail.
    EXPECT_EQ(walked.find("\"id\"", walked.find("\"id\": 32") + 1), std::string::npos);

    qtest::WriteFile(SZF_QAVO_SMB_CONF, kGlobal);
    // With overwrite and all sections selected, both shares must come back from the file alone.
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), 0);
    EXPECT_EQ(qtest::ReadFile(SZF_QAVO_SMB_CONF), conf);
}

TEST_F(CfgBackupShare, StoredPathsStayOnAUsableVolume) {
    // Each row is a stored name and path and the path the share must end up with: a folder
    // directly under the mounted /volume1 is kept, while a path that climbs out, nests deeper,
    // names the volume itself or names the unmounted /volume3 becomes /volume1/<name>.
    const struct {
        const char *name, *path, *expected;
    } cases[] = {
        {"up", "/volume1/../etc", "/volume1/up"},
        {"deep", "/volume1/a/b", "/volume1/deep"},
        {"dot", "/volume1/.", "/volume1/dot"},
        {"far", "/volume3/far", "/volume1/far"},
        {"plain", "/volume1/elsewhere", "/volume1/elsewhere"},
    };
    // The share section body is a 32-bit count followed by that many share records.
    Bytes body;
    body.Long(static_cast<int32_t>(std::size(cases)));
    for (const auto &c : cases)
        body.Share(c.name, c.path);
    qtest::WriteFile(kFile, Bytes::File().Section(QAVOSYSBKP_ID_SHARE, body).data());
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 0), 0);
    for (const auto &c : cases)
        EXPECT_EQ(SharePath(c.name), c.expected) << c.name;
}

TEST_F(CfgBackupShare, LimitsVolumesAndDamagedBlocks) {
    QAVOSHARE docs = Rec("docs", "/volume1/docs");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &docs), 1);
    // The share limit is reached: existing shares are still taken, new ones
    // are reported.
    SetKey(kDefaults, "maxshares", "1");
    Bytes two;
    // DOCS matches the existing docs share regardless of case, so it takes no new slot; new would
    // be a second share against a limit of 1, so it is refused and the import returns -1.
    two.Long(2).Share("DOCS", "/volume1/docs").Share("new", "/volume1/new");
    qtest::WriteFile(kFile, Bytes::File().Section(QAVOSYSBKP_ID_SHARE, two).data());
    EXPECT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), -1);
    EXPECT_EQ(SharePath("new"), "");
    EXPECT_TRUE(HasEvent(0x12100051));
    // The limit goes back to 16 so that the rest of the test is not refused for lack of room.
    SetKey(kDefaults, "maxshares", "16");

    // A damaged block ends the section: the plausible bytes that follow it
    // make no share.
    Bytes bad;
    // The count promises two records, but the first breaks after its name: a string item of length
    // 0 is refused, so the section stops there and stray is never read.
    bad.Long(2).Str("broken").Word(1).Word(0).Share("stray", "/volume1/stray");
    qtest::WriteFile(kFile, Bytes::File().Section(QAVOSYSBKP_ID_SHARE, bad).data());
    EXPECT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), -1);
    EXPECT_EQ(SharePath("stray"), "");
    EXPECT_EQ(SharePath("broken"), "");

    // No volume at all.
    ASSERT_EQ(qtest::Sh("umount /volume1"), 0);
    Bytes one;
    one.Long(1).Share("lost", "/volume1/lost");
    qtest::WriteFile(kFile, Bytes::File().Section(QAVOSYSBKP_ID_SHARE, one).data());
    // With /volume1 unmounted there is no volume to hold the share, so the import fails and logs
    // the event below.
    EXPECT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), -1);
    EXPECT_TRUE(HasEvent(0x11502008));
    EXPECT_EQ(SharePath("lost"), "");
}

// New shares are written together, but one refused among good ones costs
// only itself, and leaves its place under the share limit to the next.
TEST_F(CfgBackupShare, ARefusedShareCostsOnlyItself) {
    SetKey(kDefaults, "maxshares", "3");
    qtest::WriteFile("/volume1/blocked", "data");  // a file where the folder would go
    Bytes body;
    // Trace with a limit of 3: ann takes slot one; blocked is refused because a file sits at its
    // path; bad:name is refused; cat, written item by item to carry its own user list, takes slot
    // two; dog takes slot three; emu finds the limit reached. Refused records take no slot.
    body.Long(6)
        .Share("ann", "/volume1/ann")
        .Share("blocked", "/volume1/blocked")
        .Share("bad:name", "/volume1/badname")
        .Str("cat")
        .Str("/volume1/cat")
        .Str("")
        .Str("bob,nobodyknown,bob")
        .Str("")
        .Str("")
        .Long(QAVOSHARE_ACCESS_RW)
        .Long(1)
        .Share("dog", "/volume1/dog")
        .Share("emu", "/volume1/emu");
    qtest::WriteFile(kFile, Bytes::File().Section(QAVOSYSBKP_ID_SHARE, body).data());
    EXPECT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), -1);
    for (const char *n : {"ann", "cat", "dog"})
        EXPECT_EQ(SharePath(n), std::string("/volume1/") + n) << n;
    for (const char *n : {"blocked", "bad:name", "emu"})
        EXPECT_EQ(SharePath(n), "") << n;
    // The refused share must leave the file it ran into untouched.
    EXPECT_EQ(qtest::ReadFile("/volume1/blocked"), "data");
    EXPECT_TRUE(HasEvent(0x12100051));  // emu found no room
    const std::string conf = qtest::ReadFile(SZF_QAVO_SMB_CONF);
    // rfind at position 0 matches only at the start, so the global section must still open the
    // file.
    EXPECT_EQ(conf.rfind(kGlobal, 0), 0u) << conf;
    // The stored list "bob,nobodyknown,bob" must come out with the unknown name dropped, bob once,
    // and nobody at both ends.
    EXPECT_NE(conf.find("[cat]\n\twrite list=nobody,bob,nobody\n"), std::string::npos) << conf;

    // A name held in other letter case, in the file or earlier in the same
    // section, is the existing share: changed (and renamed to the stored
    // name) with overwrite, never added twice.
    SetKey(kDefaults, "maxshares", "16");
    Bytes again;
    // ANN matches the existing ann, and FOX matches fox from earlier in this same section, so
    // three records make only one new share.
    again.Long(3)
        .Share("ANN", "/volume1/ANN")
        .Share("fox", "/volume1/fox")
        .Share("FOX", "/volume1/FOX");
    qtest::WriteFile(kFile, Bytes::File().Section(QAVOSYSBKP_ID_SHARE, again).data());
    EXPECT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), 0);
    // The share takes the stored name but keeps the path it already had, not the path in the
    // record.
    EXPECT_EQ(SharePath("ANN"), "/volume1/ann");
    EXPECT_EQ(SharePath("FOX"), "/volume1/fox");
    const std::string after = qtest::ReadFile(SZF_QAVO_SMB_CONF);
    EXPECT_EQ(std::count(after.begin(), after.end(), '['), 5) << after;  // global and 4 shares
}

TEST_F(CfgBackupShare, ServiceSwitchesAndDownloadSettings) {
    // The defaults switch enables the runmysql section, so it is written and read.
    SetKey(kDefaults, "supportmysql", "yes");
    SetKey(SLIB_QAVOINFO_PATH, "runmysql", "yes");
    // Download settings with time window "01:00-05:00" and ports 6000 to 6010; the window and end
    // port are checked after the restore.
    QAVODOWNLOADINFO d{1, "01:00-05:00", 1, 20, 30, 6000, 6010, 1};
    ASSERT_EQ(QAVODownloadInfoSet(&d), 0);
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_FETCHMORA | QAVOSYSBKP_ID_MYSQL), 0);
    std::string walked;
    qtest::Exec(
        {"/usr/bin/python3", qtest::SourceDir() + "/tests/system/cfgbackup_reader.py", kFile},
        &walked);
    // The runmysql section must hold one long item, 1, for runmysql=yes; the reader reports a size
    // of 12 for this single long item.
    EXPECT_NE(walked.find("{\"id\": 8388608, \"version\": 1, \"size\": 12, \"items\": [1]}"),
              std::string::npos)
        << walked;

    // The download settings and runmysql are both cleared, so the import has something to restore.
    QAVODOWNLOADINFO other{0, "", 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(QAVODownloadInfoSet(&other), 0);
    SetKey(SLIB_QAVOINFO_PATH, "runmysql", "no");
    // The all-sections selection leaves runmysql out; the download manager
    // is applied also without overwrite.
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 0), 0);
    QAVODOWNLOADINFO got{};
    ASSERT_EQ(QAVODownloadInfoGet(&got), 0);
    EXPECT_STREQ(got.szDLTime, "01:00-05:00");
    EXPECT_EQ(got.iEndPort, 6010);
    EXPECT_EQ(Key("runmysql"), "no");
    // Selecting the runmysql bit explicitly, with overwrite, brings the value back.
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_MYSQL, 1), 0);
    EXPECT_EQ(Key("runmysql"), "yes");
}

}  // namespace

// Names with blanks go out and come back as the names the records hold, and
// Samba reads them so.
TEST_F(CfgBackupShare, NamesWithBlanksComeBackAsSambaReadsThem) {
    // A user and a group whose names contain a blank.
    qtest::Sh("echo 'ann lee:x:1031:100::/nonexist:/bin/sh' >> /etc/passwd");
    qtest::Sh("echo 'my team:x:1040:bob' >> /etc/group");
    // The write list mixes a user and an @-prefixed group, both with blanks, and bob is on the
    // other list.
    QAVOSHARE docs = Rec("docs", "/volume1/docs", "ann lee,@my team", "bob", "");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &docs), 1) << std::hex << SLIBErrGet();
    const std::string conf = qtest::ReadFile(SZF_QAVO_SMB_CONF);
    ASSERT_EQ(QAVOSysbkpExport(kFile, QAVOSYSBKP_ID_SHARE), 0);
    qtest::WriteFile(SZF_QAVO_SMB_CONF, kGlobal);
    ASSERT_EQ(QAVOSysbkpImport(kFile, QAVOSYSBKP_ID_ALL, 1), 0);
    EXPECT_EQ(qtest::ReadFile(SZF_QAVO_SMB_CONF), conf);
    std::string out;
    // testparm needs these directories before it loads the configuration.
    qtest::Exec({"/bin/mkdir", "-p", "/run/samba", "/var/lib/samba/private", "/var/cache/samba"});
    EXPECT_EQ(qtest::Exec({"/usr/bin/testparm", "-s", "--section-name=docs",
                           "--parameter-name=write list", SZF_QAVO_SMB_CONF},
                          &out),
              0);
    // testparm quotes each name that has a blank, so each restored name parses as one entry, with
    // nobody at each end.
    EXPECT_EQ(out, "nobody \"ann lee\" \"@my team\" nobody\n");
}
