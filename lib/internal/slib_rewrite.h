// Rewriting configuration files safely: the new content goes to "<path>.tmp",
// which is flushed, synced and renamed over the file; nothing touches the
// file itself until everything is written. Internal to the library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slib_errcode.h"

namespace slib {

// Where a writer called from (its function, file and line), for the log of
// a refused commit: taken at the call by default arguments, as the
// compilers' built-ins give it (both the test build's and the fuzz build's).
class CallSite {
  public:
    static constexpr CallSite current(const char *function = __builtin_FUNCTION(),
                                      const char *file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE()) {
        return CallSite(function, file, line);
    }
    constexpr const char *function_name() const { return function_; }
    constexpr const char *file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }

  private:
    constexpr CallSite(const char *function, const char *file, unsigned line)
        : function_(function), file_(file), line_(line) {}
    const char *function_;
    const char *file_;
    unsigned line_;
};

// One change over one or more files. Open() gives the stream of a file's
// temporary copy; Commit() renames every copy over its file at the end.
// Whatever is not committed (failure, early return) is removed again, so the
// original files stay intact.
//
// The temporary file never follows a symlink planted at its name (a stale
// one is removed and the file is created exclusively, O_NOFOLLOW), and it
// gets the original file's mode and owner before it replaces it.
class RewriteSet {
  public:
    RewriteSet() = default;
    RewriteSet(const RewriteSet &) = delete;
    RewriteSet &operator=(const RewriteSet &) = delete;
    ~RewriteSet() { Abort(); }

    // The stream of path's temporary copy; null with 0x0900 set when it
    // cannot be created.
    FILE *Open(const std::string &path);
    // The same for a file whose status the caller has at hand (the fstat of
    // its open input): the copy takes its mode and owner from it.
    FILE *Open(const std::string &path, const struct stat &orig);
    // The same with the copy at a temporary path of the caller's choosing
    // (a fixed or unique name instead of "<path>.tmp").
    FILE *Open(const std::string &path, const std::string &tmp);
    // The same for a file in a folder users write (a share), where any name
    // may be a user's file: the copy is created exclusively at a fresh name
    // beside the file ("<path>.tmp.XXXXXX"), and nothing that holds a name is
    // ever removed or reused. A new file gets newMode, less the umask.
    FILE *OpenUnique(const std::string &path, mode_t newMode);
    // Flushes, syncs and closes every copy, then renames each over its file.
    // Any failure removes the copies not yet renamed and sets failCode
    // (0x0B00 unless the caller's file format names another). A file of the
    // file-lock table (or a copy of one, "<file>.tmp...") is refused (0x0400)
    // unless this process holds its lock exclusively; the system log names
    // the file and the caller (where).
    // A file that is in no row of the table is refused too (0x0400), unless
    // its writer said, with Sole(), that no other program writes it.
    bool Commit(SLIBERRCODE failCode = ERR_WRITE_FAILED, CallSite where = CallSite::current());
    // Says that the files of this change are their writer's alone: no other
    // program changes them, so they need no lock of the table. (A file of
    // the table still needs its lock.)
    void Sole() { sole_ = true; }
    // Flushes, syncs and closes every copy and leaves it at its temporary
    // name, unrenamed: for a change over several files whose caller renames
    // them all at its own end (and removes the copies when it fails). Any
    // failure removes the copies and sets failCode.
    bool Keep(SLIBERRCODE failCode = ERR_WRITE_FAILED);
    // Closes and removes every copy.
    void Abort();
    // Moves copies that Keep() (or another writer) left finished over their
    // files as one change, in the order given: pairs of (copy, file); a pair
    // whose copy does not exist is skipped, unless this process kept that
    // copy: a kept copy that is gone, or is no longer the file this process
    // wrote there (another writer replaced it), fails the change before
    // anything moves, and another writer's copy is left to it. Each file's
    // previous version is kept beside it (PreviousPath, a hard link) until
    // every copy is in place; when one rename fails, the files already
    // replaced get their previous versions back, byte for byte, and the
    // copies left are removed. A change of two files or more is written to
    // the commit journal (slib_commit.h) before its first rename, so that a kill or a
    // power cut between two renames is finished or undone whole by the next
    // process that takes the locks held now. False with failCode set (and
    // RenameError-like errno in *err); also when the journal cannot be
    // written, before anything moved.
    static bool CommitKept(const std::vector<std::pair<std::string, std::string>> &copies,
                           SLIBERRCODE failCode = ERR_WRITE_FAILED, int *err = nullptr,
                           CallSite where = CallSite::current());
    // CommitKept for files that are their writer's alone (see Sole).
    static bool CommitKeptSole(const std::vector<std::pair<std::string, std::string>> &copies,
                               SLIBERRCODE failCode = ERR_WRITE_FAILED, int *err = nullptr,
                               CallSite where = CallSite::current());
    // Removes a copy left at its temporary name for a later CommitKept
    // (Keep), and forgets that this process kept it: a copy removed so is
    // never taken later for one another writer replaced, and a new copy at
    // the name is this process's own again. False (errno set) when a copy
    // is there and cannot be removed; a missing copy is no failure.
    static bool Discard(const std::string &tmp);
    // errno of the rename that made the last Commit() fail (such as EXDEV
    // for a copy on another file system); 0 when nothing failed to rename.
    int RenameError() const { return renameError_; }

  private:
    FILE *Open(const std::string &path, const std::string &tmp, const struct stat *orig,
               mode_t newMode = 0666, bool unique = false);
    struct Entry {
        std::string path, tmp;
        FILE *fp = nullptr;
        std::unique_ptr<char[]> buffer;  // the stream's buffer, freed after it
        dev_t dev = 0;                   // the copy this set created, so that a
        ino_t ino = 0;                   // name taken over by another writer is told apart
    };
    // Whether the copy's name still holds the file this set created.
    static bool Owns(const Entry &e);
    std::vector<Entry> entries_;
    int renameError_ = 0;
    bool sole_ = false;
    // CommitKept, with the files' own writer's word (sole) for files in no
    // row of the table.
    static bool CommitCopies(const std::vector<std::pair<std::string, std::string>> &copies,
                             SLIBERRCODE failCode, int *err, const CallSite &where, bool sole);
};

// Creates path, which a writer could not open as a missing file, holding
// text: it appears complete or not at all. 1, or -1 with 0x0B00 when the
// text cannot be written, 0x0900 when a name is there after all (in a
// folder others write, a name that is no file of this process's own reads
// as missing and is replaced; one that cannot be is a file that cannot be
// opened, which a caller must tell from a bad call), else 0x0D00 (a path
// where no file can be made).
int CreateMissingFile(const char *path, std::string_view text);

// A finished copy of path at tmp, byte for byte, with the file's mode and
// owner, kept (RewriteSet::Keep) for a change over several files that the
// caller edits further at tmp and commits with CommitKept. A missing file
// leaves no copy (true; *existed false). False with the code set (0x0900
// when the file cannot be opened, 0x0A00 read, 0x0B00 written); no copy is
// left then.
bool KeepCopy(const std::string &path, const std::string &tmp, bool *existed = nullptr);

// A file read whole for a rewrite through its descriptor: one open, one
// fstat (whose status also gives the copy its mode and owner) and reads
// until one comes back short, which ends a regular file. In a folder others
// write (InOpenFolder) only a file of this process's own is read, through
// OpenOwnFileForRead: anything else at the name reads as missing (ENOENT),
// so that a rewrite puts a file of its own in its place.
class Input {
  public:
    enum Result { kRead, kOpenFailed, kReadFailed };
    // Opens and reads path; errno tells why it could not. A directory opens
    // and reads as empty: the caller refuses it by IsDirectory(). Throws
    // std::bad_alloc.
    Result Read(const char *path);
    bool IsDirectory() const { return S_ISDIR(st_.st_mode); }
    const struct stat &Stat() const { return st_; }
    std::string_view Text() const { return text_; }
    // Hands the text over (Text() is empty afterwards).
    std::string Release() { return std::move(text_); }

  private:
    struct stat st_ {};
    std::string text_;
};

// Opens a file of this process's own at a name in a folder other users may
// write to (/tmp): a link planted at the name is never followed, nothing but
// a regular file is opened and no open blocks (a FIFO, a socket or a device
// is refused, never waited on), and an existing file is used only when it
// belongs to this process's user, has one name and its mode grants nobody
// more than mode does. Anything else at the name (a link, a FIFO, another
// user's file, a second name of another file, a file open to more than mode
// lets in) is removed (root may do so in a sticky folder) and a fresh file
// is created exclusively with mode, whatever the umask. accmode is
// O_RDONLY, O_WRONLY or O_RDWR, optionally with O_APPEND; the descriptor is
// close-on-exec and blocking again. -1 with errno when no such file can be
// had (a directory at the name, say); nothing else is touched then.
// (Defined in slib_ownfile.cpp, below the lock table, which uses it.)
int OpenOwnFile(const char *path, int accmode, mode_t mode);

// Whether users other than this process's may make or replace names in the
// folder of path (/tmp, /var/tmp, a share): a folder that is not this user's
// own, that its group or others may write, or that is reached through a link
// another user owns. Such a folder's names are read and written only through
// the own-file openers here.
bool InOpenFolder(const char *path);

// Whether st is a file this process may take for its own state: a regular
// file of its user with one name that nobody else may write to.
bool IsOwnFile(const struct stat &st);

// The most a state file in a folder others write may hold.
constexpr size_t kOwnFileLimit = 1 << 20;

// Puts text into a file of this process's own at a name in a folder others
// may write to (OpenOwnFile, then cut to what text holds), as a shell's
// "echo text > path" does but without following or blocking on what another
// user left there. False with errno (logged) when the file cannot be had or
// written whole.
bool WriteOwnFile(const char *path, std::string_view text, mode_t mode);

// Opens for reading a file of this process's own at a name in a folder other
// users may write to: a link is never followed and no open blocks; only an
// own file (IsOwnFile) of at most limit bytes is opened. -1 with errno when
// there is none: ENOENT when nothing is at the name, EISDIR for a folder,
// EPERM for anything else (a link, a FIFO, a device, another user's file, a
// second name of a file, one others may write) and EFBIG for a larger one;
// each of these but the first is logged. The descriptor is close-on-exec.
int OpenOwnFileForRead(const char *path, size_t limit = kOwnFileLimit);

// A stream reading path: in a folder others write through
// OpenOwnFileForRead, elsewhere as fopen(path, "re") does. Null with errno.
FILE *OpenRead(const char *path);

// A stream that reads and changes path in place ("r+" or "a+"): in a folder
// others write through OpenOwnFile, which puts a fresh empty file of this
// process's own in place of anything else at the name ("a+" also creates a
// missing one, "r+" leaves it missing: ENOENT), elsewhere through
// fopen(path, mode). Null with errno.
FILE *OpenUpdate(const char *path, const char *mode);

// The temporary name of a file: its path with ".tmp" appended.
std::string TempPath(const std::string &path);
// Where CommitKept keeps a file's previous version during a change:
// "<path>.prev.tmp".
std::string PreviousPath(const std::string &path);

// A caller's key=value line format (such as "%s=\"%s\"\n"; null means
// "%s=%s\n") with its two "%s" filled in, key first. Only "%s" and "%%" are
// conversions here, so a format can never read past its arguments; check it
// with BlSLIBIsKeyValueFormat first.
std::string FormatKeyValue(const char *format, std::string_view key, std::string_view value);

}  // namespace slib
