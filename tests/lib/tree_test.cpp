// The tree walker: the same tree as "cp -a" makes, nothing read or written
// through an entry swapped for a link while it walks, and fresh folders
// that set aside whatever stood at their name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance.h"
#include "slib_tree.h"
#include "slib_util.h"

namespace {

using qtest::Sh;

std::string Differences(const std::string &a, const std::string &b) {
    std::string out;
    qtest::Exec({"/usr/bin/rsync", "-aHXni", "-c", "--delete", a + "/", b + "/"}, &out);
    return out;
}

// Owners, modes, times, extended attributes, hard and symbolic links, a
// FIFO, an empty folder and a set-group-id folder.
void MakeTree(const std::string &dir) {
    ASSERT_EQ(
        Sh("mkdir -p " + dir + "/sub/deep " + dir + "/empty && cd " + dir +
           " && echo one > a && head -c 300000 /dev/urandom > sub/big && "
           "echo two > sub/deep/c && chown 1030:100 a && chown 1031:1031 sub && "
           "chmod 0640 a && chmod 2750 sub && ln a hard && ln sub/big sub/deep/big2 && "
           "ln -s .. sub/up && ln -s / root && mkfifo pipe && chmod 0604 pipe && "
           "touch -d '2001-02-03 04:05:06' a sub/deep empty && touch -h -d '2002-01-01' root"),
        0);
    ASSERT_EQ(setxattr((dir + "/a").c_str(), "user.tag", "v1", 2, 0), 0);
    ASSERT_EQ(setxattr((dir + "/sub").c_str(), "user.dir", "v2", 2, 0), 0);
}

class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Sh("mkdir -p /t && mount -t tmpfs -o size=32m tmpfs /t && mkdir /t/out"), 0);
        MakeTree("/t/src");
    }
    // The copy of /t/src into the folder /t/out, the copied callback given.
    slib::TreeError Copy(const std::function<void(uint64_t)> &copied = {}) {
        slib::Fd src(slib::OpenDirPath("/t/src")), dst(slib::OpenDirPath("/t/out"));
        EXPECT_TRUE(src.ok() && dst.ok());
        return slib::CopyTreeAt(src.fd, dst.fd, copied);
    }
};

// The walker's copy is the tree "cp -a" makes of the same source.
TEST_F(Tree, CopyIsWhatCpAMakes) {
    ASSERT_EQ(Sh("cp -a /t/src /t/bycp"), 0);
    uint64_t bytes = 0, files = 0;
    const slib::TreeError e = Copy([&](uint64_t n) {
        bytes += n;
        files += n == 0;
    });
    ASSERT_FALSE(e.failed()) << e.err;
    // Top folders aside (the copy is into a folder of the caller's own).
    std::string diff;
    for (const std::string &line : qtest::Lines(Differences("/t/bycp", "/t/out")))
        if (line.size() < 2 || line.compare(line.size() - 2, 2, "./") != 0) diff += line + "\n";
    EXPECT_EQ(diff, "");
    EXPECT_EQ(bytes, 4u + 300000u + 4u);  // a, sub/big, sub/deep/c: each link once
    EXPECT_EQ(files, 3u);
}

// While the copy runs, every folder not yet reached is swapped for a link
// to a root-only folder holding files of the same names: what was reached
// later is copied as the link it then was, and nothing of root's is read.
TEST_F(Tree, AnEntrySwappedForALinkIsNeverFollowed) {
    ASSERT_EQ(
        Sh("mkdir -p -m 0700 /t/root && cd /t/root && echo SECRET > big && echo SECRET > c && "
           "mkdir deep && echo SECRET > deep/c"),
        0);
    bool swapped = false;
    const slib::TreeError e = Copy([&](uint64_t) {
        if (swapped) return;
        swapped = true;
        for (const char *dir : {"/t/src/sub", "/t/src/sub/deep", "/t/src/empty"}) {
            const std::string aside = std::string(dir) + ".moved";
            if (rename(dir, aside.c_str()) == 0) symlink("/t/root", dir);
        }
    });
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(e.failed()) << e.err;
    std::string leaked, links;
    Sh("grep -rlF -D skip SECRET /t/out", &leaked);
    EXPECT_EQ(leaked, "");
    Sh("find /t/out -lname /t/root", &links);
    EXPECT_NE(links, "") << "no folder was swapped before the copy reached it";
    std::string mode;
    qtest::Exec({"/usr/bin/stat", "-c", "%a", "/t/root"}, &mode);
    EXPECT_EQ(mode, "700\n");
}

// A fresh folder: root's 0700; a leftover of root's own private folder is
// removed, anything else at the name set aside and kept as it was.
TEST_F(Tree, AFreshFolderSetsAsideWhatWasPlanted) {
    struct Case {
        const char *what;
        const char *plant;  // shell, in /t/out, making "x"
        bool kept;          // set aside (else removed)
    } cases[] = {
        {"nothing", "true", false},
        {"a FIFO", "mkfifo x && chown 1000 x", true},
        {"a link to a root folder", "ln -s /t/src x", true},
        {"another account's folder", "mkdir x && touch x/f && chown -R 1000 x", true},
        {"root's open folder", "mkdir -m 0755 x && touch x/f", true},
        {"root's private leftover", "mkdir -m 0700 x && touch x/f", false},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(Sh("rm -rf /t/out && mkdir /t/out && chmod 0777 /t/out && cd /t/out && " +
                     std::string(c.plant)),
                  0)
            << c.what;
        slib::Fd at(slib::OpenDirPath("/t/out"));
        slib::Fd made(slib::MakeFreshDirAt(at.fd, "x"));
        ASSERT_TRUE(made.ok()) << c.what;
        struct stat st;
        ASSERT_EQ(fstat(made.fd, &st), 0);
        EXPECT_TRUE(slib::IsRootPrivateDir(st)) << c.what;
        struct stat byName;
        ASSERT_EQ(lstat("/t/out/x", &byName), 0) << c.what;
        EXPECT_EQ(byName.st_ino, st.st_ino) << c.what;
        std::string aside;
        Sh("ls -A /t/out | grep -v '^x$'", &aside);
        EXPECT_EQ(!aside.empty(), c.kept) << c.what << ": " << aside;
    }
    EXPECT_EQ(qtest::ReadFile("/t/src/a"), "one\n");  // the link's target untouched
}

// Owners and modes changed through the tree: every entry of it, a link as
// a link, and never what a link names; a link at the top is refused.
TEST_F(Tree, ChangesReachNothingThroughALink) {
    ASSERT_EQ(Sh("mkdir -p /t/out/tree/in && cd /t/out/tree && echo x > in/f && mkfifo in/pipe && "
                 "ln -s /t/src/a in/link && ln -s /t/src /t/out/top"),
              0);
    std::string before;
    qtest::Exec({"/usr/bin/stat", "-c", "%u:%g %a", "/t/src/a", "/t/src"}, &before);
    slib::Fd at(slib::OpenDirPath("/t/out"));
    ASSERT_EQ(slib::ChangeAt(at.fd, "tree", 1000, 100, 0750, true), 0) << errno;
    std::string all;
    Sh("cd /t/out/tree && find . -printf '%p %U:%G %m %y\\n' | sort", &all);
    EXPECT_EQ(all,
              ". 1000:100 750 d\n./in 1000:100 750 d\n./in/f 1000:100 750 f\n"
              "./in/link 1000:100 777 l\n./in/pipe 1000:100 750 p\n");
    EXPECT_EQ(slib::ChangeAt(at.fd, "top", 1000, 100, 0777), -1);
    EXPECT_EQ(errno, ELOOP);
    std::string after;
    qtest::Exec({"/usr/bin/stat", "-c", "%u:%g %a", "/t/src/a", "/t/src"}, &after);
    EXPECT_EQ(after, before);
}

// Removal: a link is removed as a link, its target stays; a mount point
// below is not entered.
TEST_F(Tree, RemovalNeverFollowsALinkNorLeavesItsFileSystem) {
    ASSERT_EQ(Sh("mkdir -p /t/out/tree/in /t/out/tree/mnt && ln -s /t/src /t/out/tree/in/link && "
                 "mount -t tmpfs tmpfs /t/out/tree/mnt && touch /t/out/tree/mnt/kept"),
              0);
    slib::Fd at(slib::OpenDirPath("/t/out"));
    EXPECT_EQ(slib::RemoveTreeAt(at.fd, "tree"), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(qtest::FileExists("/t/out/tree/mnt/kept"));
    EXPECT_EQ(Differences("/t/src", "/t/src"), "");
    EXPECT_EQ(qtest::ReadFile("/t/src/a"), "one\n");
    ASSERT_EQ(Sh("umount /t/out/tree/mnt"), 0);
    EXPECT_EQ(slib::RemoveTreeAt(at.fd, "tree"), 0);
    EXPECT_FALSE(qtest::FileExists("/t/out/tree"));
    EXPECT_TRUE(qtest::FileExists("/t/src/sub/deep/c"));
}

}  // namespace
