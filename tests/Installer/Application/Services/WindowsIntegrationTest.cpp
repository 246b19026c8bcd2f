// The installer's layer over Windows against the stand-in's registry, folders, drives, access
// lists and libraries: the Add/Remove Programs entry and its cache, the Users group's grants,
// Windows Defender, deletions, the VirtualStore path, the folder fall-backs and shortcuts read
// back by an independent reader (lnkinfo).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Services/InstallServices.h"
#include "Services/InstallLocation.h"
#include "Services/ShellFolders.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Platform/File/Acl.h"
#include "Platform/Core/Com.h"
#include "Platform/File/FileHost.h"
#include "Platform/Core/Library.h"
#include "Platform/File/Path.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Core/Root.h"
#include "Platform/Shell/Shell.h"
#include "Platform/System/Version.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Shared/Oracle.h"

namespace {

namespace fs = std::filesystem;

// Lies below HKEY_LOCAL_MACHINE; its last part is the product name the tests pass in.
const char kEntry[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelmspire II";
// Ends in a backslash so that a product name can be appended directly.
const char kCache[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\";

// The host path of a path on drive C:.
std::string OnDriveC(const std::string& below) {
    return std::string(Platform::GetRootFolder()) + "/drives/c/" + below;
}

std::string Registry() {
    std::string text;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_TRUE(Platform::ExportRegistry(text));
    return text;
}

// The lines of one key's block in the export, its header left out.
std::string KeyBlock(const std::string& root, const std::string& path) {
    const std::string text = Registry();
    // The closing bracket keeps the header of a subkey, or of a longer name, from matching.
    const std::string header = "[" + root + "\\" + path + "]\n";
    const size_t at = text.find(header);
    if (at == std::string::npos)
        return "(missing)";
    const size_t start = at + header.size();
    // A blank line ends a block. After the last block find gives npos, and npos less start is
    // still more than what remains, so substr takes the rest.
    return text.substr(start, text.find("\n\n", start) - start);
}

// A failing ASSERT_EQ leaves only this helper, not the test that called it. RegCreateKeyExW opens
// the key if it already exists.
void MakeKey(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, Utf8ToWide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Serves as a marker too: the uninstall entry test looks for Size to show that an existing key
    // keeps its other values.
    const char16_t data[] = u"cached";
    // The size is in bytes and includes the closing NUL: 7 units of 2 bytes make 14.
    EXPECT_EQ(RegSetValueExW(key, u"Size", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof(data)),
              ERROR_SUCCESS);
    (void)RegCloseKey(key);
}

// "C:\Users\<user>\Desktop\", beside the user's application data.
std::string UserDesktop() {
    // Cutting at "AppData" leaves the user's profile folder with its backslash. It avoids the
    // desktop functions, so it can serve as an independent expectation for them.
    const std::string local = GetLocalAppDataFolder();
    return local.substr(0, local.find("AppData")) + "Desktop\\";
}

// The value lnkinfo prints after "<label>:", trimmed; "" when absent.
std::string Field(const std::string& report, const std::string& label) {
    // The tab in front ties the match to the start of an indented field in lnkinfo's output.
    size_t at = report.find("\t" + label);
    if (at == std::string::npos)
        return std::string();
    // Only the first colon after the label separates it from its value, so a path such as C:\Games
    // keeps its own.
    at = report.find(':', at);
    std::string value = report.substr(at + 1, report.find('\n', at) - at - 1);
    // If the value is all blanks, find_first_not_of gives npos and erase empties it.
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

// Any failure to open counts as absent, not only a missing key.
bool KeyExists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, Utf8ToWide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    (void)RegCloseKey(key);
    return true;
}

// The registry, the system models and the Windows version belong to the whole process, so they are
// reset on both sides of a test: before it against what other code left, and after it so that
// nothing leaks into the next one.
struct WindowsIntegrationTest : testing::Test {
    std::vector<std::string> made;
    void SetUp() override {
        Platform::ClearRegistry();
        Platform::ResetSystemModels();
        Platform::ResetOSVersion();
        ::InstallerLocalization.Clear();
    }
    void TearDown() override {
        Platform::ClearRegistry();
        Platform::ResetSystemModels();
        Platform::ResetOSVersion();
        // SetUp does not do this, so the tests that make the machine hive read-only depend on it
        // being put back here.
        Platform::SetRegistryMachineWritable(true);
        SetInstallFolder(std::string());
        // A folder that is already gone is no error for remove_all, which matters because the
        // grant test deletes two of its folders itself.
        for (const std::string& folder : made)
            fs::remove_all(folder);
    }
    // A folder on drive C: that the test removes again.
    std::string Folder(const std::string& below) {
        // Missing parents are created as well, but only the named folder is recorded for removal.
        fs::create_directories(OnDriveC(below));
        made.push_back(OnDriveC(below));
        // The path has no trailing backslash; callers add one where they need it.
        return "C:\\" + ToBackslashes(below);
    }
};

TEST_F(WindowsIntegrationTest, TheUninstallEntryHasItsSevenValuesAndTheCacheGoesInBothHives) {
    // Plants this product in the cache of both hives, and another product beside it that the
    // clean-up has to leave alone.
    MakeKey(HKEY_LOCAL_MACHINE, std::string(kCache) + "Kelmspire II");
    MakeKey(HKEY_CURRENT_USER, std::string(kCache) + "Kelmspire II");
    MakeKey(HKEY_CURRENT_USER, std::string(kCache) + "Another Game");
    // Starts at a value that is not ERROR_SUCCESS, so the check below proves that the call stored
    // its result.
    LONG error = -1;
    ASSERT_TRUE(WriteUninstallEntry("Kelmspire II", "C:/Games/K2/K2.exe", "C:/Games/K2/Uninstall.exe",
                                    "C:\\Games\\K2\\", "1.2.3.4", error));
    EXPECT_EQ(error, ERROR_SUCCESS);
    // Forward slashes went in and backslashes come out, doubled by the export's escaping. The
    // uninstall command gains quotes, and the folder fills both InstallLocation and InstallSource.
    // In the security line, the first entry gives the Users group full access to the key and is
    // inherited by its subkeys; the entries flagged ID were themselves inherited.
    EXPECT_EQ(KeyBlock("HKEY_LOCAL_MACHINE", kEntry),
              ";security=D:(A;OICI;KA;;;BU)(A;ID;KA;;;BA)(A;CIIOID;GA;;;BA)(A;ID;KA;;;SY)(A;CIIOID;GA;;;SY)(A;CIIOID;"
              "GA;;;CO)\n"
              "\"DisplayIcon\"=\"C:\\\\Games\\\\K2\\\\K2.exe\"\n"
              "\"DisplayName\"=\"Kelmspire II\"\n"
              "\"UninstallString\"=\"\\\"C:\\\\Games\\\\K2\\\\Uninstall.exe\\\"\"\n"
              "\"Publisher\"=\"Halvorix Entertainment\"\n"
              "\"InstallLocation\"=\"C:\\\\Games\\\\K2\\\\\"\n"
              "\"InstallSource\"=\"C:\\\\Games\\\\K2\\\\\"\n"
              "\"DisplayVersion\"=\"1.2.3.4\"");
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::string(kCache) + "Kelmspire II"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::string(kCache) + "Kelmspire II"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, std::string(kCache) + "Another Game")) << "another product's stays";

    // Over an existing entry every value is written again and its security is left as it was.
    Platform::ClearRegistry();
    // The key now exists before the write and holds a Size value that has to survive beside the
    // seven.
    MakeKey(HKEY_LOCAL_MACHINE, kEntry);
    ASSERT_TRUE(WriteUninstallEntry("Kelmspire II", "I", "U", "F", "2", error));
    std::string security;
    ASSERT_TRUE(Platform::GetRegistryKeySecurity(HKEY_LOCAL_MACHINE, kEntry, security));
    // MakeKey passes no security attributes, so an empty text means that the write added none.
    EXPECT_EQ(security, "");
    EXPECT_EQ(KeyBlock("HKEY_LOCAL_MACHINE", kEntry),
              "\"Size\"=\"cached\"\n\"DisplayIcon\"=\"I\"\n\"DisplayName\"=\"Kelmspire II\"\n"
              "\"UninstallString\"=\"\\\"U\\\"\"\n\"Publisher\"=\"Halvorix Entertainment\"\n"
              "\"InstallLocation\"=\"F\"\n\"InstallSource\"=\"F\"\n\"DisplayVersion\"=\"2\"");
}

TEST_F(WindowsIntegrationTest, AnEntryThatCannotBeWrittenIsAWarningWithTheSystemsError) {
    // Makes writes to the machine hive fail with error 5, ERROR_ACCESS_DENIED, which has to reach
    // the status text.
    Platform::SetRegistryMachineWritable(false);
    const InstallerStatus status = WriteAddRemoveProgramsEntry("Kelmspire II", "I", "U", "F", "1");
    EXPECT_EQ(status.GetLevel(), InstallerStatus::WARNING);
    // SetUp emptied the localization table, so the text shows the key and its argument in angle
    // brackets instead of a translated sentence.
    EXPECT_EQ(status.Text(), "<Win32_CouldNotCreateAddRemoveProgramsEntryKelmspire II> (Windows error 5)");
}

TEST_F(WindowsIntegrationTest, TheDisplayVersionIsUpdatedOrItsFailureReported) {
    std::vector<std::string> logged;
    // The callback captures nothing and reaches the local vector through this static pointer,
    // which is set again on each run because the vector's address can change.
    static std::vector<std::string>* s_logged;
    s_logged = &logged;
    SetInstallLog([](const std::string&, const std::string& text) { s_logged->push_back(text); });

    // Error 2 is ERROR_FILE_NOT_FOUND: updating the version opens an existing entry and does not
    // create one.
    const InstallerStatus missing = WriteAddRemoveProgramsVersion("Kelmspire II", "1.0.1");
    EXPECT_EQ(missing.GetLevel(), InstallerStatus::WARNING) << "an entry that is not there is reported";
    EXPECT_EQ(missing.Text(), "<Win32_CouldNotCreateAddRemoveProgramsEntryKelmspire II> (Windows error 2)");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], missing.Text());

    LONG error = -1;
    ASSERT_TRUE(WriteUninstallEntry("Kelmspire II", "I", "U", "F", "1.0.0", error));
    // Planted after the entry is written, because WriteUninstallEntry clears the cache as well.
    // Its absence below is then the work of the version update.
    MakeKey(HKEY_CURRENT_USER, std::string(kCache) + "Kelmspire II");
    EXPECT_EQ(WriteAddRemoveProgramsVersion("Kelmspire II", "1.0.1").GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_NE(KeyBlock("HKEY_LOCAL_MACHINE", kEntry).find("\"DisplayVersion\"=\"1.0.1\""), std::string::npos);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::string(kCache) + "Kelmspire II"));

    Platform::SetRegistryMachineWritable(false);
    EXPECT_EQ(WriteAddRemoveProgramsVersion("Kelmspire II", "1.0.2").Text(),
              "<Win32_CouldNotCreateAddRemoveProgramsEntryKelmspire II> (Windows error 5)");
    // Two failures gave two lines; the successful update between them logged nothing.
    EXPECT_EQ(logged.size(), 2u);
    // Taken off before the vector is destroyed, since a later log call would follow s_logged to a
    // dead object.
    SetInstallLog(nullptr);
}

TEST_F(WindowsIntegrationTest, TheUsersGroupIsGrantedOnlyTheGamesOwnFoldersAndHostPermissionsStay) {
    // An SDDL entry that allows the built-in Users group access, inherited by files (OI) and
    // folders (CI). It is searched for as text, so the mask has to match digit for digit.
    const std::string kGrant = "(A;OICI;0xd01f01ff;;;BU)";
    const std::string programFiles = GetProgramFilesFolder();
    ASSERT_EQ(programFiles, "C:\\Program Files\\");
    const std::string game = Folder("Program Files/Halvorix Entertainment/Kelmspire II");
    const std::string common = Folder("Program Files/Common Files/Halvorix Entertainment");
    const std::string data = Folder("ProgramData/Halvorix");
    const std::string outside = Folder("Games/Kelmspire II");
    // Looks in the recorded descriptor of the folder itself, so a grant on a parent does not count
    // for its children.
    const auto granted = [&](const std::string& folder) {
        return Platform::GetRecordedSecurity(Utf8ToWide(folder).c_str()).find(kGrant) != std::string::npos;
    };
    // The mode of the host folder is compared again after all rows, to show that a grant only
    // changes the recorded descriptor.
    struct stat before = {};
    ASSERT_EQ(stat(OnDriveC("Program Files/Halvorix Entertainment/Kelmspire II").c_str(), &before), 0);

    // The common and data folders are granted in every row. The game folder joins them only when
    // the destination is an existing folder below Program Files; naming Program Files or Common
    // Files itself must not open either of them.
    const struct {
        const char* name;
        std::string destination;
        std::vector<std::string> grantedFolders;
    } rows[] = {
        {"a destination below Program Files", game + "\\", {game, common, data}},
        {"Program Files itself", programFiles, {common, data}},
        {"Common Files itself", "C:\\Program Files\\Common Files\\", {common, data}},
        {"a destination outside Program Files", outside + "\\", {common, data}},
        {"a destination that names no folder yet", "C:\\Program Files\\Missing\\", {common, data}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Wipes what the previous row recorded, so any grant found afterwards belongs to this row.
        // RecordSecurity takes a host path, hence the ResolvePath.
        for (const std::string& folder : {game, common, data, outside, std::string("C:\\Program Files"),
                                          std::string("C:\\Program Files\\Common Files")})
            ASSERT_EQ(Platform::RecordSecurity(Platform::ResolvePath(Utf8ToWide(folder).c_str()).host, ""), true);
        SetInstallDestination(row.destination);
        const InstallerStatus status = GrantUsersAccessToGameFolders();
        EXPECT_EQ(status.GetLevel(), InstallerStatus::SUCCESS) << status.Text();
        // Folders that must stay closed are checked along with the granted ones, so a grant that
        // reaches too far fails just as a missing one does.
        for (const std::string& folder : {game, common, data, outside, std::string("C:\\Program Files"),
                                          std::string("C:\\Program Files\\Common Files")}) {
            const bool expected =
                std::find(row.grantedFolders.begin(), row.grantedFolders.end(), folder) != row.grantedFolders.end();
            EXPECT_EQ(granted(folder), expected) << folder;
        }
    }
    struct stat after = {};
    ASSERT_EQ(stat(OnDriveC("Program Files/Halvorix Entertainment/Kelmspire II").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the host folder is opened to no one";

    // Leaves the game folder as the only one of the three that still exists.
    fs::remove_all(OnDriveC("ProgramData/Halvorix"));
    fs::remove_all(OnDriveC("Program Files/Common Files/Halvorix Entertainment"));
    SetInstallDestination(game + "\\");
    EXPECT_EQ(GrantUsersAccessToGameFolders().GetLevel(), InstallerStatus::SUCCESS) << "missing folders are skipped";
    // GetProgramFilesFolder falls back to a default path in this state, but the grant does not
    // settle for a guess and reports the missing folder.
    Platform::SetSpecialFolderMissing(CSIDL_PROGRAM_FILES, true);
    EXPECT_EQ(GrantUsersAccessToGameFolders().Text(), "Could not find Program Files folder!");
}

TEST_F(WindowsIntegrationTest, AGrantIsMergedIntoTheRecordedDescriptorOnce) {
    const std::string folder = Folder("Games/Granted");
    const std::u16string wide = Utf8ToWide(folder);
    // Starts from an owner, one access entry and one audit entry. The grant has to land at the end
    // of the D: part, ahead of S:, with the rest unchanged.
    ASSERT_TRUE(Platform::RecordSecurity(Platform::ResolvePath(wide.c_str()).host, "O:BAD:(A;;FA;;;SY)S:(AU;FA;;;WD)"));
    EXPECT_TRUE(GrantUsersFullAccess(wide));
    // The second call finds the entry in place: it succeeds again without adding a duplicate.
    EXPECT_TRUE(GrantUsersFullAccess(wide));
    EXPECT_EQ(Platform::GetRecordedSecurity(wide.c_str()), "O:BAD:(A;;FA;;;SY)(A;OICI;0xd01f01ff;;;BU)S:(AU;FA;;;WD)");
    // A missing folder is a failure at this level, while GrantUsersAccessToGameFolders skips it.
    EXPECT_FALSE(GrantUsersFullAccess(u"C:\\Games\\Missing"));
}

// The Windows Defender client the test provides, with the answers a row gives.
struct Defender {
    // All members are static because the library exports are plain function pointers with no
    // object behind them.
    static inline DWORD state = 0;
    static inline DWORD statusResult = 0;
    static inline DWORD enableResult = 0;
    // Keeps the argument of each call, so a row can check both how often Enable was called and
    // with what.
    static inline std::vector<BOOL> enables;
    // The state is written even when the result reports a failure. In the row that cannot be read
    // it is 0, which looks like "off", so a caller that ignored the result would go on to call
    // Enable.
    static DWORD Status(DWORD* out) {
        *out = state;
        return statusResult;
    }
    static DWORD Enable(BOOL on) {
        enables.push_back(on);
        return enableResult;
    }
};

TEST_F(WindowsIntegrationTest, WindowsDefenderIsOnlyEverSwitchedOnAndWhatHappenedIsReported) {
    // Enable is called only when the state that was read agrees with expectOff. With false and
    // state 1 it is called to keep Defender on; with true and state 1 nothing happens. In the last
    // row it is called once but answers 5, so the function returns false although a call was made.
    const struct {
        const char* name;
        bool expectOff;
        DWORD state, statusResult, enableResult;
        bool switched;
        size_t enables;
        const char* report;
    } rows[] = {
        {"start-up, Defender on", false, 1, 0, 0, true, 1, "Windows Defender is on and was asked to stay on."},
        {"start-up, Defender off", false, 0, 0, 0, false, 0, "Windows Defender is off; nothing was changed."},
        {"shutdown, Defender off", true, 0, 0, 0, true, 1, "Windows Defender was off and has been switched on."},
        {"shutdown, Defender on", true, 1, 0, 0, false, 0, "Windows Defender is on; nothing was changed."},
        {"its state cannot be read", true, 0, 7, 0, false, 0, "Windows Defender: its state could not be read"},
        {"it refuses", true, 0, 0, 5, false, 1, "Windows Defender could not be switched on."},
    };
    const Platform::LibraryExport exports[] = {{"WDStatus", Platform::ToFarProc(&Defender::Status)},
                                               {"WDEnable", Platform::ToFarProc(&Defender::Enable)}};
    Platform::RegisterLibrary("mpclient.dll", exports, 2);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Defender::state = row.state;
        Defender::statusResult = row.statusResult;
        Defender::enableResult = row.enableResult;
        Defender::enables.clear();
        std::string report;
        EXPECT_EQ(EnableWindowsDefenderIf(row.expectOff, report), row.switched);
        // Compares count and values at once; for a row without calls, both vectors are empty.
        EXPECT_EQ(Defender::enables, std::vector<BOOL>(row.enables, TRUE)) << "never FALSE";
        // Position 0 makes this a prefix test, so a report may go on with further detail.
        EXPECT_EQ(report.find(row.report), 0u) << report;
    }
    // Takes away one export first and then the whole library, because the two cases differ: an
    // incomplete client is reported, an absent one is not.
    Platform::UnregisterLibraryExport("mpclient.dll", "WDEnable");
    std::string report;
    EXPECT_FALSE(EnableWindowsDefenderIf(true, report));
    EXPECT_NE(report.find("lacks WDStatus or WDEnable"), std::string::npos) << report;
    Platform::UnregisterLibrary("mpclient.dll");
    // The report still holds the text of the previous call, so finding it empty shows that the
    // function clears it.
    EXPECT_FALSE(EnableWindowsDefenderIf(true, report));
    EXPECT_EQ(report, "") << "a system without the client has nothing to report";
    // The path does not depend on the library, which is no longer registered here.
    EXPECT_EQ(GetDefenderClientPath(), "C:\\Program Files\\Windows Defender\\mpclient.dll");
}

TEST_F(WindowsIntegrationTest, DeleteFileOrFolderRemovesOnlyFilesAndEmptyFolders) {
    Folder("Games/Delete/Full");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the deletions start.
    std::ofstream(OnDriveC("Games/Delete/Full/keep.txt")) << "x";
    std::ofstream(OnDriveC("Games/Delete/file.txt")) << "x";
    fs::create_directories(OnDriveC("Games/Delete/Empty"));
    const struct {
        const char* path;
        InstallerStatus::Level level;
    } rows[] = {
        {"C:/Games/Delete/file.txt", InstallerStatus::SUCCESS},
        {"C:\\Games\\Delete\\Empty", InstallerStatus::SUCCESS},
        {"C:/Games/Delete/Full", InstallerStatus::ERROR},
        {"C:/Games/Delete/missing.txt", InstallerStatus::ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const InstallerStatus status = DeleteFileOrFolder(row.path);
        EXPECT_EQ(status.GetLevel(), row.level);
        // The error names the path with backslashes even when forward slashes were given. In the
        // other branch, substr(3) drops the drive prefix, three characters with either slash, to
        // get the form OnDriveC takes.
        if (row.level == InstallerStatus::ERROR)
            EXPECT_EQ(status.Text(), "<ErrorDeletingFile" + ToBackslashes(row.path) + ">");
        else
            EXPECT_FALSE(fs::exists(OnDriveC(std::string(row.path).substr(3))));
    }
    EXPECT_TRUE(fs::exists(OnDriveC("Games/Delete/Full/keep.txt")));
}

TEST_F(WindowsIntegrationTest, VersionTestsAndTheVirtualStorePath) {
    const std::string local = GetLocalAppDataFolder();
    EXPECT_TRUE(IsWindowsNT());
    EXPECT_TRUE(IsWindows2000OrLater());
    // "Program Files" is recognised in any case, and the caller's spelling is kept in the result.
    // The local folder ends in a backslash, which has to go before another is added.
    EXPECT_EQ(GetVirtualStorePath("C:\\program files\\Halvorix\\K2"),
              StripTrailingSlashes(local) + "\\VirtualStore\\program files\\Halvorix\\K2");
    EXPECT_EQ(GetVirtualStorePath("D:\\Games\\K2"), "");
    // Version 5.1 is Windows XP: later than Windows 2000, which is 5.0, but without a
    // VirtualStore.
    Platform::OSVersion xp;
    xp.major = 5;
    xp.minor = 1;
    Platform::SetOSVersion(xp);
    EXPECT_TRUE(IsWindows2000OrLater());
    EXPECT_EQ(GetVirtualStorePath("C:\\Program Files\\K2"), "") << "no VirtualStore before Windows Vista";
    // Version 4.90 on this platform id is Windows Me, which does not belong to the NT family.
    Platform::OSVersion me;
    me.major = 4;
    me.minor = 90;
    me.platformId = VER_PLATFORM_WIN32_WINDOWS;
    Platform::SetOSVersion(me);
    EXPECT_FALSE(IsWindowsNT());
    EXPECT_FALSE(IsWindows2000OrLater());
    EXPECT_EQ(GetDesktopFolder(), UserDesktop()) << "the user's desktop before Windows NT";
}

TEST_F(WindowsIntegrationTest, FoldersFallBackWhenTheShellCannotGiveThem) {
    const std::string userDesktop = UserDesktop();
    EXPECT_EQ(GetDesktopFolder(), "C:\\Users\\Public\\Desktop\\");
    // Each folder stays missing once set, so the fall-backs are used up in turn: the desktop of
    // all users, then the user's own, then nothing.
    Platform::SetSpecialFolderMissing(CSIDL_COMMON_DESKTOPDIRECTORY, true);
    EXPECT_EQ(GetDesktopFolder(), userDesktop) << "the user's desktop when all users' is missing";
    Platform::SetSpecialFolderMissing(CSIDL_DESKTOP, true);
    EXPECT_EQ(GetDesktopFolder(), "") << "never a lone separator";
    Platform::SetSpecialFolderMissing(CSIDL_PROGRAM_FILES_COMMON, true);
    EXPECT_EQ(GetCommonFilesFolder(), "C:\\Program Files\\Common Files\\");
    Platform::SetSpecialFolderMissing(CSIDL_PROGRAM_FILES, true);
    EXPECT_EQ(GetProgramFilesFolder(), "C:\\Program Files\\");
    // No default is used for this path, although GetProgramFilesFolder has just supplied one.
    EXPECT_EQ(GetDefenderClientPath(), "");
    EXPECT_EQ(GetWindowsFolder(), "C:\\Windows\\");
}

TEST_F(WindowsIntegrationTest, TheFirewallAuthorisesTheProgramWithItsDefaultsOrSaysWhyNot) {
    EXPECT_EQ(AuthorizeFirewallApplication(u"C:\\Games\\K2.exe", nullptr), E_INVALIDARG);
    EXPECT_EQ(AuthorizeFirewallApplication(nullptr, u"K2"), E_INVALIDARG);
    // Has to come before the first valid call, so that the log can only hold what the two refused
    // calls did.
    EXPECT_TRUE(Platform::GetSystemCallLog().empty()) << "a null text touches no firewall";
    ASSERT_EQ(WindowsFirewallAddApplication("C:/Games/K2.exe", "Kelmspire II"), S_OK);
    const std::vector<Platform::FirewallApplication> rules = Platform::GetFirewallApplications();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].path, "C:\\Games\\K2.exe");
    EXPECT_EQ(rules[0].name, "Kelmspire II");
    EXPECT_TRUE(rules[0].enabled) << "the rule keeps the firewall's default";
    // Fails a step after the firewall manager exists; the next case fails the creation of the
    // manager itself. Both results must come back unchanged.
    Platform::SetFirewallCallResult("INetFwProfile::get_AuthorizedApplications", E_ACCESSDENIED);
    EXPECT_EQ(WindowsFirewallAddApplication("C:/Games/Other.exe", "Other"), E_ACCESSDENIED);
    Platform::SetClassCreationResult(CLSID_NetFwMgr, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(WindowsFirewallAddApplication("C:/Games/Other.exe", "Other"), REGDB_E_CLASSNOTREG);
    // Neither failed call left a rule behind.
    EXPECT_EQ(Platform::GetFirewallApplications().size(), 1u);
}

TEST_F(WindowsIntegrationTest, ShortcutsAreReadBackByAnIndependentReader) {
    const bool haveReader = Oracle::RunCommand("command -v lnkinfo").find("lnkinfo") != std::string::npos;
    if (!haveReader) {
        // On a build server a missing tool is a failure, so the test cannot drop out unnoticed;
        // elsewhere it is only skipped.
        if (Oracle::UnderCI())
            FAIL() << "lnkinfo (liblnk-utils) is missing";
        GTEST_SKIP() << "lnkinfo is missing";
    }
    const std::string game = Folder("Games/Kelmspire II");
    std::ofstream(OnDriveC("Games/Kelmspire II/Kelmspire II.exe")) << "MZ";
    const std::string link = Folder("Links") + "\\Kelmspire II.lnk";
    // This local hides the fixture's list of the same name, while Folder goes on using the member.
    const InstallerStatus made = CreateShortcutWithStatus("C:/Games/Kelmspire II/Kelmspire II.exe", link, "Play");
    EXPECT_EQ(made.GetLevel(), InstallerStatus::MESSAGE);
    EXPECT_EQ(made.Text(), "<CreatedShortcut" + link + ">");
    int status = 0;
    // The quotes keep the shell from splitting the path at its blank, and 2>&1 brings error output
    // into the report that a failure prints.
    const std::string report = Oracle::RunCommand("lnkinfo '" + OnDriveC("Links/Kelmspire II.lnk") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << report;
    EXPECT_EQ(Field(report, "Local path"), "C:\\Games\\Kelmspire II\\Kelmspire II.exe") << report;
    // No working directory was passed: it is taken from the folder of the target, with its
    // trailing backslash.
    EXPECT_EQ(Field(report, "Working directory"), "C:\\Games\\Kelmspire II\\") << report;
    EXPECT_EQ(Field(report, "Description"), "Play") << report;

    // The folder of the link does not exist and is not created on demand, so the shortcut fails,
    // and only with a warning.
    const InstallerStatus failed =
        CreateShortcutWithStatus("C:/Games/Kelmspire II/Kelmspire II.exe", "C:\\Links\\Missing\\K2.lnk", "Play");
    EXPECT_EQ(failed.GetLevel(), InstallerStatus::WARNING);
    EXPECT_EQ(failed.Text().find("<CouldntCreateShortcut"), 0u) << failed.Text();
}

}  // namespace
