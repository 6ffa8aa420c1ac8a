/*
 * Records a stream's file size before an append and cuts the file back to such a length, keeping
 * errno unchanged.
 */
#include "slib_append.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace slib {

off_t AppendStart(FILE *fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return -1;
    return st.st_size;
}

bool CutBack(FILE *fp, off_t length) {
    const int saved = errno;
    // Buffered unwritten bytes are dropped so a later flush cannot regrow the file.
    __fpurge(fp);
    clearerr(fp);
    bool ok = length >= 0;
    if (ok) {
        int r;
        do {
            r = ftruncate(fileno(fp), length);
        } while (r != 0 && errno == EINTR);
        ok = r == 0 && fsync(fileno(fp)) == 0;
    }
    errno = saved;
    return ok;
}

}  // namespace slib
