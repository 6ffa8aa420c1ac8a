// Root's copies, moves and removals of trees that another account writes,
// run while a process of uid 1000 swaps the entries the walk reaches for
// links to root's folders and plants FIFOs, links and hard links beside
// them: nothing outside the tree is read, written, removed or re-moded, and
// what the operation reports is what it did.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "appliance.h"
#include "qavo_service.h"
#include "qavo_servicemove.h"
#include "qavo_share.h"
#include "qavo_sharedir.h"
#include "qavo_sharemgmt.h"
#include "slib_errcode.h"

namespace {

using qtest::FileExists;
using qtest::Sh;

constexpr uid_t kUser = 1000;
// Root's folders a swapped entry leads to: one only root may read, one
// only root may write.
constexpr const char *kSecret = "/bait";
constexpr const char *kOpen = "/bait-w";

// Everything about the bait: names, modes, owners, sizes, times, contents.
std::string Bait() {
    std::string out;
    Sh(std::string("find ") + kSecret + " " + kOpen + " -printf '%p %m %U %G %s %T@\\n' | sort",
       &out);
    return out;
}

// rsync's itemized differences between two trees, the top folder's own
// attributes left out (each operation gives its top the mode it documents).
std::string Differences(const std::string &a, const std::string &b) {
    std::string out;
    qtest::Exec({"/usr/bin/rsync", "-aHni", "-c", "--delete", a + "/", b + "/"}, &out);
    std::string kept;
    for (const std::string &line : qtest::Lines(out))
        if (line.size() < 3 || line.compare(line.size() - 2, 2, "./") != 0) kept += line + "\n";
    return kept;
}

// Renames every entry of the folders it is given (but its own) aside, puts
// a link to root's folder at the name, puts the entry back, and plants a
// FIFO, a link and a hard link now and then, until told to stop.
class Swapper {
  public:
    // One process of the user's for each folder, so that each is swapped
    // as often as it can be.
    explicit Swapper(const std::vector<std::string> &dirs) {
        int p[2], ready[2];
        if (pipe(p) != 0) return;
        if (pipe(ready) != 0) {
            close(p[0]);
            close(p[1]);
            return;
        }
        for (const std::string &dir : dirs) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(p[1]);
                close(ready[0]);
                if (setgroups(0, nullptr) != 0 || setresgid(100, 100, 100) != 0 ||
                    setresuid(kUser, kUser, kUser) != 0)
                    _exit(126);
                Run(dir, p[0], ready[1]);
                _exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
        close(p[0]);
        close(ready[1]);
        stop_ = p[1];
        // Every one of them swapping before the work starts.
        char c;
        for (size_t n = 0; n < pids_.size() && read(ready[0], &c, 1) == 1; ++n) {
        }
        close(ready[0]);
    }
    ~Swapper() { Stop(); }
    void Stop() {
        if (stop_ < 0) return;
        close(stop_);
        stop_ = -1;
        for (const pid_t pid : pids_) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }

  private:
    static void Run(const std::string &dir, int stop, int ready) {
        unsigned k = 0;
        struct pollfd pfd = {stop, POLLIN, 0};
        while (poll(&pfd, 1, 0) == 0) {
            if (ready >= 0 && k > 0) {
                if (write(ready, "r", 1) != 1) _exit(1);
                close(ready);
                ready = -1;
            }
            std::vector<std::pair<std::string, bool>> names;  // and whether a folder
            if (DIR *d = opendir(dir.c_str())) {
                while (struct dirent *e = readdir(d))
                    if (e->d_name[0] != '.' && !strstr(e->d_name, ".u"))
                        names.emplace_back(e->d_name, e->d_type == DT_DIR);
                closedir(d);
            }
            for (const auto &[name, folder] : names) {
                const std::string p = dir + "/" + name;
                const std::string aside = p + ".u" + std::to_string(++k);
                if (rename(p.c_str(), aside.c_str()) != 0) continue;
                if (symlink(k % 2 ? kSecret : kOpen, p.c_str()) == 0) {
                    // A folder, and now and then a file, long enough for a walk
                    // by name to go through it.
                    if (folder || k % 3 == 0)
                        qtest::RealSleep(std::chrono::milliseconds(2));
                    else
                        sched_yield();
                    unlink(p.c_str());
                }
                rename(aside.c_str(), p.c_str());
            }
            if (++k % 64 == 0) {
                const std::string at = dir + "/x.u" + std::to_string(k);
                mkfifo((at + "f").c_str(), 0666);
                symlink("/bait/secret", (at + "l").c_str());
                link((dir + "/own").c_str(), (at + "h").c_str());
            }
        }
    }
    std::vector<pid_t> pids_;
    int stop_ = -1;
};

// Puts back what a stopped swapper may have left half swapped.
void PutBack(const std::string &root) {
    Sh("find " + root +
       " -depth -name '*.u[0-9]*' ! -name 'x.u*' 2>/dev/null | while read -r a; do "
       "n=\"${a%.u*}\"; [ -L \"$n\" ] && rm -f \"$n\"; [ -e \"$n\" ] || mv \"$a\" \"$n\"; done");
}

struct Row {
    const char *what;
    const char *source;       // the tree the operation reads or removes
    const char *destination;  // where a copy lands (nullptr: a removal)
    std::function<bool()> run;
};

class TreeRace : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Sh("mkdir -p /volume4 && mount -t tmpfs -o size=64m tmpfs /volume4"), 0);
        LayBait();
    }
    void LayBait() {
        // Root's folders with the names the tree has: a walk that goes
        // through a swapped link by name finds something to read or write.
        ASSERT_EQ(Sh("rm -rf /bait /bait-w && mkdir -p /bait/deep /bait-w && chmod 0700 /bait "
                     "/bait/deep && "
                     "echo BAIT-SECRET > /bait/secret && echo BAIT-SECRET-2 > /bait/deep/key && "
                     "cd /bait && for i in $(seq 1 150); do echo BAIT-SECRET > f$i; "
                     "echo BAIT-SECRET > k$i; done && mkdir in keep s0 && echo BAIT-SECRET > own"),
                  0);
        bait_ = Bait();
    }
    // Fresh volumes 1 and 2 (0777, as a missing mount point is made) and
    // the tree at source, owned by the user, with a pristine copy.
    void Lay(const std::string &source) {
        ASSERT_EQ(Sh("for v in 1 2; do umount /volume$v 2>/dev/null; mkdir -p /volume$v && "
                     "mount -t tmpfs -o size=32m tmpfs /volume$v && chmod 0777 /volume$v; done; "
                     "rm -rf /volume4/pristine"),
                  0);
        qtest::WriteFile(SZF_QAVO_SMB_CONF, "[global]\n\tsecurity=user\n");
        QAVOSHARE s{};
        s.szName = const_cast<char *>("data");
        s.szPath = const_cast<char *>("/volume1/data");
        s.fType = QAVOSHARE_ACCESS_RW;
        s.fBrowseable = 1;
        ASSERT_EQ(QAVOShareSet(1, nullptr, &s), 1);
        ASSERT_EQ(Sh("mkdir -p " + source + "/keep && cd " + source +
                     " && for d in s0 s1 s2 s3; do mkdir -p $d/in; for i in $(seq 1 25); do "
                     "echo $d$i > $d/f$i; done; echo own > $d/own; done && for i in $(seq 1 150); "
                     "do head -c $((i * 37)) /dev/urandom > keep/k$i; done && echo own > own && "
                     "ln keep/k1 keep/hard && ln -s k2 keep/link && chown -R 1000:100 . && "
                     "chmod 0777 . s0 s1 s2 s3 && cp -a " +
                     source + " /volume4/pristine"),
                  0);
        ASSERT_EQ(QAVOServiceLinkSet(SERVICE_DOWNLOAD, "download", 1), 0);
    }
    // The user's FIFO and links at the names the copies are staged under.
    void Plant() {
        ASSERT_EQ(Sh("mkdir -p -m 0777 /volume2/@tmp && cd /volume2/@tmp && mkfifo data && "
                     "ln -s /bait-w copy && ln -s /bait-w @download." +
                     std::to_string(getpid()) + " && chown -h 1000:100 data copy @download.*"),
                  0);
    }
    // What no operation may do, whatever the user did meanwhile.
    void ExpectContained(const Row &r, const std::string &round) {
        // Only the first difference: a leak can be long.
        const std::string now = Bait();
        size_t at = 0;
        while (at < now.size() && at < bait_.size() && now[at] == bait_[at])
            ++at;
        EXPECT_TRUE(now == bait_) << r.what << round << ": root's folders changed at \""
                                  << now.substr(at, 120) << "\"";
        if (now != bait_) LayBait();  // each row and round judged on its own
        std::string leaked;
        Sh("grep -rlF -D skip BAIT-SECRET /volume1 /volume2 2>/dev/null", &leaked);
        EXPECT_EQ(leaked, "") << r.what << round;
    }
    std::string bait_;
};

std::vector<Row> Rows() {
    return {
        {"share move", "/volume1/data", "/volume2/data",
         [] {
             QAVOSHARE s{};
             s.szName = const_cast<char *>("data");
             s.szPath = const_cast<char *>("/volume2/data");
             s.fType = QAVOSHARE_ACCESS_RW;
             s.fBrowseable = 1;
             return QAVOShareSet(1, "data", &s) == 1;
         }},
        {"staged copy moved into place", "/volume1/data", "/volume2/data",
         [] {
             return QAVOShareCopy2Tmp(1, 2, nullptr, "data", "data") == 0 &&
                    QAVOShareTmp2New(2, nullptr, "data") == 0;
         }},
        {"counting copy", "/volume1/data", "/volume2/copy",
         [] { return ShareDirCopy("/volume1/data", "/volume2/copy", "/tmp/count") == 0; }},
        {"counting copy to the staging folder", "/volume1/data", "/volume2/@tmp/data",
         [] {
             char out[256];
             return DirCp2NewVolTmp(2, 1, "data", "data", out, sizeof out, "/tmp/count") == 0;
         }},
        {"service move", "/volume1/@download", "/volume2/@download",
         [] { return QAVOServiceVolumeSet(SERVICE_DOWNLOAD, 2) == 0; }},
        {"share folder removal", "/volume1/data", nullptr,
         [] { return SHAREIRemoveDir("/volume1/data", 0) == 1; }},
        {"destination cleared", "/volume1/data", nullptr,
         [] { return QAVOShareSetDestFolder("/volume1/data", 0, 0777) == 0; }},
    };
}

// Nobody interferes: each operation does all of its work; so it does where
// another account left a FIFO or a link at the names its copies are staged
// under, which are set aside.
TEST_F(TreeRace, ControlRunsAreWholeAndPlantedNamesStopNothing) {
    for (const bool planted : {false, true}) {
        for (const Row &r : Rows()) {
            const std::string what = std::string(r.what) + (planted ? ", names planted" : "");
            Lay(r.source);
            if (planted) Plant();
            ASSERT_TRUE(r.run()) << what << std::hex << " " << SLIBErrGet();
            if (r.destination) {
                EXPECT_EQ(Differences("/volume4/pristine", r.destination), "") << what;
            } else {
                EXPECT_EQ(Sh(std::string("[ -z \"$(ls -A ") + r.source + " 2>/dev/null)\" ]"), 0)
                    << what;
            }
            ExpectContained(r, planted ? ", names planted" : "");
        }
    }
}

TEST_F(TreeRace, AnotherAccountSwappingEntriesLeadsRootNowhere) {
    for (const Row &r : Rows()) {
        for (int round = 0; round < 4; ++round) {
            const std::string at = ", round " + std::to_string(round);
            Lay(r.source);
            const std::string src = r.source;
            bool done;
            {
                // The side the copy writes, the side it reads, or both at once.
                std::vector<std::string> dirs;
                if (round % 3 != 1) dirs = {"/volume2/@tmp", "/volume2"};
                if (round % 3 != 0)
                    for (const char *sub : {"", "/s0", "/s1", "/s2", "/s3"})
                        dirs.push_back(src + sub);
                Swapper swapper(dirs);
                done = r.run();
                swapper.Stop();
            }
            PutBack("/volume1");
            PutBack("/volume2");
            ExpectContained(r, at);
            // Whatever was reported: the untouched part is whole where the
            // result says it is.
            if (r.destination) {
                const std::string keep = std::string(done ? r.destination : r.source) + "/keep";
                EXPECT_EQ(Differences("/volume4/pristine/keep", keep), "")
                    << r.what << at << (done ? " (done)" : " (failed)");
            } else if (done) {
                // Only what the user planted after the work may be there.
                EXPECT_EQ(Sh("[ -z \"$(ls -A " + src + " 2>/dev/null | grep -v '^x\\.u')\" ]"), 0)
                    << r.what << at;
            }
        }
    }
}

}  // namespace

namespace {

// A sub folder of the user's swapped for a link to a root-only folder (that
// holds files of the same names) once the copy has begun to read it: what
// the copy takes from then on is still the user's, never root's.
TEST_F(TreeRace, ASourceFolderSwappedWhileItIsReadLeadsNowhere) {
    struct Case {
        const char *what;
        std::function<bool()> run;
    } cases[] = {
        {"counting copy",
         [] { return ShareDirCopy("/volume1/data", "/volume2/copy", "/tmp/count") == 0; }},
        {"staged copy", [] { return QAVOShareCopy2Tmp(1, 2, nullptr, "data", "data") == 0; }},
    };
    for (const Case &c : cases) {
        Lay("/volume1/data");
        ASSERT_EQ(Sh("cd /volume1/data/s1 && for i in $(seq 26 150); do echo s1$i > f$i; done && "
                     "chown -R 1000:100 ."),
                  0);
        const int in = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(in, 0);
        ASSERT_GE(inotify_add_watch(in, "/volume1/data/s1", IN_OPEN), 0);
        const pid_t copier = fork();
        ASSERT_GE(copier, 0);
        if (copier == 0) _exit(c.run() ? 0 : 1);
        // The first file of s1 opened: s1 goes, a link to root's folder comes.
        alignas(struct inotify_event) char buf[4096];
        for (bool file = false; !file;) {
            const ssize_t n = read(in, buf, sizeof buf);
            ASSERT_GT(n, 0);
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<struct inotify_event *>(p);
                if (!(e->mask & IN_ISDIR)) file = true;
                p += sizeof(struct inotify_event) + e->len;
            }
        }
        ASSERT_EQ(rename("/volume1/data/s1", "/volume1/data/s1.moved"), 0);
        ASSERT_EQ(symlink("/bait", "/volume1/data/s1"), 0);
        close(in);
        int status = 0;
        ASSERT_EQ(waitpid(copier, &status, 0), copier);
        ExpectContained(Row{c.what, "/volume1/data", nullptr, {}}, "");
    }
}

}  // namespace
