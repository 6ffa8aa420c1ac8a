// Local groups, their descriptions, the smmsp member list, gid allocation
// and domain group membership.
#include "qavo_group.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account_snapshot.h"
#include "group_batch.h"
#include "qavo_user.h"
#include "sdk_listedit.h"
#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_line.h"
#include "slib_lock.h"
#include "slib_rewrite.h"
#include "slib_run.h"
#include "slib_str.h"
#include "slib_unicode.h"
#include "slib_util.h"
#include "slib_validate.h"
#include "windomain_util.h"

namespace {

using slib::Fail;

constexpr int kLockTimeout = 5;
// Both flag bits; callers reject any flags value numerically above it, and QAVOGroupGet treats 0
// as this value.
constexpr uint32_t kAllGroupFlags = QAVO_GROUP_FLAG_LOCAL | QAVO_GROUP_FLAG_DOMAIN;

// Named locks held for one operation (the request's lock bits and mode);
// a failed unlock is reported as 0x0500, on every path.
struct Locks : slib::ScopedLock {
    // The request mixes lock bits with a mode: the bits inside SLIB_LOCK_OPMASK are the mode, the
    // rest name the locks, so SLIB_LOCK_GR | SLIB_LOCK_SH asks for the group lock in shared mode.
    explicit Locks(SLIBLOCKREQ req)
        : ScopedLock(req & ~static_cast<uint32_t>(SLIB_LOCK_OPMASK),
                     req & static_cast<uint32_t>(SLIB_LOCK_OPMASK), kLockTimeout) {}
    // Runs Release on every way out of a scope, including a std::bad_alloc unwinding to Guard, so
    // early returns need not unlock.
    ~Locks() { Release(); }
    // Not copyable: one object owns the held locks.
    Locks(const Locks &) = delete;
    Locks &operator=(const Locks &) = delete;
    // 0, or -1 with 0x0500 when the release failed.
    int Release() { return ScopedLock::Release() ? 0 : Fail(ERR_UNLOCK_FAILED); }
};

// Runs body and turns a std::bad_alloc thrown from it, such as from string or vector growth, into
// a logged out-of-memory failure; other exceptions pass through.
template <typename F>
int Guard(const char *func, F &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        SLIBLog(LOG_ERR, "qavogrp: %s(): malloc() failed", func);
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

// One passwd line reduced to its user name and primary gid, copied out because fgetpwent reuses
// its result on each call.
struct PasswdEntry {
    std::string name;
    gid_t gid;
};

// Every entry of /etc/passwd as the platform's parser reads it; false with
// 0x0900 when the file cannot be opened.
bool ReadPasswd(std::vector<PasswdEntry> &out) {
    // The "e" mode flag opens the file close-on-exec.
    slib::FilePtr fp(fopen(SZF_PASSWD, "re"));
    if (!fp) {
        SLIBErrSet(ERR_OPEN_FAILED);
        return false;
    }
    struct passwd *pw;
    while ((pw = fgetpwent(fp.get())) != nullptr)
        out.push_back({pw->pw_name, pw->pw_gid});
    return true;
}

// Case-insensitive whole-word test: "NoBody" matches, "nobody2" and "nob" do not.
bool IsNobody(std::string_view s) {
    return s.size() == 6 && strncasecmp(s.data(), "nobody", 6) == 0;
}

// Text that cannot add fields or lines to a line file: no control
// character, and none of the extra characters given.
bool PlainText(const char *s, const char *extra = "") {
    // Checks byte by byte; bytes of 0x80 and above pass, so UTF-8 text is accepted.
    // PlainText("a:b", ":") and PlainText("a\tb") are both false.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
        if (*p < 0x20 || *p == 0x7F || strchr(extra, *p)) return false;
    return true;
}

// Always returns at least one piece and keeps empty ones: "a,,b" gives a, "", b; "a," gives a and
// ""; "" gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (;;) {
        size_t pos = s.find(sep);
        out.emplace_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return out;
        s.remove_prefix(pos + 1);
    }
}

// The group line in its plain or extended form.
std::string GroupLine(const std::string &name, int gid, const std::string &members) {
    // E.g. ("staff", 1001, "ann,bob") gives "staff:x:1001:nobody,ann,bob,nobody"; with no members
    // the field is just "nobody,nobody".
    std::string line = name + ":x:" + std::to_string(gid) + ":nobody,";
    if (!members.empty()) line += members + ',';
    return line + "nobody";
}

// Lays out a name list in the enumeration buffer form: pointer array closed
// by NULL, strings packed from the end. *needed is the size the layout
// takes; false (0x0100) when it exceeds size.
bool LayOut(const std::vector<std::string> &names, char **buf, int size, int *needed) {
    // *needed is set on every path, clamped to INT_MAX, so a call with a null buffer learns the
    // size to allocate.
    const size_t need = slib::PackedSize(names);
    *needed = need > INT_MAX ? INT_MAX : static_cast<int>(need);
    // A null buffer is a size query and counts as fitting.
    if (!buf) return true;
    // Too small: nothing is packed and the buffer keeps whatever it held.
    if (need > static_cast<size_t>(size)) return false;
    slib::PackTexts(names, buf, size);
    return true;
}

// The keys' values of a hash in its enumeration order.
bool HashValues(PSLIBSZHASH hash, std::vector<std::string> &out) {
    // The key list is allocated with 1024; SLIBSzHashEnumKey takes it by address and can hand back
    // a different list, so the smart pointer gives it up for the call and takes back whatever
    // pointer returns.
    slib::SzListPtr keys(PslSLIBSzListAlloc(1024));
    if (!keys) return false;
    PSLIBSZLIST l = keys.release();
    int n = SLIBSzHashEnumKey(hash, &l);
    keys.reset(l);
    if (n < 0) return false;
    for (int i = 0; i < keys->nItem; ++i) {
        const char *v = SzSLIBSzHashGetValue(hash, keys->pszItem[i]);
        // A key whose value lookup gives null contributes the key text itself.
        out.emplace_back(v ? v : keys->pszItem[i]);
    }
    return true;
}

using HashPtr = slib::SzHashPtr;

// Sets key -> value in a hash owned by a HashPtr.
int HashSet(HashPtr &h, const char *key, const char *value) {
    // Same hand-off as in HashValues: SLIBSzHashSetValue takes the hash by address and can replace
    // it.
    PSLIBSZHASH p = h.release();
    int r = SLIBSzHashSetValue(&p, key, value);
    h.reset(p);
    return r;
}

// The value of a group in the domain member file, split at ','; empty
// pieces and names holding '$' are left out. -1 with 0x0D00 (no file),
// 0x1800 (no such group), or the reader's code when the file cannot be read
// (a file that fails mid-read does not tell that the group is absent).
int DomainMembers(const char *group, std::vector<std::string> &out) {
    // The access check keeps a missing file apart from a missing group, which the reads below
    // report.
    if (access(SZF_DOMAIN_GROUP_MEMBER, F_OK) != 0) return Fail(ERR_BAD_PARAMETERS);
    // A null buffer of size 0 asks only for the value's size; a negative result keeps the reader's
    // error code, and 0 is taken as the group having no line.
    int need = SLIBFileGetKeyValue(SZF_DOMAIN_GROUP_MEMBER, group, nullptr, 0, 0);
    if (need < 0) return -1;
    if (need == 0) return Fail(ERR_NO_SUCH_GROUP);
    // The second read fills a buffer of exactly that size.
    std::string value(static_cast<size_t>(need), '\0');
    const int got = SLIBFileGetKeyValue(SZF_DOMAIN_GROUP_MEMBER, group, value.data(), need, 0);
    if (got < 0) return -1;
    if (got == 0) return Fail(ERR_NO_SUCH_GROUP);
    // The buffer was zero-filled, so the text ends at the first NUL and the length is cut there.
    value.resize(strlen(value.c_str()));
    // E.g. "ann,,pc1$,bob" yields ann and bob.
    for (std::string &m : Split(value, ','))
        if (!m.empty() && m.find('$') == std::string::npos) out.push_back(std::move(m));
    return 0;
}

// A finished copy of the group file at its temporary name, with the file's
// mode and owner, for a change that goes in together with others.
bool CopyGroupFile() {
    // The whole group file is read first; a directory at that path counts as an open failure.
    slib::Input in;
    if (in.Read(SZF_GROUP) != slib::Input::kRead || in.IsDirectory()) {
        SLIBErrSet(ERR_OPEN_FAILED);
        return false;
    }
    slib::RewriteSet set;
    // The temporary copy is opened through the RewriteSet, paired with SZF_GROUP as the file it
    // stands for.
    FILE *out = set.Open(SZF_GROUP, SZF_GROUP_TMP);
    if (!out) return false;
    if (!slib::WriteAll(out, in.Text())) {
        SLIBErrSet(ERR_WRITE_FAILED);
        return false;
    }
    // Later edits go into this copy, and CommitKept puts it in place together with any other kept
    // copy.
    return set.Keep();
}

// Replaces '@' items of the share lists by whole item: rename (to set) or
// drop (to empty). Keys are upper-cased group names.
int EditShareGroups(const std::function<std::optional<std::string>(const std::string &)> &byUpper) {
    // A share configuration without its file has no lists to edit.
    if (access(SZF_SMBCONF, F_OK) != 0 && errno == ENOENT) return 0;
    // Only a missing file returns 0 early; any other access failure still goes on to EditListFile.
    // QAVOGroupSet commits the temporary share file only when this returns 1 and treats a negative
    // result as failure.
    return sdk::EditListFile(SZF_SMBCONF, SZF_SMBCONF_TMP, sdk::ShareListSpan,
                             [&](std::string_view item) -> std::optional<std::string> {
                                 // A lone "@" or any item not starting with '@' is kept unchanged;
                                 // for the rest the name after '@' is upper-cased, so "@staff" is
                                 // passed to byUpper as "STAFF".
                                 if (item.size() < 2 || item[0] != '@') return std::nullopt;
                                 auto up = sdk::UpperName(item.substr(1));
                                 // A name that cannot be upper-cased is kept as it is.
                                 if (!up) return std::nullopt;
                                 return byUpper(*up);
                             });
}

}  // namespace

// ------------------------------------------------------------ reading

extern "C" int GROUPIGetLocalMembers(const char *name, PSLIBSZLIST *members,
                                     QAVOGROUPENTRY *group) {
    // *members must already point to a list, which receives the names; the return is how many were
    // pushed.
    if (!name || !members || !*members || !group) return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        // Every passwd user is read once up front, and their names decide which listed members
        // count as real users.
        std::vector<PasswdEntry> pw;
        if (!ReadPasswd(pw)) return -1;
        // Exact spelling: a member listed as "Ann" is dropped when passwd holds "ann".
        std::set<std::string> exact;
        for (const PasswdEntry &e : pw)
            exact.insert(e.name);
        // The hash, sized with 8192, removes duplicates: a user both listed and found by gid
        // appears once.
        HashPtr seen(PshSLIBSzHashAlloc(8192));
        if (!seen) return Fail(ERR_OUT_OF_MEMORY);
        // For the "users" group, in any case, every user whose primary gid is the group's gid
        // counts as a member too; the guest account counts only when guest support is on.
        if (strcasecmp(name, "users") == 0) {
            const bool guest = BlQAVOGuestSupport();
            for (const PasswdEntry &e : pw) {
                if (static_cast<int>(e.gid) != group->gid) continue;
                if (strcasecmp(e.name.c_str(), "guest") == 0 && !guest) continue;
                if (HashSet(seen, e.name.c_str(), e.name.c_str()) < 0) return -1;
            }
        }
        // The group's own member list: "nobody" entries and names that are not passwd users are
        // skipped.
        for (char **m = group->members; m && *m; ++m) {
            if (IsNobody(*m) || !exact.count(*m)) continue;
            if (HashSet(seen, *m, *m) < 0) return -1;
        }
        // Names come out in the hash's enumeration order, not file order.
        std::vector<std::string> names;
        if (!HashValues(seen.get(), names)) return Fail(ERR_OUT_OF_MEMORY);
        for (const std::string &n : names)
            if (SLIBSzListPush(members, n.c_str()) < 0) return -1;
        return static_cast<int>(names.size());
    });
}

extern "C" int QAVOGroupGet(uint32_t flags, int type, const char *name, QAVOGROUP *buf, int size,
                            int *needed) {
    // Only type 1 is accepted; a null buf must come with size 0, which makes a size query, and a
    // real buf needs a size of at least 1.
    if (flags > kAllGroupFlags || type != 1 || !name || !needed || (!buf && size != 0) ||
        (buf && size < 1))
        return Fail(ERR_BAD_PARAMETERS);
    // Flags of 0 mean both kinds. *needed gets one pointer's size before any lookup, so even a
    // failing call reports a nonzero size.
    if (flags == 0) flags = kAllGroupFlags;
    *needed = sizeof(char *);
    return Guard(__func__, [&]() -> int {
        // Shared locks on the passwd and group files cover both the lookup and the layout.
        Locks lock(SLIB_LOCK_PW | SLIB_LOCK_GR | SLIB_LOCK_SH);
        if (!lock.Held()) return Fail(ERR_LOCK_FAILED);
        // The caller's buffer is cleared up front, even when it turns out too small.
        if (buf) memset(buf, 0, static_cast<size_t>(size));
        slib::SzListPtr list(PslSLIBSzListAlloc(1024));
        if (!list) return Fail(ERR_OUT_OF_MEMORY);
        PSLIBSZLIST l = list.release();
        std::string stored;
        int n = -1;
        // The local group is tried first; the domain member file only when the name is not local
        // and the domain flag is set, so a missing group with only the local flag leaves n at -1.
        QAVOGROUPENTRY *g = PgrpSLIBGetLocalGrName(name);
        if (g) {
            stored = g->name;
            // The name as given is passed on, so the "users" gid rule applies to any case of that
            // name.
            n = GROUPIGetLocalMembers(name, &l, g);
        } else if (flags & QAVO_GROUP_FLAG_DOMAIN) {
            stored = name;
            n = QAVOPushDGroupMember(name, &l, nullptr);
        }
        list.reset(l);
        if (n < 0) {
            // Unlocked before the code is set, so the caller sees the missing-group code rather
            // than an unlock error.
            lock.Release();
            return Fail(ERR_NO_SUCH_GROUP);
        }
        // Two pointers (name slot and closing NULL) plus the stored name with its NUL, then per
        // member one pointer and its text with NUL. E.g. "staff" with ann and bob on 8-byte
        // pointers: 16 + 6 + 2 × (8 + 4) = 46. "nobody" entries are counted though not laid out,
        // so *needed can exceed what is written.
        size_t need = 2 * sizeof(char *) + stored.size() + 1;
        for (int i = 0; i < list->nItem; ++i)
            need += sizeof(char *) + strlen(list->pszItem[i]) + 1;
        *needed = need > INT_MAX ? INT_MAX : static_cast<int>(need);
        int result = 0;
        // A buffer that is too small is not an error: the call returns 0 with *needed giving the
        // size.
        if (buf && need <= static_cast<size_t>(size)) {
            // Strings are copied downward from the buffer's end while pointers fill it from the
            // start, slot 0 holding the group name.
            char *end = reinterpret_cast<char *>(buf) + size;
            auto put = [&](const char *s) {
                size_t len = strlen(s) + 1;
                end -= len;
                memcpy(end, s, len);
                return end;
            };
            size_t k = 0;
            buf[k++] = put(stored.c_str());
            for (int i = 0; i < list->nItem; ++i)
                if (strcmp(list->pszItem[i], "nobody") != 0) buf[k++] = put(list->pszItem[i]);
            buf[k] = nullptr;
            result = 1;
        }
        // 1 when the buffer was filled, 0 when it was not; an unlock failure overrides both with
        // -1.
        if (lock.Release() < 0) return -1;
        return result;
    });
}

// ------------------------------------------------------------ gids

namespace {

// The gid index line in the text of /etc/group: the first line holding '#'
// whose words between '#' and '$' begin with SZ_GID_INDEX. at is npos when
// there is none; value is its next gid, 0 when that is no gid of the range.
struct GidIndexLine {
    // Offset of the line's first byte within the text.
    size_t at = std::string_view::npos;
    size_t length = 0;  // without the line end
    long value = 0;
};

// Scans line by line from the top and stops at the first line whose first token is SZ_GID_INDEX.
GidIndexLine FindGidIndex(std::string_view text) {
    GidIndexLine found;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view full = text.substr(pos, nl - pos);
        // Everything from the first '\r' on is ignored, so length stops before it and a CRLF
        // ending survives a rewrite of the line.
        const std::string_view l = full.substr(0, full.find('\r'));
        const size_t at = pos;
        pos = nl + 1;
        // Lines without '#', such as ordinary group lines, are passed over without tokenizing.
        if (l.find('#') == std::string_view::npos) continue;
        std::vector<std::string> tok;
        // Tokens come from splitting at '#', then each piece at '$', dropping empty pieces; "#$"
        // SZ_GID_INDEX "$1200$" gives SZ_GID_INDEX and "1200".
        for (const std::string &t : Split(l, '#'))
            for (std::string &u : Split(t, '$'))
                if (!u.empty()) tok.push_back(std::move(u));
        if (tok.empty() || tok[0] != SZ_GID_INDEX) continue;
        found.at = at;
        found.length = l.size();
        char *end = nullptr;
        // The second token must parse completely with strtol and lie in [QAVO_GID_FIRST,
        // QAVO_GID_LAST]; with only one token end stays null and value stays 0.
        const long v = tok.size() > 1 ? strtol(tok[1].c_str(), &end, 10) : 0;
        if (end && *end == '\0' && v >= QAVO_GID_FIRST && v <= QAVO_GID_LAST) found.value = v;
        // Only the first matching line counts, even when later ones exist.
        break;
    }
    return found;
}

}  // namespace

extern "C" int GROUPISetGidIndex(int gid) {
    // Only negative gids are rejected; no range is checked here, though FindGidIndex reads an
    // out-of-range index back as 0.
    if (gid < 0) return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        // The group file's own lock (a caller that holds it counts once more).
        const slib::ScopedLock lock(slib::FileLockOf(SZF_GROUP), SLIB_LOCK_EX, kLockTimeout);
        // -1 with whatever code the lock attempt left.
        if (!lock.Held()) return -1;
        slib::Input in;
        if (in.Read(SZF_GROUP) != slib::Input::kRead || in.IsDirectory())
            return Fail(ERR_OPEN_FAILED);
        const std::string_view text = in.Text();
        const GidIndexLine index = FindGidIndex(text);
        // SZ_GID_INDEX is joined as a string literal; gid 1200 gives "#$" SZ_GID_INDEX "$1200$".
        const std::string line = "#$" SZ_GID_INDEX "$" + std::to_string(gid) + "$";
        // That one line and nothing else: the same text elsewhere (in a
        // group line, say) stays as it is.
        std::string out;
        // No index line yet: the new one goes first, followed by a newline and the old text.
        if (index.at == std::string_view::npos) {
            out = line + "\n" + std::string(text);
        } else {
            // Only the matched span is swapped; the line ending after it and all other text stay
            // byte for byte.
            out = std::string(text.substr(0, index.at)) + line +
                  std::string(text.substr(index.at + index.length));
        }
        slib::RewriteSet rw;
        // The rewrite is handed the stat of the file as it was read.
        FILE *fp = rw.Open(SZF_GROUP, in.Stat());
        if (!fp) return -1;
        if (!slib::WriteAll(fp, out)) return Fail(ERR_WRITE_FAILED);
        // 1 once Commit succeeds.
        return rw.Commit() ? 1 : -1;
    });
}

namespace {

// Free gids handed out one after another as GROUPIGetFreeGid gives them:
// from the index line's gid on, skipping those in use and wrapping within
// the range. Store() writes the index after the last one handed out.
class GidPool {
  public:
    // The index line and every gid in use; false with the code set.
    bool Load() {
        slib::Input in;
        // Read failures and a directory at the path both fail with the open-failed code.
        if (in.Read(SZF_GROUP) != slib::Input::kRead || in.IsDirectory())
            return Fail(ERR_OPEN_FAILED), false;
        const GidIndexLine index = FindGidIndex(in.Text());
        // Starts at the stored index, or at QAVO_GID_FIRST when there is none or it is out of
        // range.
        next_ = index.value ? index.value : QAVO_GID_FIRST;
        QAVOGROUPENTRY *g;
        // SLIBIGrClose brackets the walk over local group entries; every gid found is marked used,
        // whatever its range.
        SLIBIGrClose();
        while ((g = PgrpSLIBGetLocalGrEnt()) != nullptr)
            used_.insert(g->gid);
        SLIBIGrClose();
        return true;
    }
    // The next free gid, or -1 with 0x1F00-like ERR_NO_FREE_GID.
    long Take() {
        // Walks up from next_, wrapping from QAVO_GID_LAST to QAVO_GID_FIRST, until a gid is not
        // in use. E.g. with next_ at LAST−1 and both LAST−1 and LAST used, the walk wraps and
        // returns FIRST, leaving next_ at FIRST+1.
        const long start = next_;
        long gid = start;
        while (used_.count(gid)) {
            gid = gid >= QAVO_GID_LAST ? QAVO_GID_FIRST : gid + 1;
            // Back at the start: every gid of the range is in use.
            if (gid == start) return Fail(ERR_NO_FREE_GID);
        }
        // Marked used at once, so further Take calls on the same pool never repeat it.
        used_.insert(gid);
        // next_ wraps the same way, so it always stays within the range.
        next_ = gid >= QAVO_GID_LAST ? QAVO_GID_FIRST : gid + 1;
        return gid;
    }
    bool Store() const { return GROUPISetGidIndex(static_cast<int>(next_)) == 1; }

  private:
    long next_ = QAVO_GID_FIRST;
    std::set<long> used_;
};

}  // namespace

// Hands out one gid and moves the stored index past it without adding a group, so the next call
// starts after it.
extern "C" int GROUPIGetFreeGid(void) {
    return Guard(__func__, [&]() -> int {
        // The index is read and moved on under the group file's lock.
        const slib::ScopedLock lock(slib::FileLockOf(SZF_GROUP), SLIB_LOCK_EX, kLockTimeout);
        if (!lock.Held()) return -1;
        GidPool pool;
        if (!pool.Load()) return -1;
        const long gid = pool.Take();
        // A gid that was taken but whose index could not be stored is not returned.
        if (gid < 0 || !pool.Store()) return -1;
        return static_cast<int>(gid);
    });
}

// ------------------------------------------------------------ writing

namespace {

// The given names that are local users (with a shadow line), joined with
// ',': each as the passwd file spells it, once; empty names are skipped.
std::string FilterLocalUsers(const char *const *names, const sdk::AccountSnapshot *snap = nullptr) {
    // names is a NULL-terminated list; the result is empty when none of them is a local user.
    std::string joined;
    std::set<std::string> seen;
    for (const char *const *n = names; *n; ++n) {
        if (!**n) continue;
        // With a snapshot the lookup reads it, otherwise the live account files.
        struct passwd *pw = snap ? snap->LocalSpNam(*n) : PpwSLIBGetLocalSpNam(*n);
        // Unknown names are skipped, and seen is keyed by the name as passwd spells it, so a user
        // named twice appears once: {"ann", "", "ann", "zed"} with only ann local gives "ann".
        if (!pw || !seen.insert(pw->pw_name).second) continue;
        if (!joined.empty()) joined += ',';
        joined += pw->pw_name;
    }
    return joined;
}

// Adds new local groups, each {name, member, ..., NULL}, the caller holding
// the account locks: each one checked and given its gid and members as
// QAVOGroupSet adds one, then the gid index stored and the lines appended
// once for all of them. results[i] is 1 for an added group, -1 (logged,
// with the code set) for one that was not.
void AddGroups(const char *const *const *groups, int count, int *results) {
    // Every result starts as failure; only groups whose line is appended become 1.
    std::fill(results, results + count, -1);
    GidPool pool;
    bool loaded = false;
    std::set<std::string> added;  // upper-cased names of the groups taken
    std::string lines;
    std::vector<int> taken;
    // The account files as they are now: nothing below writes them before
    // the lines of all the groups are appended.
    sdk::AccountSnapshot snap;
    // When the snapshot cannot be loaded, the lookups below go to the live files instead.
    const sdk::AccountSnapshot *files = snap.Load() ? &snap : nullptr;
    for (int i = 0; i < count; ++i) {
        const char *const *group = groups[i];
        const char *newName = group[0];
        // A bad name fails only this group; the loop goes on with the next.
        if (!BlSLIBIsGroupName(newName)) {
            SLIBLog(
                LOG_ERR,
                "qavogrp: QAVOGroupSet(): BlSLIBIsGroupName(szNewName) failed\t\t\t   szNewName=%s",
                newName);
            Fail(ERR_BAD_GROUP_NAME);
            continue;
        }
        auto upper = sdk::UpperName(newName);
        // Refused: a name that already is a local group, one that cannot be upper-cased, or one
        // equal apart from case to a group taken earlier in this batch.
        if ((files ? files->LocalGrName(newName) : PgrpSLIBGetLocalGrName(newName)) || !upper ||
            added.count(*upper)) {
            SLIBLog(LOG_ERR,
                    "qavogrp: QAVOGroupSet(): group exists!! or\t\t\t    "
                    "PgrpSLIBGetLocalGrName(szName) failed, szName=%s",
                    newName);
            Fail(ERR_GROUP_EXISTS);
            continue;
        }
        // Members: every given name that is a local user, each once.
        std::string members;
        // With group[1] null the group starts with no members besides the "nobody" pair.
        if (group[1]) members = FilterLocalUsers(group + 1, files);
        // The pool is loaded once, at the first group that passes the checks; a failed load ends
        // the whole batch with every result still -1.
        if (!loaded && !pool.Load()) {
            SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): GROUPIGetFreeGid() failed");
            Fail(ERR_NO_FREE_GID);
            return;
        }
        loaded = true;
        // Gids come from one shared pool, so the groups of a batch get different gids; when none
        // is free only this group fails.
        const long gid = pool.Take();
        if (gid < 0) {
            SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): GROUPIGetFreeGid() failed");
            Fail(ERR_NO_FREE_GID);
            continue;
        }
        added.insert(*upper);
        // Lines are joined with '\n' and appended in a single call after the loop.
        if (!lines.empty()) lines += '\n';
        lines += GroupLine(newName, static_cast<int>(gid), members);
        taken.push_back(i);
    }
    // Nothing passed: neither the index nor the group lines are written.
    if (taken.empty()) return;
    // The index is stored before the lines go in, so a failed append still leaves the index moved
    // on.
    if (!pool.Store()) {
        SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): GROUPIGetFreeGid() failed");
        Fail(ERR_NO_FREE_GID);
        return;
    }
    if (SLIBFileAddLine(SZF_GROUP, nullptr, lines.c_str(), SLIB_LINE_INSERT_AFTER) < 0) {
        SLIBLog(LOG_ERR,
                "qavogrp: QAVOGroupSet(): SLIBFileAddLine() failed \t\t\t\t   szFullStr=%s",
                lines.c_str());
        Fail(ERR_WRITE_FAILED);
        return;
    }
    // Only after the append succeeds are the taken groups marked as added.
    for (int i : taken)
        results[i] = 1;
}

}  // namespace

extern "C" int GROUPIAddLocalGroups(const char *const *const *groups, int count, int *results) {
    // A count of 0 is allowed with null results; every group must at least have a name.
    if (!groups || count < 0 || (count > 0 && !results)) return Fail(ERR_BAD_PARAMETERS);
    for (int i = 0; i < count; ++i)
        if (!groups[i] || !groups[i][0]) return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        // Exclusive locks on the passwd, group and share configuration files hold for the whole
        // batch.
        Locks lock(slib::FileLockOf(SZF_PASSWD) | slib::FileLockOf(SZF_GROUP) |
                   slib::FileLockOf(SZF_SMBCONF) | SLIB_LOCK_EX);
        if (!lock.Held()) {
            SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): ErrSLIBFileLock() failed");
            return Fail(ERR_LOCK_FAILED);
        }
        AddGroups(groups, count, results);
        int n = 0;
        for (int i = 0; i < count; ++i)
            n += results[i] == 1;
        // Returns how many groups were added, even when some failed; only an unlock failure makes
        // it -1.
        return lock.Release() < 0 ? -1 : n;
    });
}

extern "C" int GROUPIFilterLocalUsers(const char **names, char *buf, int size) {
    // A null buf is allowed only with size 0, which makes the call a pure size query.
    if (!names || (!buf && size != 0) || size < 0) return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        if (buf) memset(buf, 0, static_cast<size_t>(size));
        const std::string joined = FilterLocalUsers(names);
        const int len = static_cast<int>(joined.size());
        // Too small: the negated size needed, terminator included. E.g. "ann,bob" with size 7
        // gives -8; with size 8 it is copied and 7 returned.
        if (len >= size) return -(len + 1);
        memcpy(buf, joined.c_str(), joined.size() + 1);
        return len;
    });
}

extern "C" int QAVOGroupSet(uint32_t flags, int op, const char *oldName, const char **group) {
    // Only op 1 is accepted, and group must hold at least the new name.
    if (flags > kAllGroupFlags || op != 1 || !group || !group[0]) return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        Locks lock(slib::FileLockOf(SZF_PASSWD) | slib::FileLockOf(SZF_GROUP) |
                   slib::FileLockOf(SZF_SMBCONF) | SLIB_LOCK_EX);
        if (!lock.Held()) {
            SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): ErrSLIBFileLock() failed");
            return Fail(ERR_LOCK_FAILED);
        }
        const char *newName = group[0];
        // Releases the locks first, then sets code, so the caller sees code rather than an unlock
        // error.
        auto fail = [&](SLIBERRCODE code) {
            lock.Release();
            return Fail(code);
        };
        // No old name: the group is added as a batch of one through AddGroups.
        if (!oldName) {
            int result = -1;
            AddGroups(&group, 1, &result);
            // SLIBErrGet() is evaluated before fail releases the locks, so AddGroups' own code is
            // passed on.
            if (result != 1) return fail(SLIBErrGet());
            return lock.Release() < 0 ? -1 : 1;
        }
        if (!BlSLIBIsGroupName(newName)) {
            SLIBLog(
                LOG_ERR,
                "qavogrp: QAVOGroupSet(): BlSLIBIsGroupName(szNewName) failed\t\t\t   szNewName=%s",
                newName);
            return fail(ERR_BAD_GROUP_NAME);
        }
        bool sameName = false;
        if (oldName) {
            // A caseless UTF-8 comparison; -2 means it could not compare, 0 means the names differ
            // at most in case.
            int c = SLIBUnicodeUTF8StrCaseCmp(oldName, newName);
            if (c == -2) {
                SLIBLog(LOG_ERR,
                        "qavogrp: QAVOGroupSet(): SLIBUnicodeUTF8StrCaseCmp(szName, szNewName) "
                        "failed\t\t\t    szName=%s, szNewName=%s",
                        oldName, newName);
                return fail(ERR_BAD_PARAMETERS);
            }
            sameName = c == 0;
        }
        // Renaming onto another existing group is refused; a change of case alone is allowed.
        if (!sameName && PgrpSLIBGetLocalGrName(newName)) {
            SLIBLog(LOG_ERR,
                    "qavogrp: QAVOGroupSet(): group exists!! or\t\t\t    "
                    "PgrpSLIBGetLocalGrName(szName) failed, szName=%s",
                    newName);
            return fail(ERR_GROUP_EXISTS);
        }
        // Members: every given name that is a local user, each once.
        std::string members;
        // The group's member list is replaced as a whole by those given names that are local
        // users.
        if (group[1]) members = FilterLocalUsers(group + 1);
        QAVOGROUPENTRY *old = PgrpSLIBGetLocalGrName(oldName);
        if (!old) {
            SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): no such group!!");
            return fail(ERR_NO_SUCH_GROUP);
        }
        const int gid = old->gid;
        const uint32_t type = old->type;
        const std::string oldStored = old->name;
        // Linked only when the entry has both a linked name and the LINKED type bit.
        const bool linked = old->linked && (type & QAVO_GROUP_TYPE_LINKED);
        const std::string linkedName = linked ? old->linked : "";
        const unsigned long number = old->number;
        // A group with gid 100 is left as it is, and the call still returns 1.
        if (gid == 100) return lock.Release() < 0 ? -1 : 1;
        std::string line = GroupLine(newName, gid, members);
        // When a linked group keeps its name, the extended fields follow: the type with LOCAL set,
        // then the linked name and number.
        if (sameName && linked)
            line += ':' + std::to_string(type | QAVO_GROUP_TYPE_LOCAL) + ':' + linkedName + ':' +
                    std::to_string(number);
        // The group file changes in a copy of its own, which goes in together
        // with the share lists' copy: a call that fails changes neither.
        auto drop = [&](SLIBERRCODE code) {
            slib::RewriteSet::Discard(SZF_GROUP_TMP);
            slib::RewriteSet::Discard(SZF_SMBCONF_TMP);
            return fail(code);
        };
        // The old line is found by this prefix, "<stored name>:x:<gid>:", with SLIB_LINE_CASELESS.
        const std::string key = oldStored + ":x:" + std::to_string(gid) + ":";
        int newGid = -1;
        // Renaming a linked group splits it: the renamed line stays plain, and the linked name
        // gets a line of its own with a new gid.
        if (!sameName && linked) {
            // Before the copy: the gid index is written to the group file
            // itself, and advances even when the change fails.
            newGid = GROUPIGetFreeGid();
            if (newGid < 0) {
                SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): GROUPIGetFreeGid() failed");
                return fail(ERR_NO_FREE_GID);
            }
        }
        // SLIBFileSetLine must return 1; anything else drops both temporary copies.
        if (!CopyGroupFile() || SLIBFileSetLine(SZF_GROUP_TMP, key.c_str(), line.c_str(),
                                                SLIB_LINE_PREFIX | SLIB_LINE_CASELESS) != 1) {
            SLIBLog(LOG_ERR,
                    "qavogrp: QAVOGroupSet(): SLIBFileSetLine() failed!! \t\t\t\t\t   "
                    "szKeyword=%s, szFullStr=%s",
                    key.c_str(), line.c_str());
            return drop(ERR_WRITE_FAILED);
        }
        if (newGid >= 0) {
            // E.g. linked name L, new gid 1201, number 7: "L:x:1201:nobody,nobody:<type without
            // LOCAL>:L:7".
            const std::string l2 =
                linkedName + ":x:" + std::to_string(newGid) + ":nobody,nobody:" +
                std::to_string(type & ~static_cast<uint32_t>(QAVO_GROUP_TYPE_LOCAL)) + ':' +
                linkedName + ':' + std::to_string(number);
            if (SLIBFileAddLine(SZF_GROUP_TMP, nullptr, l2.c_str(), SLIB_LINE_INSERT_AFTER) < 0) {
                SLIBLog(
                    LOG_ERR,
                    "qavogrp: QAVOGroupSet(): SLIBFileAddLine() failed!! \t\t\t\t\t   szFullStr=%s",
                    l2.c_str());
                return drop(ERR_WRITE_FAILED);
            }
        }
        // Pairs of temporary copy and target that go in together; the group copy is always one.
        std::vector<std::pair<std::string, std::string>> copies = {{SZF_GROUP_TMP, SZF_GROUP}};
        // The share lists change whenever the stored spelling does: a new name, or a change of
        // case only.
        if (!sameName || oldStored != newName) {
            // "@old" items of the share lists, whole items only.
            auto oldUpper = sdk::UpperName(oldName);
            if (!oldUpper) return drop(ERR_UNICODE);
            const std::string to = std::string("@") + newName;
            // Matching is on upper-cased names, so "@staff" and "@STAFF" both become "@" followed
            // by the new name as given.
            int r = EditShareGroups([&](const std::string &up) -> std::optional<std::string> {
                if (up == *oldUpper) return to;
                return std::nullopt;
            });
            if (r < 0) {
                SLIBLog(LOG_ERR,
                        "qavogrp: QAVOGroupSet(): SLIBFileReplaceSubStr() failed!! \t\t\t\t\t   "
                        "szOldGroup=%s, szNewGroup=%s",
                        oldName, newName);
                const SLIBERRCODE code = SLIBErrGet();
                return drop(code);
            }
            // The share copy joins the commit only when EditShareGroups returns 1.
            if (r == 1) copies.emplace_back(SZF_SMBCONF_TMP, SZF_SMBCONF);
        }
        // The kept copies are renamed into place; on failure the current code is passed on.
        if (!slib::RewriteSet::CommitKept(copies)) {
            SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): renaming the new files failed");
            return fail(SLIBErrGet());
        }
        // An unlock failure after the commit returns -1 even though the files have already
        // changed.
        if (lock.Release() < 0) {
            SLIBLog(LOG_ERR, "qavogrp: QAVOGroupSet(): SLIBErrSLIBFileUnlock() failed!!");
            return -1;
        }
        return 1;
    });
}

// ------------------------------------------------------------ deletion

extern "C" int SDKIModifyGroupFile(PSLIBSZHASH *names) {
    // names maps upper-cased group names to values; for each name it finds, this pass overwrites
    // the value with "L" for a removed plain line or "N" for a linked line.
    if (!names || !*names) return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        slib::FilePtr in(fopen(SZF_GROUP, "re"));
        if (!in) {
            SLIBLog(LOG_ERR, "qavogroup: SDKIModifyGroupFile(): fopen(SZF_GROUP, \"r\") failed\n");
            return Fail(ERR_OPEN_FAILED);
        }
        slib::RewriteSet set;
        // The rewritten file goes to SZF_GROUP_TMP; the group file itself is not touched here.
        FILE *out = set.Open(SZF_GROUP, SZF_GROUP_TMP);
        if (!out) {
            SLIBLog(LOG_ERR,
                    "qavogroup: SDKIModifyGroupFile(): fopen(SZF_GROUP_TMP, \"w\") failed\n");
            return Fail(ERR_OPEN_FAILED);
        }
        int count = 0;
        size_t len;
        char *p;
        std::string line;
        // fgetln gives the line without a terminator, its length including the newline when there
        // is one; the last line may have none.
        while ((p = fgetln(in.get(), &len)) != nullptr) {
            line.assign(p, len);
            std::string_view text(line);
            std::string_view eol;
            // The newline is set aside so that a rewritten line ends as the original did.
            if (!text.empty() && text.back() == '\n') {
                text.remove_suffix(1);
                eol = "\n";
            }
            auto copy = [&]() { return slib::WriteAll(out, line); };
            // Empty lines, lines starting with '+' or '#', and lines without ':' are copied
            // unchanged.
            if (text.empty() || text[0] == '+' || text[0] == '#' ||
                text.find(':') == std::string_view::npos) {
                if (!copy()) return Fail(ERR_WRITE_FAILED);
                continue;
            }
            // Up to seven fields, the last holding the rest of the line.
            std::vector<std::string> f;
            // E.g. "a:x:1:m:5:L:7:more" gives a, x, 1, m, 5, L and "7:more".
            std::string_view rest = text;
            while (f.size() < 6) {
                size_t c = rest.find(':');
                if (c == std::string_view::npos) break;
                f.emplace_back(rest.substr(0, c));
                rest.remove_prefix(c + 1);
            }
            f.emplace_back(rest);
            auto up = sdk::UpperName(f[0]);
            // A group not named in the hash, or whose name cannot be upper-cased, is copied
            // unchanged.
            const char *value = up ? SzSLIBSzHashGetValue(*names, up->c_str()) : nullptr;
            if (!value) {
                if (!copy()) return Fail(ERR_WRITE_FAILED);
                continue;
            }
            // Lines this pass cannot read are kept as they are.
            if (f.size() < 4) {
                SLIBLog(LOG_ERR,
                        "qavogroup: SDKIModifyGroupFile(): format error; [szBuf] == [%s]\n",
                        line.c_str());
                if (!copy()) return Fail(ERR_WRITE_FAILED);
                continue;
            }
            char *end = nullptr;
            // The gid is read leniently with strtol; text that is not a number counts as 0.
            const long gid = strtol(f[2].c_str(), &end, 10);
            bool hasLinked = false;
            long type = 0;
            // With five or more fields the line must carry the LINKED bit and a non-empty linked
            // name in a full seven-field line; otherwise it is logged and kept.
            if (f.size() >= 5) {
                type = strtol(f[4].c_str(), &end, 10);
                if (!(type & QAVO_GROUP_TYPE_LINKED)) {
                    SLIBLog(LOG_ERR,
                            "qavogroup: SDKIModifyGroupFile(): format error; [szType] == [%s]\n",
                            f[4].c_str());
                    if (!copy()) return Fail(ERR_WRITE_FAILED);
                    continue;
                }
                if (f.size() < 7 || f[5].empty()) {
                    SLIBLog(LOG_ERR,
                            "qavogroup: SDKIModifyGroupFile(): format error; [szNameN] == [%s]\n",
                            line.c_str());
                    if (!copy()) return Fail(ERR_WRITE_FAILED);
                    continue;
                }
                hasLinked = true;
            }
            if (!hasLinked) {
                // A plain line with a gid of QAVO_GID_FIRST or above is dropped by not writing it,
                // and counted.
                if (gid >= QAVO_GID_FIRST) {
                    PSLIBSZHASH h = *names;
                    if (SLIBSzHashSetValue(&h, up->c_str(), "L") < 0) return -1;
                    *names = h;
                    ++count;
                    continue;
                }
                // A plain line below the range is kept and logged instead.
                SLIBLog(LOG_ERR,
                        "qavogroup: SDKIModifyGroupFile(): Can't delete domain group; [szName] == "
                        "[%s]\n",
                        f[0].c_str());
                if (!copy()) return Fail(ERR_WRITE_FAILED);
                continue;
            }
            PSLIBSZHASH h = *names;
            if (SLIBSzHashSetValue(&h, up->c_str(), "N") < 0) return -1;
            *names = h;
            // A linked line with LOCAL set becomes the linked group alone: named after the sixth
            // field, LOCAL cleared, gid and members kept. E.g. "Staff:x:1001:m:<t|LOCAL>:L:7"
            // becomes "L:x:1001:m:<t>:L:7".
            if (type & QAVO_GROUP_TYPE_LOCAL) {
                std::string nl = f[5] + ":x:" + f[2] + ':' + f[3] + ':' +
                                 std::to_string(type & ~static_cast<long>(QAVO_GROUP_TYPE_LOCAL)) +
                                 ':' + f[5] + ':' + f[6];
                nl += eol;
                if (!slib::WriteAll(out, nl)) return Fail(ERR_WRITE_FAILED);
                ++count;
            } else if (!copy()) {
                return Fail(ERR_WRITE_FAILED);
            }
        }
        // fgetln returns null both at the end and on error, so the stream is checked once after
        // the loop.
        if (ferror(in.get())) return Fail(ERR_READ_FAILED);
        // No line changed: 0, and Keep is not called.
        if (count < 1) return 0;
        // Keep leaves the copy at SZF_GROUP_TMP for the caller to commit.
        if (!set.Keep()) {
            SLIBLog(LOG_ERR, "qavogroup: SDKIModifyGroupFile(): QAVOFClose(pfStreamOut) failed!\n");
            return -1;
        }
        return count;
    });
}

extern "C" int QAVOGroupDelete(const char **names, int count) {
    if (!names || count <= 0) {
        SLIBLog(LOG_ERR,
                "qavogroup: QAVOGroupDelete(): Bad arguments; nItem = [%d], pszList = [%p]\n",
                count, static_cast<const void *>(names));
        return Fail(ERR_BAD_PARAMETERS);
    }
    return Guard(__func__, [&]() -> int {
        // Exclusive locks on the group and share configuration files cover both the pass and the
        // commit.
        Locks lock(slib::FileLockOf(SZF_GROUP) | slib::FileLockOf(SZF_SMBCONF) | SLIB_LOCK_EX);
        if (!lock.Held()) return Fail(ERR_LOCK_FAILED);
        auto removeTmp = [] {
            slib::RewriteSet::Discard(SZF_GROUP_TMP);
            slib::RewriteSet::Discard(SZF_SMBCONF_TMP);
        };
        HashPtr del(PshSLIBSzHashAlloc(1024));
        if (!del) return Fail(ERR_OUT_OF_MEMORY);
        int n = 0;
        for (int i = 0; i < count; ++i) {
            // Null entries in the list are skipped.
            if (!names[i]) continue;
            auto up = sdk::UpperName(names[i]);
            if (!up) {
                SLIBLog(LOG_ERR,
                        "qavogroup: SDKIGroupDelete(): SLIBUnicodeUTF8StrUpper() failed; "
                        "[pszList[%d]] = [%s]\n",
                        i, names[i]);
                return -1;
            }
            // Names equal apart from case are the same group; a repeat is logged and skipped.
            if (SzSLIBSzHashGetValue(del.get(), up->c_str())) {
                SLIBLog(LOG_ERR,
                        "qavogroup: QAVOGroupDelete(): SzSLIBSzHashGetValue(*pslhashDel, "
                        "szNameUpper); \t\t\t\t   Duplicate group names; szNameUpper = [%s]\n",
                        up->c_str());
                continue;
            }
            // An empty value marks a name to look for; SDKIModifyGroupFile replaces it for each
            // name it finds.
            if (HashSet(del, up->c_str(), "") < 0) return -1;
            ++n;
        }
        SLIBLog(LOG_INFO, "qavogroup: iNumDel = [%d]\n", n);
        PSLIBSZHASH h = del.release();
        // Same hand-off as in HashSet: the hash goes by address and can be replaced.
        int done = SDKIModifyGroupFile(&h);
        del.reset(h);
        if (done < 0) {
            SLIBLog(LOG_ERR, "qavogroup: QAVOGroupDelete(): SDKIModifyGroupFile() returned -1!\n");
            removeTmp();
            return -1;
        }
        // Nothing changed: no share lists are edited and nothing is committed.
        if (done > 0) {
            int r = EditShareGroups([&](const std::string &up) -> std::optional<std::string> {
                const char *v = SzSLIBSzHashGetValue(del.get(), up.c_str());
                // Items naming a removed ("L") or linked ("N") group are dropped; names never
                // found, still "", stay in the lists.
                if (v && (strcmp(v, "L") == 0 || strcmp(v, "N") == 0)) return std::string();
                return std::nullopt;
            });
            if (r < 0) {
                SLIBLog(LOG_ERR,
                        "qavogroup: QAVOGroupDelete(): SDKIDelGrpInSmbConf() returned -1!\n");
                removeTmp();
                return -1;
            }
            // Both copies are committed together, with ERR_SYSTEM_CALL passed as the code to
            // report a failure.
            if (!slib::RewriteSet::CommitKept(
                    {{SZF_GROUP_TMP, SZF_GROUP}, {SZF_SMBCONF_TMP, SZF_SMBCONF}},
                    ERR_SYSTEM_CALL)) {
                SLIBLog(LOG_ERR,
                        "qavgroup: QAVOGroupDelete(): SDKIDelRenameTmpFile() returned -1!\n");
                return -1;
            }
        }
        if (lock.Release() < 0) return -1;
        // The number of group lines dropped or rewritten.
        return done;
    });
}

// ------------------------------------------------------------ enumeration

extern "C" int GROUPIEnum(PSLIBSZHASH *out, uint32_t flags) {
    // *out must already be a hash; entries are added to it, not cleared.
    if (!out || !*out) return Fail(ERR_BAD_PARAMETERS);
    // Flags naming neither kind set the bad-parameter code yet return 0, not -1; flags of 0 pass
    // this check but enumerate nothing.
    if (flags != 0 && !(flags & kAllGroupFlags)) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return 0;
    }
    return Guard(__func__, [&]() -> int {
        int n = 0;
        if (flags & QAVO_GROUP_FLAG_LOCAL) {
            SLIBIGrClose();
            QAVOGROUPENTRY *g;
            while ((g = PgrpSLIBGetLocalGrEnt()) != nullptr) {
                // Local groups below QAVO_GID_FIRST are left out, except the one named exactly
                // "users".
                if (g->gid < QAVO_GID_FIRST && strcmp(g->name, "users") != 0) continue;
                auto up = sdk::UpperName(g->name);
                // Names that cannot be upper-cased are skipped without an error.
                if (!up) continue;
                std::string value = g->name;
                // Keyed by upper-cased name with the stored spelling as value, so names equal
                // apart from case share one entry while n counts each.
                if (SLIBSzHashSetValue(out, up->c_str(), value.c_str()) < 0) {
                    // The walk is closed before leaving on failure, as on success.
                    SLIBIGrClose();
                    return -1;
                }
                ++n;
            }
            SLIBIGrClose();
        }
        if (flags & QAVO_GROUP_FLAG_DOMAIN) {
            // Domain groups go into the same hash; when they cannot be read the whole call fails,
            // local results included.
            int d = QAVOPushDGroup(out);
            if (d < 0) return -1;
            n += d;
        }
        return n;
    });
}

namespace {

// The groups of flags enumerated into a new hash, n what GROUPIEnum gives;
// false when the hash cannot be had.
bool EnumInto(uint32_t flags, HashPtr &h, int &n) {
    // A fresh hash each time, replacing any the HashPtr held.
    h.reset(PshSLIBSzHashAlloc(1024));
    if (!h) return false;
    PSLIBSZHASH p = h.release();
    n = GROUPIEnum(&p, flags);
    h.reset(p);
    // True even when enumeration failed: n carries the -1 and callers check it.
    return true;
}

}  // namespace

extern "C" int QAVOGroupEnum(uint32_t flags, int ignored, char **buf, int size, int *needed) {
    (void)ignored;
    // The second argument is ignored; a null buf with size 0 is a size query.
    if (flags > kAllGroupFlags || !needed || (!buf && size != 0) || (buf && size < 1))
        return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        Locks lock(SLIB_LOCK_PW | SLIB_LOCK_GR | SLIB_LOCK_SH);
        if (!lock.Held()) return Fail(ERR_LOCK_FAILED);
        HashPtr h;
        int n = 0;
        if (!EnumInto(flags, h, n)) return Fail(ERR_OUT_OF_MEMORY);
        if (n < 0) return -1;
        std::vector<std::string> names;
        if (!HashValues(h.get(), names)) return Fail(ERR_OUT_OF_MEMORY);
        // Lays out the hash values and sets *needed before the locks are dropped.
        const bool fits = LayOut(names, buf, size, needed);
        if (lock.Release() < 0) return -1;
        // Size query: 0, with *needed set.
        if (!buf) return 0;
        if (!fits) return Fail(ERR_BUF_TOO_SMALL);
        // The number of names placed.
        return static_cast<int>(names.size());
    });
}

extern "C" int QAVOGroupTotalNum(uint32_t flags) {
    if (flags > kAllGroupFlags) return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        Locks lock(SLIB_LOCK_PW | SLIB_LOCK_GR | SLIB_LOCK_SH);
        if (!lock.Held()) return Fail(ERR_LOCK_FAILED);
        HashPtr h;
        int n = 0;
        if (!EnumInto(flags, h, n)) return Fail(ERR_OUT_OF_MEMORY);
        // Counts hash entries rather than GROUPIEnum's n, so names equal apart from case count
        // once; a failed enumeration gives 0, not -1.
        int total = n < 0 ? 0 : SLIBSzHashCount(h.get());
        if (lock.Release() < 0) return -1;
        return total;
    });
}

// ------------------------------------------------------------ domain groups

extern "C" int QAVOPushDGroup(PSLIBSZHASH *out) {
    // Inside the lambda __func__ would name its call operator, so the outer function's name is
    // captured as fn.
    return Guard(__func__, [&, fn = __func__]() -> int {
        // Without the domain group list file the call fails with the open-failed code.
        if (access(SZF_DOMAIN_GROUP, F_OK) != 0) {
            // The domain listing that creates the file is not part of this
            // library yet.
            SLIBLog(LOG_ERR, "%s(%d) get domain user list fail\n", fn, __LINE__);
            return Fail(ERR_OPEN_FAILED);
        }
        std::vector<std::string> names;
        if (!qwin::ReadNameList(SZF_DOMAIN_GROUP, names)) return -1;
        for (const std::string &n : names) {
            // With a null out the names are only counted.
            if (!out) continue;
            auto up = sdk::UpperName(n);
            if (!up || SLIBSzHashSetValue(out, up->c_str(), n.c_str()) < 0) return -1;
        }
        // The count of names in the file, duplicates included.
        return static_cast<int>(names.size());
    });
}

extern "C" int QAVOMakeDGroupMember(void) {
    return Guard(__func__, [&]() -> int {
        slib::RewriteSet set;
        // The member file is written afresh through a RewriteSet and replaces the old one only on
        // Commit.
        FILE *out = set.Open(SZF_DOMAIN_GROUP_MEMBER);
        if (!out) return Fail(ERR_OPEN_FAILED);
        // setgrent rewinds the system group database; each group becomes one line name = "m1,m2",
        // so staff with ann and bob gives staff = "ann,bob".
        setgrent();
        struct group *g;
        bool ok = true;
        // The walk stops at the first failed write; endgrent still runs.
        while (ok && (g = getgrent()) != nullptr) {
            std::string line = std::string(g->gr_name) + " = \"";
            for (char **m = g->gr_mem; m && *m; ++m) {
                if (m != g->gr_mem) line += ',';
                line += *m;
            }
            line += "\"\n";
            ok = slib::WriteAll(out, line);
        }
        endgrent();
        if (!ok) return Fail(ERR_WRITE_FAILED);
        // 0 once the new file is in place; DomainMembers reads it back by group name.
        return set.Commit() ? 0 : -1;
    });
}

extern "C" int QAVOPushDGroupMember(const char *group, PSLIBSZLIST *list, PSLIBSZHASH *seen) {
    // list and seen are optional; without a list the members are only counted.
    if (!group) return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        std::vector<std::string> members;
        if (DomainMembers(group, members) < 0) return -1;
        int n = 0;
        for (const std::string &m : members) {
            if (list && *list) {
                // With a seen hash, members already recorded there are skipped and the rest
                // recorded, so several groups can fill one list without repeats.
                if (seen && *seen && SzSLIBSzHashGetValue(*seen, m.c_str())) continue;
                if (seen && *seen && SLIBSzHashSetValue(seen, m.c_str(), "") < 0) return -1;
                if (SLIBSzListPush(list, m.c_str()) < 0) return -1;
            }
            // n counts members pushed, or every member when there is no list; skipped repeats are
            // not counted.
            ++n;
        }
        return n;
    });
}

extern "C" int QAVOIsDGroupMember(const char *user, const char *group) {
    if (!user || !group) return Fail(ERR_BAD_PARAMETERS);
    // A group name containing a backslash followed by "domain users", in exactly that lowercase
    // form, counts every user as a member without reading the file.
    if (strstr(group, "\\domain users")) return 1;
    return Guard(__func__, [&]() -> int {
        std::vector<std::string> members;
        if (DomainMembers(group, members) < 0) return -1;
        // Member names are compared with the user as UTF-8, ignoring case.
        for (const std::string &m : members)
            if (SLIBUnicodeUTF8StrCaseCmp(m.c_str(), user) == 0) return 1;
        return 0;
    });
}

extern "C" int QAVOConvertGpName2Gid(const char *group) {
    // A null name returns -1 without setting an error code.
    if (!group) {
        SLIBLog(LOG_ERR, "%s(%d) bad parameter", __func__, __LINE__);
        return -1;
    }
    return Guard(__func__, [&, fn = __func__]() -> int {
        char sid[128];
        // The sid is fetched into a 128-byte buffer; a failure there is passed on as -1.
        if (QAVOGetDUserSid(group, sid, sizeof sid) < 0) return -1;
        // The sid is one argument of its own: no shell reads it.
        const char *argv[] = {SZ_WBINFO, "-Y", sid, nullptr};
        const slib::CommandOutput r = slib::RunCommand(argv);
        // A failing query gives no gid, whatever it printed.
        std::string first = r.text.substr(0, r.text.find('\n'));
        if (!r.Ok() || first.empty()) {
            SLIBLog(LOG_ERR, "%s(%d) get uid fail, group:%s, sid:%s", fn, __LINE__, group, sid);
            return -1;
        }
        // substr stopped before the newline, so this only strips trailing '\r' characters.
        while (!first.empty() && (first.back() == '\n' || first.back() == '\r'))
            first.pop_back();
        char *end = nullptr;
        // errno is cleared so an overflow shows as ERANGE; the whole line must be a number in [1,
        // INT_MAX]: "1200" gives 1200, while "1200x" or "0" give -1.
        errno = 0;
        long gid = strtol(first.c_str(), &end, 10);
        if (errno || end == first.c_str() || *end || gid < 1 || gid > INT_MAX) {
            SLIBLog(LOG_ERR, "%s(%d) error gid, group:%s, sid:%s, gid:%s", fn, __LINE__, group, sid,
                    first.c_str());
            return -1;
        }
        return static_cast<int>(gid);
    });
}

extern "C" int QAVOIsDGRPMemByDC(PSLIBSZHASH gids, const char *group) {
    // gids is a hash keyed by gid text in decimal; only the presence of a key matters.
    if (!gids || !group) {
        SLIBLog(LOG_ERR, "%s(%d) bad parameter", __func__, __LINE__);
        return -1;
    }
    int gid = QAVOConvertGpName2Gid(group);
    if (gid < 0) return -1;
    char key[16];
    // Sixteen bytes hold any int in decimal; gid 1200 looks up the key "1200".
    snprintf(key, sizeof key, "%d", gid);
    return SzSLIBSzHashGetValue(gids, key) ? 1 : 0;
}

// ------------------------------------------------------------ smmsp

extern "C" int QAVOSmmspGroupSet(const char *oldUser, const char *newUser, int op) {
    static const char kSrc[] = "qavogrp";
    // Each op needs its names: add needs newUser, rename both, remove oldUser; newUser may hold no
    // control character, ',' or ':', since it lands in the member field.
    if ((op == QAVO_SMMSP_ADD && !newUser) || (op == QAVO_SMMSP_RENAME && (!oldUser || !newUser)) ||
        (op == QAVO_SMMSP_REMOVE && !oldUser) || op < QAVO_SMMSP_ADD || op > QAVO_SMMSP_REMOVE ||
        (newUser && !PlainText(newUser, ",:"))) {
        SLIBLog(LOG_ERR, "%s %s(%d) : bad parameters", kSrc, __func__, __LINE__);
        return Fail(ERR_BAD_PARAMETERS);
    }
    return Guard(__func__, [&, fn = __func__]() -> int {
        // An exclusive lock on the group file covers the read, edit and rewrite of the one line.
        Locks lock(slib::FileLockOf(SZF_GROUP) | SLIB_LOCK_EX);
        if (!lock.Held()) {
            SLIBLog(LOG_ERR, "%s %s(%d) : ErrSLIBFileLock() failed", kSrc, fn, __LINE__);
            return -1;
        }
        // The line is found by this prefix, caselessly: the smmsp group name, "x" and its fixed
        // gid.
        const std::string key = SZ_SMMSP_GROUP ":x:" + std::to_string(QAVO_SMMSP_GID) + ":";
        std::string buf(1024, '\0');
        int r;
        // The buffer doubles, 1024, 2048, 4096 and so on, while the reader reports it too small.
        while (
            (r = SLIBFileGetLine(SZF_GROUP, key.c_str(), buf.data(), static_cast<int>(buf.size()),
                                 SLIB_LINE_PREFIX | SLIB_LINE_CASELESS)) < 0 &&
            SLIBErrGet() == ERR_BUF_TOO_SMALL)
            buf.resize(buf.size() * 2);
        // A result of 0 or any other failure returns -1 without this function setting a code.
        if (r <= 0) {
            SLIBLog(LOG_ERR, "%s %s(%d) : SLIBFileGetLine() failed", kSrc, fn, __LINE__);
            return -1;
        }
        // The buffer is cut at its first NUL.
        std::string line = buf.c_str();
        // The member field, framed by "nobody" whatever it held before.
        sdk::ListSpan span = sdk::GroupMembersSpan(line);
        std::vector<std::string> members;
        // Existing "nobody" entries in any case and empty pieces are dropped; the frame is rebuilt
        // below.
        for (std::string &m :
             Split(std::string_view(line).substr(span.begin, span.end - span.begin), ','))
            if (!m.empty() && !IsNobody(m)) members.push_back(std::move(m));
        // Index of the first member equal to name under strcasecmp, or -1.
        auto find = [&](const char *name) -> long {
            for (size_t i = 0; i < members.size(); ++i)
                if (strcasecmp(members[i].c_str(), name) == 0) return static_cast<long>(i);
            return -1;
        };
        if (op == QAVO_SMMSP_ADD) {
            // Adding a user who is already a member changes nothing and still succeeds.
            if (find(newUser) < 0) members.emplace_back(newUser);
        } else if (op == QAVO_SMMSP_RENAME) {
            long i = find(oldUser);
            // Renaming a user who is not in the group fails.
            if (i < 0) {
                SLIBLog(LOG_ERR, "%s %s(%d): SLIBSzListSet() failed!! szNewUserName=%s", kSrc, fn,
                        __LINE__, newUser);
                return -1;
            }
            members[static_cast<size_t>(i)] = newUser;
        } else {
            long i = find(oldUser);
            // Removing a user who is not in the group is only logged; the line is still rewritten
            // and 0 returned.
            if (i < 0)
                SLIBLog(LOG_ERR, "%s %s(%d): SzSLIBSzListRemove() failed!! szOldUserName=%s", kSrc,
                        fn, __LINE__, oldUser);
            else
                members.erase(members.begin() + i);
        }
        // E.g. members ann and bob give "nobody,ann,bob,nobody"; no members give "nobody,nobody".
        std::string joined = "nobody,";
        for (const std::string &m : members)
            joined += m + ',';
        joined += "nobody";
        line.replace(span.begin, span.end - span.begin, joined);
        // Only the member span is replaced; the rest of the line stays as read.
        if (SLIBFileSetLine(SZF_GROUP, key.c_str(), line.c_str(),
                            SLIB_LINE_PREFIX | SLIB_LINE_CASELESS) != 1) {
            SLIBLog(LOG_ERR,
                    "%s %s(%d) : SLIBFileSetLine() failed!! \t\t\t   szKeyword=%s, pszFullStr=%s",
                    kSrc, fn, __LINE__, key.c_str(), line.c_str());
            return -1;
        }
        return lock.Release() < 0 ? -1 : 0;
    });
}

// ------------------------------------------------------------ descriptions

extern "C" int QAVOGroupGetDesc(const char *name, char *buf, int size, int *needed) {
    // The name may hold no ':' or control character, since "name:" is the key matched in the file.
    if (!name || !needed || (!buf && size != 0) || (buf && size < 1) || !PlainText(name, ":"))
        return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        Locks lock(SLIB_LOCK_GR | SLIB_LOCK_SH);
        if (!lock.Held()) return Fail(ERR_LOCK_FAILED);
        const std::string key = std::string(name) + ":";
        // The buffer doubles from 1024 while the reader reports it too small.
        std::string line(1024, '\0');
        int r;
        while ((r = SLIBFileGetLine(SZF_GROUP_DESC, key.c_str(), line.data(),
                                    static_cast<int>(line.size()),
                                    SLIB_LINE_PREFIX | SLIB_LINE_CASELESS)) < 0 &&
               SLIBErrGet() == ERR_BUF_TOO_SMALL)
            line.resize(line.size() * 2);
        // A result of 0 and any read failure are both reported as not found.
        if (r <= 0) return Fail(ERR_NOT_FOUND);
        // A line must have exactly two fields; a raw ':' in the description would make three, and
        // QAVOGroupSetDesc stores descriptions colon-encoded.
        std::vector<std::string> f = Split(line.c_str(), ':');
        if (f.size() != 2) return Fail(ERR_FIELD_COUNT);
        std::string desc(f[1].size() + 1, '\0');
        if (SLIBStrDecodeColon(f[1].c_str(), desc.data(), static_cast<int>(desc.size())) < 0) {
            SLIBLog(LOG_ERR, "%d: SLIBStrDecodeColon failed.(%X)", __LINE__, SLIBErrGet());
            // When decoding fails, the encoded text is returned as stored.
            desc = f[1];
        }
        // The length is cut at the first NUL; *needed counts it plus the terminator.
        desc.resize(strlen(desc.c_str()));
        *needed = static_cast<int>(desc.size()) + 1;
        // Size query: 0, with *needed set.
        if (!buf) return 0;
        if (*needed > size) return Fail(ERR_BUF_TOO_SMALL);
        memcpy(buf, desc.c_str(), desc.size() + 1);
        // 1 once the description is copied.
        return lock.Release() < 0 ? -1 : 1;
    });
}

extern "C" int QAVOGroupSetDesc(const char *name, const char *description) {
    // A line break or control character would add lines to the file.
    if (!name || !*name || !PlainText(name, ":") || (description && !PlainText(description)))
        return Fail(ERR_BAD_PARAMETERS);
    return Guard(__func__, [&]() -> int {
        Locks lock(SLIB_LOCK_GR | SLIB_LOCK_EX);
        if (!lock.Held()) return Fail(ERR_LOCK_FAILED);
        const std::string key = std::string(name) + ":";
        // A null description deletes the name's line; the match here is made without
        // SLIB_LINE_CASELESS, unlike in QAVOGroupGetDesc, and a missing line is an error.
        if (!description) {
            if (SLIBFileSetLine(SZF_GROUP_DESC, key.c_str(), nullptr, SLIB_LINE_PREFIX) != 1) {
                SLIBLog(LOG_ERR, "%d: %s can not delete line (szNameKey=%s) (%X)", __LINE__,
                        SZF_GROUP_DESC, key.c_str(), SLIBErrGet());
                return -1;
            }
            return lock.Release() < 0 ? -1 : 0;
        }
        // Three times the length leaves room for encoding; when encoding fails the raw text is
        // stored.
        std::string enc(strlen(description) * 3 + 1, '\0');
        if (SLIBStrEncodeColon(description, enc.data(), static_cast<int>(enc.size())) < 0) {
            SLIBLog(LOG_ERR, "(%d) SLIBStrEncodeColon failed\n", __LINE__);
            enc = description;
        }
        const std::string line = key + enc.c_str();
        // An existing file has the line replaced; a missing file, or a replace that returns 0,
        // leads to appending it.
        int r = access(SZF_GROUP_DESC, F_OK) == 0
                    ? SLIBFileSetLine(SZF_GROUP_DESC, key.c_str(), line.c_str(), SLIB_LINE_PREFIX)
                    : 0;
        if (r == 0) r = SLIBFileAddLine(SZF_GROUP_DESC, nullptr, line.c_str(), 0);
        // Either call must return 1.
        if (r != 1) {
            SLIBLog(LOG_ERR, "%d: %s can not add line (szLine=%s)(%X)", __LINE__, SZF_GROUP_DESC,
                    line.c_str(), SLIBErrGet());
            return -1;
        }
        return lock.Release() < 0 ? -1 : 0;
    });
}

// ------------------------------------------------------------ creation text

extern "C" int GROUPParseCreateParam(const char *text, char **buf, int size) {
    // text must hold a ':', and a null buf needs size 0; failures here return -1 without an error
    // code.
    if (!text || !strchr(text, ':') || (!buf && size > 0) || size < 0) return -1;
    return Guard(__func__, [&]() -> int {
        const char *colon = strchr(text, ':');
        std::string name(text, static_cast<size_t>(colon - text));
        // The name is cut to 131 bytes.
        if (name.size() > 131) name.resize(131);
        std::vector<std::string> items{name};
        // The text after the first ':' is split at ','; "staff:ann,bob" gives staff, ann, bob, and
        // "staff:" gives staff and one empty member.
        for (std::string &m : Split(colon + 1, ','))
            items.push_back(std::move(m));
        const size_t need = slib::PackedSize(items);
        if (buf) memset(buf, 0, static_cast<size_t>(size));
        // Too small: the negated size needed; the error code is set only for a real buffer, size 0
        // being a size query.
        if (need > static_cast<size_t>(size)) {
            if (size > 0) {
                SLIBLog(LOG_ERR, "qavogrp: GROUPParseCreateParam(): not enough memory!");
                SLIBErrSet(ERR_BUF_TOO_SMALL);
            }
            return -static_cast<int>(need > INT_MAX ? INT_MAX : need);
        }
        slib::PackTexts(items, buf, size);
        // 1 once the name and members are packed.
        return 1;
    });
}
