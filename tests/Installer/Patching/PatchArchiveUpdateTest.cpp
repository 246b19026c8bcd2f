#include <gtest/gtest.h>

#include <string>

#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/PatchArchiveUpdate.h"
#include "Services/SymbolTable.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace {

PatchEntry Found(const char* archive, uint32_t size, const char* locale = "base") {
    return MakeFoundEntry(InternString(archive), size, locale);
}
PatchEntry Listed(const char* source, uint32_t size, const char* locale = "base") {
    return MakeListedEntry(source, "", "", size, false, nullptr, false, locale);
}

struct PatchArchiveUpdate : testing::Test {
    TestSupport::TempFolder temp;

    void SetUp() override {
        ::InstallerLocalization.Define("Installing%sInto%s", "Installing %s into %s");
        ::InstallerLocalization.Define("Migrating%sInto%s", "Migrating %s into %s");
        ::InstallerLocalization.Define("MeaningOfExtensionTGA", "textures");
        ::InstallerLocalization.Define("UnknownExtension", "files");
    }
    void TearDown() override { ::InstallerLocalization.Clear(); }

    std::string Write(const LocaleCodeTable& locales, const PatchCommand& command, PatchEntryMap& entries,
                      InstallerStatus& status) {
        const std::string path = temp.Join("section.xml");
        LineWriter writer;
        EXPECT_FALSE(writer.Create(path.c_str()).IsFailure());
        status = PatchScript::WritePatchArchiveUpdates(writer, "Z:" + ToBackslashes(temp.Path()) + "\\", locales,
                                                       command, entries);
        EXPECT_FALSE(writer.Close().IsFailure());
        return TestSupport::ReadWholeFile(path);
    }
};

// Every kind of line of the section for two locales: delete markers (one also found in an
// archive), migration from two archives met in the order Y, X, Y, copy patches of two
// extensions, patches read through views of a folder, and an entry on the hard disk left over.
TEST_F(PatchArchiveUpdate, EachLocaleGetsItsBlockInTheGoldenShape) {
    PatchEntryMap entries;
    PatchEntry marker = Found("Data\\Old.TNK", 0);
    marker.deleteMarker = true;
    entries.emplace("old.dds", marker);
    entries.emplace("Data\\a.tga", Found("Data\\Y & Z.TNK", 10));
    entries.emplace("Data\\b.tga", Found("Data\\X.TNK", 11));
    entries.emplace("Data\\c.tga", Found("Data\\Y & Z.TNK", 12));
    entries.emplace("new.tga", Listed("data\\new.tga", 20));
    entries.emplace("NEW2.TGA", Listed("data\\NEW2.TGA", 21));
    entries.emplace("snd.wav", Listed("data\\snd.wav", 22));
    PatchEntry patched = Listed("data\\m.ptch", 30);
    patched.archiveTag = InternString("Data\\common.TNK");
    patched.name = "m_old.map";
    patched.subfolder = "Maps\\<1>\\";
    entries.emplace("Maps\\<1>\\m.map", patched);
    PatchEntry same = Listed("data\\n.ptch", 31);
    same.archiveTag = InternString("Data\\common.TNK");
    same.name = "ignored.map";
    same.sameName = true;
    entries.emplace("Maps\\n.map", same);
    PatchEntry onDisk = Listed("hd\\tool.exe", 40);
    onDisk.onHardDisk = true;
    entries.emplace("tool.exe", onDisk);
    PatchEntry german = MakeDeleteMarkerEntry("deDE");
    entries.emplace("Sprache.txt", german);
    entries.emplace("other.txt", Listed("data\\other.txt", 1, "frFR"));  // not a locale of the patch

    LocaleCodeTable locales;
    CopyLocaleCode(locales.codes[0], "base");
    CopyLocaleCode(locales.codes[1], "deDE");
    PatchCommand command;
    command.patchIndex = 1;
    command.destBaseBuild = "1234";
    InstallerStatus status;
    const std::string section = Write(locales, command, entries, status);
    ASSERT_EQ(status.GetLevel(), InstallerStatus::SUCCESS) << status.Text();
    EXPECT_EQ(section, TestSupport::ReadGolden("Installer/Patching/archive-update.xml"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.begin()->first, "tool.exe");
    EXPECT_EQ(std::next(entries.begin())->first, "other.txt");

    // The install-script parser takes the section as it is.
    PatchFixtures::ExpectAcceptedSection(section, temp.Path());
}

// Without a patch index no predecessor is looked for and nothing is viewed.
TEST_F(PatchArchiveUpdate, TheFirstPatchOfABuildNeitherWarnsNorViews) {
    PatchEntryMap entries;
    PatchEntry patched = Listed("data\\m.ptch", 30);
    patched.archiveTag = InternString("Data\\common.TNK");
    patched.name = "m.map";
    patched.subfolder = "Maps\\";
    entries.emplace("Maps\\m.map", patched);
    LocaleCodeTable locales;
    CopyLocaleCode(locales.codes[0], "base");
    PatchCommand command;
    command.destBaseBuild = "1234";
    InstallerStatus status;
    const std::string section = Write(locales, command, entries, status);
    EXPECT_EQ(section.find("<warn"), std::string::npos) << section;
    EXPECT_EQ(section.find("view="), std::string::npos) << section;
    EXPECT_NE(section.find("container=\"Versions\\Base1234\\patch.KM2Archive\""), std::string::npos) << section;
    EXPECT_TRUE(entries.empty());
}

}  // namespace
