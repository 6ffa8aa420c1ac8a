// A read that fails once opens no danger: whatever single read of an update
// fails once, the updater reads again before it decides, so flash that the
// package does not change is never unlocked, erased or written, no window
// moves and no directory entry is rewritten.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "chip_bytes.h"
#include "qavosim.h"

using namespace qtest;
using chipbytes::Bytes;
using chipbytes::PutLE;
using chipbytes::Random;

namespace {

const std::string kPkg = "/volume1/upd@te";

enum class Flash { kFull, kPomlet, kModule };

// Each partition's package file; the directory and the boot loader's
// configuration have none.
const std::map<std::string, std::string> kFiles = {
    {"RedBoot", "RedBoot.msys"},  {"zImage", "zImage"}, {"rd.gz", "rd.bin"},
    {"AllLib.tgz", "AllLib.tgz"}, {"vendor", "vendor"}, {"qavocfg", "qavocfg"}};

// The module's rows and their units at power-up.
const char *const kRows[8] = {"RedBoot", "zImage",  "rd.gz",          "AllLib.tgz",
                              "vendor",  "qavocfg", "RedBoot Config", "FIS Directory"};
constexpr uint32_t kUnit = 16384;
constexpr uint32_t kUnits[8] = {16, 128, 192, 512, 8, 16, 4, 4};

// An appliance with an installed 2.0.3.500 system whose partitions hold
// small data of their own, and a 2.0.3.520 package that brings every image:
// each as installed, or a new kernel and RAM disk.
class Unit {
  public:
    Unit(Flash f, bool newKernel) {
        const std::string desc = f == Flash::kModule   ? "msys on\n"
                                 : f == Flash::kPomlet ? "edition pomlet\nstrict on\n"
                                                       : "edition full\nstrict on\n";
        hw_ = std::make_unique<qsim::Appliance>(desc + "uptime 120\n");
        // Start scripts that only answer keep each run to its flash work
        // (the recording ones come back at the end).
        EXPECT_EQ(Sh("cp -a /usr/qavo/etc/rc.d /tmp/rc.d.kept && "
                     "for f in /usr/qavo/etc/rc.d/*; do rm -f \"$f\" && "
                     "printf '#!/bin/sh\\nexit 0\\n' > \"$f\" && chmod 755 \"$f\"; done"),
                  0);
        defaults_ = ReadFile("/etc.defaults/qavoinfo.conf");
        if (f == Flash::kPomlet)
            WriteFile("/etc.defaults/qavoinfo.conf", "unique=\"qavomark_ixp420_pomlet\"\n");
        Bytes chip = hw_->Chip();
        std::map<std::string, Bytes> images;
        if (f == Flash::kModule) {
            size_t at = 0;
            for (int i = 0; i < 8; ++i) {
                Bytes d = Random(kUnits[i] * kUnit, 300 + static_cast<uint32_t>(i));
                std::copy(d.begin(), d.end(), chip.begin() + static_cast<long>(at));
                if (kFiles.count(kRows[i]))
                    images[kRows[i]] = Bytes(d.begin(), d.begin() + 0x3000 + 0x100 * i);
                at += d.size();
            }
        } else {
            const uint32_t base = f == Flash::kPomlet ? 0xFFE00000 : 0xFF800000;
            const uint32_t block = f == Flash::kPomlet ? 0x10000 : 0x20000;
            const size_t dirAt = chip.size() - block;
            for (size_t i = 0; chip[dirAt + i * 256] != 0xFF; ++i) {
                const uint8_t *e = &chip[dirAt + i * 256];
                const std::string name(reinterpret_cast<const char *>(e),
                                       strnlen(reinterpret_cast<const char *>(e), 16));
                if (!kFiles.count(name)) continue;
                const uint32_t len = 0x3000 + 0x100 * static_cast<uint32_t>(i);
                Bytes d = Random(len, 100 + static_cast<uint32_t>(i));
                const size_t at = (e[16] | e[17] << 8 | e[18] << 16 | uint32_t{e[19]} << 24) - base;
                const uint32_t size = e[24] | e[25] << 8 | e[26] << 16 | uint32_t{e[27]} << 24;
                std::fill(chip.begin() + at, chip.begin() + at + size, 0xFF);
                std::copy(d.begin(), d.end(), chip.begin() + at);
                PutLE(chip, dirAt + i * 256 + 32, len);
                images[name] = d;
            }
        }
        EXPECT_TRUE(hw_->Load(chip));
        before_ = chip;
        if (newKernel) {
            images["zImage"] = Random(0x4000, 7);
            images["rd.gz"] = Random(0x3800, 8);
        }
        EXPECT_EQ(
            Sh("mkdir -p " + kPkg + " && ln -sf " + BuildDir() + "/updater " + kPkg + "/updater"),
            0);
        WriteFile(kPkg + "/VERSION",
                  std::string("unique=\"") +
                      (f == Flash::kPomlet ? "qavomark_ixp420_pomlet" : "qavomark_ixp420_1hd") +
                      "\"\nmajorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"3\"\n"
                      "buildnumber=\"520\"\n");
        for (auto &[part, b] : images)
            WriteFile(kPkg + "/" + kFiles.at(part), std::string(b.begin(), b.end()));
    }
    ~Unit() {
        WriteFile("/etc.defaults/qavoinfo.conf", defaults_);
        Sh("rm -rf " + kPkg + " /usr/qavo/etc/rc.d && mv /tmp/rc.d.kept /usr/qavo/etc/rc.d");
    }

    const Bytes &Before() const { return before_; }

    // One run on the installed chip just powered up, with one more control
    // line; the exit status, the chip and the journal of the run.
    int Run(const std::string &control, Bytes *chip, std::vector<qsim::JournalRec> *journal) {
        Sh("rm -rf " + kPkg +
           "/b@ckup /tmp/update.progress /tmp/update.message /var/log/qavoupdate.log");
        EXPECT_TRUE(hw_->Fault("powerup"));
        EXPECT_TRUE(hw_->Load(before_));
        hw_->ClearJournal();
        if (!control.empty()) {
            EXPECT_TRUE(hw_->Fault(control)) << control;
        }
        const std::string env = ShimEnv();
        const int code = Exec({"/bin/bash", "-c", "env " + env + " " + kPkg + "/updater"});
        *chip = hw_->Chip();
        *journal = hw_->Journal();
        return code;
    }

  private:
    std::unique_ptr<qsim::Appliance> hw_;
    std::string defaults_;
    Bytes before_;
};

// The reads a fault is tried at: every read of a run without faults, but
// that dd's copy of a partition into the backup fails alike at any of its
// reads, so only its first is tried.
std::vector<size_t> Reads(const std::vector<qsim::JournalRec> &j) {
    std::vector<size_t> out;
    for (size_t i = 0; i < j.size(); ++i) {
        const qsim::JournalRec &r = j[i];
        if (r.kind != "read") continue;
        if (r.length == 16384 && r.offset > 0 && j[i - 1].kind == "read" && j[i - 1].dev == r.dev &&
            j[i - 1].offset + 16384 == r.offset)
            continue;
        out.push_back(i);
    }
    return out;
}

// Requests of a kind, granted or not.
int Count(const std::vector<qsim::JournalRec> &j, const std::string &kind) {
    int n = 0;
    for (auto &r : j)
        n += r.kind == kind;
    return n;
}

struct Case {
    const char *name;
    Flash flash;
    bool newKernel;
};

const Case kCases[] = {
    {"full", Flash::kFull, false},          {"pomlet", Flash::kPomlet, false},
    {"module", Flash::kModule, false},      {"fullKernel", Flash::kFull, true},
    {"pomletKernel", Flash::kPomlet, true}, {"moduleKernel", Flash::kModule, true},
};
constexpr int kShards = 4;

class ReadFault : public ::testing::TestWithParam<int> {};

// A package the flash already holds: each single read that fails once ends
// with the chip untouched, no unlock, window move or entry rewrite, and
// exit 0 (or 18 when the flash directory itself is not read). A package with
// a new kernel and RAM disk: a read that fails once outside their partitions
// erases or writes nothing outside them, and the update ends as without it.
TEST_P(ReadFault, OneFailedReadChangesNothingTheUpdateDoesNotChange) {
    const Case &c = kCases[GetParam() / kShards];
    const int shard = GetParam() % kShards;
    Unit u(c.flash, c.newKernel);
    Bytes ref;
    std::vector<qsim::JournalRec> j;
    ASSERT_EQ(u.Run("", &ref, &j), 0);
    if (!c.newKernel) {
        ASSERT_TRUE(ref == u.Before());
    }
    const std::string dirDev = c.flash == Flash::kPomlet ? "mtd5"
                               : c.flash == Flash::kFull ? "mtd7"
                                                         : "";
    std::string text;
    int picked = 0;
    for (size_t i : Reads(j)) {
        const qsim::JournalRec &r = j[i];
        int n = 0;
        for (size_t k = 0; k <= i; ++k)
            n += j[k].kind == "read" && j[k].dev == r.dev;
        if (c.newKernel && (r.dev == "mtd1" || r.dev == "mtd2")) continue;
        if (picked++ % kShards != shard) continue;
        const std::string line = "fault read " + r.dev + " " + std::to_string(n) + " once";
        Bytes chip;
        std::vector<qsim::JournalRec> got;
        const int code = u.Run(line, &chip, &got);
        text += "  " + line + ": exit " + std::to_string(code) + "\n";
        // Only the first reads of a run, the flash directory's, may end it.
        bool directory = r.dev == dirDev;
        for (size_t k = 0; k < i && directory; ++k)
            directory = j[k].kind != "read" || j[k].dev == dirDev;
        EXPECT_TRUE(code == 0 || (code == 18 && directory)) << line << ": exit " << code;
        if (!c.newKernel) {
            for (const char *kind : {"erase", "write", "unlock", "setpartinfo", "setfisentry",
                                     "msysformat", "msyspartition"}) {
                EXPECT_EQ(Count(got, kind), 0) << line << ": " << kind;
            }
            EXPECT_TRUE(chip == u.Before()) << line;
            continue;
        }
        for (auto &o : got) {
            if ((o.kind == "erase" || o.kind == "write") && o.dev != "mtd1" && o.dev != "mtd2") {
                ADD_FAILURE() << line << ": " << o.kind << " " << o.dev << " at " << o.offset;
            }
        }
        EXPECT_TRUE(chip == (code == 0 ? ref : u.Before())) << line;
    }
    std::cout << c.name << ", " << picked << " reads:\n" << text;
}

// On the module, a row whose reads fail three times in a row (the first read
// and both retries) when the updater looks whether it already holds its
// image: the update stops with 18 before it writes anything, and the module
// stays as it was.
TEST(ReadFaultModule, ThreeFailedReadsOfARowWriteNothing) {
    Unit u(Flash::kModule, false);
    Bytes ref;
    std::vector<qsim::JournalRec> j;
    ASSERT_EQ(u.Run("", &ref, &j), 0);
    // The last stretch of reads of each row with an image: the look at what
    // it holds, after its backup.
    std::map<std::string, int> last, count;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "read") continue;
        ++count[j[i].dev];
        if (i == 0 || j[i - 1].kind != "read" || j[i - 1].dev != j[i].dev)
            last[j[i].dev] = count[j[i].dev];
    }
    for (const char *dev : {"mtd0", "mtd1", "mtd2", "mtd3", "mtd4", "mtd5"}) {
        ASSERT_TRUE(last.count(dev)) << dev;
        std::string line;
        for (int k = 0; k < 3; ++k)
            line += (k ? "\n" : "") + std::string("fault read ") + dev + " " +
                    std::to_string(last[dev] + k) + " once";
        Bytes chip;
        std::vector<qsim::JournalRec> got;
        EXPECT_EQ(u.Run(line, &chip, &got), 18) << dev;
        for (const char *kind : {"write", "erase", "msysformat", "msyspartition"}) {
            EXPECT_EQ(Count(got, kind), 0) << dev << ": " << kind;
        }
        EXPECT_TRUE(chip == u.Before()) << dev;
    }
}

INSTANTIATE_TEST_SUITE_P(Updater, ReadFault,
                         ::testing::Range(0, static_cast<int>(std::size(kCases)) * kShards),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(kCases[i.param / kShards].name) +
                                    std::to_string(i.param % kShards);
                         });

}  // namespace
