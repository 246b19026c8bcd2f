#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Application/InstallLocation.h"
#include "Application/InstallerState.h"
#include "Application/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/Patching/PatchedGame.h"
#include "Installer/ScriptEngine/PassRunner.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchFileList.h"
#include "Patching/ProductLayout.h"
#include "Platform/Registry.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/SymbolTable.h"
#include "Shared/Version/ProductBlueprints.h"
#include "Shared/Version/VersionFixtures.h"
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
    SetInstallDestination("");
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
    EXPECT_EQ(::InstallerState.installFolder, game.InstallFolder());

    const PassRunner::Result run = PassRunner::RunScriptFile(game.Script());
    ASSERT_TRUE(run.committed) << run.failedPass << ": " << run.status.Text();
    EXPECT_EQ(game.Contents(), game.Expected(true));
    EXPECT_FALSE(VersionFixtures::ReadFile(game.Game() + "/Support/obsolete.txt").size());
    EXPECT_EQ(VersionFixtures::ReadFile(game.Game() + "/Patch.txt"), "The second version.\r\n");
    // The uninstall data keeps the first version's files and learns the patch's.
    const std::string uninstall = VersionFixtures::ReadFile(game.Game() + "/Uninstaller/Uninstall.xml");
    for (const char* file : {"Kelmspire II.exe", "Patch.txt", "Versions\\Base16117\\patch.KM2Archive",
                             "Versions\\Base16117\\patch-enUS.KM2Archive"}) {
        EXPECT_NE(uninstall.find("path=\"" + game.InstallFolder() + file + "\""), std::string::npos) << file;
    }
    ExpectSoundScript(game.Script(), game.InstallFolder());
}

}  // namespace
