#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "appliance.h"
#include "slib_errcode.h"
#include "slib_lock.h"
#include "slib_rewrite.h"

using qtest::FileExists;
using qtest::ReadFile;
using qtest::WriteFile;

TEST(Rewrite, KeepsModeAndOwnerOfTheOriginal) {
    WriteFile("/etc/shadow.test", "old\n", 0640);
    bool chowned = chown("/etc/shadow.test", 1, 2) == 0;
    slib::RewriteSet rw;
    rw.Sole();  // the test's own scratch files
    FILE *fp = rw.Open("/etc/shadow.test");
    ASSERT_NE(fp, nullptr);
    fputs("new\n", fp);
    EXPECT_EQ(ReadFile("/etc/shadow.test"), "old\n");  // untouched until the commit
    ASSERT_TRUE(rw.Commit());
    EXPECT_EQ(ReadFile("/etc/shadow.test"), "new\n");
    EXPECT_FALSE(FileExists("/etc/shadow.test.tmp"));
    struct stat st;
    ASSERT_EQ(stat("/etc/shadow.test", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (chowned) {
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 2u);
    }
}

TEST(Rewrite, NeverFollowsAPlantedSymlink) {
    WriteFile("/etc/passwd.test", "root\n");
    WriteFile("/tmp/victim", "precious\n");
    ASSERT_EQ(symlink("/tmp/victim", "/etc/passwd.test.tmp"), 0);
    slib::RewriteSet rw;
    rw.Sole();  // the test's own scratch files
    FILE *fp = rw.Open("/etc/passwd.test");
    ASSERT_NE(fp, nullptr);
    fputs("changed\n", fp);
    ASSERT_TRUE(rw.Commit());
    EXPECT_EQ(ReadFile("/tmp/victim"), "precious\n");
    EXPECT_EQ(ReadFile("/etc/passwd.test"), "changed\n");
}

TEST(Rewrite, SeveralFilesChangeTogetherOrNotAtAll) {
    WriteFile("/etc/a.test", "a\n");
    WriteFile("/etc/b.test", "b\n");
    {
        slib::RewriteSet rw;
        rw.Sole();  // the test's own scratch files
        fputs("A\n", rw.Open("/etc/a.test"));
        fputs("B\n", rw.Open("/etc/b.test"));
        EXPECT_TRUE(FileExists("/etc/a.test.tmp"));
        // Leaving without a commit removes the copies.
    }
    EXPECT_FALSE(FileExists("/etc/a.test.tmp"));
    EXPECT_FALSE(FileExists("/etc/b.test.tmp"));
    EXPECT_EQ(ReadFile("/etc/a.test"), "a\n");
    {
        slib::RewriteSet rw;
        rw.Sole();  // the test's own scratch files
        fputs("A\n", rw.Open("/etc/a.test"));
        fputs("B\n", rw.Open("/etc/b.test"));
        ASSERT_TRUE(rw.Commit());
    }
    EXPECT_EQ(ReadFile("/etc/a.test"), "A\n");
    EXPECT_EQ(ReadFile("/etc/b.test"), "B\n");
    // A failed write anywhere keeps every original.
    {
        slib::RewriteSet rw;
        rw.Sole();  // the test's own scratch files
        fputs("x\n", rw.Open("/etc/a.test"));
        FILE *b = rw.Open("/etc/b.test");
        fputs("y\n", b);
        fflush(b);
        close(fileno(b));  // the next flush and sync fail
        fputs("z\n", b);
        SLIBErrSet(0);
        EXPECT_FALSE(rw.Commit());
        EXPECT_EQ(SLIBErrGet(), 0x0B00u);
    }
    EXPECT_EQ(ReadFile("/etc/a.test"), "A\n");
    EXPECT_EQ(ReadFile("/etc/b.test"), "B\n");
    EXPECT_FALSE(FileExists("/etc/a.test.tmp"));
    EXPECT_FALSE(FileExists("/etc/b.test.tmp"));
}

TEST(Rewrite, FailuresToCreateOrRename) {
    slib::RewriteSet rw;
    rw.Sole();  // the test's own scratch files
    SLIBErrSet(0);
    EXPECT_EQ(rw.Open("/nonexistent/x.conf"), nullptr);
    EXPECT_EQ(SLIBErrGet(), 0x0900u);
    // The file's path is a directory: the rename fails.
    ASSERT_EQ(mkdir("/etc/dir.test", 0755), 0);
    WriteFile("/etc/dir.test/inner", "x");
    slib::RewriteSet rw2;
    rw2.Sole();  // the test's own scratch files
    ASSERT_NE(rw2.Open("/etc/dir.test"), nullptr);
    EXPECT_FALSE(rw2.Commit(ERR_RENAME_FAILED));
    EXPECT_EQ(SLIBErrGet(), 0x2800u);
    EXPECT_FALSE(FileExists("/etc/dir.test.tmp"));
}

// A second writer of the same file without the file's lock takes the copy's
// name over (it removes what it takes for a stale copy). The first writer
// must then fail rather than rename the other's half-written copy into place.
TEST(Rewrite, ACopyTakenOverByAnotherWriterIsNeverRenamed) {
    WriteFile("/etc/c.test", "old\n");
    slib::RewriteSet first, second;
    first.Sole();  // the test's own scratch file
    second.Sole();
    FILE *a = first.Open("/etc/c.test");
    ASSERT_NE(a, nullptr);
    fputs("from first\n", a);
    FILE *b = second.Open("/etc/c.test");
    ASSERT_NE(b, nullptr);
    fputs("half of", b);
    SLIBErrSet(0);
    EXPECT_FALSE(first.Commit());
    EXPECT_EQ(SLIBErrGet(), 0x0B00u);
    EXPECT_NE(first.RenameError(), 0);
    EXPECT_EQ(ReadFile("/etc/c.test"), "old\n");
    // The other writer's copy is left alone and completes its change.
    fputs(" second\n", b);
    EXPECT_TRUE(second.Commit());
    EXPECT_EQ(ReadFile("/etc/c.test"), "half of second\n");
    EXPECT_FALSE(FileExists("/etc/c.test.tmp"));
}

// A change over several files whose last rename fails: the files already
// replaced get their previous versions back and a file that is new goes.
TEST(Rewrite, AFailedRenameRestoresTheFilesAlreadyReplaced) {
    WriteFile("/etc/a.test", "a\n", 0600);
    ASSERT_EQ(mkdir("/etc/dir.test", 0755), 0);
    WriteFile("/etc/dir.test/inner", "x");
    struct stat before;
    ASSERT_EQ(stat("/etc/a.test", &before), 0);
    {
        slib::RewriteSet rw;
        rw.Sole();  // the test's own scratch files
        fputs("A\n", rw.Open("/etc/a.test"));
        fputs("N\n", rw.Open("/etc/new.test"));
        fputs("D\n", rw.Open("/etc/dir.test"));
        SLIBErrSet(0);
        EXPECT_FALSE(rw.Commit(ERR_RENAME_FAILED));
        EXPECT_EQ(SLIBErrGet(), 0x2800u);
        EXPECT_NE(rw.RenameError(), 0);
    }
    struct stat after;
    ASSERT_EQ(stat("/etc/a.test", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile("/etc/a.test"), "a\n");
    EXPECT_FALSE(FileExists("/etc/new.test"));
    for (const char *left :
         {"/etc/a.test.tmp", "/etc/a.test.prev.tmp", "/etc/new.test.tmp", "/etc/dir.test.tmp"})
        EXPECT_FALSE(FileExists(left)) << left;

    // Copies kept for a later rename go in together; those missing are skipped.
    {
        slib::RewriteSet rw;
        rw.Sole();  // the test's own scratch files
        fputs("A2\n", rw.Open("/etc/a.test"));
        fputs("N2\n", rw.Open("/etc/new.test"));
        ASSERT_TRUE(rw.Keep());
    }
    EXPECT_TRUE(slib::RewriteSet::CommitKeptSole({{"/etc/missing.test.tmp", "/etc/missing.test"},
                                                  {"/etc/a.test.tmp", "/etc/a.test"},
                                                  {"/etc/new.test.tmp", "/etc/new.test"}}));
    EXPECT_EQ(ReadFile("/etc/a.test"), "A2\n");
    EXPECT_EQ(ReadFile("/etc/new.test"), "N2\n");
    EXPECT_FALSE(FileExists("/etc/a.test.prev.tmp"));
    EXPECT_FALSE(FileExists("/etc/missing.test"));
}

// Copies kept for a later rename that another writer removed, or replaced
// with its own, between the staging and the commit: the change fails before
// anything moves, and every file stays as it was.
TEST(Rewrite, AKeptCopyGoneOrNotItsOwnFailsTheCommitBeforeAnyRename) {
    struct Case {
        const char *what;
        std::function<void()> meddle;
        const char *otherCopy;  // what the other writer left at the name
    } cases[] = {
        {"removed", [] { ASSERT_EQ(unlink("/etc/kb.test.tmp"), 0); }, nullptr},
        {"replaced",
         [] {
             ASSERT_EQ(unlink("/etc/kb.test.tmp"), 0);
             WriteFile("/etc/kb.test.tmp", "other writer's\n");
         },
         "other writer's\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("/etc/ka.test", "a\n");
        WriteFile("/etc/kb.test", "b\n");
        {
            slib::RewriteSet rw;
            rw.Sole();  // the test's own scratch files
            fputs("A2\n", rw.Open("/etc/ka.test"));
            fputs("B2\n", rw.Open("/etc/kb.test"));
            ASSERT_TRUE(rw.Keep());
        }
        c.meddle();
        SLIBErrSet(0);
        int err = 0;
        EXPECT_FALSE(slib::RewriteSet::CommitKeptSole(
            {{"/etc/ka.test.tmp", "/etc/ka.test"}, {"/etc/kb.test.tmp", "/etc/kb.test"}},
            ERR_RENAME_FAILED, &err));
        EXPECT_EQ(SLIBErrGet(), 0x2800u);
        EXPECT_NE(err, 0);
        EXPECT_EQ(ReadFile("/etc/ka.test"), "a\n");
        EXPECT_EQ(ReadFile("/etc/kb.test"), "b\n");
        EXPECT_FALSE(FileExists("/etc/ka.test.prev.tmp"));
        EXPECT_FALSE(FileExists("/etc/kb.test.prev.tmp"));
        if (c.otherCopy)
            EXPECT_EQ(ReadFile("/etc/kb.test.tmp"), c.otherCopy);
        else
            EXPECT_FALSE(FileExists("/etc/kb.test.tmp"));
        unlink("/etc/ka.test.tmp");
        unlink("/etc/kb.test.tmp");
    }
}

// The next writer of a file of the lock table removes the temporaries its
// killed writers left: the fixed copy name, and names carrying the id of a
// process that has gone. A live process's temporary, the copy this process
// keeps for a change of its own, a kept previous version, a folder and
// every other name beside the file stay.
TEST(Rewrite, TheNextWriterRemovesTheTemporariesOfWritersThatHaveGone) {
    // A process id that is no process's: a child that has been reaped.
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string deadId = std::to_string(dead), liveId = std::to_string(getppid());
    struct Case {
        const char *file;
        uint32_t lock;
    } cases[] = {
        {"/usr/qavo/etc/smb.conf", SLIB_LOCK_SMB},
        {"/etc/mail", SLIB_LOCK_PW},
        {"/usr/qavo/etc/private/smbpasswd", SLIB_LOCK_PW},
        {"/etc/ppp/pap-secrets", SLIB_LOCK_HOST},
    };
    qtest::Sh("mkdir -p /usr/qavo/etc/private /etc/ppp");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string f = c.file;
        WriteFile(f, "old\n", 0600);
        const std::vector<std::string> gone = {f + ".tmp", f + ".tmp" + deadId + "-0",
                                               f + ".tmp" + deadId + "-17"};
        const std::vector<std::string> stay = {
            f + ".tmp" + liveId + "-0", f + ".tmp.Ab12Cd", f + ".tmpx", f + ".prev.tmp", f + ".bak",
            f + ".tmp" + deadId};
        for (const std::string &p : gone)
            WriteFile(p, "left\n", 0600);
        for (const std::string &p : stay)
            WriteFile(p, "other\n", 0600);
        ASSERT_EQ(mkdir((f + ".tmp" + deadId + "-9").c_str(), 0700), 0);
        // This process's own copy of another change, kept for later.
        ASSERT_TRUE(slib::KeepCopy(f, f + ".tmp9-9"));
        ASSERT_EQ(ErrSLIBFileLock(c.lock | SLIB_LOCK_EX, 5), 0);
        {
            slib::RewriteSet rw;
            rw.Sole();  // the test's own scratch files
            FILE *out = rw.Open(f, f + ".tmpmine");
            ASSERT_NE(out, nullptr);
            fputs("new\n", out);
            EXPECT_TRUE(rw.Commit());
        }
        EXPECT_EQ(SLIBErrSLIBFileUnlock(c.lock), 0);
        EXPECT_EQ(ReadFile(f), "new\n");
        for (const std::string &p : gone)
            EXPECT_FALSE(FileExists(p)) << p;
        for (const std::string &p : stay)
            EXPECT_EQ(ReadFile(p), "other\n") << p;
        EXPECT_TRUE(FileExists(f + ".tmp" + deadId + "-9"));
        EXPECT_EQ(ReadFile(f + ".tmp9-9"), "old\n");
        EXPECT_TRUE(slib::RewriteSet::Discard(f + ".tmp9-9"));
        qtest::Sh("rm -rf '" + f + "'.tmp* '" + f + "'.prev.tmp '" + f + "'.bak");
    }
}

// The commit takes a file of the lock table only under its lock, one of the
// files a single writer owns as it is, and any other file only from a writer
// that says the file is its own: a writer of a file two writers change that
// nobody listed (one reached through another helper) is refused at once,
// whatever its source spells, and the file stays as it was.
TEST(Rewrite, AFileInNoRowIsTakenOnlyFromAWriterThatSaysItIsItsOwn) {
    struct Case {
        const char *path;
        bool sole;  // the writer says the file is its own
        bool lockHeld;
        bool written;
    } cases[] = {
        {"/etc/unlisted.test", false, false, false}, {"/etc/unlisted.test", true, false, true},
        {"/tmp/update.message", false, false, true},  // a single writer's file, listed
        {"/etc/hosts", false, false, false},          // a file of the table, its lock not held
        {"/etc/hosts", true, false, false},           // ... which no word of the writer replaces
        {"/etc/hosts", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.sole ? " sole" : "") + (c.lockHeld ? " locked" : ""));
        WriteFile(c.path, "old\n");
        if (c.lockHeld) {
            ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_HOST | SLIB_LOCK_EX, 5), 0);
        }
        SLIBErrSet(0);
        {
            slib::RewriteSet rw;
            if (c.sole) rw.Sole();
            FILE *fp = rw.Open(c.path);
            ASSERT_NE(fp, nullptr);
            fputs("new\n", fp);
            EXPECT_EQ(rw.Commit(), c.written);
            if (!c.written) {
                EXPECT_EQ(SLIBErrGet(), ERR_LOCK_FAILED);
            }
        }
        if (c.lockHeld) SLIBErrSLIBFileUnlock(SLIB_LOCK_HOST);
        EXPECT_EQ(ReadFile(c.path), c.written ? "new\n" : "old\n");
        EXPECT_FALSE(FileExists(std::string(c.path) + ".tmp"));
    }
    // The same for a change over several files kept and committed together.
    WriteFile("/etc/unlisted.test", "old\n");
    WriteFile("/etc/unlisted.test.tmp", "new\n");
    EXPECT_FALSE(slib::RewriteSet::CommitKept({{"/etc/unlisted.test.tmp", "/etc/unlisted.test"}}));
    EXPECT_EQ(ReadFile("/etc/unlisted.test"), "old\n");
    EXPECT_TRUE(
        slib::RewriteSet::CommitKeptSole({{"/etc/unlisted.test.tmp", "/etc/unlisted.test"}}));
    EXPECT_EQ(ReadFile("/etc/unlisted.test"), "new\n");
}
