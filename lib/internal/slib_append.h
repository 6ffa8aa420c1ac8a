// Appending to shared files in place without leaving half a line behind.
// Internal to the library.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace slib {

// The length of the file behind a stream opened for an append, taken before
// anything is written to it: what CutBack() returns the file to. -1 when it
// cannot be had (errno set).
off_t AppendStart(FILE *fp);

// Undoes an append that failed part way (a full disk, say): whatever the
// stream still holds unwritten is dropped, so that closing it writes
// nothing more, and the file is cut back to length and synced. errno is
// kept as the failure left it. False when the file could not be cut back.
bool CutBack(FILE *fp, off_t length);

}  // namespace slib
