/*
 * Maps the code-page settings of the file at SLIB_QAVOINFO_PATH to indexes into a 33-entry table
 * of setting texts, and back. Reads search the table for the key's value; writes check the index,
 * take the file's exclusive lock and store the quoted table text. SetCodePages stores both
 * writable settings in one call.
 */
#include "slib_codepage.h"

#include <cstring>

#include "slib_codepages.h"
#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_util.h"

namespace {

// Passed to each CheckedLock here as its time-out for the exclusive lock.
constexpr int kLockTimeout = 5;

// Setting value of each code-page index ("codepage" keys of /etc/qavoinfo.conf).
const char *const CODEPAGE_NUM_TABLE[33] = {
    "8",    "437",  "737",  "850",   "852",   "861",   "866",   "932",  "936",  "949",  "950",
    "1250", "1251", "1252", "1253",  "1437",  "1737",  "1850",  "1852", "1861", "1866", "1932",
    "1936", "1949", "1950", "11250", "11251", "11252", "11253", "2932", "2936", "2949", "2950"};

// The key of a code-page setting; null for an unknown one.
const char *CodePageKey(int which) {
    // Only SLIB_CODEPAGE_WIN and SLIB_CODEPAGE_APPLE are written here; the media-service key is
    // reached only through SLIBUnicodeGetCodePage.
    switch (which) {
        case SLIB_CODEPAGE_WIN:
            return "codepage";
        case SLIB_CODEPAGE_APPLE:
            return "codepage_apple";
        case SLIB_CODEPAGE_MEDIASERVICE:
            return "codepage_mediaservice";
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" int SLIBUnicodeGetCodePage(int which, int *index) {
    const char *key = CodePageKey(which);
    if (!key || !index) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    char value[32];
    // A result of zero or below returns -1 without setting a code here, so the reader's code
    // stands.
    if (SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, key, value, sizeof value, 0) <= 0) return -1;
    for (int i = 0; i < static_cast<int>(sizeof CODEPAGE_NUM_TABLE / sizeof *CODEPAGE_NUM_TABLE);
         ++i) {
        // An exact text match gives the table position: "850" is the fourth entry, so *index
        // becomes 3.
        if (strcmp(value, CODEPAGE_NUM_TABLE[i]) == 0) {
            *index = i;
            return 1;
        }
    }
    SLIBErrSet(ERR_NOT_FOUND);
    return -1;
}

extern "C" int BlSLIBIsCodePageNumber(const char *value) {
    if (!value) return 0;
    // The comparison is exact, so "0850" or " 850" is not a code-page number.
    for (const char *number : CODEPAGE_NUM_TABLE)
        if (strcmp(value, number) == 0) return 1;
    return 0;
}

extern "C" int SLIBUnicodeSetCodePage(int which, int index) {
    constexpr int kSettings = sizeof CODEPAGE_NUM_TABLE / sizeof *CODEPAGE_NUM_TABLE;
    // The index must lie in 0..32, covering the table's 33 entries.
    if ((which != SLIB_CODEPAGE_WIN && which != SLIB_CODEPAGE_APPLE) || index < 0 ||
        index >= kSettings) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // qavoinfo.conf has one lock, which every writer of it holds over its
    // read and its write (nested when the caller holds it already).
    slib::CheckedLock lock(slib::FileLockOf(SLIB_QAVOINFO_PATH), SLIB_LOCK_EX, kLockTimeout);
    if (!lock.Held()) return -1;
    if (SLIBFileSetKeyValue(SLIB_QAVOINFO_PATH, CodePageKey(which), CODEPAGE_NUM_TABLE[index],
                            SLIB_KEYVALUE_FMT_QUOTED) < 0)
        return -1;
    // A write that succeeded still returns -1 if the lock cannot be released.
    return lock.Release() ? 1 : -1;
}

int slib::SetCodePages(int winIndex, int appleIndex) {
    constexpr int kSettings = sizeof CODEPAGE_NUM_TABLE / sizeof *CODEPAGE_NUM_TABLE;
    if (winIndex < 0 || winIndex >= kSettings || appleIndex < 0 || appleIndex >= kSettings) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    slib::CheckedLock lock(slib::FileLockOf(SLIB_QAVOINFO_PATH), SLIB_LOCK_EX, kLockTimeout);
    if (!lock.Held()) return -1;
    PSLIBSZHASH hash = PshSLIBSzHashAlloc(0);
    if (!hash) return -1;
    // If either insert fails, r is -1, and the Apple entry is not tried when the Windows one
    // fails.
    int r = SLIBSzHashSetValue(&hash, CodePageKey(SLIB_CODEPAGE_WIN),
                               CODEPAGE_NUM_TABLE[winIndex]) < 0 ||
                    SLIBSzHashSetValue(&hash, CodePageKey(SLIB_CODEPAGE_APPLE),
                                       CODEPAGE_NUM_TABLE[appleIndex]) < 0
                ? -1
                : 1;
    if (r == 1 && SLIBFileSetKeys(SLIB_QAVOINFO_PATH, hash, SLIB_KEYVALUE_FMT_QUOTED) < 0) r = -1;
    SLIBSzHashFree(hash);
    // The lock is released on every path past a successful hash allocation, and a failed release
    // overrides r.
    if (!lock.Release()) return -1;
    return r;
}
