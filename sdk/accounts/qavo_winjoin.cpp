// Joining a workgroup or a Windows domain: the backups, the controller
// lookups, the domain's workgroup and realm, the clock, the Kerberos login,
// net's join, the switch of smb.conf, winbindd and SMB, and the restore
// after a failure.
#include "qavo_winjoin.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qavo_net.h"
#include "qavo_time.h"
#include "slib_commit.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_proc.h"
#include "slib_rewrite.h"
#include "slib_section.h"
#include "slib_unicode.h"
#include "slib_util.h"
#include "slib_validate.h"
#include "windomain_util.h"

namespace {

using slib::Fail;

constexpr const char *kNet = "/usr/qavo/bin/net";
constexpr const char *kStepJoin = "QAVOWinJoin1";
constexpr const char *kStepRealm = "WINIGetRealm";
constexpr const char *kStepKrb5 = "WINIDoKrb5Login";
constexpr const char *kStepCheck = "WINICheckAndJoinDomain";
constexpr const char *kStepWorkgroup = "WINIWorkgroup";
constexpr const char *kErrSystem = "Error System.";
constexpr const char *kWorkgroupRefused = ";=\"><*+:\\|?,";
// The earliest domain time taken for the clock: 2000-01-01 00:00:00 UTC.
constexpr long long kEarliestTime = 946684800LL;

// A file and its backup.
struct Backup {
    const char *file;
    const char *backup;
    bool restore;  // put back after a failure
};
constexpr Backup kBackups[] = {
    {SZF_SMB_CONF, "/usr/qavo/etc/smb.conf.bak", true},
    {SZF_WIN_WORKGROUP, "/usr/qavo/etc/private/workgroup.bak", true},
    {SZF_WIN_DOMAIN_USER, "/usr/qavo/etc/private/domain_user.bak", true},
    {SZF_WIN_DOMAIN_GROUP, "/usr/qavo/etc/private/domain_group.bak", true},
    {SZF_WIN_DOMAIN_GROUP_MEMBER, "/usr/qavo/etc/private/domain_group_member.bak", false},
    {SZF_WIN_DOMACC, "/usr/qavo/etc/private/domaccbak.dat", true},
    {SZF_KRB5_CONF, "/etc/krb5.conf.bak", true},
    {SZF_NSSWITCH, "/etc/nsswitch.conf.bak", true},
};

// A join's mark: present from the moment its backups are complete until it
// has ended, either way. It holds the services as the join found them
// ("smb=yes|no", "winbindd=yes|no"). A join that finds it knows the one
// before was killed (or could not restore): the backups are the state to
// keep, not the files as they stand.
constexpr const char *kPending = "/usr/qavo/etc/private/winjoin.pending";

bool Exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// A lookup that found nothing: net ended with its status, and says so
// (0x2000). One that could not run, died or was stopped at its time-out
// keeps the runner's code: no answer, which a join never takes for "none".
int LookupEnded(int status) {
    if (status > 0) SLIBErrSet(ERR_NOT_FOUND);
    return 0;
}

// Whether a lookup that answered 0 found nothing (rather than not ending).
bool FoundNone() {
    return SLIBErrGet() == ERR_NOT_FOUND;
}

// Puts a domain list's new copy in its place once it is on the disk, under
// the lock its other writer takes.
bool InstallList(const std::string &copy, const char *list) {
    constexpr int kListLockTimeout = 10;
    slib::Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok() || fsync(fd.fd) != 0) return false;
    slib::ScopedLock lock(SLIB_LOCK_WIN, SLIB_LOCK_EX, kListLockTimeout);
    return lock.Held() && rename(copy.c_str(), list) == 0;
}

// Writes a whole small file anew through a temporary copy.
bool WriteFileAnew(const char *path, const std::string &text) {
    slib::RewriteSet rw;
    FILE *fp = rw.Open(path);
    return fp && slib::WriteAll(fp, text) && rw.Commit();
}

// The temporary Samba configuration of one join or listing.
bool WriteSmbAds(bool ads, const char *workgroup, const char *realm) {
    std::string text = "[global]\n";
    text += ads ? "security=ads\n" : "security=domain\n";
    text += "workgroup=" + std::string(workgroup) + "\n";
    text += "realm=" + std::string(ads ? realm : "*") + "\n";
    return WriteFileAnew(SZF_SMB_ADS, text);
}

// The lines of a tool's output (a last line without a line end included),
// each without its line end; hadEnd tells whether it had one.
struct Line {
    std::string text;
    bool hadEnd;
};
std::vector<Line> SplitLines(const std::string &out) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t nl = out.find('\n', start);
        const bool end = nl != std::string::npos;
        std::string_view l(out.data() + start, (end ? nl : out.size()) - start);
        lines.push_back({std::string(qwin::Chomp(l)), end});
        start = end ? nl + 1 : out.size();
    }
    return lines;
}

// The SMB service and winbindd as a join found them.
struct Services {
    bool smb = true;
    bool winbindd = false;
};

// Whether "runsamba" switches SMB on. Read twice; a setting that still
// cannot be read counts as on (SMB is started again after a failed join,
// as it always was).
bool SmbSetOn() {
    char value[256] = "";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int r = SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, "runsamba", value, sizeof value, 0);
        if (r >= 0) return r > 0 && strcasecmp(value, "yes") == 0;
    }
    return true;
}

bool SmbdRuns() {
    return BlSLIBProcExist("smbd") == 1;
}

void SetWinbindd(bool on) {
    const bool running = BlSLIBProcExist("winbindd") == 1;
    if (on && !running) {
        const char *argv[] = {"/usr/qavo/sbin/winbindd", "-D", nullptr};
        if (SLIBProcExecWaitArgv(argv, nullptr, nullptr) != 0)
            SLIBLog(LOG_ERR, "%s(%d) start winbindd failed", __func__, __LINE__);
    } else if (!on && running) {
        SLIBProcKillByName("winbindd", 1);
    }
}

void SetSmb(bool on) {
    if (WINISmbServiceSet(on ? 1 : 0) != 1)
        SLIBLog(LOG_ERR, "%s(%d) %s samba service failed", __func__, __LINE__,
                on ? "start" : "stop");
}

// Reads a file whole, a second time when the first read fails.
bool ReadWhole(slib::Input &in, const char *path) {
    slib::Input::Result r = in.Read(path);
    if (r == slib::Input::kReadFailed) r = in.Read(path);
    return r == slib::Input::kRead && !in.IsDirectory();
}

// The text of a configuration split where its sections begin: the lines
// before the first header, then each section with its header. Whether each
// piece is a [global] section goes alongside.
void SplitSections(std::string_view text, std::vector<std::string_view> &pieces,
                   std::vector<bool> &global) {
    size_t start = 0, at = 0;
    bool isGlobal = false;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        if (text[at] == '[' && at > start) {
            pieces.push_back(text.substr(start, at - start));
            global.push_back(isGlobal);
            start = at;
        }
        if (text[at] == '[')
            isGlobal = BlSLIBFileIsSectionNamed(text.data() + at, next - at, "global") == 1;
        at = next;
    }
    if (at > start || pieces.empty()) {
        pieces.push_back(text.substr(start, at - start));
        global.push_back(isGlobal);
    }
}

// smb.conf gets back the [global] section of its backup: that is all a join
// changes in it. The shares stay as they are now, for another process may
// have made, changed or removed one while the join ran or after it was
// killed. Under the lock of smb.conf's writers.
bool PutBackSmbGlobal(const Backup &b) {
    constexpr int kSmbLockTimeout = 10;
    slib::CheckedLock lock(slib::FileLockOf(b.file), SLIB_LOCK_EX, kSmbLockTimeout);
    if (!lock.Held()) return false;
    slib::Input saved, now;
    if (!ReadWhole(saved, b.backup)) return false;
    std::string out;
    if (!ReadWhole(now, b.file)) {
        if (errno != ENOENT) return false;
        out = std::string(saved.Text());
    } else {
        std::vector<std::string_view> was, is;
        std::vector<bool> wasGlobal, isGlobal;
        SplitSections(saved.Text(), was, wasGlobal);
        SplitSections(now.Text(), is, isGlobal);
        std::string global;
        for (size_t i = 0; i < was.size(); ++i) {
            if (!wasGlobal[i]) continue;
            global.append(was[i]);
            if (global.back() != '\n') global += '\n';
        }
        // Without a [global] of its own the join changed none.
        if (global.empty()) return lock.Release();
        // The saved [global] where the file's first one stands (after the
        // lines before any section when it has none); the shares as they are.
        bool hasGlobal = false;
        for (size_t i = 0; i < is.size(); ++i)
            hasGlobal = hasGlobal || isGlobal[i];
        const bool preamble = !is[0].empty() && is[0][0] != '[';
        bool placed = false;
        auto put = [&](std::string_view piece) {
            if (!out.empty() && out.back() != '\n') out += '\n';
            out.append(piece);
        };
        for (size_t i = 0; i < is.size(); ++i) {
            if (!placed && (isGlobal[i] || (!hasGlobal && !(i == 0 && preamble)))) {
                put(global);
                placed = true;
            }
            if (!isGlobal[i]) put(is[i]);
        }
        if (!placed) put(global);
    }
    slib::RewriteSet rw;
    FILE *fp = rw.Open(b.file, saved.Stat());
    return fp && slib::WriteAll(fp, out) && rw.Commit() && lock.Release();
}

// Puts a file back from its backup. The backup is copied, not moved, so a
// restore that a kill interrupts can be done again whole; a file without a
// backup did not exist (smb.conf always has one).
bool PutBack(const Backup &b) {
    const bool smbConf = b.file == std::string_view(SZF_SMB_CONF);
    slib::Input in;
    slib::Input::Result r = in.Read(b.backup);
    if (r == slib::Input::kOpenFailed && errno == ENOENT) {
        if (smbConf) return true;
        return unlink(b.file) == 0 || errno == ENOENT;
    }
    if (smbConf) return PutBackSmbGlobal(b);
    if (r != slib::Input::kRead) r = in.Read(b.backup);
    if (r != slib::Input::kRead || in.IsDirectory()) return false;
    slib::RewriteSet rw;
    FILE *fp = rw.Open(b.file, in.Stat());
    return fp && slib::WriteAll(fp, in.Text()) && rw.Commit();
}

// Puts back every file from its backup, winbindd, and SMB when smb says
// so; then the mark and the backups go. A file that cannot be put back
// keeps the mark and the backups for the next join. True when all is back.
bool RestoreAll(const Services &was, bool smb) {
    bool ok = true;
    for (const Backup &b : kBackups) {
        if (b.restore && !PutBack(b)) {
            SLIBLog(LOG_ERR, "%s(%d) restore %s failed", __func__, __LINE__, b.file);
            ok = false;
        }
    }
    SetWinbindd(was.winbindd);
    if (smb) SetSmb(was.smb);
    if (!ok) return false;
    if (unlink(kPending) != 0 && errno != ENOENT) {
        SLIBLog(LOG_ERR, "%s(%d) remove %s failed", __func__, __LINE__, kPending);
        return false;
    }
    for (const Backup &b : kBackups)
        if (b.restore) unlink(b.backup);
    return true;
}

// A mark that is no join's (damaged, cut short, a folder): the backups that
// exist go back (a file without one is left as it is, for which files the
// join had is not known, nor how it found the services, which stay as they
// are), and the mark is set aside under a name of its own, so that the next
// join goes on. False when a backup cannot be put back: the mark and the
// backups stay for the next try.
bool SetAsideBadMark(const char *why) {
    SLIBLog(LOG_ERR, "%s(%d) %s is no join's mark (%s): its backups go back", __func__, __LINE__,
            kPending, why);
    bool ok = true;
    for (const Backup &b : kBackups) {
        if (!b.restore || !Exists(b.backup)) continue;
        if (PutBack(b)) {
            SLIBLog(LOG_ERR, "%s(%d) %s put back from %s", __func__, __LINE__, b.file, b.backup);
        } else {
            SLIBLog(LOG_ERR, "%s(%d) restore %s failed", __func__, __LINE__, b.file);
            ok = false;
        }
    }
    if (!ok) return false;
    // Named by the second, and a number after it when a mark was set aside
    // in that second already: an earlier one is never written over.
    char aside[160];
    const long now = static_cast<long>(time(nullptr));
    int moved = -1;
    for (int n = 0; n < 1000; ++n) {
        if (n == 0) {
            snprintf(aside, sizeof aside, "%s.bad.%ld", kPending, now);
        } else {
            snprintf(aside, sizeof aside, "%s.bad.%ld.%d", kPending, now, n);
        }
        moved = renameat2(AT_FDCWD, kPending, AT_FDCWD, aside, RENAME_NOREPLACE);
        if (moved == 0 || errno != EEXIST) break;
    }
    if (moved != 0) {
        SLIBLog(LOG_ERR, "%s(%d) set %s aside as %s failed: %s", __func__, __LINE__, kPending,
                aside, strerror(errno));
        return false;
    }
    SLIBLog(LOG_ERR, "%s(%d) %s set aside as %s", __func__, __LINE__, kPending, aside);
    for (const Backup &b : kBackups)
        if (b.restore) unlink(b.backup);
    return true;
}

// What became of the mark of an interrupted join.
enum class Recovery { kDone, kUnreadable, kFailed };

// Undoes a join that was interrupted: its backups go back, and winbindd
// and SMB as it found them. A mark that cannot be read changes nothing; one
// that reads as no join's mark is set aside (SetAsideBadMark).
Recovery RecoverInterrupted() {
    struct stat st;
    if (lstat(kPending, &st) == 0 && !S_ISREG(st.st_mode))
        return SetAsideBadMark("not a regular file") ? Recovery::kDone : Recovery::kFailed;
    slib::Input in;
    if (in.Read(kPending) != slib::Input::kRead && in.Read(kPending) != slib::Input::kRead) {
        SLIBLog(LOG_ERR, "%s(%d) cannot read %s", __func__, __LINE__, kPending);
        return Recovery::kUnreadable;
    }
    Services was;
    int known = 0;
    for (const Line &l : SplitLines(in.Release())) {
        for (auto [key, flag] : {std::pair<const char *, bool *>{"smb=", &was.smb},
                                 std::pair<const char *, bool *>{"winbindd=", &was.winbindd}}) {
            const std::string_view text(l.text);
            if (text.rfind(key, 0) != 0) continue;
            const std::string_view value = text.substr(strlen(key));
            if (value != "yes" && value != "no") continue;
            *flag = value == "yes";
            ++known;
        }
    }
    if (known != 2)
        return SetAsideBadMark("no services recorded") ? Recovery::kDone : Recovery::kFailed;
    SLIBLog(LOG_ERR, "%s(%d) undo an interrupted join", __func__, __LINE__);
    const bool smb = SmbSetOn() != was.smb || SmbdRuns() != was.smb;
    return RestoreAll(was, smb) ? Recovery::kDone : Recovery::kFailed;
}

class Join {
  public:
    explicit Join(const QAVOWINJOIN &req) : req_(req) {}
    int Run();

  private:
    int Fail(const char *step, const char *message);
    bool MakeBackups();
    void Restore();
    int Undo();
    int Domain();
    int RpcOrAdsJoin(bool ads, bool workgroupKnown, const std::string &workgroup);
    int Complete();

    const QAVOWINJOIN &req_;
    QAVOWINJOIN work_{};
    std::string name_;  // the upper-cased (and later resolved) name
    std::string kdc_;   // the chosen KDC address
    bool backedUp_ = false;
    bool smbTouched_ = false;  // this join stopped or started SMB
    Services before_;
    std::string message_ = kErrSystem;  // why the backups could not be made
};

int Join::Fail(const char *step, const char *message) {
    ErrWINIState1Set(step, message);
    return Undo();
}

// After a failure that recorded its own message.
int Join::Undo() {
    if (backedUp_) Restore();
    unlink(SZF_SMB_ADS);
    return -1;
}

bool Join::MakeBackups() {
    // What an interrupted join saved goes back before anything is saved
    // again: its backups are the last whole state.
    const Recovery r = Exists(kPending) ? RecoverInterrupted() : Recovery::kDone;
    if (r == Recovery::kUnreadable) {
        // Never acted on: the message says which file and what to do.
        message_ = std::string("Cannot read ") + kPending +
                   ", the mark of an interrupted join: check the disk, remove the file and join "
                   "again.";
        return false;
    }
    if (r != Recovery::kDone) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) an interrupted join cannot be undone\n");
        return false;
    }
    for (const Backup &b : kBackups)
        if (b.restore && Exists(b.backup)) unlink(b.backup);
    for (const Backup &b : kBackups) {
        if (b.file != std::string_view(SZF_SMB_CONF) && !Exists(b.file)) continue;
        const char *argv[] = {"/bin/cp", "-f", b.file, b.backup, nullptr};
        const int r = SLIBProcExecWaitArgv(argv, nullptr, nullptr);
        // On the disk before the mark says they are whole.
        slib::Fd fd(r == 0 ? open(b.backup, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1);
        if (r != 0 || !fd.ok() || fsync(fd.fd) != 0) {
            SLIBLog(LOG_ERR, "run system [/bin/cp -f \"%s\" \"%s\"] failed! return value is [%d]\n",
                    b.file, b.backup, r);
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) backup files failed\n");
            return false;
        }
    }
    // The services as they are now, kept with the mark.
    before_.smb = SmbSetOn();
    before_.winbindd = BlSLIBProcExist("winbindd") == 1;
    const std::string mark = std::string("smb=") + (before_.smb ? "yes" : "no") +
                             "\nwinbindd=" + (before_.winbindd ? "yes" : "no") + "\n";
    if (!WriteFileAnew(kPending, mark)) {
        SLIBLog(LOG_ERR, "%s(%d) write %s failed", __func__, __LINE__, kPending);
        return false;
    }
    return true;
}

void Join::Restore() {
    SLIB_LOG_FUNC(LOG_ERR, "%s(%d), Restore");
    // SMB goes back on or off as it was, when this join switched it.
    if (!RestoreAll(before_, smbTouched_))
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) restore incomplete; the next join completes it");
}

int Join::Run() {
    // Every name reaches smb.conf, smb.ads and krb5.conf as one value.
    if (!qwin::SafeDomainText(req_.szName)) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) bad parameters\n");
        return Fail(kStepJoin, "Invalid workgroup name.");
    }
    if (req_.szKDC) {
        std::string kdc(req_.szKDC);
        if (kdc.size() > SLIB_NETADDR_TEXT_MAX || !BlSLIBIsIPAddress(kdc.data())) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) bad kdc ip");
            return Fail(kStepJoin, "Invalid KDC ip.");
        }
        kdc_ = kdc.c_str();
    }
    char upper[256];
    if (SLIBUnicodeUTF8StrUpper(req_.szName, upper, sizeof upper) < 0) {
        SLIBLog(LOG_ERR, "%s(%d) SLIBUnicodeUTF8StrUpper error:%x\n", __func__, __LINE__,
                SLIBErrGet());
        return Fail(kStepJoin, kErrSystem);
    }
    name_ = upper;
    work_ = req_;
    work_.szName = name_.data();
    work_.szKDC = req_.szKDC ? kdc_.data() : nullptr;
    if (!MakeBackups()) return Fail(kStepJoin, message_.c_str());
    backedUp_ = true;

    if (req_.type != QAVO_WINJOIN_DOMAIN) {
        if (strpbrk(name_.c_str(), kWorkgroupRefused)) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) bad parameters\n");
            return Fail(kStepJoin, "Invalid workgroup name.");
        }
        smbTouched_ = true;  // SMB goes back as it was after a failure
        if (WINISmbServiceSet(0) != 1) {
            SLIBLog(LOG_ERR, "%s(%d) win network error:%x", __func__, __LINE__, SLIBErrGet());
            return Fail(kStepJoin, kErrSystem);
        }
        if (QAVOWinWinbindd(0) < 0 || ErrWINISmbConfModify1(&work_, 0) < 0) {
            SLIBLog(LOG_ERR, "%s(%d) modify smb failed:%x", __func__, __LINE__, SLIBErrGet());
            return Fail(kStepJoin, kErrSystem);
        }
        return Complete();
    }
    return Domain();
}

int Join::Domain() {
    bool ads = false;
    bool workgroupKnown = false;
    std::string kdcAddress = kdc_;
    if (!req_.szKDC) {
        const int found = QAVOWinISearchLDAP(name_.c_str());
        if (found != 1 && !FoundNone()) {
            SLIB_LOG_FUNC_CODE(LOG_ERR, "%s(%d)[%X] net lookup ldap gave no answer");
            return Fail(kStepJoin, kErrSystem);
        }
        if (found == 1) {
            char list[256] = "";
            if (QAVOWinIGetKDCIP(list, sizeof list) < 0) {
                SLIBLog(LOG_ERR, "%s(%d) can't get kdc ip %s", __func__, __LINE__, SZF_WIN_KDC_IP);
                return Fail(kStepJoin, kErrSystem);
            }
            kdcAddress.assign(list, strcspn(list, ","));
            ads = true;
        }
    } else {
        ads = true;
    }
    char workgroup[64] = "";
    if (ads) {
        if (WINIWorkgroup(workgroup, sizeof workgroup, kdcAddress.c_str()) < 0) {
            // WINIWorkgroup recorded its own message.
            return Undo();
        }
        workgroupKnown = true;

        // The realm the domain names for itself.
        const char *argv[] = {
            kNet,   "ads", "info", req_.szKDC ? "-w" : "-S", req_.szKDC ? workgroup : name_.c_str(),
            nullptr};
        char wg[64] = "";
        if (req_.szKDC && WINIReadADSWorkgroup(wg, sizeof wg) < 0) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) Failed to read workgroup");
            return Fail(kStepRealm, kErrSystem);
        }
        if (req_.szKDC) argv[4] = wg;
        bool realmFound = false;
        const int status = qwin::RunToFile(argv, SZF_WIN_ADSINFO);
        if (status == 0) {
            char realm[1024] = "";
            const int r = SLIBFileGetKeyValue(SZF_WIN_ADSINFO, "Realm", realm, sizeof realm, 0);
            if (r > 0 && realm[0]) {
                if (!qwin::SafeDomainText(realm)) {
                    SLIBLog(LOG_ERR, "%s(%d) refused realm [%s]", __func__, __LINE__, realm);
                    return Fail(kStepRealm, kErrSystem);
                }
                if (SLIBUnicodeUTF8StrCaseCmp(realm, name_.c_str()) != 0) name_ = realm;
                work_.szName = name_.data();
                SLIBLog(LOG_ERR, "write realm = %s", name_.c_str());
                realmFound = true;
            } else {
                SLIBLog(LOG_ERR, "%s(%d) can't open file adsinfo, error is [%d]", __func__,
                        __LINE__, errno);
            }
        } else {
            SLIBLog(LOG_ERR, "%s(%d) can't get ads info, error is [%d]", __func__, __LINE__,
                    status);
            // Net that did not end told nothing of the domain: no reason to
            // join it another way.
            if (status < 0) return Fail(kStepRealm, kErrSystem);
        }
        unlink(SZF_SMB_ADS);
        if (!realmFound) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) change to rpc join");
            ads = false;
        }
    }
    if (ads) {
        if (QAVOWinICreateKrb5Conf(&work_) != 1) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) can't create krb5 conf");
            return Fail(kStepKrb5, kErrSystem);
        }
        if (WinIAdjustTime() < 0) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) can't adjust system time\n");
            return Fail(kStepKrb5, kErrSystem);
        }
        // The password on kinit's standard input only.
        const std::string principal = std::string(req_.szUser) + "@" + name_;
        const std::string input = std::string(req_.szPassword) + "\n";
        const char *argv[] = {"/usr/qavo/sbin/kinit", "--", principal.c_str(), nullptr};
        std::string out;
        const int status = qwin::Run(argv, input.c_str(), qwin::Stream::kErr, &out);
        if (status < 0 && out.empty()) {
            SLIBLog(LOG_ERR, "%s(%d) :%s fail", __func__, __LINE__, argv[0]);
            return Fail(kStepKrb5, kErrSystem);
        }
        if (status != 0 || !out.empty()) {
            const std::vector<Line> lines = SplitLines(out);
            const std::string msg = lines.empty() ? kErrSystem : lines.front().text;
            SLIBLog(LOG_ERR, "%s(%d) kinit failed %s", __func__, __LINE__, msg.c_str());
            return Fail(kStepKrb5, msg.c_str());
        }
        SLIBLog(LOG_ERR, "kinit success");
    }
    return RpcOrAdsJoin(ads, workgroupKnown, workgroup);
}

int Join::RpcOrAdsJoin(bool ads, bool workgroupKnown, const std::string &workgroup) {
    if (!ads) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) use domain mode");
        bool found;
        bool none = false;  // the lookup ended and found none (else no answer)
        if (workgroupKnown) {
            SLIBLog(LOG_ERR, "%s(%d) use domain workgroup %s to join", __func__, __LINE__,
                    workgroup.c_str());
            found = QAVOWinISearchDC(workgroup.c_str()) == 1;
            none = FoundNone();
            if (found) name_ = workgroup;
        } else {
            const size_t dot = name_.find('.');
            if (dot != std::string::npos) {
                name_ = name_.substr(0, std::min<size_t>(dot, 15));
                SLIBLog(LOG_ERR, "%s(%d) use short name %s to join", __func__, __LINE__,
                        name_.c_str());
            }
            found = QAVOWinISearchDC(name_.c_str()) == 1;
            none = FoundNone();
        }
        work_.szName = name_.data();
        if (!found) {
            SLIB_LOG_FUNC(LOG_ERR, "%s(%d) search pdc fail");
            return Fail(kStepJoin, none ? "Neither LDAP server nor PDC can be found." : kErrSystem);
        }
    }
    const int r = WINICheckAndJoinDomain(&work_, ads ? 1 : 0);
    if (r < 0) {
        SLIBLog(LOG_ERR, "%s(%d) check and join failed (%d)\n", __func__, __LINE__, r);
        return Undo();
    }
    smbTouched_ = true;
    if (WINISmbServiceSet(0) != 1) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) stop samba service failed\n");
        return Fail(kStepJoin, kErrSystem);
    }
    QAVOWinWinbindd(0);
    sleep(1);
    if (ErrWINISmbConfModify1(&work_, ads ? 1 : 0) < 0) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) modify configuration failed\n");
        return Fail(kStepJoin, kErrSystem);
    }
    if (QAVOWinWinbindd(1) < 0) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) start winbindd failed\n");
        return Fail(kStepJoin, kErrSystem);
    }
    return Complete();
}

int Join::Complete() {
    if (WINISmbServiceSet(1) != 1) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) QavoWinNetwork fail");
        return Fail(kStepJoin, kErrSystem);
    }
    if (WINISetAccount(&req_) < 0) return Fail(kStepJoin, kErrSystem);
    if (req_.type == QAVO_WINJOIN_DOMAIN &&
        (QAVOWinGetDomainUG(0) < 0 || QAVOWinGetDomainUG(1) < 0)) {
        // SMB goes back as it was, over the restored smb.conf.
        return Fail(kStepJoin, "Wbinfo fail. It might be domain name error.");
    }
    if (req_.type == QAVO_WINJOIN_DOMAIN) SLIBLog(LOG_ERR, "joined domain");
    // The join is whole: nothing is left for a next join to undo. A mark
    // that stays would have the next join undo this one, so then it fails.
    if (unlink(kPending) != 0 && errno != ENOENT) {
        SLIBLog(LOG_ERR, "%s(%d) remove %s failed", __func__, __LINE__, kPending);
        return Fail(kStepJoin, kErrSystem);
    }
    ErrWINIState1Set(kStepJoin, "success");
    unlink(SZF_SMB_ADS);
    return 0;
}

}  // namespace

extern "C" int QAVOWinJoin1(const QAVOWINJOIN *req) {
    // One join or leave at a time: a second one fails at once and changes
    // nothing, not even the state the running join reports in.
    slib::ScopedLock one(SLIB_LOCK_WIN, SLIB_LOCK_EX, 0);
    if (!one.Held()) {
        SLIB_LOG_FUNC_CODE(LOG_ERR, "%s(%d)[%X] another join or leave is running");
        return -1;
    }
    ErrWINIState1Set(kStepJoin, "start");
    if (!req || !req->szName || !req->szUser || !req->szPassword) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) bad parameters");
        ErrWINIState1Set(kStepJoin, kErrSystem);
        return Fail(ERR_BAD_PARAMETERS);
    }
    // The account is stored as one line "user%password" and handed to
    // the tools whole: no line break anywhere, no '%' in the user, and no
    // user the tools would take for an option.
    if (!*req->szUser || !slib::OneLine(req->szUser) || !slib::OneLine(req->szPassword) ||
        strchr(req->szUser, '%') || qwin::OptionLike(req->szUser) ||
        strlen(req->szPassword) >= SLIB_PROC_INPUT_MAX) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) bad parameters");
        ErrWINIState1Set(kStepJoin, kErrSystem);
        return Fail(ERR_BAD_PARAMETERS);
    }
    try {
        Join join(*req);
        return join.Run();
    } catch (const std::bad_alloc &) {
        ErrWINIState1Set(kStepJoin, kErrSystem);
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int WINICheckAndJoinDomain(const QAVOWINJOIN *req, int ads) {
    if (!req || !req->szName || !req->szUser || !req->szPassword) {
        ErrWINIState1Set(kStepCheck, kErrSystem);
        return Fail(ERR_BAD_PARAMETERS);
    }
    try {
        std::string message;
        bool joined = false;
        if (!ads) {
            if (!WriteSmbAds(false, req->szName, "*")) {
                SLIB_LOG_FUNC(LOG_ERR, "%s(%d) can't open smb.ads\n");
                ErrWINIState1Set(kStepCheck, kErrSystem);
                unlink(SZF_SMB_ADS);
                return -1;
            }
            // The password goes on standard input, never on the command line.
            const std::string input = std::string(req->szPassword) + "\n";
            const char *argv[] = {kNet,        "rpc", "join",      "-U",
                                  req->szUser, "-s",  SZF_SMB_ADS, nullptr};
            std::string out;
            const int status = qwin::Run(argv, input.c_str(), qwin::Stream::kBoth, &out);
            unlink(SZF_SMB_ADS);
            if (status < 0 && out.empty()) {
                SLIBLog(LOG_ERR, "%s(%d) %s failed", __func__, __LINE__, kNet);
                ErrWINIState1Set(kStepCheck, kErrSystem);
                return -1;
            }
            const std::string want = std::string("Joined domain ") + req->szName;
            for (const Line &l : SplitLines(out)) {
                if (l.text.find(want) != std::string::npos) {
                    joined = true;
                    break;
                }
                // Each line ends with a '.' in the message, its own line end
                // dropped whatever it is.
                message += l.text;
                if (!l.text.empty() && l.text.back() != '.') message += '.';
            }
            if (!joined || status != 0) {
                SLIB_LOG_FUNC(LOG_ERR, "%s(%d) rpc join failed");
                ErrWINIState1Set(kStepCheck, message.empty() ? kErrSystem : message.c_str());
                return -1;
            }
        } else {
            char workgroup[64] = "";
            if (WINIReadADSWorkgroup(workgroup, sizeof workgroup) < 0) {
                SLIB_LOG_FUNC(LOG_ERR, "%s(%d) Failed to read workgroup");
                ErrWINIState1Set(kStepCheck, kErrSystem);
                return -1;
            }
            if (!WriteSmbAds(true, workgroup, req->szName)) {
                SLIB_LOG_FUNC(LOG_ERR, "%s(%d) write smb.ads fail");
                ErrWINIState1Set(kStepCheck, kErrSystem);
                unlink(SZF_SMB_ADS);
                return -1;
            }
            char host[64] = "";
            char upper[256] = "";
            if (QAVOLnxGetHostname(host) < 0) {
                SLIB_LOG_FUNC(LOG_ERR, "%s(%d) get host name fail");
                ErrWINIState1Set(kStepCheck, kErrSystem);
                unlink(SZF_SMB_ADS);
                return -1;
            }
            if (SLIBUnicodeUTF8StrUpper(host, upper, sizeof upper) < 0) {
                SLIB_LOG_FUNC(LOG_ERR, "%s(%d) string upper hostname fail");
                ErrWINIState1Set(kStepCheck, kErrSystem);
                unlink(SZF_SMB_ADS);
                return -1;
            }
            const char *argv[] = {kNet, "ads", "join", "-s", SZF_SMB_ADS, nullptr};
            std::string out;
            const int status = qwin::Run(argv, nullptr, qwin::Stream::kOut, &out);
            unlink(SZF_SMB_ADS);
            if (status < 0 && out.empty()) {
                SLIBLog(LOG_ERR, "%s(%d) :%s fail", __func__, __LINE__, kNet);
                ErrWINIState1Set(kStepCheck, kErrSystem);
                return -1;
            }
            const std::string want =
                std::string("Joined '") + upper + "' to realm '" + req->szName + "'";
            for (const Line &l : SplitLines(out)) {
                if (l.text.find("Using short domain name") != std::string::npos) continue;
                if (l.text.find(want) == std::string::npos) message = l.text;
                break;
            }
            // Net's own status counts too: silence is no success.
            joined = message.empty() && status == 0;
            if (!joined) {
                if (message.empty()) message = kErrSystem;
                SLIBLog(LOG_ERR, "%s(%d) ads join failed (%d)", __func__, __LINE__, status);
                ErrWINIState1Set(kStepCheck, message.c_str());
                return -1;
            }
        }
        SLIBLog(LOG_ERR, "joined domain");
        return 0;
    } catch (const std::bad_alloc &) {
        unlink(SZF_SMB_ADS);
        ErrWINIState1Set(kStepCheck, kErrSystem);
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int QAVOWinISearchLDAP(const char *domain) {
    if (!domain || qwin::OptionLike(domain)) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return 0;
    }
    const char *argv[] = {kNet, "lookup", "ldap", domain, nullptr};
    const int status = qwin::RunToFile(argv, SZF_WIN_KDC_IP);
    SLIBLog(LOG_ERR, "%d /usr/qavo/bin/net lookup ldap %s 1>%s", status, domain, SZF_WIN_KDC_IP);
    if (status == 0) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) net lookup ldap success.");
        return 1;
    }
    SLIB_LOG_FUNC(LOG_ERR, "%s(%d) net lookup ldap fail.");
    return LookupEnded(status);
}

extern "C" int QAVOWinISearchDC(const char *name) {
    if (!name || qwin::OptionLike(name)) {
        SLIBErrSet(ERR_BAD_PARAMETERS);
        return 0;
    }
    const char *argv[] = {kNet, "lookup", "dc", name, nullptr};
    const int status = qwin::RunToFile(argv, SZF_WIN_PDC_IP);
    return status == 0 ? 1 : LookupEnded(status);
}

extern "C" int WINIWorkgroup(char *buf, int size, const char *address) {
    if (!buf || size < 2 || !address || qwin::OptionLike(address)) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) bad parameter");
        ErrWINIState1Set(kStepWorkgroup, kErrSystem);
        return Fail(ERR_BAD_PARAMETERS);
    }
    try {
        const char *argv[] = {"/usr/qavo/bin/nmblookup", "-A", address, nullptr};
        std::string out;
        const int status = qwin::Run(argv, nullptr, qwin::Stream::kOut, &out);
        if (status < 0 && out.empty()) {
            SLIBLog(LOG_ERR, "%s(%d): %s fail", __func__, __LINE__, argv[0]);
            ErrWINIState1Set(kStepWorkgroup, kErrSystem);
            return -1;
        }
        // A name table from a query that failed, was killed or cut short is
        // none: no workgroup is taken from it.
        if (status != 0) {
            SLIBLog(LOG_ERR, "didn't find real workgroup!! cmd:/usr/qavo/bin/nmblookup -A %s (%d)",
                    address, status);
            ErrWINIState1Set(kStepWorkgroup, "Can't get domain workgroup.");
            return -1;
        }
        std::string workgroup;
        for (const Line &l : SplitLines(out)) {
            if (l.text.find("#1c$ - #GROUP$") == std::string::npos || l.text.size() < 2) continue;
            const size_t end = l.text.find_first_of(" \t", 1);
            std::string word = l.text.substr(1, end == std::string::npos ? end : end - 1);
            if (word.size() > static_cast<size_t>(size) - 1) word.resize(size - 1);
            if (word.empty() || word == "INet~Services") continue;
            // It becomes smb.conf's workgroup: one safe value only.
            if (!qwin::SafeDomainText(word.c_str())) continue;
            workgroup = word;
            break;
        }
        if (workgroup.empty()) {
            SLIBLog(LOG_ERR, "didn't find real workgroup!! cmd:/usr/qavo/bin/nmblookup -A %s",
                    address);
            ErrWINIState1Set(kStepWorkgroup, "Can't get domain workgroup.");
            return -1;
        }
        if (!WriteFileAnew(SZF_WIN_WORKGROUP, "Workgroup: " + workgroup + "\n")) {
            SLIBLog(LOG_ERR, "%s(%d) failed to write %s", __func__, __LINE__, SZF_WIN_WORKGROUP);
            ErrWINIState1Set(kStepWorkgroup, kErrSystem);
            return -1;
        }
        memset(buf, 0, static_cast<size_t>(size));
        memcpy(buf, workgroup.data(), workgroup.size());
        SLIBLog(LOG_ERR, "get domain workgroup:%s", workgroup.c_str());
        return 0;
    } catch (const std::bad_alloc &) {
        ErrWINIState1Set(kStepWorkgroup, kErrSystem);
        return Fail(ERR_OUT_OF_MEMORY);
    }
}

extern "C" int WinIAdjustTime(void) {
    char text[32] = "";
    // Decimal seconds, digits only, from 2000 on: an empty or broken answer
    // never sets the clock back to 1970.
    const int r = SLIBFileGetKeyValue(SZF_WIN_ADSINFO, "Server_time", text, sizeof text, 0);
    char *end = nullptr;
    errno = 0;
    const long long t = r > 0 && text[0] >= '0' && text[0] <= '9' ? strtoll(text, &end, 10) : -1;
    if (t < kEarliestTime || errno != 0 || !end || *end != '\0' ||
        static_cast<long long>(static_cast<time_t>(t)) != t) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) get Server_time fail\n");
        return Fail(ERR_BAD_PARAMETERS);
    }
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(t);
    if (settimeofday(&tv, nullptr) != 0) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) set time fail\n");
        return Fail(ERR_EXEC_FAILED);
    }
    if (QAVOHWSetRTCTime(static_cast<time_t>(t)) < 0) {
        SLIB_LOG_FUNC(LOG_ERR, "%s(%d) set rtc time fail\n");
        return -1;
    }
    return 0;
}

extern "C" int WINIGetNTData(const QAVOWINJOIN *req, int reserved, int ads) {
    (void)reserved;
    if (!req || !req->szName) return Fail(ERR_BAD_PARAMETERS);
    try {
        if (ads) {
            char workgroup[64] = "";
            if (!qwin::SafeDomainText(req->szName) ||
                WINIReadADSWorkgroup(workgroup, sizeof workgroup) < 0 ||
                !WriteSmbAds(true, workgroup, req->szName)) {
                SLIB_LOG_FUNC(LOG_ERR, "%s(%d) can't open smb.ads\n");
                unlink(SZF_SMB_ADS);
                return -1;
            }
        }
        int result = 0;
        for (int groups = 0; groups <= 1 && result == 0; ++groups) {
            const char *list = groups ? SZF_WIN_DOMAIN_GROUP : SZF_WIN_DOMAIN_USER;
            // A copy of this call's own: a listing beside it never writes
            // into it, and only a whole answer replaces the list.
            const std::string tmp = std::string(list) + ".tmp." + std::to_string(getpid());
            const char *argv[] = {"/usr/qavo/bin/wbinfo", groups ? "-g" : "-u", nullptr};
            const int status = qwin::RunToFile(argv, tmp.c_str());
            if (status == 0 && InstallList(tmp, list)) continue;
            unlink(tmp.c_str());
            result = -1;
            if (ads) {
                SLIBErrSet(ERR_UNICODE);
                SLIBLog(LOG_ERR, "%s(%d) %s failed\n", __func__, __LINE__, argv[0]);
            } else if (status == 1) {
                SLIBErrSet(ERR_DOMAIN_QUERY);
            } else if (status == 2) {
                SLIBErrSet(groups ? ERR_NO_FREE_GID : ERR_NO_FREE_UID);
            } else {
                SLIBErrSet(ERR_UNICODE);
            }
            if (!ads)
                SLIBLog(LOG_ERR,
                        groups ? "%s(%d) net rpc group failed (%d)\n"
                               : "%s(%d) net rpc user failed (%d)\n",
                        __func__, __LINE__, status);
        }
        unlink(SZF_SMB_ADS);
        return result;
    } catch (const std::bad_alloc &) {
        unlink(SZF_SMB_ADS);
        return Fail(ERR_OUT_OF_MEMORY);
    }
}
