/*
 * Sets up and tears down the simulated appliance, and gives access to it. Up parses a description
 * and clears any earlier run with Down. It then writes the kernel settings, the hardware-version
 * line and the serial line. If the description has flash, it starts the flash emulator mounted at
 * kMount, binds each emulator device file over a /dev entry and links kProcMtd to the emulator's
 * partition list. Down undoes all of this from the files Up left behind. The chip, journal,
 * status, window and control calls all work through files under kMount, so they answer only
 * between Up and Down; Appliance ties Up and Down to an object's lifetime.
 */
#include "qavosim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fuse_launch.h"

namespace qsim {

namespace {

constexpr const char *kMount = "/sim/flash";
constexpr const char *kDescFile = "/sim/appliance.desc";
constexpr const char *kPidFile = "/sim/flash.pid";
constexpr const char *kDaemonLog = "/sim/flashd.log";
// One device name per line, written as the binds are laid so that RemoveDevices undoes exactly
// those.
constexpr const char *kDevList = "/sim/flash.devices";
constexpr const char *kKernelConf = "/sim/kernel.conf";
constexpr const char *kKernelLog = "/sim/kernel.log";
constexpr const char *kHwVersion = "/proc/sys/kernel/qavo_hw_version";
constexpr const char *kSerial = "/proc/sys/kernel/qavo_serial";
// The kernel's partition list as the shim shows it: the emulator's file.
constexpr const char *kProcMtd = "/sim/proc/mtd";

// Returns false only when the file cannot be opened, and leaves *out untouched in that case.
bool Slurp(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// Truncates first; checking the stream after close means a failed write or close also returns
// false.
bool Spit(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    return static_cast<bool>(out);
}

// On failure, a message from the launcher wins; otherwise the daemon log, with trailing newlines
// stripped, becomes the reason.
bool StartDaemon(const std::string &dir, std::string *err) {
    mkdir(kMount, 0755);
    const pid_t pid =
        StartFuseDaemon(QSIM_FLASHD, {"qavo-flashd", kDescFile, dir, kMount}, 4, kDaemonLog, err);
    if (pid < 0) {
        if (!err->empty()) return false;
        std::string msg;
        Slurp(kDaemonLog, &msg);
        while (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
        *err = "the flash emulator did not start: " + msg;
        return false;
    }
    // StopDaemon finds the daemon only through this file; the write's result is not checked.
    Spit(kPidFile, std::to_string(pid) + "\n");
    return true;
}

// Without a pid file there is nothing to stop, so repeated Down calls are harmless here. The mount
// is detached before the daemon is stopped.
void StopDaemon() {
    std::string s;
    if (!Slurp(kPidFile, &s)) return;
    pid_t pid = static_cast<pid_t>(atol(s.c_str()));
    umount2(kMount, MNT_DETACH);
    StopFuseDaemon(pid);
    unlink(kPidFile);
}

// Blank lines are skipped; each listed entry is unbound, then removed.
void RemoveDevices() {
    std::string list;
    if (!Slurp(kDevList, &list)) return;
    std::istringstream in(list);
    std::string dev;
    while (std::getline(in, dev)) {
        if (dev.empty()) continue;
        std::string path = "/dev/" + dev;
        umount2(path.c_str(), MNT_DETACH);
        unlink(path.c_str());
    }
    unlink(kDevList);
}

}  // namespace

// Parsing comes first, so a bad description leaves a running simulation untouched; Down then
// clears the previous run before anything new is written.
bool Up(const std::string &description, const std::string &dir, std::string *err) {
    Config cfg;
    if (!ParseDescription(description, dir, &cfg, err)) return false;
    Down();
    if (!cfg.kernel.empty()) {
        std::string conf;
        for (auto &l : cfg.kernel)
            conf += l + "\n";
        if (!Spit(kKernelConf, conf)) {
            *err = "cannot write the kernel settings";
            return false;
        }
    }
    mkdir("/sim/proc", 0755);
    if (cfg.hw_version_set && !Spit(kHwVersion, cfg.hw_version + "\n")) {
        *err = "cannot write the hardware-version line";
        return false;
    }
    if (cfg.serial_set && !Spit(kSerial, cfg.serial + "\n")) {
        *err = "cannot write the serial number";
        return false;
    }
    // A description without flash ends here: settings written, no emulator.
    if (!cfg.flash) return true;
    // The daemon is given kDescFile, so the description must be saved before it starts.
    if (!Spit(kDescFile, description) || !StartDaemon(dir, err)) return false;
    // Device files: each a bind of the emulator's file over a /dev entry.
    // (The emulator started: the description lays out a chip.)
    std::string list;
    for (auto &dev : Chip::DevicesOf(cfg)) {
        std::string path = "/dev/" + dev, src = std::string(kMount) + "/" + dev;
        // A bind mount needs an existing target, so an empty file is created first.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        // The name is listed before the bind is tried, so Down also removes the entry created for
        // a failed bind.
        list += dev + "\n";
        if (fd < 0 || mount(src.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            *err = "cannot bind " + src + " to " + path + ": " + strerror(errno);
            Spit(kDevList, list);
            Down();
            return false;
        }
    }
    Spit(kDevList, list);
    // symlink fails on an existing path, so any old link is removed first.
    unlink(kProcMtd);
    if (symlink((std::string(kMount) + "/mtd").c_str(), kProcMtd) != 0) {
        *err = std::string("cannot lay ") + kProcMtd + ": " + strerror(errno);
        Down();
        return false;
    }
    return true;
}

// Runs the steps of Up in reverse, and each step tolerates missing files, which lets Up call it
// when nothing is up.
void Down() {
    unlink(kProcMtd);
    RemoveDevices();
    StopDaemon();
    unlink(kDescFile);
    unlink(kKernelConf);
    unlink(kKernelLog);
}

// Returns empty when open or a read fails. The buffer starts at the chip's size, or 65536 if stat
// fails or reports 0. For a 4 MiB chip, the buffer fills, the probe read returns 0 and the result
// is 4 MiB with no regrowth.
std::vector<uint8_t> ReadChip() {
    // Read straight into the result, to its end: a test reads the whole chip
    // around every update it runs, and copies of it through a stream and a
    // string were most of that read's cost.
    std::vector<uint8_t> out;
    const int fd = open((std::string(kMount) + "/chip").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    out.resize(fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 65536);
    size_t done = 0;
    for (;;) {
        // If the probe finds n more bytes, they are appended and the buffer doubles to twice the
        // new length.
        if (done == out.size()) {
            // At the size it had: only bytes found beyond it make more room.
            uint8_t probe[4096];
            const ssize_t n = read(fd, probe, sizeof probe);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) out.clear();
            if (n <= 0) break;
            out.resize(done);
            out.insert(out.end(), probe, probe + n);
            done = out.size();
            out.resize(done * 2);
            continue;
        }
        const ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Cuts the unfilled tail; an error has already emptied out.
    if (!out.empty()) out.resize(done);
    return out;
}

// Copies 1 MiB pieces and finishes partial writes. It succeeds only if nothing failed, the close
// succeeded and at least one byte was copied, so an empty chip counts as failure. The target is
// truncated even when the copy fails later.
bool DumpChip(const std::string &path) {
    // Through one piece of memory, not a chip-sized one: the tools dump the
    // chip around every rehearsed update.
    const int in = open((std::string(kMount) + "/chip").c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<uint8_t> piece(1 << 20);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, piece.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        if (!ok) break;
        total += static_cast<uint64_t>(n);
    }
    close(in);
    return close(out) == 0 && ok && total > 0;
}

// 0 means no chip file, so no running emulator; main relies on this.
uint64_t ChipSize() {
    struct stat st;
    if (stat((std::string(kMount) + "/chip").c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// The size is checked on the opened file. pwrite at offset done resumes after short writes, and
// stops on 0 or error.
bool WriteChip(const std::vector<uint8_t> &bytes) {
    int fd = open((std::string(kMount) + "/chip").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The whole chip or nothing.
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != bytes.size()) {
        close(fd);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, done);
        if (n <= 0) break;
        done += n;
    }
    close(fd);
    return done == bytes.size();
}

bool Control(const std::string &line) {
    return WriteControl(kMount, line);
}

// Parses "dev kind offset length result" lines. strtoull with base 0 reads the 0x hex that
// qavo-sim prints; missing fields keep JournalRec's defaults.
std::vector<JournalRec> Journal() {
    std::string s;
    std::vector<JournalRec> out;
    if (!Slurp(std::string(kMount) + "/journal", &s)) return out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        JournalRec r;
        std::string off, len;
        ls >> r.dev >> r.kind >> off >> len >> r.result;
        r.offset = strtoull(off.c_str(), nullptr, 0);
        r.length = strtoull(len.c_str(), nullptr, 0);
        out.push_back(r);
    }
    return out;
}

std::string Status() {
    std::string s;
    Slurp(std::string(kMount) + "/status", &s);
    return s;
}

// The first status line of the form "window DEV START SIZE NLOCKED" wins, and only non-null
// outputs are filled. START is cut to 32 bits; false if no line matches.
bool Window(const std::string &dev, uint32_t *start, uint64_t *size, uint64_t *locked_blocks) {
    std::istringstream in(Status());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string w, d, st, sz;
        uint64_t nl = 0;
        ls >> w >> d >> st >> sz >> nl;
        if (w != "window" || d != dev) continue;
        if (start) *start = static_cast<uint32_t>(strtoul(st.c_str(), nullptr, 0));
        if (size) *size = strtoull(sz.c_str(), nullptr, 0);
        if (locked_blocks) *locked_blocks = nl;
        return true;
    }
    return false;
}

// One string per line; empty when the log does not exist.
std::vector<std::string> KernelLog() {
    std::string s;
    std::vector<std::string> out;
    if (!Slurp(kKernelLog, &s)) return out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Up's reason becomes the exception text, so no Appliance exists if setup failed, and the
// destructor's Down never runs for it.
Appliance::Appliance(const std::string &description, const std::string &dir) {
    std::string err;
    if (!Up(description, dir, &err)) throw std::runtime_error("simulated appliance: " + err);
}

Appliance::~Appliance() {
    Down();
}

bool Appliance::Dump(const std::string &path) const {
    return DumpChip(path);
}

}  // namespace qsim
