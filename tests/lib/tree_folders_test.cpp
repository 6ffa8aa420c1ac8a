// Folders opened, made and moved by descriptor: a link anywhere on the way
// is never followed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "appliance.h"
#include "slib_tree.h"

namespace {

using qtest::FileExists;
using qtest::Sh;

// /tmp/ff: a folder, a link to it, a link out to a root folder, a file.
void Tree() {
    ASSERT_EQ(Sh("rm -rf /tmp/ff /tmp/outside && mkdir -p /tmp/ff/real/sub /tmp/outside && "
                 "chmod 0700 /tmp/outside && ln -s /tmp/ff/real /tmp/ff/inside && "
                 "ln -s /tmp/outside /tmp/ff/out && touch /tmp/ff/file"),
              0);
}

mode_t ModeOf(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TreeFolders, OpensOnlyFoldersReachedWithoutALink) {
    Tree();
    struct Case {
        const char *path;
        int err;  // 0: opens
    } cases[] = {
        {"/tmp/ff/real/sub", 0},          {"/", 0},
        {"/tmp/ff/inside", ELOOP},  // a link at the end
        {"/tmp/ff/out/x", ELOOP},   // a link on the way
        {"/tmp/ff/file", ENOTDIR},        {"/tmp/ff/none", ENOENT},
        {"tmp/ff/real", EINVAL},           // relative
        {"/tmp/ff/real/../real", EINVAL},  // climbs
    };
    for (const Case &c : cases) {
        errno = 0;
        const int fd = slib::OpenDirPath(c.path);
        EXPECT_EQ(fd >= 0, c.err == 0) << c.path;
        if (fd >= 0) {
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.path;
            close(fd);
        } else {
            EXPECT_EQ(errno, c.err) << c.path;
        }
    }
    // A link that stands on the way now is taken as found, by its target.
    std::string leaf, resolved;
    const int fd = slib::OpenParentResolved("/tmp/ff/inside/new", &leaf, &resolved);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(leaf, "new");
    EXPECT_EQ(resolved, "/tmp/ff/real");
}

TEST(TreeFolders, MakesFoldersAsMkdirPAndNeverThroughALink) {
    Tree();
    const mode_t mask = umask(022);
    int fd = slib::MakeFoldersNoFollow("/tmp/ff/a/b/c", 0777);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ModeOf("/tmp/ff/a"), 0755u);
    EXPECT_EQ(ModeOf("/tmp/ff/a/b"), 0755u);
    EXPECT_EQ(ModeOf("/tmp/ff/a/b/c"), 0777u);
    // An existing folder keeps its mode, as with mkdir -p.
    ASSERT_EQ(chmod("/tmp/ff/a/b/c", 0750), 0);
    fd = slib::MakeFoldersNoFollow("/tmp/ff/a/b/c", 0777);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ModeOf("/tmp/ff/a/b/c"), 0750u);
    // A link on the way or at the end: refused, nothing made or changed
    // where it points.
    for (const char *path : {"/tmp/ff/out/new", "/tmp/ff/out"}) {
        errno = 0;
        EXPECT_LT(slib::MakeFoldersNoFollow(path, 0777), 0) << path;
        EXPECT_EQ(errno, ELOOP) << path;
    }
    EXPECT_FALSE(FileExists("/tmp/outside/new"));
    EXPECT_EQ(ModeOf("/tmp/outside"), 0700u);
    umask(mask);
}

TEST(TreeFolders, MovesOnlyTheFolderThatStandsAtTheName) {
    Tree();
    ASSERT_EQ(Sh("mkdir /tmp/ff/empty /tmp/ff/full && touch /tmp/ff/full/f"), 0);
    // Over an empty folder, as rename(2).
    EXPECT_EQ(slib::RenameFolderNoFollow("/tmp/ff/real", "/tmp/ff/empty"), 0);
    EXPECT_TRUE(FileExists("/tmp/ff/empty/sub"));
    EXPECT_FALSE(FileExists("/tmp/ff/real"));
    // Never over a folder holding data.
    EXPECT_NE(slib::RenameFolderNoFollow("/tmp/ff/empty", "/tmp/ff/full"), 0);
    EXPECT_TRUE(FileExists("/tmp/ff/empty/sub"));
    // A link at the name stays where it is.
    errno = 0;
    EXPECT_NE(slib::RenameFolderNoFollow("/tmp/ff/out", "/tmp/ff/moved"), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(FileExists("/tmp/ff/moved"));
    struct stat st;
    EXPECT_EQ(lstat("/tmp/ff/out", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
