/*
 * Tests the script section that rebuilds Backup.TNK from the lines collected for it. Each test
 * fills a BackupLines by hand, lets WriteBackupRebuild write it to a temporary file and compares
 * the text read back. The writer also draws on process-wide localized strings and patch values, so
 * the fixture sets these before a test and clears them after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "Patching/BackupRebuild.h"
#include "Services/SymbolTable.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace {

using PatchScript::BackupLines;

// The line carries its indentation but no line end; the expected texts show the writer adding the
// CRLF. The source goes in unescaped, as the "a & c.dat" case shows.
PendingLine Pending(const char* locale, const char* source) {
    return {locale, source, std::string("      <repack from=\"") + source + "\" />"};
}

struct BackupRebuild : testing::Test {
    TestSupport::TempFolder temp;
    LocaleCodeTable locales;
    PatchCommand command;

    void SetUp() override {
        // The base locale sits in slot 1, not 0, so the tests must fill backupFound and
        // backupCopyLines at that same index.
        CopyLocaleCode(locales.codes[0], "deDE");
        CopyLocaleCode(locales.codes[1], "base");
        ::InstallerLocalization.Define("Migrating%sInto%s", "Migrating %s into %s");
        ::InstallerLocalization.Define("UnknownExtension", "files");
        GetPatchProcessValues() = PatchProcessValues();
    }
    void TearDown() override {
        ::InstallerLocalization.Clear();
        GetPatchProcessValues() = PatchProcessValues();
    }
    // The section without its four head lines.
    std::string Body(const BackupLines& lines) {
        const std::string path = temp.Join("section.xml");
        LineWriter writer;
        EXPECT_FALSE(writer.Create(path.c_str()).IsFailure());
        EXPECT_EQ(PatchScript::WriteBackupRebuild(writer, locales, "Z:\\game\\", command, lines).GetLevel(),
                  InstallerStatus::SUCCESS);
        EXPECT_FALSE(writer.Close().IsFailure());
        std::string text = TestSupport::ReadWholeFile(path);
        const std::string head = "    <!-- Update (rebuild) backup.TNK archives -->\r\n";
        const size_t at = text.find(head);
        EXPECT_NE(at, std::string::npos);
        text = text.substr(at + head.size());
        // One more line, the separator, still stands between the head and the body; it is cut off
        // through its CRLF.
        return text.substr(text.find("\r\n") + 2);  // the closing separator
    }
};

// The container given here holds for the default patchType; the test that sets patchType to 1
// expects another one.
const char kOpen[] =
    "    <!-- updating backup.TNK -->\r\n"
    "    <repack_into type=\"tnk\" options=\"type_and_creator/T!nkDml!\" conflict=\"replace\" "
    "container=\"Mods/Core.KM2Mod/Backup.TNK\">\r\n";

TEST_F(BackupRebuild, TheGroupsFollowTheLinesOfTheBaseLocale) {
    BackupLines lines;
    lines.backupFound[1] = true;
    lines.backupCopyLines[1].emplace("b.dat", Pending("base", "b.dat"));
    lines.backupCopyLines[1].emplace("a & c.dat", Pending("base", "a & c.dat"));
    // The frFR line here and the deDE line below must not reach the output, since the rebuild is
    // for base alone.
    lines.backupSourced = {Pending("frFR", "skip.ogg"), Pending("base", "z.ogg")};
    lines.baseSourced = {Pending("base", "y.ogg"), Pending("deDE", "w.tga")};
    lines.diskSourced = {Pending("base", "v.tga")};
    // Progress runs on across the groups: y.ogg follows z.ogg without a new line.
    EXPECT_EQ(Body(lines), std::string(kOpen) +
                               "     <archive origin=\"root\" channel=\"0\" path=\"Z:\\game\\Mods/Core.KM2Mod/"
                               "Backup.TNK\">\r\n"
                               "     <progress message=\"Migrating files into Backup.TNK\" />\r\n"
                               "      <repack from=\"a & c.dat\" />\r\n"
                               "      <repack from=\"b.dat\" />\r\n"
                               "     <progress message=\"Migrating files into Backup.TNK\" />\r\n"
                               "      <repack from=\"z.ogg\" />\r\n"
                               "     </archive>\r\n"
                               "     <archive origin=\"root\" channel=\"0\" path=\"Z:\\game\\Mods/Core.KM2Mod/"
                               "Base.TNK\">\r\n"
                               "      <repack from=\"y.ogg\" />\r\n"
                               "     </archive>\r\n"
                               "     <progress message=\"Migrating files into Backup.TNK\" />\r\n"
                               "      <repack from=\"v.tga\" />\r\n"
                               "    </repack_into>\r\n");
}

TEST_F(BackupRebuild, WhatIsLeftOut) {
    struct Case {
        const char* name;
        bool ignoreBackup;
        bool baseListed;
        bool found;
        bool copies;
        bool lists;
        std::string body;
    };
    const std::string loose = std::string(kOpen) + "      <repack from=\"loose.dat\" />\r\n    </repack_into>\r\n";
    // The last row has a found backup with copy lines, yet expects nothing: old files alone are no
    // reason to rebuild. In the row before it the copy lines are dropped because the backup was
    // not found, while the loose file is still written.
    const Case cases[] = {
        {"IgnoreBackupTnk", true, true, true, true, true, ""},
        {"no base locale", false, false, true, true, true, ""},
        {"backup not found", false, true, false, true, true, loose},
        {"no lines to write", false, true, true, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetPatchProcessValues().ignoreBackup = c.ignoreBackup;
        // The table lives on through the loop, so slot 1 is written anew for each case.
        CopyLocaleCode(locales.codes[1], c.baseListed ? "base" : "frFR");
        BackupLines lines;
        lines.backupFound[1] = c.found;
        if (c.copies)
            lines.backupCopyLines[1].emplace("old.dat", Pending("base", "old.dat"));
        if (c.lists)
            lines.diskSourced = {Pending("base", "loose.dat")};
        std::string body = Body(lines);
        const std::string progress = "     <progress message=\"Migrating files into Backup.TNK\" />\r\n";
        // Progress is covered by the test above; without it the expected bodies stay short.
        if (body.find(progress) != std::string::npos)
            body.erase(body.find(progress), progress.size());
        EXPECT_EQ(body, c.body);
    }
}

// A retail-to-test patch writes the test backup and reads the retail one.
TEST_F(BackupRebuild, ARetailToTestPatchReadsTheRetailBackup) {
    // With this value the container gains the "Test/" prefix while the archive that is read keeps
    // its plain path.
    command.patchType = 1;
    BackupLines lines;
    lines.backupFound[1] = true;
    lines.backupSourced = {Pending("base", "a.dat")};
    const std::string body = Body(lines);
    EXPECT_NE(body.find("container=\"Test/Mods/Core.KM2Mod/Backup.TNK\""), std::string::npos) << body;
    EXPECT_NE(body.find("path=\"Z:\\game\\Mods/Core.KM2Mod/Backup.TNK\""), std::string::npos) << body;
}

}  // namespace
