// Running a program and reading its output together with its exit status.
#include "slib_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "slib_errcode.h"
#include "slib_proc.h"
#include "slib_util.h"

namespace slib {

CommandOutput RunCommand(const char *const *argv, int timeout, const char *input,
                         OutStreams which) {
    CommandOutput r;
    try {
        // The output goes to an unnamed file in memory: it never fills a
        // pipe the caller would have to drain while the program runs, and no
        // other account can take the room it needs (as it could in /tmp).
        const Fd file(memfd_create("qavo-run", MFD_CLOEXEC));
        const int fd = file.fd;
        if (!file.ok()) {
            SLIBErrSet(ERR_CREATE_FAILED);
            return r;
        }
        const int status = SLIBProcExecWaitIO(argv, input, which == OutStreams::kErr ? -1 : fd,
                                              which == OutStreams::kOut ? -1 : fd, timeout);
        bool whole = lseek(fd, 0, SEEK_SET) == 0;
        char buf[4096];
        while (whole) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) whole = false;
            if (n <= 0) break;
            r.text.append(buf, static_cast<size_t>(n));
        }
        if (!whole) {
            SLIBErrSet(ERR_READ_FAILED);
            r.status = -1;
            return r;
        }
        r.status = status;
    } catch (const std::bad_alloc &) {
        SLIBErrSet(ERR_OUT_OF_MEMORY);
        r.status = -1;
    }
    return r;
}

}  // namespace slib
