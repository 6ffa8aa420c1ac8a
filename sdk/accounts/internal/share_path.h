// Checks on share folder paths shared by the share folder and share
// management code. Internal to the library.
#pragma once

#include <sys/types.h>

#include <string>

namespace shareint {

// True when path is an absolute folder path strictly below a volume root
// (/volume1 to /volume4, /volumeUSB<n>, /volumeSATA) with no empty, "." or
// ".." component and no control character, and whose existing part does not
// resolve (through links) outside that root. *root gets the volume root.
bool IsSafeSharePath(const char *path, std::string *root = nullptr);
// True when path is a mount point (its device differs from its parent's, or
// the mount table lists it).
bool IsMountPoint(const char *path);
// True when one path is the other or lies below it, both read as text
// (repeated and trailing slashes, "." and ".." resolved lexically).
bool PathsOverlap(const std::string &a, const std::string &b);
// True when a share other than except (its exact name; NULL: none) uses
// folder, a folder above it or one below it (PathsOverlap), and also when
// the shares cannot be read. Takes the smb.conf lock shared.
bool FolderOfAShare(const std::string &folder, const char *except = nullptr);
// QAVOShareTmp2New for a copy staged under a name of its own: moves
// /volume<N>/@tmp/<staged> to /volume<N>/[<sub>/]<name> and gives the folder
// moved (by its descriptor) mode. Codes as there.
int StagedToNew(int volume, const char *staged, const char *sub, const char *name,
                mode_t mode = 0777);

}  // namespace shareint
