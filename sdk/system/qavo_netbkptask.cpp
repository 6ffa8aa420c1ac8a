// Network backup tasks: sections of the task file and their crontab lines,
// and stopping the rsync of the backup that runs.
#include "qavo_netbkptask.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qavo_netbkprun.h"
#include "qavo_share.h"
#include "slib_errcode.h"
#include "slib_eventlog.h"
#include "slib_proc.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_rewrite.h"
#include "slib_section.h"
#include "slib_str.h"
#include "slib_szhash.h"
#include "slib_unicode.h"
#include "slib_validate.h"
#include "slib_util.h"

namespace {

// Each pair of a section is written as a tab, the key, "=" and the value in double quotes on its
// own line, so Usable refuses any value with a line break or a double quote.
constexpr const char *kFormat = "\t%s=\"%s\"\n";
// The queue line buffer takes this plus room for the newline and terminator; upper-cased names get
// four times this.
constexpr int kNameSize = 493;
// Event written after a successful rename, with the old and new names as its arguments.
constexpr uint32_t kEventRenamed = 0x12900012;
// Passed to TaskFileLock as the lock's timeout.
constexpr int kLockTimeout = 10;

// The task file's lock, held exclusive by every writer over its read of the
// file, its write and the schedule lines that go with it; a failed release
// sets 0x0500.
struct TaskFileLock : slib::CheckedLock {
    // The lock is taken here, exclusive on SLIB_LOCK_NETBKP; callers check Held() before touching
    // the file and call Release() at the end, whose failure turns a success into -1.
    TaskFileLock() : CheckedLock(SLIB_LOCK_NETBKP, SLIB_LOCK_EX, kLockTimeout) {}
};

using slib::SzHashPtr;

// String keys 1-7 and their defaults, in record order.
struct Key {
    // Name of the pair in the task's section.
    const char *key;
    // Value used when the section has no such pair, e.g. "root" for the login and "NetBackup" for
    // the module.
    const char *def;
};
// Index i here fills slot i+1 of QAVONetBackupGet's string slots (slot 0 is the share name), so
// this order must match szServer, szIP, szAuthUser, szPass, szLastTime, szModule, szPass2.
constexpr std::array<Key, 7> kStringKeys = {{{"bkp_server", ""},
                                             {"bkp_ip", ""},
                                             {"bkp_auth_user", "root"},
                                             {"server_pass", ""},
                                             {"last_bkp_time", ""},
                                             {"bkp_module", "NetBackup"},
                                             {"server_pass2", ""}}};

// A task's command line and the key of its schedule line, e.g. "docs" gives SZF_NETBKP_PROGRAM
// followed by -a "docs"; the set, get, remove and crontab calls all find the line by this text.
std::string Command(const char *name) {
    return std::string(SZF_NETBKP_PROGRAM) + " -a \"" + name + "\"";
}

// The section of a task; null with 0x1400 when it has no pairs.
SzHashPtr ReadTask(const char *name) {
    // SLIBFileGetSection takes the hash by address, so the smart pointer hands it over and takes
    // back whatever hash the call leaves there.
    SzHashPtr hash(PshSLIBSzHashAlloc(1024));
    if (!hash) return nullptr;
    PSLIBSZHASH h = hash.release();
    const int pairs = SLIBFileGetSection(SZF_NETBKP_CONF, name, &h);
    hash.reset(h);
    // A read failure and an empty or absent section both end here with ERR_NO_SUCH_SHARE, so
    // callers that test that code treat them alike; only a failed allocation returns null with
    // another code.
    if (pairs <= 0) {
        SLIBErrSet(ERR_NO_SUCH_SHARE);
        return nullptr;
    }
    return hash;
}

// The key's value from the hash, or def when the key is absent.
const char *Value(PSLIBSZHASH h, const char *key, const char *def) {
    const char *v = SzSLIBSzHashGetValue(h, key);
    return v ? v : def;
}

// Null passes because callers either refuse it first or store it as an empty value.
bool Usable(const char *s) {
    return s == nullptr || (slib::OneLine(s) && !strchr(s, '"'));
}

// The task file exists (the section writers change it in place) and only
// its owner reads it: it holds the servers' passwords. Its rewrites keep
// the mode.
bool TaskFileReady() {
    // O_CREAT makes the file when absent, with 0600 applying only then; O_NOFOLLOW makes a
    // symbolic link at the path fail instead of being followed.
    const int fd = open(SZF_NETBKP_CONF, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat st;
    // Anything but a regular file fails; an existing file with group or other bits loses them and
    // keeps its owner bits, e.g. 0644 & 0700 gives 0600.
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0);
    close(fd);
    return ok;
}

// The values of a task as the file and the rsync command lines take them.
bool ValidTask(const QAVONETBKPINFO *task) {
    // Every value goes between double quotes on one line.
    for (const char *s : {task->szShare, task->szServer, task->szIP, task->szAuthUser, task->szPass,
                          task->szLastTime, task->szModule, task->szPass2}) {
        if (!Usable(s)) return false;
    }
    // szIP may be null or empty; every other value must pass its checker, and the server may carry
    // one leading "*".
    return BlSLIBIsShareName(task->szShare) == 1 && BlQAVOINetBkpIsServer(task->szServer) == 1 &&
           (!task->szIP || !*task->szIP || slib::IsHostName(task->szIP)) &&
           BlQAVOINetBkpIsAccount(task->szAuthUser) == 1 &&
           BlQAVOINetBkpIsAccount(task->szModule) == 1;
}

// The hash of a task record; last-backup time and status as given.
SzHashPtr TaskHash(const QAVONETBKPINFO *task, const char *lastTime, const char *lastStatus) {
    // Handed over and taken back as in ReadTask, because SLIBSzHashSetValue takes the hash by
    // address.
    SzHashPtr hash(PshSLIBSzHashAlloc(1024));
    if (!hash) return nullptr;
    PSLIBSZHASH h = hash.release();
    // Null IP and passwords are stored as empty values; ssh and server_type store "1" for any
    // nonzero field and "0" otherwise.
    const std::pair<const char *, const char *> pairs[] = {
        {"last_bkp_time", lastTime},
        {"last_bkp_status", lastStatus},
        {"bkp_server", task->szServer},
        {"bkp_ip", task->szIP ? task->szIP : ""},
        {"bkp_module", task->szModule},
        {"server_pass", task->szPass ? task->szPass : ""},
        {"server_pass2", task->szPass2 ? task->szPass2 : ""},
        {"bkp_auth_user", task->szAuthUser},
        {"ssh", task->fSSH ? "1" : "0"},
        {"server_type", task->nServerType ? "1" : "0"}};
    // Every pair is tried; one failed set makes the whole record fail, and the hash is freed when
    // it goes out of scope.
    bool ok = true;
    for (const auto &[k, v] : pairs) {
        if (SLIBSzHashSetValue(&h, k, v) < 0) ok = false;
    }
    hash.reset(h);
    return ok ? std::move(hash) : nullptr;
}

bool NetBkpSupported() {
    // Rename does nothing and returns 0 when slib::DefaultIsYes reports no "netbkp" support.
    return slib::DefaultIsYes("netbkp", 16, true);
}

// The folder whose backup runs now, or "".
std::string RunningTask() {
    // The first line of SZF_NETBKP_QUEUE names the running task; an absent or empty file gives "",
    // and a line longer than the buffer is cut.
    slib::FilePtr fp(slib::OpenRead(SZF_NETBKP_QUEUE));
    char line[kNameSize + 2] = "";
    if (!fp || !fgets(line, sizeof(line), fp.get())) return "";
    line[strcspn(line, "\r\n")] = '\0';
    return line;
}

}  // namespace

// Called twice: with a null buf and size 0 it stores the bytes needed in *needed and returns 0;
// with a buffer of that size it fills the record and returns 1. The eight strings are packed at
// the end of buf and the record's pointers point into the same block, so the caller frees one
// block.
extern "C" int QAVONetBackupGet(const char *name, PQAVONETBKPINFO buf, int size, int *needed,
                                int option, PQAVOSCHEDULE schedule) {
    // buf and size must agree: null buf with size 0, or a buffer with a positive size;
    // NETBKP_OPT_GET_SCHEDULE also needs schedule.
    if (!name || !*name || !needed || (buf ? size <= 0 : size != 0) ||
        (option != NETBKP_OPT_GET_SCHEDULE && option != NETBKP_OPT_SKIP_SCHEDULE) ||
        (option == NETBKP_OPT_GET_SCHEDULE && !schedule)) {
        SLIBLog(LOG_ERR, "%s(%d): %s: bad parameters!", __FILE__, __LINE__, __func__);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    try {
        SzHashPtr h = ReadTask(name);
        if (!h) {
            // Logs only the ERR_NO_SUCH_SHARE case, which ReadTask uses for every read failure; an
            // allocation failure returns quietly.
            if (SLIBErrGet() == ERR_NO_SUCH_SHARE) {
                SLIBLog(LOG_ERR, "%s(%d): %s: SLIBFileGetSection() failed, szName=%s", __FILE__,
                        __LINE__, __func__, name);
            }
            return -1;
        }
        // Slot 0 is the name as given and slots 1-7 come from the section with their defaults,
        // e.g. a section without bkp_module gives "NetBackup".
        std::array<std::string, 8> strings;
        strings[0] = name;
        for (size_t i = 0; i < kStringKeys.size(); ++i) {
            strings[i + 1] = Value(h.get(), kStringKeys[i].key, kStringKeys[i].def);
        }
        // The struct plus each string and its terminator: name "docs", user "root", module
        // "NetBackup" and five empty values need sizeof(QAVONETBKPINFO)+25 bytes.
        size_t total = sizeof(QAVONETBKPINFO);
        for (const std::string &s : strings)
            total += s.size() + 1;
        *needed = static_cast<int>(total);
        if (!buf) return 0;
        // *needed is already set, so a caller that gets ERR_BUF_TOO_SMALL can allocate that size
        // and call again.
        if (total > static_cast<size_t>(size)) return slib::Fail(ERR_BUF_TOO_SMALL);
        memset(buf, 0, static_cast<size_t>(size));
        char *end = reinterpret_cast<char *>(buf) + size;
        char **slots[] = {&buf->szShare, &buf->szServer,   &buf->szIP,     &buf->szAuthUser,
                          &buf->szPass,  &buf->szLastTime, &buf->szModule, &buf->szPass2};
        // Strings are copied backward from the end of buf, the share name ending up last; since
        // total fits in size they never reach the struct at the front.
        for (size_t i = 0; i < strings.size(); ++i) {
            end -= strings[i].size() + 1;
            memcpy(end, strings[i].c_str(), strings[i].size() + 1);
            *slots[i] = end;
        }
        // The number fields are read with atoi, so an absent or non-numeric value reads 0.
        buf->nLastStatus = atoi(Value(h.get(), "last_bkp_status", "0"));
        buf->fSSH = atoi(Value(h.get(), "ssh", "0"));
        buf->nServerType = atoi(Value(h.get(), "server_type", "0"));
        if (option == NETBKP_OPT_GET_SCHEDULE) {
            memset(schedule, 0, sizeof(*schedule));
            // The schedule is looked up by the task's own command line.
            if (QAVOScheduleGet(Command(name).c_str(), schedule) < 0) {
                SLIBLog(LOG_ERR, "%s(%d): schedule getting is failed", __FILE__, __LINE__);
                return -1;
            }
        }
        return 1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// A null name, or one whose task does not exist, adds task->szShare as a new section; the name of
// an existing task replaces that section, but only when it equals task->szShare. The file is
// written before the schedule, and the lock is held across both. Returns 1, or -1.
extern "C" int QAVONetBackupSet(const char *name, const QAVONETBKPINFO *task, int option,
                                const QAVOSCHEDULE *schedule) {
    // Share, server, login and module must be given; IP, passwords and last time may be null.
    if (!task || !task->szShare || !*task->szShare || !task->szServer || !task->szAuthUser ||
        !task->szModule ||
        (option != NETBKP_OPT_SET_SCHEDULE && option != NETBKP_OPT_SKIP_SCHEDULE) ||
        !ValidTask(task)) {
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    try {
        // The task's schedule line is the one of its own command, whatever
        // command the caller's record holds (a read-back one is cut to its
        // first word, which every task's line has).
        const std::string command = Command(task->szShare);
        QAVOSCHEDULE own{};
        if (option == NETBKP_OPT_SET_SCHEDULE && schedule) {
            // The own command must fit szCommand with its terminator; this is checked before the
            // lock is taken.
            if (command.size() >= sizeof(own.szCommand)) return slib::Fail(ERR_BAD_PARAMETERS);
            // The caller's times are kept and only szCommand is replaced by the task's own command
            // line.
            own = *schedule;
            memcpy(own.szCommand, command.c_str(), command.size() + 1);
        }
        // Held from the read of the old section to the schedule change, so two writers cannot mix
        // one task's record with another's schedule.
        TaskFileLock lock;
        if (!lock.Held()) return slib::Fail(ERR_LOCK_FAILED);
        // A new task, and a replaced task whose record gives no last time, starts with an empty
        // time and status "0"; the old section's history is never carried over.
        std::string lastTime, lastStatus = "0";
        SzHashPtr old;
        if (name) {
            old = ReadTask(name);
            // Any failure other than an absent task stops here; an absent task falls through and
            // is added.
            if (!old && SLIBErrGet() != ERR_NO_SUCH_SHARE) return -1;
            // A task is replaced under its own name only.
            if (old && strcmp(name, task->szShare) != 0) return slib::Fail(ERR_BAD_PARAMETERS);
        }
        if (old) {
            if (task->szLastTime && *task->szLastTime) {
                lastTime = task->szLastTime;
                lastStatus = std::to_string(task->nLastStatus);
            }
            // Changing the server clears the history: a task moved from one server to another gets
            // an empty time and status "0", whatever the record held.
            if (strcmp(Value(old.get(), "bkp_server", ""), task->szServer) != 0) {
                lastTime.clear();
                lastStatus = "0";
            }
        }
        SzHashPtr h = TaskHash(task, lastTime.c_str(), lastStatus.c_str());
        if (!h) return -1;
        // The write comes first: when it fails, the schedule stays as it was.
        if (!TaskFileReady()) return slib::Fail(ERR_OPEN_FAILED);
        if (old) {
            // With no new name the section is rewritten under its own name; a return of 0 reports
            // the section as absent, and any other value but 1 keeps the callee's code.
            const int written =
                ErrSLIBFileSetSection(SZF_NETBKP_CONF, task->szShare, nullptr, h.get(), kFormat);
            if (written == 0) return slib::Fail(ERR_NO_SUCH_SHARE);
            if (written != 1) return -1;
        } else {
            const int written =
                ErrSLIBFileAddSection(SZF_NETBKP_CONF, task->szShare, h.get(), kFormat);
            // A new task never takes the place of an existing one.
            if (written == 0) return slib::Fail(ERR_SHARE_EXISTS);
            if (written != 1) return -1;
        }
        // NETBKP_OPT_SET_SCHEDULE with a schedule writes the line, without one it removes the
        // task's line; NETBKP_OPT_SKIP_SCHEDULE leaves the line as it is.
        if (option == NETBKP_OPT_SET_SCHEDULE) {
            if (schedule) {
                if (QAVOScheduleSet(&own) < 0) {
                    SLIBLog(LOG_ERR, "%s(%d): schedule setting is failed : %d,%d,%d,%d,%s",
                            __FILE__, __LINE__, own.nHour, own.nInterval, own.nLastHour,
                            own.nMinute, own.szCommand);
                    return -1;
                }
            } else if (QAVOScheduleRemove(command.c_str()) < 0) {
                SLIBLog(LOG_ERR, "%s(%d): QAVOScheduleRemove(%s)", __FILE__, __LINE__,
                        command.c_str());
                return -1;
            }
        }
        // A failed release turns a written task into -1 with the lock's code.
        return lock.Release() ? 1 : -1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

namespace {
// Declared here so the delete below can check for a backup rsync that is still running; defined
// near the end of the file.
int BackupRsyncs(std::vector<int> &out);
}  // namespace

// Names are matched by their UTF-8 upper case, so "docs" removes a section "[Docs]". Null entries
// are skipped and count 0 removes nothing. Returns the number of sections removed, which can be
// more than the names given when sections differ only in case, or -1.
extern "C" int QAVONetBackupDelete(char **names, int count) {
    if (!names || count < 0) {
        SLIBLog(LOG_ERR, "%s(%d): %s: Bad arguments; nItem = [%d], pszList = [%p]\n", __FILE__,
                __LINE__, __func__, count, static_cast<void *>(names));
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    try {
        // Upper-cased names to remove; a duplicate is only logged.
        std::set<std::string> upper;
        // The schedule lines to remove: those of the names given and of the
        // sections removed, which may spell the name in other case.
        std::set<std::string> commands;
        // Upper-cased name of the running task, left empty when none runs or upper-casing fails,
        // so then no cancel is tried.
        char running[kNameSize * 4] = "";
        const std::string runningName = RunningTask();
        if (!runningName.empty() &&
            SLIBUnicodeUTF8StrUpper(runningName.c_str(), running, sizeof(running)) < 0)
            running[0] = '\0';
        bool cancelled = false;
        for (int i = 0; i < count; ++i) {
            if (!names[i]) continue;
            // No crontab line holds a line break (its writer refuses such a key).
            if (slib::OneLine(names[i])) commands.insert(Command(names[i]));
            char up[kNameSize * 4];
            // A name that cannot be upper-cased fails the whole call before any section or line is
            // touched.
            if (SLIBUnicodeUTF8StrUpper(names[i], up, sizeof(up)) < 0) return -1;
            // At most one cancel per call: the first name matching the running task has its rsync
            // stopped, then after two seconds any backup rsync still listed, or a list that cannot
            // be taken, fails the call before the file is changed.
            if (!cancelled && running[0] != '\0' && strcmp(running, up) == 0) {
                QAVONetBkpCancelCurrRsync();
                sleep(2);
                cancelled = true;
                // The task of a backup whose rsync still writes stays.
                std::vector<int> rsyncs;
                if (BackupRsyncs(rsyncs) != 0) {
                    SLIBLog(LOG_ERR, "%s(%d): %s: the backup of [%s] still runs\n", __FILE__,
                            __LINE__, __func__, names[i]);
                    return slib::Fail(ERR_SYSTEM_CALL);
                }
            }
            if (!upper.insert(up).second) {
                SLIBLog(LOG_ERR, "%s(%d): %s: Duplicate share name; szNameUpper = [%s]\n", __FILE__,
                        __LINE__, __func__, up);
            }
        }
        // Taken only after the cancel and its two-second wait, so the lock is not held while the
        // rsync stops.
        TaskFileLock lock;
        if (!lock.Held()) return slib::Fail(ERR_LOCK_FAILED);
        // The task file first: a failed rewrite leaves every task with its
        // schedule.
        int removed = 0;
        slib::Input input;
        const slib::Input::Result r = input.Read(SZF_NETBKP_CONF);
        // An absent file holds no tasks: nothing is removed, but the schedule lines of the names
        // given are still removed.
        if (r == slib::Input::kOpenFailed && errno == ENOENT) {
            removed = 0;
        } else if (r != slib::Input::kRead || input.IsDirectory()) {
            return slib::Fail(ERR_READ_FAILED);
        } else {
            // The kept lines go to a new file opened with the old file's stat; Commit puts it in
            // place and Abort discards it.
            slib::RewriteSet rewrite;
            FILE *out = rewrite.Open(SZF_NETBKP_CONF, input.Stat());
            if (!out) return -1;
            const std::string_view text = input.Text();
            bool skip = false;
            size_t pos = 0;
            // The text is cut into lines that keep their newline, so kept lines are written back
            // byte for byte and a last line without a newline stays so.
            while (pos < text.size()) {
                size_t end = text.find('\n', pos);
                end = end == std::string_view::npos ? text.size() : end + 1;
                const std::string_view line = text.substr(pos, end - pos);
                pos = end;
                // The name is the text between the header's first "[" and first "]"; skip holds
                // until the next header, so a removed section's pairs go with it, while lines
                // before the first header are always kept.
                if (BlSLIBFileIsSectionHeader(line.data(), line.size()) == 1) {
                    std::string s(line);
                    const size_t open = s.find('['), close = s.find(']');
                    std::string n = s.substr(open + 1, close - open - 1);
                    char up[kNameSize * 4];
                    skip = SLIBUnicodeUTF8StrUpper(n.c_str(), up, sizeof(up)) >= 0 &&
                           upper.count(up) > 0;
                    if (skip) {
                        ++removed;
                        // The command of the section's own spelling is added as well, so giving
                        // "docs" for "[Docs]" removes the lines of both spellings.
                        commands.insert(Command(n.c_str()));
                    }
                }
                if (!skip && !slib::WriteAll(out, line)) return slib::Fail(ERR_WRITE_FAILED);
            }
            // The file is replaced only when a section was removed; otherwise the unchanged copy
            // is thrown away.
            if (removed > 0) {
                if (!rewrite.Commit(ERR_SYSTEM_CALL)) {
                    SLIBLog(LOG_ERR, "%s(%d): %s: rename failed\n", __FILE__, __LINE__, __func__);
                    return -1;
                }
            } else {
                rewrite.Abort();
            }
        }
        // Every line is tried: one that cannot go leaves no others behind.
        bool lines = true;
        for (const std::string &command : commands) {
            // A null value removes the crontab line named by the command.
            if (QAVOSysSetCrontabLine(command.c_str(), nullptr) < 0) lines = false;
        }
        // Sections removed, or -1 when the release fails or any schedule line could not be
        // removed, even though the file is already rewritten.
        return lock.Release() && lines ? removed : -1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// Deletes one task by name through QAVONetBackupDelete and returns its result, which is above 1
// when sections differ only in case.
extern "C" int QAVONetBackupDeleteOne(const char *name) {
    if (!name) {
        SLIBLog(LOG_ERR, "%s(%d): %s: Bad arguments; szName is NULL\n", __FILE__, __LINE__,
                __func__);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    // The delete only reads the names, so the const is cast away for its char ** list.
    char *list[] = {const_cast<char *>(name)};
    return QAVONetBackupDelete(list, 1);
}

// Moves a task's section and schedule line from oldName to newName under one lock. Returns 0 when
// renamed, when network backup is unsupported, when the names are equal, or when neither task
// exists; else -1.
extern "C" int QAVONetBkpRename(const char *oldName, const char *newName) {
    if (!oldName || !newName) return slib::Fail(ERR_BAD_PARAMETERS);
    if (!NetBkpSupported() || strcmp(oldName, newName) == 0) return 0;
    try {
        TaskFileLock lock;
        if (!lock.Held()) return slib::Fail(ERR_LOCK_FAILED);
        int needed = 0;
        // A size query: 0 means the old task exists; the lock is already held because
        // QAVONetBackupGet takes none itself.
        if (QAVONetBackupGet(oldName, nullptr, 0, &needed, NETBKP_OPT_SKIP_SCHEDULE, nullptr) !=
            0) {
            if (SLIBErrGet() != ERR_NO_SUCH_SHARE) return -1;
            // A rename killed after the task went under its new name leaves
            // the old schedule line, which names no task now: run again, the
            // rename finishes by removing it.
            if (!ReadTask(newName)) return SLIBErrGet() == ERR_NO_SUCH_SHARE ? 0 : -1;
            const std::string oldCommand = Command(oldName);
            // The old line is removed only for a one-line name, the same rule the delete follows.
            if (slib::OneLine(oldName) && QAVOScheduleRemove(oldCommand.c_str()) < 0) {
                SLIBLog(LOG_ERR, "%s(%d): %s: QAVONetBackupDeleteOne(szOldName=[%s]) failed!",
                        __FILE__, __LINE__, __func__, oldName);
                return -1;
            }
            return lock.Release() ? 0 : -1;
        }
        // Sized by the first call; the record's string pointers point into this block, so it must
        // outlive moved.
        std::unique_ptr<char[]> block(new char[static_cast<size_t>(needed)]);
        auto *task = reinterpret_cast<PQAVONETBKPINFO>(block.get());
        if (QAVONetBackupGet(oldName, task, needed, &needed, NETBKP_OPT_SKIP_SCHEDULE, nullptr) !=
            1) {
            return -1;
        }
        // Checked only once the old task is known to exist.
        if (BlSLIBIsShareName(newName) != 1) return slib::Fail(ERR_BAD_PARAMETERS);
        // Another task under the new name would be shadowed by the moved one.
        if (ReadTask(newName)) {
            SLIBLog(LOG_ERR, "%s(%d): %s: a task of [%s] exists already", __FILE__, __LINE__,
                    __func__, newName);
            return slib::Fail(ERR_SHARE_EXISTS);
        }
        // Null with any code but ERR_NO_SUCH_SHARE is a failed read, not a free name.
        if (SLIBErrGet() != ERR_NO_SUCH_SHARE) return -1;
        QAVOSCHEDULE schedule{};
        const std::string oldCommand = Command(oldName), newCommand = Command(newName);
        // Only a result of 1 counts as a schedule to move; the other non-negative results move the
        // section alone.
        const int hasSchedule = QAVOScheduleGet(oldCommand.c_str(), &schedule);
        if (hasSchedule < 0) return -1;
        // The new command must fit szCommand with its terminator before it replaces the old one.
        if (newCommand.size() >= sizeof(schedule.szCommand)) return slib::Fail(ERR_BAD_PARAMETERS);
        memcpy(schedule.szCommand, newCommand.c_str(), newCommand.size() + 1);

        // The new task exists, with its schedule, before the old one goes:
        // the schedule line first, then the section under its new name in
        // one rewrite (history reset as for every new task), then the old
        // line.
        QAVONETBKPINFO moved = *task;
        moved.szShare = const_cast<char *>(newName);
        // The moved record keeps every value but the name and starts with an empty time and status
        // "0".
        SzHashPtr h = TaskHash(&moved, "", "0");
        if (!h) return -1;
        if (hasSchedule == 1 && QAVOScheduleSet(&schedule) < 0) {
            SLIBLog(LOG_ERR, "%s(%d): %s: QAVONetBackupSet(NETBKP_OPT_SET_SCHEDULE) failed!",
                    __FILE__, __LINE__, __func__);
            return -1;
        }
        // One rewrite replaces the old section with the new name and record, so the file never
        // holds both tasks.
        if (ErrSLIBFileSetSection(SZF_NETBKP_CONF, oldName, newName, h.get(), kFormat) != 1) {
            SLIBLog(LOG_ERR, "%s(%d): %s: QAVONetBackupSet(%s) failed!", __FILE__, __LINE__,
                    __func__,
                    hasSchedule == 1 ? "NETBKP_OPT_SET_SCHEDULE" : "NETBKP_OPT_SKIP_SCHEDULE");
            // The write's code is saved around the removal of the new line and set again, so the
            // caller sees why the write failed while the old task keeps only its old line.
            const SLIBERRCODE code = SLIBErrGet();
            if (hasSchedule == 1) QAVOScheduleRemove(newCommand.c_str());
            SLIBErrSet(code);
            return -1;
        }
        if (hasSchedule == 1 && QAVOScheduleRemove(oldCommand.c_str()) < 0) {
            SLIBLog(LOG_ERR, "%s(%d): %s: QAVONetBackupDeleteOne(szOldName=[%s]) failed!", __FILE__,
                    __LINE__, __func__, oldName);
            return -1;
        }
        // Logged only after the section and both lines have moved.
        QAVOLogEventWrite(QAVOLOG_CLASS_NETBKP, 1, kEventRenamed, oldName, newName, nullptr,
                          nullptr);
        return lock.Release() ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// One leading "*" is skipped and the rest must be a host name, e.g. "*nas1" is checked as "nas1";
// null gives 0.
extern "C" int BlQAVOINetBkpIsServer(const char *server) {
    if (!server) return 0;
    if (*server == '*') ++server;
    return slib::IsHostName(server) ? 1 : 0;
}

extern "C" int BlQAVOINetBkpIsAccount(const char *text) {
    // Empty text and a leading "-" are refused.
    if (!text || !*text || *text == '-') return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        // Control characters, DEL, "/", "@", ":" and the double quote are refused, e.g. "backup"
        // passes while "a@b" and "x:y" fail.
        if (*p < 0x20 || *p == 0x7F || strchr("/@:\"", *p)) return 0;
    }
    return 1;
}

// Called twice like QAVONetBackupGet: a null buf with size 0 stores the bytes needed and returns
// 0; a large enough buffer gets the section names packed by slib::PackTexts and the count is
// returned.
extern "C" int QAVONetBackupEnum(char **buf, int size, int *needed) {
    if (!needed || (buf ? size <= 0 : size != 0)) return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        std::vector<std::string> names;
        // An absent file gives no names; any other access failure still tries the enumeration, so
        // its error is the one reported.
        if (access(SZF_NETBKP_CONF, F_OK) == 0 || errno != ENOENT) {
            slib::SzListPtr list(PslSLIBSzListAlloc(1024));
            if (!list) return slib::Fail(ERR_OUT_OF_MEMORY);
            PSLIBSZLIST l = list.release();
            const int n = SLIBFileEnumSection(SZF_NETBKP_CONF, &l);
            list.reset(l);
            if (n < 0) {
                SLIBLog(LOG_ERR, "%s(%d): %s SLIBFileEnumSection(SZF_NETBKP_CONF) failed!",
                        __FILE__, __LINE__, __func__);
                return -1;
            }
            for (int i = 0; i < n; ++i)
                names.emplace_back(SzSLIBSzListGet(list.get(), i));
        }
        const size_t total = slib::PackedSize(names);
        // The size must fit the int of *needed.
        if (total > static_cast<size_t>(INT_MAX)) return slib::Fail(ERR_OUT_OF_MEMORY);
        *needed = static_cast<int>(total);
        if (!buf) return 0;
        if (total > static_cast<size_t>(size)) return slib::Fail(ERR_BUF_TOO_SMALL);
        slib::PackTexts(names, buf, size);
        return static_cast<int>(names.size());
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

namespace {

// A number field of a task string: empty reads 0, else a whole base-10 int.
bool NumberField(const char *text, int *value) {
    // Empty reads 0; otherwise strtol must use the whole text, e.g. "12" gives 12, "12x" and a
    // value beyond int fail, while leading blanks and a sign are accepted as strtol reads them.
    if (*text == '\0') {
        *value = 0;
        return true;
    }
    char *end;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

// Parses a colon-separated task string: fields 0-7 are share, server, IP, login, password, last
// time, module and second password, and fields 8-10 are status, ssh and server type; fields past
// 10 are ignored. Two calls as in QAVONetBackupGet: a null buf with *size 0 stores the size and
// returns 0, a buffer gets the record and 1.
extern "C" int QAVONetBackupSetParam(const char *param, PQAVONETBKPINFO buf, int *size) {
    if (!param || !size || (buf ? *size < 1 : *size != 0)) {
        SLIBLog(LOG_ERR, "%s(%d): szCreateParam == NULL", __FILE__, __LINE__);
        return slib::Fail(ERR_BAD_PARAMETERS);
    }
    constexpr int kFields = 11;
    try {
        slib::SzListPtr list(PslSLIBSzListAlloc(1024));
        if (!list) return slib::Fail(ERR_OUT_OF_MEMORY);
        PSLIBSZLIST l = list.release();
        // Split on ":", so no field can hold a colon.
        const int rc = SLIBStrSep(param, ":", &l);
        list.reset(l);
        if (rc < 0) return -1;
        const int fields = list->nItem;
        if (fields < kFields) {
            SLIBLog(LOG_ERR, "%s(%d): field number = [%d] < %d ", __FILE__, __LINE__, fields,
                    kFields);
            return slib::Fail(ERR_BAD_PARAMETERS);
        }
        // The numbers are checked before any size is worked out, so a bad number fails at once.
        int numbers[3];
        for (int i = 0; i < 3; ++i) {
            if (!NumberField(SzSLIBSzListGet(list.get(), 8 + i), &numbers[i]))
                return slib::Fail(ERR_BAD_PARAMETERS);
        }
        // Field 0 always, fields 1-7 when not empty.
        size_t total = sizeof(QAVONETBKPINFO);
        for (int i = 0; i < 8; ++i) {
            const char *f = SzSLIBSzListGet(list.get(), i);
            // Empty fields 1-7 take no room and leave their pointer null:
            // "docs:nas::root:::NetBackup::0:0:0" needs sizeof(QAVONETBKPINFO)+24 bytes.
            if (i == 0 || *f) total += strlen(f) + 1;
        }
        if (total > static_cast<size_t>(INT_MAX)) return slib::Fail(ERR_BAD_PARAMETERS);
        if (!buf) {
            *size = static_cast<int>(total);
            return 0;
        }
        if (total > static_cast<size_t>(*size)) return slib::Fail(ERR_BUF_TOO_SMALL);
        // Only the struct is zeroed; the string area is filled field by field.
        memset(buf, 0, sizeof(QAVONETBKPINFO));
        char **slots[] = {&buf->szShare, &buf->szServer,   &buf->szIP,     &buf->szAuthUser,
                          &buf->szPass,  &buf->szLastTime, &buf->szModule, &buf->szPass2};
        // Strings are packed backward from the end, as in QAVONetBackupGet.
        char *end = reinterpret_cast<char *>(buf) + *size;
        for (int i = 0; i < 8; ++i) {
            const char *f = SzSLIBSzListGet(list.get(), i);
            if (i != 0 && !*f) continue;
            const size_t n = strlen(f) + 1;
            end -= n;
            memcpy(end, f, n);
            *slots[i] = end;
        }
        buf->nLastStatus = numbers[0];
        buf->fSSH = numbers[1];
        buf->nServerType = numbers[2];
        return 1;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

namespace {

// Blanks, tabs, CR and LF are stripped from both ends; an all-blank line gives an empty view.
std::string_view Trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

// For each "[section]" of the file, the value of the first line whose key is key is stored in the
// caller's hash under the section name. Lines before the first header and sections without the key
// add nothing. Returns the hash's count, which includes entries it held before.
extern "C" int QAVONetBackupEnumByKey(const char *file, const char *key, PSLIBSZHASH *hash) {
    if (!file || !key || !*key || !hash || !*hash) return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        slib::FilePtr fp(fopen(file, "re"));
        if (!fp) return slib::Fail(ERR_OPEN_FAILED);
        std::string section;
        bool inSection = false, found = false;
        char *raw = nullptr;
        size_t cap = 0;
        struct LineFree {
            char **line;
            ~LineFree() { free(*line); }
        } lineFree{&raw};
        ssize_t n;
        while ((n = getline(&raw, &cap, fp.get())) >= 0) {
            // An embedded NUL fails the read, because section names and values are passed on as C
            // strings that would end there.
            if (memchr(raw, '\0', static_cast<size_t>(n)) != nullptr)
                return slib::Fail(ERR_READ_FAILED);
            const std::string_view line = Trim(std::string_view(raw, static_cast<size_t>(n)));
            // Text after the first "]" is ignored and the name is trimmed, e.g. "  [ docs ] x"
            // gives "docs".
            if (line.starts_with('[') && line.find(']') != std::string_view::npos) {
                section = Trim(line.substr(1, line.find(']') - 1));
                inSection = true;
                // Reset for each section, so only the first matching line of a section counts.
                found = false;
                continue;
            }
            if (!inSection || found) continue;
            // The key is the whole text before the first "=" (blanks
            // around it allowed): a value that holds "key=" names no key.
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos || Trim(line.substr(0, eq)) != key) continue;
            found = true;
            std::string_view value = Trim(line.substr(eq + 1));
            // One pair of surrounding double quotes is removed, e.g. "abc" in quotes gives abc; a
            // value of a lone quote is kept as it is.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (SLIBSzHashSetValue(hash, section.c_str(), std::string(value).c_str()) < 0)
                return -1;
        }
        // getline returns -1 both at the end and on error, so ferror tells them apart.
        if (ferror(fp.get())) return slib::Fail(ERR_READ_FAILED);
        return SLIBSzHashCount(*hash);
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

// Copies the share's path into out through QAVOShareGet's size query and fill; a null path copies
// "". size must exceed the length, e.g. "/volume1/docs" needs 14 bytes. Returns 0, or -1.
extern "C" int QAVONetBkpGetSharePath(const char *share, char *out, int size) {
    if (!share || !*share || !out || size < 1) return slib::Fail(ERR_BAD_PARAMETERS);
    try {
        int needed = 0;
        if (QAVOShareGet(1, share, nullptr, 0, &needed) != 0) return -1;
        std::unique_ptr<char[]> block(new char[static_cast<size_t>(needed)]);
        if (QAVOShareGet(1, share, block.get(), needed, &needed) != 1) return -1;
        const char *path = reinterpret_cast<PQAVOSHARE>(block.get())->szPath;
        const size_t len = path ? strlen(path) : 0;
        if (static_cast<size_t>(size) <= len) {
            SLIBLog(LOG_ERR, "%s (%d) Bad parameter! iSize too small", __FILE__, __LINE__);
            return slib::Fail(ERR_BUF_TOO_SMALL);
        }
        memcpy(out, path ? path : "", len + 1);
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}

namespace {

// How long a cancel waits for the backup's rsync to stop after SIGTERM.
constexpr int kRsyncStopWaitMs = 5000;

// The backup's rsync processes (program "rsync", then the mark's options) of
// the caller's account, newest last; never a shell or a search naming it,
// nor another account's rsync with the same options. -1 when the processes
// cannot be listed.
int BackupRsyncs(std::vector<int> &out) {
    int pids[256];
    // At most 256 pids are taken, and the loop never reads past the array when more are reported.
    const int found = SLIBProcGetPidsByName(QAVO_NETBKP_RSYNC_MARK, pids, 256);
    if (found < 0) return -1;
    out.clear();
    for (int i = 0; i < std::min(found, 256); ++i) {
        std::string cmdline;
        // Each process's command line is read, up to 512 bytes, with the NULs between arguments
        // turned into spaces; a process that is gone by now is skipped.
        slib::FilePtr fp(fopen(("/proc/" + std::to_string(pids[i]) + "/cmdline").c_str(), "re"));
        if (!fp) continue;
        char buf[512];
        const size_t n = fread(buf, 1, sizeof buf, fp.get());
        cmdline.assign(buf, n);
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The program's base name starts the command, e.g. "/usr/bin/rsync -a -W ..." becomes
        // "rsync -a -W ...", which must begin with the whole mark; "sh -c rsync ..." starts with
        // "sh" and is left out.
        const size_t space = cmdline.find(' ');
        const size_t slash = cmdline.rfind('/', space);
        const std::string command = cmdline.substr(slash == std::string::npos ? 0 : slash + 1);
        // Kept only when slib::MaySignal allows signalling the process.
        if (command.rfind(QAVO_NETBKP_RSYNC_MARK, 0) == 0 && slib::MaySignal(pids[i]))
            out.push_back(pids[i]);
    }
    return static_cast<int>(out.size());
}

}  // namespace

// Sends SIGTERM to the last rsync BackupRsyncs lists and waits up to kRsyncStopWaitMs for it to
// stop. Returns 0 once it has stopped, -1 when none is listed, the signal fails, or it still runs.
extern "C" int QAVONetBkpCancelCurrRsync(void) {
    try {
        std::vector<int> rsyncs;
        // A listing failure and an empty list both return -1.
        if (BackupRsyncs(rsyncs) <= 0) return -1;
        const int pid = rsyncs.back();
        // ESRCH means the process has already gone, which counts as sent.
        if (slib::Signal(pid, SIGTERM) != 0 && errno != ESRCH) {
            SLIBLog(LOG_ERR, "%s(%d): system[/bin/kill -15 %d] failed!", __func__, __LINE__, pid);
            return -1;
        }
        // Cancelled once it has stopped: a run that goes on writing is no
        // cancel.
        if (!slib::WaitStopped(pid, kRsyncStopWaitMs)) {
            SLIBLog(LOG_ERR, "%s(%d): rsync [%d] still runs after SIGTERM", __func__, __LINE__,
                    pid);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
}
