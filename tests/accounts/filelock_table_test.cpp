// The files that several writers change each have one lock in the
// library's file-lock table, and every writer of them takes it from there.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"

namespace {

struct Source {
    std::string name;  // relative to the source tree
    std::vector<std::string> lines;
    std::vector<std::string> owner;  // per line: the definition it belongs to
};

bool IsComment(const std::string &l) {
    const size_t code = l.find_first_not_of(" \t");
    return code == std::string::npos || l.compare(code, 2, "//") == 0 ||
           l.compare(code, 1, "*") == 0 || l.compare(code, 2, "/*") == 0;
}

// Each line's definition: the nearest line above that starts one in the
// first column (a function by its name, a struct or class by its name, any
// other declaration by its text).
void Owners(Source &s) {
    static const std::regex def(R"(([A-Za-z_]\w*)\s*\()"), type(R"(^(?:struct|class) (\w+))");
    std::string current = "?";
    for (const std::string &l : s.lines) {
        std::smatch m;
        if (!l.empty() && !strchr(" \t}#/", l[0])) {
            if (std::regex_search(l, m, type)) {
                current = m[1];
            } else if (l.find('(') != std::string::npos) {
                const std::string head = l.substr(0, l.find('(') + 1);
                current = std::regex_search(head, m, def) ? std::string(m[1]) : l;
            } else {
                current = l;
            }
        }
        s.owner.push_back(current);
    }
}

// One pattern that finds any of the words.
std::regex AnyWord(const std::set<std::string> &words) {
    std::string alt;
    for (const std::string &w : words)
        alt += (alt.empty() ? "" : "|") + w;
    return std::regex(alt.empty() ? std::string("$^") : "\\b(" + alt + ")\\b");
}

std::vector<Source> Sources() {
    const std::string src = qtest::SourceDir();
    std::string files;
    EXPECT_EQ(qtest::Sh("cd '" + src +
                            "' && find lib sdk updater -name '*.cpp' -o -name '*.h' -o -name '*.c'",
                        &files),
              0);
    std::vector<Source> out;
    std::istringstream list(files);
    for (std::string file; std::getline(list, file);) {
        Source s{file, {}, {}};
        std::ifstream in(src + "/" + file);
        for (std::string l; std::getline(in, l);)
            s.lines.push_back(l);
        Owners(s);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

// Every place of the sources that names a file of the table (by its path, a
// macro or a constant of it) and writes there takes the file's lock from the
// table (slib::FileLockOf, itself or through a lock or mask of its source
// built on it, or the lock the table names for the file), or is named here
// with the caller that does. A lock taken by hand for another lock than the
// file's cannot come back unseen.
TEST(FileLockTable, EveryWriterOfATableFileTakesItsLockFromTheTable) {
    // Writers that run inside a caller holding the lock (a commit without it
    // fails before anything moves).
    const std::map<std::string, std::string> inCaller = {
        {"sdk/accounts/qavo_group.cpp:AddGroups", "inside GROUPIAddLocalGroups and QAVOGroupSet"},
        {"sdk/accounts/qavo_apple.cpp:SetZoneAndInterface",
         "stages a copy inside QAVOAppleTalkSet"},
        {"sdk/system/qavo_net.cpp:StageServName",
         "stages a copy inside APPLEISetServName and QAVOLnxSetHostname"},
        {"sdk/accounts/qavo_group.cpp:CopyGroupFile", "stages a copy inside QAVOGroupSet"},
        {"sdk/accounts/qavo_group.cpp:EditShareGroups", "inside QAVOGroupSet and QAVOGroupDelete"},
        {"sdk/accounts/qavo_group.cpp:SDKIModifyGroupFile", "inside QAVOGroupDelete"},
        {"sdk/accounts/qavo_smb.cpp:WriteGlobal", "inside QAVOWinSetConf and QAVOWinSetWINS"},
        {"sdk/accounts/qavo_windomain.cpp:WriteGlobal", "inside ErrWINISmbConfModify1"},
        {"sdk/accounts/qavo_winjoin.cpp:PutBack", "smb.conf through PutBackSmbGlobal"},
        {"sdk/accounts/qavo_winjoin.cpp:MakeBackups", "reads smb.conf; writes its backup"},
        {"sdk/accounts/qavo_userdel.cpp:Delete", "inside QAVOUserDelete"},
        {"sdk/accounts/qavo_sharemgmt.cpp:AddSharesLocked", "inside shareint::AddShares"},
        {"sdk/accounts/qavo_sharemgmt.cpp:RewriteSmbConf", "inside ShareDelete"},
        {"sdk/accounts/qavo_sharemgmt.cpp:CompleteRename", "inside ShareSet and FinishPending"},
        {"sdk/accounts/sdk_pwfile.cpp:ModifyShadowFile", "inside SetLocal's transaction"},
        {"sdk/accounts/sdk_pwfile.cpp:ModifySmbpasswdFile", "inside SetLocal's transaction"},
        {"sdk/accounts/sdk_userdb.cpp:AccountCopies", "the list of copies its committers commit"},
        {"sdk/accounts/sdk_userdb.cpp:ModifyPasswd", "inside SetLocal's transaction"},
        {"sdk/accounts/sdk_userdb.cpp:RenameAccountCopies", "inside QAVOUserDelete"},
        {"sdk/accounts/sdk_userdb.cpp:RunTransaction", "inside SetLocal (afpd.conf: StageGuest)"},
        {"sdk/accounts/sdk_userdb.cpp:SDKIModifyGroup", "inside SetLocal and QAVOUserDelete"},
        {"sdk/accounts/sdk_userdb.cpp:SDKIModifySmbConf",
         "inside SetLocal, QAVOUserDelete and the share writers"},
        {"sdk/accounts/sdk_userdb.cpp:SDKIModifyUserList",
         "inside SDKIModifyGroup and SDKIModifySmbConf"},
        {"sdk/accounts/sdk_userdb.cpp:StageGuestAfpd", "inside StageGuest and SDKISetGuestAfpd"},
        {"sdk/accounts/sdk_userdb.cpp:StageHtpasswd", "inside SetLocal's transaction"},
        {"sdk/accounts/sdk_userdb.cpp:StageMail", "inside SetLocal's transaction"},
        {"sdk/accounts/sdk_userdb.cpp:StageMailRemoval", "inside QAVOUserDelete"},
        {"sdk/accounts/sdk_userdb.cpp:StageSmmsp", "inside SetLocal's transaction"},
        {"sdk/system/cfgbackup_account.cpp:SetShadowHash", "inside ResetPasswd and LockUser"},
        {"sdk/system/cfgbackup_account.cpp:SetSmbHashes", "inside ResetPasswd and LockUser"},
        {"updater/updt_config.cpp:AddSystemAccounts",
         "inside UPDTUpdateConfig, which holds StageLocks from the save to the end"},
        {"sdk/accounts/qavo_sharemgmt.cpp:WritePending",
         "inside ShareSet, AddShares and ShareDelete, which hold smb.conf's lock "
         "(SmbConfWriteLock)"},
        {"sdk/accounts/qavo_sharemgmt.cpp:DropPending",
         "inside ShareSet, AddShares and ShareDelete, which hold smb.conf's lock "
         "(SmbConfWriteLock)"},
        {"updater/updt_config.cpp:DropCrontabLines",
         "inside UPDTUpdateConfig, which holds StageLocks from the save to the end"},
        {"updater/updt_config.cpp:FixMtuValue",
         "inside UPDTUpdateConfig, which holds StageLocks from the save to the end"},
        {"sdk/accounts/qavo_download.cpp:WriteKey", "inside QAVODownloadInfoSet"},
        {"sdk/accounts/qavo_service.cpp:RewritePhpIni", "inside QAVOSetPHPConf"},
        {"sdk/accounts/qavo_sharemgmt.cpp:UpdateRightsMap", "inside ShareSet (SmbConfWriteLock)"},
        {"sdk/storage/qavo_printer.cpp:ComparePrinters", "inside QAVOPrinterEnableExt"},
        {"sdk/storage/qavo_sata.cpp:SetTab", "inside QAVOSATAMount"},
        {"sdk/system/qavo_net.cpp:StageHostFiles", "inside SetIPNetmask and DoSetHostname"},
        {"sdk/system/qavo_sys.cpp:QAVOSysSetCrontabLine", "kCrontabLock, the table's lock"},
        {"sdk/accounts/qavo_servsetting.cpp:StagePppoeUser",
         "stages a copy inside QAVOPPPoEConfSet"},
    };

    std::vector<Source> sources = Sources();
    ASSERT_GT(sources.size(), 100u);

    // The table, as the library spells it.
    std::map<std::string, std::string> table;  // path -> lock
    for (const Source &s : sources) {
        if (s.name != "lib/slib_commit.cpp") continue;
        static const std::regex row(R"re(^\s*\{"(/[^"]+)", (SLIB_LOCK_\w+)\},)re");
        for (const std::string &l : s.lines) {
            std::smatch m;
            if (std::regex_search(l, m, row)) table[m[1]] = m[2];
        }
    }
    ASSERT_GE(table.size(), 8u);

    // The names the sources give the table's files: macros anywhere, other
    // constants in their own source.
    static const std::regex macro(R"re(^#define (\w+) "([^"]+)")re");
    static const std::regex constant(
        R"re(^\s*(?:static )?(?:constexpr |const )(?:const )?char\s*(?:\*\s*)?(\w+)(?:\[\])? = "([^"]+)";)re");
    std::map<std::string, std::string> macros;                      // name -> path
    std::map<std::string, std::map<std::string, std::string>> own;  // source -> name -> path
    for (const Source &s : sources)
        for (const std::string &l : s.lines) {
            std::smatch m;
            if (l.find("\"/") == std::string::npos) continue;
            if (std::regex_search(l, m, macro) && table.count(m[2])) macros[m[1]] = m[2];
            if (std::regex_search(l, m, constant) && table.count(m[2])) own[s.name][m[1]] = m[2];
        }
    for (const char *name : {"SZF_PASSWD", "SZF_SHADOW", "SZF_SMBPASSWD", "SZF_GROUP",
                             "SZF_SMBCONF", "SZF_AFPD_CONF", "SZF_HTPASSWD"})
        EXPECT_TRUE(macros.count(name)) << name;

    // What writes a file: the rewriter, the library's line, key and section
    // writers, the account helpers built on them, and renames, removals and
    // copies.
    static const std::regex writes(
        R"(\.Open\(|\bCommitKept\(|\.Commit\(|\b(?:Err)?SLIBFile(?:Set|Add|Remove|Replace)\w*\(|\bSetGlobalKeys\(|\bEditListFile\(|\bSDKIRemoveUserEntry\(|\bSDKIModifyUserList\(|\bStageCopy\(|\bAddAccountLine\(|\bSetUserLine\(|\brename\(|\bunlink\(|\bremove\(|\bWriteOwnFile\(|\bWriteAll\(|/bin/cp|\bcopies\b)");
    static const std::regex lockOf(R"(\bFileLockOf\(\s*([^)]*)\))");
    static const std::regex lockName(R"(^\w*Locks?$)");
    static const std::regex text(R"("(?:[^"\\]|\\.)*")");

    std::set<std::string> found;
    for (const Source &s : sources) {
        if (s.name == "lib/slib_commit.cpp") continue;  // the table itself
        std::map<std::string, std::string> names = macros;
        if (own.count(s.name)) names.insert(own[s.name].begin(), own[s.name].end());
        // The locks and masks of this source built on the table.
        std::set<std::string> carriers;
        for (size_t k = 0; k < s.lines.size(); ++k) {
            std::smatch m;
            if (s.lines[k].find("FileLockOf(") == std::string::npos || IsComment(s.lines[k]) ||
                !std::regex_search(s.lines[k], m, lockOf))
                continue;
            // A lock or mask of its own, named so (SmbConfLock, WriterLocks).
            if (std::regex_search(s.owner[k], lockName)) carriers.insert(s.owner[k]);
            // The file given names a file of the table: FileLockOf of any
            // other is 0, and no lock.
            const std::string arg = m[1];
            if (arg.size() > 1 && arg[0] == '"') {
                EXPECT_TRUE(table.count(arg.substr(1, arg.size() - 2))) << s.name << ":" << k + 1;
            } else if (std::regex_match(arg, std::regex(R"(SZF_\w+|k[A-Z]\w*)"))) {
                EXPECT_TRUE(names.count(arg))
                    << s.name << ":" << k + 1 << ": " << arg << " is no file of the table";
            }
        }
        // So is one that takes a lock of the table by the name the table
        // gives it (InfoLock, HostLock).
        for (size_t k = 0; k < s.lines.size(); ++k)
            if (!IsComment(s.lines[k]) && std::regex_search(s.owner[k], lockName))
                for (const auto &[path, lock] : table)
                    if (s.lines[k].find(lock) != std::string::npos) carriers.insert(s.owner[k]);
        std::set<std::string> spelled;
        for (const auto &[name, path] : names)
            spelled.insert(name);
        const std::regex anyName = AnyWord(spelled), anyCarrier = AnyWord(carriers);
        // Per definition: the table's files it names, whether it writes and
        // whether it takes a lock from the table.
        std::map<std::string, std::set<std::string>> places;
        std::map<std::string, bool> writer, locked;
        std::map<std::string, std::set<std::string>> lockNames;  // the table's locks it names
        std::vector<std::string> bare(s.lines.size());
        for (size_t k = 0; k < s.lines.size(); ++k) {
            const std::string &l = s.lines[k];
            if (IsComment(l) || l.rfind("#define", 0) == 0) continue;
            // A path in a text counts; any other text (a message) is left out.
            bare[k] = l.find('"') == std::string::npos ? l : std::regex_replace(l, text, "\"\"");
            if (l.find("char") != std::string::npos && std::regex_search(l, constant)) continue;
            for (const auto &[path, lock] : table)
                if (l.find('"' + path + '"') != std::string::npos) places[s.owner[k]].insert(path);
            bool named = false;
            for (const std::string &n : spelled)
                named = named || bare[k].find(n) != std::string::npos;
            for (std::sregex_iterator it(bare[k].begin(), bare[k].end(), anyName), end;
                 named && it != end; ++it)
                places[s.owner[k]].insert(names.at((*it)[1]));
        }
        for (size_t k = 0; k < s.lines.size(); ++k) {
            const std::string &owner = s.owner[k];
            if (!places.count(owner) || bare[k].empty()) continue;
            writer[owner] = writer[owner] || std::regex_search(bare[k], writes);
            locked[owner] = locked[owner] || bare[k].find("FileLockOf(") != std::string::npos ||
                            std::regex_search(bare[k], anyCarrier);
            for (const auto &[path, lock] : table)
                if (bare[k].find(lock) != std::string::npos) lockNames[owner].insert(lock);
        }
        // A writer that takes each of its files' locks by the table's name
        // for it takes them from the table too.
        for (const auto &[owner, paths] : places) {
            bool all = true;
            for (const std::string &p : paths)
                all = all && lockNames[owner].count(table.at(p));
            if (all) locked[owner] = true;
        }
        for (const auto &[owner, paths] : places) {
            if (!writer[owner] || locked[owner]) continue;
            const std::string place = s.name + ":" + owner;
            found.insert(place);
            std::string files;
            for (const std::string &p : paths)
                files += " " + p;
            EXPECT_TRUE(inCaller.count(place))
                << place << " writes" << files
                << " without its lock from the table: take slib::FileLockOf (or say which "
                   "caller does)";
        }
    }
    // No row kept for a place that has gone or now takes the lock itself.
    for (const auto &[place, why] : inCaller)
        EXPECT_TRUE(found.count(place)) << place << " (" << why << ") is no such writer any more";
}
