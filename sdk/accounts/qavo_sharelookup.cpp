// Share lookups over the share sections of smb.conf.
#include "qavo_sharelookup.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "qavo_sharedir.h"
#include "qavo_user.h"
#include "qavo_volume.h"
#include "qavo_windomain.h"
#include "share_path.h"
#include "sharelookup_util.h"
#include "share_table.h"
#include "slib_errcode.h"
#include "slib_lock.h"
#include "slib_fsbase.h"
#include "slib_section.h"
#include "slib_sectionindex.h"
#include "slib_szhash.h"
#include "slib_szlist.h"
#include "slib_unicode.h"
#include "slib_util.h"

using namespace shlookup;

namespace {

// Tries of the size query and the fill when the share grows in between.
constexpr int kReadTries = 3;

// Timeout passed to every smb.conf lock taken in this file, shared by the enumeration and the key
// rewrite.
constexpr int kLockTimeout = 5;
// Room of the writeable-share string at first.
constexpr size_t kWriteableStart = 493;

// Lets a unique_ptr own an SLIB hash, so every early return frees it; around calls that take a
// PSLIBSZHASH* the pointer is released and reset, so the hash stays owned even if the callee swaps
// the block.
struct SzHashFree {
    void operator()(PSLIBSZHASH h) const { SLIBSzHashFree(h); }
};
using SzHashPtr = std::unique_ptr<SLIBSZHASH, SzHashFree>;

// The share named exactly, in a new block; NULL on failure.
PQAVOSHARE ReadShare(const char *wanted, const char *name) {
    // Size query, then fill: if the share grows between the two calls, the fill reports -1 with a
    // larger count and the pair is retried, at most three times.
    for (int i = 0; i < kReadTries; ++i) {
        int needed = 0;
        // A null buffer with size 0 asks only for the byte count; a failure or a count of 0 ends
        // the tries.
        if (QAVOShareGet(1, name, nullptr, 0, &needed) != 0 || needed <= 0) break;
        void *block = calloc(1, static_cast<size_t>(needed));
        if (!block) {
            SLIBErrSet(ERR_OUT_OF_MEMORY);
            SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] Failed to allocate memory, errno=%s",
                          strerror(errno));
            return nullptr;
        }
        int filled = 0;
        const int r = QAVOShareGet(1, name, block, needed, &filled);
        // Only 1 means the block holds the share; the caller owns it and frees it with
        // QAVOShareFree.
        if (r == 1) return static_cast<PQAVOSHARE>(block);
        free(block);
        // Another try only when the share grew, for example needed 600 but filled 640; any other
        // failure ends the loop.
        if (r != -1 || filled <= needed) break;  // a real failure, not a grown share
    }
    // Also reached after three tries that all saw the share grow.
    SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] Failed to QAVOShareGet : Original name = %s, Case Name = %s",
                  wanted, name);
    return nullptr;
}

// QAVOShareEnumByVolume's walk, under the smb.conf lock.
int EnumByVolume(int volume, char **buf, int size, int *needed, bool counting) {
    try {
        std::vector<std::string> found;
        shareint::ShareTable table;
        // A table with no sections counts as a failure, not as an empty list.
        if (!table.Load() || table.Sections() == 0) {
            SLIB_LOG(LOG_ERR, "%s (%d) Failed to enum section");
            return -1;
        }
        const std::vector<std::string> shares = table.Names(QAVOSHARE_CLASS_ORDINARY);
        for (const std::string &name : shares) {
            const char *n = name.c_str();
            bool alloc = false;
            shareint::RecordPtr share = table.Record(n, 128, &alloc);
            // The alloc flag separates a memory failure, which ends the walk, from an unreadable
            // share, which is skipped.
            if (!share) {
                if (alloc) {
                    SLIB_LOG(LOG_ERR, "%s (%d) Failed to malloc(%d) for share data.", 512);
                    return -1;
                }
                SLIB_LOG(LOG_ERR, "%s (%d) Failed to get share [%s]", n);
                continue;
            }
            // Membership is decided by the volume ID of the share's path, not by its name.
            if (QAVOVolIDGetByPath(share->szPath) == volume) found.push_back(name);
        }
        // A pointer, the name and its NUL per share, and the closing NULL.
        size_t total = sizeof(char *);
        // For example, "a" and "bc" on a 64-bit build need 8 + (8+2) + (8+3) = 29 bytes.
        for (const std::string &n : found)
            total += sizeof(char *) + n.size() + 1;
        // needed is an int, so a total above INT_MAX cannot be reported.
        if (total > static_cast<size_t>(INT_MAX)) return slib::Fail(ERR_BUF_TOO_SMALL);
        if (needed) *needed = static_cast<int>(total);
        if (!counting) {
            if (total > static_cast<size_t>(size)) {
                // A partial list would read as every share of the volume.
                SLIBErrSet(ERR_BUF_TOO_SMALL);
                SLIB_LOG(LOG_ERR, "%s (%d) Buffer not enough.");
                return -1;
            }
            // Names are packed down from the end of buf while pointers fill it from the start;
            // because total <= size, the two regions never overlap.
            char *end = reinterpret_cast<char *>(buf) + size;
            for (size_t i = 0; i < found.size(); ++i) {
                end -= found[i].size() + 1;
                memcpy(end, found[i].c_str(), found[i].size() + 1);
                buf[i] = end;
            }
            buf[found.size()] = nullptr;
        }
        // Counting mode also returns the number of matching shares.
        return static_cast<int>(found.size());
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        SLIB_LOG(LOG_ERR, "%s (%d) Failed to malloc %d", 0);
        return -1;
    }
}

}  // namespace

extern "C" PQAVOSHARE QAVOShareGetCaseLess(const char *name) {
    if (!name || name[0] == '\0') {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int needed = 0;
    // The first call only sizes the block that holds the pointer list and the names.
    if (QAVOShareEnum(nullptr, 0, &needed) != 0 || needed <= 0) {
        SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] Failed to QAVOShareEnum");
        return nullptr;
    }
    std::unique_ptr<void, FreeBlock> block(calloc(1, static_cast<size_t>(needed)));
    if (!block) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] Failed to allocate memory, errno=%s", strerror(errno));
        return nullptr;
    }
    char **names = static_cast<char **>(block.get());
    const int count = QAVOShareEnum(names, needed, &needed);
    if (count <= 0) {
        SLIB_LOG_CODE(LOG_ERR, "%s(%d)[%X] No shares or failed to enum shares : %d", count);
        // No share at all: this one is not found either.
        if (count == 0) SLIBErrSet(ERR_NO_SUCH_SHARE);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        // The first name that matches ignoring case wins, even if others differ only in case.
        if (SLIBUnicodeUTF8StrCaseCmp(names[i], name) == 0) return ReadShare(name, names[i]);
    }
    SLIBErrSet(ERR_NO_SUCH_SHARE);
    return nullptr;
}

// Frees blocks returned by ReadShare, and so by QAVOShareGetCaseLess.
extern "C" void QAVOShareFree(PQAVOSHARE share) {
    free(share);
}

extern "C" int QAVOShareEnumByVolume(int volume, char **buf, int size, int *needed) {
    if (!BlQAVOVolIDIsValid(volume)) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        SLIB_LOG(LOG_ERR, "%s (%d) Bad parameter. ");
        return -1;
    }
    // Counting mode needs buf null, size 0 and needed set; any other call needs both a buffer and
    // a positive size.
    const bool counting = !buf && size == 0 && needed;
    if (!counting && (!buf || size <= 0)) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        SLIB_LOG(LOG_ERR, "%s (%d) Bad parameter. ");
        return -1;
    }
    // A shared hold keeps writers from changing smb.conf during the walk.
    if (ErrSLIBFileLock(SLIB_LOCK_SMB | SLIB_LOCK_SH, kLockTimeout) != 0) {
        SLIB_LOG(LOG_ERR, "%s (%d) Failed to lock LOCK_SMB");
        return -1;
    }
    const int result = EnumByVolume(volume, buf, size, needed, counting);
    // The walk's error code is saved before the unlock and set again after it, so a successful
    // unlock cannot overwrite it.
    const SLIBERRCODE code = SLIBErrGet();
    SLIBErrSLIBFileUnlock(SLIB_LOCK_SMB);
    SLIBErrSet(code);
    return result;
}

// Returns the number of shares the user may write and, in *out, ":name" for each of them joined
// together; the caller frees *out.
extern "C" int QAVOShareWriteableGet(const char *user, char **out) {
    if (!user || !out) return slib::Fail(ERR_BAD_PARAMETERS);
    *out = nullptr;
    try {
        shareint::ShareTable table;
        if (!table.Load()) return -1;
        const std::vector<std::string> names = table.Names(kAllClasses);
        // Domain users are matched through their group IDs, which are fetched once for all shares.
        const bool domain = IsDomainUG(user) == QAVO_ACCOUNT_DOMAIN;
        SzHashPtr gids;
        if (domain) {
            gids.reset(PshSLIBSzHashAlloc(1024));
            if (!gids) return slib::Fail(ERR_OUT_OF_MEMORY);
            PSLIBSZHASH g = gids.release();
            const int r = QAVOGetDUserGidList(user, &g);
            gids.reset(g);
            if (r < 0) {
                SLIBErrSet(ERR_DOMAIN_GID_LIST);
                SLIBLog(LOG_ERR, "%s(%s)(%d) get domain user gid list fail", __FILE__, __func__,
                        __LINE__);
                return -1;
            }
        }
        std::string text;
        int count = 0;
        for (const std::string &name : names) {
            bool alloc = false;
            shareint::RecordPtr share = table.Record(name.c_str(), 128, &alloc);
            if (!share) {
                if (alloc) return -1;
                continue;
            }
            // A share with no path is skipped before its write list is checked.
            if (share->szPath[0] == '\0') continue;
            const bool writer = domain
                                    ? SHAREIIsDomainUserInList(user, gids.get(), share->szRW) == 1
                                    : SHAREIIsLocalUserInList(user, share->szRW) == 1;
            // A share counts only when its path is an existing directory (QAVOShareIsDir returns
            // 1).
            if (!writer || QAVOShareIsDir(share->szPath) != 1) continue;
            text += ':';
            text += name;
            ++count;
        }
        // The block is never smaller than 493 bytes; with no writable shares it holds an empty
        // string and the call returns 0.
        const size_t bytes = text.size() + 1 > kWriteableStart ? text.size() + 1 : kWriteableStart;
        char *result = static_cast<char *>(calloc(1, bytes));
        if (!result) return slib::Fail(ERR_OUT_OF_MEMORY);
        memcpy(result, text.c_str(), text.size() + 1);
        *out = result;
        return count;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// Sets one key in one existing section of a smb.conf-style file, writing the file back through a
// temporary name.
extern "C" int ModifySmbLikeConf(const char *file, const char *section, const char *key,
                                 const char *value, const char *format) {
    // Null arguments fail without setting an error code.
    if (!file || !section || !key || !value) {
        SLIBLog(LOG_ERR, "return -1");
        return -1;
    }
    // Written as "key=value" on one line: a line break would add lines (or
    // whole sections) of its own, an "=" in the key another key.
    if (!slib::OneLine(key) || !slib::OneLine(value) || !slib::OneLine(section) || key[0] == '\0' ||
        strchr(key, '=') != nullptr) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        SLIB_LOG(LOG_ERR, "%s(%d) bad key or value for section=%s", section);
        return -1;
    }
    // The read and the rewrite under one hold of the share configuration's
    // lock, so that no change another writer makes between them is lost,
    // and through a temporary name no other writer uses.
    slib::CheckedLock lock(SLIB_LOCK_SMB, SLIB_LOCK_EX, kLockTimeout);
    if (!lock.Held()) {
        SLIB_LOG(LOG_ERR, "%s(%d) lock failed for section=%s", section);
        return -1;
    }
    char tmp[4096];
    // The temporary name is built from the target's name plus ".tmp", so it stays in the same
    // folder as the file.
    if (SLIBFileGetTempName((std::string(file) + ".tmp").c_str(), tmp, sizeof tmp) != 0) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    SzHashPtr hash(PshSLIBSzHashAlloc(1024));
    if (!hash) {
        SLIB_LOG(LOG_ERR, "%s(%d):  PshSLIBSzHashAlloc failed");
        return -1;
    }
    PSLIBSZHASH h = hash.release();
    const int pairs = SLIBFileGetSection(file, section, &h);
    hash.reset(h);
    // A missing section, or one with no pairs, fails: this call never creates a section.
    if (pairs <= 0) {
        SLIB_LOG(LOG_ERR, "%s(%d) SLIBFileGetSection error,section=%s", section);
        return -1;
    }
    h = hash.release();
    // Replaces the key's value if the key is there, otherwise adds it.
    const int set = SLIBSzHashSetValue(&h, key, value);
    hash.reset(h);
    if (set < 0) {
        SLIB_LOG(LOG_ERR, "%s(%d) SLIBSzHashSetValue error!");
        return -1;
    }
    // The default format writes each pair as a tab, the key, "=" and the value; only a return of 1
    // counts as success.
    if (slib::ModifySection(file, tmp, section, nullptr, h, SLIB_SECTION_REPLACE,
                            format ? format : "\t%s=%s\n") != 1) {
        SLIB_LOG(LOG_ERR, "%s(%d) ErrSLIBIFileModifySection error");
        return -1;
    }
    // A lock that cannot be released fails the call even after the section was rewritten.
    return lock.Release() ? 0 : -1;
}
