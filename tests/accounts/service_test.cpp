/*
 * Exercises the service table of eight numbered services: their records and keys, the links under
 * /var/services that place a service on a volume, listing by mode and by volume, turning services
 * off by key, by volume or all at once, the network start and stop sequence, and the rewriting of
 * php.ini. Shares are placed by their path in the Samba config (kShares); other services are
 * placed by where their link points. Several tests hold a shared file lock in this process to make
 * key writes fail and check how far each call still gets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_download.h"
#include "qavo_netservice.h"
#include "qavo_service.h"
#include "qavo_share.h"
#include "services_support.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_lock.h"

namespace {

using svctest::SetKey;
using Ids = std::vector<int>;
using Strings = std::vector<std::string>;

// Returns "<absent>" when the key is missing or unreadable, so it can be told apart from an empty
// value; values are limited to the 64-byte buffer.
std::string Key(const char *key) {
    char value[64];
    int r = SLIBFileGetKeyValue(SLIB_QAVOINFO_PATH, key, value, sizeof(value), 0);
    return r > 0 ? value : "<absent>";
}

std::string LinkOf(const std::string &path) {
    char buf[256];
    // readlink does not add a terminator, so the string is built from the returned length; targets
    // over 256 bytes would be cut.
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// Replaces any existing link at that path; the ASSERT only ends this helper, not the calling test.
void Link(const std::string &target, const std::string &link) {
    mkdir(SZD_SERVICES, 0755);
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

void MakeDir(const std::string &dir) {
    // Single quotes keep the path as one shell word.
    ASSERT_EQ(qtest::Sh("mkdir -p '" + dir + "'"), 0) << dir;
}

// Mounts a small tmpfs as a data volume, read-only when asked.
void MountVolume(int n, bool readOnly = false) {
    // A 1 MB tmpfs is enough, because only whether the volume is mounted and writable matters.
    const std::string dir = "/volume" + std::to_string(n);
    std::string cmd = "mkdir -p " + dir + " && mount -t tmpfs -o size=1m tmpfs " + dir;
    if (readOnly) cmd += " && mount -o remount,ro " + dir;
    ASSERT_EQ(qtest::Sh(cmd), 0) << cmd;
}

// capacity is passed in count and must not exceed 10, the size of ids; the returned count decides
// how many entries are kept.
Ids List(int mode, int capacity = 10) {
    int ids[10];
    int count = capacity;
    EXPECT_EQ(QAVOServiceGetAll(ids, &count, mode), 0) << mode;
    return Ids(ids, ids + count);
}

Ids OnVolume(int volume) {
    int ids[10];
    int count = 10;
    EXPECT_EQ(QAVOServiceGetByVolume(ids, &count, volume), 0) << volume;
    return Ids(ids, ids + count);
}

// Web lies on volume 2 and photo on volume 1; music is under /share, on no volume, and video has
// no share. Share names are matched without regard to case, since "web" finds [Web].
const char kShares[] =
    "[global]\n"
    "\tworkgroup=WORKGROUP\n"
    "[Web]\n"
    "\tpath=/volume2/Web\n"
    "\tguest ok=no\n"
    "\twriteable=no\n"
    "[photo]\n"
    "\tpath=/volume1/photo\n"
    "\tguest ok=no\n"
    "\twriteable=no\n"
    "[music]\n"
    "\tpath=/share/music\n"
    "\tguest ok=no\n"
    "\twriteable=no\n";

TEST(ServiceInfo, RecordsComeFromTheServiceTable) {
    struct Case {
        int id;
        const char *name, *link, *key;
        int shareType;
    } cases[] = {
        {1, "web", "/var/services/web", "runweb", SERVICE_SHARE_SHARE},
        {2, "photo", "/var/services/photo", "runphoto", SERVICE_SHARE_SHARE},
        {3, "NetBackup", "/var/services/NetBackup", "runnetbkp", SERVICE_SHARE_SHARE},
        {4, "download", "/var/services/download", "download_enabled", SERVICE_SHARE_HIDDEN},
        {5, "video", "/var/services/video", "runmediaservice", SERVICE_SHARE_SHARE},
        {6, "music", "/var/services/music", "runmediaservice", SERVICE_SHARE_SHARE},
        {7, "mysql", "/var/services/mysql", "runmysql", SERVICE_SHARE_DATABASE},
        {8, "spool", "/var/services/printer", "", SERVICE_SHARE_HIDDEN},
    };
    for (const Case &c : cases) {
        QAVOSERVICE svc;
        // Filling with 0x5A shows that every checked field was written, including the empty
        // szTarget and volume 0.
        memset(&svc, 0x5A, sizeof(svc));
        EXPECT_EQ(QAVOServiceInfoGet(c.id, &svc), 0) << c.id;
        EXPECT_EQ(svc.id, c.id);
        EXPECT_EQ(svc.volume, 0);
        EXPECT_STREQ(svc.szName, c.name);
        EXPECT_STREQ(svc.szLink, c.link);
        EXPECT_STREQ(svc.szKey, c.key);
        EXPECT_STREQ(svc.szTarget, "");
        EXPECT_EQ(svc.iShareType, c.shareType);
        EXPECT_EQ(svc.fHasKey, c.key[0] ? 1 : 0);
    }
    QAVOSERVICE svc;
    // 0, 9 and -1 fall outside the ids 1 to 8.
    for (int bad : {0, 9, -1}) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOServiceInfoGet(bad, &svc), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
    }
    EXPECT_TRUE(qtest::SyslogHas("NO Service found", LOG_ERR));
    EXPECT_EQ(QAVOServiceInfoGet(1, nullptr), -1);
}

TEST(ServiceInfo, LinkStatesGiveTheVolume) {
    // "/volume3/" is 9 characters, plus 43 gives 52, one more than the 51 a link target may hold.
    const std::string longTarget = "/volume3/" + std::string(43, 'd');  // 52 characters
    MakeDir("/volume2/web");
    MakeDir(longTarget);
    MakeDir("/volume1/@database/mysql");
    struct Case {
        const char *what;
        const char *target;  // nullptr: no link
        int result, volume;
        const char *recorded;
    } cases[] = {
        {"no link", nullptr, 0, 0, ""},
        {"a directory", "/volume2/web", 1, 2, "/volume2/web"},
        {"a database folder", "/volume1/@database/mysql", 1, 1, "/volume1/@database/mysql"},
        {"a folder that is gone", "/volume4/web", 0, 0, ""},
        {"outside the volumes", "/tmp", 0, 0, ""},
        {"too long for the record", longTarget.c_str(), 0, 0, ""},
    };
    for (const Case &c : cases) {
        // Each case starts from no link; svc is not preset, so the 0 cases also show the fields
        // were cleared.
        unlink("/var/services/web");
        if (c.target) Link(c.target, "/var/services/web");
        QAVOSERVICE svc;
        EXPECT_EQ(QAVOServiceInfoGet(SERVICE_WEB, &svc), c.result) << c.what;
        EXPECT_EQ(svc.volume, c.volume) << c.what;
        EXPECT_STREQ(svc.szTarget, c.recorded) << c.what;
    }

    // Something at the link's place that is no link cannot be read as one.
    unlink("/var/services/web");
    // A directory where the link should be makes readlink fail; the call returns -1 with
    // ERR_UNICODE.
    MakeDir("/var/services/web");
    QAVOSERVICE svc;
    EXPECT_EQ(QAVOServiceInfoGet(SERVICE_WEB, &svc), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_UNICODE));
    // An empty path fails with ERR_BAD_PARAMETERS rather than giving volume 0.
    EXPECT_EQ(QAVOServiceLinkVolumeGet(""), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST(ServiceLink, EachServiceLinksToItsFolderOnEachVolume) {
    struct Case {
        int id;
        const char *folder;
        // Download, mysql and spool point to fixed @ folders, not to the folder name passed in.
        const char *form;  // the target with %d for the volume
    } cases[] = {
        {SERVICE_WEB, "web", "/volume%d/web"},
        {SERVICE_PHOTO, "photo", "/volume%d/photo"},
        {SERVICE_NETBACKUP, "NetBackup", "/volume%d/NetBackup"},
        {SERVICE_DOWNLOAD, "download", "/volume%d/@download"},
        {SERVICE_VIDEO, "video", "/volume%d/video"},
        {SERVICE_MUSIC, "music", "/volume%d/music"},
        {SERVICE_MYSQL, "mysql", "/volume%d/@database/mysql"},
        {SERVICE_SPOOL, "spool", "/volume%d/@spool"},
    };
    // rmdir only succeeds on an empty directory; when it does, LinkSet must create the directory
    // again.
    rmdir(SZD_SERVICES);
    for (int volume = 1; volume <= 4; ++volume) {
        for (const Case &c : cases) {
            // For each volume the same link is pointed somewhere else, so LinkSet replaces an
            // existing link.
            ASSERT_EQ(QAVOServiceLinkSet(c.id, c.folder, volume), 0) << c.folder << volume;
            QAVOSERVICE svc;
            QAVOServiceInfoGet(c.id, &svc);
            char expected[64];
            snprintf(expected, sizeof(expected), c.form, volume);
            EXPECT_EQ(LinkOf(svc.szLink), expected);
            EXPECT_EQ(QAVOServiceLinkVolumeGet(svc.szLink), volume) << expected;
        }
    }
    struct stat st;
    ASSERT_EQ(stat(SZD_SERVICES, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Neither group nor others may write the directory.
    EXPECT_EQ(st.st_mode & 022, 0u) << "others may not plant links";
}

TEST(ServiceLink, BadRequestsLeaveTheLinkAlone) {
    ASSERT_EQ(QAVOServiceLinkSet(SERVICE_WEB, "web", 1), 0);
    struct Case {
        int id;
        const char *share;
        int volume;
    } cases[] = {
        {SERVICE_WEB, "web", 0},
        {SERVICE_WEB, "web", 5},
        {SERVICE_WEB, "", 2},
        {SERVICE_WEB, nullptr, 2},
        {SERVICE_WEB, "../../etc", 2},
        {SERVICE_WEB, "..", 2},
        // A 54-character target: cut to 51 it would name another folder.
        {SERVICE_WEB, "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs", 2},
        {9, "web", 2},
    };
    for (const Case &c : cases) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOServiceLinkSet(c.id, c.share, c.volume), -1) << (c.share ? c.share : "-");
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
    }
    // After all the refusals the link still points where the first call put it.
    EXPECT_EQ(LinkOf("/var/services/web"), "/volume1/web");
    // A 51-character target is the longest that fits.
    const std::string longest(51 - strlen("/volume2/"), 'x');
    EXPECT_EQ(QAVOServiceLinkSet(SERVICE_WEB, longest.c_str(), 2), 0);
    EXPECT_EQ(LinkOf("/var/services/web"), "/volume2/" + longest);
}

TEST(ServiceLink, WhatStandsInsteadOfTheLinkFolderIsReplaced) {
    ASSERT_EQ(qtest::Sh("rm -rf /var/services"), 0);
    // A regular file sits where the links directory belongs; LinkSet replaces it with a directory.
    qtest::WriteFile(SZD_SERVICES, "not a folder");
    EXPECT_EQ(QAVOServiceLinkSet(SERVICE_MYSQL, "mysql", 3), 0);
    EXPECT_EQ(LinkOf("/var/services/mysql"), "/volume3/@database/mysql");
}

TEST(ServiceList, CapacityAndModes) {
    // A capacity of exactly 8 holds all services.
    EXPECT_EQ(List(QAVO_SERVICE_LIST_ALL, 8), (Ids{1, 2, 3, 4, 5, 6, 7, 8}));
    int ids[8] = {};
    int count = 7;
    // With room for 7, the first 7 ids are written before the call fails; count stays 7 and the
    // eighth slot keeps its 0.
    EXPECT_EQ(QAVOServiceGetAll(ids, &count, QAVO_SERVICE_LIST_ALL), -1);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(Ids(ids, ids + 8), (Ids{1, 2, 3, 4, 5, 6, 7, 0}));
    EXPECT_TRUE(qtest::SyslogHas("iCount exceeds the size of pID array", LOG_ERR));

    // A null array with count 0 asks only for the total, which comes back as 8; a nonzero count
    // with a null array fails.
    count = 0;
    EXPECT_EQ(QAVOServiceGetAll(nullptr, &count, QAVO_SERVICE_LIST_ALL), 0);
    EXPECT_EQ(count, 8);
    count = 3;
    EXPECT_EQ(QAVOServiceGetAll(nullptr, &count, QAVO_SERVICE_LIST_ALL), -1);
    EXPECT_EQ(QAVOServiceGetAll(ids, nullptr, QAVO_SERVICE_LIST_ALL), -1);
    // An unknown mode lists nothing but still succeeds.
    EXPECT_EQ(List(5), Ids{});

    EXPECT_EQ(List(QAVO_SERVICE_LIST_ENABLED), Ids{});
    // Photo is listed along with video and music, so runmediaservice alone counts it as enabled.
    SetKey("runmediaservice", "yes");
    EXPECT_EQ(List(QAVO_SERVICE_LIST_ENABLED), (Ids{2, 5, 6}));
    SetKey("runmediaservice", "no");
    // "YES" still enables web, so this key is read without regard to case, unlike download_enabled
    // below.
    SetKey("runweb", "YES");
    SetKey("runmysql", "yes");
    SetKey("download_enabled", "yes");
    EXPECT_EQ(List(QAVO_SERVICE_LIST_ENABLED), (Ids{1, 4, 7}));
    // Spool has no key, so it is never enabled.
    EXPECT_EQ(QAVOServiceIsEnabled(SERVICE_SPOOL), 0);
    SetKey("download_enabled", "Yes");  // the download manager reads exactly "yes"
    EXPECT_EQ(QAVOServiceIsEnabled(SERVICE_DOWNLOAD), 0);
}

TEST(ServiceList, ShareNamesAndVolumesOfShares) {
    struct Case {
        const char *name;
        int id;
    } cases[] = {{"web", 1},      {"PHOTO", 2}, {"netbackup", 3}, {"Video", 5},  {"music", 6},
                 {"download", 0}, {"mysql", 0}, {"spool", 0},     {"printer", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(QAVOServiceIdGetByShare(c.name), c.id) << c.name;
    SLIBErrSet(0);
    // 0 also means "not a share", so only the error code tells the empty name apart.
    EXPECT_EQ(QAVOServiceIdGetByShare(""), 0);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));

    qtest::WriteFile(SZF_QAVO_SMB_CONF, kShares);
    EXPECT_EQ(QAVOServiceVolumeGetbyShare("web"), 2);
    EXPECT_EQ(QAVOServiceVolumeGetbyShare("photo"), 1);
    EXPECT_EQ(QAVOServiceVolumeGetbyShare("video"), 0);
    // music's path lies on no volume, which fails with its own error, unlike video, which has no
    // share and gives 0.
    EXPECT_EQ(QAVOServiceVolumeGetbyShare("music"), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_NO_VOLUME_NUMBER));
    EXPECT_EQ(QAVOServiceVolumeGetbyShare(nullptr), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST(ServiceVolume, DataFoldersAreFoundAndTheDefaultIsTheFirstWritableVolume) {
    // Volume 1 is read-only, so the first writable volume is 2.
    MountVolume(1, true);
    MountVolume(2);
    MountVolume(3);
    MakeDir("/volume3/@download");
    MakeDir("/volume2/@database/mysql");
    qtest::WriteFile(SZF_QAVO_SMB_CONF, kShares);
    QAVOSERVICE svc;
    struct Case {
        int id;
        int found, byDefault;
    } cases[] = {
        {SERVICE_DOWNLOAD, 3, 3}, {SERVICE_MYSQL, 2, 2}, {SERVICE_SPOOL, 0, 2},
        {SERVICE_WEB, 2, 2},      {SERVICE_VIDEO, 0, 2},
    };
    for (const Case &c : cases) {
        QAVOServiceInfoGet(c.id, &svc);
        EXPECT_EQ(QAVOServiceVolumeFind(&svc), c.found) << c.id;
        EXPECT_EQ(QAVOServiceVolumeGetDefault(&svc), c.byDefault) << c.id;
    }
    QAVOServiceInfoGet(SERVICE_MUSIC, &svc);
    EXPECT_EQ(QAVOServiceVolumeFind(&svc), -1);
    EXPECT_TRUE(qtest::SyslogHas("Failed to Get Volume by Share path for service", LOG_ERR));
    // A share type outside the known kinds is rejected.
    svc.iShareType = 7;
    EXPECT_EQ(QAVOServiceVolumeFind(&svc), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST(ServiceVolume, ServicesOnAVolume) {
    qtest::WriteFile(SZF_QAVO_SMB_CONF, kShares);
    // Shares count by their folder, the others by their link.
    Link("/volume2/@download", "/var/services/download");
    Link("/volume1/@database/mysql", "/var/services/mysql");
    // Photo is a share, so its link to volume 2 is ignored and its smb.conf path on volume 1
    // counts.
    Link("/volume2/web", "/var/services/photo");  // not what places a share
    // Volume 2: web by share and download by link; volume 1: photo by share and mysql by link.
    EXPECT_EQ(OnVolume(2), (Ids{1, 4}));
    EXPECT_EQ(OnVolume(1), (Ids{2, 7}));
    EXPECT_EQ(OnVolume(4), Ids{});
    // Music's failure is only logged; the call still succeeds for the other services.
    EXPECT_TRUE(qtest::SyslogHas("Failed to check if service 6 is on volume", LOG_ERR));

    int ids[2];
    // Two services are on volume 2, so room for one fails.
    int count = 1;
    EXPECT_EQ(QAVOServiceGetByVolume(ids, &count, 2), -1);
    EXPECT_TRUE(qtest::SyslogHas("service count is not enough", LOG_ERR));
    for (int bad : {0, 5}) {
        count = 2;
        EXPECT_EQ(QAVOServiceGetByVolume(ids, &count, bad), -1);
        EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
    }
}

TEST(ServiceDisable, EachServiceWritesItsKeys) {
    // Every key is reset to "yes" before each case, so a "no" can only come from that case's
    // disable.
    const char *keys[] = {"runweb",    "runphoto", "runmediaservice", "runnetbkp",
                          "runitunes", "runmysql", "download_enabled"};
    struct Case {
        int id;
        Strings off;
    } cases[] = {
        {SERVICE_WEB, {"runweb"}},
        {SERVICE_PHOTO, {"runphoto", "runmediaservice"}},
        {SERVICE_NETBACKUP, {"runnetbkp"}},
        {SERVICE_DOWNLOAD, {"download_enabled"}},
        {SERVICE_VIDEO, {"runmediaservice"}},
        {SERVICE_MUSIC, {"runitunes", "runmediaservice"}},
        {SERVICE_MYSQL, {"runmysql"}},
        {SERVICE_SPOOL, {}},
        {0, {}},
    };
    for (const Case &c : cases) {
        for (const char *k : keys)
            SetKey(k, "yes");
        EXPECT_EQ(QAVOServiceDisable(c.id), 0) << c.id;
        for (const char *k : keys) {
            const bool off = std::find(c.off.begin(), c.off.end(), k) != c.off.end();
            EXPECT_EQ(Key(k), off ? "no" : "yes") << c.id << " " << k;
        }
    }
    EXPECT_TRUE(qtest::SyslogHas("printer has no disable option", LOG_ERR));

    // A key that cannot be written is a failure, not a silent success.
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_SH, 0), 0);
    EXPECT_EQ(QAVOServiceDisable(SERVICE_MUSIC), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_LOCK_FAILED));
    EXPECT_EQ(QAVOServiceDisable(SERVICE_DOWNLOAD), -1);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    EXPECT_TRUE(qtest::SyslogHas("Failed to disable fetchmora", LOG_ERR));
    // Music failed before writing either of its keys, so runitunes stays "yes".
    EXPECT_EQ(Key("runitunes"), "yes");
}

// Switching the download service off, alone or with its volume, keeps
// its settings: turned on again it runs as it did.
TEST(ServiceDisable, DownloadServiceKeepsItsSettings) {
    qtest::WriteFile(SZF_QAVO_SMB_CONF, kShares);
    const QAVODOWNLOADINFO stored{1, "01:30-06:45", 1, 40, 250, 6881, 6889, 1};
    // The byVolume pass disables through volume 2, where the download link points.
    for (const bool byVolume : {false, true}) {
        // Settings and link are restored each pass, since disabling by volume removes the link.
        ASSERT_EQ(QAVODownloadInfoSet(&stored), 0);
        Link("/volume2/@download", "/var/services/download");
        if (byVolume)
            EXPECT_EQ(QAVOServiceDisableByVolume(2), 0);
        else
            EXPECT_EQ(QAVOServiceDisable(SERVICE_DOWNLOAD), 0);
        EXPECT_EQ(QAVOServiceIsEnabled(SERVICE_DOWNLOAD), 0) << byVolume;
        QAVODOWNLOADINFO back{};
        ASSERT_EQ(QAVODownloadInfoGet(&back), 0);
        // Only fDLEnabled may change; memcmp compares the whole record.
        QAVODOWNLOADINFO off = stored;
        off.fDLEnabled = 0;
        EXPECT_EQ(memcmp(&back, &off, sizeof back), 0) << byVolume;

        // Turning the flag back on must restore exactly the stored settings.
        back.fDLEnabled = 1;
        ASSERT_EQ(QAVODownloadInfoSet(&back), 0);
        ASSERT_EQ(QAVODownloadInfoGet(&back), 0);
        EXPECT_EQ(memcmp(&back, &stored, sizeof back), 0) << byVolume;
    }
}

TEST(ServiceDisable, RemovingLinks) {
    Link("/volume1/web", "/var/services/web");
    EXPECT_EQ(QAVOServiceLinkRemove(SERVICE_WEB), 0);
    EXPECT_FALSE(qtest::FileExists("/var/services/web"));
    // Removing a link that is gone fails with ERR_MISSING_FILE; id 0 fails too.
    EXPECT_EQ(QAVOServiceLinkRemove(SERVICE_WEB), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_MISSING_FILE));
    EXPECT_EQ(QAVOServiceLinkRemove(0), -1);
}

TEST(ServiceDisable, ByVolumeDisablesAndUnlinksOnlyThatVolumesServices) {
    qtest::WriteFile(SZF_QAVO_SMB_CONF, kShares);
    for (const char *k : {"runweb", "runphoto", "runmysql", "download_enabled"})
        SetKey(k, "yes");
    Link("/volume2/@download", "/var/services/download");
    Link("/volume1/@database/mysql", "/var/services/mysql");
    // The web share lies on volume 2 without a link: nothing to remove is
    // no failure.
    EXPECT_EQ(QAVOServiceDisableByVolume(2), 0);
    EXPECT_EQ(Key("runweb"), "no");
    EXPECT_EQ(Key("download_enabled"), "no");
    EXPECT_FALSE(qtest::FileExists("/var/services/download"));
    EXPECT_EQ(Key("runphoto"), "yes");
    EXPECT_EQ(Key("runmysql"), "yes");
    EXPECT_EQ(LinkOf("/var/services/mysql"), "/volume1/@database/mysql");

    // A service that cannot be disabled fails the call; its link still goes.
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_SH, 0), 0);
    // Volume 1 holds photo and mysql; their key writes fail, yet mysql's link is still removed.
    EXPECT_EQ(QAVOServiceDisableByVolume(1), -1);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    EXPECT_FALSE(qtest::FileExists("/var/services/mysql"));
    EXPECT_EQ(Key("runmysql"), "yes");
    EXPECT_EQ(QAVOServiceDisableByVolume(0), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_BAD_PARAMETERS));
}

TEST(ServiceDisable, AllServicesGoOffEvenWithoutARunningScheduler) {
    for (const char *k : {"runweb", "runphoto", "runnetbkp", "runmediaservice", "runitunes",
                          "runmysql", "download_enabled"}) {
        SetKey(k, "yes");
    }
    for (const char *l : {"web", "download", "mysql", "printer"})
        Link("/volume1/x", std::string("/var/services/") + l);
    // A stale pid file: the scheduler is not running.
    qtest::WriteFile("/var/run/scheduler.pid", "-1\n");
    EXPECT_EQ(QAVOServiceDisableAll(), 0);
    for (const char *k :
         {"runweb", "runphoto", "runnetbkp", "runmediaservice", "runitunes", "runmysql"}) {
        EXPECT_EQ(Key(k), "no") << k;
    }
    EXPECT_EQ(Key("download_enabled"), "no");
    // Every link, including printer's, is removed and /var/services is left empty.
    EXPECT_EQ(qtest::Sh("[ -z \"$(ls -A /var/services)\" ]"), 0);

    // A service that cannot be disabled ends the call there.
    SetKey("runweb", "yes");
    Link("/volume1/web", "/var/services/web");
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_SH, 0), 0);
    EXPECT_EQ(QAVOServiceDisableAll(), -1);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    // Web's key write fails first, so its link is never reached.
    EXPECT_EQ(LinkOf("/var/services/web"), "/volume1/web");
}

TEST(ServiceSwitch, AllServicesStopAndStartAsTheUpdaterCallsThem) {
    SetKey("runsamba", "yes");
    SetKey("runftpd", "yes");
    ASSERT_EQ(QAVOServiceNetStatusSet(QAVO_SERVICE_NET_START), 0);
    // runsamba and runftpd are "yes", so smbd and ftpd are started.
    EXPECT_NE(svctest::RunningPid("smbd"), 0);
    EXPECT_NE(svctest::RunningPid("ftpd"), 0);
    const Strings started = svctest::ServiceCalls();
    ASSERT_FALSE(started.empty());
    // The script order is fixed: atalk first and thumbnail daemon last, the same for start and
    // stop.
    EXPECT_EQ(started.front(), "S81atalk.sh start");
    EXPECT_EQ(started.back(), "S77qavomkthumbd.sh start");

    qtest::ClearCalls();
    ASSERT_EQ(QAVOServiceNetStatusSet(QAVO_SERVICE_NET_STOP), 0);
    EXPECT_EQ(svctest::RunningPid("smbd"), 0);
    EXPECT_EQ(svctest::RunningPid("ftpd"), 0);
    // afpd is stopped as well, although no key enabled it.
    EXPECT_EQ(svctest::RunningPid("afpd"), 0);
    const Strings stopped = svctest::ServiceCalls();
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.front(), "S81atalk.sh stop");
    EXPECT_EQ(stopped.back(), "S77qavomkthumbd.sh stop");
    // The events of the enabled FTP service.
    EXPECT_EQ(svctest::SystemLogEvents(), (std::vector<uint32_t>{0x11B00002, 0x11B00006}));

    qtest::ClearCalls();
    // 3 and 0 are neither start nor stop: they succeed without running any script.
    EXPECT_EQ(QAVOServiceNetStatusSet(3), 0);
    EXPECT_EQ(QAVOServiceNetStatusSet(0), 0);
    EXPECT_TRUE(svctest::ServiceCalls().empty());

    // Holding the Apple lock makes both directions fail before any script runs, and each failure
    // is logged.
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_APPLE | SLIB_LOCK_SH, 0), 0);
    EXPECT_EQ(QAVOServiceNetStatusSet(QAVO_SERVICE_NET_STOP), -1);
    EXPECT_EQ(QAVOServiceNetStatusSet(QAVO_SERVICE_NET_START), -1);
    SLIBErrSLIBFileUnlock(SLIB_LOCK_APPLE);
    EXPECT_TRUE(qtest::SyslogHas("Failed to stop net  error=1024", LOG_ERR));
    EXPECT_TRUE(qtest::SyslogHas("Failed to start net  error=1024", LOG_ERR));
    EXPECT_TRUE(svctest::ServiceCalls().empty());
}

TEST(ServiceSwitch, PrinterRestartWhenAVolumeIsGone) {
    // Restart stops lpd and then starts it; the actions 1, 2 and 4 are refused.
    EXPECT_EQ(QAVOServiceRestartfromVolumeNone(NETSERV_RESTART), 0);
    EXPECT_EQ(svctest::ServiceCalls(), (Strings{"S55lpd.sh stop", "S55lpd.sh start"}));
    qtest::ClearCalls();
    for (int action : {1, 2, 4})
        EXPECT_EQ(QAVOServiceRestartfromVolumeNone(action), -1) << action;
    EXPECT_TRUE(svctest::ServiceCalls().empty());
}

TEST(PhpConf, RegisterGlobalsIsSetAndCommentsAndEmptyLinesDropped) {
    // Comment lines starting with ';' or '#', empty lines and a "\r\n" line are dropped. A
    // trailing comment after a value, a 1500-character line and a last line without a newline are
    // all kept as they are.
    const std::string ini =
        "[PHP]\n"
        "; a comment\n"
        "\n"
        "# another\n"
        "\r\n"
        "engine = On\n"
        "register_globals = Off\n"
        "memory_limit = 8M ; trailing\n" +
        std::string(1500, 'x') + ";\n" + "last = 1";
    // Mode 0640 is set so the rewrite can be seen to keep it.
    qtest::WriteFile("/usr/qavo/etc/php.ini", ini, 0640);
    ASSERT_EQ(QAVOSetPHPConf(1), 0);
    EXPECT_EQ(qtest::ReadFile("/usr/qavo/etc/php.ini"),
              "[PHP]\nengine = On\nregister_globals = On\nmemory_limit = 8M ; trailing\n" +
                  std::string(1500, 'x') + ";\nlast = 1");
    EXPECT_EQ(Key("phpregisterglobal"), "yes");
    struct stat st;
    ASSERT_EQ(stat("/usr/qavo/etc/php.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Turning the option off writes Off and sets the key to "no".
    ASSERT_EQ(QAVOSetPHPConf(0), 0);
    EXPECT_NE(qtest::ReadFile("/usr/qavo/etc/php.ini").find("register_globals = Off\n"),
              std::string::npos);
    EXPECT_EQ(Key("phpregisterglobal"), "no");
}

TEST(PhpConf, FailuresKeepTheFileAndReleaseTheLock) {
    // With no php.ini the call fails to open it and leaves no .tmp file behind.
    qtest::RemoveFile("/usr/qavo/etc/php.ini");
    EXPECT_EQ(QAVOSetPHPConf(1), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_OPEN_FAILED));
    EXPECT_FALSE(qtest::FileExists("/usr/qavo/etc/php.ini.tmp"));
    // The lock was given back: this process can take it shared.
    ASSERT_EQ(ErrSLIBFileLock(SLIB_LOCK_QAVOINFO | SLIB_LOCK_SH, 0), 0);
    // This time the lock held here makes the call fail before it writes anything, so the file
    // keeps its content.
    qtest::WriteFile("/usr/qavo/etc/php.ini", "register_globals = Off\n");
    EXPECT_EQ(QAVOSetPHPConf(1), -1);
    EXPECT_EQ(SLIBErrGet(), static_cast<SLIBERRCODE>(ERR_LOCK_FAILED));
    SLIBErrSLIBFileUnlock(SLIB_LOCK_QAVOINFO);
    EXPECT_EQ(qtest::ReadFile("/usr/qavo/etc/php.ini"), "register_globals = Off\n");
    EXPECT_TRUE(qtest::SyslogHas("Failed to lock QAVOINFO", LOG_ERR));
}

}  // namespace
