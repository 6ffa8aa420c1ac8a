/*
 * Tests the AppleDouble companion copier QAVOAppleDoubleCopy and two of its helpers. Companion
 * builds each source in memory: a header, 12-byte big-endian descriptors, and data at the
 * descriptors' offsets. The tests write the source to /tmp/ad, copy it, and read the result back.
 * Mode 0 turns the AFP service's forms into a compact two-entry file, which ExpectCompact checks
 * field by field, and copies an already compact source byte for byte; modes 2 and 3 always copy
 * byte for byte. Other tests fix the negative results for bad input, links, FIFOs, cancellation
 * and a full file system, and check that a failure keeps an older destination and leaves no
 * temporary file.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "appliance.h"
#include "qavo_appledouble.h"

namespace {

// Written at offset 0 of every built source and expected at offset 0 of every converted output.
constexpr uint32_t kMagic = 0x00051607;
// These bytes fill offsets 8 to 23 of every built header, and ExpectCompact expects them carried
// unchanged into the output.
const std::string kFiller = "filler:0123456789";  // 16 bytes used

// One entry of a source: its descriptor and the bytes placed at its offset
// (a descriptor may claim a length other than its data's).
struct Entry {
    // Descriptor id. The tests use 9 for Finder information and 2 for the resource fork, the only
    // two a compact output keeps.
    uint32_t id;
    // Absolute file offset. Companion grows the file to cover the data there, so entries may come
    // in any order and leave gaps.
    uint32_t offset;
    std::string data;
    int64_t length = -1;  // -1: the data's size
};

// Writes v most significant byte first into four bytes s must already have: 82 becomes 00 00 00
// 52.
void Put32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
// Each byte is cast to uint8_t first, so a byte above 0x7f cannot sign-extend into the bits
// already gathered.
uint32_t Get32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// A companion file: header, descriptors in the order given, data at the
// offsets; gaps are 'x'.
std::string Companion(uint32_t version, const std::vector<Entry> &entries) {
    // The file must hold the 26-byte header, 12 bytes per descriptor, and the end of every entry's
    // data. Five entries need 86 bytes before any data, which is where AfpV1 starts.
    size_t size = 26 + 12 * entries.size();
    for (const Entry &e : entries)
        size = std::max(size, e.offset + e.data.size());
    std::string s(size, 'x');
    Put32(s, 0, kMagic);
    Put32(s, 4, version);
    s.replace(8, 16, kFiller.substr(0, 16));
    // The entry count is a 16-bit big-endian value at offsets 24 and 25.
    s[24] = static_cast<char>(entries.size() >> 8);
    s[25] = static_cast<char>(entries.size());
    size_t d = 26;
    for (const Entry &e : entries) {
        Put32(s, d, e.id);
        Put32(s, d + 4, e.offset);
        // A set length is written as claimed while only data.size() bytes are placed, so a test
        // can point a descriptor past the file's end.
        Put32(s, d + 8, static_cast<uint32_t>(e.length < 0 ? e.data.size() : e.length));
        d += 12;
        // Data is placed in the order given, so a later entry overlapping an earlier one wins.
        s.replace(e.offset, e.data.size(), e.data);
    }
    return s;
}

// Gives deterministic bytes that differ by seed: with seed 2, i=0 gives 14 and i=1 gives 145. The
// i/251 term shifts the sequence every 251 bytes, so 256-byte runs do not repeat exactly.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return s;
}

// Used both inside the sources and as the expected Finder bytes of the output.
const std::string kFinder = Pattern(32, 9);

// The AFP service's version-1 form: five entries, data from 557 on.
std::string AfpV1(const std::string &fork) {
    // The data runs without gaps: 86+255=341, 341+200=541, 541+16=557, 557+32=589.
    return Companion(0x00010000, {{3, 86, std::string(255, 'n')},
                                  {4, 341, std::string(200, 'c')},
                                  {7, 541, std::string(16, 'd')},
                                  {9, 557, kFinder},
                                  {2, 589, fork}});
}

// The AFP service's version-2 form: thirteen entries, Finder information at
// 653 and the fork at 741.
std::string AfpV2(const std::string &fork) {
    // 182 is 26 + 12*13, the first byte after thirteen descriptors; the Finder data then ends at
    // 653+32=685.
    std::vector<Entry> e = {{3, 182, std::string(255, 'n')},
                            {4, 437, std::string(200, 'c')},
                            {7, 637, std::string(16, 'd')},
                            {9, 653, kFinder}};
    for (uint32_t i = 0; i < 8; ++i)
        e.push_back({10 + i, 685 + 7 * i, std::string(7, static_cast<char>('a' + i))});
    e.push_back({2, 741, fork});
    return Companion(0x00020000, e);
}

// Checks a compact companion field by field.
void ExpectCompact(const std::string &out, const std::string &finder, const std::string &fork) {
    // The Finder data starts at 50 (26 header bytes plus two descriptors) and the fork at 82 (50 +
    // 32), so a 40000-byte fork gives 40082 bytes.
    ASSERT_EQ(out.size(), 82 + fork.size());
    EXPECT_EQ(Get32(out, 0), kMagic);
    // The output is version 2 whatever the source's version, the version-1 cases included.
    EXPECT_EQ(Get32(out, 4), 0x00020000u);
    EXPECT_EQ(out.substr(8, 16), kFiller.substr(0, 16));
    EXPECT_EQ(out[24], 0);
    EXPECT_EQ(out[25], 2);
    // Finder comes before fork even when the source lists the fork first, as the "3 entries" case
    // does.
    EXPECT_EQ(Get32(out, 26), 9u);
    EXPECT_EQ(Get32(out, 30), 50u);
    EXPECT_EQ(Get32(out, 34), 32u);
    EXPECT_EQ(Get32(out, 38), 2u);
    EXPECT_EQ(Get32(out, 42), 82u);
    EXPECT_EQ(Get32(out, 46), fork.size());
    // compare inside EXPECT_TRUE keeps a mismatch from printing both 40000-byte strings.
    EXPECT_TRUE(out.compare(50, 32, finder) == 0) << "Finder information";
    EXPECT_TRUE(out.compare(82, std::string::npos, fork) == 0) << "resource fork";
}

// lstat reads a link's own bits rather than its target's, and 07777 drops the file-type bits. On
// failure st stays zeroed, so the result is 0.
mode_t Mode(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// No copy of the call's own is left beside dst ("<dst>.tmp.XXXXXX").
bool NoCopyLeft(const std::string &dst) {
    // The glob sits outside the quotes, so it expands to dst.tmp.<suffix>. ls fails when nothing
    // matches, and "!" turns that failure into status 0. It does not match dst.tmp itself, which
    // the tests check separately.
    return qtest::Sh("! ls -d '" + dst + "'.tmp.* >/dev/null 2>&1") == 0;
}

class AppleDouble : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every call reads the global flag gfQAVOCopyCancel. Clearing it here and in TearDown
        // keeps a test that raised it and then failed from cancelling the next test's copies.
        gfQAVOCopyCancel = 0;
        ASSERT_EQ(qtest::Sh("mkdir -p /tmp/ad"), 0);
    }
    void TearDown() override { gfQAVOCopyCancel = 0; }
    const std::string src_ = "/tmp/ad/._src";
    const std::string dst_ = "/tmp/ad/._dst";
};

TEST_F(AppleDouble, ConvertsToTheCompactForm) {
    const std::string fork = Pattern(40000, 2);  // three pieces
    const std::string small = Pattern(1000, 3);
    struct Case {
        const char *what;
        std::string source;
        std::string finder, fork;
    } cases[] = {
        {"13 entries", AfpV2(fork), kFinder, fork},
        {"5 entries", AfpV1(small), kFinder, small},
        {"13 entries, no fork", AfpV2(""), kFinder, ""},
        // Other sources are read where their descriptors say, in any order.
        {"3 entries",
         Companion(0x00020000, {{2, 300, small}, {4, 90, "comment"}, {9, 200, kFinder}}), kFinder,
         small},
        {"version 1, 2 entries", Companion(0x00010000, {{9, 50, kFinder}, {2, 82, small}}), kFinder,
         small},
        {"no Finder information",
         Companion(0x00020000, {{2, 100, small}, {3, 70, "name"}, {4, 80, "c"}}),
         std::string(32, '\0'), small},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The destination is removed first, so every conversion creates it anew.
        qtest::RemoveFile(dst_);
        qtest::WriteFile(src_, c.source);
        ASSERT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), 0), 0);
        ExpectCompact(qtest::ReadFile(dst_), c.finder, c.fork);
        // A converted companion gets exactly 0777, checked without regard to the process umask.
        EXPECT_EQ(Mode(dst_), 0777u);
        EXPECT_TRUE(qtest::ReadFile(src_) == c.source) << "source changed";
    }
}

TEST_F(AppleDouble, CopiesPlainlyWhereNoConversionIsAsked) {
    // A compact source stays byte for byte, even with bytes past its entries.
    const std::string compact =
        Companion(0x00020000, {{9, 50, kFinder}, {2, 82, Pattern(500, 4)}}) + "tail";
    // Mode 0 recognises the compact layout and copies the file whole, tail included; a conversion
    // would have cut it to 82 + 500 bytes.
    qtest::WriteFile(src_, compact);
    EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), 0), 0);
    EXPECT_TRUE(qtest::ReadFile(dst_) == compact);

    const std::string afp = AfpV2(Pattern(3000, 5));
    qtest::WriteFile(src_, afp);
    // Modes 2 and 3 never convert, so even the 13-entry form arrives unchanged.
    for (int mode : {2, 3}) {
        qtest::RemoveFile(dst_);
        EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), 0) << mode;
        EXPECT_TRUE(qtest::ReadFile(dst_) == afp) << mode;
    }
}

TEST_F(AppleDouble, FailuresKeepAnOlderDestination) {
    struct Case {
        const char *what;
        std::string source;
        int result;
    } cases[] = {
        {"Finder length 30",
         Companion(0x00020000, {{9, 100, std::string(30, 'f')}, {4, 140, "c"}, {3, 150, "n"}}),
         -30},
        {"Finder length 30 in the 13-entry form",
         Companion(0x00020000, {{9, 653, kFinder, 30},
                                {2, 741, "fork"},
                                {3, 200, "n"},
                                {4, 210, "c"},
                                {5, 220, "e"},
                                {6, 230, "f"},
                                {7, 240, "g"},
                                {8, 250, "h"},
                                {10, 260, "i"},
                                {11, 270, "j"},
                                {12, 280, "k"},
                                {13, 290, "l"},
                                {14, 300, "m"}}),
         -30},
        {"fork past the end",
         Companion(0x00020000, {{9, 100, kFinder}, {2, 132, "abc", 4000}, {3, 140, "n"}}), -5},
        {"13-entry form cut short", AfpV2(Pattern(5000, 6)).substr(0, 741 + 4000), -5},
        {"5-entry form cut short", AfpV1("").substr(0, 570), -5},
        {"descriptors past the end", Companion(0x00020000, {{9, 50, kFinder}}).substr(0, 30), -5},
        {"short header", std::string(10, '\0'), -5},
        {"version 3", Companion(0x00030000, {{9, 100, kFinder}, {2, 132, "fork"}, {3, 140, "n"}}),
         -1},
        {"no AppleDouble magic", "\xDE\xAD\xBE\xEF" + AfpV2("fork").substr(4), -1},
        {"AppleSingle magic", "\x00\x05\x16\x00" + AfpV2("fork").substr(4), -1},
        {"compact form without the magic",
         "\xDE\xAD\xBE\xEF" + Companion(0x00020000, {{9, 50, kFinder}, {2, 82, "f"}}).substr(4),
         -1},
    };
    // Results are -30 for a Finder length other than 32, -5 for data or descriptors past the end,
    // and -1 for a wrong version or magic. "fork past the end" claims 4000 bytes at 132 in a
    // 141-byte file. The cut 5-entry form keeps 13 of the 32 Finder bytes at 557. Cutting at 30
    // leaves 4 of the 12 bytes of the only descriptor.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qtest::WriteFile(src_, c.source);
        // Each case runs in modes 0 and 1, first over an existing destination that must keep its
        // content, then with none, where no destination may be created.
        for (int mode : {0, 1}) {
            qtest::WriteFile(dst_, "an older companion");
            EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), c.result);
            EXPECT_EQ(qtest::ReadFile(dst_), "an older companion");
            qtest::RemoveFile(dst_);
            EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), c.result);
            EXPECT_FALSE(qtest::FileExists(dst_));
            EXPECT_FALSE(qtest::FileExists(dst_ + ".tmp"));
            EXPECT_TRUE(NoCopyLeft(dst_));
        }
    }

    qtest::RemoveFile(dst_);
    qtest::WriteFile(src_, AfpV2("fork"));
    // A missing source gives -2 in mode 0 but -1 in mode 2. A missing destination folder gives -2.
    EXPECT_EQ(QAVOAppleDoubleCopy("/tmp/ad/._missing", dst_.c_str(), 0), -2);
    EXPECT_EQ(QAVOAppleDoubleCopy("/tmp/ad/._missing", dst_.c_str(), 2), -1);
    EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), "/tmp/ad/no/such/._dst", 0), -2);
    EXPECT_FALSE(qtest::FileExists(dst_));
}

TEST_F(AppleDouble, RefusesBadArgumentsAndModes) {
    qtest::WriteFile(src_, AfpV2("fork"));
    // Modes outside 0 to 3 get -1 from both entry points, as do null paths, and no destination
    // appears.
    for (int mode : {-1, 4, 99}) {
        EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), -1) << mode;
        EXPECT_EQ(QAVOAppleDoubleIConvertV2(src_.c_str(), dst_.c_str(), mode), -1) << mode;
    }
    EXPECT_EQ(QAVOAppleDoubleCopy(nullptr, dst_.c_str(), 0), -1);
    EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), nullptr, 0), -1);
    EXPECT_FALSE(qtest::FileExists(dst_));
}

TEST_F(AppleDouble, ReplacesALongerDestinationWhole) {
    // The result must be exactly 92 bytes (82 + 10), so nothing of the old 100000 bytes may remain
    // past it.
    qtest::WriteFile(dst_, std::string(100000, 'o'));
    qtest::WriteFile(src_, AfpV2("short fork"));
    ASSERT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), 0), 0);
    ExpectCompact(qtest::ReadFile(dst_), kFinder, "short fork");
}

TEST_F(AppleDouble, NeverWritesThroughItsSourceOrALink) {
    const std::string afp = AfpV2(Pattern(2000, 7));
    qtest::WriteFile(src_, afp);
    // Source and destination naming the same file is refused with -1 in every mode, and the source
    // is left byte for byte.
    EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), src_.c_str(), 0), -1);
    EXPECT_TRUE(qtest::ReadFile(src_) == afp);

    for (int mode = 0; mode <= 3; ++mode) {
        EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), src_.c_str(), mode), -1) << mode;
        EXPECT_TRUE(qtest::ReadFile(src_) == afp);
    }

    qtest::WriteFile("/tmp/ad/target", "precious");
    // A destination that is a symlink gives -2 from both entry points. The target keeps its
    // content and bits, and the link stays a link.
    ASSERT_EQ(symlink("/tmp/ad/target", dst_.c_str()), 0);
    for (int mode = 0; mode <= 3; ++mode) {
        EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), -2) << mode;
        EXPECT_EQ(QAVOAppleDoubleIConvertV2(src_.c_str(), dst_.c_str(), mode), -2) << mode;
        EXPECT_EQ(qtest::ReadFile("/tmp/ad/target"), "precious");
        EXPECT_EQ(Mode("/tmp/ad/target"), 0644u);
        EXPECT_EQ(qtest::Sh("test -L " + dst_), 0);
    }
}

// A source name in a folder others write may be swapped for a link to a
// file only root's folder protects, or for a FIFO: neither is read.
TEST_F(AppleDouble, NeverReadsThroughASourceLinkOrFromAFifo) {
    // /tmp/ad becomes world-writable and /tmp/ad/private readable only by its owner, the setting
    // the comment above describes.
    ASSERT_EQ(qtest::Sh("mkdir -p -m 0700 /tmp/ad/private && chmod 0777 /tmp/ad"), 0);
    qtest::WriteFile("/tmp/ad/private/._secret", AfpV2("root's own"), 0644);
    ASSERT_EQ(symlink("/tmp/ad/private/._secret", src_.c_str()), 0);
    for (int mode = 0; mode <= 3; ++mode) {
        // Through the source link, modes 0 and 1 give -2 and modes 2 and 3 give -1; neither writes
        // a destination or a copy.
        EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), mode >= 2 ? -1 : -2)
            << mode;
        EXPECT_FALSE(qtest::FileExists(dst_)) << mode;
        EXPECT_TRUE(NoCopyLeft(dst_)) << mode;
    }
    ASSERT_EQ(unlink(src_.c_str()), 0);
    ASSERT_EQ(mkfifo(src_.c_str(), 0666), 0);
    // Nobody writes the FIFO: a copy that opened it for reading would wait for ever.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int bad = 0;
        for (int mode = 0; mode <= 3; ++mode)
            if (QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode) == 0) ++bad;
        _exit(bad);
    }
    int status = -1;
    // Polls for up to 20 seconds. On timeout the child is killed and reaped, and since a killed
    // child fails WIFEXITED, the check below fails too.
    const bool ended = qtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                        std::chrono::seconds(20));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the copy waits on a FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(qtest::FileExists(dst_));
}

TEST_F(AppleDouble, ChecksTheDestinationName) {
    qtest::WriteFile(src_, AfpV2(Pattern(100, 8)));
    struct Case {
        const char *name;
        int mode;
        int result;
    } cases[] = {
        {"._Icon\r", 0, -32},  {"._iCoN\r", 3, -32}, {"._Icon\r", 1, 0}, {"._Icon\r", 2, 0},
        {"._a:b", 3, -33},     {"._a:b", 0, -33},    {"._a:b", 2, 0},    {"._a*b", 0, -33},
        {"._a?b", 0, -33},     {"._a\"b", 0, -33},   {"._a<b>", 0, -33}, {"._a|b", 0, -33},
        {"._a\\b", 0, -33},    {"._a\rb", 0, -33},   {"._a\nb", 0, -33}, {"._Icon", 0, 0},
        {"._Icon\rx", 0, -33},
    };
    for (const Case &c : cases) {
        const std::string dst = "/tmp/ad/" + std::string(c.name);
        SCOPED_TRACE(dst + " mode " + std::to_string(c.mode));
        EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst.c_str(), c.mode), c.result);
        // A refused name leaves no file behind.
        EXPECT_EQ(qtest::FileExists(dst), c.result == 0);
        // Modes 0 and 1 convert, so only those outputs are checked as compact.
        if (c.result == 0 && c.mode < 2)
            ExpectCompact(qtest::ReadFile(dst), kFinder, Pattern(100, 8));
        qtest::RemoveFile(dst);
    }
    // Only the last path component counts.
    ASSERT_EQ(qtest::Sh("mkdir -p '/tmp/ad/a:b'"), 0);
    // The directory name contains ':', but the last component "._x" is clean, so mode 3 accepts
    // the path.
    EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), "/tmp/ad/a:b/._x", 3), 0);
}

TEST_F(AppleDouble, NamesNeverReachAShell) {
    // A shell would run these in the caller's directory or in "/".
    ASSERT_EQ(chdir("/tmp/ad"), 0);
    const std::string afp = AfpV2(Pattern(600, 10));
    // Quotes, $( ), backticks, a "; command ;" sequence and a leading dash: if any reached a
    // shell, it would run "touch ran" or be taken as options.
    const std::string names[] = {"._it's", "._$(touch ran)", "._`touch ran`", "._a'; touch ran; '",
                                 "-rf"};
    for (const std::string &n : names) {
        const std::string src = "/tmp/ad/" + n, dst = "/tmp/ad/out" + n;
        qtest::WriteFile(src, afp);
        // Mode 2 is a plain copy, so the result must equal the source byte for byte.
        EXPECT_EQ(QAVOAppleDoubleCopy(src.c_str(), dst.c_str(), 2), 0) << n;
        EXPECT_TRUE(qtest::ReadFile(dst) == afp) << n;
    }
    EXPECT_FALSE(qtest::FileExists("/tmp/ad/ran"));
    EXPECT_FALSE(qtest::FileExists("/ran"));

    // Relative names are the caller's.
    EXPECT_EQ(QAVOAppleDoubleCopy("-rf", "._rel", 3), 0);
    // The relative "-rf" resolves against /tmp/ad, set by the chdir above, so it reads the file
    // the loop wrote there; the outputs land there too.
    EXPECT_TRUE(qtest::ReadFile("/tmp/ad/._rel") == afp);
    EXPECT_EQ(QAVOAppleDoubleCopy("-rf", "._rel2", 0), 0);
    ExpectCompact(qtest::ReadFile("/tmp/ad/._rel2"), kFinder, Pattern(600, 10));
    // Moves the working directory to "/" so later tests do not run inside /tmp/ad.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(AppleDouble, StopsWhenCancelled) {
    qtest::WriteFile(src_, AfpV2(Pattern(40000, 11)));
    // With the flag raised before the call, every mode returns -12 and creates no destination.
    gfQAVOCopyCancel = 1;
    for (int mode = 0; mode <= 3; ++mode) {
        EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), -12) << mode;
        EXPECT_FALSE(qtest::FileExists(dst_)) << mode;
    }
    // Raised during a conversion: an older destination stays.
    qtest::WriteFile(dst_, "an older companion");
    // The conversion helper reads the same flag, and it too keeps an existing destination as it
    // was.
    EXPECT_EQ(QAVOAppleDoubleIConvertV2(src_.c_str(), dst_.c_str(), 0), -12);
    EXPECT_EQ(qtest::ReadFile(dst_), "an older companion");
    EXPECT_FALSE(qtest::FileExists(dst_ + ".tmp"));
    EXPECT_TRUE(NoCopyLeft(dst_));
    // The cancel result wins over any other at the end.
    EXPECT_EQ(QAVOAppleDoubleIConvertV2("/tmp/ad/._missing", dst_.c_str(), 0), -12);
}

TEST_F(AppleDouble, FullFileSystemGivesNoSpace) {
    // Needs the right to mount. The 64 KiB tmpfs cannot hold a 200000-byte fork, so the copy must
    // report -9 and leave no partial file.
    ASSERT_EQ(qtest::Sh("mkdir -p /tmp/full && mount -t tmpfs -o size=64k tmpfs /tmp/full"), 0);
    qtest::WriteFile(src_, AfpV2(Pattern(200000, 12)));
    EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), "/tmp/full/._big", 0), -9);
    EXPECT_FALSE(qtest::FileExists("/tmp/full/._big"));
    EXPECT_FALSE(qtest::FileExists("/tmp/full/._big.tmp"));
    EXPECT_TRUE(NoCopyLeft("/tmp/full/._big"));
    qtest::Sh("umount /tmp/full");
}

// The copy writes into users' folders, where "._foo.tmp" is the companion of
// a user's file "foo.tmp": whatever the mode and the outcome, a user's file
// at the copy's old temporary name stays as it was.
TEST_F(AppleDouble, KeepsAUsersFileThatHasATemporarysName) {
    const std::string afp = AfpV2(Pattern(3000, 13));
    qtest::WriteFile(src_, afp);
    const std::string users = dst_ + ".tmp";
    for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        qtest::RemoveFile(dst_);
        // Rewritten on each pass. The copy must succeed beside it without touching it, so its own
        // temporary file has to take another name, which NoCopyLeft checks.
        qtest::WriteFile(users, "the user's own companion");
        ASSERT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), 0);
        EXPECT_EQ(qtest::ReadFile(users), "the user's own companion");
        EXPECT_FALSE(qtest::ReadFile(dst_).empty());
        EXPECT_TRUE(NoCopyLeft(dst_));
        // A cancelled copy removes its own copy, nothing else.
        gfQAVOCopyCancel = 1;
        EXPECT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), -12);
        gfQAVOCopyCancel = 0;
        EXPECT_EQ(qtest::ReadFile(users), "the user's own companion");
        EXPECT_TRUE(NoCopyLeft(dst_));
    }
}

// A plain copy gives a new destination the source's permission bits, as cp
// does (judged by cp itself on the same source); an existing destination
// keeps its own.
TEST_F(AppleDouble, PlainCopyKeepsAPrivateFilePrivate) {
    struct Case {
        const char *what;
        mode_t srcMode;
        bool existing;
    } cases[] = {
        {"0600 source", 0600, false},         {"0640 source", 0640, false},
        {"0755 source", 0755, false},         {"0666 source", 0666, false},
        {"existing destination", 0600, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int mode : {2, 3}) {
            SCOPED_TRACE(mode);
            qtest::RemoveFile(src_);
            qtest::RemoveFile(dst_);
            qtest::RemoveFile("/tmp/ad/._bycp");
            qtest::WriteFile(src_, AfpV2("fork"));
            // chmod sets the exact bits after creation, independent of the umask at WriteFile
            // time.
            ASSERT_EQ(chmod(src_.c_str(), c.srcMode), 0);
            if (c.existing) {
                qtest::WriteFile(dst_, "older");
                ASSERT_EQ(chmod(dst_.c_str(), 0644), 0);
                qtest::WriteFile("/tmp/ad/._bycp", "older");
                ASSERT_EQ(chmod("/tmp/ad/._bycp", 0644), 0);
            }
            ASSERT_EQ(QAVOAppleDoubleCopy(src_.c_str(), dst_.c_str(), mode), 0);
            // cp -f from the same source gives the reference. For an existing destination, both
            // files were preset to 0644 beforehand.
            ASSERT_EQ(qtest::Sh("cp -f " + src_ + " /tmp/ad/._bycp"), 0);
            EXPECT_EQ(Mode(dst_), Mode("/tmp/ad/._bycp"));
            EXPECT_EQ(qtest::ReadFile(dst_), qtest::ReadFile("/tmp/ad/._bycp"));
            if (!c.existing) {
                // umask has no read-only form, so it is set and then restored to learn the mask.
                // With a mask of 022, a 0666 source gives 0644.
                const mode_t mask = umask(022);
                umask(mask);
                EXPECT_EQ(Mode(dst_), c.srcMode & ~mask);
            }
        }
    }
}

TEST_F(AppleDouble, WritesTheTwoCompactDescriptors) {
    // Source order 2 before 9, a second fork ignored, others dropped.
    std::string desc(4 * 12, '\0');
    const uint32_t fields[] = {3, 86, 255, 2, 741, 7000, 9, 653, 32, 2, 900, 5};
    for (size_t i = 0; i < 12; ++i)
        Put32(desc, 4 * i, fields[i]);
    const auto *bytes = reinterpret_cast<const uint8_t *>(desc.data());

    const std::string path = "/tmp/ad/descs";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Starts at 1 so the test sees each call overwrite it, with 0 included.
    uint64_t fork = 1;
    // Writes 9/50/32 and then 2/82/7000. The first fork counts, the second (900, 5) is ignored,
    // and entry 3 is dropped.
    EXPECT_EQ(QAVOAppleDoubleIWriteEntries(&fd, bytes, 4, &fork), 0);
    EXPECT_EQ(fork, 7000u);
    // Byte 32 is the third descriptor's length field, the Finder entry's.
    Put32(desc, 4 * 8, 30);  // Finder length 30
    EXPECT_EQ(QAVOAppleDoubleIWriteEntries(&fd, bytes, 4, &fork), -30);
    // A count of 1 reads only entry 3. With no fork and no Finder entry, both descriptors are
    // still written, with a fork length of 0.
    EXPECT_EQ(QAVOAppleDoubleIWriteEntries(&fd, bytes, 1, &fork), 0);  // no fork: 0
    EXPECT_EQ(fork, 0u);
    EXPECT_EQ(QAVOAppleDoubleIWriteEntries(nullptr, bytes, 1, &fork), -1);
    EXPECT_EQ(QAVOAppleDoubleIWriteEntries(&fd, bytes, -1, &fork), -1);
    close(fd);

    const std::string out = qtest::ReadFile(path);
    // 48 bytes is two successful calls of 24 bytes each, so the calls that returned -30 and -1
    // wrote nothing.
    ASSERT_EQ(out.size(), 48u);
    const uint32_t first[] = {9, 50, 32, 2, 82, 7000}, second[] = {9, 50, 32, 2, 82, 0};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Get32(out, 4 * i), first[i]) << i;
        EXPECT_EQ(Get32(out, 24 + 4 * i), second[i]) << i;
    }
}

}  // namespace
