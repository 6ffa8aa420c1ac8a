// Helpers the updater's flash writers share: shell words and the backup
// files of the flash directory's entries. Internal to the updater.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "slib_str.h"
#include "updt_patchinfo.h"
#include "updt_redboot.h"

namespace updt {

// One literal shell word, as a person would type it: the text itself when
// the shell takes every character of it literally, else the text in single
// quotes (a quote inside as '\''). The command runs and is logged in this form.
inline std::string Word(const std::string &text) {
    static constexpr char kPlain[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) return text;
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Moves the package's system archive ("hda1.tgz" of the update folder) to
// the volume as "QavoUpgrade.tar.gz", whole or not at all: never a cut
// archive under that name. A failure is logged (system log, update log) and
// told in the message file; the archive stays where it was. True when moved
// or when the package has none.
bool MoveArchive();
// After a failed move: the sentence that tells where the whole archive is;
// empty otherwise.
const std::string &ArchiveNote();

// The name of a flash directory entry (its field need not end in a NUL).
inline std::string EntryName(const FISDIRENTRY &e) {
    return std::string(e.szName, strnlen(e.szName, sizeof e.szName));
}

// The folder that keeps the partitions as they were before the update.
inline std::string BackupDir() {
    return std::string(szUpdateDir) + "/" + UPDT_BACKUP_DIR;
}

// The backup file of the partition name.
inline std::string BackupFile(const std::string &name) {
    return BackupDir() + "/" + UPDT_BACKUP_PREFIX + name;
}

// Size of a source the writers read (an image by its path, a copy of the
// backup through the backup folder's descriptor): -1 when it is no regular
// file.
int64_t SourceSize(const std::string &path);
// Writes the first len bytes of the source at the start of the device in
// pieces of chunk bytes (the source read as SourceSize finds it); false when
// a read or a write fails.
bool CopyToDevice(const std::string &src, const char *device, uint64_t len, uint32_t chunk);

// True when the first len bytes of the file and of the device are the same;
// nothing is logged and no progress is counted (len 0: true).
bool SameBytes(const std::string &file, const char *device, uint64_t len);
// The same comparison told three ways: 1 the same, 0 they differ (or the
// file cannot be read), -1 the device cannot be read (each read tried three
// times): what it holds is not known.
int Holds(const std::string &file, const char *device, uint64_t len);

// Fills row from its image in the package or, without one, from the
// partition e as it stands: data length, update and image flags, start, size
// and balance in blocks of blockSize. label names the row in the log
// ("partition", "part"), func the caller. The row's blocks, or -1 when its
// image cannot be used.
int64_t FillPatchRow(const char *func, const char *label, PATCHINFO &row, const FISDIRENTRY &e,
                     uint32_t blockSize);

// After "the binary size exceeds flash size limit": by how many bytes the
// images exceed the flash together, then each image larger than its
// partition, by how much, and by how many bytes it alone would have to
// shrink for the rows to fit (total and room in erase blocks).
void LogTooLarge(const char *func, const PATCHINFO *rows, int n, uint32_t blockSize, int64_t total,
                 int64_t room);

}  // namespace updt
