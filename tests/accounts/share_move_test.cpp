/*
 * Tests moving a share folder between volumes and within one, using tmpfs mounts as /volume<N> and
 * a fixed tree whose pristine copy on volume 4 is compared with rsync. The fixture registers share
 * "data" through QAVOShareSet and saves smb.conf. Each test can then check that a move rewrites
 * the share's path, and that a failed one leaves folder and section byte for byte as they were.
 * Later tests call the staging steps, the counting copy and the volume health checks directly.
 * They read error codes back with SLIBErrGet after clearing them with SLIBErrSet.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <cstring>

#include "appliance.h"
#include "qavo_share.h"
#include "qavo_sharedir.h"
#include "qavo_sharemgmt.h"
#include "qavo_volume.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"

namespace {

using qtest::FileExists;
using qtest::ReadFile;
using qtest::Sh;
using qtest::WriteFile;

// Mounts a fresh tmpfs of the given size at /volume<n>, so a test can make a volume too small for
// the tree.
void MountVolume(int n, const char *size = "16m") {
    const std::string dir = "/volume" + std::to_string(n);
    ASSERT_EQ(Sh("mkdir -p " + dir + " && mount -t tmpfs -o size=" + size + " tmpfs " + dir), 0);
}

// A tree with owners, modes, times, extended attributes, hard and symbolic
// links (one to its own parent, one to /).
void MakeTree(const std::string &dir) {
    // The 300000 random bytes in sub/big make the tree larger than the 200k and 100k volumes used
    // by the failure cases, and touch -h dates the link named root itself rather than /.
    ASSERT_EQ(Sh("mkdir -p " + dir + "/sub/deep && cd " + dir +
                 " && echo one > a && head -c 300000 /dev/urandom > sub/big && "
                 "echo two > sub/deep/c && chown 1030:100 a && chown 1031:1031 sub && "
                 "chmod 0640 a && chmod 2750 sub && ln a hard && ln -s .. sub/up && "
                 "ln -s / root && mkfifo pipe && touch -d '2001-02-03 04:05:06' a sub/deep && "
                 "touch -h -d '2002-01-01' root"),
              0);
    // The length 2 is the byte count of "v1" without its terminating NUL, so the attribute holds
    // exactly those two bytes.
    ASSERT_EQ(setxattr((dir + "/a").c_str(), "user.tag", "v1", 2, 0), 0);
    ASSERT_EQ(setxattr((dir + "/sub").c_str(), "user.dir", "v2", 2, 0), 0);
}

// rsync's itemized list of what differs between two trees (empty: none).
std::string Differences(const std::string &a, const std::string &b) {
    std::string out;
    // -a, -H and -X compare modes, owners, times, hard links and extended attributes; -n only
    // lists, -i itemizes each difference, -c compares contents by checksum, and --delete also
    // reports files present only in b; the trailing slashes compare the folders' contents, and
    // rsync's exit status is not checked.
    qtest::Exec({"/usr/bin/rsync", "-aHXni", "-c", "--delete", a + "/", b + "/"}, &out);
    return out;
}

// Each test starts with volumes 1, 2 and 4 mounted, share "data" registered on volume 1 with the
// tree inside it, and smb_ holding the config as it stood after that.
class ShareMove : public ::testing::Test {
  protected:
    void SetUp() override {
        MountVolume(1);
        MountVolume(2);
        MountVolume(4);  // the pristine copy
        WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tsecurity=user\n");
        QAVOSHARE s{};
        s.szName = const_cast<char *>("data");
        s.szPath = const_cast<char *>("/volume1/data");
        s.fType = QAVOSHARE_ACCESS_RW;
        s.fBrowseable = 1;
        // A null old name adds a new share; QAVOShareSet answers 1 on success.
        ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1);
        // mkdir -p in MakeTree works whether or not QAVOShareSet already made the folder.
        MakeTree("/volume1/data");
        // cp -a keeps owners, modes, times, links and extended attributes, so the copy on volume 4
        // is the reference every later comparison uses.
        ASSERT_EQ(Sh("cp -a /volume1/data /volume4/pristine"), 0);
        smb_ = ReadFile(SZF_QAVO_SMB_CONF);
    }
    // Changes the share's path; the result and the SDK error code.
    int MoveTo(const char *path, SLIBERRCODE *code) {
        QAVOSHARE s{};
        s.szName = const_cast<char *>("data");
        s.szPath = const_cast<char *>(path);
        s.fType = QAVOSHARE_ACCESS_RW;
        s.fBrowseable = 1;
        // Clearing the error first means code reflects only this call, not one made earlier in the
        // test.
        SLIBErrSet(0);
        // Passing the existing name "data" changes that share instead of adding one; only the path
        // differs from the recorded record.
        const int r = QAVOShareSet(1, "data", &s);
        *code = SLIBErrGet();
        return r;
    }
    // Config text right after SetUp; failed moves must leave smb.conf equal to it.
    std::string smb_;
};

TEST_F(ShareMove, MoveToAnotherVolumeKeepsEverythingAndRemovesTheSource) {
    // umask returns the previous mask, so the restoring call below returns whatever mask the move
    // left in effect, and 022 proves it was left as found.
    const mode_t mask = umask(022);
    SLIBERRCODE code;
    ASSERT_EQ(MoveTo("/volume2/data", &code), 1) << std::hex << code;
    EXPECT_EQ(umask(mask), 022u);
    EXPECT_EQ(Differences("/volume4/pristine", "/volume2/data"), "");
    EXPECT_FALSE(FileExists("/volume1/data"));
    // The staging folder under the target volume's @tmp is gone once the move succeeds.
    EXPECT_FALSE(FileExists("/volume2/@tmp/data"));
    EXPECT_NE(ReadFile(SZF_QAVO_SMB_CONF).find("\tpath=/volume2/data\n"), std::string::npos);
    // The recorded and requested paths are used, not /volume<N>/<name>.
    ASSERT_EQ(Sh("mkdir -p /volume1/nest"), 0);
    // The source is now the recorded /volume2/data, and the target is a nested folder on volume 1.
    ASSERT_EQ(MoveTo("/volume1/nest/inner", &code), 1) << std::hex << code;
    EXPECT_EQ(Differences("/volume4/pristine", "/volume1/nest/inner"), "");
    EXPECT_FALSE(FileExists("/volume2/data"));
}

TEST_F(ShareMove, FailedMovesLeaveSourceAndSectionAlone) {
    // The full target (200k below the 300000-byte sub/big) fails the copy; the unmounted target
    // leaves /volume2 a plain folder on the root filesystem; an existing non-empty destination and
    // a missing parent fail the move itself.
    struct Case {
        const char *name;
        const char *prepare;  // shell set-up of the target volume
        const char *path;
        SLIBERRCODE code;
    } cases[] = {
        {"full target", "mount -o remount,size=200k /volume2", "/volume2/data", ERR_SHARE_COPY},
        {"read-only target", "mount -o remount,ro /volume2", "/volume2/data", ERR_VOLUME_READONLY},
        {"unmounted target", "umount /volume2 && mkdir -p /volume2", "/volume2/data",
         ERR_VOLUME_CRASHED},
        {"busy destination", "mkdir -p /volume2/data && touch /volume2/data/x", "/volume2/data",
         ERR_SHARE_MOVE},
        {"missing parent", "true", "/volume2/no/such/data", ERR_SHARE_MOVE},
    };
    for (const Case &c : cases) {
        // Each case unmounts whatever the previous case left (errors ignored when nothing is
        // mounted), mounts a fresh 16 MiB volume 2, then runs its own set-up.
        ASSERT_EQ(Sh(std::string("umount /volume2 2>/dev/null; mkdir -p /volume2 && mount -t tmpfs "
                                 "-o size=16m tmpfs /volume2 && ") +
                     c.prepare),
                  0)
            << c.name;
        SLIBERRCODE code;
        EXPECT_EQ(MoveTo(c.path, &code), -1) << c.name;
        EXPECT_EQ(code, c.code) << c.name << std::hex << " " << code;
        // Whatever failed, the source still matches the pristine copy, smb.conf is unchanged, no
        // staging folder is left and no parent folders were made for the missing path.
        EXPECT_EQ(Differences("/volume4/pristine", "/volume1/data"), "") << c.name;
        EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF), smb_) << c.name;
        EXPECT_FALSE(FileExists("/volume2/@tmp/data")) << c.name;
        EXPECT_FALSE(FileExists("/volume2/no")) << c.name;
    }
}

TEST_F(ShareMove, AFailedSectionWriteMovesTheFolderBack) {
    // A non-empty folder at the config's .tmp path makes the section rewrite fail, and both a
    // same-volume and a cross-volume move must then put the folder back where it was.
    ASSERT_EQ(Sh("mkdir -p /usr/qavo/etc/smb.conf.tmp/block"), 0);
    SLIBERRCODE code;
    EXPECT_EQ(MoveTo("/volume1/moved", &code), -1);
    EXPECT_EQ(MoveTo("/volume2/data", &code), -1);
    EXPECT_EQ(Differences("/volume4/pristine", "/volume1/data"), "");
    EXPECT_FALSE(FileExists("/volume1/moved"));
    EXPECT_FALSE(FileExists("/volume2/data"));
    EXPECT_EQ(ReadFile(SZF_QAVO_SMB_CONF), smb_);
}

TEST_F(ShareMove, StagingClearsOnlyItsOwnPath) {
    // A neighbour under @tmp must survive; the stale file in the call's own staging path must be
    // cleared.
    ASSERT_EQ(Sh("mkdir -p /volume2/@tmp/other && touch /volume2/@tmp/other/f && "
                 "mkdir -p /volume2/@tmp/copy && touch /volume2/@tmp/copy/stale"),
              0);
    const mode_t mask = umask(027);
    // Copies /volume1/data to /volume2/@tmp/copy; these staging calls answer 0 on success, unlike
    // QAVOShareSet's 1.
    EXPECT_EQ(QAVOShareCopy2Tmp(1, 2, nullptr, "data", "copy"), 0) << std::hex << SLIBErrGet();
    EXPECT_EQ(umask(mask), 027u);
    EXPECT_TRUE(FileExists("/volume2/@tmp/other/f"));
    EXPECT_FALSE(FileExists("/volume2/@tmp/copy/stale"));
    // Root's private folder until it is moved into place; all in it as in the source.
    struct stat st;
    ASSERT_EQ(lstat("/volume2/@tmp/copy", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // In rsync's itemized line for "./", the p shows that only the top folder's permissions
    // differ, namely the 0700 checked above.
    EXPECT_EQ(Differences("/volume4/pristine", "/volume2/@tmp/copy"), ".d...p..... ./\n");
    // Moves @tmp/copy to /volume2/copy, after which even the top folder matches the source.
    EXPECT_EQ(QAVOShareTmp2New(2, nullptr, "copy"), 0);
    EXPECT_EQ(Differences("/volume4/pristine", "/volume2/copy"), "");
    // A second call finds nothing staged under that name and /volume2/copy already present.
    EXPECT_EQ(QAVOShareTmp2New(2, nullptr, "copy"), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_SHARE_PATH));
    EXPECT_EQ(QAVOShareCopy2Tmp(1, 2, nullptr, "nosuch", "x"), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_SHARE_PATH));
    // Volume 5 is not mounted here; only the -1 is checked, not the code.
    EXPECT_EQ(QAVOShareCopy2Tmp(1, 5, nullptr, "data", "x"), -1);
    EXPECT_EQ(QAVOShareCopy2Tmp(1, 2, nullptr, "..", "x"), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST_F(ShareMove, SubFoldersAreNamesWithinTheVolume) {
    // A root-only folder outside the volumes, and a service's data below one.
    ASSERT_EQ(Sh("mkdir -p -m 0700 /etc/x && echo secret > /etc/x/key && "
                 "mkdir -p /volume1/@database/mysql /volume2/@database && "
                 "echo row > /volume1/@database/mysql/t && mkdir -p /volume1/p/q/r /volume2/p/q"),
              0);
    // Each sub folder climbs out with "..", is absolute, is "." or "..", or has an empty
    // component; both calls must refuse it before anything is copied.
    for (const char *sub :
         {"../../etc", "..", ".", "@database/../../../etc", "/etc", "a//b", "a/"}) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOShareCopy2Tmp(1, 2, sub, "x", "leak"), -1) << sub;
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS)) << sub;
        EXPECT_EQ(QAVOShareTmp2New(2, sub, "leak"), -1) << sub;
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS)) << sub;
    }
    EXPECT_FALSE(FileExists("/volume2/@tmp/leak"));
    EXPECT_EQ(ReadFile("/etc/x/key"), "secret\n");

    // Sub folders that are names, or none at all.
    EXPECT_EQ(QAVOShareCopy2Tmp(1, 2, "@database", "mysql", "mysql"), 0);
    // With the same sub folder, the staged copy lands below /volume2/@database, whose parent
    // already exists.
    EXPECT_EQ(QAVOShareTmp2New(2, "@database", "mysql"), 0);
    EXPECT_EQ(ReadFile("/volume2/@database/mysql/t"), "row\n");
    EXPECT_EQ(QAVOShareCopy2Tmp(1, 2, "p/q", "r", "r"), 0);
    EXPECT_EQ(QAVOShareTmp2New(2, "p/q", "r"), 0);
    EXPECT_TRUE(FileExists("/volume2/p/q/r"));
    // An empty sub folder and a null one both place the share directly under the volume.
    EXPECT_EQ(QAVOShareCopy2Tmp(1, 2, "", "data", "data"), 0);
    EXPECT_EQ(QAVOShareTmp2New(2, nullptr, "data"), 0);
    EXPECT_EQ(Differences("/volume4/pristine", "/volume2/data"), "");
}

TEST_F(ShareMove, CountingCopyKeepsTheTreeAndFailsWhole) {
    const mode_t mask = umask(022);
    const char *status = "/tmp/copy.status";
    // Besides copying, ShareDirCopy writes the number of bytes copied to the status file under the
    // key COPY_FILE_SIZE.
    ASSERT_EQ(ShareDirCopy("/volume1/data", "/volume2/copy", status), 0)
        << std::hex << SLIBErrGet();
    EXPECT_EQ(Differences("/volume4/pristine", "/volume2/copy"), "");
    char value[32];
    // "one\n" is 4 bytes, sub/big 300000 and "two\n" 4, giving 300008; hard is a link to a and
    // adds nothing.
    ASSERT_GT(SLIBFileGetKeyValue(status, "COPY_FILE_SIZE", value, sizeof(value), 0), 0);
    EXPECT_STREQ(value, "300008");  // a, sub/big, sub/deep/c; the hard link once
    // 21 is strlen("/volume2/@tmp/staged"), which is 20, plus its NUL, so the returned path fits
    // with no byte to spare.
    EXPECT_EQ(DirCp2NewVolTmp(2, 1, "data", "staged", value, 21, status), 0);
    EXPECT_STREQ(value, "/volume2/@tmp/staged");
    EXPECT_EQ(umask(mask), 022u);

    // No room: the partial copy is removed and the failure named.
    ASSERT_EQ(Sh("rm -rf /volume2/copy /volume2/@tmp"), 0);
    // 100k cannot hold the 300000-byte sub/big.
    ASSERT_EQ(Sh("mount -o remount,size=100k /volume2"), 0);
    EXPECT_EQ(ShareDirCopy("/volume1/data", "/volume2/copy", status), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_NO_SPACE));
    EXPECT_FALSE(FileExists("/volume2/copy"));
    // The same source and destination volume is refused, as is a 10-byte buffer too short for the
    // staging path.
    EXPECT_EQ(DirCp2NewVolTmp(2, 2, "data", "x", value, sizeof(value), status), -1);
    EXPECT_EQ(DirCp2NewVolTmp(2, 1, "data", "x", value, 10, status), -1);

    // A staging folder that cannot be made is a failed copy, whatever code
    // an earlier call left behind.
    WriteFile("/volume2/@tmp", "not a folder\n");
    // A regular file at /volume2/@tmp makes creating the staging folder fail.
    SLIBErrSet(ERR_NOT_FOUND);
    EXPECT_EQ(DirCp2NewVolTmp(2, 1, "data", "x", value, sizeof(value), status), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_SHARE_COPY));
}

TEST(ShareCopyCount, A25MiBFileWritesTheCountThreeTimes) {
    MountVolume(1, "64m");
    MountVolume(2, "64m");
    ASSERT_EQ(Sh("mkdir -p /volume1/big && head -c 26214400 /dev/zero > /volume1/big/f && "
                 "mkdir -p /tmp/status"),
              0);
    // Non-blocking, so the drain loop below stops with -1 once the queue is empty instead of
    // waiting.
    const int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    // IN_CLOSE_WRITE catches a direct write of the status file and IN_MOVED_TO a file renamed into
    // the folder, and either event naming "s" counts as one write.
    ASSERT_GE(inotify_add_watch(fd, "/tmp/status", IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    ASSERT_EQ(ShareDirCopy("/volume1/big", "/volume2/big", "/tmp/status/s"), 0);
    int writes = 0;
    alignas(struct inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<struct inotify_event *>(p);
            if (e->len && strcmp(e->name, "s") == 0) ++writes;
            // Events vary in length: each header is followed by len bytes of name.
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    close(fd);
    EXPECT_EQ(writes, 3);
    char value[32];
    ASSERT_GT(SLIBFileGetKeyValue("/tmp/status/s", "COPY_FILE_SIZE", value, sizeof(value), 0), 0);
    // 26214400 is 25 × 1048576, the whole file.
    EXPECT_STREQ(value, "26214400");
}

TEST(VolumeHealth, FromTheMountTableByWholeMountPoint) {
    // /volume12 is mounted but /volume1 is only a folder, so volume 1 must read as not mounted
    // even though "/volume12" begins with "/volume1"; /volume3 is remounted read-only.
    ASSERT_EQ(Sh("mkdir -p /volume12 /volume1 /volume3 && mount -t tmpfs tmpfs /volume12 && "
                 "mount -t tmpfs tmpfs /volume3 && mount -o remount,ro /volume3"),
              0);
    MountVolume(2);
    int health = -1;
    EXPECT_EQ(QAVOVolHealthCheck(1, &health), 0);
    EXPECT_EQ(health, QAVO_VOLUME_NOT_MOUNTED);
    EXPECT_EQ(QAVOVolHealthCheck(2, &health), 0);
    EXPECT_EQ(health, QAVO_VOLUME_WRITABLE);
    EXPECT_EQ(QAVOVolHealthCheck(3, &health), 0);
    EXPECT_EQ(health, QAVO_VOLUME_READONLY);
    // Volume 5 is outside the accepted numbers and is refused rather than reported as not mounted.
    EXPECT_EQ(QAVOVolHealthCheck(5, &health), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
    QAVOVOLINFO info;
    ASSERT_EQ(QAVOVolInfoGet(2, &info), 0);
    EXPECT_STREQ(info.svi_mountpoint, "/volume2");
    // 16u << 20 is 16777216 bytes, the size of the 16m tmpfs.
    EXPECT_EQ(info.svi_total, 16u << 20);
    EXPECT_GT(info.svi_free, 0u);
    // A volume that is not mounted still answers 0, with svi_mounted 0 and its number filled in.
    ASSERT_EQ(QAVOVolInfoGet(1, &info), 0);
    EXPECT_EQ(info.svi_mounted, 0);
    EXPECT_EQ(info.svi_number, 1);
}

}  // namespace
