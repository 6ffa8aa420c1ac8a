// The failing wrapper laid over a program: each way it fails a call, which
// calls it fails, what it records, and the program as it was once lifted.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance.h"
#include "program_failure.h"

using namespace qtest;

namespace {

constexpr const char *kEcho = "/bin/echo";
constexpr const char *kRm = "/bin/rm";
constexpr int kKilled = 128 + 9;

std::string Listing(const std::string &dir) {
    std::string out;
    Sh("ls -A " + dir, &out);
    return out;
}

}  // namespace

// Each way, on a program whose output is read: the status, and the output
// a caller gets. A number, kill: before the program runs; cut: after half
// its output; done: after it ran whole.
TEST(FailingProgram, EachWayFailsTheCallAsItSays) {
    const struct {
        const char *how;
        int status;
        const char *out;
    } cases[] = {
        {"", 0, "abcdefgh\n"},       {"3", 3, ""},
        {"kill", kKilled, ""},       {"cut", kKilled, "abcd"},
        {"done 2", 2, "abcdefgh\n"}, {"done kill", kKilled, "abcdefgh\n"},
        {"every 4", 4, ""},
    };
    const FailingOver echo(kEcho);
    ASSERT_TRUE(echo.laid());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        if (*c.how) FailCall(kEcho, "", c.how);
        ClearCalls();
        std::string out;
        EXPECT_EQ(Exec({kEcho, "abcdefgh"}, &out), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{{kEcho, "abcdefgh"}}));
        ClearFailCall(kEcho, "");
    }
}

// Only the first call holding the argument fails ("every": each); a mode
// with slashes is an argument like any other.
TEST(FailingProgram, FailsTheFirstCallHoldingItsArgument) {
    const FailingOver echo(kEcho);
    ASSERT_TRUE(echo.laid());
    const struct {
        const char *mode;
        const char *how;
        std::vector<std::vector<std::string>> calls;
        std::vector<int> statuses;
    } cases[] = {
        {"", "1", {{"x"}, {"x"}}, {1, 0}},
        {"b", "1", {{"a"}, {"b"}, {"b"}}, {0, 1, 0}},
        {"b", "every 1", {{"a"}, {"b"}, {"a", "b"}}, {0, 1, 1}},
        {"/v/b@ckup", "5", {{"/v"}, {"-rf", "/v/b@ckup"}}, {0, 5}},
        {"-rf", "1", {{"-r"}, {"x-rf"}}, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ": " + c.how);
        FailCall(kEcho, c.mode, c.how);
        std::vector<int> statuses;
        for (const auto &args : c.calls) {
            std::vector<std::string> argv = {kEcho};
            argv.insert(argv.end(), args.begin(), args.end());
            statuses.push_back(Exec(argv));
        }
        EXPECT_EQ(statuses, c.statuses);
        ClearFailCall(kEcho, c.mode);
    }
}

// A removal killed half-way removes the first entry of its folder only.
TEST(FailingProgram, APartialRemovalTakesTheFirstEntryAndDies) {
    ASSERT_EQ(Sh("mkdir -p /tmp/fp/d/c && touch /tmp/fp/d/b /tmp/fp/d/a /tmp/fp/keep"), 0);
    const FailingOver rm(kRm);
    ASSERT_TRUE(rm.laid());
    FailCall(kRm, "/tmp/fp/d", "partial");
    EXPECT_EQ(Exec({kRm, "-rf", "/tmp/fp/d"}), kKilled);
    EXPECT_EQ(Listing("/tmp/fp/d"), "b\nc\n");
    // The next call is the program's own.
    EXPECT_EQ(Exec({kRm, "-rf", "/tmp/fp/d"}), 0);
    EXPECT_EQ(Listing("/tmp/fp"), "keep\n");
}

// A stand-in that records its calls keeps doing so, each call once, and
// keeps its own status; once lifted, the program is itself again.
TEST(FailingProgram, AStandinRecordsEachCallOnceAndIsItselfOnceLifted) {
    const std::string script = "/usr/qavo/etc/rc.d/S80samba.sh";
    const std::string before = ReadFile(script);
    SetStandinStatus("S80samba.sh", 3);
    {
        const FailingOver over(script);
        ASSERT_TRUE(over.laid());
        FailCall(script, "stop", "kill");
        ClearCalls();
        EXPECT_EQ(Exec({script, "start"}), 3);
        EXPECT_EQ(Exec({script, "stop"}), kKilled);
        EXPECT_EQ(Exec({script, "stop"}), 3);
        EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{
                               {script, "start"}, {script, "stop"}, {script, "stop"}}));
        EXPECT_EQ(CalledAfter("S80samba.sh", "stop"), std::vector<std::string>{"S80samba.sh stop"});
        // Laid twice, it would hand each call on to itself: refused.
        bool again = true;
        EXPECT_NONFATAL_FAILURE(again = LayFailing(script), "already");
        EXPECT_FALSE(again);
    }
    EXPECT_EQ(ReadFile(script), before);
    EXPECT_FALSE(FileExists("/sim/orig/S80samba.sh"));
    EXPECT_FALSE(FileExists("/sim/standin/S80samba.sh.stop.fail"));
}
