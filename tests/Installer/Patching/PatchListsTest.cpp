/*
 * Checks how the text lists of a patch become entries, names and flags, and which of their lines
 * are refused. Most tests feed a literal text to one reader and compare the outcome as plain rows,
 * so that a failure shows the whole entry at once. The readers depend on order: the patch list
 * fills the entry map, and the hard-disk, revert and optional lists then mark entries already in
 * it. The archive test reads the lists from a signed archive, where the expansion lists also drop
 * entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Patching/PatchFixtures.h"
#include "Patching/PatchArchive.h"
#include "Patching/InstallerJobs.h"
#include "Patching/PatchLists.h"
#include "Services/SymbolTable.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "System/Log/Log.h"

namespace {

// One letter for each flag that is set, in the fixed order D, L, N, O, R, H, P, U, so that rows
// compare as text. An entry that is on the hard disk, optional and an uninstaller file gives
// "HPU".
std::string Flags(const PatchEntry& e) {
    std::string flags;
    if (e.deleteMarker)
        flags += "D";
    if (e.located)
        flags += "L";
    if (e.noBackup)
        flags += "N";
    if (e.runOnce)
        flags += "O";
    if (e.revert)
        flags += "R";
    if (e.onHardDisk)
        flags += "H";
    if (e.optional)
        flags += "P";
    if (e.uninstallerFile)
        flags += "U";
    return flags;
}

// key|locale|subfolder|name|source|target|flags, in map order.
std::vector<std::string> Shown(const PatchEntryMap& map) {
    std::vector<std::string> rows;
    for (const auto& [key, e] : map) {
        // The key is shown beside the name because the two differ: the key has the subfolder in
        // front, and a delete marker has no name at all, so its path shows in the key alone.
        rows.push_back(key + "|" + e.locale + "|" + e.subfolder + "|" + e.name + "|" + e.source + "|" + e.targetName +
                       "|" + Flags(e));
    }
    return rows;
}

InstallerStatus ReadList(const std::string& text, PatchEntryMap& entries) {
    // Entries can keep the address of the handle they were listed from, as listArchive does in the
    // archive test. A static handle outlives this call, so that address does not dangle in the
    // caller's map.
    static const ArchiveHandle none = 0;
    return ReadPatchList(text.data(), uint32_t(text.size()), &none, nullptr, entries);
}

// Reads the text as the list of that name is read.
InstallerStatus ReadNamedList(const std::string& list, const std::string& text) {
    // The map starts empty, so the hard-disk, revert and optional lists find nothing to mark here.
    // That is enough to see a line refused, because the path is checked whether or not an entry
    // has it.
    PatchEntryMap entries;
    HdFileMap hd;
    UninstallerFileNames names;
    DeleteList deleted;
    const char* data = text.data();
    const uint32_t size = uint32_t(text.size());
    if (list == "patch.lst")
        return ReadList(text, entries);
    if (list == "hdfiles.lst")
        return ReadHdFilesList(data, size, entries, hd, names);
    if (list == "delete.lst")
        return ReadDeleteListText(data, size, deleted);
    if (list == "revert.lst")
        return ReadRevertList(data, size, entries);
    if (list == "optional.lst")
        return ReadOptionalList(data, size, entries);
    // A misspelt list name in a case table fails the test here, whatever status the caller then
    // compares.
    ADD_FAILURE() << "no list is named " << list;
    return InstallerStatus();
}

class PatchLists : public testing::Test {
protected:
    // With no texts defined, a message shows the name of the missing text in angle brackets, which
    // is why the expected errors contain ContactTechSupport. Texts left over from another test
    // would change those messages.
    void SetUp() override { InstallerLocalization.Clear(); }
    TestSupport::TempFolder m_root;
};

// A line is name;source;locale;target, the target being optional and the locale text carrying a
// subfolder after its four letters. The first case has the subfolder "Mods\Core.KM2Mod", so its
// key becomes "Mods\Core.KM2Mod\a\b.dds" while the name stays "a\b.dds". "base/nobackup" sets the
// N flag instead of naming a subfolder, but "base\NoBackup" is an ordinary one. A "D:" line has
// only a path and a locale and gives a delete marker. Equal names that differ in case are both
// kept, in list order.
TEST_F(PatchLists, PatchLst) {
    struct Case {
        std::string text;
        std::vector<std::string> rows;
    } cases[] = {
        {"a\\b.dds;data\\b.ptch;enUS\\Mods\\Core.KM2Mod;\r\n",
         {"Mods\\Core.KM2Mod\\a\\b.dds|enUS|Mods\\Core.KM2Mod\\|a\\b.dds|data\\b.ptch||"}},
        {"x/y.txt;data/y;base/nobackup;y.txt\n", {"x\\y.txt|base||x\\y.txt|data\\y|y.txt|N"}},
        {"x.txt;d;base\\NoBackup\n", {"NoBackup\\x.txt|base|NoBackup\\|x.txt|d||"}},
        {"x.txt;d;deDE\\\n", {"x.txt|deDE|\\|x.txt|d||"}},  // five characters: no subfolder in the key
        {"KCF\\runonce.KCF;k;base\n", {"KCF\\runonce.KCF|base||KCF\\runonce.KCF|k||O"}},
        {"D:old\\gone.txt;enUS\nD:two.txt;enUS\\Mods\\Sub\n",
         {"Mods\\Sub\\two.txt|enUS|Mods\\Sub\\||||DL", "old\\gone.txt|enUS|||||DL"}},
        {"F:\\Windows\\notepad.exe;x;base\nC:boot.ini;y;base\n;\nq\n", {}},  // other line kinds, too short
        {"same.txt;1;enUS\nSAME.TXT;2;deDE\n", {"same.txt|enUS||same.txt|1||", "SAME.TXT|deDE||SAME.TXT|2||"}},
    };
    for (const Case& c : cases) {
        PatchEntryMap entries;
        EXPECT_FALSE(ReadList(c.text, entries).IsFailure()) << c.text;
        EXPECT_EQ(Shown(entries), c.rows) << c.text;
    }
    PatchEntryMap entries;
    // An empty name followed by other fields gives a warning and no entry. The lines ";" and "q"
    // in the table above are skipped without a failure.
    const InstallerStatus empty = ReadList(";data;base\n", entries);
    EXPECT_EQ(empty.GetLevel(), InstallerStatus::WARNING);
    EXPECT_TRUE(entries.empty());
}

// A line that begins with a drive letter is skipped as the lists have it, and the installer's
// errors log says which line went.
TEST_F(PatchLists, ADriveLetterLineIsSkippedAndLogged) {
    // The log may already hold lines of earlier tests, so only what is written after this point is
    // searched.
    const size_t before = PatchFixtures::InstallerErrorsLog().size();
    PatchEntryMap entries;
    EXPECT_FALSE(ReadList("a.txt;d;base\nF:\\Windows\\notepad.exe;x;base\n", entries).IsFailure());
    EXPECT_EQ(entries.size(), 1u);
    const std::string logged = PatchFixtures::InstallerErrorsLog().substr(before);
    EXPECT_NE(logged.find("Line 2 of \"patch.lst\" begins with the drive \"F:\" and is skipped: "
                          "F:\\Windows\\notepad.exe;x;base"),
              std::string::npos)
        << logged;
}

// Each bad line stands second, after a good one, so the number in the message shows that lines are
// counted from one. The path is reported after it was put together: "x.txt" with the locale text
// "enUS\..\.." is refused as "..\..\x.txt", and "/etc/passwd" is shown with backslashes. Sources
// and targets are checked as well as names, and so are the paths of "D:" lines.
TEST_F(PatchLists, HostileLinesAreRefusedNamingTheLine) {
    struct Case {
        const char* list;
        std::string text;
        const char* path;
    } cases[] = {
        {"patch.lst", "ok.txt;d;base\n..\\..\\Windows\\win.ini;d;base\n", "..\\..\\Windows\\win.ini"},
        {"patch.lst", "ok.txt;d;base\nx.txt;C:\\secret.txt;base\n", "C:\\secret.txt"},
        {"patch.lst", "ok.txt;d;base\nx.txt;d;enUS\\..\\..\n", "..\\..\\x.txt"},
        {"patch.lst", "ok.txt;d;base\nx.txt;d;base;\\\\server\\share\\x\n", "\\\\server\\share\\x"},
        {"patch.lst", "ok.txt;d;base\nD:C:\\Windows\\system.ini;base\n", "C:\\Windows\\system.ini"},
        {"patch.lst", "ok.txt;d;base\nx.txt;/etc/passwd;base\n", "\\etc\\passwd"},
        {"patch.lst", "ok.txt;d;base\nx.txt;d;base\\a\\. .\n", "a\\. .\\x.txt"},
        {"hdfiles.lst", "ok.txt;base\n../outside.dll;base\n", "..\\outside.dll"},
        {"delete.lst", "old.txt\nD:\\Games\\save.dat\n", "D:\\Games\\save.dat"},
        {"delete.lst", "old.txt\nsub\\..\\..\\x\n", "sub\\..\\..\\x"},
        {"revert.lst", "ok.txt;base\nx;base\\..\n", "..\\x"},
        {"optional.lst", "ok.txt\nF:\n", "F:"},
    };
    for (const Case& c : cases) {
        const std::string list = c.list;
        const InstallerStatus status = ReadNamedList(list, c.text);
        EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR) << c.text;
        EXPECT_EQ(status.GetMessage(),
                  "Line 2 of \"" + list + "\" names the path \"" + c.path +
                      "\", which leaves the install folder. <ContactTechSupport> (CheckPatchPath)");
    }
}

// A line naming the install folder itself would make its delete or patch one of the whole game.
TEST_F(PatchLists, LinesNamingTheInstallFolderItselfAreRefusedLikeOnesLeavingIt) {
    // In the delete list "F:" is a prefix and not part of the path, so "F:" alone leaves an empty
    // path and "F:." leaves ".". The optional list has no such prefix, which is why "F:" is
    // refused there as leaving the folder. Parts made only of dots and spaces count as the folder
    // itself too, as in ". \.".
    struct Case {
        const char* list;
        std::string text;
        const char* path;
    } cases[] = {
        {"delete.lst", "old.txt\nF:\n", ""},
        {"delete.lst", "old.txt\nF:.\n", "."},
        {"delete.lst", "old.txt\n.\\\n", ".\\"},
        {"delete.lst", "old.txt\nF:.\\\n", ".\\"},
        {"delete.lst", "old.txt\n./\n", "./"},
        {"delete.lst", "old.txt\nF:. \\.\n", ". \\."},
        {"delete.lst", "old.txt\n  \n", "  "},
        {"patch.lst", "ok.txt;d;base\nD:;base\n", ""},
        {"patch.lst", "ok.txt;d;base\n.;d;base\n", "."},
        {"patch.lst", "ok.txt;d;base\nx.txt;d;base;.\\\n", ".\\"},
        {"hdfiles.lst", "ok.txt;base\n.\\;base\n", ".\\"},
        {"revert.lst", "ok.txt;base\n.;base\n", "."},
        {"optional.lst", "ok.txt\n.\\\n", ".\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string list = c.list;
        const InstallerStatus status = ReadNamedList(list, c.text);
        EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
        EXPECT_EQ(status.GetMessage(), "Line 2 of \"" + list + "\" names the path \"" + c.path +
                                           "\", which is the install folder itself. <ContactTechSupport> "
                                           "(CheckPatchPath)");
    }
    // A path that starts at the folder and names something in it is one of the game's.
    DeleteList deleted;
    // A leading ".\" or "./" alone is no reason to refuse a line, as long as a name follows it.
    const std::string text = ".\\Docs\nF:./Data\n";
    EXPECT_FALSE(ReadDeleteListText(text.data(), uint32_t(text.size()), deleted).IsFailure());
    EXPECT_EQ(deleted.size(), 2u);
}

// The order of the calls matters: the optional list marks only entries already known to be on the
// hard disk. Of the two "game.exe" entries just the "deDE" one is in the hard-disk list, so it
// ends as "HP" and the "base" one keeps no flag. "map.dds" is in the optional list but not on the
// hard disk, and gets no P.
TEST_F(PatchLists, RevertHardDiskOptionalAndDelete) {
    PatchEntryMap entries;
    ASSERT_FALSE(ReadList("Uninstall.exe;u;base\ngame.exe;g;base\ngame.exe;g2;deDE\nmap.dds;m;enUS\\Mods\\M\n"
                          "other.txt;o;enUS\n",
                          entries)
                     .IsFailure());
    // The revert list matches the locale ignoring case, so "ENUS" marks the "enUS" entry. A line
    // without an entry, such as "missing.txt", is no failure.
    const std::string revert = "map.dds;ENUS\\Mods\\M\nmissing.txt;base\n";
    ASSERT_FALSE(ReadRevertList(revert.data(), uint32_t(revert.size()), entries).IsFailure());
    HdFileMap hd;
    UninstallerFileNames names;
    // Here the locale must match in case: "other.txt;ENUS" leaves the "enUS" entry unmarked.
    const std::string hdText = "game.exe;deDE\nUninstall.exe;base\nother.txt;ENUS\nloose.txt;base\n";
    ASSERT_FALSE(ReadHdFilesList(hdText.data(), uint32_t(hdText.size()), entries, hd, names).IsFailure());
    const std::string optional = "game.exe\nmap.dds\nUninstall.exe\n";
    ASSERT_FALSE(ReadOptionalList(optional.data(), uint32_t(optional.size()), entries).IsFailure());
    EXPECT_EQ(Shown(entries), (std::vector<std::string>{
                                  "Mods\\M\\map.dds|enUS|Mods\\M\\|map.dds|m||R", "game.exe|base||game.exe|g||",
                                  "game.exe|deDE||game.exe|g2||HP", "Uninstall.exe|base||Uninstall.exe|u||HPU",
                                  "other.txt|enUS||other.txt|o||",  // the code differs in case
                              }));
    // Every line is kept in the hard-disk map, also "loose.txt", which no entry has. Its lookup
    // ignores case.
    EXPECT_EQ(hd.size(), 4u);
    EXPECT_EQ(hd.count("LOOSE.txt"), 1u);
    EXPECT_EQ(names.size(), 2u);

    DeleteList deleted;
    const std::string del = "a/b.txt\nA/B.TXT\nc.txt\n";
    ASSERT_FALSE(ReadDeleteListText(del.data(), uint32_t(del.size()), deleted).IsFailure());
    // The first two lines are one path but for case, so the set keeps the first spelling, with its
    // slash as written.
    EXPECT_EQ(deleted.size(), 2u);
    EXPECT_EQ(*deleted.begin(), "a/b.txt");
}

TEST_F(PatchLists, ThePatchListsOfASignedArchive) {
    REQUIRE_SIGNER();
    const std::string path = m_root.Join("patch.tnk");
    // "vexil.txt" and "quen.txt" are each claimed by one expansion list. With one campaign
    // installed the first stays and the second is dropped, though "patch.lst" names both.
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(
        path, {{"patch.lst", "base.txt;data\\base.ptch;base\nvexil.txt;v;base\nquen.txt;q;base\nhd.exe;h;base\n"},
               {"data\\base.ptch", "0123456789"},
               {"expansion1only.lst", "vexil.txt\n"},
               {"expansion2only.lst", "quen.txt\n"},
               {"revert.lst", "base.txt;base\n"},
               {"hdfiles.lst", "hd.exe;base\n"},
               {"optional.lst", "hd.exe\n"}}));
    ArchiveHandle archive = 0;
    ASSERT_FALSE(OpenPatchArchive(path, 0, archive).IsFailure());
    PatchEntryMap entries;
    HdFileMap hd;
    UninstallerFileNames names;
    // One campaign installed: the second expansion's files go.
    ASSERT_EQ(ReadPatchLists(archive, 1, entries, hd, names).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(Shown(entries),
              (std::vector<std::string>{"hd.exe|base||hd.exe|h||HP", "base.txt|base||base.txt|data\\base.ptch||R",
                                        "vexil.txt|base||vexil.txt|v||"}));
    // The size is that of the source member in the archive: "0123456789" gives 10. A source the
    // archive lacks gives 0 and no failure.
    EXPECT_EQ(entries.find("base.txt")->second.size, 10u);
    // The entry holds the address of the caller's variable, not a copy of the handle, so that
    // variable must live as long as the entries are used.
    EXPECT_EQ(entries.find("base.txt")->second.listArchive, &archive);
    EXPECT_EQ(entries.find("vexil.txt")->second.size, 0u);  // no such data
    ASSERT_TRUE(KFileCloseArchive(archive));

    // Without the required revert list the read fails; an unchecked archive is not read at all.
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(m_root.Join("short.tnk"), {{"patch.lst", "a.txt;a;base\n"}}));
    ASSERT_FALSE(OpenPatchArchive(m_root.Join("short.tnk"), 0, archive).IsFailure());
    PatchEntryMap partial;
    EXPECT_EQ(ReadPatchLists(archive, 3, partial, hd, names).GetLevel(), InstallerStatus::ERROR);
    // The entry read from "patch.lst" before the failure stays in the map, so a caller must look
    // at the status and not at whether the map is empty.
    EXPECT_EQ(partial.size(), 1u);
    ASSERT_TRUE(KFileCloseArchive(archive));
    ArchiveHandle plain = 0;
    // The same archive opened directly instead of through OpenPatchArchive counts as unchecked,
    // and reading fails before the first entry.
    ASSERT_TRUE(KFileOpenArchive(m_root.Join("short.tnk").c_str(), 0, 0, &plain));
    PatchEntryMap none;
    EXPECT_EQ(ReadPatchLists(plain, 3, none, hd, names).GetLevel(), InstallerStatus::ERROR);
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE(KFileCloseArchive(plain));
}

}  // namespace
