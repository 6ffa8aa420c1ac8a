// The library's in-place appends on a file system that runs out of space
// half-way through the new text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "appliance.h"
#include "slib_errcode.h"
#include "slib_file.h"
#include "slib_keyvalue.h"
#include "slib_line.h"
#include "slib_section.h"
#include "slib_szhash.h"

namespace {

const char kDir[] = "/tmp/full";
const char kFile[] = "/tmp/full/conf";

// A file of key=value lines in one section, 4090 bytes long: six more bytes
// fit into its last page, anything longer needs a page the file system no
// longer has.
std::string Base() {
    std::string text = "[base]\n";
    for (int i = 0; text.size() < 4000; ++i)
        text += "key" + std::to_string(1000 + i) + "=value\n";
    text += "#" + std::string(4090 - text.size() - 2, 'x') + "\n";
    return text;
}

// A fresh small tmpfs holding the file, every other page of it taken.
void FullFileSystem(const std::string &content) {
    qtest::Sh(std::string("umount ") + kDir + " 2>/dev/null");
    ASSERT_EQ(
        qtest::Sh(std::string("mkdir -p ") + kDir + " && mount -t tmpfs -o size=64k tmpfs " + kDir),
        0);
    qtest::WriteFile(kFile, content);
    // dd stops, failing, when the file system is full.
    qtest::Sh(std::string("dd if=/dev/zero of=") + kDir + "/filler bs=4096 2>/dev/null");
    ASSERT_NE(qtest::Sh(std::string("echo 0123456789 >> ") + kDir + "/filler 2>/dev/null"), 0)
        << "the file system still has room";
}

TEST(InPlaceAppend, AppendThatRunsOutOfSpaceLeavesTheFileAsItWas) {
    const std::string line =
        "0\t3\t*\t*\t*\troot\t/usr/qavo/bin/netbkp_run --task Photos_and_films";
    struct Case {
        const char *what;
        std::function<int()> append;
    } cases[] = {
        {"SLIBFileAddLine",
         [&] { return SLIBFileAddLine(kFile, nullptr, line.c_str(), SLIB_LINE_INSERT_AFTER); }},
        {"SLIBFileAddLineByField",
         [&] { return SLIBFileAddLineByField(kFile, nullptr, (line + "\n").c_str(), 1, "\t"); }},
        {"SLIBFileAddKeyValue",
         [&] { return SLIBFileAddKeyValue(kFile, "newkey", line.c_str(), nullptr); }},
        {"ErrSLIBFileAddSection",
         [&] {
             PSLIBSZHASH h = PshSLIBSzHashAlloc(1024);
             SLIBSzHashSetValue(&h, "command", line.c_str());
             const int r = ErrSLIBFileAddSection(kFile, "added", h, nullptr);
             SLIBSzHashFree(h);
             return r;
         }},
        {"SLIBFileAppendLine", [&] { return SLIBFileAppendLine(kFile, line.c_str()); }},
    };
    for (const std::string &base : {Base(), Base().substr(0, Base().size() - 1)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (base.back() == '\n' ? "" : ", no last newline"));
            FullFileSystem(base);
            SLIBErrSet(0);
            EXPECT_EQ(c.append(), -1);
            EXPECT_EQ(SLIBErrGet(), ERR_WRITE_FAILED);
            EXPECT_EQ(qtest::ReadFile(kFile), base);
        }
    }
    // With room the same appends work.
    qtest::Sh(std::string("rm -f ") + kDir + "/filler");
    EXPECT_EQ(SLIBFileAddLine(kFile, nullptr, line.c_str(), SLIB_LINE_INSERT_AFTER), 1);
    EXPECT_EQ(qtest::ReadFile(kFile), Base().substr(0, Base().size() - 1) + "\n" + line + "\n");
    qtest::Sh(std::string("umount ") + kDir);
}

}  // namespace
