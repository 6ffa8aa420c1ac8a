// The USB backup status record in System V shared memory (the sandbox's own
// IPC namespace) and the backup ID.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "appliance.h"
#include "qavo_usbbkpdisk.h"
#include "qavo_usbbkpinfo.h"
#include "slib_errcode.h"

namespace {

// Builds a record whose words are seed plus their own offset, so a field landing in the wrong
// place shows up; snprintf truncates the device to the field and the rest bytes stay zero.
QAVOUSBBACKUPINFO Record(uint32_t seed, const char *device) {
    QAVOUSBBACKUPINFO r;
    memset(&r, 0, sizeof r);
    r.status = seed;
    r.word1 = seed + 1;
    r.word2 = seed + 2;
    r.word3 = seed + 3;
    snprintf(r.device, sizeof r.device, "%s", device);
    r.word6 = seed + 6;
    return r;
}

// The whole record as the segment holds it, through the read operation.
QAVOUSBBACKUPINFO Read() {
    QAVOUSBBACKUPINFO r;
    // Filling with 0xAB first means a field the read fails to copy compares unequal instead of
    // passing as zero.
    memset(&r, 0xAB, sizeof r);
    EXPECT_EQ(QAVOUSBGetBackupInfo(&r), 0);
    return r;
}

// Compares field by field, with the device and rest bytes by memcmp, so struct padding never
// affects the result.
bool Same(const QAVOUSBBACKUPINFO &a, const QAVOUSBBACKUPINFO &b) {
    return a.status == b.status && a.word1 == b.word1 && a.word2 == b.word2 && a.word3 == b.word3 &&
           memcmp(a.device, b.device, sizeof a.device) == 0 && a.word6 == b.word6 &&
           memcmp(a.rest, b.rest, sizeof a.rest) == 0;
}

// A flag of 0 makes semget look up without creating; the result is -1 when the set does not exist,
// otherwise the value of semaphore 0, where 1 means the lock is free.
int SemValue() {
    const int id = semget(QAVO_USBBKP_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

TEST(UsbBkpInfo, FirstReadCreatesBothObjectsAndReadsZero) {
    std::string out;
    ASSERT_EQ(qtest::Sh("ipcs -s; ipcs -m", &out), 0);
    // Before any call the semaphore's key must not be listed, so the read that follows is what
    // creates the objects.
    EXPECT_EQ(out.find("0x00004e1e"), std::string::npos);
    const QAVOUSBBACKUPINFO r = Read();
    QAVOUSBBACKUPINFO zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_TRUE(Same(r, zero));
    // key, semid, owner, perms, nsems / key, shmid, owner, perms, bytes, nattch.
    ASSERT_EQ(qtest::Sh("ipcs -s | awk '$1==\"0x00004e1e\"{print $4, $5}'", &out), 0);
    EXPECT_EQ(out, "0 1\n");
    ASSERT_EQ(qtest::Sh("ipcs -m | awk '$1==\"0x0000270e\"{print $4, $5, $6}'", &out), 0);
    // Fields four to six of ipcs -m are perms, bytes and nattch: a 64-byte segment with mode 600
    // that no process still has attached after the read.
    EXPECT_EQ(out, "600 64 0\n");
    // A value of 1 after the read shows it released the lock it took.
    EXPECT_EQ(SemValue(), 1);
}

TEST(UsbBkpInfo, MaskedWritesClearAndStatusUpdates) {
    const QAVOUSBBACKUPINFO a = Record(0x100, "sdb");
    ASSERT_EQ(QAVOUSBSetBackupInfo(const_cast<QAVOUSBBACKUPINFO *>(&a)), 0);
    EXPECT_TRUE(Same(Read(), a));

    // Device only: a name of 8 characters keeps 7 and the NUL.
    QAVOUSBBACKUPINFO b = Record(0x900, "");
    // Eight characters with no NUL fill the whole device field; the device-only write must keep
    // seven and terminate.
    memcpy(b.device, "sdzzzzzz", 8);
    ASSERT_EQ(QAVOUSBSetBackupInfoEx(&b, USB_BKP_MASK_DEVICE), 0);
    // Only the device mask was given, so every other field of b, seeded 0x900, must be absent and
    // a's must remain.
    QAVOUSBBACKUPINFO want = a;
    memcpy(want.device, "sdzzzzz", 8);
    EXPECT_TRUE(Same(Read(), want));

    // 0x3F replaces every field but leaves bytes 28-63 (nothing writes them).
    const QAVOUSBBACKUPINFO c = Record(0x200, "sdc");
    ASSERT_EQ(QAVOUSBSetBackupInfoEx(const_cast<QAVOUSBBACKUPINFO *>(&c), 0x3F), 0);
    EXPECT_TRUE(Same(Read(), c));

    // Clear keeps status and device.
    ASSERT_EQ(QAVOUSBClearBackupInfo(), 0);
    QAVOUSBBACKUPINFO cleared = Record(0, "sdc");
    cleared.status = c.status;
    cleared.word1 = cleared.word2 = cleared.word3 = cleared.word6 = 0;
    EXPECT_TRUE(Same(Read(), cleared));

    struct {
        uint32_t before, bits;
        int how, result;
        uint32_t after;
    } cases[] = {
        {0x3, 0x2, 1, 0, 0x1},  {0x1, 0x40, 0, 0, 0x41}, {0x43, 0x20, 2, 0, 0x20},
        {0x3, 0x2, 3, -1, 0x3}, {0x3, 0x2, -1, -1, 0x3},
    };
    // Each case resets the whole record and then changes its status: how 1 clears bits (0x3
    // without 0x2 gives 0x1), 0 ORs them (0x1 with 0x40 gives 0x41), 2 replaces the word (0x43
    // becomes 0x20), and 3 or -1 fail with the word unchanged; word1 shows the other fields are
    // untouched.
    for (const auto &k : cases) {
        QAVOUSBBACKUPINFO s = Record(k.before, "sdd");
        ASSERT_EQ(QAVOUSBSetBackupInfo(&s), 0);
        EXPECT_EQ(QAVOUSBSetBackupInfoStatus(k.bits, k.how), k.result) << k.how;
        const QAVOUSBBACKUPINFO r = Read();
        EXPECT_EQ(r.status, k.after) << k.how;
        EXPECT_STREQ(r.device, "sdd");
        EXPECT_EQ(r.word1, k.before + 1);
    }
    // A null record and operation code 4 are both rejected; the semaphore check after them shows a
    // rejected call leaves the lock free.
    EXPECT_EQ(QAVOUSBIProcessSharedInfo(nullptr, USB_BKP_OP_READ, 0), -1);
    EXPECT_EQ(QAVOUSBIProcessSharedInfo(&b, 4, 0), -1);
    EXPECT_EQ(SemValue(), 1);
}

TEST(UsbBkpInfo, HolderThatDiedWithTheLockDoesNotBlockTheNext) {
    Read();
    // An old-style holder: takes the lock without the kernel's undo and dies.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int id = semget(QAVO_USBBKP_SEM_KEY, 1, 0);
        // The semop has no SEM_UNDO, so the kernel leaves the value at 0 when the child exits, as
        // the next check confirms; the library's following read must still succeed and leave the
        // value at 1.
        struct sembuf op = {0, -1, IPC_NOWAIT};
        _exit(semop(id, &op, 1) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(SemValue(), 0);
    QAVOUSBBACKUPINFO r;
    EXPECT_EQ(QAVOUSBGetBackupInfo(&r), 0);
    EXPECT_EQ(SemValue(), 1);

    // A holder killed while it holds the lock through this library.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        for (;;) {
            QAVOUSBBACKUPINFO x = Record(7, "sde");
            QAVOUSBSetBackupInfo(&x);
        }
    }
    // After 50 ms the child is killed somewhere in its loop of writes, likely while holding the
    // lock; the next read must not block and must leave the lock free.
    usleep(50000);
    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, &st, 0), holder);
    EXPECT_EQ(QAVOUSBGetBackupInfo(&r), 0);
    EXPECT_EQ(SemValue(), 1);
}

TEST(UsbBkpInfo, ReadersSeeWholeRecordsOnly) {
    const QAVOUSBBACKUPINFO a = Record(0x11111111, "sda");
    const QAVOUSBBACKUPINFO b = Record(0x22222222, "sdbbbbb");
    ASSERT_EQ(QAVOUSBSetBackupInfo(const_cast<QAVOUSBBACKUPINFO *>(&a)), 0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(pipefd[1]);
        char c;
        int fails = 0;
        // The writer alternates records a and b for at most 4000 writes, counting every failed
        // write.
        for (int i = 0; read(pipefd[0], &c, 0) == 0 && i < 4000; ++i) {
            QAVOUSBBACKUPINFO r = (i % 2) ? b : a;
            if (QAVOUSBSetBackupInfo(&r) != 0) ++fails;
        }
        _exit(fails == 0 ? 0 : 1);
    }
    close(pipefd[0]);
    int mixed = 0, failed = 0;
    for (int i = 0; i < 2000; ++i) {
        QAVOUSBBACKUPINFO r;
        if (QAVOUSBGetBackupInfo(&r) != 0) {
            ++failed;
            continue;
        }
        // A record that equals neither a nor b would be half of one and half of the other, a torn
        // read.
        if (!Same(r, a) && !Same(r, b)) ++mixed;
    }
    close(pipefd[1]);
    int st = 0;
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(SemValue(), 1);
}

// Each status change reads and writes the word in one hold: a process that
// sets and clears the backing-up bit never loses it to another that sets
// and clears other bits at the same time (formatting, initiating), and
// neither loses the on-line bit both leave alone.
TEST(UsbBkpInfo, StatusChangesNeverUndoAnotherProcesssBits) {
    QAVOUSBBACKUPINFO start = Record(USB_BKP_STATUS_ONLINE, "sdb");
    ASSERT_EQ(QAVOUSBSetBackupInfo(&start), 0);
    constexpr int kRounds = 3000;
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        int lost = 0;
        for (int i = 0; i < kRounds; ++i) {
            const bool fmt = i % 2 == 0;
            // Formatting is refused (0x0400) while the other process's
            // backup runs, and set while none does.
            SLIBErrSet(0);
            // Even rounds ask for formatting and odd rounds set the initiating bit, interleaved
            // with the parent's setting and clearing of the backing-up bit.
            const int set = fmt ? USBBKPSetFormatting("sdb", 1)
                                : QAVOUSBSetBackupInfoStatus(USB_BKP_STATUS_INITIATING, 0);
            // The only failure allowed is formatting refused with ERR_LOCK_FAILED while the
            // parent's backup bit is set.
            if (set != 0 && !(fmt && SLIBErrGet() == ERR_LOCK_FAILED)) _exit(2);
            QAVOUSBBACKUPINFO r;
            if (QAVOUSBGetBackupInfo(&r) != 0) _exit(2);
            if (!fmt && !(r.status & USB_BKP_STATUS_INITIATING)) ++lost;
            if (fmt && set == 0 && !(r.status & USB_BKP_STATUS_FORMATTING)) ++lost;
            // Both bits are cleared every round, so by the end this process leaves nothing set
            // behind.
            if (USBBKPIClearStatus(USB_BKP_STATUS_FORMATTING | USB_BKP_STATUS_INITIATING) != 0)
                _exit(2);
        }
        _exit(lost == 0 ? 0 : 1);
    }
    int lost = 0, failed = 0;
    // The parent sets backing-up, checks that it survived, and clears it, 3000 times.
    for (int i = 0; i < kRounds; ++i) {
        if (QAVOUSBSetBackupInfoStatus(USB_BKP_STATUS_BACKING_UP, 0) != 0) ++failed;
        QAVOUSBBACKUPINFO r;
        if (QAVOUSBGetBackupInfo(&r) != 0) ++failed;
        if (!(r.status & USB_BKP_STATUS_BACKING_UP)) ++lost;
        if (QAVOUSBSetBackupInfoStatus(USB_BKP_STATUS_BACKING_UP, 1) != 0) ++failed;
    }
    int st = 0;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the other process lost its bits";
    const QAVOUSBBACKUPINFO end = Read();
    // Exactly ONLINE at the end shows every bit set by either process was cleared and the bit both
    // left alone was kept.
    EXPECT_EQ(end.status, static_cast<uint32_t>(USB_BKP_STATUS_ONLINE));
    EXPECT_STREQ(end.device, "sdb");
}

// A veth device named eth0 with a fixed MAC supplies the address that the generated ID must end
// with.
class UsbBkpId : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(qtest::Sh("ip link add eth0 type veth peer name peer0 && "
                            "ip link set eth0 address 00:11:32:c0:ff:ee && ip link set eth0 up"),
                  0);
        // The card's settings as its interface file keeps them.
        qtest::WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0",
                         "IPADDR=192.0.2.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\n");
        qtest::WriteFile("/usr/qavo/etc/smb.conf", "[global]\n\twins server = 192.0.2.7\n");
    }
    // Deleting eth0 also removes its peer, so the next test's SetUp can create it again.
    void TearDown() override { qtest::Sh("ip link del eth0 >/dev/null 2>&1"); }
};

TEST_F(UsbBkpId, MacAndLocalTimeIn28Bytes) {
    char small[27];
    memset(small, 'x', sizeof small);
    // 27 bytes are refused: the ID is 14 digits, a dash and 12 hex digits, 27 characters plus the
    // NUL.
    EXPECT_EQ(USBBKPGenBkpID(small, sizeof small), -1);
    EXPECT_EQ(USBBKPGenBkpID(nullptr, 28), -1);

    // UTC+5 makes local time differ from UTC, so the check below proves local time is used.
    setenv("TZ", "UTC+5", 1);
    tzset();
    char id[29];
    memset(id, 'x', sizeof id);
    const time_t before = time(nullptr);
    ASSERT_EQ(USBBKPGenBkpID(id, 28), 0);
    const time_t after = time(nullptr);
    EXPECT_EQ(id[27], '\0');
    // The byte after the NUL keeps its 'x', so no more than 28 bytes were written.
    EXPECT_EQ(id[28], 'x');
    const std::string s(id);
    ASSERT_TRUE(std::regex_match(s, std::regex("[0-9]{14}-001132C0FFEE"))) << s;
    bool matches = false;
    // Each second between the two time() calls is tried, since the clock may tick during
    // generation.
    for (time_t t = before; t <= after; ++t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char want[16];
        strftime(want, sizeof want, "%Y%m%d%H%M%S", &tm);
        matches = matches || s.compare(0, 14, want) == 0;
    }
    EXPECT_TRUE(matches) << s;
    // Restores the default zone so later tests see the usual local time.
    unsetenv("TZ");
    tzset();
}

}  // namespace
