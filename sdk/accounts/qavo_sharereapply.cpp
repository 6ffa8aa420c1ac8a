// Re-application of shares: each share (or one) is written again from its
// record, its folder made when it is missing.
#include <strings.h>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qavo_share.h"
#include "qavo_sharedir.h"
#include "qavo_sharelookup.h"
#include "qavo_sharemgmt.h"
#include "share_path.h"
#include "share_table.h"
#include "sharelookup_util.h"
#include "slib_errcode.h"
#include "slib_tree.h"
#include "slib_lock.h"
#include "slib_util.h"

using namespace shlookup;

namespace {

constexpr int kLockTimeout = 5;

// The record of the share named exactly, in a block of its own (at least
// extra bytes above what the share needs); null when it cannot be read.
// *alloc is set when the failure was an allocation.
PQAVOSHARE ReadRecord(const char *name, int first, int extra, bool *alloc) {
    *alloc = false;
    int size = first;
    for (int tries = 0; tries < 4; ++tries) {
        BlockPtr block(calloc(1, static_cast<size_t>(size)));
        if (!block) {
            *alloc = true;
            SLIBErrSet(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        int needed = 0;
        const int r = QAVOShareGet(1, name, block.get(), size, &needed);
        if (r == 1) return static_cast<PQAVOSHARE>(block.release());
        if (r != -1 || needed <= size || needed > INT_MAX - extra) return nullptr;
        size = needed + extra;
    }
    return nullptr;
}

// Makes a share's folder when it is missing: 0, or -1.
int MakeFolder(const char *name, const char *path) {
    // A stored path is made a 0777 folder only where a share may live: a
    // hand-edited or imported path may name any folder of the system.
    if (!shareint::IsSafeSharePath(path)) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        SLIB_LOG(LOG_ERR, "%s(%d) share [%s] has a bad path [%s]", name, path);
        return -1;
    }
    // Made and re-moded through its descriptor: a name on its way may be a
    // link a share's user put there.
    std::string leaf, resolved;
    slib::Fd parent(slib::OpenParentResolved(path, &leaf, &resolved));
    if (parent.ok() && !shareint::IsSafeSharePath((resolved + "/" + leaf).c_str())) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        SLIB_LOG(LOG_ERR, "%s(%d) share [%s] has a bad path [%s]", name, path);
        return -1;
    }
    bool created = false;
    slib::Fd dir(parent.ok() ? slib::MakeFolderAt(parent.fd, leaf.c_str(), 0777, &created) : -1);
    // A link at the name is left as an existing folder is: nothing of it
    // is changed here.
    if (!dir.ok() && parent.ok() && errno == ELOOP) return 0;
    if (!dir.ok()) {
        SLIBErrSet(ERR_WRITE_FAILED);
        SLIB_LOG(LOG_ERR, "%s(%d) Failed to mkdir [%s], errno=%s", path, strerror(errno));
        return -1;
    }
    return 0;
}

// The share's record as smb.conf holds it now; null with the code set.
std::unique_ptr<QAVOSHARE, FreeBlock> Current(const char *name) {
    int needed = 0;
    if (QAVOShareGet(1, name, nullptr, 0, &needed) != 0 || needed <= 0) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        SLIB_LOG(LOG_ERR, "%s(%d) Failed to get share [%s]", name);
        return nullptr;
    }
    bool alloc = false;
    std::unique_ptr<QAVOSHARE, FreeBlock> share(ReadRecord(name, needed, 128, &alloc));
    if (!share) {
        if (!alloc) SLIBErrSet(ERR_BAD_PARAMETERS);
        SLIB_LOG(LOG_ERR, "%s(%d) Failed to get share [%s]", name);
    }
    return share;
}

// Rewrites one share from its record; its folder is made when missing.
// The folder is made first, outside the lock (a slow disk may take its
// time); the record is then read again under the lock of smb.conf and
// written back from that reading, so that a change another process made
// meanwhile stays.
int Reapply(const char *name) {
    std::unique_ptr<QAVOSHARE, FreeBlock> share = Current(name);
    if (!share) return -1;
    if (MakeFolder(name, share->szPath) < 0) return -1;
    const std::string madePath = share->szPath;
    slib::CheckedLock lock(SLIB_LOCK_SMB, SLIB_LOCK_EX, kLockTimeout);
    if (!lock.Held()) return -1;
    share = Current(name);
    if (!share) return -1;
    if (madePath != share->szPath && MakeFolder(name, share->szPath) < 0) return -1;
    if (QAVOShareSet(1, name, share.get()) < 0) return -1;
    return lock.Release() ? 1 : -1;
}

}  // namespace

extern "C" int QAVOShareReapply(const char *name) {
    try {
        if (name) return Reapply(name);
        shareint::ShareTable table;
        if (!table.Load()) return -1;
        // The list of shares is taken once; each share's record is read
        // afresh when its turn comes.
        for (const std::string &n : table.Names(kAllClasses))
            if (Reapply(n.c_str()) < 0) return -1;
        return 1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}
