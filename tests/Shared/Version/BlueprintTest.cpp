// Locators, blueprints, the blueprint registry and the product tables, over fixture trees and the
// registry stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "Platform/Registry/Registry.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "Shared/Version/ProductBlueprints.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "VersionFixtures.h"

using namespace VersionFixtures;
using Version::ComponentBlueprint;
using Version::StringToCode;

namespace {

// The registry, the install path record and the blueprint registry outlive a single test, so each
// test must start and end with them reset. Otherwise one test's folder or override would decide
// another's result.
class Blueprints : public testing::Test {
protected:
    void SetUp() override {
        Platform::ClearRegistry();
        Version::ResetKM2InstallPathRecord();
        Version::ReleaseBlueprintRegistry();
    }
    // Leaves the registry values in place; the next SetUp clears them before they can be read.
    void TearDown() override {
        Version::ReleaseBlueprintRegistry();
        Version::ResetKM2InstallPathRecord();
    }
    // A failed ASSERT returns from this helper only, so the calling test would go on without an
    // install path.
    void SetGameFolder(const std::string& folder) {
        ASSERT_TRUE(
            KRegCompatSaveString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, folder.c_str(), true));
    }
    TestSupport::TempFolder m_root;
};

std::string Found(const ComponentBlueprint& blueprint) {
    Version::ComponentRecord* record = nullptr;
    if (!blueprint.FindComponent(&record))
        return "none";
    std::unique_ptr<Version::ComponentRecord> owned(record);
    return record->GetVersionText() + " @ " + record->GetSourcePath();
}

std::string Key(const ComponentBlueprint& blueprint) {
    return Version::CodeToString(blueprint.GetProduct()) + "/" + Version::CodeToString(blueprint.GetComponent());
}

// A locator that can't give its path is reported but still adds an entry, so positions in the
// result match the blueprint's locators.
std::vector<std::string> LocatorPaths(const ComponentBlueprint& blueprint) {
    std::vector<std::string> paths;
    for (const Version::ComponentLocator* locator : blueprint.GetLocators()) {
        std::string path;
        EXPECT_TRUE(locator->GetPath(path));
        paths.push_back(path);
    }
    return paths;
}

// Gives the first blueprint with the key, or null when the table has none, which the tests use to
// show that an entry is absent.
const ComponentBlueprint* FindBlueprint(const Version::ComponentBlueprints& all, const std::string& key) {
    for (const ComponentBlueprint* blueprint : all) {
        if (Key(*blueprint) == key)
            return blueprint;
    }
    return nullptr;
}

// An empty marker file is enough, because WriteFile creates the folders above it.
void MakeFolder(const std::string& path) {
    WriteFile(path + "/.keep", "");
}

}  // namespace

TEST_F(Blueprints, RegistryLocatorsFallBackToTheAlternateSourceThenTheWorkingDirectory) {
    // The value is stored for the machine only, so a read under the current user misses and the
    // locators below have to fall back.
    ASSERT_TRUE(KRegCompatSaveString("Dunmoral", "InstallPath", KREGCOMPAT_MACHINE_ONLY, "C:\\Machine", false));
    const Version::RegistryPath user(Version::RegistryPath::kCurrentUser, "InstallPath", "Dunmoral");
    std::string path;
    Version::RegistryPathLocator alternate(user, Version::RegistryPath::kLocalMachine, "Dml.exe", 2, 0);
    ASSERT_TRUE(alternate.GetPath(path));
    EXPECT_EQ(path, "C:\\Machine\\Dml.exe");
    // With no alternate to try, the lookup still succeeds: it joins the file name to the working
    // directory.
    Version::RegistryPathLocator none(user, Version::RegistryPathLocator::kNoAlternate, "Dml.exe", 2, 0);
    ASSERT_TRUE(none.GetPath(path));
    char here[260];
    ASSERT_TRUE(File::GetWorkingDirectory(here, sizeof(here)));
    EXPECT_EQ(path, std::string(here) + "\\Dml.exe");  // joined in the style of the folder's separators
    // A fixed text never reads the registry.
    Version::RegistryPath fixed(Version::RegistryPath::kCurrentUser, "InstallPath", "Dunmoral");
    // Both other sources would give a different folder here: the machine value is C:\Machine and
    // the working directory is the last resort. D:\Fixed in the result shows that the fixed text
    // goes first.
    fixed.fixedText = "D:\\Fixed";
    Version::RegistryPathLocator locator(fixed, Version::RegistryPath::kLocalMachine, "Dml.exe", 2, 0);
    ASSERT_TRUE(locator.GetPath(path));
    EXPECT_EQ(path, "D:\\Fixed\\Dml.exe");
    // Keys are kept with backslashes.
    EXPECT_EQ(Version::RegistryPath(1, "v", "a/b/c").key, "a\\b\\c");
    // Starts non-empty so that the check below can tell a cleared output from an untouched one.
    std::string text = "x";
    EXPECT_FALSE(Version::RegistryPath(3, "InstallPath", "Dunmoral").Read(text));
    EXPECT_EQ(text, "");
}

TEST_F(Blueprints, TheFirstLocatorWhoseSourceHoldsTheComponentWins) {
    WriteFile(m_root.Join("a/HalvorixComponent.xml"), ComponentXml("K2", "enUS", "1.0.0.1"));
    WriteFile(m_root.Join("b/HalvorixComponent.xml"),
              "<c>" + ComponentXml("K2", "Win", "2.0.0.2") + ComponentXml("K2", "Win", "2.0.0.3") + "</c>");
    WriteFile(m_root.Join("c/HalvorixComponent.xml"), ComponentXml("K2", "Win", "3.0.0.3"));
    ComponentBlueprint blueprint(StringToCode("K2"), StringToCode("Win"),
                                 new Version::AbsolutePathLocator(m_root.Join("a"), 6, 0),
                                 new Version::AbsolutePathLocator(m_root.Join("x"), 1, 0),
                                 new Version::AbsolutePathLocator(m_root.Join("b"), 6, 0));
    blueprint.AddLocator(new Version::AbsolutePathLocator(m_root.Join("c"), 6, 0));
    EXPECT_EQ(blueprint.GetLocators().size(), 3u);  // the undefined one is dropped
    EXPECT_EQ(Found(blueprint), "2.0.0.2 @ " + m_root.Join("b"));
    // The order is now c, a, b, so the same search ends at once with 3.0.0.3.
    blueprint.AddLocatorFront(new Version::AbsolutePathLocator(m_root.Join("c"), 6, 0));
    // A copy has its own locators.
    std::unique_ptr<ComponentBlueprint> original(new ComponentBlueprint(blueprint));
    ComponentBlueprint copy(*original);
    // The original goes away before the copy is used, so locators shared between the two would be
    // dangling by the next line.
    original.reset();
    EXPECT_EQ(Found(copy), "3.0.0.3 @ " + m_root.Join("c"));
    ComponentBlueprint nothing(StringToCode("K2"), StringToCode("Win"),
                               new Version::AbsolutePathLocator(m_root.Join("a"), 6, 0));
    // A non-null pointer to something that is no record: it must never be dereferenced, and serves
    // only to show that a failed search sets the output to null.
    Version::ComponentRecord* record = reinterpret_cast<Version::ComponentRecord*>(&nothing);
    EXPECT_FALSE(nothing.FindComponent(&record));
    EXPECT_EQ(record, nullptr);
}

// Every candidate but one loses for its own reason: Base99999 has no patch archive, Base300 is a
// file, Base12a has a letter after its digits, and the others have lower numbers than 16117.
TEST_F(Blueprints, TheNewestQualifyingBaseFolderIsChosen) {
    SetGameFolder(m_root.Path());
    for (const char* folder : {"Versions/Base15405", "Versions/Base16117", "Versions/base200", "Versions/Base",
                               "Versions/Base12a", "Versions/Base99999"}) {
        MakeFolder(m_root.Join(folder));
    }
    WriteFile(m_root.Join("Versions/Base300"), "a file, not a folder");
    for (const char* folder :
         {"Versions/Base15405", "Versions/Base16117", "Versions/base200", "Versions/Base", "Versions/Base12a"})
        WriteFile(m_root.Join(folder) + "/patch.KM2Archive", "");
    std::string found;
    // The caller's condition decides which folders qualify. It is asked about a folder and returns
    // true when the patch archive is there; the second parameter is unused, and the calls below
    // pass null for it.
    auto hasPatch = [](const char* folder, const void*) {
        return File::GetKind((std::string(folder) + "/patch.KM2Archive").c_str()) != File::kKindNone;
    };
    ASSERT_TRUE(Version::FindLatestBaseFolder(1, found, hasPatch, nullptr));
    EXPECT_EQ(found, "Versions\\Base16117");
    // Starts at -1, a value no match gives, so the checks show that the number was written. A bare
    // "Base" counts as a match with number 0.
    long number = -1;
    EXPECT_TRUE(Version::MatchBaseFolderName("base200", number));
    EXPECT_EQ(number, 200);
    EXPECT_TRUE(Version::MatchBaseFolderName("Base", number));
    EXPECT_EQ(number, 0);
    EXPECT_FALSE(Version::MatchBaseFolderName("Base12a", number));
    // The test realm's folder hides the live one.
    MakeFolder(m_root.Join("Test/Versions/Base10"));
    WriteFile(m_root.Join("Test/Versions/Base10/patch.KM2Archive"), "");
    // The folder under Test replaces the live one instead of being merged with it: Base10 wins
    // although the live tree still has Base16117. Asking with 1 afterwards gives the live answer
    // again.
    ASSERT_TRUE(Version::FindLatestBaseFolder(2, found, hasPatch, nullptr));
    EXPECT_EQ(found, "Test/Versions/Base10");
    ASSERT_TRUE(Version::FindLatestBaseFolder(1, found, hasPatch, nullptr));
    EXPECT_EQ(found, "Versions\\Base16117");
}

// Building the table looks at the disk. With no KM2.exe in a version folder the two Windows
// entries, K2/Win and K2B/Win, are left out, which makes the difference between 33 and 35.
TEST_F(Blueprints, TheGameTableHoldsThirtyThreeBlueprintsOrThirtyFiveWithAnExecutable) {
    SetGameFolder(m_root.Path());
    Version::ComponentBlueprints without;
    Version::BuildKM2Blueprints(1, without);
    EXPECT_EQ(without.size(), 33u);
    EXPECT_EQ(FindBlueprint(without, "K2/Win"), nullptr);
    WriteFile(m_root.Join("Versions/Base20/KM2.exe"), "");
    // Both files are empty, so it is their presence and not their content that shapes the table.
    // The enUS patch archive gives K2/enUS a second locator, while K2/deDE, without one, keeps a
    // single locator.
    WriteFile(m_root.Join("Versions/Base20/patch-enUS.KM2Archive"), "");
    Version::ComponentBlueprints with;
    Version::BuildKM2Blueprints(1, with);
    EXPECT_EQ(with.size(), 35u);
    // Stops the test on null, because the next check dereferences the same lookup.
    ASSERT_NE(FindBlueprint(with, "K2B/Win"), nullptr);
    EXPECT_EQ(LocatorPaths(*FindBlueprint(with, "K2B/Win")),
              (std::vector<std::string>{m_root.Join("Versions/Base20/KM2.exe")}));
    EXPECT_EQ(FindBlueprint(with, "K2/enUS")->GetLocators().size(), 2u);
    EXPECT_EQ(FindBlueprint(with, "K2/deDE")->GetLocators().size(), 1u);
    Version::ComponentBlueprints test;
    Version::BuildKM2Blueprints(2, test);
    EXPECT_EQ(FindBlueprint(test, "Kmor/base")->GetLocators().size(), 3u);
    Version::ComponentBlueprints other;
    Version::BuildDmlBlueprints(0, other);
    // The Dml table has its full 35 entries although the test has placed no Dml program on disk.
    EXPECT_EQ(other.size(), 3u * 11u + 2u);
}

// The registry key can be overridden once: Beta sticks and Gamma is ignored. The install path can
// still be set after the record has been handed out, and from then on reading the record gives
// that path instead of a registry value.
TEST_F(Blueprints, OverridesOfTheGameRecord) {
    SetGameFolder("C:\\FromRegistry");
    Version::SetKM2RegistryKey("Beta");
    Version::RegistryPath record = Version::GetKM2InstallPathRecord();
    EXPECT_EQ(record.key, "Kelmspire II Retail\\Beta");
    Version::SetKM2RegistryKey("Gamma");  // the override took effect once already
    EXPECT_EQ(Version::GetKM2InstallPathRecord().key, "Kelmspire II Retail\\Beta");
    Version::SetKM2InstallPath("E:/Games/K2");
    record = Version::GetKM2InstallPathRecord();
    std::string folder;
    ASSERT_TRUE(record.Read(folder));
    // Forward slashes in the path given become backslashes, and the path of the core mod below is
    // joined in the same style.
    EXPECT_EQ(folder, "E:\\Games\\K2");
    std::string core;
    ASSERT_TRUE(Version::GetCoreModDataPath(core));
    EXPECT_EQ(core, "E:\\Games\\K2\\Mods\\Core.KM2Mod\\Base.KM2Data");
}

// The argument counts only for the call that builds the registry. Asking with 0 while the K2
// registry exists returns that same object; after a release, 0 builds the Dml one.
TEST_F(Blueprints, TheRegistryIsBuiltOnceUntilReleased) {
    Version::BlueprintRegistry* game = Version::GetBlueprintRegistry(1);
    EXPECT_EQ(Version::GetBlueprintRegistry(0), game);
    EXPECT_EQ(game->GetProgramCode(), "K2");
    EXPECT_EQ(game->GetBlueprints().size(), 33u);
    // The object behind the game pointer is gone after this call, so only the newly fetched
    // pointer may be used below.
    Version::ReleaseBlueprintRegistry();
    Version::BlueprintRegistry* other = Version::GetBlueprintRegistry(0);
    EXPECT_EQ(other->GetProgramCode(), "Dml");
    EXPECT_EQ(other->GetBlueprints().size(), 35u);
}

// Every blueprint of the game finds its component in one install tree: loose XML, folders inside
// archives, the newest version folder's patch archives, Windows binaries and the registry value
// that names the tree. Paths are joined in the style of the install folder's separators.
TEST_F(Blueprints, EveryBlueprintOfTheGameFindsItsComponent) {
    const std::string game = m_root.Join("Kelmspire II");
    SetGameFolder(game);
    auto xml = [](const char* product, const char* component, const char* version) {
        return ComponentXml(product, component, version);
    };
    // Base data loose and in archives.
    WriteFile(game + "/Campaigns/Core.KM2Campaign/Base.KM2Data/HalvorixComponent.xml",
              xml("K2", "1Plr", "1.0.0.15405"));
    ASSERT_TRUE(MakeArchive(game + "/Campaigns/Vexil.KM2Campaign/Base.KM2Data",
                            {{"HalvorixComponent.xml", xml("K2B", "1Plr", "1.0.0.15405")}}));
    // The newest version's patch archives win over the base data.
    for (const char* version : {"Base15405", "Base16117"}) {
        const std::string folder = game + "/Versions/" + version;
        // The version text is the folder name without its first four characters, so "Base16117"
        // gives "16117". Both version folders hold a K2/1Plr component, and the text found tells
        // which of them was used.
        ASSERT_TRUE(MakeArchive(
            folder + "/patch.KM2Archive",
            {{"Campaigns\\Quen.KM2Campaign\\Base.KM2Data\\HalvorixComponent.xml", xml("K2", "1Plr", version + 4)}}));
    }
    ASSERT_TRUE(
        MakeArchive(game + "/Versions/Base16117/patch-deDE.KM2Archive",
                    {{"Mods\\Core.KM2Mod\\deDE.KM2Data\\HalvorixComponent.xml", xml("K2", "deDE", "1.1.0.16117")}}));
    ASSERT_TRUE(MakeArchive(game + "/Mods/Core.KM2Mod/enUS.KM2Data",
                            {{"HalvorixComponent.xml", xml("K2", "enUS", "1.0.0.1")}}));
    WriteFile(game + "/Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml", xml("K2B", "frFR", "1.0.0.2"));
    ASSERT_TRUE(
        MakeArchive(game + "/Kettlemoor/Kettlemoor.TNK", {{"HalvorixComponent.xml", xml("Kmor", "base", "5.0.0.5")}}));
    ASSERT_TRUE(MakeArchive(game + "/Support/tools.TNK", {{"HalvorixComponent.xml", xml("Tool", "Win", "6.0.0.6")}}));
    // An empty path means that the Windows binaries were not built. The test then goes on without
    // them on a developer's machine but fails under CI.
    const std::string cross = CrossFixtures();
    if (!cross.empty()) {
        WriteFile(game + "/Versions/Base16117/KM2.exe", ReadFile(cross + "/pe/game.exe"));
        WriteFile(game + "/Support/Kettlemoor.dll", ReadFile(cross + "/pe/service.dll"));
    } else if (UnderCI()) {
        FAIL() << "the Windows fixtures are missing";
    }

    // A "#" separates an archive from the folder inside it. The entries were packed with
    // backslashes, yet the source path reports that folder with forward slashes.
    std::map<std::string, std::string> expected = {
        {"K2/1Plr", "16117 @ " + game + "/Versions/Base16117/patch.KM2Archive#Campaigns/Quen.KM2Campaign/Base.KM2Data"},
        {"K2B/1Plr", "1.0.0.15405 @ " + game + "/Campaigns/Vexil.KM2Campaign/Base.KM2Data"},
        {"K2/deDE",
         "1.1.0.16117 @ " + game + "/Versions/Base16117/patch-deDE.KM2Archive#Mods/Core.KM2Mod/deDE.KM2Data"},
        {"K2/enUS", "1.0.0.1 @ " + game + "/Mods/Core.KM2Mod/enUS.KM2Data"},
        {"K2B/frFR", "1.0.0.2 @ " + game + "/Mods/Core.KM2Mod/frFR.KM2Data"},
        {"Kmor/base", "5.0.0.5 @ " + game + "/Kettlemoor/Kettlemoor.TNK"},
        {"Tool/Win", "6.0.0.6 @ " + game + "/Support/tools.TNK"},
    };
    if (!cross.empty()) {
        expected["K2/Win"] = "1.2.3.4 @ " + game + "/Versions/Base16117/KM2.exe";
        expected["K2B/Win"] = "none";  // the executable names the product K2 only
        expected["Kmor/Win"] = "3.0.1.77 @ " + game + "/Support/Kettlemoor.dll";
    }
    // Has to come after the whole tree is written: the first call builds the table, and KM2.exe
    // must already be there for the two Windows entries to appear.
    const std::vector<ComponentBlueprint> blueprints = Version::GetBlueprintRegistry(1)->GetBlueprints();
    EXPECT_EQ(blueprints.size(), cross.empty() ? 33u : 35u);
    for (const ComponentBlueprint& blueprint : blueprints) {
        const auto row = expected.find(Key(blueprint));
        // A blueprint with no row must find nothing, so a component turning up in an unexpected
        // place fails the test as well.
        EXPECT_EQ(Found(blueprint), row == expected.end() ? "none" : row->second) << Key(blueprint);
    }
}
