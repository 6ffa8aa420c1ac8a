/*
 * Exercises share management against a scratch tmpfs mounted as /volume1 and a Samba config that
 * starts with only its global section. Each test builds share records with Share and drives the
 * create, rename, get and delete calls and the service-link calls. It then checks the literal
 * smb.conf text, what testparm reads from it, the folders on disk, and keys in /etc/qavoinfo.conf.
 * Many cases check that a refused call leaves the config, the disk and the keys exactly as they
 * were. A final test makes the config's read fail half-way through and checks that each writer
 * either fails cleanly or completes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance.h"
#include "qavo_group.h"
#include "qavo_service.h"
#include "qavo_share.h"
#include "qavo_sharedir.h"
#include "qavo_sharelookup.h"
#include "qavo_sharemgmt.h"
#include "qavo_usbcopy.h"
#include "samba_check.h"
#include "sdk_listedit.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"

namespace {

using qtest::FileExists;
using qtest::ReadFile;
using qtest::Sh;
using qtest::WriteFile;

// The global section every test starts from. Expected configs are built by appending sections to
// it, so the code under test must keep it byte for byte ahead of any share section.
const char *const kGlobal = "[global]\n\tworkgroup=WORKGROUP\n\tsecurity=user\n";

// Makes /volumeN and mounts a tmpfs of the given size there. The ASSERT inside a void helper ends
// only this helper on failure, not the calling test.
void MountVolume(int n, const char *size = "16m") {
    const std::string dir = "/volume" + std::to_string(n);
    ASSERT_EQ(Sh("mkdir -p " + dir + " && mount -t tmpfs -o size=" + size + " tmpfs " + dir), 0);
}

// Builds a share record whose string fields point at the caller's strings, so those strings must
// outlive the record. A null list means none was given. The other fields are zeroed and browseable
// is always set.
QAVOSHARE Share(const char *name, const char *path, uint32_t type = QAVOSHARE_ACCESS_RW,
                const char *rw = nullptr, const char *ro = nullptr, const char *deny = nullptr,
                const char *comment = nullptr) {
    QAVOSHARE s{};
    s.szName = const_cast<char *>(name);
    s.szPath = const_cast<char *>(path);
    s.szRW = const_cast<char *>(rw);
    s.szRO = const_cast<char *>(ro);
    s.szDeny = const_cast<char *>(deny);
    s.szComment = const_cast<char *>(comment);
    s.fType = type;
    s.fBrowseable = 1;
    return s;
}

// testparm's value of one parameter of one section.
std::string SambaParam(const std::string &section, const std::string &param) {
    std::string out;
    qtest::Testparm(SZF_QAVO_SMB_CONF);
    // Section, parameter and config path reach the shell as $0, $1 and $2, so names holding blanks
    // or quotes arrive as single words instead of being spliced into the command text.
    qtest::Exec({"/bin/sh", "-c",
                 "/usr/bin/testparm -s --section-name=\"$0\" --parameter-name=\"$1\" \"$2\" "
                 "2>/dev/null",
                 section, param, SZF_QAVO_SMB_CONF},
                &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class ShareMgmt : public ::testing::Test {
  protected:
    void SetUp() override {
        MountVolume(1);
        WriteFile(SZF_QAVO_SMB_CONF, kGlobal);
        // bob (uid 1030) and eve (uid 1031) are the users the list tests treat as existing, and
        // staff (gid 1040, member bob) is the existing group; ghost, ghosts and nogroup are never
        // added, so they count as unknown.
        Sh("echo 'bob:x:1030:100::/nonexist:/bin/sh' >> /etc/passwd");
        Sh("echo 'eve:x:1031:1031::/nonexist:/bin/sh' >> /etc/passwd");
        Sh("echo 'staff:x:1040:bob' >> /etc/group");
    }
};

TEST_F(ShareMgmt, NewShareSectionAsSambaReadsIt) {
    QAVOSHARE s = Share("docs", "/volume1/docs");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1) << std::hex << SLIBErrGet();
    // Keys come out in a fixed order. An empty list is written as "nobody,nobody", and a filled
    // one is framed by nobody at each end, as read list shows further down.
    EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF), std::string(kGlobal) +
                                               "[docs]\n"
                                               "\twrite list=nobody,nobody\n"
                                               "\tcomment=\"\"\n"
                                               "\tbrowseable=yes\n"
                                               "\tread list=nobody,nobody\n"
                                               "\tvalid users=nobody,nobody\n"
                                               "\tinvalid users=nobody,nobody\n"
                                               "\twriteable=yes\n"
                                               "\tguest ok=yes\n"
                                               "\tpath=/volume1/docs\n");
    struct stat st;
    ASSERT_EQ(stat("/volume1/docs", &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so the new folder must be
    // exactly 0777 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF), 0);
    EXPECT_EQ(SambaParam("docs", "path"), "/volume1/docs");

    // Lists keep existing names once each; Samba and the record agree.
    QAVOSHARE t = Share("team", "/volume1/team", QAVOSHARE_ACCESS_RO, "bob,ghost,bob,@staff",
                        "eve,@nogroup", "guest", "Team \"files\"");
    // The write list loses the unknown ghost and the second bob, and the read list loses the
    // unknown @nogroup. The comment holds quotes but must still leave a config testparm accepts.
    ASSERT_EQ(QAVOShareSet(1, nullptr, &t), 1) << std::hex << SLIBErrGet();
    EXPECT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF), 0);
    char buf[2048];
    int needed = 0;
    // The record is read back from the head of buf, so rec is used only while buf lives.
    ASSERT_EQ(QAVOShareGet(1, "team", buf, sizeof(buf), &needed), 1);
    auto *rec = reinterpret_cast<PQAVOSHARE>(buf);
    std::string rw = rec->szRW;
    // The order of the cleaned write list is not fixed, so both orders pass.
    EXPECT_TRUE(rw == "bob,@staff" || rw == "@staff,bob") << rw;
    EXPECT_STREQ(rec->szRO, "eve");
    EXPECT_STREQ(rec->szDeny, "guest");
    EXPECT_EQ(rec->fType, static_cast<uint32_t>(QAVOSHARE_ACCESS_RO));
    // testparm prints a list space-separated, so the stored "nobody,eve,nobody" reads back as
    // "nobody eve nobody".
    EXPECT_EQ(SambaParam("team", "read list"), "nobody eve nobody");
    EXPECT_EQ(SambaParam("team", "guest ok"), "Yes");
    EXPECT_EQ(SambaParam("team", "read only"), "Yes");
}

// Every refused case must fail with ERR_BAD_PARAMETERS before any folder is made or the config is
// written. The last case, 6, carries both the read-write bit 2 and bit 4, is accepted, and the
// no-access setting wins.
TEST_F(ShareMgmt, AccessBitsAndCommentAreCheckedBeforeAnythingIsMade) {
    const std::string before = ReadFile(SZF_QAVO_SMB_CONF);
    struct Case {
        uint32_t type;
        const char *comment;
        int result;
    } cases[] = {
        {0, nullptr, -1},       // no access bit
        {0x8, nullptr, -1},     // none of the three
        {2, "two\nlines", -1},  // a comment would add lines
        {2, "bell\a", -1},      // control character
        {6, nullptr, 1},        // none wins over read-write
    };
    for (const Case &c : cases) {
        QAVOSHARE s = Share("x", "/volume1/x", c.type, nullptr, nullptr, nullptr, c.comment);
        // The error code is cleared first so a code left by an earlier call cannot satisfy the
        // check.
        SLIBErrSet(0);
        EXPECT_EQ(QAVOShareSet(1, nullptr, &s), c.result) << c.type;
        if (c.result < 0) {
            EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
            EXPECT_FALSE(FileExists("/volume1/x")) << c.type;
            EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF), before);
        }
    }
    // Share x comes from the accepted type-6 case; guest ok reads No, showing the no-access bit
    // won over read-write.
    EXPECT_EQ(SambaParam("x", "guest ok"), "No");
}

// 1021 'a' bytes plus the two-byte é make 1023 bytes, which exceeds the stored limit. The cut
// drops the whole é rather than half of it, so the written comment is exactly the 1021 a's.
TEST_F(ShareMgmt, LongCommentIsCutAtACharacterBoundary) {
    const std::string comment = std::string(1021, 'a') + "\xC3\xA9";  // 1023 bytes
    QAVOSHARE s = Share("c", "/volume1/c", 2, nullptr, nullptr, nullptr, comment.c_str());
    ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1);
    EXPECT_NE(ReadFile(SZF_QAVO_SMB_CONF).find("\tcomment=\"" + std::string(1021, 'a') + "\"\n"),
              std::string::npos);
}

TEST_F(ShareMgmt, HostilePathsAreRefusedAndNothingIsTouched) {
    // /volume1/x links out of the volume to /etc, /volume1/inside links to a folder within it, and
    // /volume1/file is a plain file; these feed the refused paths below.
    ASSERT_EQ(Sh("mkdir -p /volume1/real && ln -s /etc /volume1/x && ln -s /volume1/real "
                 "/volume1/inside && echo data > /volume1/file"),
              0);
    const std::string shadow = ReadFile("/etc/shadow");
    struct stat etc;
    ASSERT_EQ(stat("/etc", &etc), 0);
    const std::string smb = ReadFile(SZF_QAVO_SMB_CONF);
    // Refused: system paths, volume roots with or without a slash, "." and ".." segments, doubled
    // slashes, a link leaving the volume and a path through it, an unmounted or malformed volume,
    // a relative path, an embedded newline, and an existing file.
    for (const char *path :
         {"/etc/shadow", "/etc", "/volume1", "/volume1/", "/volume1/../etc", "/volume1/./a",
          "/volume1//a", "/volume1/x", "/volume1/x/newdir", "/volume9/x", "volume1/x",
          "/volume1/a\nb", "/volumeX/a", "/volume1/file"}) {
        QAVOSHARE s = Share("evil", path);
        SLIBErrSet(0);
        EXPECT_EQ(QAVOShareSet(1, nullptr, &s), -1) << path;
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS)) << path;
    }
    // After all the refusals, the shadow file, /etc's mode, the regular file and the config must
    // be unchanged, and nothing may have been made under /etc.
    EXPECT_EQ(ReadFile("/etc/shadow"), shadow);
    struct stat after;
    ASSERT_EQ(stat("/etc", &after), 0);
    EXPECT_EQ(after.st_mode, etc.st_mode);
    EXPECT_FALSE(FileExists("/etc/newdir"));
    EXPECT_EQ(ReadFile("/volume1/file"), "data\n");
    EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF), smb);
    // A link that stays inside the volume is fine.
    QAVOSHARE ok = Share("inside", "/volume1/inside/sub");
    // /volume1/inside/sub does not exist yet; it resolves through a link whose target stays on
    // /volume1, so the share is accepted.
    EXPECT_EQ(QAVOShareSet(1, nullptr, &ok), 1) << std::hex << SLIBErrGet();

    for (const char *name : {".", ".."}) {
        QAVOSHARE s = Share(name, "/volume1/dots");
        SLIBErrSet(0);
        EXPECT_EQ(QAVOShareSet(1, nullptr, &s), -1);
        // "." and ".." are refused as names, with ERR_BAD_SHARE_NAME, rather than as paths.
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_SHARE_NAME));
    }
}

TEST_F(ShareMgmt, NamesDifferingInCaseOnlyAreOneName) {
    QAVOSHARE docs = Share("Docs", "/volume1/Docs");
    QAVOSHARE other = Share("other", "/volume1/other");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &docs), 1);
    ASSERT_EQ(QAVOShareSet(1, nullptr, &other), 1);
    QAVOSHARE clash = Share("DOCS", "/volume1/DOCS");
    SLIBErrSet(0);
    // "DOCS" clashes with the existing "Docs" because names compare without case; the clash is
    // caught before its folder is made.
    EXPECT_EQ(QAVOShareSet(1, nullptr, &clash), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_SHARE_EXISTS));
    EXPECT_FALSE(FileExists("/volume1/DOCS"));
    QAVOSHARE renameClash = Share("docs", "/volume1/other");
    // Renaming "other" to "docs" is refused on the same case-insensitive clash with "Docs".
    EXPECT_EQ(QAVOShareSet(1, "other", &renameClash), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_SHARE_EXISTS));
    // The share itself may change the case of its name.
    QAVOSHARE self = Share("docs", "/volume1/Docs");
    // Renaming Docs to docs matches only itself, so it is allowed; the path is unchanged, so the
    // folder stays /volume1/Docs.
    EXPECT_EQ(QAVOShareSet(1, "Docs", &self), 1) << std::hex << SLIBErrGet();
    EXPECT_EQ(SambaParam("docs", "path"), "/volume1/Docs");
}

TEST_F(ShareMgmt, RenameMovesTheFolderOnItsVolumeAndReferencesFollow) {
    QAVOSHARE a = Share("a", "/volume1/a");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &a), 1);
    WriteFile("/volume1/a/f", "x");
    ASSERT_EQ(QAVOINFOSetKeyValue("defshare", "a"), 0);
    // "A" differs in case from the share name a; the rename below must still replace it, giving
    // "z,b,y".
    ASSERT_EQ(QAVOINFOSetKeyValue("usbbkpshares", "z,A,y"), 0);

    // Into a folder holding data: refused, nothing moved or written.
    ASSERT_EQ(Sh("mkdir -p /volume1/busy && echo keep > /volume1/busy/k"), 0);
    const std::string smb = ReadFile(SZF_QAVO_SMB_CONF);
    QAVOSHARE busy = Share("b", "/volume1/busy");
    SLIBErrSet(0);
    // Renaming a to b with /volume1/busy as its new folder fails with ERR_SHARE_MOVE because busy
    // already holds k. The old data stays put, nothing is moved inside busy, and the config is
    // untouched.
    EXPECT_EQ(QAVOShareSet(1, "a", &busy), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_SHARE_MOVE));
    EXPECT_EQ(ReadFile("/volume1/a/f"), "x");
    EXPECT_FALSE(FileExists("/volume1/busy/a"));
    EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF), smb);

    ASSERT_EQ(Sh("mkdir -p /volume1/empty"), 0);
    QAVOSHARE b = Share("b", "/volume1/empty");
    // Into an existing empty folder the move succeeds: a's contents land in /volume1/empty and
    // /volume1/a is gone.
    ASSERT_EQ(QAVOShareSet(1, "a", &b), 1) << std::hex << SLIBErrGet();
    EXPECT_EQ(ReadFile("/volume1/empty/f"), "x");
    EXPECT_FALSE(FileExists("/volume1/a"));
    EXPECT_EQ(SambaParam("b", "path"), "/volume1/empty");
    char value[64];
    // defshare and usbbkpshares both name the old share, so the rename must rewrite them to b.
    ASSERT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "defshare", value, sizeof(value), 0), 0);
    EXPECT_STREQ(value, "b");
    ASSERT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "usbbkpshares", value, sizeof(value), 0),
              0);
    EXPECT_STREQ(value, "z,b,y");
    EXPECT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF), 0);

    // No such share.
    QAVOSHARE c = Share("c", "/volume1/c");
    // Renaming a name that matches no share fails with ERR_NO_SUCH_SHARE.
    EXPECT_EQ(QAVOShareSet(1, "nosuch", &c), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_NO_SUCH_SHARE));
}

TEST_F(ShareMgmt, UsbShareChangesReachItsRightsMap) {
    ASSERT_EQ(Sh("mkdir -p /volumeUSB1 && mount -t tmpfs tmpfs /volumeUSB1 && "
                 "mkdir -p /volumeUSB1/usbshare"),
              0);
    WriteFile(SZF_QAVO_SMB_CONF, std::string(kGlobal) +
                                     "[usbshare1]\n\tpath=/volumeUSB1/usbshare\n\tguest ok=yes\n"
                                     "\twriteable=yes\n");
    // The rights map holds a USB share's lists apart from smb.conf. fstype is a key the update
    // must keep untouched.
    WriteFile(SZF_SHARE_RIGHT_MAP,
              "[usbshare1]\n\tcomment=\"\"\n\twrite list=\n\tread list=\n\tinvalid users=\n"
              "\tfstype=vfat\n");
    QAVOSHARE s = Share("usbshare1", "/volumeUSB1/usbshare", QAVOSHARE_ACCESS_RO, "bob", nullptr,
                        "eve", "Stick");
    // Updating a share under /volumeUSB1 writes its comment and lists into the rights map; with no
    // read list given, read list stays empty.
    ASSERT_EQ(QAVOShareSet(1, "usbshare1", &s), 1) << std::hex << SLIBErrGet();
    const std::string map = ReadFile(SZF_SHARE_RIGHT_MAP);
    for (const char *line : {"\tcomment=\"Stick\"\n", "\twrite list=bob\n", "\tread list=\n",
                             "\tinvalid users=eve\n", "\tfstype=vfat\n"}) {
        EXPECT_NE(map.find(line), std::string::npos) << line << map;
    }
}

TEST_F(ShareMgmt, ServiceSharesKeepTheirLinks) {
    QAVOSHARE s = Share("photo", "/volume1/photo");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1);
    std::string target;
    // Creating a share named photo adds a /var/services/photo link to its folder. readlink's
    // output ends with a newline, hence the expected text.
    ASSERT_EQ(qtest::Exec({"/bin/readlink", "/var/services/photo"}, &target), 0);
    EXPECT_EQ(target, "/volume1/photo\n");
    // Renamed to a name of no service: the link goes.
    QAVOSHARE r = Share("pics", "/volume1/photo");
    ASSERT_EQ(QAVOShareSet(1, "photo", &r), 1);
    EXPECT_NE(qtest::Exec({"/bin/readlink", "/var/services/photo"}, &target), 0);
    // Back again, then deleted: linked, then unlinked.
    QAVOSHARE back = Share("Photo", "/volume1/photo");
    // Renaming back as "Photo" relinks the service even though the name differs in case.
    ASSERT_EQ(QAVOShareSet(1, "pics", &back), 1);
    EXPECT_EQ(qtest::Exec({"/bin/readlink", "/var/services/photo"}, &target), 0);
    // Deleting the share removes both its service link and its folder.
    EXPECT_EQ(QAVOIShareDeleteOne("photo"), 1);
    EXPECT_NE(qtest::Exec({"/bin/readlink", "/var/services/photo"}, &target), 0);
    EXPECT_FALSE(FileExists("/volume1/photo"));
}

// The folder a service link names, "" for none.
std::string LinkOf(const char *link) {
    char buf[512];
    const ssize_t n = readlink(link, buf, sizeof(buf));
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST_F(ShareMgmt, ServiceLinksNameTheFolderOfTheShareBearingTheName) {
    // "web" is bob's alone; renamed, it keeps its folder /volume1/web.
    QAVOSHARE web = Share("web", "/volume1/web", QAVOSHARE_ACCESS_NONE, "bob");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &web), 1);
    EXPECT_EQ(LinkOf("/var/services/web"), "/volume1/web");
    WriteFile("/volume1/web/private.txt", "bob's\n");
    QAVOSHARE archive = Share("archive", "/volume1/web", QAVOSHARE_ACCESS_NONE, "bob");
    ASSERT_EQ(QAVOShareSet(1, "web", &archive), 1);
    EXPECT_EQ(LinkOf("/var/services/web"), "");

    // A new share "web" elsewhere: the service serves its folder, never
    // archive's.
    QAVOSHARE site = Share("web", "/volume1/newsite");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &site), 1);
    EXPECT_EQ(LinkOf("/var/services/web"), "/volume1/newsite");
    const char *gone[] = {"web"};
    // Deleting the new "web" removes the link again, while archive keeps /volume1/web.
    ASSERT_EQ(QAVOShareDelete(gone, 1), 1);
    EXPECT_EQ(LinkOf("/var/services/web"), "");

    // Another share renamed "web": its own folder.
    QAVOSHARE other = Share("site", "/volume1/site");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &other), 1);
    QAVOSHARE renamed = Share("web", "/volume1/site");
    ASSERT_EQ(QAVOShareSet(1, "site", &renamed), 1);
    EXPECT_EQ(LinkOf("/var/services/web"), "/volume1/site");
    // Linked again by the service code, whatever name case it is given.
    ASSERT_EQ(QAVOServiceLinkSet(SERVICE_WEB, "WEB", 1), 0);
    EXPECT_EQ(LinkOf("/var/services/web"), "/volume1/site");
    // Its folder moved on the volume: the link follows.
    MountVolume(2);
    QAVOSHARE moved = Share("web", "/volume1/www");
    ASSERT_EQ(QAVOShareSet(1, "web", &moved), 1);
    EXPECT_EQ(LinkOf("/var/services/web"), "/volume1/www");
    EXPECT_EQ(ReadFile("/volume1/web/private.txt"), "bob's\n");

    // Where the folder is the service's own name, nothing changes; without
    // a share the link names that folder as before.
    QAVOSHARE photo = Share("photo", "/volume1/photo");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &photo), 1);
    EXPECT_EQ(LinkOf("/var/services/photo"), "/volume1/photo");
    // No share is named music, so the link names the music folder on the given volume 2.
    ASSERT_EQ(QAVOServiceLinkSet(SERVICE_MUSIC, "music", 2), 0);
    EXPECT_EQ(LinkOf("/var/services/music"), "/volume2/music");
}

TEST_F(ShareMgmt, RenamedUsbCopyDestinationStaysTheDestination) {
    QAVOSHARE priv = Share("private", "/volume1/private", QAVOSHARE_ACCESS_NONE, "bob");
    QAVOSHARE pub = Share("public", "/volume1/public");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &priv), 1);
    ASSERT_EQ(QAVOShareSet(1, nullptr, &pub), 1);
    // usbcopyfolder names the destination share. Renaming that share must carry the setting to the
    // new name.
    ASSERT_EQ(QAVOINFOSetKeyValue("usbcopyfolder", "private"), 0);
    auto destination = []() {
        char value[64] = "";
        SLIBFileGetKeyValue("/etc/qavoinfo.conf", "usbcopyfolder", value, sizeof(value), 0);
        return std::string(value);
    };

    QAVOSHARE family = Share("family", "/volume1/private", QAVOSHARE_ACCESS_NONE, "bob");
    ASSERT_EQ(QAVOShareSet(1, "private", &family), 1);
    EXPECT_EQ(destination(), "family");
    // A new share of the old name (eve's) is not the destination.
    QAVOSHARE eves = Share("private", "/volume1/eve", QAVOSHARE_ACCESS_NONE, "eve");
    // A new share that reuses the old name belongs to eve and must not become the destination; the
    // getter still reports family.
    ASSERT_EQ(QAVOShareSet(1, nullptr, &eves), 1);
    char dest[64] = "";
    ASSERT_EQ(USBCopyGetDestFolder(dest, sizeof(dest)), 0);
    EXPECT_STREQ(dest, "family");

    // Renaming another share, or changing the destination without a
    // rename, leaves the setting alone.
    QAVOSHARE pub2 = Share("Public2", "/volume1/public");
    // Renaming a share that is not the destination, and then changing the destination's access
    // without renaming it, must both leave usbcopyfolder as family.
    ASSERT_EQ(QAVOShareSet(1, "public", &pub2), 1);
    QAVOSHARE same = Share("family", "/volume1/private", QAVOSHARE_ACCESS_RW);
    ASSERT_EQ(QAVOShareSet(1, "family", &same), 1);
    EXPECT_EQ(destination(), "family");
}

TEST_F(ShareMgmt, DeleteDropsEachSectionAndOnlyFoldersNoShareUses) {
    // Photo and photo2 share one folder, inner's folder lies below outer's, and homes is a share
    // the delete must refuse.
    WriteFile(SZF_QAVO_SMB_CONF, std::string(kGlobal) +
                                     "[Photo]\n\tpath=/volume1/photo\n"
                                     "[photo2]\n\tpath=/volume1/photo\n"
                                     "[outer]\n\tpath=/volume1/outer\n"
                                     "[inner]\n\tpath=/volume1/outer/inner\n"
                                     "[solo]\n\tpath=/volume1/solo\n"
                                     "[homes]\n\tpath=/volume1/homes\n");
    ASSERT_EQ(Sh("mkdir -p /volume1/photo /volume1/outer/inner /volume1/solo /volume1/homes"), 0);
    ASSERT_EQ(QAVOINFOSetKeyValue("usbbkpshares", "solo,photo,outer"), 0);
    const char *names[] = {"PHOTO", "outer", "Solo", "homes", "missing", "solo"};
    // Of the six names, PHOTO matches Photo and Solo matches solo without case, outer matches
    // directly, homes is refused, missing matches nothing, and the second solo finds solo already
    // gone. That gives 3.
    EXPECT_EQ(QAVOShareDelete(names, 6), 3);
    const std::string smb = ReadFile(SZF_QAVO_SMB_CONF);
    EXPECT_EQ(smb, std::string(kGlobal) +
                       "[photo2]\n\tpath=/volume1/photo\n"
                       "[inner]\n\tpath=/volume1/outer/inner\n"
                       "[homes]\n\tpath=/volume1/homes\n");
    // A folder is removed only if no remaining share's folder is it or lies below it.
    EXPECT_TRUE(FileExists("/volume1/photo"));        // photo2 still uses it
    EXPECT_TRUE(FileExists("/volume1/outer/inner"));  // inner lies below outer
    EXPECT_FALSE(FileExists("/volume1/solo"));
    EXPECT_TRUE(FileExists("/volume1/homes"));
    EXPECT_TRUE(qtest::SyslogHas("can not delete private groups"));
    char value[64] = "";
    ASSERT_GE(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "usbbkpshares", value, sizeof(value), 0),
              0);
    // Each entry of usbbkpshares is dropped, photo included since it matched the deleted Photo,
    // leaving an empty value.
    EXPECT_STREQ(value, "");
    // The temporary config used for the rewrite must not be left behind.
    EXPECT_FALSE(FileExists("/usr/qavo/etc/smb.conf.tmp"));

    // Keeping folders, and nothing matched.
    const char *keep[] = {"photo2"};
    // With QAVOSHARE_DELETE_KEEP_DIR, photo2's section goes but its folder stays.
    EXPECT_EQ(QAVOIShareDelete(keep, 1, QAVOSHARE_DELETE_KEEP_DIR), 1);
    EXPECT_TRUE(FileExists("/volume1/photo"));
    // A name matching no share returns 0, and a null name returns -1.
    EXPECT_EQ(QAVOIShareDeleteOne("nothing"), 0);
    EXPECT_EQ(QAVOIShareDeleteOne(nullptr), -1);
}

TEST_F(ShareMgmt, FolderAnotherShareUsesIsKeptHoweverItsPathIsWritten) {
    // The remaining shares name the deleted shares' folders, or folders
    // around them, with a trailing slash, doubled slashes or "." and "..".
    WriteFile(SZF_QAVO_SMB_CONF, std::string(kGlobal) +
                                     "[all]\n\tpath=/volume1/\n"
                                     "[a]\n\tpath=/volume1/a\n"
                                     "[b]\n\tpath=/volume1/b\n"
                                     "[b2]\n\tpath=/volume1//b/.\n"
                                     "[c]\n\tpath=/volume1/c\n"
                                     "[c2]\n\tpath=/volume1/x/../c/\n");
    ASSERT_EQ(Sh("mkdir -p /volume1/a /volume1/b /volume1/c && touch /volume1/a/data"), 0);
    const char *names[] = {"a", "b", "c"};
    EXPECT_EQ(QAVOShareDelete(names, 3), 3);
    // a's folder lies below all's folder /volume1/, so it and its data stay even though a is
    // deleted.
    EXPECT_TRUE(FileExists("/volume1/a/data"));  // below the folder of "all"
    EXPECT_TRUE(FileExists("/volume1/b"));
    EXPECT_TRUE(FileExists("/volume1/c"));

    // Alone, the folder goes with its share.
    WriteFile(SZF_QAVO_SMB_CONF, std::string(kGlobal) + "[a]\n\tpath=/volume1/a\n");
    const char *one[] = {"a"};
    EXPECT_EQ(QAVOShareDelete(one, 1), 1);
    EXPECT_FALSE(FileExists("/volume1/a"));
}

TEST_F(ShareMgmt, DeleteOfAFailedRewriteLeavesEverything) {
    WriteFile(SZF_QAVO_SMB_CONF, std::string(kGlobal) + "[solo]\n\tpath=/volume1/solo\n");
    // A non-empty folder where the temporary config would go makes the rewrite fail.
    ASSERT_EQ(Sh("mkdir -p /volume1/solo && mkdir -p /usr/qavo/etc/smb.conf.tmp/block"), 0);
    ASSERT_EQ(QAVOINFOSetKeyValue("usbbkpshares", "solo"), 0);
    // When the config cannot be rewritten, the delete fails and neither the folder nor
    // usbbkpshares is touched.
    EXPECT_EQ(QAVOIShareDeleteOne("solo"), -1);
    EXPECT_TRUE(FileExists("/volume1/solo"));
    char value[64] = "";
    ASSERT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "usbbkpshares", value, sizeof(value), 0),
              0);
    EXPECT_STREQ(value, "solo");
}

// A share made inside another share whose user (uid 1000) keeps swapping
// the new share's name between a folder and a link to a root-only folder:
// the share's folder is made and re-moded through what was opened, never
// through the link, whichever the name holds when the check or the change
// comes. The swap lands between the check and the change of a by-name
// chmod in a few tries of a hundred.
TEST_F(ShareMgmt, NestedShareFolderIsNeverChangedThroughALinkItsUserSwapsIn) {
    // outer is world-writable. nested starts as a link to the root-only folder, and alt is a plain
    // folder; both are owned by uid 1000, which swaps them.
    ASSERT_EQ(Sh("mkdir -p /volume1/outer /var/lib/rootonly && chmod 0777 /volume1/outer && "
                 "chmod 0700 /var/lib/rootonly && mkdir /volume1/outer/alt && "
                 "ln -s /var/lib/rootonly /volume1/outer/nested && "
                 "chown -h 1000:1000 /volume1/outer/alt /volume1/outer/nested"),
              0);
    const pid_t swapper = fork();
    if (swapper == 0) {
        // The group is dropped before the user, since once uid 1000 is set the group can no longer
        // be changed. Exit code 2 marks a failed drop and fails the WIFSIGNALED check at the end.
        if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) _exit(2);
        // A directory handle lets each exchange name both entries relative to outer.
        const int dir = open("/volume1/outer", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (;;) {
            // RENAME_EXCHANGE swaps the two names in one step, so at any instant nested is either
            // the folder or the link. A failed swap exits with code 3, which the end check
            // reports.
            if (renameat2(dir, "nested", dir, "alt", RENAME_EXCHANGE) != 0) _exit(3);
        }
    }
    ASSERT_GT(swapper, 0);
    // Until a thousand shares were made (each one a try whose check saw a
    // folder, the swap racing its change), within a bound.
    int made = 0;
    // Stops after 1000 successful creations or 200000 tries, whichever comes first, so an unlucky
    // run stays bounded.
    for (int i = 0; made < 1000 && i < 200000; ++i) {
        QAVOSHARE s = Share("nested", "/volume1/outer/nested");
        if (QAVOShareSet(1, nullptr, &s) == 1) {
            ++made;
            const char *names[] = {"nested"};
            // The third argument 1 deletes the share but keeps the folder, so each try starts with
            // the swapped entries in place.
            ASSERT_EQ(QAVOIShareDelete(names, 1, 1), 1);  // the folder stays
        }
        struct stat st;
        ASSERT_EQ(stat("/var/lib/rootonly", &st), 0);
        // The root-only folder must keep mode 0700 after every try; a change would mean a chmod
        // went through the link.
        ASSERT_EQ(st.st_mode & 07777, 0700u) << "after " << i + 1 << " tries";
    }
    // The swapper loops forever, so it is killed. A status that is not a signal means it exited
    // early, so the race was not really run.
    kill(swapper, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped swapping: " << status;
    EXPECT_EQ(made, 1000);
}

TEST_F(ShareMgmt, RemoveDirRemovesOnlyCheckedFolders) {
    ASSERT_EQ(Sh("mkdir -p /volume1/d/sub /volume1/m && touch /volume1/d/sub/f && "
                 "mount -t tmpfs tmpfs /volume1/m && touch /volume1/m/f"),
              0);
    struct Case {
        const char *path;
        int type, result;
        SLIBERRCODE code;
    } cases[] = {
        {"/volume1/d", 1, 1, 0},                         // kept by type
        {"/volume1", 0, -1, ERR_BAD_PARAMETERS},         // a volume root
        {"/volume1/../etc", 0, -1, ERR_BAD_PARAMETERS},  // leaves the volume
        {"/etc", 0, -1, ERR_BAD_PARAMETERS},             // no volume
        {"/volume1/m", 0, -1, ERR_SHARE_RMDIR},          // a mount point
        {"/volume1/none", 0, 1, 0},                      // nothing to remove
        {"/volume1/d", 0, 1, 0},
    };
    for (const Case &c : cases) {
        SLIBErrSet(0);
        EXPECT_EQ(SHAREIRemoveDir(c.path, c.type), c.result) << c.path;
        EXPECT_EQ(SLIBErrGet(), c.code) << c.path;
    }
    EXPECT_FALSE(FileExists("/volume1/d"));
    EXPECT_TRUE(FileExists("/volume1/m/f"));
    EXPECT_TRUE(FileExists("/etc/passwd"));
}

// User and group names may hold blanks: each list item reaches smb.conf as
// the one name Samba reads, and reads back as the record gave it.
TEST_F(ShareMgmt, NamesWithBlanksReachSambaAsOneName) {
    Sh("echo 'ann lee:x:1033:100::/nonexist:/bin/sh' >> /etc/passwd");
    Sh("echo 'my team:x:65540:nobody,ann lee,nobody' >> /etc/group");
    // The write list holds a group whose name has a blank, and the deny list holds a user whose
    // name has a blank.
    QAVOSHARE s = Share("docs", "/volume1/docs", QAVOSHARE_ACCESS_RW, "@my team", "bob", "ann lee");
    ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1) << std::hex << SLIBErrGet();
    EXPECT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF), 0);
    // Each name with a blank is quoted in smb.conf so Samba reads it as one item, and testparm
    // shows the quotes.
    EXPECT_EQ(SambaParam("docs", "write list"), "nobody \"@my team\" nobody");
    EXPECT_EQ(SambaParam("docs", "invalid users"), "nobody \"ann lee\" nobody");
    EXPECT_EQ(SambaParam("docs", "read list"), "nobody bob nobody");
    char buf[2048];
    int needed = 0;
    ASSERT_EQ(QAVOShareGet(1, "docs", buf, sizeof(buf), &needed), 1);
    auto *rec = reinterpret_cast<PQAVOSHARE>(buf);
    // Read back, the lists give the names without quotes, as the record gave them.
    EXPECT_STREQ(rec->szRW, "@my team");
    EXPECT_STREQ(rec->szDeny, "ann lee");
    // Written back from what it read, the share stays the same.
    const std::string conf = ReadFile(SZF_QAVO_SMB_CONF);
    // Setting the share from its own read-back record under its own name must rewrite the
    // identical text.
    ASSERT_EQ(QAVOShareSet(1, "docs", rec), 1);
    EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF), conf);

    // The list editor of user and group renames matches and writes the
    // names in the same form.
    std::string line = "\tinvalid users=nobody,\"ann lee\",ann,nobody\n";
    // The callback returns a replacement for an item, or nullopt to keep it. Items match whole, so
    // "ann" is not taken as part of "ann lee". A new name with a blank, like "ann x", gets quoted.
    EXPECT_TRUE(sdk::EditListItems(line, sdk::ShareListSpan(line),
                                   [](std::string_view item) -> std::optional<std::string> {
                                       if (item == "ann lee") return std::string("ann b lee");
                                       if (item == "ann") return std::string("ann x");
                                       return std::nullopt;
                                   }));
    EXPECT_EQ(line, "\tinvalid users=nobody,\"ann b lee\",\"ann x\",nobody\n");
}

TEST_F(ShareMgmt, ValidUserListsAndDeduplication) {
    char out[128];
    // Unknown ghost and @ghosts, the empty item and a bare "@" are dropped; the remaining names
    // keep their order.
    EXPECT_EQ(SHAREIGetValidUserList("bob,ghost,@staff,@ghosts,,admin,@", out), 1);
    EXPECT_STREQ(out, "bob,@staff,admin");
    // A null list yields 0 and an empty result; a null output buffer yields -1.
    EXPECT_EQ(SHAREIGetValidUserList(nullptr, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(SHAREIGetValidUserList("bob", nullptr), -1);

    char list[] = "bob,,alice,bob,Bob";
    // Duplicates are matched with case, so Bob survives beside bob. strtok skips empty items, so
    // this check does not show whether the blank item was kept.
    EXPECT_EQ(RemoveSameUsers(list), 1);
    std::vector<std::string> got;
    for (char *p = strtok(list, ","); p; p = strtok(nullptr, ","))
        got.emplace_back(p);
    std::sort(got.begin(), got.end());
    // The result's order is not fixed, so it is compared sorted.
    EXPECT_EQ(got, (std::vector<std::string>{"Bob", "alice", "bob"}));
    char empty[] = "";
    // An empty list returns 0 and a null list returns -1.
    EXPECT_EQ(RemoveSameUsers(empty), 0);
    EXPECT_EQ(RemoveSameUsers(nullptr), -1);
}

}  // namespace

// smb.conf failing half-way through its read, for each of its writers: the
// call fails and the file stays whole, or the call did its change whole.
TEST_F(ShareMgmt, SmbConfFailingMidReadLosesNoShare) {
    // Each writer is run once against a config whose read fails half-way. zeroIsSuccess marks the
    // one call that reports success as 0 instead of a positive count.
    const struct {
        const char *what;
        std::function<int()> run;  // > 0 or == 0 on success, as each call says
        bool zeroIsSuccess;
    } writers[] = {
        {"add",
         [] {
             QAVOSHARE s = Share("new", "/volume1/new", QAVOSHARE_ACCESS_RW, "bob");
             return QAVOShareSet(1, nullptr, &s);
         },
         false},
        {"modify",
         [] {
             QAVOSHARE s = Share("docs", "/volume1/docs", QAVOSHARE_ACCESS_RW, "eve");
             return QAVOShareSet(1, "docs", &s);
         },
         false},
        {"rename",
         [] {
             QAVOSHARE s = Share("papers", "/volume1/docs", QAVOSHARE_ACCESS_RW, "bob");
             return QAVOShareSet(1, "docs", &s);
         },
         false},
        {"group rename",
         [] {
             const char *g[] = {"bob", nullptr};
             // Mapped to 1 or -1 so the group call fits the positive-on-success rule.
             return QAVOGroupSet(0, 1, "staff", g) == 1 ? 1 : -1;
         },
         false},
        {"key", [] { return ModifySmbLikeConf(SZF_QAVO_SMB_CONF, "zz", "comment", "x", nullptr); },
         true},
        {"reapply", [] { return QAVOShareReapply(nullptr); }, false},
    };
    for (const auto &w : writers) {
        // Each writer starts from a fresh config holding docs, media and zz, each listing bob and
        // @staff, so a user or group change has sections to rewrite.
        WriteFile(SZF_QAVO_SMB_CONF, kGlobal);
        for (const char *n : {"docs", "media", "zz"}) {
            const std::string path = std::string("/volume1/") + n;
            QAVOSHARE s = Share(n, path.c_str(), QAVOSHARE_ACCESS_RW, "bob,@staff");
            ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1) << n;
        }
        const std::string before = ReadFile(SZF_QAVO_SMB_CONF), group = ReadFile("/etc/group");
        // Adds a read-failure rule to /sim/kernel.conf that names smb.conf and half its size; the
        // rule is removed right after the call so the checks read the whole file.
        WriteFile("/sim/kernel.conf", std::string("readfail ") + SZF_QAVO_SMB_CONF + " " +
                                          std::to_string(before.size() / 2) + "\n");
        const int r = w.run();
        qtest::RemoveFile("/sim/kernel.conf");
        const std::string after = ReadFile(SZF_QAVO_SMB_CONF);
        const bool ok = w.zeroIsSuccess ? r == 0 : r > 0;
        // On failure, neither smb.conf nor /etc/group may change. On success, media and zz must
        // still be present and the result must pass testparm, so a half-read file cannot silently
        // drop shares.
        if (!ok) {
            EXPECT_EQ(after, before) << w.what << " " << r;
            EXPECT_EQ(ReadFile("/etc/group"), group) << w.what;
        } else {
            for (const char *n : {"[media]", "[zz]"})
                EXPECT_NE(after.find(n), std::string::npos) << w.what << " lost " << n;
            EXPECT_EQ(qtest::Testparm(SZF_QAVO_SMB_CONF), 0) << w.what;
        }
    }
}
