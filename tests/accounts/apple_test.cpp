/*
 * Checks the AppleTalk and AFP functions of the appliance library against real files and recorded
 * program runs. Each test writes afpd.conf, atalkd.conf or /etc/qavoinfo.conf and sets the host
 * name, then calls one function. It compares the return value, the SLIB error code, the rewritten
 * file and the programs the library ran, which qtest::Calls records. Tests share these files and
 * the recorded calls. So each test writes what it depends on and clears the calls right before the
 * action whose calls it checks.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "appliance.h"
#include "services_support.h"
#include "qavo_apple.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_proc.h"

namespace {

// Only the first line of afpd.conf counts, and only the exact tokens -tcp and -ddp set the TCP and
// DDP bits. For example, "-TCP -ddp" gives DDP alone, and an empty file gives -1.
TEST(AppleQueryNetwork, TransportsOfTheServerLine) {
    struct Case {
        std::string conf;
        int result;
    } cases[] = {
        {"nas -tcp -ddp -uamlist uams_guest.so -nouservol\n", QAVO_APPLE_TCP | QAVO_APPLE_DDP},
        {"nas:AFPServer@Lab -tcp -noddp -uamlist uams_guest.so -nouservol\n", QAVO_APPLE_TCP},
        {"nas\t-notcp  -ddp -uamlist x -nouservol\n# -tcp\n", QAVO_APPLE_DDP},
        {"nas -notcp -noddp -uamlist x -nouservol\n", 0},
        {"nas -TCP -ddp\n", QAVO_APPLE_DDP},  // exact tokens only
        {"nas -tcp\n-ddp x y\n", -1},         // the first line only
        // A server word longer than any line buffer: the line is read whole.
        {"nas:AFPServer@" + std::string(300, 'z') + " -tcp -ddp -nouservol\n",
         QAVO_APPLE_TCP | QAVO_APPLE_DDP},
        {"", -1},
    };
    // Each case overwrites the whole file, so no earlier case leaks into the next.
    for (const Case &c : cases) {
        qtest::WriteFile(SZF_QAVO_AFPD_CONF, c.conf);
        EXPECT_EQ(QAVOAppleQueryNetwork(), c.result) << c.conf;
    }
    qtest::RemoveFile(SZF_QAVO_AFPD_CONF);
    // The error code is cleared first, so ERR_OPEN_FAILED can only come from the call on the
    // missing file.
    SLIBErrSet(0);
    EXPECT_EQ(QAVOAppleQueryNetwork(), -1);
    EXPECT_EQ(SLIBErrGet(), ERR_OPEN_FAILED);
}

// A live process for pid files; killed and reaped at the end of the test.
struct Sleeper {
    // The default member initializer runs before the constructor body. So the child runs its body
    // and waits in pause(), and the parent keeps the child's pid. _exit keeps the child from ever
    // returning into the test.
    pid_t pid = fork();
    Sleeper() {
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    // SIGKILL cannot be caught, and waitpid reaps the child, so no zombie outlives the test.
    ~Sleeper() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// In these cases only the exact value "no" forces 0; "No" and an absent key defer to the daemons.
// A live atalkd pid is needed for 1. With no startapple marker, afpd must be live too.
TEST(AppleTestRunning, FollowsTheSwitchAndTheDaemons) {
    Sleeper live;
    const std::string alive = std::to_string(live.pid) + "\n";
    // A pid taken to belong to no running process.
    const std::string dead = "999999\n";
    struct Case {
        const char *runafp;  // NULL: key absent
        const std::string *atalkd;
        bool startapple;
        const std::string *afpd;
        int result;
    } cases[] = {
        {"no", &alive, true, &alive, 0},     {"yes", &alive, false, &alive, 1},
        {"yes", &alive, false, &dead, 0},    {"yes", &alive, true, nullptr, 1},
        {nullptr, &alive, true, nullptr, 1},  // absent switch: the daemons decide
        {"yes", &dead, true, &alive, 0},     {"yes", nullptr, true, &alive, 0},
        {"No", &alive, false, &alive, 1},  // only "no" exactly switches it off
    };
    for (const Case &c : cases) {
        std::string conf = "hostname=\"appliance\"\n";
        // The runafp line is written only for a non-null value, so the absent-key case really has
        // no key.
        if (c.runafp) conf += std::string("runafp=\"") + c.runafp + "\"\n";
        qtest::WriteFile("/etc/qavoinfo.conf", conf);
        // Pid files and the marker are removed every round, so a file from an earlier case cannot
        // decide this one.
        qtest::Sh(
            "rm -f /var/run/atalkd.pid /var/run/afpd.pid /var/tmp/startapple; "
            "mkdir -p /var/tmp");
        if (c.atalkd) qtest::WriteFile("/var/run/atalkd.pid", *c.atalkd);
        if (c.afpd) qtest::WriteFile("/var/run/afpd.pid", *c.afpd);
        if (c.startapple) qtest::WriteFile("/var/tmp/startapple", "");
        EXPECT_EQ(QAVOAppleTestAppleRunning(), c.result)
            << (c.runafp ? c.runafp : "absent") << " " << (c.atalkd == &alive) << c.startapple
            << (c.afpd == &alive);
    }
    // Without qavoinfo.conf the switch cannot be read: the result is -1 and two LOG_ERR lines go
    // to syslog.
    qtest::RemoveFile("/etc/qavoinfo.conf");
    qtest::ClearSyslog();
    EXPECT_EQ(QAVOAppleTestAppleRunning(), -1);
    EXPECT_TRUE(qtest::SyslogHas("sdk/qavoatnet:", LOG_ERR));
    EXPECT_TRUE(qtest::SyslogHas("Can't read key SZK_RUNAFP.", LOG_ERR));
}

}  // namespace

namespace {

const char *const kAfpdConf = SZF_QAVO_AFPD_CONF;
const char *const kAtalkdConf = SZF_QAVO_ATALKD_CONF;
// Lines after the server line that every rewrite must keep byte for byte.
const char *const kTail = "# shares\n/volume1/public \"public\" options:usedots\n";

// In gtest, a failing ASSERT in a void helper returns from the helper only; the calling test keeps
// running.
void SetKey(const char *key, const char *value) {
    ASSERT_EQ(QAVOINFOSetKeyValue(key, value), 0);
}

// Keeps the recorded runs of one program and joins each argv with single spaces. For example, it
// yields "/usr/qavo/bin/getzones -l", so whole runs compare as strings.
std::vector<std::string> CallsOf(const std::string &program) {
    std::vector<std::string> out;
    for (const auto &call : qtest::Calls()) {
        if (call[0] != program) continue;
        std::string line = call[0];
        for (size_t i = 1; i < call.size(); ++i)
            line += " " + call[i];
        out.push_back(line);
    }
    return out;
}

// Only the bits in mask change, and they take their values from bits. The line is written back
// with single spaces and nothing after -nouservol, so "-extra" is dropped. A line with fewer than
// five tokens is refused and left as it was.
TEST(AppleNetwork, TransportsChangeOnlyTheServerLine) {
    struct Case {
        const char *line;
        uint32_t bits, mask;
        const char *result;  // null: refused
    } cases[] = {
        {"nas -tcp -ddp -uamlist uams_guest.so,uams_dhx.so -nouservol", 0, QAVO_APPLE_TCP,
         "nas -notcp -ddp -uamlist uams_guest.so,uams_dhx.so -nouservol\n"},
        {"nas:AFPServer@Lab\t-notcp  -noddp -uamlist x.so -nouservol -extra", QAVO_APPLE_TCP,
         QAVO_APPLE_TCP | QAVO_APPLE_DDP,
         "nas:AFPServer@Lab -tcp -noddp -uamlist x.so -nouservol\n"},
        {"nas -tcp -noddp -uamlist x.so -nouservol", QAVO_APPLE_DDP, QAVO_APPLE_DDP,
         "nas -tcp -ddp -uamlist x.so -nouservol\n"},
        {"nas -tcp -ddp -uamlist x.so -nouservol", QAVO_APPLE_TCP, 0,
         "nas -tcp -ddp -uamlist x.so -nouservol\n"},
        {"nas -tcp -ddp -uamlist", 0, QAVO_APPLE_TCP, nullptr},  // 4 tokens: no module list
        {"nas -tcp", 0, QAVO_APPLE_TCP, nullptr},
    };
    for (const Case &c : cases) {
        const std::string before = std::string(c.line) + "\n" + kTail;
        qtest::WriteFile(kAfpdConf, before);
        // The third argument is 0 here, so only the file changes and no script is run.
        EXPECT_EQ(QAVOAppleNetwork(c.bits, c.mask, 0), c.result ? 0 : -1) << c.line;
        // A refusal must leave the file exactly as written, tail included.
        EXPECT_EQ(qtest::ReadFile(kAfpdConf), c.result ? c.result + std::string(kTail) : before)
            << c.line;
    }
}

// With the apply flag set, clearing TCP still leaves DDP on, so no script runs. Clearing DDP turns
// both off and runs exactly one "stop".
TEST(AppleNetwork, ApplyStopsOnlyWhenBothTransportsAreOff) {
    qtest::WriteFile(kAfpdConf, "nas -tcp -ddp -uamlist x.so -nouservol\n");
    qtest::ClearCalls();
    EXPECT_EQ(QAVOAppleNetwork(0, QAVO_APPLE_TCP, 1), 0);
    EXPECT_TRUE(CallsOf("/usr/qavo/etc/rc.d/S81atalk.sh").empty());
    EXPECT_EQ(QAVOAppleNetwork(0, QAVO_APPLE_DDP, 1), 0);
    EXPECT_EQ(CallsOf("/usr/qavo/etc/rc.d/S81atalk.sh"),
              std::vector<std::string>{"/usr/qavo/etc/rc.d/S81atalk.sh stop"});
    EXPECT_EQ(QAVOAppleQueryNetwork(), 0);
}

// The server word is the host name cut at the first dot, plus ":AFPServer@" and the zone. With an
// empty zone it is the bare name, for example "nas". The "# AFP" line above it stays in place.
TEST(AppleZone, ServerLineTakesTheShortHostNameAndTheZone) {
    ASSERT_EQ(sethostname("nas.example.com", strlen("nas.example.com")), 0);
    const std::string head = "# AFP\n";
    qtest::WriteFile(kAfpdConf,
                     head + "old:AFPServer@Old -tcp -ddp -uamlist x.so -nouservol\n" + kTail);
    struct Case {
        const char *zone;
        const char *first;
    } cases[] = {{"Lab", "nas:AFPServer@Lab"}, {"", "nas"}, {"*", "nas:AFPServer@*"}};
    for (const Case &c : cases) {
        EXPECT_EQ(QAVOAppleISetZoneValue(c.zone), 0) << c.zone;
        EXPECT_EQ(qtest::ReadFile(kAfpdConf),
                  head + c.first + " -tcp -ddp -uamlist x.so -nouservol\n" + kTail);
        // The buffer starts as "x", so an empty result proves the function wrote it.
        char zone[64] = "x";
        EXPECT_EQ(QAVOAppleIGetZoneValue(zone, sizeof zone), 0);
        EXPECT_STREQ(zone, c.zone);
    }
    // "*" plus its NUL fills two bytes exactly. "Lab" needs four, so the call still returns 0 but
    // yields "".
    char small[2];
    EXPECT_EQ(QAVOAppleIGetZoneValue(small, sizeof small), 0);  // "*" needs 2 bytes: fits
    EXPECT_STREQ(small, "*");
    ASSERT_EQ(QAVOAppleISetZoneValue("Lab"), 0);
    EXPECT_EQ(QAVOAppleIGetZoneValue(small, sizeof small), 0);
    EXPECT_STREQ(small, "");  // too long for the buffer reads as none

    // A zone name is at most 32 bytes.
    const std::string longest(32, 'z'), tooLong(33, 'z'), huge(1990, 'z');
    ASSERT_EQ(QAVOAppleISetZoneValue(longest.c_str()), 0);
    char zone[64] = "";
    EXPECT_EQ(QAVOAppleIGetZoneValue(zone, sizeof zone), 0);
    EXPECT_EQ(zone, longest);

    // A snapshot of the file, to prove that no refused zone touches it.
    const std::string now = qtest::ReadFile(kAfpdConf);
    // Spaces, quotes, newlines, tabs and zones over 32 bytes are each refused with
    // ERR_BAD_PARAMETERS. A null zone only returns -1, because the error code is not checked for
    // it.
    for (const char *bad :
         {"a b", "a\"b", "Lab\n-tcp", "tab\tzone", tooLong.c_str(), huge.c_str()}) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOAppleISetZoneValue(bad), -1) << bad;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(QAVOAppleISetZoneValue(nullptr), -1);
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), now);
}

// A server line longer than any buffer (options added by hand, or a zone an
// older version let in) is read and rewritten whole, never refused.
TEST(AppleZone, ALongServerLineIsReadAndSetWhole) {
    ASSERT_EQ(sethostname("nas", 3), 0);
    std::string options;
    // The 400 options add 3090 bytes, and the 1990-byte zone brings the line to over 5000 bytes.
    for (int i = 0; i < 400; ++i)
        options += " -opt" + std::to_string(i);
    const std::string zone(1990, 'z');
    qtest::WriteFile(kAfpdConf, "nas:AFPServer@" + zone + " -tcp" + options + " -nouservol\n");
    char small[64] = "x";
    // The 1990-byte zone does not fit in 64 bytes, so the call returns 0 with an empty zone.
    EXPECT_EQ(QAVOAppleIGetZoneValue(small, sizeof small), 0);
    EXPECT_STREQ(small, "");  // too long for the buffer reads as none
    std::vector<char> big(4096);
    EXPECT_EQ(QAVOAppleIGetZoneValue(big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(std::string(big.data()), zone);

    EXPECT_EQ(QAVOAppleISetZoneValue("Lab"), 0);
    // Only the server word is replaced. All 400 options and -nouservol stay as they were.
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), "nas:AFPServer@Lab -tcp" + options + " -nouservol\n");
    EXPECT_EQ(QAVOAppleIGetZoneValue(small, sizeof small), 0);
    EXPECT_STREQ(small, "Lab");
}

TEST(AppleZone, ZoneListsOfAnInterface) {
    // The eth0 line has three zones: the flag also matches "-ZONE", and quoted names keep inner
    // spaces such as " Lab ". eth2 has no zone, and eth3 has a -zone with no value.
    qtest::WriteFile(
        kAtalkdConf,
        "# interfaces\neth1 -phase 2 -zone \"Other\"\n"
        "eth0 -phase 2 -net 0-65534 -zone \" Lab \" -ZONE \"Office 2\" -zone \"Lab-B\"\n"
        "eth2 -phase 2\neth3 -zone\n");
    qtest::WriteFile(kAfpdConf, "nas -tcp -ddp -uamlist x.so -nouservol\n");
    int needed = -1;
    // A null buffer of size 0 asks only for the count and the bytes needed.
    EXPECT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_ALL, 1, "eth0", nullptr, 0, &needed), 3);
    // The buffer holds a pointer array of 3 zones plus a terminating NULL, followed by the strings
    // with their NULs. That is 6 + 9 + 6 = 21 bytes for the strings, so 53 bytes with 8-byte
    // pointers.
    const int want = static_cast<int>(4 * sizeof(char *) + strlen(" Lab ") + strlen("Office 2") +
                                      strlen("Lab-B") + 3);
    EXPECT_EQ(needed, want);
    // The size is rounded up to whole pointers so the vector is aligned: 53 / 8 + 1 gives 7
    // pointers, or 56 bytes.
    std::vector<char *> list(static_cast<size_t>(needed) / sizeof(char *) + 1);
    const int room = static_cast<int>(list.size() * sizeof(char *));
    ASSERT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_ALL, 1, "eth0", list.data(), room, &needed), 3);
    EXPECT_STREQ(list[0], " Lab ");
    EXPECT_STREQ(list[1], "Office 2");
    EXPECT_STREQ(list[2], "Lab-B");
    EXPECT_EQ(list[3], nullptr);
    SLIBErrSet(0);
    // One byte under the need is refused with ERR_BUF_TOO_SMALL.
    EXPECT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_ALL, 1, "eth0", list.data(), want - 1, &needed),
              -1);
    EXPECT_EQ(SLIBErrGet(), ERR_BUF_TOO_SMALL);

    // The default zone is the first, trimmed; the server's zone wins over it.
    ASSERT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_DEFAULT, 1, "eth0", list.data(), room, &needed), 1);
    EXPECT_STREQ(list[0], "Lab");
    ASSERT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_SERVER, 1, "eth0", list.data(), room, &needed), 1);
    EXPECT_STREQ(list[0], "Lab");
    qtest::WriteFile(kAfpdConf, "nas:AFPServer@Home -tcp -ddp -uamlist x.so -nouservol\n");
    ASSERT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_SERVER, 1, "eth0", list.data(), room, &needed), 1);
    EXPECT_STREQ(list[0], "Home");
    // An interface with no zone has one empty default and zero zones in all. A -zone without a
    // value, a zero-sized buffer or a null interface gives -1.
    ASSERT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_DEFAULT, 1, "eth2", list.data(), room, &needed), 1);
    EXPECT_STREQ(list[0], "");
    EXPECT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_ALL, 1, "eth2", nullptr, 0, &needed), 0);
    EXPECT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_ALL, 1, "eth3", nullptr, 0, &needed), -1);
    EXPECT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_ALL, 1, "eth0", list.data(), 0, &needed), -1);
    EXPECT_EQ(QAVOAppleGetZones(QAVO_APPLE_ZONE_ALL, 1, nullptr, nullptr, 0, &needed), -1);
}

// A zone check scenario: AppleTalk on eth0 with two zones in atalkd.conf.
void ZoneScenario(const std::string &announced) {
    SetKey("AppleTalk", "eth0");
    qtest::WriteFile(kAtalkdConf, "eth0 -phase 2 -zone \"Lab\" -zone \"Office\"\n");
    qtest::WriteFile(kAfpdConf, "nas:AFPServer@Lab -tcp -ddp -uamlist x.so -nouservol\n");
    qtest::SetStandinOutput("getzones", announced);
    qtest::ClearCalls();
}

TEST(AppleZone, CheckAgainstTheNetworksZones) {
    ASSERT_EQ(sethostname("nas", 3), 0);
    // Both configured zones are announced, with order and blank lines ignored. So the result is 1,
    // the file is untouched, and getzones runs once with -l.
    ZoneScenario("Office\n\nLab\n");  // empty lines are no zones
    const std::string conf = qtest::ReadFile(kAfpdConf);
    EXPECT_EQ(QAVOAppleZoneCheck(), 1);
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), conf);
    EXPECT_EQ(CallsOf("/usr/qavo/bin/getzones"),
              std::vector<std::string>{"/usr/qavo/bin/getzones -l"});

    // A zone the network no longer announces: back to "*" and AppleTalk restarts.
    ZoneScenario("Lab\nGarden\n");
    EXPECT_EQ(QAVOAppleZoneCheck(), 0);
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), "nas:AFPServer@* -tcp -ddp -uamlist x.so -nouservol\n");
    // The restart is not awaited by the call, so the test polls for up to 200 × 10 ms = 2 s.
    bool restarted = false;
    for (int i = 0; i < 200 && !restarted; ++i) {
        restarted = !CallsOf("/usr/qavo/etc/rc.atalk").empty();
        usleep(10000);
    }
    EXPECT_TRUE(restarted);

    ZoneScenario("Lab\n");  // fewer zones
    EXPECT_EQ(QAVOAppleZoneCheck(), 0);
}

TEST(AppleZone, ASlowOrFailedQueryChangesNothing) {
    ZoneScenario("Lab\nOffice\n");
    const std::string conf = qtest::ReadFile(kAfpdConf);
    // A nonzero exit from getzones makes the check return -1.
    qtest::SetStandinStatus("getzones", 1);
    EXPECT_EQ(QAVOAppleZoneCheck(), -1);
    qtest::SetStandinStatus("getzones", 0);
    // getzones now takes 20 s. With fast time its time-out expires at once, and under 15 s of real
    // time proves the check did not wait.
    qtest::WriteFile("/sim/standin/getzones.delay", "20\n");
    const time_t start = time(nullptr);
    {
        qtest::ScopedFastTime fast;  // the query's time-out passes at once
        EXPECT_EQ(QAVOAppleZoneCheck(), -1);
    }
    EXPECT_LT(time(nullptr) - start, 15);
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), conf);
    // A query that fails or times out rewrites nothing and restarts nothing, and the getzones
    // process is ended.
    EXPECT_TRUE(CallsOf("/usr/qavo/etc/rc.atalk").empty());
    EXPECT_FALSE(BlSLIBProcExist("getzones"));  // the query was ended
}

TEST(AppleTalkSetting, InterfaceAndZone) {
    ASSERT_EQ(sethostname("nas", 3), 0);
    // A veth pair gives a real second interface, at7, to switch to.
    ASSERT_EQ(qtest::Sh("ip link add at7 type veth peer name peer7"), 0);
    qtest::WriteFile(kAfpdConf, "nas -tcp -ddp -uamlist x.so -nouservol\n");
    // The first setting (no "AppleTalk" yet) starts AppleTalk on the interface.
    qtest::ClearCalls();
    // With no AppleTalk key yet, the first setting runs rc.atalk with no arguments.
    EXPECT_EQ(QAVOAppleTalkSet("lo", ""), 0);
    EXPECT_EQ(CallsOf("/usr/qavo/etc/rc.atalk"),
              std::vector<std::string>{"/usr/qavo/etc/rc.atalk"});
    qtest::ClearCalls();
    // The same interface with a new zone only restarts afpd and writes the zone to the server
    // line.
    EXPECT_EQ(QAVOAppleTalkSet("lo", "Lab"), 0);
    EXPECT_EQ(CallsOf("/usr/qavo/sbin/afpd"), std::vector<std::string>{"/usr/qavo/sbin/afpd"});
    EXPECT_TRUE(CallsOf("/usr/qavo/etc/rc.atalk").empty());
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), "nas:AFPServer@Lab -tcp -ddp -uamlist x.so -nouservol\n");

    qtest::ClearCalls();
    // A new interface runs rc.atalk and is stored as the AppleTalk key. Its empty zone strips the
    // zone from the server line.
    EXPECT_EQ(QAVOAppleTalkSet("at7", ""), 0);
    EXPECT_EQ(CallsOf("/usr/qavo/etc/rc.atalk"),
              std::vector<std::string>{"/usr/qavo/etc/rc.atalk"});
    char iface[16];
    ASSERT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "AppleTalk", iface, sizeof iface, 0), 0);
    EXPECT_STREQ(iface, "at7");
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), "nas -tcp -ddp -uamlist x.so -nouservol\n");

    // A start that fails is a failure.
    qtest::SetStandinStatus("rc.atalk", 2);
    EXPECT_EQ(QAVOAppleTalkSet("lo", "Lab"), -1);
    qtest::SetStandinStatus("afpd", 1);
    EXPECT_EQ(QAVOAppleTalkSet("lo", "Lab"), -1);
    qtest::SetStandinStatus("afpd", 0);

    const std::string info = qtest::ReadFile("/etc/qavoinfo.conf");
    const std::string conf = qtest::ReadFile(kAfpdConf);
    // An unknown interface, shell characters, spaces, quotes, newlines, an empty interface or a
    // 33-byte zone are each refused with ERR_BAD_PARAMETERS. Nothing is run and neither file
    // changes.
    struct Bad {
        const char *iface, *zone;
    } bad[] = {{"eth9", "Lab"},
               {"lo;reboot", "Lab"},
               {"lo", "a b"},
               {"lo", "x\"y"},
               {"", "Lab"},
               {"lo", "L\nab"},
               {"lo", "123456789012345678901234567890123"}};
    qtest::ClearCalls();
    for (const Bad &b : bad) {
        SLIBErrSet(0);
        EXPECT_EQ(QAVOAppleTalkSet(b.iface, b.zone), -1) << b.iface << " " << b.zone;
        EXPECT_EQ(SLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(QAVOAppleTalkSet(nullptr, "Lab"), -1);
    EXPECT_TRUE(qtest::Calls().empty());
    EXPECT_EQ(qtest::ReadFile("/etc/qavoinfo.conf"), info);
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), conf);
}

TEST(AppleEnable, SwitchesAndActs) {
    qtest::WriteFile(kAfpdConf, "nas -tcp -ddp -uamlist x.so -nouservol\n");
    qtest::ClearCalls();
    // Enabling runs stop and then start and writes runafp="yes". Disabling runs only stop and
    // writes "no". The value 2 is refused.
    EXPECT_EQ(QAVOAppleEnableAppleNetwork(1), 0);
    EXPECT_EQ(CallsOf("/usr/qavo/etc/rc.d/S81atalk.sh"),
              (std::vector<std::string>{"/usr/qavo/etc/rc.d/S81atalk.sh stop",
                                        "/usr/qavo/etc/rc.d/S81atalk.sh start"}));
    char v[8];
    ASSERT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "runafp", v, sizeof v, 0), 0);
    EXPECT_STREQ(v, "yes");
    qtest::ClearCalls();
    EXPECT_EQ(QAVOAppleEnableAppleNetwork(0), 0);
    EXPECT_EQ(CallsOf("/usr/qavo/etc/rc.d/S81atalk.sh"),
              std::vector<std::string>{"/usr/qavo/etc/rc.d/S81atalk.sh stop"});
    ASSERT_GT(SLIBFileGetKeyValue("/etc/qavoinfo.conf", "runafp", v, sizeof v, 0), 0);
    EXPECT_STREQ(v, "no");
    EXPECT_EQ(QAVOAppleEnableAppleNetwork(2), -1);
}

// The switch reports what happened: a start or stop whose script fails is a
// failure, and the daemons stay as they were.
TEST(AppleEnable, AStartOrStopThatFailedIsAFailure) {
    qtest::WriteFile(kAfpdConf, "nas -tcp -ddp -uamlist x.so -nouservol\n");
    // While S81atalk.sh exits with 1, both enabling and disabling return -1, and afpd stays as it
    // was before each call.
    qtest::SetStandinStatus("S81atalk.sh", 1);
    EXPECT_EQ(QAVOAppleEnableAppleNetwork(1), -1);
    EXPECT_FALSE(BlSLIBProcExist("/usr/qavo/sbin/afpd"));
    qtest::SetStandinStatus("S81atalk.sh", 0);
    EXPECT_EQ(QAVOAppleEnableAppleNetwork(1), 0);
    EXPECT_TRUE(BlSLIBProcExist("/usr/qavo/sbin/afpd"));
    qtest::SetStandinStatus("S81atalk.sh", 1);
    EXPECT_EQ(QAVOAppleEnableAppleNetwork(0), -1);
    EXPECT_TRUE(BlSLIBProcExist("/usr/qavo/sbin/afpd"));
    qtest::SetStandinStatus("S81atalk.sh", 0);
    EXPECT_EQ(QAVOAppleEnableAppleNetwork(0), 0);
    EXPECT_FALSE(BlSLIBProcExist("/usr/qavo/sbin/afpd"));
}

// A zone change that cannot be written (no space for afpd.conf's copy)
// starts the AFP server it stopped again, on the unchanged file.
TEST(AppleTalkSetting, AZoneThatCannotBeWrittenLeavesAfpRunning) {
    ASSERT_EQ(sethostname("nas", 3), 0);
    svctest::SetKey("AppleTalk", "lo");
    const std::string conf = "nas:AFPServer@Old -tcp -ddp -uamlist x.so -nouservol\n";
    qtest::WriteFile(kAfpdConf, conf);
    // afpd is started by hand, so the test can see it survive the failed change.
    ASSERT_EQ(qtest::Sh("/usr/qavo/sbin/afpd -D"), 0);
    ASSERT_TRUE(BlSLIBProcExist("/usr/qavo/sbin/afpd"));
    // /usr/qavo/etc on a small file system with no room left.
    ASSERT_EQ(qtest::Sh("cp -a /usr/qavo/etc /tmp/etc.copy && "
                        "mount -t tmpfs -o size=2m tmpfs /usr/qavo/etc && "
                        "cp -a /tmp/etc.copy/. /usr/qavo/etc/ && "
                        "(dd if=/dev/zero of=/usr/qavo/etc/filler bs=4096 2>/dev/null; true)"),
              0);
    // The new afpd.conf cannot be written, so the call returns -1, the old file stays, and afpd
    // runs again.
    EXPECT_EQ(QAVOAppleTalkSet("lo", "Lab"), -1);
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), conf);
    EXPECT_TRUE(BlSLIBProcExist("/usr/qavo/sbin/afpd"));
    // With room the change is made.
    qtest::RemoveFile("/usr/qavo/etc/filler");
    EXPECT_EQ(QAVOAppleTalkSet("lo", "Lab"), 0);
    EXPECT_EQ(qtest::ReadFile(kAfpdConf), "nas:AFPServer@Lab -tcp -ddp -uamlist x.so -nouservol\n");
    EXPECT_TRUE(BlSLIBProcExist("/usr/qavo/sbin/afpd"));
    // A lazy unmount detaches the tmpfs even while files in it are still open.
    qtest::Sh("umount -l /usr/qavo/etc");
}

}  // namespace
