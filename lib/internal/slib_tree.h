// The tree walker: copies, removes and re-modes folder trees that other
// accounts may write, by descriptor only. Every entry is opened relative to
// its parent's descriptor without following a link; a link is copied as a
// link, a special file recreated, and nothing is ever opened again by a path
// looked at before. Internal to the library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace slib {

// Opens the folder name in the open folder at (AT_FDCWD: relative to the
// working folder) without following a link: -1 with errno (ELOOP or ENOTDIR
// for a link or a file) otherwise.
int OpenDirAt(int at, const char *name);
// Opens the folder of an absolute path from "/" one name at a time, none of
// them a link: a name swapped for a link anywhere on the way is refused
// (ELOOP), never followed. -1 with errno; EINVAL for a relative path or a
// ".." in it.
int OpenDirPath(const std::string &path);
// Opens the folder holding the last name of an absolute path as OpenDirPath
// does; *leaf gets that name (not empty, ".", ".." or a path).
int OpenParentPath(const std::string &path, std::string *leaf);

// Which side of a copy failed, and its errno.
struct TreeError {
    enum Side { kNone, kSource, kTarget };
    int err = 0;
    Side side = kNone;
    bool failed() const { return err != 0; }
};

// Copies the entries of the open folder src into the open folder dst as
// "cp -a" does: folders, regular files (their bytes counted through
// copied), links as links, hard links within the tree as hard links, FIFOs
// and device nodes recreated, sockets left out (copied is called with 0 at
// the end of each regular file); each with the owner, mode,
// times and extended attributes of what was opened (not of an earlier look).
// An entry swapped for another kind while the copy runs is copied as what
// was found when it was opened. dst should be a folder nobody but root may
// enter while the copy runs: its entries are looked up again by name.
TreeError CopyTreeAt(int src, int dst, const std::function<void(uint64_t)> &copied = {});
// Copies the one entry name of the open folder src into the open folder dst
// as CopyTreeAt copies each of its entries (a folder with everything below
// it); nothing may stand at name in dst.
TreeError CopyEntryAt(int src, const char *name, int dst,
                      const std::function<void(uint64_t)> &copied = {});
// Gives the open dst the owner, mode, times and extended attributes of the
// open src, whose status is st.
bool CopyAttributesFd(int src, int dst, const struct stat &st);

// Removes name in the open folder at with everything below it; a link is
// removed itself, never followed, and a folder of another file system is
// not entered (EXDEV). With expect, only when name is still that object
// (ESTALE otherwise). 0 (also when nothing is there), or -1 with errno.
int RemoveTreeAt(int at, const char *name, const struct stat *expect = nullptr);

// Gives name in the open folder at (and with tree, everything below it)
// the owner uid:gid and the mode, by descriptor: a folder or a regular file
// is opened without following a link or waiting on a FIFO and changed
// through that descriptor; a link gets the owner only, as a link; other
// entries below are changed by name in their folder's descriptor, never
// through a link. (uid_t)-1, (gid_t)-1 or (mode_t)-1 keep what is there. A
// link at name itself is refused (ELOOP). 0, or -1 with errno.
int ChangeAt(int at, const char *name, uid_t uid, gid_t gid, mode_t mode, bool tree = false);

// Renames whatever stands at name in the open folder at to a name of its
// own beside it ("<name>.aside.<pid>.<n>"), never replacing anything, and
// logs it. 0 (also when nothing is there), or -1 with errno.
int SetAsideAt(int at, const char *name, std::string *aside = nullptr);

// A folder made fresh for root's work: mkdirat(0700) at name in the open
// folder at, then opened without following a link and checked to be root's
// with no access for anybody else. A folder of root's with that mode left
// there by an earlier run is removed first; anything else that stands at
// the name is set aside, never used. The folder's descriptor, or -1 with
// errno.
int MakeFreshDirAt(int at, const char *name);

// True when st describes a folder of root's that nobody else may enter.
bool IsRootPrivateDir(const struct stat &st);

// The folder that holds the last component of the absolute path, its links
// resolved as realpath(3) finds them now, then opened by the resolved path
// as OpenDirPath opens it: a link that stands on the way at the call
// is taken, one put there later is refused, never followed. *leaf gets the
// last component, *resolved the folder's resolved path (for the caller to
// check where it lies). -1 with errno.
int OpenParentResolved(const std::string &path, std::string *leaf, std::string *resolved);

// The folder leaf of the folder parent, made with mode (mkdirat) unless a
// folder stands there, opened O_NOFOLLOW | O_DIRECTORY; *created tells
// whether this call made it, and a folder it made has exactly mode (fchmod,
// whatever the umask). Close-on-exec; -1 with errno (ELOOP or ENOTDIR when a
// link or something other than a folder stands at the name: nothing is
// changed then).
int MakeFolderAt(int parent, const char *leaf, mode_t mode, bool *created);

// "mkdir -p -m mode" that follows no link on the way: every missing
// component of the absolute path made from "/", the folders on the way as
// mkdir -p makes them (0777 less the umask), the last one as MakeFolderAt
// makes it (exactly mode; an existing one keeps its own). The descriptor of
// the last, or -1 with errno.
int MakeFoldersNoFollow(const std::string &path, mode_t mode);

// Moves the folder at the absolute path from to the absolute path to as
// rename(2) does (an empty folder at to is replaced, one holding data is
// not), through descriptors of both parents (OpenParentResolved): what
// moves is the folder that stood at from when it was opened, never a link
// or another file put there since; when something else went, it is put
// back and the move refused (ESTALE). 0, or -1 with errno (ENOTDIR or ELOOP
// when no folder stands at from).
int RenameFolderNoFollow(const std::string &from, const std::string &to);

}  // namespace slib
