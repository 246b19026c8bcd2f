#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "Services/CommandLine.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/Patching/PatchedGame.h"
#include "Installer/Patching/PassRunner.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/FontBlanking.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchFileList.h"
#include "Patching/ProductLayout.h"
#include "Platform/Registry/Registry.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/ProductBlueprints.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/FileLayer.h"
#include "packages/tarnok/KFile.h"
#include "Support/TempFolder.h"

namespace {

using PatchFixtures::PatchedGame;

#define REQUIRE_BSDIFF()                                                    \
    do {                                                                    \
        if (!PatchFixtures::BsdiffReady()) {                                \
            if (VersionFixtures::UnderCI())                                 \
                FAIL() << "bsdiff is installed by scripts/install-deps.sh"; \
            GTEST_SKIP() << "bsdiff is missing";                            \
        }                                                                   \
    } while (false)

void ResetGeneratorState() {
    CommandLine::Clear();
    ::ConflictManager.Clear();
    ::InstallerState.Reset();
    ::InstallerState.runAgain = 0;
    GetPatchProcessValues() = PatchProcessValues();
    ResetPatchFileListState();
    ResetProductLayoutCaches();
    ::InstallerProductData.Clear();
    ::InstallerLocalization.Clear();
    ::InstallerProductDefs.Clear();
    ::Symbols.Clear();
    ::Conditions.Set("Win32", false);
    SetInstallerTempFolder(std::string());
    Platform::ClearRegistry();
    Version::ResetKM2InstallPathRecord();
    SetInstallFolder(std::string());
}

// A shell command's standard output, without its last line break.
std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
            out.append(buffer, n);
        (void)pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// xmllint takes the script; by XPath (xmlstarlet): every archive the script opens on the patch
// channel carries the signature check, no path steps up with "..", and every absolute path lies
// in the install folder.
void ExpectSoundScript(const std::string& script, const std::string& installFolder) {
    const bool tools = std::system("command -v xmllint >/dev/null && command -v xmlstarlet >/dev/null") == 0;
    if (!tools) {
        if (VersionFixtures::UnderCI())
            ADD_FAILURE() << "xmllint and xmlstarlet are installed by scripts/install-deps.sh";
        return;
    }
    EXPECT_EQ(std::system(("xmllint --noout '" + script + "'").c_str()), 0);
    const std::string paths = "(//@path | //@to | //@container | //@*[starts-with(name(), 'input')])";
    const struct {
        const char* what;
        std::string xpath;
    } rows[] = {
        {"archives", "count(//archive)"},
        {"patch archives without a signature", "count(//archive[@channel='1' and not(@signature)])"},
        {"paths with ..", "count(" + paths + "[contains(., '..')])"},
        {"absolute paths outside the install folder",
         "count(" + paths + "[contains(., ':') and not(starts-with(., '" + installFolder + "'))])"},
    };
    for (const auto& row : rows) {
        const std::string count = CommandOutput("xmlstarlet sel -t -v \"" + row.xpath + "\" '" + script + "'");
        if (std::string(row.what) == "archives")
            EXPECT_NE(count, "0") << row.what;
        else
            EXPECT_EQ(count, "0") << row.what;
    }
}

struct PatchFileList : testing::Test {
    TestSupport::TempFolder temp;
    PatchedGame game{temp.Path()};

    void SetUp() override {
        ResetGeneratorState();
        ::Conditions.Set("Win32", true);
        ::InstallerProductData.Define("AddRemoveProgramsKey", "Kelmspire II");
        ::InstallerLocalization.Define("NoPatch", "There is no patch to apply.");
    }
    void TearDown() override { ResetGeneratorState(); }

    void MakeGameAndPatch(const std::map<std::string, std::string>& replaced = {}) {
        ASSERT_TRUE(game.MakeInstall());
        ASSERT_TRUE(game.MakePatch(replaced));
        ASSERT_TRUE(game.UseInstallerFolder());
        ::Symbols.Define("InternalArchive", game.InstallFolder() + "Patch.TNK");
    }
};

// The first version's install, the patch made from the second, the generated script run by the
// engine: every patched file and archive member reads as the second version's, the loose file
// too, the removed file is gone, and the notes and the uninstall data are there.
TEST_F(PatchFileList, APatchTakesTheGameFromItsFirstVersionToItsSecond) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    ASSERT_NO_FATAL_FAILURE(MakeGameAndPatch());
    ASSERT_EQ(game.Contents(), game.Expected(false));

    const InstallerStatus generated = GeneratePatchFileList();
    ASSERT_EQ(generated.GetLevel(), InstallerStatus::SUCCESS) << generated.Text();
    EXPECT_EQ(GetInstallFolder(), game.InstallFolder());

    const PassRunner::Result run = PassRunner::RunScriptFile(game.Script());
    ASSERT_TRUE(run.committed) << run.failedPass << ": " << run.status.Text();
    EXPECT_EQ(game.Contents(), game.Expected(true));
    EXPECT_FALSE(VersionFixtures::ReadFile(game.Game() + "/Support/obsolete.txt").size());
    EXPECT_EQ(VersionFixtures::ReadFile(game.Game() + "/Patch.txt"), "The second version.\r\n");
    // The uninstall data keeps the first version's files and learns the patch's.
    const std::string uninstall = VersionFixtures::ReadFile(game.Game() + "/Uninstaller/Uninstall.xml");
    EXPECT_NE(uninstall.find("<uninstall product=\"Kelmspire II\">"), std::string::npos) << uninstall;
    for (const char* file : {"Kelmspire II.exe", "Patch.txt", "Versions\\Base16117\\patch.KM2Archive",
                             "Versions\\Base16117\\patch-enUS.KM2Archive"}) {
        EXPECT_NE(uninstall.find("path=\"" + game.InstallFolder() + file + "\""), std::string::npos) << file;
    }
    ExpectSoundScript(game.Script(), game.InstallFolder());
}

}  // namespace

// A patch that fails anywhere in the engine's run undoes everything: the game folder holds the
// first version byte for byte. Each row breaks the patch or the install after the script was
// generated from an intact pair.
TEST_F(PatchFileList, APatchThatFailsInTheRunLeavesTheFirstVersion) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    const std::string otherOld = "another first version\r\n";
    const struct {
        const char* what;
        std::map<std::string, std::string> replaced;  // members of the patch archive
        const char* removed;                          // an installed file gone before the run
    } rows[] = {
        {"a corrupt patch of an archive member", {{"data\\0.ptch", "corrupt"}}, nullptr},
        {"a corrupt patch of a loose file", {{"data\\4.ptch", "corrupt"}}, nullptr},
        {"a patch made from other bytes", {{"data\\3.ptch", "other"}}, nullptr},
        {"a missing source archive", {}, "Mods/Core.KM2Mod/Base.KM2Assets"},
        {"a missing backup of a loose file", {}, "Mods/Core.KM2Mod/Backup.TNK"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        TestSupport::TempFolder folder;
        PatchedGame broken(folder.Path());
        ASSERT_TRUE(broken.MakeInstall());
        std::map<std::string, std::string> replaced;
        for (const auto& [member, kind] : row.replaced) {
            std::string bytes;
            if (kind == "corrupt") {
                ASSERT_TRUE(broken.ReadPatchMember(member, bytes));
                bytes[bytes.size() / 2] ^= 0x5A;
                bytes[bytes.size() - 1] ^= 0x5A;
            } else {
                bytes = PatchFixtures::MakeToolPatch(otherOld, "a second version of other bytes\r\n", folder.Path());
            }
            replaced[member] = bytes;
        }
        ASSERT_TRUE(broken.MakePatch(replaced));
        ASSERT_TRUE(broken.UseInstallerFolder());
        ::Symbols.Define("InternalArchive", broken.InstallFolder() + "Patch.TNK");
        const InstallerStatus generated = GeneratePatchFileList();
        ASSERT_EQ(generated.GetLevel(), InstallerStatus::SUCCESS) << generated.Text();
        if (row.removed != nullptr)
            std::filesystem::remove(broken.Game() + "/" + row.removed);
        const auto before = broken.Snapshot();

        const PassRunner::Result run = PassRunner::RunScriptFile(broken.Script());
        EXPECT_FALSE(run.committed);
        EXPECT_TRUE(run.status.IsFailure()) << run.status.Text();
        EXPECT_EQ(broken.Snapshot(), before);
    }
}

// A full disk: from the n-th write of the run on, every write, copy and growth fails. For every n
// the run fails and the first version stays byte for byte, until n lies past the run's last write
// and the patch goes through.
struct FullDisk {
    bool armed = false;
    uint32_t writes = 0;
    uint32_t failFrom = 0;  // 0: count only
};
FullDisk g_disk;

bool FailWhenFull(File::Layer* layer, File::OpParams* p) {
    if (g_disk.armed && (p->op != File::kOpSetSize || p->value > 0)) {
        ++g_disk.writes;
        if (g_disk.failFrom != 0 && g_disk.writes >= g_disk.failFrom)
            return false;
    }
    return layer->below->ops[p->op](layer->below, p);
}

TEST_F(PatchFileList, AFullDiskAtAnyWriteOfTheRunLeavesTheFirstVersion) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpWrite, &FailWhenFull},
                                                            {File::kOpWriteToOffset, &FailWhenFull},
                                                            {File::kOpCopy, &FailWhenFull},
                                                            {File::kOpSetSize, &FailWhenFull}}),
                                true);
    (void)pushed;
    ASSERT_NO_FATAL_FAILURE(MakeGameAndPatch());
    ASSERT_EQ(GeneratePatchFileList().GetLevel(), InstallerStatus::SUCCESS);
    const std::string pristine = temp.Join("pristine");
    std::filesystem::copy(game.Game(), pristine, std::filesystem::copy_options::recursive);
    const auto before = game.Snapshot();
    const std::string installFolder = GetInstallFolder();
    const std::string uninstallFolder = ::InstallerState.uninstallFolder;
    const auto restore = [&] {
        std::filesystem::remove_all(game.Game());
        std::filesystem::copy(pristine, game.Game(), std::filesystem::copy_options::recursive);
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        SetInstallDestination(installFolder);
        ::InstallerState.uninstallFolder = uninstallFolder;
    };
    const auto run = [&](uint32_t failFrom) {
        g_disk = FullDisk{true, 0, failFrom};
        PassRunner::Result result = PassRunner::RunScriptFile(game.Script());
        g_disk.armed = false;
        return result;
    };
    ASSERT_TRUE(run(0).committed);
    const uint32_t writes = g_disk.writes;
    ASSERT_GT(writes, 0u);
    // Every write while there are few, else an even spread and the last ones.
    const uint32_t step = writes <= 200 ? 1 : writes / 150;
    for (uint32_t n = 1; n <= writes + 1; n += (n + 10 >= writes ? 1 : step)) {
        SCOPED_TRACE("the disk full from write " + std::to_string(n) + " of " + std::to_string(writes));
        restore();
        const PassRunner::Result result = run(n);
        if (n > writes) {
            EXPECT_TRUE(result.committed) << result.status.Text();
            EXPECT_EQ(game.Contents(), game.Expected(true));
            continue;
        }
        EXPECT_FALSE(result.committed);
        EXPECT_EQ(result.failedPass, "executing") << result.status.Text();
        ASSERT_EQ(game.Snapshot(), before);
    }
}

// What the flow makes of the patch archives it finds: each row's generation ends with the status
// named, and no row leaves the patch archive open.
TEST_F(PatchFileList, TheFlowRefusesWhatItCannotApplyAndClosesThePatchArchive) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    const std::string command =
        "PatchVersion 1.0.0.2\r\nTargetVersion 1.0.0.2\r\nSourceBaseBuildNumber 16117\r\nDestBaseBuildNumber 16117\r\n";
    const struct {
        const char* what;
        std::map<std::string, std::string> replaced;
        bool unsigned_;
        const char* archive;  // the "{InternalArchive}" name
        InstallerStatus::Level level;
        const char* said;
    } rows[] = {
        {"no patch archive there", {}, false, "Missing.TNK", InstallerStatus::ERROR, "Missing.TNK"},
        {"an archive without the publisher's signature",
         {},
         true,
         "Patch.TNK",
         InstallerStatus::ERROR,
         "does not carry the publisher's signature"},
        {"a bundle of which no component patch applies",
         {{"patch.cmd", command + "StandaloneBundle\r\nLanguage enUS\r\n"}},
         false,
         "Patch.TNK",
         InstallerStatus::ERROR,
         "There is no patch to apply."},
        {"a bundle for another language",
         {{"patch.cmd", command + "StandaloneBundle\r\nLanguage deDE\r\n"}},
         false,
         "Patch.TNK",
         InstallerStatus::ERROR,
         "Installed: English; patch: German."},
        {"a command file the reader refuses",
         {{"patch.cmd", command + "SetLauncher ..\\x.exe\r\n"}},
         false,
         "Patch.TNK",
         InstallerStatus::ERROR,
         "leaves the install folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        ::InstallerLocalization.Define("InstallationIsLocale%sButPatchIsForLocale%s", "Installed: %s; patch: %s.");
        ::InstallerLocalization.Define("Pretty_enUS", "English");
        ::InstallerLocalization.Define("Pretty_deDE", "German");
        TestSupport::TempFolder folder;
        PatchedGame refused(folder.Path());
        ASSERT_TRUE(refused.MakeInstall());
        ASSERT_TRUE(refused.MakePatch(row.replaced));
        if (row.unsigned_) {
            std::filesystem::remove(refused.PatchPath());
            ASSERT_TRUE(VersionFixtures::MakeArchive(refused.PatchPath(), {{"patch.cmd", command}}));
        }
        ASSERT_TRUE(refused.UseInstallerFolder());
        ::Symbols.Define("InternalArchive", refused.InstallFolder() + row.archive);
        const InstallerStatus generated = GeneratePatchFileList();
        EXPECT_EQ(generated.GetLevel(), row.level) << generated.Text();
        EXPECT_NE(generated.Text().find(row.said), std::string::npos) << generated.Text();
        EXPECT_EQ(KFileFindOpenArchive((refused.InstallFolder() + "Patch.TNK").c_str()), 0u);
    }
}

// With "patchLocale" defined, the archive's command file of that locale is read, and the root
// one when the archive has none for it.
TEST_F(PatchFileList, ALocalesOwnCommandFileIsReadWhenTheArchiveHasOne) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    const std::string command =
        "TargetVersion 1.0.0.2\r\nSourceBaseBuildNumber 16117\r\nDestBaseBuildNumber 16117\r\nPatchVersion ";
    for (const bool localized : {true, false}) {
        SCOPED_TRACE(localized ? "with enUS\\patch.cmd" : "without it");
        TearDown();
        SetUp();
        std::map<std::string, std::string> replaced = {{"patch.cmd", command + "root\r\n"}};
        if (localized)
            replaced["enUS\\patch.cmd"] = command + "English\r\n";
        TestSupport::TempFolder folder;
        PatchedGame localizedGame(folder.Path());
        ASSERT_TRUE(localizedGame.MakeInstall());
        ASSERT_TRUE(localizedGame.MakePatch(replaced));
        ASSERT_TRUE(localizedGame.UseInstallerFolder());
        ::Symbols.Define("InternalArchive", localizedGame.InstallFolder() + "Patch.TNK");
        ::InstallerProductDefs.Define("patchLocale", "enUS");
        const InstallerStatus generated = GeneratePatchFileList();
        ASSERT_FALSE(generated.IsFailure()) << generated.Text();
        const std::string script = VersionFixtures::ReadFile(localizedGame.Script());
        EXPECT_NE(script.find(localized ? "<log message=\"English\" />" : "<log message=\"root\" />"),
                  std::string::npos);
    }
}

// A "FixFonts" patch of a game whose core data archive holds the Chinese fonts: the generation
// leaves the installed archive alone; the run that commits leaves the fonts blank (zeros of their
// size, entries kept) and the patch applied; the run that fails leaves the fonts as they were.
TEST_F(PatchFileList, TheFontsAreBlankedInsideTheTransaction) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    const char* const fonts[] = {"Fonts\\FZBWJW.TTF", "Fonts\\FZJZJW.TTF", "Fonts\\FZLBJW.TTF", "Fonts\\FZXHJW.TTF",
                                 "Fonts\\FZXHLJW.ttf"};
    std::map<std::string, std::string> withFonts;
    for (const char* font : fonts)
        withFonts[font] = std::string("glyphs of ") + font + std::string(40000, 'g');
    const std::string command =
        "PatchVersion 1.0.0.2\r\nTargetVersion 1.0.0.2\r\nSourceBaseBuildNumber 16117\r\nDestBaseBuildNumber 16117\r\n"
        "FixFonts\r\n";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a run that fails" : "a run that commits");
        TearDown();
        SetUp();
        TestSupport::TempFolder folder;
        PatchedGame fonted(folder.Path());
        ASSERT_TRUE(fonted.MakeInstall({{"Mods/Core.KM2Mod/Base.KM2Data", withFonts}}));
        std::map<std::string, std::string> replaced = {{"patch.cmd", command}};
        if (fails)
            replaced["data\\0.ptch"] = "no patch";
        ASSERT_TRUE(fonted.MakePatch(replaced));
        ASSERT_TRUE(fonted.UseInstallerFolder());
        ::Symbols.Define("InternalArchive", fonted.InstallFolder() + "Patch.TNK");
        std::vector<ArchiveComponent> components = GetBuiltInComponents();
        for (ArchiveComponent& component : components)
            component.fontArchive = component.path == "Mods\\Core.KM2Mod\\Base.KM2Data";
        GetArchiveComponents(fonted.InstallFolder().c_str(), 16117, 0) = components;
        const auto before = fonted.Snapshot();

        const InstallerStatus generated = GeneratePatchFileList();
        ASSERT_FALSE(generated.IsFailure()) << generated.Text();
        EXPECT_EQ(fonted.Snapshot(), before) << "the generation wrote to the game";
        const PassRunner::Result run = PassRunner::RunScriptFile(fonted.Script());
        ASSERT_EQ(run.committed, !fails) << run.status.Text();
        if (fails) {
            EXPECT_EQ(fonted.Snapshot(), before);
            continue;
        }
        EXPECT_EQ(fonted.Contents(), fonted.Expected(true));
        for (const auto& [font, bytes] : withFonts) {
            std::string read;
            ASSERT_TRUE(fonted.ReadInstalledMember("Mods/Core.KM2Mod/Base.KM2Data", font, read)) << font;
            EXPECT_EQ(read, std::string(bytes.size(), '\0')) << font;
        }
    }
}

// Blanking one member: zeros over its stored bytes and nothing else; a member that is not there
// or stores nothing is refused and the archive left as it is.
TEST(FontBlanking, OnlyAStoredMemberIsBlankedAndNothingAroundIt) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("fonts.tnk");
    ASSERT_TRUE(VersionFixtures::MakeArchive(
        path, {{"Fonts\\A.TTF", std::string(70000, 'a')}, {"Fonts\\B.TTF", "bbbb"}, {"Fonts\\Empty.TTF", ""}}));
    const std::string windows = "Z:" + ToBackslashes(path);
    const struct {
        const char* member;
        bool blanked;
    } rows[] = {{"Fonts\\Missing.TTF", false}, {"Fonts\\Empty.TTF", false}, {"Fonts\\A.TTF", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.member);
        const std::string before = VersionFixtures::ReadFile(path);
        EXPECT_EQ(BlankArchiveFileData(windows, row.member), row.blanked);
        if (!row.blanked) {
            EXPECT_EQ(VersionFixtures::ReadFile(path), before);
        }
    }
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(windows.c_str(), 0, 0, &archive));
    for (const auto& [member, expected] :
         std::map<std::string, std::string>{{"Fonts\\A.TTF", std::string(70000, '\0')}, {"Fonts\\B.TTF", "bbbb"}}) {
        void* data = nullptr;
        uint64_t size = 0;
        ASSERT_TRUE(KFileLoadFileData(archive, member.c_str(), &data, &size, 0, 0)) << member;
        EXPECT_EQ(std::string(static_cast<const char*>(data), size_t(size)), expected) << member;
        KFileFreeFileData(data);
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_FALSE(BlankChineseFontFiles(windows)) << "the archive holds none of the five";
}

// The first cycle of a bundle that has a tool patch and a patch of the game's English data
// applies the tool patch alone, from its folder's view, and asks for another cycle; the display
// version is the tool's.
TEST_F(PatchFileList, ABundlesFirstCycleAppliesItsToolPatchAlone) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    const std::map<std::string, std::map<std::string, std::string>> components = {
        {"Mods/Core.KM2Mod/enUS.KM2Data",
         {{"HalvorixComponent.xml", VersionFixtures::ComponentXml("K2", "enUS", "1.0.0.7")}}},
        {"Support/tools.TNK", {{"HalvorixComponent.xml", VersionFixtures::ComponentXml("Tool", "Win", "1.0.0.5")}}}};
    ASSERT_TRUE(game.MakeInstall(components));
    std::map<std::string, std::string> bundle = {
        {"patch.cmd", "StandaloneBundle\r\nLanguage enUS\r\nTargetVersion 1.0.0.2\r\n"}};
    for (const auto& [folder, target] :
         std::map<std::string, std::string>{{"Tool.Win.1.0.0.5", "1.0.0.9"}, {"K2.enUS.1.0.0.7", "1.0.0.8"}}) {
        bundle[folder + "\\patch.cmd"] = "PatchVersion " + target + "\r\nTargetVersion " + target +
                                         "\r\nSourceBaseBuildNumber 16117\r\nDestBaseBuildNumber 16117\r\n";
        bundle[folder + "\\patch.lst"] = "Data\\" + folder + ".txt;data\\" + folder + ".ptch;base\r\n";
        bundle[folder + "\\data\\" + folder + ".ptch"] =
            PatchFixtures::MakeToolPatch("", "new in " + folder, temp.Path());
        bundle[folder + "\\revert.lst"] = "\r\n";
        bundle[folder + "\\hdfiles.lst"] = "\r\n";
        bundle[folder + "\\delete.lst"] = "\r\n";
    }
    ASSERT_TRUE(game.MakePatch(bundle));
    ASSERT_TRUE(game.UseInstallerFolder());
    ::Symbols.Define("InternalArchive", game.InstallFolder() + "Patch.TNK");

    const InstallerStatus generated = GeneratePatchFileList();
    ASSERT_FALSE(generated.IsFailure()) << generated.Text();
    EXPECT_EQ(::InstallerState.runAgain, 2u);
    EXPECT_EQ(GetAppliedComponentFolder(), "Tool.Win.1.0.0.5");
    EXPECT_EQ(GetPatchDisplayVersion(), "1.0.0.9");
    const std::string script = VersionFixtures::ReadFile(game.Script());
    EXPECT_NE(script.find("Tool.Win.1.0.0.5.txt"), std::string::npos);
    EXPECT_EQ(script.find("K2.enUS.1.0.0.7.txt"), std::string::npos) << "one tool patch a cycle, and nothing else";
    // The script reads the patch through the bundle, under the component's folder.
    const PassRunner::Result run = PassRunner::RunScriptFile(game.Script());
    ASSERT_TRUE(run.committed) << run.failedPass << ": " << run.status.Text();
    std::string added;
    ASSERT_TRUE(game.ReadInstalledMember("Versions/Base16117/patch.KM2Archive", "Data\\Tool.Win.1.0.0.5.txt", added));
    EXPECT_EQ(added, "new in Tool.Win.1.0.0.5");
    EXPECT_EQ(KFileFindOpenArchive((game.InstallFolder() + "Patch.TNK").c_str()), 0u);
}

namespace {

// A bundle's cycles as start-up runs them, one after the other in one process: what the engine
// keeps between installs is cleared, what the patch reader and the generator keep is not.
struct PatchBundle : PatchFileList {
    void MakeGameAndBundle(const std::map<std::string, std::string>& replaced = {}) {
        ASSERT_TRUE(game.MakeBundleInstall());
        ASSERT_TRUE(game.MakeBundle(replaced));
        ASSERT_TRUE(game.UseInstallerFolder());
        ::Symbols.Define("InternalArchive", game.InstallFolder() + "Patch.TNK");
    }
    InstallerStatus NextCycle() {
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        return GeneratePatchFileList();
    }
    std::string Installed(const std::string& archive, const std::string& member) {
        std::string bytes;
        return game.ReadInstalledMember(archive, member, bytes) ? bytes : "<none>";
    }
};

const char kToolsArchive[] = "Support/tools.TNK";
const char kEnglishPatch[] = "Versions/Base16117/patch-enUS.KM2Archive";
const char kEnglishComponent[] = "Mods\\Core.KM2Mod\\enUS.KM2Data\\HalvorixComponent.xml";

}  // namespace

// A bundle of a tool patch, the game's patch for all its versions (".All") and the English
// data's patch. The first cycle replaces the tools alone; the second finds the tool at its new
// version and applies the game's ".All" patch together with the English one, the script
// carrying the game's versions; the game then reads as its second version throughout. The third
// finds nothing left and ends quietly.
TEST_F(PatchBundle, ItsLaterCyclesTakeTheGameToItsSecondVersion) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    REQUIRE_WINDOWS_FIXTURES();
    ASSERT_NO_FATAL_FAILURE(MakeGameAndBundle());

    InstallerStatus generated = NextCycle();
    ASSERT_FALSE(generated.IsFailure()) << generated.Text();
    EXPECT_EQ(::InstallerState.runAgain, 2u);
    EXPECT_EQ(GetAppliedComponentFolder(), "Tool.Win.1.0.0.5");
    ExpectSoundScript(game.Script(), game.InstallFolder());
    PassRunner::Result run = PassRunner::RunScriptFile(game.Script());
    ASSERT_TRUE(run.committed) << run.failedPass << ": " << run.status.Text();
    EXPECT_EQ(Installed(kToolsArchive, "HalvorixComponent.xml"),
              VersionFixtures::ComponentXml("Tool", "Win", "1.0.0.9"));
    EXPECT_EQ(game.Contents(), game.Expected(false)) << "the tool's cycle touched the game";

    generated = NextCycle();
    ASSERT_FALSE(generated.IsFailure()) << generated.Text();
    EXPECT_EQ(::InstallerState.runAgain, 2u);
    EXPECT_EQ(GetAppliedComponentFolder(), "K2.enUS.1.0.0.7");
    EXPECT_EQ(GetPatchDisplayVersion(), "1.0.0.2");
    const std::string script = VersionFixtures::ReadFile(game.Script());
    EXPECT_NE(script.find("version=\"1.0.0.2\""), std::string::npos) << "the game's versions";
    EXPECT_EQ(script.find("1.0.0.8"), std::string::npos) << "the English patch's versions";
    EXPECT_EQ(script.find("Tool.Win"), std::string::npos) << "the tool patch again";
    ExpectSoundScript(game.Script(), game.InstallFolder());
    run = PassRunner::RunScriptFile(game.Script());
    ASSERT_TRUE(run.committed) << run.failedPass << ": " << run.status.Text();
    EXPECT_EQ(game.Contents(), game.Expected(true));
    EXPECT_EQ(Installed(kEnglishPatch, kEnglishComponent), VersionFixtures::ComponentXml("K2", "enUS", "1.0.0.8"));
    EXPECT_EQ(Installed(kToolsArchive, "HalvorixComponent.xml"),
              VersionFixtures::ComponentXml("Tool", "Win", "1.0.0.9"));
    EXPECT_EQ(VersionFixtures::ReadFile(game.Game() + "/Versions/Base16117/KM2.exe"), game.GameProgram(true));
    EXPECT_FALSE(std::filesystem::exists(game.Game() + "/Support/obsolete.txt"));
    const std::string uninstall = VersionFixtures::ReadFile(game.Game() + "/Uninstaller/Uninstall.xml");
    EXPECT_NE(uninstall.find("<uninstall product=\"Kelmspire II\">"), std::string::npos) << uninstall;
    for (const char* file : {"Kelmspire II.exe", "Patch.txt", "Versions\\Base16117\\patch.KM2Archive",
                             "Versions\\Base16117\\patch-enUS.KM2Archive"}) {
        EXPECT_NE(uninstall.find("path=\"" + game.InstallFolder() + file + "\""), std::string::npos) << file;
    }

    const auto done = game.Snapshot();
    generated = NextCycle();
    EXPECT_EQ(generated.GetLevel(), InstallerStatus::CANCEL) << generated.Text();
    EXPECT_EQ(generated.Text(), "There is no patch to apply.");
    EXPECT_EQ(::InstallerState.runAgain, 1u);
    EXPECT_EQ(game.Snapshot(), done);
    EXPECT_EQ(KFileFindOpenArchive((game.InstallFolder() + "Patch.TNK").c_str()), 0u);
}

// A later cycle whose run fails leaves the game as the cycle before it left it, byte for byte:
// the tools replaced, the game and its English data in their first version.
TEST_F(PatchBundle, ALaterCycleThatFailsLeavesWhatTheEarlierCycleMade) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    REQUIRE_WINDOWS_FIXTURES();
    for (const char* member : {"K2.enUS.1.0.0.7\\data\\0.ptch", "K2.Win.All\\data\\0.ptch"}) {
        SCOPED_TRACE(std::string("a patch made from other bytes: ") + member);
        TearDown();
        SetUp();
        TestSupport::TempFolder folder;
        game = PatchedGame(folder.Path());
        const std::string other =
            PatchFixtures::MakeToolPatch("other bytes\r\n", "other bytes, changed\r\n", folder.Path());
        ASSERT_NO_FATAL_FAILURE(MakeGameAndBundle({{member, other}}));
        ASSERT_FALSE(NextCycle().IsFailure());
        ASSERT_TRUE(PassRunner::RunScriptFile(game.Script()).committed);
        const auto afterTools = game.Snapshot();

        const InstallerStatus generated = NextCycle();
        ASSERT_FALSE(generated.IsFailure()) << generated.Text();
        EXPECT_EQ(GetAppliedComponentFolder(), "K2.enUS.1.0.0.7");
        const PassRunner::Result run = PassRunner::RunScriptFile(game.Script());
        EXPECT_FALSE(run.committed);
        EXPECT_TRUE(run.status.IsFailure()) << run.status.Text();
        EXPECT_EQ(game.Snapshot(), afterTools);
        EXPECT_EQ(Installed(kToolsArchive, "HalvorixComponent.xml"),
                  VersionFixtures::ComponentXml("Tool", "Win", "1.0.0.9"));
    }
}

// A plain patch named before the bundle: the bundle empties what is to be written, so the
// script opens and applies only the chosen component's folder, and both archives are closed.
TEST_F(PatchBundle, APatchNamedBeforeTheBundleIsNotWritten) {
    REQUIRE_SIGNER();
    REQUIRE_BSDIFF();
    REQUIRE_WINDOWS_FIXTURES();
    ASSERT_TRUE(game.MakeBundleInstall());
    ASSERT_TRUE(game.MakePatch());
    std::filesystem::rename(game.PatchPath(), game.Game() + "/First.TNK");
    ASSERT_TRUE(game.MakeBundle());
    ASSERT_TRUE(game.UseInstallerFolder());
    const char* const arguments[] = {"--patchlist=First.TNK", "--patchlist=Patch.TNK"};
    std::string error;
    ASSERT_TRUE(CommandLine::Parse(2, arguments, error)) << error;

    const InstallerStatus generated = NextCycle();
    ASSERT_FALSE(generated.IsFailure()) << generated.Text();
    EXPECT_EQ(GetAppliedComponentFolder(), "Tool.Win.1.0.0.5");
    const std::string script = VersionFixtures::ReadFile(game.Script());
    EXPECT_EQ(script.find("First.TNK"), std::string::npos) << "the plain patch is not opened";
    ExpectSoundScript(game.Script(), game.InstallFolder());
    for (const char* archive : {"First.TNK", "Patch.TNK"})
        EXPECT_EQ(KFileFindOpenArchive((game.InstallFolder() + archive).c_str()), 0u) << archive;
    const PassRunner::Result run = PassRunner::RunScriptFile(game.Script());
    ASSERT_TRUE(run.committed) << run.failedPass << ": " << run.status.Text();
    EXPECT_EQ(Installed(kToolsArchive, "HalvorixComponent.xml"),
              VersionFixtures::ComponentXml("Tool", "Win", "1.0.0.9"));
    EXPECT_EQ(game.Contents(), game.Expected(false));
}
