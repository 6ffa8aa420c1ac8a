/*
 * Test helpers for a simulated appliance: reading, writing and restoring files, reading the
 * captured syslog at /sim/syslog and the call log at /sim/calls.log, setting exit status and
 * output for programs under /sim/standin, and spawning processes. Each syslog read first goes
 * through SyncSyslog. It sends a marker to /dev/log and waits for the capture to echo it, so
 * messages logged earlier are in the file before it is parsed. Real-time waits call the kernel's
 * clock directly through syscall, so a preloaded library's clock functions are not consulted.
 */
#include "appliance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char **environ;

namespace qtest {

// The child gets its own process group and /dev/null for stdio. For a nonzero uid it drops all
// supplementary groups and takes uid as gid too. Failing to drop exits 126, and a failed exec
// exits 127. Groups change before the uid, because once the uid is dropped the process can no
// longer change them.
pid_t StartAs(uid_t uid, const char *path, const std::vector<std::string> &argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        freopen("/dev/null", "r", stdin);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                         setresuid(uid, uid, uid) != 0))
            _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(path, args.data());
        _exit(127);
    }
    return pid;
}

namespace {
constexpr const char *kSyslogFile = "/sim/syslog";
constexpr const char *kCallLog = "/sim/calls.log";

// On open failure, ok is false and the result is empty. Otherwise the whole file is read in
// binary.
std::string Slurp(const std::string &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *ok = false;
        return {};
    }
    *ok = true;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// getline strips each newline, so a trailing newline adds no empty last line and empty text gives
// no lines.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Parses "<PRI>Mon dd hh:mm:ss ident[pid]: message" as glibc sends it.
SyslogMsg ParseSyslog(const std::string &raw) {
    // The priority stays -1 when there is no "<n>" prefix.
    SyslogMsg m{-1, {}, raw};
    size_t p = 0;
    if (raw.size() > 2 && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string::npos) {
            // Only the severity is kept: "<15>" gives 15 & 7 = 7.
            m.priority = atoi(raw.substr(1, close - 1).c_str()) & 7;
            p = close + 1;
        }
    }
    // The time stamp is 15 characters and a blank.
    if (raw.size() >= p + 16 && raw[p + 3] == ' ' && raw[p + 15] == ' ') p += 16;
    std::string rest = raw.substr(p);
    size_t colon = rest.find(": ");
    // The text before ": " counts as the ident only if it has no blank. For example, "app[12]:
    // msg" gives ident "app", while "a b: c" keeps the whole line as the message.
    if (colon != std::string::npos && rest.find(' ') >= colon) {
        std::string ident = rest.substr(0, colon);
        size_t br = ident.find('[');
        m.ident = br == std::string::npos ? ident : ident.substr(0, br);
        rest = rest.substr(colon + 2);
    }
    // Undo the capture's escaping of newlines and backslashes.
    std::string msg;
    // "\n" becomes a newline. Any other escaped character is kept without its backslash, and a
    // lone trailing backslash stays.
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
            char n = rest[++i];
            msg += n == 'n' ? '\n' : n;
        } else {
            msg += rest[i];
        }
    }
    m.message = msg;
    return m;
}

// How long the capture may take to answer: it answers as soon as it runs,
// so this only bounds a capture that is gone or stuck.
constexpr int kSyslogAnswerSeconds = 30;

// Sends a marker through /dev/log from a socket with an address of its own
// and waits, in real time, for the capture's answer: it answers once the
// marker is in the file, and everything logged before is then there too.
std::string SyncSyslog() {
    // The pid and a rising counter make each marker unique across calls and processes.
    static int seq = 0;
    std::string marker = "<15>qtest-sync-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ADD_FAILURE() << "no socket for the syslog capture: " << strerror(errno);
        return marker;
    }
    // A bare family asks the kernel for an address (an abstract name).
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    const timeval bound{kSyslogAnswerSeconds, 0};
    // An address length of only the family makes the kernel assign an abstract address; without
    // one the capture would have nowhere to send its answer. The timeouts bound both send and
    // receive to 30 seconds.
    if (bind(s, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound)) != 0) {
        ADD_FAILURE() << "cannot prepare the syslog socket: " << strerror(errno);
        close(s);
        return marker;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (sendto(s, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&addr),
               sizeof(addr)) != static_cast<ssize_t>(marker.size())) {
        ADD_FAILURE() << "cannot reach the syslog capture: " << strerror(errno);
        close(s);
        return marker;
    }
    const auto end = RealClock() + std::chrono::seconds(kSyslogAnswerSeconds);
    // The buffer is one byte longer than the marker, so a longer datagram shows up with the wrong
    // length instead of matching.
    std::string answer(marker.size() + 1, '\0');
    bool answered = false;
    while (!answered) {
        const ssize_t n = recv(s, answer.data(), answer.size(), 0);
        // EINTR retries until the deadline. A timeout or any other error ends the wait. Datagrams
        // that are not exactly the marker are skipped.
        if (n < 0 && (errno != EINTR || RealClock() >= end)) break;
        answered = n == static_cast<ssize_t>(marker.size()) &&
                   answer.compare(0, marker.size(), marker) == 0;
    }
    close(s);
    bool ok;
    // Failures are recorded with ADD_FAILURE, not fatally, and the marker is returned either way.
    if (!answered)
        ADD_FAILURE() << "syslog capture did not answer";
    else if (Slurp(kSyslogFile, &ok).find(marker) == std::string::npos)
        ADD_FAILURE() << "syslog capture answered but did not write " << marker;
    return marker;
}
}  // namespace

// True only when QAVO_APPLIANCE is exactly "1" and /sim/appliance-root is a regular file.
bool InAppliance() {
    const char *env = getenv("QAVO_APPLIANCE");
    struct stat st;
    return env && strcmp(env, "1") == 0 && stat("/sim/appliance-root", &st) == 0 &&
           S_ISREG(st.st_mode);
}

// A file that cannot be read is a non-fatal failure and yields an empty string.
std::string ReadFile(const std::string &path) {
    bool ok;
    std::string s = Slurp(path, &ok);
    if (!ok) ADD_FAILURE() << "cannot read " << path;
    return s;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Uses lstat, so a dangling or self-referencing symlink still counts as existing.
bool FileExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// chmod runs after writing, so the mode is applied even to a file that already existed. A failed
// open returns early through ASSERT_TRUE.
void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << content;
    out.close();
    chmod(path.c_str(), mode);
}

void RemoveFile(const std::string &path) {
    unlink(path.c_str());
}

// Records the permission bits (07777) and the content. The destructor writes them back, or deletes
// the path if it did not exist at construction.
KeepFile::KeepFile(std::string path) : path_(std::move(path)) {
    struct stat st;
    existed_ = stat(path_.c_str(), &st) == 0;
    if (!existed_) return;
    mode_ = st.st_mode & 07777;
    bool ok = false;
    content_ = Slurp(path_, &ok);
    EXPECT_TRUE(ok) << "cannot read " << path_;
}

KeepFile::~KeepFile() {
    if (existed_)
        WriteFile(path_, content_, mode_);
    else
        RemoveFile(path_);
}

std::vector<SyslogMsg> Syslog() {
    std::string marker = SyncSyslog();
    bool ok;
    std::vector<SyslogMsg> msgs;
    for (const auto &line : SplitLines(Slurp(kSyslogFile, &ok))) {
        // Lines that carry any sync marker, from this call or earlier ones, are left out.
        if (line.find("qtest-sync-") != std::string::npos) continue;
        msgs.push_back(ParseSyslog(line));
    }
    return msgs;
}

void ClearSyslog() {
    // Syncing first makes pending messages reach the file before it is emptied, so they cannot
    // show up after the clear.
    SyncSyslog();
    truncate(kSyslogFile, 0);
}

// A negative priority matches messages of any priority.
bool SyslogHas(const std::string &text, int priority) {
    for (const auto &m : Syslog())
        if (m.message.find(text) != std::string::npos && (priority < 0 || m.priority == priority))
            return true;
    return false;
}

std::vector<std::vector<std::string>> Calls() {
    bool ok;
    std::vector<std::vector<std::string>> calls;
    for (const auto &line : SplitLines(Slurp(kCallLog, &ok))) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            // Splits on every tab, so adjacent tabs give empty fields. With no further tab, substr
            // takes the rest of the line.
            size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        calls.push_back(fields);
    }
    return calls;
}

void ClearCalls() {
    truncate(kCallLog, 0);
}

void SetStandinStatus(const std::string &name, int status) {
    // Writes the exit status, followed by a newline, to /sim/standin/<name>.status.
    WriteFile("/sim/standin/" + name + ".status", std::to_string(status) + "\n");
}

void SetStandinOutput(const std::string &name, const std::string &out) {
    WriteFile("/sim/standin/" + name + ".out", out);
}

// Appends to any existing configuration, so repeated calls add repeated "time fast" lines.
void FastTime() {
    const std::string conf = "/sim/kernel.conf";
    WriteFile(conf, (FileExists(conf) ? ReadFile(conf) : std::string()) + "time fast\n");
}

// Monotonic time straight from the kernel; a failing call aborts the process.
std::chrono::nanoseconds RealClock() {
    timespec ts{};
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) != 0) abort();
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Sleeps until an absolute deadline, split into whole seconds and the remaining nanoseconds (1.5 s
// ahead gives +1 s and 500000000 ns). An interrupted sleep resumes toward the same end.
void RealSleep(std::chrono::nanoseconds time) {
    const auto end = RealClock() + time;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(end);
    const timespec until{static_cast<time_t>(secs.count()),
                         static_cast<long>((end - secs).count())};
    // Until the absolute time: a signal's interruption resumes where it left.
    while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0 &&
           errno == EINTR) {
    }
}

// done is checked before each sleep and once more after the last one. The final sleep is shortened
// to the time left, so the wait never passes the limit by more than one check.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step) {
    const auto end = RealClock() + limit;
    for (;;) {
        if (done()) return true;
        const auto now = RealClock();
        if (now >= end) return false;
        RealSleep(std::min<std::chrono::nanoseconds>(step, end - now));
    }
}

// Copies the script from the source tree and makes it executable.
void InstallStandin(const std::string &path) {
    WriteFile(path, ReadFile(SourceDir() + "/sim/standin"), 0755);
}

int Exec(const std::vector<std::string> &argv, std::string *out, const std::string &input) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int outp[2], inp[2];
    // Both pipes are close-on-exec, so only the ends duplicated onto stdin and stdout reach the
    // child. stderr is inherited.
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(inp, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so reads see end-of-file once the child exits and the
    // child sees end of input after inp[1] is closed.
    close(outp[1]);
    close(inp[0]);
    if (rc != 0) {
        close(outp[0]);
        close(inp[1]);
        return -1;
    }
    if (!input.empty() && write(inp[1], input.data(), input.size()) < 0) {
    }
    close(inp[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(outp[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    close(outp[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = text;
    // Returns the exit code, or 128 plus the signal number for a killed child. Setup or spawn
    // failures return -1. posix_spawnp searches PATH for argv[0].
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int Sh(const std::string &cmd, std::string *out) {
    return Exec({"/bin/sh", "-c", cmd}, out);
}

// Copies the nItem strings of the list in order.
std::vector<std::string> Items(PSLIBSZLIST list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i)
        items.emplace_back(list->pszItem[i]);
    return items;
}

std::string SourceDir() {
    const char *s = getenv("QAVO_SRC");
    return s ? s : "";
}

std::string BuildDir() {
    const char *s = getenv("QAVO_BUILD");
    return s ? s : "";
}

// Builds environment assignments for a shell command line and appends any existing ASAN_OPTIONS
// after verify_asan_link_order=0.
std::string ShimEnv() {
    return "LD_PRELOAD=" + BuildDir() +
           "/sim/libqavoshim.so ASAN_OPTIONS=verify_asan_link_order=0:" +
           (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "");
}

std::string SourcedKey(const std::string &path, const std::string &key) {
    std::string out;
    // The file is passed as $0 and sourced; if sourcing fails the shell exits 3. "${key-<unset>}"
    // prints "<unset>" only for an unset key, and an empty value stays empty. Any nonzero exit
    // gives "<failed>".
    const int rc =
        Exec({"sh", "-c", ". \"$0\" || exit 3; printf %s \"${" + key + "-<unset>}\"", path}, &out);
    return rc == 0 ? out : "<failed>";
}

}  // namespace qtest
