// Share records: share sections of smb.conf read into QAVOSHARE records and
// listed by name, under the smb.conf lock held shared.
#include "qavo_share.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qavo_accfile.h"
#include "qavo_group.h"
#include "qavo_user.h"
#include "qavo_windomain.h"
#include "share_table.h"
#include "sdk_listedit.h"
#include "slib_errcode.h"
#include "slib_lock.h"
#include "slib_section.h"
#include "slib_szhash.h"
#include "slib_szlist.h"
#include "slib_unicode.h"
#include "slib_util.h"

namespace {

constexpr int kLockTimeout = 5;
constexpr int kSectionListSize = 8192;
constexpr int kSectionHashSize = 8192;
constexpr const char *kSource = "gpl/qavoshare";

// The smb.conf lock held shared for the lifetime of the guard; a failed
// release sets 0x0500.
struct SmbConfReadLock : slib::CheckedLock {
    SmbConfReadLock() : CheckedLock(SLIB_LOCK_SMB, SLIB_LOCK_SH, kLockTimeout) {}
};

using SzHashPtr = slib::SzHashPtr;

// Section names that are never shares.
bool IsReserved(const char *name) {
    // Names are compared without regard to case, so a section called "GLOBAL" or "Homes" is also
    // never taken for a share.
    static const char *const kReserved[] = {"global", "homes", "home", "printers"};
    for (const char *r : kReserved) {
        if (strcasecmp(name, r) == 0) return true;
    }
    return false;
}

// The class bit of a share name for QAVOShareEnum1's flags.
uint32_t ShareClass(const char *name) {
    // The USB test runs before the SATA test. The two name sets do not overlap, so each name gets
    // exactly one class bit. For example, "usbshare3" gets USB, "satabackup" gets SATA, and "pub"
    // gets ORDINARY.
    if (BlQAVOShareIsUSB(name)) return QAVOSHARE_CLASS_USB;
    if (BlQAVOShareIsSATA(name)) return QAVOSHARE_CLASS_SATA;
    return QAVOSHARE_CLASS_ORDINARY;
}

// True when QAVOShareEnum1 lists a section of that name for flags.
bool Listed(const char *name, uint32_t flags) {
    // An empty name is never listed, and flags of 0 list nothing, because every name has one class
    // bit.
    return name[0] != '\0' && !IsReserved(name) && (ShareClass(name) & flags) != 0;
}

// A buffer and size pair that is a size query (NULL, 0) or a buffer.
bool ValidBuffer(const void *buf, int size) {
    // The pairs accepted are (NULL, 0) as a size query, or a non-null buffer with a positive size.
    // A NULL buffer with a size, or a buffer with size 0, is refused.
    return buf ? size > 0 : size == 0;
}

// The arguments of a share's record lookup: true, or false with the code set
// and the refusal logged.
bool GetArgsValid(bool typeOk, const char *name, const void *buf, int size, const int *needed) {
    // A type other than 1 fails here as bad parameters. A reserved or empty name is rejected
    // separately below with ERR_NO_SUCH_SHARE.
    if (!typeOk || !name || !needed || !ValidBuffer(buf, size)) {
        SLIBLog(LOG_ERR, "qavoshare: QAVOShareGet: bad parameters!");
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return false;
    }
    if (name[0] == '\0' || IsReserved(name)) {
        SLIBLog(LOG_ERR, "qavoshare: QAVOShareGet: no such share; szName=%s!", name);
        SLIBErrSet(ERR_NO_SUCH_SHARE);
        return false;
    }
    return true;
}

// An access list as read back: the comma entries without "nobody" and
// without empty entries, joined by ','.
std::string CleanList(const char *list) {
    // Each entry is unquoted before it is tested. For example, "nobody,,alice,bob" gives
    // "alice,bob", and a list holding only "nobody" gives an empty string.
    std::string out;
    const char *p = list;
    while (true) {
        const char *comma = strchr(p, ',');
        const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        // A name with a blank stands quoted in smb.conf.
        std::string entry(sdk::UnquoteShareItem(std::string_view(p, len)));
        if (!entry.empty() && strcasecmp(entry.c_str(), "nobody") != 0) {
            if (!out.empty()) out += ',';
            out += entry;
        }
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

// True when a comma list names the group of all local users.
bool HoldsAllUsers(const std::string &list) {
    // The loop runs while start equals the size, so a trailing empty entry is also looked at. An
    // entry matches only when it is exactly six characters long and equals "@users" in any case.
    // For example, in "alice,@USERS", start is 6 and the end is 12, so the length is 6 and the
    // result is true.
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (strncasecmp(list.c_str() + start, "@users", 6) == 0 && comma - start == 6) return true;
        start = comma + 1;
    }
    return false;
}

// The access of everyone from "guest ok" and "writeable", or 0 when the pair
// is none of the known ones.
uint32_t AccessFromKeys(const char *guest, const char *writeable) {
    // A missing key also yields 0, which the caller treats as an unknown pair.
    if (!guest || !writeable) return 0;
    if (strcmp(guest, "yes") == 0 && strcmp(writeable, "yes") == 0) return QAVOSHARE_ACCESS_RW;
    if (strcmp(guest, "yes") == 0 && strcmp(writeable, "no") == 0) return QAVOSHARE_ACCESS_RO;
    if (strcmp(guest, "no") == 0 && strcmp(writeable, "no") == 0) return QAVOSHARE_ACCESS_NONE;
    return 0;
}

// Lays out a record in buf (size bytes, cleared by the caller): the strings
// packed downwards from the end, the empty ones pointing at the last byte.
void FillRecord(void *buf, int size, const std::array<std::string, 6> &fields, uint32_t type,
                uint32_t browseable) {
    // FillRecord does no size check. Callers have already made sure that the header plus every
    // non-empty string with its NUL fits in size bytes. For example, with size 100 and name "pub",
    // end moves to 96 and szName points at base+96.
    auto *share = static_cast<PQAVOSHARE>(buf);
    char *const base = static_cast<char *>(buf);
    // The last byte is always 0. It comes either from the caller's clearing or from the NUL of the
    // first string copied, which ends exactly at the buffer's end. So empty fields read as empty
    // strings.
    char *const last = base + size - 1;
    char *end = base + size;
    char **slots[] = {&share->szName, &share->szComment, &share->szPath,
                      &share->szDeny, &share->szRW,      &share->szRO};
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string &s = fields[i];
        if (s.empty()) {
            *slots[i] = last;
            continue;
        }
        end -= s.size() + 1;
        memcpy(end, s.c_str(), s.size() + 1);
        *slots[i] = end;
    }
    share->fType = type;
    share->fBrowseable = browseable;
}

// QAVOShareGet's answer from the pairs read for the share's section
// (pairs their count); *complete is set when it got to the end, where the
// caller's lock release still counts.
int RecordFromSection(const char *name, PSLIBSZHASH h, int pairs, void *buf, int size, int *needed,
                      bool *complete) {
    *complete = false;
    // A missing section and a failed read both arrive as a count of 0 or less. Only an
    // out-of-memory code already set by the read is reported as itself; anything else becomes
    // ERR_NO_SUCH_SHARE.
    if (pairs <= 0) {
        if (SLIBErrGet() == ERR_OUT_OF_MEMORY) {
            SLIBLog(LOG_ERR, "qavoshare: QAVOShareGet: out of memory!");
            return -1;
        }
        SLIBLog(LOG_ERR, "qavoshare: QAVOShareGet: SLIBFileGetSection() failed, szName=%s", name);
        return slib::Fail(ERR_NO_SUCH_SHARE);
    }
    *needed = 0;
    // Clearing the buffer gives unused bytes the value 0, and FillRecord relies on this for the
    // last byte.
    if (buf) memset(buf, 0, static_cast<size_t>(size));

    // Fields in record order: name, comment, path, deny, read-write, read-only.
    std::array<std::string, 6> fields;
    // The name is the caller's argument, not text read from the section.
    fields[0] = name;
    auto value = [&](const char *key) { return SzSLIBSzHashGetValue(h, key); };
    if (const char *v = value("comment")) fields[1] = v;
    if (const char *v = value("path")) fields[2] = v;
    // The first list naming @users fixes everyone's access.
    const char *listKeys[] = {"invalid users", "write list", "read list"};
    const uint32_t listAccess[] = {QAVOSHARE_ACCESS_NONE, QAVOSHARE_ACCESS_RW, QAVOSHARE_ACCESS_RO};
    uint32_t access = 0;
    // Every list is cleaned into its field, but only the first one naming @users, in the order
    // invalid, write, read, sets access. For example, "@users" in both the write list and the read
    // list gives RW.
    for (int i = 0; i < 3; ++i) {
        const char *v = value(listKeys[i]);
        if (!v) continue;
        fields[3 + i] = CleanList(v);
        if (access == 0 && HoldsAllUsers(fields[3 + i])) access = listAccess[i];
    }
    // Only when no list names @users does the guest/writeable pair decide. A pair outside the
    // three known ones fails with ERR_UNICODE.
    if (access == 0) {
        const char *guest = value("guest ok");
        const char *writeable = value("writeable");
        access = AccessFromKeys(guest, writeable);
        if (access == 0) {
            SLIBLog(LOG_ERR, "%s (%d) unknown error!, szTempName:%s szTempName2:%s", kSource,
                    __LINE__, guest ? guest : "NULL", writeable ? writeable : "NULL");
            return slib::Fail(ERR_UNICODE);
        }
    }
    const char *browseable = value("browseable");
    // A share is hidden only when "browseable" is exactly "no". If the key is absent or has any
    // other value, the share is visible.
    const uint32_t visible = browseable && strcmp(browseable, "no") == 0 ? 0 : 1;

    // Empty strings add nothing to the total, because they share the buffer's last byte instead of
    // taking their own.
    size_t total = sizeof(QAVOSHARE);
    for (const std::string &s : fields) {
        if (!s.empty()) total += s.size() + 1;
    }
    // This keeps the size reported through the int *needed from overflowing.
    if (total > static_cast<size_t>(INT_MAX)) return slib::Fail(ERR_BUF_TOO_SMALL);
    *needed = static_cast<int>(total);
    int result = 0;
    if (buf) {
        // A size query (no buffer) returns 0 with *needed set. A buffer that is too small returns
        // -1 with *needed set but no error code. A fitting buffer returns 1. All three mark the
        // work complete.
        if (total > static_cast<size_t>(size)) {
            result = -1;  // too small: the caller asks again with *needed
        } else {
            FillRecord(buf, size, fields, access, visible);
            result = 1;
        }
    }
    *complete = true;
    return result;
}

}  // namespace

// "usbbackup" must match exactly in case. The "usbshare" prefix may be in any case but must be
// followed only by digits, so bare "usbshare" and "USBShare12" count, while "usbshare1a" does not.
extern "C" int BlQAVOShareIsUSB(const char *name) {
    if (!name) return 0;
    if (strcmp(name, "usbbackup") == 0) return 1;
    if (strncasecmp(name, "usbshare", 8) != 0) return 0;
    for (const char *p = name + 8; *p; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    }
    return 1;
}

extern "C" int BlQAVOShareIsSATA(const char *name) {
    if (!name) return 0;
    // Both names must match exactly, in case too.
    return strcmp(name, "satashare") == 0 || strcmp(name, "satabackup") == 0;
}

// The buffer holds an array of pointers, closed by NULL, at its front, with the names packed
// downwards from its end. On a 64-bit build, the names "a" and "bb" need 8 + (2+8) + (3+8) = 29
// bytes.
extern "C" int QAVOShareEnum1(char **buf, int size, int *needed, uint32_t flags) {
    if (!needed || !ValidBuffer(buf, size)) return slib::Fail(ERR_BAD_PARAMETERS);
    *needed = 0;
    try {
        SmbConfReadLock lock;
        if (!lock.Held()) return slib::Fail(ERR_LOCK_FAILED);
        slib::SzListPtr sections(PslSLIBSzListAlloc(kSectionListSize));
        if (!sections) return -1;
        // The list is passed by address, so the guard gives it up for the call and then takes back
        // whatever pointer is left in list.
        PSLIBSZLIST list = sections.release();
        const int r = SLIBFileEnumSection(SZF_QAVO_SMB_CONF, &list);
        sections.reset(list);
        if (r < 0) return -1;
        std::vector<const char *> names;
        // The total starts with room for the closing NULL pointer and adds one pointer and one
        // NUL-terminated name for each listed section.
        size_t total = sizeof(char *);  // the closing NULL pointer
        for (int i = 0; i < list->nItem; ++i) {
            const char *name = list->pszItem[i];
            if (!Listed(name, flags)) continue;
            names.push_back(name);
            total += strlen(name) + 1 + sizeof(char *);
        }
        if (total > static_cast<size_t>(INT_MAX)) return slib::Fail(ERR_BUF_TOO_SMALL);
        *needed = static_cast<int>(total);
        if (buf) {
            // A buffer that is too small still gets *needed, so the caller can ask again with that
            // size.
            if (total > static_cast<size_t>(size)) return slib::Fail(ERR_BUF_TOO_SMALL);
            char *end = reinterpret_cast<char *>(buf) + size;
            for (size_t i = 0; i < names.size(); ++i) {
                const size_t len = strlen(names[i]) + 1;
                end -= len;
                memcpy(end, names[i], len);
                buf[i] = end;
            }
            buf[names.size()] = nullptr;
        }
        // A failed lock release fails the call even after the buffer has been filled.
        if (!lock.Release()) return -1;
        // The number of names is returned only when a buffer was filled; a size query answers 0.
        return buf ? static_cast<int>(names.size()) : 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOShareEnum(char **buf, int size, int *needed) {
    // The call lists every class of share.
    return QAVOShareEnum1(buf, size, needed,
                          QAVOSHARE_CLASS_ORDINARY | QAVOSHARE_CLASS_USB | QAVOSHARE_CLASS_SATA);
}

extern "C" int QAVOShareGet(int type, const char *name, void *buf, int size, int *needed) {
    // Only type 1 is accepted.
    if (!GetArgsValid(type == 1, name, buf, size, needed)) return -1;
    try {
        SmbConfReadLock lock;
        if (!lock.Held()) {
            SLIBLog(LOG_ERR, "qavoshare: QAVOShareGet: lock smb.conf failed!");
            return slib::Fail(ERR_LOCK_FAILED);
        }
        SzHashPtr hash(PshSLIBSzHashAlloc(kSectionHashSize));
        if (!hash) {
            SLIBLog(LOG_ERR, "qavoshare: QAVOShareGet: out of memory!");
            return slib::Fail(ERR_OUT_OF_MEMORY);
        }
        // The same hand-over as in the listing: the guard takes back whatever pointer the section
        // read leaves in h.
        PSLIBSZHASH h = hash.release();
        const int pairs = SLIBFileGetSection(SZF_QAVO_SMB_CONF, name, &h);
        hash.reset(h);
        bool complete = false;
        const int result = RecordFromSection(name, h, pairs, buf, size, needed, &complete);
        // On an early failure, the failure's own code is kept and the release is left to the
        // guard. Only once the record work is complete does a failed release turn the result into
        // -1.
        if (!complete) return result;
        if (!lock.Release()) return -1;
        return result;
    } catch (const std::bad_alloc &) {
        SLIBLog(LOG_ERR, "qavoshare: QAVOShareGet: out of memory!");
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

namespace shareint {

// Load reads all of smb.conf into index_ under one shared lock. After that, Names and Get answer
// from memory without taking the lock or opening the file again.
bool ShareTable::Load() {
    SmbConfReadLock lock;
    if (!lock.Held()) {
        SLIBErrSet(ERR_LOCK_FAILED);
        return false;
    }
    if (index_.Read(SZF_QAVO_SMB_CONF) < 0) return false;
    return lock.Release();
}

// Names applies the same reserved-name and class filter as QAVOShareEnum1.
std::vector<std::string> ShareTable::Names(uint32_t flags) const {
    std::vector<std::string> out;
    for (const std::string &n : index_.Names()) {
        if (Listed(n.c_str(), flags)) out.push_back(n);
    }
    return out;
}

// Get follows the same argument and result rules as QAVOShareGet with type 1. A name absent from
// the index gives a count of 0, which means ERR_NO_SUCH_SHARE.
int ShareTable::Get(const char *name, void *buf, int size, int *needed) const {
    if (!GetArgsValid(true, name, buf, size, needed)) return -1;
    try {
        PSLIBSZHASH h = index_.Find(name);
        const int pairs = h ? SLIBSzHashCount(h) : 0;
        bool complete = false;
        return RecordFromSection(name, h, pairs, buf, size, needed, &complete);
    } catch (const std::bad_alloc &) {
        SLIBLog(LOG_ERR, "qavoshare: QAVOShareGet: out of memory!");
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// Record first asks for the size, then allocates needed plus extra bytes, zeroed, and fills them.
// *alloc is set only when the allocation itself failed, so the caller can tell that case from a
// missing share. The INT_MAX check keeps needed plus extra from overflowing.
RecordPtr ShareTable::Record(const char *name, int extra, bool *alloc) const {
    *alloc = false;
    int needed = 0;
    if (Get(name, nullptr, 0, &needed) != 0 || needed <= 0 || needed > INT_MAX - extra)
        return nullptr;
    const int size = needed + extra;
    RecordPtr rec(static_cast<PQAVOSHARE>(calloc(1, static_cast<size_t>(size))));
    if (!rec) {
        *alloc = true;
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (Get(name, rec.get(), size, &needed) != 1) return nullptr;
    return rec;
}

}  // namespace shareint

namespace {

// The comma entries of a list, empty ones kept out.
std::vector<std::string> Entries(const char *list) {
    // Unlike CleanList, Entries keeps "nobody" and leaves quotes as they are. It only drops empty
    // entries, so every entry returned has a first character.
    std::vector<std::string> out;
    const char *p = list;
    while (true) {
        const char *comma = strchr(p, ',');
        const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (len > 0) out.emplace_back(p, len);
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

// A buffer freed with free().
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

}  // namespace

// The text holds colon-separated fields in this order: name, comment, path, deny, read-write,
// read-only, access and browseable. For example, "pub:c:/v/pub::@users::x_RW:1" fills the six
// strings, gives RW access and sets browseable to 1. Any text after the eighth field is ignored.
extern "C" int ParseShareParam(const char *text, void *buf, int size) {
    if (!text || !buf || size < 1) return -1;
    // Text without any colon is refused outright. The buffer has not been touched at that point.
    if (!strchr(text, ':')) return -1;
    try {
        const std::string copy(text);
        memset(buf, 0, static_cast<size_t>(size));
        std::array<std::string, 6> fields;
        size_t pos = 0;
        size_t needed = 0;
        bool ranOut = false;
        auto next = [&](std::string *out) {
            // pos beyond the end of the text means the fields have run out. A final field without
            // a colon moves pos to size+1, so the next call fails. For example, with "a:", the
            // first call gives "a" and sets pos to 2, the second call gives "" and sets pos to 3,
            // and the third call fails.
            if (ranOut || pos > copy.size()) {
                ranOut = true;
                return false;
            }
            size_t colon = copy.find(':', pos);
            const bool last = colon == std::string::npos;
            if (last) colon = copy.size();
            *out = copy.substr(pos, colon - pos);
            pos = last ? copy.size() + 1 : colon + 1;
            return true;
        };
        for (std::string &f : fields) {
            if (!next(&f)) return slib::Fail(ERR_BAD_PARAMETERS);
            // This estimate counts one pointer per field plus each non-empty string with its NUL,
            // and then two 32-bit words for the type and browseable.
            needed += sizeof(char *) + (f.empty() ? 0 : f.size() + 1);
        }
        std::string access, browse;
        needed += 2 * sizeof(uint32_t);
        // The size is checked before the access and browse fields are read. So a buffer that is
        // too small is reported even when the text is also missing those fields.
        if (needed > static_cast<size_t>(size)) return slib::Fail(ERR_BUF_TOO_SMALL);
        if (!next(&access) || !next(&browse)) return slib::Fail(ERR_BAD_PARAMETERS);
        // An access field longer than 31 characters is refused.
        if (access.size() > 31) return slib::Fail(ERR_BAD_PARAMETERS);
        uint32_t type = QAVOSHARE_ACCESS_NONE;
        // Only the text after the first underscore counts, compared in any case. For example,
        // "share_rw" gives RW, while "RW" with no underscore, or any other level, stays NONE.
        const size_t us = access.find('_');
        if (us != std::string::npos) {
            const char *level = access.c_str() + us + 1;
            if (strcasecmp(level, "RW") == 0) type = QAVOSHARE_ACCESS_RW;
            if (strcasecmp(level, "RO") == 0) type = QAVOSHARE_ACCESS_RO;
        }
        // The value is read as a decimal number; text that does not start with a number gives 0.
        const uint32_t browseable = static_cast<uint32_t>(strtoul(browse.c_str(), nullptr, 10));
        FillRecord(buf, size, fields, type, browseable);
        return 1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// This reads one section without taking the smb.conf lock and without the reserved-name check. A
// path longer than the buffer is cut to size-1 characters.
extern "C" int QAVOSharePathGet(const char *name, char *buf, int size) {
    if (!name || !buf || size <= 0) {
        SLIBLog(LOG_ERR, "%s(%d): Bad parameters!", "QAVOSharePathGet", __LINE__);
        return -1;
    }
    SzHashPtr hash(PshSLIBSzHashAlloc(1024));
    if (!hash) return slib::Fail(ERR_OUT_OF_MEMORY);
    PSLIBSZHASH h = hash.release();
    const int pairs = SLIBFileGetSection(SZF_QAVO_SMB_CONF, name, &h);
    hash.reset(h);
    if (pairs <= 0) {
        SLIBLog(LOG_ERR, "SLIBFileGetSection failed [%X]!!", SLIBErrGet());
        return -1;
    }
    const char *path = SzSLIBSzHashGetValue(h, "path");
    if (!path) {
        SLIBLog(LOG_ERR, "key [path] not found or error!!");
        return -1;
    }
    snprintf(buf, static_cast<size_t>(size), "%s", path);
    return 0;
}

// An "@users" entry matches when the user's primary group id is 0 or 100. If the user cannot be
// looked up, that ends the search with 0. Any other "@" entry matches on the local group's
// members, compared in any case as UTF-8. A plain entry matches on the user name the same way.
extern "C" int SHAREIIsLocalUserInList(const char *user, const char *list) {
    if (!user || !list) return 0;
    try {
        for (const std::string &e : Entries(list)) {
            if (strcasecmp(e.c_str(), "@users") == 0) {
                const struct passwd *pw = PpwSLIBGetLocalPwNam(user);
                if (!pw) return 0;
                if (pw->pw_gid == 0 || pw->pw_gid == 100) return 1;
            } else if (e[0] == '@') {
                const QAVOGROUPENTRY *gr = PgrpSLIBGetLocalGrName(e.c_str() + 1);
                if (!gr || !gr->members) continue;
                for (char **m = gr->members; *m; ++m) {
                    if (SLIBUnicodeUTF8StrCaseCmp(*m, user) == 0) return 1;
                }
            } else if (SLIBUnicodeUTF8StrCaseCmp(e.c_str(), user) == 0) {
                return 1;
            }
        }
    } catch (const std::bad_alloc &) {
        // Running out of memory sets the code, but the answer is still 0.
        SLIBErrSet(ERR_OUT_OF_MEMORY);
    }
    return 0;
}

// For a domain user, an "@" entry counts only when the group is a domain group and the group ids
// in gids place the user in it. There is no special case for "@users" here.
extern "C" int SHAREIIsDomainUserInList(const char *user, PSLIBSZHASH gids, const char *list) {
    if (!user || !gids || !list) return 0;
    try {
        for (const std::string &e : Entries(list)) {
            if (e[0] == '@') {
                const char *group = e.c_str() + 1;
                if (IsDomainUG(group) == QAVO_ACCOUNT_DOMAIN &&
                    QAVOIsDGRPMemByDC(gids, group) >= 1) {
                    return 1;
                }
            } else if (SLIBUnicodeUTF8StrCaseCmp(e.c_str(), user) == 0) {
                return 1;
            }
        }
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
    }
    return 0;
}

// The resolved path is split at its second slash into a root and the rest. For example,
// "/v1/pub/docs" gives root "/v1" and rest "/pub/docs". A path of "/" or "/v1" is never under a
// share.
extern "C" int QAVOShareIsUnderValidPath(const char *user, const char *path) {
    if (!user || !path) return slib::Fail(ERR_BAD_PARAMETERS);
    static const char kTag[] = "qavoshare: QAVOShareIsUnderValidPath:";
    try {
        char resolvedBuf[PATH_MAX + 1];
        if (!realpath(path, resolvedBuf)) return 0;
        std::string resolved(resolvedBuf);
        if (resolved.size() < 2) return 0;
        const size_t second = resolved.find('/', 1);
        if (second == std::string::npos) return 0;
        const std::string root = resolved.substr(0, second);
        const std::string below = resolved.substr(second);
        // Snapshots: "/.snapshot/<10 characters>/<share>..." is the share's
        // snapshot folder "<root>/<share>.snap/<snapshot>/".
        static const char kSnap[] = "/.snapshot/";
        if (below.compare(0, strlen(kSnap), kSnap) == 0) {
            const std::string rest = below.substr(strlen(kSnap));
            // The snapshot name must be exactly 10 characters followed by '/' and at least one
            // character of the share name. For example, "/v1/.snapshot/0123456789/pub/x" becomes
            // "/v1/pub.snap/0123456789/".
            if (rest.size() < 12 || rest[10] != '/') return 0;
            const std::string snap = rest.substr(0, 10);
            std::string share = rest.substr(11);
            share = share.substr(0, share.find('/'));
            if (share.empty() || snap.find('/') != std::string::npos) return 0;
            resolved = root + "/" + share + ".snap/" + snap + "/";
        }
        // Home folders: each user reaches his own; root reaches all.
        for (const char *home : {"/home", "/homes"}) {
            const size_t n = strlen(home);
            // The home test uses the unrewritten rest of the path, and the match must be a whole
            // path component. "/homesick" matches neither, while "/homes/x" fails the "/home" test
            // and then passes the "/homes" test. A bare "/home" answers 0 for anyone but root.
            if (below.compare(0, n, home) != 0 || (below.size() > n && below[n] != '/')) continue;
            if (strcmp(user, "root") == 0) return 1;
            std::string next = below.size() > n + 1 ? below.substr(n + 1) : "";
            next = next.substr(0, next.find('/'));
            if (next.empty()) return 0;
            return SLIBUnicodeUTF8StrCaseCmp(next.c_str(), user) == 0 ? 1 : 0;
        }
        // Failures to load or read shares are reported with ERR_UNICODE.
        shareint::ShareTable table;
        if (!table.Load()) {
            SLIBLog(LOG_ERR, "%s failed to enumerate shares!", kTag);
            return slib::Fail(ERR_UNICODE);
        }
        const std::vector<std::string> names =
            table.Names(QAVOSHARE_CLASS_ORDINARY | QAVOSHARE_CLASS_USB | QAVOSHARE_CLASS_SATA);
        if (names.empty()) return 0;
        const bool domain = IsDomainUG(user) == QAVO_ACCOUNT_DOMAIN;
        SzHashPtr gids;
        // A domain user's group ids are fetched once and reused for every list checked below.
        if (domain) {
            gids.reset(PshSLIBSzHashAlloc(8192));
            if (!gids) return slib::Fail(ERR_OUT_OF_MEMORY);
            PSLIBSZHASH g = gids.release();
            const int r = QAVOGetDUserGidList(user, &g);
            gids.reset(g);
            if (r < 0) {
                SLIBLog(LOG_ERR, "%s(%s)(%d) get domain user gid list fail", kSource, __func__,
                        __LINE__);
                return slib::Fail(ERR_DOMAIN_GID_LIST);
            }
        }
        auto inList = [&](const char *list) {
            return domain ? SHAREIIsDomainUserInList(user, gids.get(), list) == 1
                          : SHAREIIsLocalUserInList(user, list) == 1;
        };
        for (const std::string &n : names) {
            const char *name = n.c_str();
            int size = 0;
            // The first call asks for the size. The record is then allocated with 128 spare bytes
            // and filled by the second call.
            if (table.Get(name, nullptr, 0, &size) != 0) {
                SLIBLog(LOG_ERR, "%s failed to get share [%s]!", kTag, name);
                return slib::Fail(ERR_UNICODE);
            }
            std::unique_ptr<QAVOSHARE, FreeDeleter> share(
                static_cast<PQAVOSHARE>(calloc(1, static_cast<size_t>(size) + 128)));
            if (!share) {
                SLIBLog(LOG_ERR, "%s failed to realloc memory for share [%s]!", kTag, name);
                return slib::Fail(ERR_OUT_OF_MEMORY);
            }
            if (table.Get(name, share.get(), size + 128, &size) != 1) {
                SLIBLog(LOG_ERR, "%s failed to get share [%s] in details!", kTag, name);
                return slib::Fail(ERR_UNICODE);
            }
            // The first share, in table order, whose path is a prefix of the resolved path at a
            // component boundary decides the answer. For example, share "/v1/pub" matches
            // "/v1/pub" and "/v1/pub/a" but not "/v1/public".
            const std::string sharePath = share->szPath;
            if (sharePath.empty() || resolved.compare(0, sharePath.size(), sharePath) != 0 ||
                (resolved.size() > sharePath.size() && resolved[sharePath.size()] != '/')) {
                continue;
            }
            // Being on the deny list wins over both access lists. An empty list has no entries and
            // never matches.
            if (inList(share->szDeny)) return 0;
            if (inList(share->szRW) || inList(share->szRO)) return 1;
            return 0;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}
