// A change over several files that a kill or a power cut interrupted is
// finished or undone by the next process that takes the locks it was made
// under: its writer (RewriteSet::CommitKept) keeps a journal of the change
// from before its first rename until after its last, and the lock table
// looks for journals whenever it hands out a lock. Internal to the library.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace slib {

// The folder of the journals: one file per change, named by the locks its
// writer held ("%x") and its process id.
extern const char kCommitJournalDir[];

// Where a file's previous version is kept during a change: "<path>.prev.tmp".
std::string KeptPath(const std::string &path);

// Syncs the directory that holds path, so that a rename survives a power cut.
void SyncDir(const std::string &path);

// The files that more than one writer changes, each with the one lock
// (a resource bit of slib_lock.h) that every writer of it holds
// exclusively over its read and its write. A commit of such a file without
// its lock fails before anything moves, and a change's journal is named by
// the locks its writer held, so the next writer of any of its files finds
// it.
struct FileLockRow {
    const char *path;
    uint32_t lock;
};
extern const FileLockRow kFileLocks[];
extern const size_t kFileLockCount;
// The lock of path by the table; 0 for a file that is not in it.
uint32_t FileLockOf(std::string_view path);
// The files that one writer of the library alone changes (no other program
// and no other writer of the library), which need no lock of the table: a
// commit takes a file that is in neither list only from a writer that says
// the file is its caller's own (RewriteSet::Sole: the generic writers, whose
// file their caller names).
extern const char *const kSoleFiles[];
extern const size_t kSoleFileCount;
bool IsSoleFile(std::string_view path);

// One copy of a change over several files and the file it replaces.
struct CommitStep {
    std::string tmp, path;
    dev_t dev;    // the copy's identity, which the file has once the copy
    ino_t ino;    // is in place
    bool hadOld;  // the file existed before: its previous version is kept
};

// The journal of one change, on disk from before its first rename until
// after its last. Its writer holds the file's flock for as long as it runs,
// so a journal whose flock can be had is one whose writer is gone.
class CommitJournal {
  public:
    CommitJournal() = default;
    CommitJournal(const CommitJournal &) = delete;
    CommitJournal &operator=(const CommitJournal &) = delete;
    ~CommitJournal() {
        if (fd_ >= 0) close(fd_);
    }
    // What a journal's steps mean to whoever finds it with its writer gone.
    enum Kind {
        // A change: finished when every copy went in (or waits whole),
        // otherwise undone.
        kChange,
        // A put-back, written before a change of several steps that other
        // means make (the updater's configuration migration): each step's
        // copy is the file's saved version, waiting beside it; a step
        // without a previous version (hadOld false) names a file that did
        // not exist. It is only ever finished: each copy is renamed over
        // whatever stands at its name, each file that did not exist is
        // removed. A step that fails leaves the journal for the next taker.
        kPutBack,
    };
    // Writes and syncs the journal of steps, made under locks (the resource
    // bits held exclusively); false with errno when it cannot be had
    // (nothing has moved then). A put-back's journal has a name of its own
    // ("<locks>.<pid>.back"), so the changes its writer commits meanwhile
    // under the same locks keep theirs.
    bool Begin(const std::vector<CommitStep> &steps, uint32_t locks, Kind kind = kChange);
    // Puts back every file of a put-back journal this process wrote, as
    // whoever found it would; the journal goes once all went back. False
    // (logged) when a file could not be put back: the journal stays.
    bool FinishPutBack();
    // The change is complete (or wholly undone): the journal goes.
    void End();

  private:
    int fd_ = -1;
    std::string path_;
    std::vector<CommitStep> steps_;  // a put-back's, for FinishPutBack
};

// What a repair may do with the lock table: take (without waiting) and give
// back the change's locks that the repairing process does not hold.
struct CommitLocks {
    int (*lock)(uint32_t request, int timeout);
    int (*unlock)(uint32_t mask);
    uint32_t held;  // the resource bits the process holds
};

// Finishes or undoes every interrupted change of the journal folder that
// involves a lock of taken (the resource bits the process has just
// obtained), or no lock at all. A change whose journal another process
// holds (its writer, a repairer, or a taker looking at it) is left alone;
// so is one whose other locks somebody holds (it waits for the next taker).
// Keeps the error code. False when such a change was left: its files are
// not to be written meanwhile.
bool RecoverCommits(uint32_t taken, const CommitLocks &locks);

// Whether the journal folder holds a change made under a lock of names (or
// under none), finished or not: a reader that finds one takes the lock
// exclusively for a moment to put the change right before it reads.
bool PendingCommits(uint32_t names);

}  // namespace slib
