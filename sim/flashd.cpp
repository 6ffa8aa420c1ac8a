// qavo-flashd: the flash emulator. Serves the chip of an appliance
// description as a FUSE file system inside the appliance root:
//   mtd0.. mtd_vender  the MTD devices (windows onto the chip), bound onto /dev
//   chip               the whole chip, raw (image load and dump)
//   journal            every device operation, one line each (snapshot at open)
//   status             geometry, windows, lock and power state (snapshot at open)
//   mtd                the kernel's partition list, /proc/mtd (snapshot at open)
//   control            write fault and state lines here
// Usage: qavo-flashd DESCRIPTION-FILE DIR MOUNTPOINT READY-FD
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "flashchip.h"
#include "fuse_serve.h"

namespace {

// The single chip that every handler below works on. main fills it with Init before Serve starts,
// so each handler can find a device from the path alone.
qsim::Chip gChip;

enum Kind { kNone, kRoot, kDevice, kChipFile, kJournal, kStatus, kControl, kProcMtd };

// The fixed names are checked before the device names, so a device called "chip" or "mtd" would be
// treated as that file. *dev is set only for kDevice, and a nested path such as "/a/b" matches
// only if HasDevice accepts "a/b".
Kind Classify(const char *path, std::string *dev) {
    if (strcmp(path, "/") == 0) return kRoot;
    if (path[0] != '/') return kNone;
    std::string name(path + 1);
    if (name == "chip") return kChipFile;
    if (name == "journal") return kJournal;
    if (name == "status") return kStatus;
    if (name == "control") return kControl;
    if (name == "mtd") return kProcMtd;
    if (gChip.HasDevice(name)) {
        *dev = name;
        return kDevice;
    }
    return kNone;
}

// The journal, status, control and mtd files report size 0. Their reads are not cut at that size,
// because FsOpen sets direct_io on them.
int FsGetattr(const char *path, struct stat *st, fuse_file_info *) {
    std::string dev;
    memset(st, 0, sizeof *st);
    switch (Classify(path, &dev)) {
        case kRoot:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        case kDevice:
            st->st_size = static_cast<off_t>(gChip.DeviceSize(dev));
            break;
        case kChipFile:
            st->st_size = static_cast<off_t>(gChip.Bytes().size());
            break;
        case kJournal:
        case kStatus:
        case kControl:
        case kProcMtd:
            break;
        case kNone:
            return -ENOENT;
    }
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
}

int FsReaddir(const char *, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
              fuse_readdir_flags) {
    // The devices are listed first, in the order Devices gives, and the fixed files follow.
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (auto &d : gChip.Devices())
        fill(buf, d.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const char *n : {"chip", "journal", "status", "control", "mtd"})
        fill(buf, n, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int FsOpen(const char *path, fuse_file_info *fi) {
    std::string dev;
    Kind k = Classify(path, &dev);
    if (k == kNone || k == kRoot) return -ENOENT;
    // With direct_io on and keep_cache off, every read and write reaches the handlers, so chip
    // contents never come from the page cache.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = 0;
    if (k == kJournal || k == kStatus || k == kProcMtd) {
        // The text is taken once, here, so operations after the open never change what this
        // descriptor reads.
        const int r = qsim::OpenSnapshot(fi, k == kJournal  ? gChip.JournalText()
                                             : k == kStatus ? gChip.StatusText()
                                                            : gChip.ProcMtdText());
        if (r != 0) return r;
    }
    // O_TRUNC on a device is only recorded. The device size stays what the layout gave it.
    if (k == kDevice && (fi->flags & O_TRUNC)) gChip.NoteTruncate(dev);
    return 0;
}

int FsRead(const char *path, char *buf, size_t size, off_t off, fuse_file_info *fi) {
    std::string dev;
    auto *ubuf = reinterpret_cast<uint8_t *>(buf);
    switch (Classify(path, &dev)) {
        case kDevice:
            // Read returns bytes or a negative errno, and either one passes straight back to FUSE.
            return static_cast<int>(gChip.Read(dev, off, ubuf, size));
        case kChipFile: {
            const auto &b = gChip.Bytes();
            // The raw chip is read from its bytes directly, with no journal entry and no fault
            // check.
            return qsim::ReadBytes(b.data(), b.size(), buf, size, off);
        }
        case kJournal:
        case kStatus:
        case kProcMtd:
            return qsim::ReadSnapshot(fi, buf, size, off);
        case kControl:
            return 0;
        default:
            return -ENOENT;
    }
}

int FsWrite(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *) {
    std::string dev;
    auto *ubuf = reinterpret_cast<const uint8_t *>(buf);
    switch (Classify(path, &dev)) {
        case kDevice:
            // The writer's pid is set before Write, so that a `kill` line counted by this write
            // acts on this process.
            gChip.SetCaller(fuse_get_context()->pid);
            return static_cast<int>(gChip.Write(dev, off, ubuf, size));
        case kChipFile: {
            // Raw write, as a programmer would: no NOR rules, no journal.
            auto &b = gChip.Bytes();
            // A write starting at or past the chip's end fails. A write that crosses the end is
            // cut short. For example, on a 4194304-byte chip, off 4194300 with size 16 gives n =
            // 4.
            if (static_cast<uint64_t>(off) >= b.size()) return -ENOSPC;
            size_t n = std::min<uint64_t>(size, b.size() - off);
            memcpy(&b[off], buf, n);
            return static_cast<int>(n);
        }
        case kControl: {
            // The lines are applied in order, and the first one that fails returns its error. The
            // lines before it stay applied. A last line with no newline is still read.
            std::istringstream in(std::string(buf, size));
            std::string line;
            while (std::getline(in, line))
                if (int r = gChip.Control(line)) return r;
            // Reporting the full size tells the writer that all its bytes were taken.
            return static_cast<int>(size);
        }
        case kJournal:
        case kStatus:
        case kProcMtd:
            return -EACCES;
        default:
            return -ENOENT;
    }
}

int FsTruncate(const char *path, off_t, fuse_file_info *) {
    // Device sizes are the kernel's: truncation (dd's O_TRUNC) changes nothing.
    std::string dev;
    Kind k = Classify(path, &dev);
    if (k == kNone || k == kRoot) return -ENOENT;
    if (k == kDevice) gChip.NoteTruncate(dev);
    return 0;
}

int FsIoctl(const char *path, unsigned int cmd, void *, fuse_file_info *, unsigned int flags,
            void *data) {
    std::string dev;
    // Only devices take requests. Requests from 32-bit compat callers are refused with ENOSYS.
    if (Classify(path, &dev) != kDevice) return -ENOTTY;
    if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
    // The direction bits of the request number decide the buffers. A write-direction request
    // passes data in, a read-direction request passes it out, and a request with both shares one
    // buffer. A request with neither passes null pointers with length 0.
    size_t sz = _IOC_SIZE(cmd);
    const void *in = (_IOC_DIR(cmd) & _IOC_WRITE) ? data : nullptr;
    void *out = (_IOC_DIR(cmd) & _IOC_READ) ? data : nullptr;
    // The caller is recorded before the request runs, as in FsWrite.
    gChip.SetCaller(fuse_get_context()->pid);
    return gChip.Ioctl(dev, cmd, in, in ? sz : 0, out, out ? sz : 0);
}

void *FsInit(fuse_conn_info *, fuse_config *cfg) {
    qsim::Uncached(cfg);
    // With use_ino off, FUSE assigns inode numbers itself.
    cfg->use_ino = 0;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: qavo-flashd DESCRIPTION DIR MOUNTPOINT READY-FD\n");
        return 2;
    }
    // atoi gives 0 when argv[4] is not a number.
    int ready = atoi(argv[4]);
    std::ifstream f(argv[1]);
    std::stringstream ss;
    ss << f.rdbuf();
    qsim::Config cfg;
    std::string err;
    // The stream is checked after its whole content has been copied. A failed open therefore also
    // ends here, with the "cannot read" message whenever err is still empty.
    if (!f || !qsim::ParseDescription(ss.str(), argv[2], &cfg, &err) || !gChip.Init(cfg, &err)) {
        if (err.empty()) err = std::string("cannot read ") + argv[1];
        fprintf(stderr, "qavo-flashd: %s\n", err.c_str());
        return 1;
    }
    fuse_operations ops{};
    ops.getattr = FsGetattr;
    ops.readdir = FsReaddir;
    ops.open = FsOpen;
    ops.release = qsim::FsReleaseSnapshot;
    ops.read = FsRead;
    ops.write = FsWrite;
    ops.truncate = FsTruncate;
    ops.ioctl = FsIoctl;
    ops.init = FsInit;
    int loop = 0;
    // Serve sets loop. A negative value means the service loop failed.
    if (!qsim::Serve("qavo-flashd", "qavoflash", ops, argv[3], ready, &loop)) return 1;
    // A positive result is the signal that asked it to stop: a clean end.
    return loop >= 0 ? 0 : 1;
}
