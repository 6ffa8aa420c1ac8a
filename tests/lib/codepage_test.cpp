/*
 * Checks how code-page settings in /etc/qavoinfo.conf turn into table indexes through
 * SLIBUnicodeGetCodePage, and back into setting values through SLIBUnicodeSetCodePage. Each test
 * rewrites the file first, then compares the return code, the error left in SLIBErrGet and the
 * file's text. The last test runs a forked setter beside the parent's own key writes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "appliance.h"
#include "slib_errcode.h"
#include "slib_keyvalue.h"
#include "slib_unicode.h"

using qtest::ReadFile;
using qtest::WriteFile;

// From the table, "8" gives index 0, "437" gives 1, a quoted "1252" gives 13 and "2950" gives 32.
// Names, numbers missing from the table and an empty value fail with -1.
TEST(CodePage, SettingValuesReadAsTableIndexes) {
    struct Case {
        const char *value;
        int result, index;
    } cases[] = {
        {"8", 1, 0},      {"437", 1, 1}, {"\"1252\"", 1, 13}, {"2950", 1, 32},
        {"UTF-8", -1, 0}, {"1", -1, 0},  {"4370", -1, 0},     {"", -1, 0},
    };
    for (const Case &c : cases) {
        WriteFile("/etc/qavoinfo.conf", std::string("codepage_apple=") + c.value + "\n");
        // The -7 shows that a failed read leaves the caller's index untouched.
        int index = -7;
        SLIBErrSet(0);
        EXPECT_EQ(SLIBUnicodeGetCodePage(SLIB_CODEPAGE_APPLE, &index), c.result) << c.value;
        if (c.result == 1) {
            EXPECT_EQ(index, c.index) << c.value;
        } else {
            EXPECT_EQ(SLIBErrGet(), 0x2000u) << c.value;
            EXPECT_EQ(index, -7);
        }
    }
    int index = 0;
    SLIBErrSet(0);
    // A selector of 2 is refused with a different error code than the one a bad value gives.
    EXPECT_EQ(SLIBUnicodeGetCodePage(2, &index), -1);
    EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    EXPECT_EQ(SLIBUnicodeGetCodePage(SLIB_CODEPAGE_WIN, nullptr), -1);
    // The media service's key is read from its own line.
    WriteFile("/etc/qavoinfo.conf", "codepage=\"850\"\ncodepage_mediaservice=\"936\"\n");
    // The codepage line holds 850, yet index 8 comes from the codepage_mediaservice value 936.
    EXPECT_EQ(SLIBUnicodeGetCodePage(SLIB_CODEPAGE_MEDIASERVICE, &index), 1);
    EXPECT_EQ(index, 8);
}

TEST(CodePage, SetWritesTheSettingValue) {
    WriteFile("/etc/qavoinfo.conf", "hostname=\"nas\"\ncodepage=\"850\"\n");
    // Index 0 rewrites the existing codepage line in place as "8". Index 17 adds a new
    // codepage_apple="1850" line at the end.
    EXPECT_EQ(SLIBUnicodeSetCodePage(SLIB_CODEPAGE_WIN, 0), 1);
    EXPECT_EQ(SLIBUnicodeSetCodePage(SLIB_CODEPAGE_APPLE, 17), 1);
    EXPECT_EQ(ReadFile("/etc/qavoinfo.conf"),
              "hostname=\"nas\"\ncodepage=\"8\"\ncodepage_apple=\"1850\"\n");
    int index = -1;
    EXPECT_EQ(SLIBUnicodeGetCodePage(SLIB_CODEPAGE_APPLE, &index), 1);
    EXPECT_EQ(index, 17);
    // Refused: 33 (one past the 32 read above), -1, setting the media-service page, and selector
    // 2.
    for (auto [which, idx] : {std::pair{SLIB_CODEPAGE_WIN, 33}, std::pair{SLIB_CODEPAGE_WIN, -1},
                              std::pair{SLIB_CODEPAGE_MEDIASERVICE, 1}, std::pair{2, 1}}) {
        SLIBErrSet(0);
        EXPECT_EQ(SLIBUnicodeSetCodePage(which, idx), -1);
        EXPECT_EQ(SLIBErrGet(), 0x0D00u);
    }
}

// qavoinfo.conf has one lock for all its writers: code pages set over and
// over beside another process adding keys under that lock lose none of its
// keys, and none of its writes fails.
TEST(CodePage, SetBesideAnotherWriterLosesNoKey) {
    WriteFile("/etc/qavoinfo.conf", "hostname=\"nas\"\ncodepage=\"437\"\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        for (int i = 0; i < 150; ++i)
            if (SLIBUnicodeSetCodePage(i % 2 ? SLIB_CODEPAGE_WIN : SLIB_CODEPAGE_APPLE, i % 33) !=
                1)
                ++failed;
        _exit(failed == 0 ? 0 : 1);
    }
    int failed = 0;
    for (int i = 0; i < 150; ++i)
        if (QAVOINFOSetKeyValue(("key" + std::to_string(i)).c_str(), "v") != 0) ++failed;
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failed, 0);
    const std::string text = ReadFile("/etc/qavoinfo.conf");
    int lost = 0;
    for (int i = 0; i < 150; ++i)
        if (text.find("key" + std::to_string(i) + "=\"v\"\n") == std::string::npos) ++lost;
    EXPECT_EQ(lost, 0) << text;
    EXPECT_NE(text.find("hostname=\"nas\"\n"), std::string::npos);
    int index = -1;
    EXPECT_EQ(SLIBUnicodeGetCodePage(SLIB_CODEPAGE_WIN, &index), 1);
    // The child's last call is i = 149, which is odd and so sets the WIN page to 149 % 33 = 17.
    EXPECT_EQ(index, 149 % 33);
}
