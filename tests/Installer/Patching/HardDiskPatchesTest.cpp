/*
 * Checks the section of a patch script that updates files on the hard disk. The fixture lays out a
 * small game in a temporary folder, with a component archive and a backup archive, and reads the
 * backup into the file map and the backup lines. A test then fills the entry map and calls Write,
 * which runs PatchScript::WriteHardDiskPatches and returns the section's text. Besides that text,
 * the tests look at what the call leaves behind: the entries not yet handled and the lines
 * collected for rebuilding the backup, grouped by where the old copy came from.
 */
#include <gtest/gtest.h>

#include <string>

#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/ArchiveContentScan.h"
#include "Patching/ExistingInstall.h"
#include "Patching/HardDiskPatches.h"
#include "Services/SymbolTable.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace {

// Starts from an ordinary listed entry and marks it as a hard-disk file; that mark is what sets it
// apart from the archive entry "Data\x.tga" used below.
PatchEntry OnDisk(const char* source, uint32_t size, const char* locale = "base") {
    PatchEntry entry = MakeListedEntry(source, "", "", size, false, nullptr, false, locale);
    entry.onHardDisk = true;
    return entry;
}

// A game with its base component archive and a backup archive holding old copies of two files.
struct HardDiskPatches : testing::Test {
    TestSupport::TempFolder temp;
    // Built from temp, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    std::string installFolder = "Z:" + ToBackslashes(temp.Path()) + "\\";
    PatchCommand command;
    LocaleCodeTable locales;
    PatchEntryMap entries;
    HdFileMap hdFiles;
    DiskPatchList diskPatches;
    PatchScript::BackupLines lines;

    void SetUp() override {
        // The process values are shared by the whole test program, so they are put back to their
        // defaults both here and in TearDown.
        GetPatchProcessValues() = PatchProcessValues();
        SetUninstallerFolder("");
        ::InstallerLocalization.Define("File%sNotFound", "%s is missing.");
        ::InstallerLocalization.Define("ContactTechSupport", "Contact support.");
        command.sourceBaseBuild = "200";
        // The slot numbers matter: slot 0 is "base", and the tests read backupFound[0] and
        // backupCopyLines[0] for that locale.
        CopyLocaleCode(locales.codes[0], "base");
        CopyLocaleCode(locales.codes[1], "enUS");
        ASSERT_TRUE(PatchFixtures::MakeArchiveWithMarkers(installFolder + "Mods\\Core.KM2Mod\\Base.TNK", {}, {}));
        const std::string backup = installFolder + "Mods\\Core.KM2Mod\\Backup.TNK";
        // "hd\a.dll" gets a patch entry in the tests, while "hd\copy.dat" never does and so stands
        // for a file that is merely carried over.
        ASSERT_TRUE(PatchFixtures::MakeArchiveWithMarkers(backup, {{"hd\\a.dll", "aaaa"}, {"hd\\copy.dat", "cc"}}, {}));
        // Fills hdFiles and sets the slot's found flag, both of which Write passes on. This has to
        // follow the making of the backup.
        ASSERT_FALSE(PatchScript::FindHdFilesInBackup(backup, "base", lines.backupFound[0], hdFiles).IsFailure());
    }
    void TearDown() override {
        GetPatchProcessValues() = PatchProcessValues();
        ::InstallerLocalization.Clear();
    }

    // Status goes out through the parameter, because a failing section still has text worth
    // checking. The helper returns a value, so it can use EXPECT but not the ASSERT macros, which
    // need a void function.
    std::string Write(InstallerStatus& status) {
        const std::string path = temp.Join("section.xml");
        LineWriter writer;
        EXPECT_FALSE(writer.Create(path.c_str()).IsFailure());
        status = PatchScript::WriteHardDiskPatches(writer, installFolder, locales, installFolder, entries, hdFiles,
                                                   diskPatches, lines, command);
        // The writer is closed before the file is read back, so that the text is complete.
        EXPECT_FALSE(writer.Close().IsFailure());
        // The temporary folder differs from run to run; with a fixed mark in its place the section
        // can be compared with a stored file.
        return ReplaceAll(TestSupport::ReadWholeFile(path), installFolder, "{install}\\");
    }
    // Flattens a list to one "locale|source|line" row per item, so a single comparison covers
    // content, order and count.
    static std::string Texts(const PatchScript::PendingLineList& list) {
        std::string out;
        for (const PendingLine& line : list)
            out += line.locale + "|" + line.source + "|" + line.line + "\n";
        return out;
    }
};

// Old copies from the backup, from the disk per locale and from the component archive, with the
// lines that rebuild the backup and the entries that are left.
TEST_F(HardDiskPatches, EachSourceOfOldCopiesGetsItsBlockInTheGoldenShape) {
    entries.emplace("hd\\a.dll", OnDisk("p\\a.ptch", 10));
    PatchEntry odd = OnDisk("p\\r&d.ptch", 3);
    // Optional shows in the result as a nonfatal element around the repack line, and the target
    // name as a "to" that differs from the input. The ampersand in the names makes the XML
    // escaping visible.
    odd.optional = true;
    odd.runOnce = true;
    odd.targetName = "hd\\R&D-new.txt";
    entries.emplace("hd\\R&D.txt", odd);
    entries.emplace("hd\\e.txt", OnDisk("p\\e.ptch", 4, "enUS"));
    PatchEntry uninstaller = OnDisk("p\\u.ptch", 5);
    uninstaller.uninstallerFile = true;
    entries.emplace("hd\\u.txt", uninstaller);
    // A reverted file takes its old copy from the component archive rather than from the disk,
    // which is why its line ends up in baseSourced.
    PatchEntry reverted = OnDisk("p\\rev.ptch", 6);
    reverted.revert = true;
    entries.emplace("Versions\\Base100\\rev.dll", reverted);
    // The one entry here without the hard-disk mark; it has to pass through untouched.
    entries.emplace("Data\\x.tga", MakeListedEntry("p\\x.tga", "", "", 7, false, nullptr, false, "base"));

    InstallerStatus status;
    const std::string section = Write(status);
    ASSERT_EQ(status.GetLevel(), InstallerStatus::SUCCESS) << status.Text();
    EXPECT_EQ(section, TestSupport::ReadGolden("Installer/Patching/hard-disk-patches.xml"));

    // The reverted "base" file stays for later slots, the archive entry for the archive sections.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.count("Versions\\Base100\\rev.dll"), 1u);
    EXPECT_EQ(entries.count("Data\\x.tga"), 1u);
    EXPECT_TRUE(diskPatches.empty());
    // Patched under its own name from the backup, a.dll is no longer copied; copy.dat still is.
    ASSERT_EQ(lines.backupCopyLines[0].size(), 1u);
    // The file is two bytes long ("cc"), hence size 2.
    EXPECT_EQ(lines.backupCopyLines[0].begin()->second.line,
              "      <repack type=\"tnkcopy\" input0=\"hd\\copy.dat\" size=\"2\" />");
    EXPECT_EQ(Texts(lines.backupSourced),
              "base|p\\a.ptch|      <repack type=\"patch\" input0=\"hd\\a.dll\" input1=\"p\\a.ptch\" "
              "to=\"hd\\a.dll\" size=\"10?\" />\n");
    // These lines name the old file by its full path in the install folder, unlike backup and
    // component lines, which use the path inside the archive. They come from the collected lists
    // and not from Write, so the folder has not been replaced by the mark.
    EXPECT_EQ(Texts(lines.diskSourced),
              "base|p\\r&amp;d.ptch|     <nonfatal><repack type=\"patch\" input0=\"" + installFolder +
                  "hd\\R&amp;D.txt\" input1=\"p\\r&amp;d.ptch\" to=\"hd\\R&amp;D-new.txt\" size=\"3?\" /></nonfatal>\n"
                  "enUS|p\\e.ptch|     <repack type=\"patch\" input0=\"" +
                  installFolder + "hd\\e.txt\" input1=\"p\\e.ptch\" to=\"hd\\e.txt\" size=\"4?\" />\n");
    EXPECT_EQ(Texts(lines.baseSourced),
              "base|p\\rev.ptch|     <repack type=\"patch\" input0=\"Versions\\Base100\\rev.dll\" "
              "input1=\"p\\rev.ptch\" to=\"Versions\\Base100\\rev.dll\" size=\"6?\" />\n");

    PatchFixtures::ExpectAcceptedSection(section, temp.Path());
}

// A universal patch writes hard-disk files as copy patches; with the backup ignored no line for
// the rebuild is made by any block, while the patch lines are still written.
TEST_F(HardDiskPatches, UniversalPatchesCopyAndAnIgnoredBackupCollectsNothing) {
    struct Case {
        bool universal, ignoreBackup;
        const char* wanted;
    };
    const Case cases[] = {
        {true, false, "<repack type=\"copypatch\" input0_channel1=\"p\\b.ptch\""},
        {false, true, "<repack type=\"patch\" input0=\"{install}\\hd\\a.dll\""},
        {true, true, "<repack type=\"copypatch\" input0_channel1=\"p\\a.ptch\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.universal << c.ignoreBackup);
        entries.clear();
        // Fresh lines drop what the case before collected, but also the found flag from SetUp,
        // which is therefore set again by hand.
        lines = PatchScript::BackupLines();
        lines.backupFound[0] = true;
        entries.emplace("hd\\a.dll", OnDisk("p\\a.ptch", 10));
        entries.emplace("hd\\b.dll", OnDisk("p\\b.ptch", 10));
        command.universal = c.universal;
        GetPatchProcessValues().ignoreBackup = c.ignoreBackup;
        InstallerStatus status;
        const std::string section = Write(status);
        ASSERT_FALSE(status.IsFailure()) << status.Text();
        EXPECT_NE(section.find(c.wanted), std::string::npos) << section;
        EXPECT_EQ(section.find("from the hard drive") != std::string::npos, !c.universal) << section;
        EXPECT_EQ(section.find("<archive") != std::string::npos, !c.ignoreBackup) << section;
        // With the backup in use, a.dll is patched from it and b.dll from the disk, giving one
        // line in each list. With the backup ignored both lists stay empty, though both entries
        // are still used up.
        const size_t collected = c.ignoreBackup ? 0 : 1;
        EXPECT_EQ(lines.backupSourced.size(), collected);
        EXPECT_EQ(lines.diskSourced.size(), collected);
        EXPECT_TRUE(entries.empty());
    }
}

// A reverted file needs the base component archive: without it the section ends with its name.
TEST_F(HardDiskPatches, AMissingComponentArchiveEndsTheSection) {
    // SetUp always makes the component archive, so the test takes it away again.
    std::remove((temp.Path() + "/Mods/Core.KM2Mod/Base.TNK").c_str());
    PatchEntry reverted = OnDisk("p\\rev.ptch", 6);
    reverted.revert = true;
    entries.emplace("rev.dll", reverted);
    InstallerStatus status;
    const std::string section = Write(status);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    // The text is put together from the two strings defined in SetUp, with the archive's path
    // relative to the install folder in place of %s.
    EXPECT_EQ(status.Text(), "Mods\\Core.KM2Mod\\Base.TNK is missing. Contact support.");
    // The closing tag is absent because writing stopped at the error.
    EXPECT_EQ(section.find("</target>"), std::string::npos);
}

}  // namespace
