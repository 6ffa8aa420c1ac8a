// The fault map of a re-partition on an M-Systems module: the RAM disk
// outgrows its row, so the module is formatted whole and every row written
// back, from the package or from the backup. A power cut in any of those
// writes leaves rows missing; which ones says what the unit does at its next
// power-up. The rows the unit boots from are written back first: the boot
// loader, its configuration and the directory (without them nothing starts:
// bricked), then the kernel and the RAM disk (without them the boot loader
// finds nothing to boot: unbootable), then the rest (library archive, vendor
// data, saved configuration: broken part).
//
// A run without faults gives the reference: its writes, each a request the
// power cut may fall on (sim/README.md, "cut N"), and the rows they belong
// to. Then the power is cut in the first and in the last write of each row,
// each on a fresh module, and the module judged row by row against the
// reference's: a row is whole when it holds every byte the reference wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "chip_bytes.h"
#include "qavosim.h"

using namespace qtest;
using chipbytes::Bytes;
using chipbytes::Random;

namespace {

const std::string kPkg = "/volume1/upd@te";
constexpr uint32_t kUnit = 16384;
// The module's rows and their units at power-up.
constexpr uint32_t kUnits[8] = {16, 128, 192, 512, 8, 16, 4, 4};
const char *const kRows[8] = {"RedBoot", "zImage",  "rd.gz",          "AllLib.tgz",
                              "vendor",  "qavocfg", "RedBoot Config", "FIS Directory"};

// Each row's units as the module's table gives them now.
std::vector<uint32_t> Table() {
    std::vector<uint32_t> units(8);
    std::istringstream in(qsim::Status());
    std::string word;
    while (in >> word) {
        if (word != "msyspart") continue;
        int i = 0;
        uint32_t u = 0;
        in >> i >> u;
        if (i >= 0 && i < 8) units[static_cast<size_t>(i)] = u;
    }
    return units;
}

// Start scripts that only answer keep each run to its flash work; the
// recording ones come back, and the package goes, at the end.
struct QuietScripts {
    QuietScripts() {
        EXPECT_EQ(Sh("cp -a /usr/qavo/etc/rc.d /tmp/rc.d.kept && "
                     "for f in /usr/qavo/etc/rc.d/*; do rm -f \"$f\" && "
                     "printf '#!/bin/sh\\nexit 0\\n' > \"$f\" && chmod 755 \"$f\"; done"),
                  0);
    }
    ~QuietScripts() {
        Sh("rm -rf " + kPkg + " /usr/qavo/etc/rc.d && mv /tmp/rc.d.kept /usr/qavo/etc/rc.d");
    }
};

// Byte offset of a row on a module whose rows have these units.
size_t Offset(const std::vector<uint32_t> &units, int row) {
    size_t at = 0;
    for (int k = 0; k < row; ++k)
        at += size_t{units[static_cast<size_t>(k)]} * kUnit;
    return at;
}

// What the unit does with a module: the first row in this order that is not
// whole decides.
std::string Judge(const std::vector<bool> &whole) {
    for (int i : {0, 6, 7})
        if (!whole[static_cast<size_t>(i)]) return "bricked";
    for (int i : {1, 2})
        if (!whole[static_cast<size_t>(i)]) return "unbootable";
    for (int i : {3, 4, 5})
        if (!whole[static_cast<size_t>(i)]) return "broken part";
    return "updated";
}

// One run of the updater on the installed module just powered up, with one
// more control line; the exit status, the module and the journal.
int RunUpdater(const qsim::Appliance &hw, const Bytes &before, const std::string &control,
               Bytes *chip, std::vector<qsim::JournalRec> *journal) {
    Sh("rm -rf " + kPkg +
       "/b@ckup /tmp/update.progress /tmp/update.message /var/log/qavoupdate.log "
       "/volume1/QavoUpgrade.tar.gz");
    EXPECT_TRUE(hw.Fault("powerup"));
    EXPECT_TRUE(hw.Load(before));
    hw.ClearJournal();
    if (!control.empty()) {
        EXPECT_TRUE(hw.Fault(control)) << control;
    }
    const std::string env = ShimEnv();
    const int code = Exec({"/bin/bash", "-c", "env " + env + " " + kPkg + "/updater"});
    *chip = hw.Chip();
    *journal = hw.Journal();
    return code;
}

// The same update run again at once on the module as the last run left it,
// with the backup and the files that run left.
int RunAgain(const qsim::Appliance &hw, Bytes *chip, std::vector<qsim::JournalRec> *journal) {
    hw.ClearJournal();
    const std::string env = ShimEnv();
    const int code = Exec({"/bin/bash", "-c", "env " + env + " " + kPkg + "/updater"});
    *chip = hw.Chip();
    *journal = hw.Journal();
    return code;
}

// The installed module (data in every unit of every row) and the package:
// the installed boot loader, library archive, vendor data and
// configuration, a new kernel that leaves units of its row to spare and a
// new RAM disk 8 units larger than its row.
Bytes Install(const qsim::Appliance &hw) {
    const std::vector<uint32_t> old(std::begin(kUnits), std::end(kUnits));
    Bytes before = hw.Chip();
    for (int i = 0; i < 8; ++i) {
        const Bytes d = Random(kUnits[i] * kUnit, 300 + static_cast<uint32_t>(i));
        memcpy(before.data() + Offset(old, i), d.data(), d.size());
    }
    EXPECT_EQ(Sh("mkdir -p " + kPkg + " && ln -sf " + BuildDir() + "/updater " + kPkg + "/updater"),
              0);
    WriteFile(kPkg + "/VERSION",
              "unique=\"qavomark_ixp420_1hd\"\nmajorversion=\"2\"\nminorversion=\"0\"\n"
              "buildphase=\"3\"\nbuildnumber=\"520\"\n");
    const struct {
        const char *file;
        int row;
        uint32_t len;
    } images[] = {{"RedBoot.msys", 0, 3 * kUnit}, {"zImage", 1, 100 * kUnit},
                  {"rd.bin", 2, 200 * kUnit - 5}, {"AllLib.tgz", 3, 2 * kUnit},
                  {"vendor", 4, kUnit},           {"qavocfg", 5, 2 * kUnit}};
    for (auto &im : images) {
        const size_t from = Offset(old, im.row);
        Bytes b = im.row == 1 || im.row == 2
                      ? Random(im.len, 7 + static_cast<uint32_t>(im.row))
                      : Bytes(before.begin() + static_cast<long>(from),
                              before.begin() + static_cast<long>(from + im.len));
        WriteFile(kPkg + "/" + im.file, std::string(b.begin(), b.end()));
    }
    return before;
}

TEST(FaultMap, RepartitionOfAModuleWritesTheBootFirst) {
    qsim::Appliance hw("msys on\nuptime 120\n");
    QuietScripts quiet;
    const std::vector<uint32_t> old(std::begin(kUnits), std::end(kUnits));
    const Bytes before = Install(hw);

    Bytes ref;
    std::vector<qsim::JournalRec> journal;
    ASSERT_EQ(RunUpdater(hw, before, "", &ref, &journal), 0);
    const std::vector<uint32_t> units = Table();
    ASSERT_NE(units, old) << "the module was not re-partitioned";
    // The reference's writes: the row of each and the bytes each row got.
    std::vector<int> rowOf;
    std::vector<std::string> refWrites;
    std::vector<uint64_t> written(8, 0);
    for (auto &r : journal) {
        if (r.kind != "write") continue;
        const int row = r.dev.size() == 4 ? r.dev[3] - '0' : -1;
        ASSERT_TRUE(row >= 0 && row < 8) << r.dev;
        rowOf.push_back(row);
        refWrites.push_back(r.dev + " " + std::to_string(r.offset));
        written[static_cast<size_t>(row)] =
            std::max(written[static_cast<size_t>(row)], r.offset + r.length);
    }
    // A cut in the first and in the last write of each row, in the order
    // the rows are written.
    std::vector<std::pair<size_t, int>> points;  // write number, row
    for (size_t n = 1; n <= rowOf.size(); ++n) {
        const bool first = n == 1 || rowOf[n - 2] != rowOf[n - 1];
        const bool last = n == rowOf.size() || rowOf[n] != rowOf[n - 1];
        if (first || last) points.emplace_back(n, rowOf[n - 1]);
    }
    std::vector<std::string> got;
    std::string text;
    for (auto &[n, row] : points) {
        Bytes chip;
        std::vector<qsim::JournalRec> j;
        const std::string line = "cut " + std::to_string(n);
        RunUpdater(hw, before, line, &chip, &j);
        // The run repeated the reference's writes up to the cut.
        std::vector<std::string> seen;
        for (auto &r : j)
            if (r.kind == "write") seen.push_back(r.dev + " " + std::to_string(r.offset));
        ASSERT_GE(seen.size(), n) << line;
        EXPECT_EQ(seen[n - 1], refWrites[n - 1]) << line;
        std::vector<bool> whole(8);
        for (int i = 0; i < 8; ++i) {
            const size_t from = Offset(units, i);
            const size_t to = from + written[static_cast<size_t>(i)];
            whole[static_cast<size_t>(i)] = std::equal(chip.begin() + static_cast<long>(from),
                                                       chip.begin() + static_cast<long>(to),
                                                       ref.begin() + static_cast<long>(from));
        }
        got.push_back(kRows[row] + std::string(": ") + Judge(whole));
        text += "  " + line + " (" + kRows[row] + "): " + Judge(whole) + "\n";
    }
    std::cout << "re-partition of a module, " << rowOf.size() << " writes:\n" << text;
    // The boot rows first: a cut there bricks the unit; in the kernel and RAM
    // disk it is unbootable; from then on it boots.
    const std::vector<std::string> want = {
        "RedBoot: bricked",        "RedBoot: bricked",        "RedBoot Config: bricked",
        "RedBoot Config: bricked", "FIS Directory: bricked",  "FIS Directory: bricked",
        "zImage: unbootable",      "zImage: unbootable",      "rd.gz: unbootable",
        "rd.gz: unbootable",       "AllLib.tgz: broken part", "AllLib.tgz: broken part",
        "vendor: broken part",     "qavocfg: broken part",    "qavocfg: broken part"};
    EXPECT_EQ(got, want);
}

// A re-partition killed (the updater and the dd it runs) in the first and
// in the last write of each row, then the same update run again at once on
// the module as the kill left it, the table already the new one and the rows
// not yet written erased. The second run goes on from the killed run's
// backup: the module's table is not the backup's, so it formats again and
// writes every row; it ends 0 with the module as the uninterrupted update
// leaves it, never "completed" over a row it did not write.
TEST(FaultMap, RepartitionOfAModuleKilledAndRunAgainCompletes) {
    qsim::Appliance hw("msys on\nuptime 120\n");
    QuietScripts quiet;
    const Bytes before = Install(hw);
    Bytes ref;
    std::vector<qsim::JournalRec> journal;
    ASSERT_EQ(RunUpdater(hw, before, "", &ref, &journal), 0);
    const std::vector<uint32_t> units = Table();
    std::vector<int> rowOf;
    for (auto &r : journal)
        if (r.kind == "write") rowOf.push_back(r.dev.size() == 4 ? r.dev[3] - '0' : -1);
    std::string text;
    for (size_t n = 1; n <= rowOf.size(); ++n) {
        const bool first = n == 1 || rowOf[n - 2] != rowOf[n - 1];
        const bool last = n == rowOf.size() || rowOf[n] != rowOf[n - 1];
        if (!first && !last) continue;
        const std::string line = "kill " + std::to_string(n) + " updater";
        Bytes chip;
        std::vector<qsim::JournalRec> j;
        ASSERT_EQ(RunUpdater(hw, before, line, &chip, &j), 128 + 9) << line;
        const int code = RunAgain(hw, &chip, &j);
        const bool same = chip == ref && Table() == units;
        text += "  " + line + ", run again: exit " + std::to_string(code) +
                (same ? ", updated\n" : ", not the updated module\n");
        EXPECT_EQ(code, 0) << line;
        EXPECT_TRUE(same) << line;
        EXPECT_FALSE(FileExists(kPkg + "/b@ckup")) << line;
        EXPECT_FALSE(FileExists(kPkg + "/b@ckup.1")) << line;
    }
    std::cout << "re-partition of a module killed and run again:\n" << text;
}

}  // namespace
