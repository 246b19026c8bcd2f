// The product model: where the patch server is, the product's locale, the edition's answers and
// the game's registry values.
#include <gtest/gtest.h>

#include <cstdio>

#include "App/Locales.h"
#include "LauncherFixture.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Platform/Shell/Shell.h"
#include "Shared/Version/VersionFixtures.h"
#include "System/File/File.h"
#include "System/String/String.h"

using namespace LauncherTests;
using VersionFixtures::MakeArchive;
using VersionFixtures::WriteFile;

namespace {

// Checks what the launcher works out from the files and registry values of an installation. A test
// writes its inputs into the game folder or the registry, then asks the product, the edition or
// the registry settings for the result. The edition and the locale are state that outlasts a
// single call, so a test that changes their inputs midway resets them or sets the edition outright
// before asking again.
class ProductTest : public LauncherTest {};

// Puts the little-endian byte order mark first and a zero high byte after each character, so "de"
// becomes FF FE 64 00 65 00. This is right for ASCII input only.
std::string Utf16WithMark(const std::string& ascii) {
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

}  // namespace

TEST_F(ProductTest, RealmListKeysMatchOnlyWhole) {
    struct Row {
        const char* label;
        const char* text;
        const char* key;
        bool found;
        const char* value;
    };
    // "patchlist" is also the tail of "ptrpatchlist" and the middle of "mypatchlists", so a plain
    // text search would find it in the wrong place. The rows also cover quoted and bare values,
    // and a key with nothing after it.
    const Row rows[] = {
        {"quoted value", "SET patchlist \"127.0.0.1:1119/patch\"\n", "patchlist", true, "127.0.0.1:1119/patch"},
        {"the test server's key is another key", "SET ptrpatchlist \"ptr.example\"\n", "patchlist", false, ""},
        {"both keys", "SET ptrpatchlist \"ptr.example\"\r\nSET patchlist \"live.example\"\r\n", "patchlist", true,
         "live.example"},
        {"the test server's own key", "SET ptrpatchlist \"ptr.example\"\r\nSET patchlist \"live.example\"\r\n",
         "ptrpatchlist", true, "ptr.example"},
        {"equals sign, tab ends it", "patchlist=host.example\tmore", "patchlist", true, "host.example"},
        {"key at the end of the file", "SET patchlist", "patchlist", false, ""},
        {"key inside a word", "SET mypatchlists \"x\"", "patchlist", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        WriteFile(Game("Support/realmlist.stf"), row.text);
        std::string value;
        EXPECT_EQ(Launcher::ReadRealmListValue(value, row.key, Game("Support/realmlist.stf")), row.found);
        // For a key that is not found just the result counts; the row's empty value is not
        // compared.
        if (row.found) {
            EXPECT_EQ(value, row.value);
        }
    }
    std::string value;
    EXPECT_FALSE(Launcher::ReadRealmListValue(value, "patchlist", Game("Support/missing.stf")));
}

TEST_F(ProductTest, TheRealmListOverridesThePatchServerElseThePortalOrLocaleNamesIt) {
    // With no realm list and no saved portal, the archive's locale is the one source left for the
    // host name.
    ASSERT_TRUE(MakeArchive(Game("Mods/Core.KM2Mod/Base.KM2Data"), {{"ProductLocale.txt", "frFR\r\n"}}));
    Launcher::Product* product = Launcher::GetProduct();
    EXPECT_EQ(product->GetPatchServer(), std::string("http://frFR") + Launcher::kPatchHostSuffix);

    // The value's name carries the locale code, so this portal belongs to frFR, and it takes the
    // place of the locale in the host name.
    ASSERT_TRUE(KRegCompatSaveString("Kettlemoor\\K2", "LastPortal-frFR", KREGCOMPAT_USER_ONLY, "eu", false));
    EXPECT_EQ(product->GetPatchServer(), std::string("http://eu") + Launcher::kPatchHostSuffix);
    LauncherEdition::Set(LauncherEdition::kPublicTest, "");
    EXPECT_EQ(product->GetPatchServer(), std::string("http://eu-test") + Launcher::kPatchHostSuffix);

    // Both keys are present, so the edition alone decides which address is used. It replaces the
    // whole built host name, and the path after the port is kept.
    WriteFile(Game("Support/realmlist.stf"), "SET patchlist \"127.0.0.1:8080/patch\"\nSET ptrpatchlist \"ptr:1/p\"\n");
    EXPECT_EQ(product->GetPatchServer(), "http://ptr:1/p");
    LauncherEdition::Set(LauncherEdition::kRetail, "");
    EXPECT_EQ(product->GetPatchServer(), "http://127.0.0.1:8080/patch");
}

TEST_F(ProductTest, ProductLocaleInUtf16WithItsMarkGivesTheSameCodeAsInUtf8) {
    for (const std::string& text : {std::string("deDE"), Utf16WithMark("deDE\r\n")}) {
        // A code kept from the round before would otherwise answer for this one. The old archive
        // goes too, so the code has to come from the text written next.
        Launcher::ResetProductLocaleCode();
        (void)std::remove(Game("Mods/Core.KM2Mod/Base.KM2Data").c_str());
        ASSERT_TRUE(MakeArchive(Game("Mods/Core.KM2Mod/Base.KM2Data"), {{"ProductLocale.txt", text}}));
        EXPECT_EQ(Launcher::GetProductLocaleCode(), "deDE");
    }
    Launcher::ResetProductLocaleCode();
    (void)std::remove(Game("Mods/Core.KM2Mod/Base.KM2Data").c_str());
    // The archive exists but has no locale member, which gives an empty code and not the deDE of
    // the last round.
    ASSERT_TRUE(MakeArchive(Game("Mods/Core.KM2Mod/Base.KM2Data"), {{"Other.txt", "x"}}));
    EXPECT_EQ(Launcher::GetProductLocaleCode(), "");
}

TEST_F(ProductTest, TheUsersVariablesNameTheLocaleBeforeTheProduct) {
    ASSERT_TRUE(MakeArchive(Game("Mods/Core.KM2Mod/Base.KM2Data"), {{"ProductLocale.txt", "frFR"}}));
    Launcher::Product* product = Launcher::GetProduct();
    // This first call settles the index from the product's archive, which the check after writing
    // the variables file relies on.
    EXPECT_EQ(product->GetLocaleIndex(), Launcher::LocaleCodeToIndex("frFR"));

    WCHAR documents[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents), S_OK);
    char folder[Launcher::kPathCapacity] = {};
    String::WideToUtf8Z(folder, sizeof(folder), documents);
    const std::string variables = Launcher::CombinePath(folder, "Kelmspire II/Variables.txt");
    WriteMachineFile(variables, "x=1\nLocaleIdData=zhTW\n");
    EXPECT_EQ(product->GetLocaleIndex(), Launcher::LocaleCodeToIndex("frFR")) << "the index is kept";
    // Drops the kept index, so the next call reads the sources again and now finds the user's
    // file.
    product->ResetLocaleIndex();
    // The index of zhTW. It differs from that of frFR, which the archive still names, so the
    // user's file has won.
    EXPECT_EQ(product->GetLocaleIndex(), 14);
    (void)File::Delete(variables.c_str());
}

TEST_F(ProductTest, TheDemoIsToldByItsInstallParametersAndKeepsItsOwnRegistryKey) {
    Launcher::KM2RegistrySettings settings;
    LauncherEdition::Reset();
    EXPECT_FALSE(LauncherEdition::IsDemo());
    EXPECT_EQ(settings.GetKeyName(), "Kelmspire II Retail");

    ASSERT_TRUE(MakeArchive(Game("Mods/Core.KM2Mod/Base.KM2Data"), {{"InstallParams.txt", "Trial2009"}}));
    // The edition was already settled as no demo above, before the archive existed. The reset
    // makes it be worked out again from the new install parameters.
    LauncherEdition::Reset();
    EXPECT_TRUE(LauncherEdition::IsDemo());
    // The settings object is the one made before the archive, so the key name follows the current
    // edition and is not fixed when the object is made.
    EXPECT_EQ(settings.GetKeyName(), "Kelmspire II Retail\\Trial2009");
    EXPECT_EQ(Launcher::GetProduct()->GetPatchNotesUrl(),
              GetLocalizedText("KM2PatchNoteURL") + "?product=K2&type=demo");

    ASSERT_TRUE(settings.WriteInstallPath("C:\\Games\\Demo\\", settings.GetFlags()));
    EXPECT_EQ(settings.ReadInstallPath(settings.GetFlags()), "C:\\Games\\Demo\\");
    EXPECT_EQ(settings.ReadInstallPath(KREGCOMPAT_USER_ONLY), "") << "the value lives on the machine";
}

TEST_F(ProductTest, PatchNotesAddressNamesTheProductAndTheEdition) {
    LoadLocalizedText();
    const std::string base = GetLocalizedText("KM2PatchNoteURL");
    // With an empty base the comparisons below would check the query part alone.
    ASSERT_FALSE(base.empty());
    Launcher::Product* product = Launcher::GetProduct();
    EXPECT_EQ(product->GetPatchNotesUrl(), base + "?product=K2");
    LauncherEdition::Set(LauncherEdition::kPublicTest, "");
    EXPECT_EQ(product->GetPatchNotesUrl(), base + "?product=K2&type=ptr");
}

TEST_F(ProductTest, PathsLieInTheGameDirectoryAndTheBinaryInTheNewestVersion) {
    Launcher::Product* product = Launcher::GetProduct();
    EXPECT_EQ(product->GetGameBinaryPath(), "");
    EXPECT_FALSE(product->IsGameInstalled());
    // Seven and twelve tell number order from text order: as text "Base7" sorts after "Base12",
    // yet 12 is the newer version.
    WriteFile(Game("Versions/Base7/KM2.exe"), "old");
    WriteFile(Game("Versions/Base12/KM2.exe"), "new");
    EXPECT_EQ(product->GetGameBinaryPath(), Launcher::CombinePath(m_game, "Versions/Base12/KM2.exe"));
    EXPECT_TRUE(product->IsGameInstalled());
    EXPECT_EQ(product->GetDownloaderPath(), Launcher::CombinePath(m_game, "Support/HalvorixDownloader.exe"));
    EXPECT_EQ(product->GetUpdaterRelativePath(), "Support/Halvorix Updater.exe");
    EXPECT_EQ(product->FormatUpdateUrl("cdn.example", "a.torrent"), "http://cdn.example/update/km2/a.torrent");
    EXPECT_EQ(product->GetPatchListName(), "patchlist");
    // The edition also picks the realm list key, so the public test looks for "ptrpatchlist" where
    // retail looks for "patchlist".
    LauncherEdition::Set(LauncherEdition::kPublicTest, "");
    EXPECT_EQ(product->GetPatchListName(), "ptrpatchlist");
    EXPECT_EQ(product->GetProductType(), 2);
}
