// The Windows registrations of an install, run through the passes against the stand-in's
// registry, folders and system models.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Application/DirectXPrompt.h"
#include "Patching/ScriptOperations.h"
#include "Application/MediaPrompt.h"
#include "Services/InstallLocation.h"
#include "Services/InstallServices.h"
#include "Services/InstallerState.h"
#include "Services/Localization.h"
#include "Services/ShellFolders.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Installer/Patching/PassRunner.h"
#include "Platform/Display/DirectXSetup.h"
#include "Platform/File/Drives.h"
#include "Platform/Net/Firewall.h"
#include "Platform/Shell/GameExplorer.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Core/Root.h"
#include "Platform/Shell/ShellObjects.h"
#include "Platform/System/Version.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/FileListParser.h"
#include "Services/SymbolTable.h"
#include "Shared/Oracle.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "packages/streaming/StreamingLayer.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace {

namespace fs = std::filesystem;

// Writes small install scripts into a temporary folder, runs them through PassRunner and checks
// what each run left behind: the exported registry, files on the host's disk, the system call log,
// the firewall's list and Uninstall.xml. The fixture holds the folders and sets up installer state
// that is shared by the whole process, so a test that needs a fresh machine halfway calls TearDown
// and then SetUp itself. Run resets the installer's state but leaves the machine alone, which lets
// one test install twice in a row.
const std::string kGuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// A file that cannot be opened gives an empty string, not an error, so a check for text that must
// be present fails by itself when the file is absent.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The host path of a Windows path of the stand-in (drive C: or Z:).
std::string HostPath(const std::string& windows) {
    // Both kinds of slash are brought to one form first and then turned into the host's, so a
    // mixed path works too.
    std::string path = ToBackslashes(windows);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Drive Z: is the host's root, so "Z:\tmp\game" becomes "/tmp/game". Everything else is taken
    // as drive C: without a look at its letter: "C:\Saves" becomes "drives/c/Saves" below the root
    // folder. The path must have its two drive characters, since substr(2) throws on a shorter
    // string.
    if (path.rfind("Z:", 0) == 0)
        return path.substr(2);
    return std::string(Platform::GetRootFolder()) + "/drives/c" + path.substr(2);
}

// Every registry change fails while this lives: the registry's new file cannot be made.
struct RegistryWritesFail {
    // A directory takes the name, so opening it as a file for writing fails. The member is
    // initialised before the constructor's body uses it, and rmdir removes the directory only
    // while it is empty.
    std::string blocker = std::string(Platform::GetRootFolder()) + "/registry.reg.new";
    RegistryWritesFail() { mkdir(blocker.c_str(), 0700); }
    ~RegistryWritesFail() { rmdir(blocker.c_str()); }
};

// The button AnswerDialog reports for each question, whatever its text. SetUp does not reset it,
// so a value stays until a test sets another.
int g_dialogAnswer = 0;
int AnswerDialog(const InstallerStatus&, const std::string&, const std::string&, const std::string&) {
    return g_dialogAnswer;
}

// Member order matters: temp must be made before the paths built from it, and game before
// gameName. The latter is the same folder as the installer sees it, with drive Z:, backslashes and
// a closing backslash, so a file name can be appended directly.
struct WindowsIntegration : testing::Test {
    TestSupport::TempFolder temp;
    std::string game = temp.Join("game");
    std::string installer = temp.Join("installer");
    std::string gameName = "Z:" + ToBackslashes(game) + "\\";

    // Also called by tests between their cases, after TearDown. It renews the registry, the system
    // models and the installer's state, but not the temporary folder: files an earlier case wrote
    // or deleted there stay that way unless the test puts them right.
    void SetUp() override {
        fs::create_directories(game + "/Data");
        fs::create_directories(installer);
        std::ofstream(game + "/Kelmspire II.exe") << "MZ game";
        Platform::ClearRegistry();
        Platform::SetRegistryMachineWritable(true);
        Platform::ResetSystemModels();
        ResetState();
        // Discs, archives and the DirectX folder are looked for from this path, so tests put such
        // files into the installer folder.
        SetBootstrapPath("Z:" + ToBackslashes(installer) + "\\");
        ::InstallerProductData.Define("AddRemoveProgramsKey", "Kelmspire II & Co");
        ::InstallerProductData.Define("ProductName", "Kelmspire II");
        ::InstallerProductData.Define("DisplayProductName", "Kelmspire II");
        ::PageLocalization.Define("DisplayedInstallerVersion", "1.0.3");
        SetStatusMessageDialog(&AnswerDialog);
        SetDirectXSetup(RunDirectXSetupOnUIThread);
        ::Conditions.Set("Win32", true);
        // The machine's Start Menu group as a fresh machine has it, as its registry is: the
        // program's tests share one machine root.
        const std::string group = GetCommonStartMenuGroupFolder();
        // Guards the next statement: HostPath cannot convert an empty path, and the result goes to
        // remove_all, which must hit the menu group and nothing above it.
        ASSERT_FALSE(group.empty());
        fs::remove_all(HostPath(group));
    }
    // Undoes settings that belong to the process and not to the fixture object, because the next
    // test runs in the same process. Handlers, conditions and product data would otherwise leak
    // into it.
    void TearDown() override {
        SetStatusMessageDialog(nullptr);
        SetDirectXSetup(nullptr);
        Platform::SetRegistryMachineWritable(true);
        Platform::ResetSystemModels();
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        ::InstallerProductData.Clear();
        ::PageLocalization.Clear();
        ::Conditions.Set("PromptForRestart", false);
        ::Conditions.Set("RestartRequired", false);
        ::Conditions.Set("Win32", false);
    }
    // Between runs: a clean transaction and state; the machine stays as it is.
    void ResetState() {
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        // Follows the Reset above, so that the folders belong to the coming run and are not wiped
        // by it.
        SetInstallFolder(gameName);
        ::InstallerState.uninstallFolder = gameName;
        ::InstallerState.gamesExplorerGuid.clear();
        ::InstallerState.desktopShortcuts = desktopShortcuts;
    }
    // Tests change this field and not the one in InstallerState, because Run calls ResetState,
    // which copies this value over the other.
    bool desktopShortcuts = true;
    // Wraps the body in the root element, writes it over the previous script and runs it. The
    // output stream is a temporary, so the file is flushed and closed at the end of its statement,
    // before RunScriptFile opens it.
    PassRunner::Result Run(const std::string& body) {
        ResetState();
        const std::string script = temp.Join("InstallerFileList.xml");
        std::ofstream(script) << "<install>" << body << "</install>";
        return PassRunner::RunScriptFile(script);
    }
    // Relative paths in the body then belong to the game folder, since the 'user' location is the
    // install folder.
    PassRunner::Result RunInGame(const std::string& body) {
        return Run("<target location='user'>" + body + "</target>");
    }
    // The whole registry as .reg text. Backslashes and quotes inside values are escaped there, so
    // what is searched for must have its backslashes doubled.
    std::string Registry() {
        std::string text;
        EXPECT_TRUE(Platform::ExportRegistry(text));
        return text;
    }
    // Compares whole lines, so the caller must give the call with all its arguments exactly as
    // logged.
    bool Logged(const std::string& line) {
        const auto log = Platform::GetSystemCallLog();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // Each label's value as lnkinfo reads the link.
    void ExpectLink(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
        // The quotes in the command keep a path with blanks, such as one ending in "Kelmspire
        // II.lnk", together as one argument. When the command fails, a second one finds out
        // whether lnkinfo exists at all: only if it is absent, and not under CI, is the check
        // dropped. A reader that exists but rejects the link is still a failure.
        int status = 0;
        const std::string report = Oracle::RunCommand("lnkinfo '" + path + "' 2>&1", &status);
        if (status != 0 && !Oracle::UnderCI() && Oracle::RunCommand("command -v lnkinfo").empty())
            return;  // without the reader only the local checks run
        ASSERT_EQ(status, 0) << report;
        for (const auto& field : fields) {
            // The tab before the label ties the match to the start of a field. The value runs from
            // behind the first ": " to the end of the line, so the colon in "Z:\" does not cut a
            // path: no blank follows it.
            const size_t at = report.find("\t" + field.first);
            ASSERT_NE(at, std::string::npos) << field.first << "\n" << report;
            const size_t colon = report.find(": ", at);
            EXPECT_EQ(report.substr(colon + 2, report.find('\n', colon) - colon - 2), field.second) << report;
        }
    }
    // True gives the folder shared by all users, false the current user's own. A task goes to the
    // shared one unless its script says all_users='0'.
    static std::string TaskFolder(bool allUsers) {
        std::string folder;
        EXPECT_TRUE(GetKnownFolderPath(folder, allUsers));
        return folder;
    }
};

// Order counts here: the play and support tasks are filed under the GUID that
// register_games_explorer names, so that element must come before them. Likewise
// add_remove_programs makes the entry whose version the next element updates; its key is given
// through a product variable once and spelled out the second time, and both must come to the same
// text.
const char kIntegrationScript[] =
    "<target location='user'>"
    "<registry_key key_name='Kelmspire II' value_name='InstallPath' where='user' target_path='Kelmspire II.exe'/>"
    "<registry_key key_name='Kelmspire II' value_name='Data' where='kettlemoor' target_alias='Data/Maps'/>"
    "<registry_key key_name='Kelmspire II' value_name='Build' where='machine' dword='42'/>"
    "<registry_key key_name='Kelmspire II' value_name='Edition' where='user' string='Gold &amp; more'/>"
    "<remove_registry_key key='Kelmspire II' value='Stale' flags='1'/>"
    "<add_remove_programs product='{AddRemoveProgramsKey}' icon_path='Kelmspire II.exe' "
    "uninstaller_path='Uninstall.exe'/>"
    "<update_add_remove_programs_version product='Kelmspire II &amp; Co' version='1.0.4'/>"
    "<register_games_explorer guid='0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0' executable='Kelmspire II.exe'/>"
    "<play_task name='Play' file='Kelmspire II.exe' args='-windowed'/>"
    "<play_task name='Play safely' file='Kelmspire II.exe' args='-safe' working_dir='C:\\Saves' all_users='0'/>"
    "<support_task name='Support' file='http://support.example/kelmspire'/>"
    "<windows_firewall_add_app display_name='Kelmspire II' executable='Kelmspire II.exe'/>"
    "<register_file_association extension='.km2save' file_type='Kelmspire.Save' executable='Kelmspire II.exe' "
    "icon_index=''/>"
    "</target>"
    "<target location='start_menu'>"
    "<create_shortcut origin='user' path='Kelmspire II.exe' shortcut_name='Kelmspire II' tooltip='Play it' "
    "conflict='replace'/>"
    "</target>";

}  // namespace

// Installs twice on the same machine: the first run must create each registration and its
// uninstall line, the second must update the game and replace its tasks without piling up copies.
TEST_F(WindowsIntegration, AnInstallRegistersTheGameWithWindows) {
    // What an earlier install left: its tasks go, another game's stay.
    const std::string oldTask = HostPath(TaskFolder(true)) + "/{" + kGuid + "}/PlayTasks/0/Old.lnk";
    const std::string otherGame = HostPath(TaskFolder(true)) + "/{11111111-2222-3333-4444-555555555555}/PlayTasks/0";
    fs::create_directories(fs::path(oldTask).parent_path());
    std::ofstream(oldTask) << "old";
    fs::create_directories(otherGame);
    // Gives remove_registry_key something to remove. Removing a value that does not exist is a
    // warning, which the level check after the run would reject.
    ASSERT_TRUE(KRegCompatSaveString("Kelmspire II", "Stale", 1, "x", false));

    const auto result = Run(kIntegrationScript);
    ASSERT_TRUE(result.committed) << result.failedPass << ": " << result.status.Text();
    // A commit alone does not prove success, since a refused firewall entry or task is only a
    // warning and the run still commits. The level shows that none of them failed.
    EXPECT_LE(result.status.GetLevel(), InstallerStatus::MESSAGE) << result.status.Text();

    // Makes the expected text independent of the temporary folder. The export doubles each
    // backslash, so the folder's name has to be doubled as well before it can be found and
    // replaced.
    const std::string registry = ReplaceAll(Registry(), ReplaceAll(gameName, "\\", "\\\\"), "GAME\\\\");
    // The 'where' attribute picks the root and the vendor's key: 'user' and 'kettlemoor' give two
    // different keys under HKEY_CURRENT_USER, 'machine' one under HKEY_LOCAL_MACHINE. The decimal
    // 42 of the script is exported in hexadecimal, as 0000002a. A key and its default value are
    // matched as one string where the value alone would not show its place.
    const char* expected[] = {
        "[HKEY_CURRENT_USER\\Software\\Halvorix Entertainment\\Kelmspire II]",
        "\"InstallPath\"=\"GAME\\\\Kelmspire II.exe\"",
        "\"Edition\"=\"Gold & more\"",
        "[HKEY_CURRENT_USER\\Software\\Kettlemoor\\Kelmspire II]",
        "\"Data\"=\"GAME\\\\Data\\\\Maps\"",
        "[HKEY_LOCAL_MACHINE\\Software\\Halvorix Entertainment\\Kelmspire II]",
        "\"Build\"=dword:0000002a",
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelmspire II & Co]",
        "\"DisplayIcon\"=\"GAME\\\\Kelmspire II.exe\"",
        "\"UninstallString\"=\"\\\"GAME\\\\Uninstall.exe\\\"\"",
        "\"InstallLocation\"=\"GAME\\\\\"",
        "\"DisplayVersion\"=\"1.0.4\"",
        "[HKEY_CLASSES_ROOT\\.km2save]\n@=\"Kelmspire.Save\"",
        "[HKEY_CLASSES_ROOT\\Kelmspire.Save\\DefaultIcon]\n@=\"\\\"GAME\\\\Kelmspire II.exe\\\",\"",
        "[HKEY_CLASSES_ROOT\\Kelmspire.Save\\shell\\open\\command]\n@=\"\\\"GAME\\\\Kelmspire II.exe\\\" \\\"%1\\\"\"",
        "[HKEY_CLASSES_ROOT\\Applications\\Kelmspire II.exe\\shell\\open\\command]",
    };
    for (const char* line : expected)
        EXPECT_NE(registry.find(line), std::string::npos) << line << "\n" << registry;
    EXPECT_EQ(registry.find("Stale"), std::string::npos) << registry;

    // The links, the tasks anew from index 0 and the calls.
    const std::string link = GetCommonStartMenuGroupFolder() + "Kelmspire II.lnk";
    EXPECT_TRUE(fs::exists(HostPath(link))) << link;
    const std::string tasks = HostPath(TaskFolder(true)) + "/{" + kGuid + "}/";
    EXPECT_FALSE(fs::exists(oldTask));
    EXPECT_TRUE(fs::exists(otherGame));
    EXPECT_TRUE(fs::exists(tasks + "PlayTasks/0/Play.lnk"));
    // Play tasks are numbered through both folders: "Play" took 0 in the shared folder, so "Play
    // safely" is 1 although it is the first in the user's own. Support tasks count from 0 again.
    EXPECT_TRUE(fs::exists(HostPath(TaskFolder(false)) + "/{" + kGuid + "}/PlayTasks/1/Play safely.lnk"));
    EXPECT_TRUE(fs::exists(tasks + "SupportTasks/0/Support.lnk"));
    EXPECT_TRUE(
        Logged("IGameExplorer::AddGame " + gameName + "Kelmspire II.exe | " + gameName + " | 3 | {" + kGuid + "}"));
    EXPECT_TRUE(Logged("INetFwAuthorizedApplications::Add " + gameName + "Kelmspire II.exe | Kelmspire II"));
    EXPECT_TRUE(Logged("SHChangeNotify 0x08000000 0x0"));
    // The link's bytes went into its staged file, which the commit placed.
    const auto log = Platform::GetSystemCallLog();
    // Exactly one save of this link, and to a staging name. A link written straight to its final
    // place would give 0, and one written twice would give 2. The name is tested behind the
    // "IPersistFile::Save " prefix, and the file name in the condition keeps the task links out of
    // the count.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& line) {
                                const std::string save = "IPersistFile::Save ";
                                return line.rfind(save, 0) == 0 && IsUnderStagingName(line.c_str() + save.size()) &&
                                       line.find("\\Kelmspire II.lnk") != std::string::npos;
                            }),
              1);
    ExpectLink(tasks + "PlayTasks/0/Play.lnk", {{"Local path", gameName + "Kelmspire II.exe"},
                                                {"Command line arguments", "-windowed"},
                                                {"Working directory", gameName}});
    // The address of a support task is not a local file, so the link carries it as its relative
    // path and has no local path to compare.
    ExpectLink(tasks + "SupportTasks/0/Support.lnk", {{"Relative path", "http://support.example/kelmspire"}});
    ExpectLink(
        HostPath(link),
        {{"Local path", gameName + "Kelmspire II.exe"}, {"Working directory", gameName}, {"Description", "Play it"}});
    // Fatal when the count differs, because the next line indexes the first entry.
    ASSERT_EQ(Platform::GetFirewallApplications().size(), 1u);
    EXPECT_TRUE(Platform::GetFirewallApplications()[0].enabled);

    // The five kinds of uninstall line, escaped.
    const std::string uninstall = ReplaceAll(ReadFile(game + "/Uninstall.xml"), gameName, "GAME\\");
    // The flags repeat where the value was written: 1 for 'user', 2 for 'kettlemoor' and 4 for
    // 'machine', so the uninstaller looks under the same key. The firewall line holds the
    // program's full path, while the file association keeps the name as the script gave it. The
    // ampersand must be escaped again for the file to be readable as XML.
    const char* lines[] = {
        "<remove_registry_key key=\"Kelmspire II\" value=\"InstallPath\" flags=\"1\" />",
        "<remove_registry_key key=\"Kelmspire II\" value=\"Data\" flags=\"2\" />",
        "<remove_registry_key key=\"Kelmspire II\" value=\"Build\" flags=\"4\" />",
        "<uninstall_add_remove_programs product=\"Kelmspire II &amp; Co\" />",
        "<unregister_game_explorer guid=\"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\" />",
        "<windows_firewall_remove_app executable=\"GAME\\Kelmspire II.exe\" />",
        "<remove_file_association extension=\".km2save\" file_type=\"Kelmspire.Save\" executable=\"Kelmspire II.exe\" "
        "/>",
    };
    for (const char* line : lines)
        EXPECT_NE(uninstall.find(line), std::string::npos) << line << "\n" << uninstall;

    // Again: the game is known now, so it is updated; its tasks are made anew, not added to.
    Platform::ClearSystemCallLog();
    // The first run removed this value, so it is planted again; otherwise the second run would end
    // with a warning.
    ASSERT_TRUE(KRegCompatSaveString("Kelmspire II", "Stale", 1, "x", false));
    const auto again = Run(kIntegrationScript);
    ASSERT_TRUE(again.committed) << again.failedPass << ": " << again.status.Text();
    EXPECT_LE(again.status.GetLevel(), InstallerStatus::MESSAGE) << again.status.Text();
    EXPECT_TRUE(Logged("IGameExplorer::UpdateGame {" + kGuid + "}"));
    EXPECT_TRUE(fs::exists(tasks + "PlayTasks/0/Play.lnk"));
    // The second run's tasks take 0 and 1 again. Had the numbering gone on from the first run,
    // "Play" would now be in folder 2.
    EXPECT_FALSE(fs::exists(tasks + "PlayTasks/2"));
}

namespace {

// The disk going away in the executing pass, after every registration was asked for.
class FailsWhileExecuting : public FileOperation {
public:
    // Succeeds so that the run gets past validation and the failure falls into the executing pass,
    // after the script's own operations and before the commit.
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus::Error("the disk went away"); }
};

}  // namespace

// A run that fails before its commit leaves the registry and the Start Menu as they were: its
// registry values, Add/Remove Programs entry and file association were asked for, never made.
TEST_F(WindowsIntegration, ARunThatFailsBeforeItsCommitMakesNoRegistration) {
    // Another test may have left this game's tasks, and SetUp does not remove them. Without this,
    // the check at the end could not tell an old folder from one made by this run.
    fs::remove_all(HostPath(TaskFolder(true)) + "/{" + kGuid + "}");
    const std::string before = Registry();
    // Run is not used here because it loads and runs a script in one go, while this test has to
    // add an operation in between. The reset that Run would do is therefore done by hand.
    ResetState();
    const std::string script = temp.Join("InstallerFileList.xml");
    std::ofstream(script) << "<install>" << kIntegrationScript << "</install>";
    OperationList operations;
    ASSERT_FALSE(LoadInstallScriptFromFile(script.c_str(), operations, GetScriptOperationFactories()).IsFailure());
    // Added last, behind all operations of the script, so each of them has had its turn in the
    // executing pass when this one fails.
    operations.Add(std::make_unique<FailsWhileExecuting>());
    const auto result = PassRunner::Run(operations);
    EXPECT_EQ(result.failedPass, "executing");
    EXPECT_FALSE(result.committed);
    // The complete export is compared, so any key or value left behind fails the test, even one
    // that nobody thought to name.
    EXPECT_EQ(Registry(), before);
    EXPECT_FALSE(fs::exists(HostPath(GetCommonStartMenuGroupFolder() + "Kelmspire II.lnk")));
    EXPECT_FALSE(Logged("SHChangeNotify 0x08000000 0x0"));
    // Nor did it reach Games Explorer, its task folders or the firewall.
    const auto log = Platform::GetSystemCallLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.rfind("IGameExplorer::", 0) == 0; }),
              0);
    EXPECT_FALSE(fs::exists(HostPath(TaskFolder(true)) + "/{" + kGuid + "}"));
    EXPECT_EQ(Platform::GetFirewallApplications().size(), 0u);
}

TEST_F(WindowsIntegration, AnArchiveThatFailsItsSignatureMakesNoRegistration) {
    // Signing needs the openssl program. A developer's machine without it skips the test, but
    // under CI its absence is a failure, so the check cannot drop out unnoticed.
    if (!TnkTest::CanSign()) {
        ASSERT_FALSE(Oracle::UnderCI()) << "openssl is missing";
        GTEST_SKIP() << "openssl is missing";
    }
    // Signed, then one byte of its member changed: found only once the whole archive is hashed.
    const TnkTest::Bytes readme = TnkTest::MakeNoise(1 << 20, 3);
    TnkTest::BuiltArchive built = TnkTest::BuildArchive({{"readme.txt", readme, 0, {}}});
    TnkTest::Bytes block;
    // The order is the point: the signature is made over the intact bytes, then one bit of the
    // member's data is flipped, and only then is the block appended. Changing the byte before
    // signing would give an archive whose signature matches. The XOR with 1 changes the byte
    // whatever its value was.
    ASSERT_TRUE(TnkTest::StrongSignatureBlock(built.bytes, "", &block));
    built.bytes[size_t(built.dataPositions[0]) + 1000] ^= 0x01;
    built.bytes.insert(built.bytes.end(), block.begin(), block.end());
    TnkTest::WriteFile(installer + "/Game.tnk", built.bytes);
    fs::remove_all(HostPath(TaskFolder(true)) + "/{" + kGuid + "}");
    const std::string before = Registry();
    // The archive comes first in the script and the registrations follow it, so they are already
    // part of the run when the signature turns out wrong.
    const auto result = Run("<disc with_file='Game.tnk' name='Disc 1'><archive path='Game.tnk' signature='1'>"
                            "<target location='user'><repack_into type='file'><repack from='readme.txt' size='" +
                            std::to_string(readme.size()) + "'/></repack_into></target></archive></disc>" +
                            kIntegrationScript);
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(result.status.Text(), FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}",
                                                    ("Z:" + ToBackslashes(installer) + "\\Game.tnk").c_str()));
    EXPECT_FALSE(result.committed);
    // The member itself must not reach the game folder either, although its data could be read
    // before the hash was complete.
    EXPECT_FALSE(fs::exists(game + "/readme.txt"));
    EXPECT_EQ(Registry(), before);
    EXPECT_FALSE(fs::exists(HostPath(GetCommonStartMenuGroupFolder() + "Kelmspire II.lnk")));
    EXPECT_FALSE(fs::exists(HostPath(TaskFolder(true)) + "/{" + kGuid + "}"));
    EXPECT_EQ(Platform::GetFirewallApplications().size(), 0u);
}

TEST_F(WindowsIntegration, EachFailedRegistrationGivesItsReason) {
    // Rows must use this constant itself and not a copy of its text: the loop compares pointers to
    // tell a failed registry write from other failures.
    static const char kRegistryUnwritten[] =
        "The registry could not be written to the disk (Windows error 1011). (ConflictManager::ResolveConflicts)";
    const struct {
        // More than a label: the loop searches it for "registry" and "association" to decide
        // whether registry writes are blocked, so rewording a row can change what it tests.
        const char* what;
        // Runs after SetUp and before the script. The second row uses it to create key K
        // beforehand, so that only the value V is left to be written.
        std::function<void()> inject;
        const char* body;
        const char* reason;  // in the status's text
    } cases[] = {
        // The commit's registrations are written to the registry file together, at their end.
        {"a registry key that cannot be created", [] {},
         "<registry_key key_name='K' value_name='V' where='user' string='x'/>", kRegistryUnwritten},
        {"a registry value that cannot be set", [] { (void)KRegCompatSaveString("K", "Other", 1, "x", false); },
         "<registry_key key_name='K' value_name='V' where='user' dword='1'/>", kRegistryUnwritten},
        {"an Add/Remove Programs entry without machine rights", [] { Platform::SetRegistryMachineWritable(false); },
         "<add_remove_programs product='P' icon_path='Kelmspire II.exe' uninstaller_path='U.exe'/>",
         "Win32_CouldNotCreateAddRemoveProgramsEntryP> (Windows error 5)"},
        {"a registry value that cannot be removed", [] {}, "<remove_registry_key key='Missing' value='V' flags='1'/>",
         "ErrorRemovingRegistryKeyMissingV"},
        {"a file association that cannot be written", [] {},
         "<register_file_association extension='.x' file_type='X' executable='Kelmspire II.exe'/>",
         kRegistryUnwritten},
        {"a firewall that refuses the program", [] { Platform::SetFirewallResults({E_ACCESSDENIED}); },
         "<windows_firewall_add_app display_name='K' executable='Kelmspire II.exe'/>", "Windows Firewall (0x80070005)"},
        {"no firewall manager", [] { Platform::SetClassCreationResult(CLSID_NetFwMgr, REGDB_E_CLASSNOTREG); },
         "<windows_firewall_add_app display_name='K' executable='Kelmspire II.exe'/>", "(0x80040154)"},
        {"Games Explorer refusing the game",
         [] {
             // One result for each of two refused calls; the expected reason lists both codes.
             Platform::SetGameExplorerResults({E_ACCESSDENIED, E_ACCESSDENIED});
         },
         "<register_games_explorer guid='0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0' executable='Kelmspire II.exe'/>",
         "Win32_UnableToAddKelmspire IIToGamesExplorer> (0x80070005, 0x80070005)"},
        {"no task folder",
         [] {
             // The shared folder and the user's own are both taken away, so no task folder is left
             // to use.
             Platform::SetKnownFolderMissing(FOLDERID_GameTasks, true);
             Platform::SetKnownFolderMissing(FOLDERID_PublicGameTasks, true);
         },
         "<register_games_explorer guid='0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0' executable='Kelmspire II.exe'/>"
         "<play_task name='Play' file='Kelmspire II.exe'/>",
         "task \"Play\" could not be made: no Games Explorer task folder"},
        {"a task before any Games Explorer GUID", [] {}, "<support_task name='Help' file='http://x'/>",
         "is not a GUID"},
        {"a shortcut whose target is gone by then", [] {},
         "<create_shortcut origin='user' path='Gone.exe' shortcut_name='Gone'/>"
         "<delete path='Gone.exe'/>",
         "CouldntCreateShortcutGone> <FileZ:"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // gtest builds the fixture once for the whole test, so each row renews it by hand.
        // Otherwise missing rights or a refusing firewall from one row would spoil the next.
        TearDown();
        SetUp();
        // Needed by the last row: the shortcut's target exists when conflicts are checked, and the
        // script's own delete element removes it before the link is made. It is written for each
        // row because SetUp does not restore files.
        std::ofstream(game + "/Gone.exe") << "x";
        row.inject();
        PassRunner::Result result;
        if (std::string(row.what).find("registry") != std::string::npos ||
            std::string(row.what).find("association") != std::string::npos) {
            // Lives for this run alone. It must come after inject, which may itself write to the
            // registry, and be gone before the next row's SetUp clears the registry. That is why
            // the result is declared outside the block.
            RegistryWritesFail failing;
            result = RunInGame(row.body);
        } else {
            result = RunInGame(row.body);
        }
        // A registry that cannot be written fails the run, whose files stand for the next start
        // to finish; any other failed registration is a warning.
        const bool unwritten = row.reason == kRegistryUnwritten;
        EXPECT_EQ(result.committed, !unwritten) << result.failedPass << ": " << result.status.Text();
        EXPECT_EQ(result.status.GetLevel(), unwritten ? InstallerStatus::ERROR : InstallerStatus::WARNING)
            << result.status.Text();
        EXPECT_NE(result.status.Text().find(row.reason), std::string::npos) << result.status.Text();
    }
}

TEST_F(WindowsIntegration, PathsOfTheRegistrationsStayInsideTheirFolders) {
    // A neighbour of the game folder, so "..\outside" from there leads to something that really
    // exists and cannot be refused merely for being absent.
    fs::create_directories(temp.Join("outside"));
    const struct {
        const char* body;
        // How strictly a bad path is taken depends on the element: shortcuts, firewall entries and
        // file associations stop with an error, while a registry value or a Games Explorer task is
        // left out with a warning. The malformed GUID gives neither, so for that row the checks
        // after the run carry the test.
        InstallerStatus::Level level;
    } cases[] = {
        {"<create_shortcut origin='user' path='..\\outside' shortcut_name='x'/>", InstallerStatus::ERROR},
        {"<create_shortcut origin='user' path='Kelmspire II.exe' shortcut_name='..\\..\\x'/>", InstallerStatus::ERROR},
        {"<windows_firewall_add_app display_name='x' executable='..\\x.exe'/>", InstallerStatus::ERROR},
        {"<register_file_association extension='.x' file_type='X' executable='C:\\x.exe'/>", InstallerStatus::ERROR},
        {"<registry_key key_name='K' value_name='V' where='user' target_path='..\\x'/>", InstallerStatus::WARNING},
        {"<register_games_explorer guid='..\\..\\..\\outside' executable='Kelmspire II.exe'/>",
         InstallerStatus::MESSAGE},
        {"<register_games_explorer guid='0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0' executable='Kelmspire II.exe'/>"
         "<play_task name='x' file='..\\..\\x.exe'/>",
         InstallerStatus::WARNING},
        {"<register_games_explorer guid='0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0' executable='Kelmspire II.exe'/>"
         "<support_task name='..\\..\\..\\..\\..\\x' file='http://x'/>",
         InstallerStatus::WARNING},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.body);
        TearDown();
        SetUp();
        // A GUID is put in braces, so the bad one becomes "{..\..\..\outside}", whose first part
        // is a folder named "{..". The host follows the rest of such a path only if that folder
        // exists; without it the row would pass for the wrong reason.
        fs::create_directories(HostPath(TaskFolder(true)) + "/{..");
        const auto result = RunInGame(row.body);
        EXPECT_EQ(result.status.GetLevel(), row.level) << result.status.Text();
        EXPECT_TRUE(fs::exists(temp.Join("outside")));
        // The export doubles backslashes, so this looks for a value ending in "\x", as the target
        // path "..\x" would leave.
        EXPECT_EQ(Registry().find("\\\\x\""), std::string::npos);
        EXPECT_EQ(Platform::GetFirewallApplications().size(), 0u);
        const auto log = Platform::GetSystemCallLog();
        // Counts any call on the link interface, so a shortcut or task link saved under an
        // unexpected name or folder is noticed as well.
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& line) { return line.rfind("IPersistFile", 0) == 0; }),
                  0);
    }
}

TEST_F(WindowsIntegration, ShortcutsFollowTheirTargetsAndTheLaterPasses) {
    // Optional without a target: no error and no link; a later pass replacing the link owns it.
    const auto optional =
        RunInGame("<create_shortcut origin='user' path='Gone.exe' shortcut_name='Gone' optional='1'/>");
    EXPECT_TRUE(optional.committed) << optional.status.Text();
    EXPECT_LE(optional.status.GetLevel(), InstallerStatus::MESSAGE) << optional.status.Text();
    EXPECT_FALSE(fs::exists(game + "/Gone.lnk"));

    TearDown();
    SetUp();
    const auto missing = RunInGame("<create_shortcut origin='user' path='Gone.exe' shortcut_name='Gone'/>");
    // A target that is absent from the start is found in the conflict check and ends the run with
    // an error. One that the run itself deletes later is only a warning, as the table of failed
    // registrations shows.
    EXPECT_EQ(missing.failedPass, "checking for conflicts on");
    EXPECT_EQ(missing.status.GetLevel(), InstallerStatus::ERROR);

    TearDown();
    SetUp();
    // The link of the first pass is still pending when the second pass deletes its path. The later
    // pass must win: no link may appear at the commit.
    const auto replaced = Run(
        "<pass><target location='user'><create_shortcut origin='user' path='Kelmspire II.exe' shortcut_name='Game'/>"
        "</target></pass><pass><target location='user'><delete path='Game.lnk'/></target></pass>");
    EXPECT_TRUE(replaced.committed) << replaced.failedPass << ": " << replaced.status.Text();
    EXPECT_FALSE(fs::exists(game + "/Game.lnk"));

    TearDown();
    SetUp();
    // Set after SetUp and before Run, which copies it into the installer's state. The script and
    // its target are in order, so only this choice can keep the link from being made.
    desktopShortcuts = false;
    const auto desktop =
        Run("<target location='user'><create_shortcut origin='user' path='Kelmspire II.exe' shortcut_name='Game' "
            "is_desktop_shortcut='1'/></target>");
    EXPECT_TRUE(desktop.committed);
    EXPECT_FALSE(fs::exists(game + "/Game.lnk"));
}

namespace {

// The installer's own DirectX folder, with the set-up program and its library.
void MakeDirectXFolder(const std::string& installer) {
    // Below the installer folder, where the bootstrap path set by SetUp points.
    fs::create_directories(installer + "/DirectX");
    std::ofstream(installer + "/DirectX/dxsetup.exe") << "MZ";
    std::ofstream(installer + "/DirectX/dsetup.dll") << "MZ";
    // The files written above hold two letters and no code, so the library's functions have to be
    // registered separately.
    Platform::RegisterDirectXSetupLibrary();
}

}  // namespace

// The runs build on each other: the DirectX version, the set-up folder and the dialog's answer
// carry over from one to the next, so their order cannot be changed freely.
TEST_F(WindowsIntegration, DirectXIsSetUpOnlyOnceTheInstallRuns) {
    MakeDirectXFolder(installer);
    // The version '9,3' packs into 0x00090003, with 9 in the high word and 3 in the low one. The
    // model starts at 0x00040009, which is lower, so a set-up is due; once it has succeeded the
    // machine has 0x00090003 and the requirement is met.
    Platform::SetDirectXModel({0x00040009, 0, DSETUPERR_SUCCESS_RESTART, 0x00090003});
    // The licence, then the set-up of the runtime (DSETUP_DIRECTX) from the folder.
    const std::vector<std::string> setUp = {"DirectXSetupShowEULA",
                                            "DirectXSetup Z:" + ToBackslashes(installer) + "\\DirectX\\ | 65560"};

    // Refused while validating: nothing was set up.
    auto result = Run("<install_directx minimum_version='9,3'/><flunk message='stop'/>");
    EXPECT_EQ(result.failedPass, "validating");
    EXPECT_TRUE(Platform::GetSystemCallLog().empty());

    // Without a display the question counts as closed, which installs.
    result = Run("<install_directx minimum_version='9,3'/>");
    EXPECT_TRUE(result.committed) << result.status.Text();
    // Compares the whole log, so the licence must come before the set-up and nothing else may have
    // been called.
    EXPECT_EQ(Platform::GetSystemCallLog(), setUp);
    // Both follow from the restart result in the model. TearDown clears them, as conditions
    // outlive the test.
    EXPECT_TRUE(::Conditions.IsSet("RestartRequired"));
    EXPECT_TRUE(::Conditions.IsSet("PromptForRestart"));

    // Installed now: not run again.
    Platform::ClearSystemCallLog();
    result = Run("<install_directx minimum_version='9,3'/>");
    EXPECT_TRUE(result.committed);
    EXPECT_TRUE(Platform::GetSystemCallLog().empty());

    // A failing set-up stops the install before the commit.
    Platform::SetDirectXModel({0x00040009, 0, DSETUPERR_NOTADMIN, 0});
    result = Run("<install_directx minimum_version='9,3'/>");
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(result.failedPass, "executing");

    // No set-up folder: the question decides, and nothing is set up.
    fs::remove_all(installer + "/DirectX");
    Platform::ClearSystemCallLog();
    // Answer 2 cancels the install; answer 1, used further down, lets it go on without DirectX and
    // leaves just a message.
    g_dialogAnswer = 2;
    result = Run("<install_directx minimum_version='9,3'/>");
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::CANCEL);
    // A streaming install neither asks nor sets up.
    ASSERT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr, false));
    // The dialog would still answer 2 here, so the commit proves that no question was asked.
    result = Run("<install_directx minimum_version='9,3'/>");
    // Ended before the checks and the next run, which expects the question to be asked again.
    Streaming::Shutdown();
    EXPECT_TRUE(result.committed) << result.status.Text();
    EXPECT_TRUE(Platform::GetSystemCallLog().empty());
    g_dialogAnswer = 1;
    result = Run("<install_directx minimum_version='9,3'/>");
    EXPECT_TRUE(result.committed);
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::MESSAGE) << result.status.Text();
    EXPECT_TRUE(Platform::GetSystemCallLog().empty());
}

// A refused DirectX licence cancels the install before its commit: the runtime is not set up
// and nothing of the script stays.
TEST_F(WindowsIntegration, ARefusedDirectXLicenceCancelsTheInstall) {
    MakeDirectXFolder(installer);
    Platform::DirectXModel model{0x00040009, 0, DSETUPERR_SUCCESS, 0x00090003};
    model.eulaAnswer = 7;  // IDNO
    Platform::SetDirectXModel(model);
    // The registry value stands before the set-up, so it has already been asked for when the
    // licence is refused. Its absence afterwards shows that it waited for the commit.
    const auto result = RunInGame(
        "<registry_key key_name='Kelmspire II' value_name='Build' where='user' dword='42'/>"
        "<install_directx minimum_version='9,3'/>");
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(result.failedPass, "executing");
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::CANCEL) << result.status.Text();
    // The licence was shown and nothing followed it; a set-up call would add a second entry.
    EXPECT_EQ(Platform::GetSystemCallLog(), std::vector<std::string>{"DirectXSetupShowEULA"});
    EXPECT_EQ(Registry().find("Build"), std::string::npos) << Registry();
}

namespace {

// The user is asked for the disc that holds the set-up; inserting it makes its folder appear.
std::string g_asked;
// Answers the installer's request for a disc. It records what was asked, gives drive D: the wanted
// label and its files, and only then returns the drive's root, because the installer reads from
// there as soon as it has the answer.
std::string InsertDirectXDisc(const std::string& title, const std::string& checkFile, const std::string& name) {
    g_asked = title + "|" + checkFile + "|" + name;
    Platform::SetDrive('D', {DRIVE_CDROM, "KELM_DX", 5});
    fs::create_directories(std::string(Platform::GetRootFolder()) + "/drives/d/DirectX");
    std::ofstream(std::string(Platform::GetRootFolder()) + "/drives/d/DirectX/dxsetup.exe") << "MZ";
    std::ofstream(std::string(Platform::GetRootFolder()) + "/drives/d/DirectX/dsetup.dll") << "MZ";
    return "D:\\";
}

}  // namespace

TEST_F(WindowsIntegration, DirectXOnAnotherDiscIsAskedForBeforeItIsSetUp) {
    // SetMediaServices is given the address of this local, so it has to be withdrawn before the
    // test returns.
    const MediaServices media{&FindMediumDrive, &InsertDirectXDisc, nullptr};
    SetMediaServices(&media);
    // The drive starts with another disc's label and no DirectX folder. The search for "KELM_DX"
    // therefore finds nothing, and the user has to be asked.
    Platform::SetDrive('D', {DRIVE_CDROM, "KELM_1", 4});
    fs::create_directories(std::string(Platform::GetRootFolder()) + "/drives/d");
    SetBootstrapPath("D:\\");
    Platform::RegisterDirectXSetupLibrary();
    Platform::SetDirectXModel({0x00040009, 0, DSETUPERR_SUCCESS, 0x00090003});
    const auto result =
        Run("<install_directx minimum_version='9,3' using_cd_title='KELM_DX' cd_file='DirectX\\dxsetup.exe' "
            "cd_name='Disc 2'/>");
    // Taken back before the checks, since TearDown resets neither the media services nor the
    // drives.
    SetMediaServices(nullptr);
    Platform::ResetDrives();
    EXPECT_TRUE(result.committed) << result.failedPass << ": " << result.status.Text();
    // The title, check file and name must arrive in this order and unchanged from the script's
    // attributes.
    EXPECT_EQ(g_asked, "KELM_DX|DirectX\\dxsetup.exe|Disc 2");
    EXPECT_TRUE(Logged("DirectXSetup D:\\DirectX\\ | 65560"));
}

TEST_F(WindowsIntegration, ValidationNamesWhatIsMissing) {
    const struct {
        const char* body;
        // Part of the error text. The first row also shows that the name is reported after its
        // slashes were turned: "a/b" comes back as "a\b".
        const char* text;
    } cases[] = {
        {"<create_shortcut shortcut_name='a/b'/>", "Shortcut source path for \"a\\b\" not specified."},
        {"<create_shortcut path='x' uninstall='recursive'/>", "Shortcut path for \"x\" not specified."},
        {"<create_shortcut origin='desktop'/>", "Unrecognized shortcut origin \"desktop\"."},
        {"<registry_key key_name='K' value_name='V' string='x'/>", "Registry key flags left unspecified."},
        {"<registry_key key_name='K' value_name='V' where='user'/>", "Registry key type left unspecified."},
        {"<registry_key where='hive'/>", "Unknown registry key destination \"hive\"!"},
        {"<remove_registry_key key='K' value='V'/>", "Registry key flags left unspecified."},
        {"<install_directx version_string='9.0c'/>", "No minimum version specified."},
        {"<add_remove_programs icon_path='i' uninstaller_path='u'/>", "Product name left unspecified."},
        {"<windows_firewall_add_app display_name='x'/>", "Executable left unspecified."},
        {"<windows_firewall_add_app executable='x'/>", "Display name left unspecified."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.body);
        // No TearDown and SetUp between these rows: each script is refused, and the reset inside
        // Run is enough to drop the state of the one before.
        const auto result = RunInGame(row.body);
        EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR);
        EXPECT_NE(result.status.Text().find(row.text), std::string::npos) << result.status.Text();
        // Uninstall lines may exist only if the run failed while validating; an error found in any
        // other pass must leave none.
        EXPECT_TRUE(::InstallerState.uninstallLines.empty() || result.failedPass == "validating");
    }
}

TEST_F(WindowsIntegration, BeforeWindowsVistaGamesExplorerIsLeftAlone) {
    Platform::OSVersion xp;
    xp.major = 5;
    xp.minor = 1;
    xp.build = 2600;
    // Version 5.1 is Windows XP, which has no Games Explorer. The default version is put back
    // before the checks, so a failing one cannot leave XP behind.
    Platform::SetOSVersion(xp);
    const auto result = RunInGame(
        "<register_games_explorer guid='0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0' executable='Kelmspire II.exe'/>"
        "<play_task name='Play' file='Kelmspire II.exe'/>");
    Platform::SetOSVersion(Platform::OSVersion());
    EXPECT_TRUE(result.committed) << result.status.Text();
    // Not having Games Explorer is no fault on this system, so neither the game nor its task may
    // raise a warning, and the log must show no attempt.
    EXPECT_LE(result.status.GetLevel(), InstallerStatus::MESSAGE) << result.status.Text();
    EXPECT_TRUE(Platform::GetSystemCallLog().empty());
    EXPECT_EQ(ReadFile(game + "/Uninstall.xml").find("unregister_game_explorer"), std::string::npos);
}
