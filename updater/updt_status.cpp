#include "updt_status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "qavo_mtd.h"
#include "slib_errcode.h"
#include "slib_file.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"
#include "slib_rewrite.h"
#include "slib_util.h"
#include "updt_patchinfo.h"

namespace {

// Retries of the progress writer's lock after the first try, and the pause
// after each failed retry.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

bool WriteAt0(int fd, const char *text) {
    size_t len = strlen(text), done = 0;
    while (done < len) {
        ssize_t w = pwrite(fd, text + done, len - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Every status file of the updater (progress, message, log) is opened here.
// They live in folders others may write to: a link planted at the name is
// never followed, nothing but a regular file is opened and no open blocks,
// and only a file of root's own that no one else may write is used; anything
// else at the name is removed and a fresh file made.
int OpenStatusFile(const char *path, int accmode) {
    return slib::OpenOwnFile(path, accmode, 0644);
}

// The whole text of an open file; false when a read fails.
bool ReadAll(int fd, std::string *text) {
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
        at += n;
    }
}

bool WriteAll(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The message file's text with the key's line set as the key/value writer
// sets it: the first line of the key replaced where it stands (later ones
// dropped), or the line appended; "%s=\"%s\"\n", with a backslash before
// each character the shell reads specially between double quotes.
std::string WithKeyLine(const std::string &text, const char *key, const char *value) {
    std::string escaped;
    for (const char *p = value; *p; ++p) {
        if (*p == '"' || *p == '$' || *p == '`' || *p == '\\') escaped += '\\';
        escaped += *p;
    }
    const std::string line = slib::FormatKeyValue("%s=\"%s\"\n", key, escaped);
    std::string out;
    bool matched = false;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string probe = text.substr(at, end - at);
        if (BlSLIBFileMatchKey(probe.data(), key)) {
            if (!matched) out += line;
            matched = true;
        } else {
            out.append(text, at, end - at);
        }
        at = end;
    }
    if (!matched) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += line;
    }
    return out;
}

// The most of a command's output that goes to the update log.
constexpr size_t kOutputMax = 8192;

// While it lives, the process's standard output and error go to a file in
// memory, so that a command run meanwhile writes there and not to the
// terminal the updater may run on; the destructor puts the process's own
// descriptors back (a closed one closed again).
class Capture {
  public:
    Capture() {
        int fd = memfd_create("updater-command", MFD_CLOEXEC);
        // A process started with a standard descriptor closed may get it.
        if (fd >= 0 && fd <= STDERR_FILENO) {
            const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(fd);
            fd = high;
        }
        if (fd < 0) return;
        fflush(stdout);
        fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            // A descriptor that cannot be kept aside is left as it is.
            saved_[i] = fcntl(STDOUT_FILENO + i, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (saved_[i] < 0 && errno != EBADF) continue;
            moved_[i] = dup2(fd, STDOUT_FILENO + i) >= 0;
        }
        fd_ = fd;
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    ~Capture() {
        if (fd_ < 0) return;
        fflush(stdout);
        fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            if (saved_[i] >= 0) {
                if (moved_[i]) dup2(saved_[i], STDOUT_FILENO + i);
                close(saved_[i]);
            } else if (moved_[i]) {
                close(STDOUT_FILENO + i);
            }
        }
        close(fd_);
    }

    // What was written, up to kOutputMax bytes, and how many bytes more.
    std::string Text(size_t *more) const {
        std::string out;
        *more = 0;
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size <= 0) return out;
        const size_t size = static_cast<size_t>(st.st_size);
        out.resize(std::min(size, kOutputMax));
        ssize_t got = pread(fd_, &out[0], out.size(), 0);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        *more = size - out.size();
        return out;
    }

  private:
    int fd_ = -1;
    int saved_[2] = {-1, -1};
    bool moved_[2] = {false, false};
};

// Each line a command wrote goes to the update log, named by the program
// ("dd: 16+0 records in") unless the line names it already.
void LogOutput(const char *cmd, const std::string &text, size_t more) {
    std::string prog(cmd, strcspn(cmd, " \t"));
    prog = prog.substr(prog.rfind('/') == std::string::npos ? 0 : prog.rfind('/') + 1);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const bool named = !prog.empty() && (line.rfind(prog + ":", 0) == 0 ||
                                             line.find("/" + prog + ":") != std::string::npos);
        UPDTLog((named || prog.empty() ? line : prog + ": " + line).c_str());
    }
    if (more > 0)
        UPDTLog(
            (prog + ": " + std::to_string(more) + " bytes more of its output left out").c_str());
}

}  // namespace

extern "C" int UPDTWriteStatusFile(const char *szPath, const char *szText, int blRetry) {
    if (!szPath || !szText) return -1;
    const int fd = OpenStatusFile(szPath, O_RDWR);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool locked = false;
        for (int i = 0; blRetry && i < kLockRetries && !locked; ++i) {
            locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!locked) usleep(kLockPauseUs);
        }
        if (!locked) {
            close(fd);
            return -2;
        }
    }
    int result = WriteAt0(fd, szText) ? 0 : -3;
    if (result == 0 && fdatasync(fd) != 0) result = -3;
    flock(fd, LOCK_UN);
    close(fd);
    return result;
}

extern "C" void UPDTSetProgress(char chStage, int value) {
    char rec[16];
    snprintf(rec, sizeof rec, "%c:%d:      ", chStage, value);
    UPDTWriteStatusFile(UPDT_PROGRESS_FILE, rec, 1);
}

extern "C" void UPDTSetMessage(const char *szKey, const char *szValue) {
    if (!szKey || !szValue) return;
    char rec[1024];
    snprintf(rec, sizeof rec, "%s=\"%s\"", szKey, szValue);
    UPDTWriteStatusFile(UPDT_MESSAGE_FILE, rec, 1);
}

extern "C" int UPDTWriteMessage(const char *szKey, const char *szValue) {
    if (!szKey || !szValue || !*szKey || strpbrk(szKey, "=\r\n") || strpbrk(szValue, "\r\n"))
        return -1;
    try {
        // The file at the name is made the updater's own first (a fresh
        // empty one when anything else stood there); only its text is read.
        slib::Fd fd(OpenStatusFile(UPDT_MESSAGE_FILE, O_RDWR));
        struct stat st;
        std::string text;
        if (!fd.ok() || fstat(fd.fd, &st) != 0 || !ReadAll(fd.fd, &text)) return -1;
        const std::string out = WithKeyLine(text, szKey, szValue);
        // The new text replaces the file whole or not at all.
        slib::RewriteSet rw;
        FILE *fp = rw.Open(UPDT_MESSAGE_FILE, st);
        if (!fp || fwrite(out.data(), 1, out.size(), fp) != out.size()) return -1;
        return rw.Commit() ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

extern "C" void UPDTLog(const char *szMsg) {
    if (!szMsg) return;
    char when[64] = {};
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    slib::Fd fd(OpenStatusFile(UPDT_LOG_FILE, O_RDWR | O_APPEND));
    if (!fd.ok()) return;
    // A last line without its newline must not run into the new one.
    struct stat st;
    char last = '\n';
    if (fstat(fd.fd, &st) == 0 && st.st_size > 0 && pread(fd.fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    std::string line;
    try {
        line = std::string(last == '\n' ? "" : "\n") + when + "\t" + szMsg + "\n";
    } catch (...) {
        return;
    }
    if (WriteAll(fd.fd, line)) fsync(fd.fd);
}

extern "C" void UPDTTruncateLog(void) {
    struct stat st;
    if (lstat(UPDT_LOG_FILE, &st) != 0 || st.st_size <= UPDT_LOG_MAX_SIZE) return;
    slib::Fd fd(OpenStatusFile(UPDT_LOG_FILE, O_WRONLY));
    if (fd.ok() && ftruncate(fd.fd, 0) == 0) fsync(fd.fd);
}

extern "C" int UPDTExecute(const char *szCmd) {
    if (!szCmd) return -1;
    int status;
    std::string text;
    size_t more = 0;
    {
        // What the command says (dd's statistics, a tool's complaint) is
        // the update's record, not the terminal's.
        Capture capture;
        status = SLIBSysSystem(szCmd);
        try {
            text = capture.Text(&more);
        } catch (const std::bad_alloc &) {
            text.clear();
        }
    }
    try {
        LogOutput(szCmd, text, more);
    } catch (const std::bad_alloc &) {
    }
    if (status == -1) {
        SLIBLog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCmd,
                -1);
        return -1;
    }
    // Only a normal end with status 0 is success: a shell killed by a signal
    // (or whose command was) is a failure too, reported as 128 + the signal.
    int code = WIFEXITED(status)     ? WEXITSTATUS(status)
               : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                     : -1;
    if (code != 0) {
        SLIBLog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCmd,
                code);
        return -1;
    }
    return 0;
}

namespace {
bool gBackupKept = false;
}  // namespace

extern "C" void UPDTKeepBackup(const char *szDir) {
    if (!szDir) return;
    const std::string line = std::string("The backup of the old flash is kept in ") + szDir;
    SLIBLog(LOG_ERR, "%s", line.c_str());
    UPDTLog(line.c_str());
    gBackupKept = true;
}

extern "C" int BlUPDTBackupKept(void) {
    return gBackupKept ? 1 : 0;
}

extern "C" int UPDTLockAll(int lock) {
    for (const PARTDEVMAP *row = gPartDevMap; row->szDevice; ++row) {
        if (BlUPDTIsNeverWritten(row->szPart)) continue;
        if (lock == 1) {
            if (QAVOMTDLockPartition(row->szDevice) != 0) {
                SLIBLog(LOG_ERR, "%s: QAVOMTDLockPartition(%s) fail", __func__, row->szDevice);
                return -1;
            }
        } else if (QAVOMTDUnlockPartition(row->szDevice) != 0) {
            SLIBLog(LOG_ERR, "%s: QAVOMTDUnlockPartition(%s) fail", __func__, row->szDevice);
            return -1;
        }
    }
    return 0;
}

extern "C" int UPDTLockAllPartition(void) {
    return UPDTLockAll(1);
}

extern "C" int UPDTUnlockAllPartition(void) {
    return UPDTLockAll(0);
}
