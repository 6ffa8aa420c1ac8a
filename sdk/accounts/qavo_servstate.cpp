// What the service switch reads before it acts on the file services: the
// transports of the AFP server line, whether AppleTalk and AFP run, whether
// SMB is switched on; and the web file manager's cache of domain shares,
// which it clears when SMB restarts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "qavo_apple.h"
#include "qavo_smb.h"
#include "qavo_windomain.h"
#include "service_util.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"
#include "slib_proc.h"
#include "slib_util.h"
#include "slib_rewrite.h"

namespace {

constexpr const char *kSource = qsvc::kAppleSource;
constexpr const char *kAtalkdPid = "/var/run/atalkd.pid";
constexpr const char *kAfpdPid = "/var/run/afpd.pid";
constexpr const char *kStartApple = "/var/tmp/startapple";
constexpr const char *kWebfmDir = "/tmp/webfm";
constexpr const char *kValidShareCache = "webfm.domain.validshare";

// The first line of afpd.conf (whole, however long) split at blanks, tabs
// and newlines into at most max tokens; the number of tokens, or -1 when the
// file does not open.
int ServerLineTokens(std::string &line, std::string_view *tokens, int max) {
    slib::FilePtr fp(fopen(SZF_QAVO_AFPD_CONF, "re"));
    if (!fp) return slib::Fail(ERR_OPEN_FAILED);
    char *raw = nullptr;
    size_t cap = 0;
    const ssize_t got = getline(&raw, &cap, fp.get());
    try {
        // A line is a text: a NUL byte ends it.
        line.assign(raw ? raw : "", got > 0 ? strnlen(raw, static_cast<size_t>(got)) : 0);
    } catch (const std::bad_alloc &) {
        free(raw);
        return slib::Fail(ERR_OUT_OF_MEMORY);
    }
    free(raw);
    int n = 0;
    const std::string_view text(line);
    size_t at = 0;
    while (n < max && (at = text.find_first_not_of(" \t\n", at)) != std::string_view::npos) {
        const size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
        tokens[n++] = text.substr(at, end - at);
        at = end;
    }
    return n;
}

}  // namespace

extern "C" int QAVOAppleQueryNetwork(void) {
    if (ErrSLIBFileLock(SLIB_LOCK_APPLE | SLIB_LOCK_SH, 5) != 0) {
        SLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    std::string line;
    std::string_view tokens[3];
    const int n = ServerLineTokens(line, tokens, 3);
    int result = -1;
    if (n >= 3) {
        result = 0;
        if (tokens[1] == "-tcp") result |= QAVO_APPLE_TCP;
        if (tokens[2] == "-ddp") result |= QAVO_APPLE_DDP;
    }
    if (SLIBErrSLIBFileUnlock(SLIB_LOCK_APPLE) != 0) {
        SLIBErrSet(ERR_UNLOCK_FAILED);
        return -1;
    }
    return result;
}

extern "C" int QAVOAppleTestAppleRunning(void) {
    char value[64] = "";
    const int r = SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, "runafp", value, sizeof(value), 0);
    if (r < 0) {
        SLIBLog(LOG_ERR, "%s:%s(%d) Can't read key SZK_RUNAFP. szValue = [%s], nRet = [%d]",
                kSource, __func__, __LINE__, value, r);
        return -1;
    }
    if (strcmp(value, "no") == 0) return 0;
    if (BlSLIBProcIsPidFileAlive(kAtalkdPid) != 1) return 0;
    struct stat st;
    // Only root's own marker: /var/tmp is everyone's.
    if (lstat(kStartApple, &st) == 0 && slib::IsOwnFile(st)) return 1;
    return BlSLIBProcIsPidFileAlive(kAfpdPid) == 1 ? 1 : 0;
}

extern "C" int BlQAVOSambaIsEnabled(void) {
    return qsvc::QavoinfoKeyIsYes("runsamba") ? 1 : 0;
}

extern "C" int QAVOWinWebfmCacheClear(void) {
    // /tmp is everyone's: only root's own folder there is the cache, never
    // a link or another user's folder at its name.
    const int dfd = open(kWebfmDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    DIR *dir = nullptr;
    if (dfd >= 0 && fstat(dfd, &st) == 0 && st.st_uid == geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        dir = fdopendir(dfd);
    if (!dir) {
        if (dfd >= 0) {
            SLIBLog(LOG_ERR, "%s(%d) %s is not root's own folder, left alone", __func__, __LINE__,
                    kWebfmDir);
            close(dfd);
        }
        SLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    // Entries are removed by their whole name relative to the open folder,
    // so a long name is never cut into the name of some other file.
    const int fd = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (strstr(e->d_name, kValidShareCache)) unlinkat(fd, e->d_name, 0);
    }
    closedir(dir);
    return 0;
}
