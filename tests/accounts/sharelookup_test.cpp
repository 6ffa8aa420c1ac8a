/*
 * Tests share lookups and rewrites of smb.conf: case-less lookup, listing one volume's shares with
 * an exact size protocol, the shares a local or domain user may write to, re-applying shares to
 * remake their folders, and ModifySmbLikeConf's single-key edits. Two tests run a second process
 * beside QAVOShareSet, relying on both sides holding the smb.conf lock over read and rewrite, and
 * check that every change answered as done survives. Users and groups are appended to /etc/passwd
 * and /etc/group so the lookups can resolve them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_share.h"
#include "qavo_sharelookup.h"
#include "qavo_sharemgmt.h"
#include "samba_check.h"
#include "slib_errcode.h"

namespace {

using qtest::FileExists;
using qtest::ReadFile;
using qtest::Sh;
using qtest::WriteFile;

// Shares on volumes 1 and 2, USB, eSATA and reserved sections.
constexpr const char *kConf =
    "[global]\n\tsecurity=user\n"
    "[homes]\n\tpath=/volume1/homes\n\tguest ok=no\n\twriteable=no\n"
    "[printers]\n\tpath=/var/spool\n\tguest ok=no\n\twriteable=no\n"
    "[Docs]\n\tpath=/volume1/docs\n\twrite list=nobody,bob,nobody\n\tguest ok=no\n"
    "\twriteable=no\n"
    "[team]\n\tpath=/volume1/team\n\twrite list=nobody,@staff,nobody\n\tguest ok=no\n"
    "\twriteable=no\n"
    "[gone]\n\tpath=/volume1/gone\n\twrite list=nobody,bob,nobody\n\tguest ok=no\n"
    "\twriteable=no\n"
    "[read]\n\tpath=/volume1/read\n\tread list=nobody,bob,nobody\n\tguest ok=no\n"
    "\twriteable=no\n"
    "[MediaFiles]\n\tpath=/volume2/media\n\twrite list=nobody,Bob,nobody\n\tguest ok=no\n"
    "\twriteable=no\n"
    "[usbshare1]\n\tpath=/volume1/usb\n\tguest ok=yes\n\twriteable=yes\n"
    "[satashare]\n\tpath=/volume1/sata\n\tguest ok=yes\n\twriteable=yes\n";

// bob is uid 1030 in group 100, and carl reaches team only through membership in staff; folders
// exist for docs, team, read and media but not gone, so gone is a share without a folder.
class ShareLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        Sh("echo 'bob:x:1030:100::/nonexist:/bin/sh' >> /etc/passwd");
        Sh("echo 'carl:x:1032:1032::/nonexist:/bin/sh' >> /etc/passwd");
        Sh("echo 'staff:x:1040:carl' >> /etc/group");
        ASSERT_EQ(Sh("mkdir -p /volume1/docs /volume1/team /volume1/read /volume2/media"), 0);
        WriteFile(SZF_QAVO_SMB_CONF, kConf);
    }
};

TEST_F(ShareLookup, CaseLessFindsTheSectionsOwnSpelling) {
    PQAVOSHARE s = QAVOShareGetCaseLess("mediafiles");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->szName, "MediaFiles");
    EXPECT_STREQ(s->szPath, "/volume2/media");
    QAVOShareFree(s);
    QAVOShareFree(nullptr);

    SLIBErrSet(0);
    EXPECT_EQ(QAVOShareGetCaseLess("nosuch"), nullptr);
    // An unknown name gives ERR_NO_SUCH_SHARE here, while an empty one is a bad parameter.
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_NO_SUCH_SHARE));
    EXPECT_EQ(QAVOShareGetCaseLess(""), nullptr);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST_F(ShareLookup, EnumByVolumeSizesFillsExactlyAndRefusesOneByteShort) {
    struct Case {
        int volume;
        std::vector<std::string> names;
    } cases[] = {{1, {"Docs", "team", "gone", "read"}}, {2, {"MediaFiles"}}, {3, {}}};
    for (const Case &c : cases) {
        int needed = -1;
        ASSERT_EQ(QAVOShareEnumByVolume(c.volume, nullptr, 0, &needed),
                  static_cast<int>(c.names.size()));
        // With 8-byte pointers, volume 2 needs 8 + 8 + 11 ("MediaFiles" with its NUL) = 27 bytes.
        size_t expect = sizeof(char *);  // the closing NULL
        for (const std::string &n : c.names)
            expect += sizeof(char *) + n.size() + 1;
        ASSERT_EQ(needed, static_cast<int>(expect)) << c.volume;

        // Blocks of exactly that size: ASan sees any write past the end.
        char **exact = static_cast<char **>(malloc(expect));
        int again = 0;
        ASSERT_EQ(QAVOShareEnumByVolume(c.volume, exact, needed, &again),
                  static_cast<int>(c.names.size()));
        for (size_t i = 0; i < c.names.size(); ++i)
            EXPECT_STREQ(exact[i], c.names[i].c_str());
        EXPECT_EQ(exact[c.names.size()], nullptr);
        free(exact);

        // One byte short is refused with ERR_BUF_TOO_SMALL, even when no needed pointer is given.
        char **shorter = static_cast<char **>(malloc(expect - 1));
        SLIBErrSet(0);
        EXPECT_EQ(QAVOShareEnumByVolume(c.volume, shorter, needed - 1, nullptr), -1);
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BUF_TOO_SMALL));
        free(shorter);
    }
    // Volume numbers outside the accepted range are refused.
    for (int bad : {0, 5, -1}) {
        int needed = 0;
        EXPECT_EQ(QAVOShareEnumByVolume(bad, nullptr, 0, &needed), -1) << bad;
    }
    char *buf[4];
    // A buffer of size 0, or no buffer with no needed pointer, is refused.
    EXPECT_EQ(QAVOShareEnumByVolume(1, buf, 0, nullptr), -1);
    EXPECT_EQ(QAVOShareEnumByVolume(1, nullptr, 0, nullptr), -1);
}

TEST_F(ShareLookup, WriteableSharesOfLocalUsers) {
    struct Case {
        const char *user;
        int count;
        const char *text;
    } cases[] = {
        {"bob", 2, ":Docs:MediaFiles"},  // gone has no folder; read is read-only
        {"BOB", 2, ":Docs:MediaFiles"},
        {"carl", 1, ":team"},  // through @staff
        {"nobody2", 0, ""},
    };
    // The result is the count plus ":name" for each writeable share in file order; the user
    // matches case-insensitively ("BOB" against "Bob"), and a user with none gets 0 and an empty
    // string that still must be freed.
    for (const Case &c : cases) {
        char *out = nullptr;
        EXPECT_EQ(QAVOShareWriteableGet(c.user, &out), c.count) << c.user;
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.text) << c.user;
        free(out);
    }
    char *out = nullptr;
    EXPECT_EQ(QAVOShareWriteableGet(nullptr, &out), -1);
    EXPECT_EQ(QAVOShareWriteableGet("bob", nullptr), -1);
}

TEST(ShareLookupDomain, WriteableSharesOfADomainUser) {
    // Each user line gives the name, SID, uid and comma-separated group ids; carol's 10520 is
    // staff's group id, so she writes to staff through @CORP\staff.
    WriteFile("/sim/wbinfo.conf",
              "user  CORP\\alice  S-1-5-21-7-8-9-1104  10001  10513\n"
              "user  CORP\\carol  S-1-5-21-7-8-9-1110  10002  10513,10520\n"
              "group CORP\\staff  S-1-5-21-7-8-9-2001  10520\n");
    ASSERT_EQ(Sh("mkdir -p /volume1/corp /volume1/staff"), 0);
    WriteFile(SZF_QAVO_SMB_CONF,
              "[global]\n\tsecurity=ads\n\trealm=CORP.EXAMPLE\n"
              "[corp]\n\tpath=/volume1/corp\n\twrite list=nobody,CORP\\alice,nobody\n"
              "\tguest ok=no\n\twriteable=no\n"
              "[staff]\n\tpath=/volume1/staff\n\twrite list=nobody,@CORP\\staff,nobody\n"
              "\tguest ok=no\n\twriteable=no\n");
    struct Case {
        const char *user;
        int count;
        const char *text;
    } cases[] = {{"CORP\\alice", 1, ":corp"}, {"CORP\\carol", 1, ":staff"}};
    for (const Case &c : cases) {
        char *out = nullptr;
        EXPECT_EQ(QAVOShareWriteableGet(c.user, &out), c.count) << c.user;
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.text);
        free(out);
    }
}

TEST(ShareReapply, RemakesMissingFoldersAndKeepsTheSections) {
    ASSERT_EQ(Sh("mkdir -p /volume1 /volume2"), 0);
    WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tsecurity=user\n");
    // docs has a write list and no general access; pub is open read-write with an empty list.
    struct {
        const char *name, *path, *rw;
        uint32_t type;
    } shares[] = {{"docs", "/volume1/docs", "admin,bob", QAVOSHARE_ACCESS_NONE},
                  {"pub", "/volume2/pub", "", QAVOSHARE_ACCESS_RW}};
    for (const auto &d : shares) {
        QAVOSHARE s{};
        s.szName = const_cast<char *>(d.name);
        s.szComment = const_cast<char *>("c");
        s.szPath = const_cast<char *>(d.path);
        s.szDeny = const_cast<char *>("");
        s.szRW = const_cast<char *>(d.rw);
        s.szRO = const_cast<char *>("");
        s.fType = d.type;
        s.fBrowseable = 1;
        ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1) << d.name;
    }
    std::string before;
    // testparm's parse of the config is kept to compare the sections after re-applying.
    ASSERT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF, &before), 0) << before;
    ASSERT_EQ(rmdir("/volume1/docs"), 0);
    ASSERT_EQ(rmdir("/volume2/pub"), 0);

    // Re-applying by name remakes only that share's folder, with mode 0777; pub stays missing
    // until a null name re-applies every share.
    EXPECT_EQ(QAVOShareReapply("docs"), 1);
    struct stat st;
    ASSERT_EQ(stat("/volume1/docs", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_FALSE(FileExists("/volume2/pub"));
    EXPECT_EQ(QAVOShareReapply(nullptr), 1);
    ASSERT_EQ(stat("/volume2/pub", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    std::string after;
    ASSERT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF, &after), 0) << after;
    // Identical testparm output shows that re-applying rewrote no section.
    EXPECT_EQ(after, before);

    SLIBErrSet(0);
    EXPECT_EQ(QAVOShareReapply("nosuch"), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST(ShareReapply, APathOutsideTheVolumesIsNeverMade) {
    const std::string conf = std::string("[global]\n\tsecurity=user\n") +
                             "[sys]\n\tpath=/etc/qavo-planted\n\tguest ok=yes\n\twriteable=yes\n";
    WriteFile(SZF_QAVO_SMB_CONF, conf);
    SLIBErrSet(0);
    // A path outside the volumes is refused both by name and during the full walk; nothing is made
    // and the config is left as written.
    EXPECT_EQ(QAVOShareReapply("sys"), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
    EXPECT_EQ(QAVOShareReapply(nullptr), -1);
    EXPECT_FALSE(FileExists("/etc/qavo-planted"));
    EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF), conf);
}

// Name and path are strdup'ed and released by FreeRecord; the other strings are literals and must
// not be freed.
QAVOSHARE Record(const std::string &name, const std::string &path, const char *rw) {
    QAVOSHARE s{};
    s.szName = strdup(name.c_str());
    s.szComment = const_cast<char *>("c");
    s.szPath = strdup(path.c_str());
    s.szDeny = const_cast<char *>("");
    s.szRW = const_cast<char *>(rw);
    s.szRO = const_cast<char *>("");
    s.fType = QAVOSHARE_ACCESS_NONE;
    s.fBrowseable = 1;
    return s;
}

void FreeRecord(QAVOSHARE &s) {
    free(s.szName);
    free(s.szPath);
}

std::string WriteList(const std::string &name) {
    std::vector<char> buf(4096);
    int needed = 0;
    if (QAVOShareGet(1, name.c_str(), buf.data(), static_cast<int>(buf.size()), &needed) != 1)
        return "<none>";
    return reinterpret_cast<PQAVOSHARE>(buf.data())->szRW;
}

// Share names in list order.
std::string Padded(int i) {
    // Three digits, s000 to s029, keep text order equal to number order.
    char name[16];
    snprintf(name, sizeof name, "s%03d", i);
    return name;
}

// A re-apply of every share while another process changes shares, its
// folders made on a slow disk (each mkdir held back by strace): the walk
// writes each share from its record as it stands when the share's turn
// comes, so every change answered 1 meanwhile is there afterwards.
TEST(ShareReapply, ChangesMadeDuringTheWalkStay) {
    // bob must exist for the "bob" write lists set below.
    Sh("echo 'bob:x:1030:100::/nonexist:/bin/sh' >> /etc/passwd");
    WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tsecurity=user\n");
    // 30 shares, of which the last 10 are changed during the walk.
    constexpr int kShares = 30, kChanged = 10;
    for (int i = 0; i < kShares; ++i) {
        QAVOSHARE s = Record(Padded(i), "/volume1/" + Padded(i), "");
        ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1) << i;
        FreeRecord(s);
    }
    // The walk makes the missing folders of the first shares as it goes.
    for (int i = 0; i < kShares - kChanged; ++i)
        ASSERT_EQ(rmdir(("/volume1/" + Padded(i)).c_str()), 0);
    const pid_t walker = fork();
    ASSERT_GE(walker, 0);
    // The probe's "reapply" runs under strace, which holds back each mkdir and mkdirat by 100000
    // microseconds, so the 20 missing folders take at least 2 seconds; leak checking is off in the
    // traced child, and the result of Exec becomes its exit status.
    if (walker == 0)
        _exit(qtest::Exec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f",
                           "-qq", "-o", "/dev/null", "-e", "trace=mkdir,mkdirat", "-e",
                           "inject=mkdir,mkdirat:delay_enter=100000",
                           qtest::BuildDir() + "/tests/qavo-account-probe", "reapply"}));
    // Once the walk has begun, the last shares change.
    EXPECT_TRUE(
        qtest::WaitUntil([] { return FileExists("/volume1/s000"); }, std::chrono::seconds(60)));
    // Changes go from s029 down, each answered 1 while the walk is still making earlier folders.
    for (int i = kShares - 1; i >= kShares - kChanged; --i) {
        QAVOSHARE s = Record(Padded(i), "/volume1/" + Padded(i), "bob");
        EXPECT_EQ(QAVOShareSet(1, s.szName, &s), 1) << i;
        FreeRecord(s);
    }
    int status = 0;
    ASSERT_EQ(waitpid(walker, &status, 0), walker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < kShares; ++i)
        EXPECT_EQ(WriteList(Padded(i)), i < kShares - kChanged ? "" : "bob") << i;
    EXPECT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF), 0);
}

// A key set in smb.conf while another process adds shares: both hold the
// lock of smb.conf over their read and rewrite, so no share answered 1 goes
// missing and no call fails for the other's temporary file.
TEST(SmbLikeConf, AKeySetBesideAShareWriterLosesNoShare) {
    WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tsecurity=user\n");
    constexpr int kRounds = 40;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t setter = fork();
    ASSERT_GE(setter, 0);
    if (setter == 0) {
        close(go[1]);
        char c;
        // The parent closes both ends, so read returns 0 (end of file) as the start signal; any
        // other result ends the child with status 2.
        if (read(go[0], &c, 1) != 0) _exit(2);
        for (int i = 0; i < kRounds; ++i) {
            const std::string value = "nas" + std::to_string(i);
            // Each round sets global's server string, from nas0 up to nas39.
            if (ModifySmbLikeConf(SZF_QAVO_SMB_CONF, "global", "server string", value.c_str(),
                                  nullptr) != 0)
                _exit(1);
        }
        _exit(0);
    }
    close(go[0]);
    close(go[1]);
    // Meanwhile this process adds 40 shares, each of which must answer 1.
    for (int i = 0; i < kRounds; ++i) {
        QAVOSHARE s = Record("s" + std::to_string(i), "/volume1/s" + std::to_string(i), "");
        EXPECT_EQ(QAVOShareSet(1, nullptr, &s), 1) << i << " " << std::hex << SLIBErrGet();
        FreeRecord(s);
    }
    int status = 0;
    ASSERT_EQ(waitpid(setter, &status, 0), setter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < kRounds; ++i)
        EXPECT_EQ(WriteList("s" + std::to_string(i)), "") << i;
    // The last value set, nas39, is the one present.
    EXPECT_NE(ReadFile(SZF_QAVO_SMB_CONF).find("\tserver string=nas39\n"), std::string::npos);
    EXPECT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF), 0);
}

TEST(SmbLikeConf, ChangesOneKeyAndRefusesLineBreaks) {
    const std::string path = "/tmp/like.conf";
    const std::string text = "[a]\n\tx=1\n\ty=2\n[empty]\n# note\n[b]\n\tz=3\n";
    WriteFile(path, text);
    // Changing an existing key leaves its neighbours and the other sections as they were.
    EXPECT_EQ(ModifySmbLikeConf(path.c_str(), "a", "x", "9", nullptr), 0);
    std::string now = ReadFile(path);
    EXPECT_NE(now.find("\tx=9\n"), std::string::npos) << now;
    EXPECT_NE(now.find("\ty=2\n"), std::string::npos) << now;
    EXPECT_NE(now.find("[b]\n\tz=3\n"), std::string::npos) << now;
    // The format is used for a new key line added to section a, here giving "w = new".
    EXPECT_EQ(ModifySmbLikeConf(path.c_str(), "a", "w", "new", "%s = %s\n"), 0);
    now = ReadFile(path);
    EXPECT_NE(now.find("w = new\n"), std::string::npos) << now;

    // Line breaks in value or key, a carriage return, '=' in a key and an empty key are refused
    // with ERR_BAD_PARAMETERS; a section with no key lines and a missing section also fail, with
    // the code left unchecked.
    struct Case {
        const char *section, *key, *value;
        SLIBERRCODE code;
    } refused[] = {
        {"a", "x", "1\n[evil]\n\tpath=/", ERR_BAD_PARAMETERS},
        {"a", "x\ny", "1", ERR_BAD_PARAMETERS},
        {"a", "x", "1\r", ERR_BAD_PARAMETERS},
        {"a", "x=y", "1", ERR_BAD_PARAMETERS},
        {"a", "", "1", ERR_BAD_PARAMETERS},
        {"empty", "k", "v", 0},  // a section without key lines
        {"nosuch", "k", "v", 0},
    };
    for (const Case &c : refused) {
        SLIBErrSet(0);
        EXPECT_EQ(ModifySmbLikeConf(path.c_str(), c.section, c.key, c.value, nullptr), -1) << c.key;
        if (c.code) {
            EXPECT_EQ(SLIBErrGet(), c.code) << c.key;
        }
        // Each refusal leaves the file unchanged.
        EXPECT_EQ(ReadFile(path), now) << c.key;
    }
    // A null path or a null value is refused.
    EXPECT_EQ(ModifySmbLikeConf(nullptr, "a", "x", "1", nullptr), -1);
    EXPECT_EQ(ModifySmbLikeConf(path.c_str(), "a", "x", nullptr, nullptr), -1);
}

}  // namespace
