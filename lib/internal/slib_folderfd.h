// Folders that other accounts may write, changed through descriptors: a
// folder is opened one component at a time without following a link, and
// what is made or re-moded is the folder opened, never a name looked at
// before. Internal to the library.
#pragma once

#include <sys/types.h>

#include <string>

namespace slib {

// Opens the folder at the absolute path from "/", one component at a time,
// each with openat(O_NOFOLLOW | O_DIRECTORY): a link or anything other than
// a folder on the way refuses the open (ELOOP or ENOTDIR), so the descriptor
// is of the folder the name led to at the open, whatever the name holds
// later. Close-on-exec; -1 with errno (EINVAL for a relative path or one
// with a "." or ".." component).
int OpenFolderNoFollow(const std::string &path);

// Opens the folder that holds the last component of the absolute path, as
// OpenFolderNoFollow does, and gives that component in *leaf; -1 with errno
// (EINVAL also for "/" itself).
int OpenParentNoFollow(const std::string &path, std::string *leaf);

// The folder that holds the last component of the absolute path, its links
// resolved as realpath(3) finds them now, then opened by the resolved path
// as OpenFolderNoFollow opens it: a link that stands on the way at the call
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
