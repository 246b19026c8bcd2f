// Start-up's registry repair and the write-access checks: what an administrator, a user with
// access and a user without it get, and what the game's key and folder are given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "App/Access.h"
#include "App/Elevation.h"
#include "App/GameStart.h"
#include "LauncherFixture.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/VersionFixtures.h"

using namespace LauncherTests;
using VersionFixtures::WriteFile;

namespace {

// Tests here put the echo program where the launcher expects a program to start. It writes the
// arguments it was given to the file named in HX_ECHO_ARGS, which a started process inherits, and
// EchoedArguments reads them back.
class Access : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        LoadLocalizedText();
        m_echo = m_root.Join("echo.args");
        ASSERT_EQ(setenv("HX_ECHO_ARGS", m_echo.c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("HX_ECHO_ARGS");
        LauncherTest::TearDown();
    }
    void CopyEcho(const std::string& to) const {
        WriteFile(to, VersionFixtures::ReadFile(HX_ECHO_ARGS_PROGRAM));
        // The bytes were written as an ordinary file, so the copy needs its execute permission set
        // before it can be started.
        std::system(("chmod +x '" + to + "'").c_str());
    }
    std::vector<std::string> EchoedArguments() const { return LauncherTests::EchoedArguments(m_echo); }
    std::string MachineValue(const char* name) const {
        char value[KREGCOMPAT_SHORT_BUFFER] = {};
        // Reads the machine's part of the registry only. A failed read gives "(none)", which keeps
        // a missing value apart from an empty one.
        if (!KRegCompatLoadString("Kelmspire II Retail", name, KREGCOMPAT_MACHINE_ONLY, value, sizeof(value)))
            return "(none)";
        return value;
    }
    std::string m_echo;
};

}  // namespace

TEST_F(Access, WrongOrMissingValuesAreRepairedAndTheKeyIsNotOpenedToEveryUser) {
    EXPECT_TRUE(Launcher::RepairGameRegistry()) << "no launcher beside the game: nothing to repair";
    EXPECT_EQ(MachineValue("InstallPath"), "(none)");

    // Any content will do for this file: here the repair only needs a launcher to exist in the
    // game folder.
    WriteFile(Game("Kelmspire II.exe"), "launcher");
    EXPECT_TRUE(Launcher::RepairGameRegistry());
    EXPECT_EQ(MachineValue("InstallPath"), m_game);
    EXPECT_EQ(MachineValue("GamePath"), Launcher::CombinePath(m_game, "Kelmspire II.exe"));
    EXPECT_NE(LogText().find("Cannot find InstallPath registry key entry for Kelmspire II."), std::string::npos);
    EXPECT_NE(LogText().find("Fixed incorrect InstallPath registry key entry"), std::string::npos);
    std::string sddl;
    // Reads the security back from the registry itself, so the test sees what the key was really
    // given and not just the constant.
    ASSERT_TRUE(Platform::GetRegistryKeySecurity(HKEY_LOCAL_MACHINE,
                                                 "Software\\Halvorix Entertainment\\Kelmspire II Retail", sddl));
    EXPECT_EQ(sddl, Launcher::kGameKeySddl);
    EXPECT_EQ(sddl.find("KA;;;BU"), std::string::npos) << "users may read the key, not change it";

    // Plants a stale path from another folder. The repair must replace it and name the old value
    // in the log.
    ASSERT_TRUE(
        KRegCompatSaveString("Kelmspire II Retail", "GamePath", KREGCOMPAT_MACHINE_ONLY, "D:\\old\\K2.exe", false));
    EXPECT_TRUE(Launcher::RepairGameRegistry());
    EXPECT_EQ(MachineValue("GamePath"), Launcher::CombinePath(m_game, "Kelmspire II.exe"));
    EXPECT_NE(LogText().find("Found incorrect GamePath registry key entry for Kelmspire II ('D:\\old\\K2.exe')."),
              std::string::npos);

    // The same folder without its separator and in other letters is right already.
    std::string upper = m_game.substr(0, m_game.size() - 1);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(
        KRegCompatSaveString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, upper.c_str(), false));
    EXPECT_TRUE(Launcher::RepairGameRegistry());
    // The value is still the upper-case one, which shows that a path equal but for case and the
    // last separator is not written again.
    EXPECT_EQ(MachineValue("InstallPath"), upper);
    EXPECT_TRUE(ShownBoxes().empty());
}

TEST_F(Access, AUserWithoutRegistryAccessStartsTheLauncherElevatedAndStartUpEnds) {
    // The launcher's own path gets the echo program, so an elevated start of the launcher leaves
    // its arguments behind.
    CopyEcho(Game("Kelmspire II.exe"));
    std::string error;
    ASSERT_TRUE(Launcher::ParseCommandLine({"--patchpath=C:\\p q\\", "--forceshowui=yes"}, error));
    Platform::SetRegistryMachineWritable(false);
    // False tells start-up to end, because the elevated copy takes over. This process has written
    // nothing, as the next check shows.
    EXPECT_FALSE(Launcher::RepairGameRegistry());
    EXPECT_EQ(MachineValue("InstallPath"), "(none)");
    const std::vector<std::string> arguments = EchoedArguments();
    // The program's name comes first, then the two options. The first holds a blank and ends in a
    // backslash, so it arrives whole only if it was quoted correctly.
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[1], "--patchpath=C:\\p q\\");
    EXPECT_EQ(arguments[2], "--forceshowui=yes");
}

TEST_F(Access, WithoutUacTheUserIsToldToGetAnAdministrator) {
    WriteFile(Game("Kelmspire II.exe"), "launcher");
    // The policy value below lies in the machine's part too, so that part must be writable until
    // the value is set. It is closed again before the repair runs.
    Platform::SetRegistryMachineWritable(true);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // EnableLUA set to 0 is how Windows records that UAC is off.
    const DWORD off = 0;
    const String::WideBuffer name("EnableLUA");
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof(off)), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_FALSE(Launcher::IsUacEnabled());
    Platform::SetRegistryMachineWritable(false);
    EXPECT_FALSE(Launcher::RepairGameRegistry());
    // Without UAC there is no elevated start to fall back on, so the user gets one message
    // instead.
    ASSERT_EQ(ShownBoxes().size(), 1u);
    EXPECT_NE(ShownBoxes()[0].text.find("administrator privileges"), std::string::npos);
}

TEST_F(Access, TheWriteCheckPassesOnlyForAWritableGameFolder) {
    ASSERT_TRUE(File::CreateDirectoryPath(m_game.c_str(), true));
    // The check is given no path, so the game folder is made the working directory first.
    ASSERT_TRUE(File::SetWorkingDirectory(m_game.c_str()));
    EXPECT_TRUE(Launcher::CheckWriteAccess());
    EXPECT_NE(LogText().find(Launcher::kGameFolderSddl), std::string::npos);
    EXPECT_EQ(std::string(Launcher::kGameFolderSddl).find("GA;;;BU"), std::string::npos);
    // A registry that cannot be written does not fail the check while the folder can.
    Platform::SetRegistryMachineWritable(false);
    EXPECT_TRUE(Launcher::CheckWriteAccess());
    EXPECT_TRUE(ShownBoxes().empty());
    EXPECT_FALSE(Launcher::GrantFileFullAccess(Game("missing")));
    // The working directory belongs to the whole process, so it is moved out of the game folder
    // before the test ends.
    ASSERT_TRUE(File::SetWorkingDirectory(m_root.Path().c_str()));
}

TEST_F(Access, TheGameStartsWithItsArgumentsAndTheUpdateLeftoversGo) {
    EXPECT_FALSE(Launcher::RunGame("--patch=none")) << "no start program";
    CopyEcho(Game("Support/KM2Switcher.exe"));
    // Two leftovers of an update, a file that must survive, and a staged file that must go
    // together with its folder.
    WriteFile(Game("game-component-DL"), "x");
    WriteFile(Game("update.Torrent"), "x");
    WriteFile(Game("keep.txt"), "x");
    WriteFile(Game("Updates/staged.tnk"), "x");
    ASSERT_TRUE(Launcher::RunGame("--test --driverwarning=1"));
    const std::vector<std::string> arguments = EchoedArguments();
    ASSERT_GE(arguments.size(), 3u);
    // Only the last two arguments are compared, so others may stand between the program's name and
    // them.
    EXPECT_EQ(arguments[arguments.size() - 2], "--test");
    EXPECT_EQ(arguments.back(), "--driverwarning=1");
    EXPECT_FALSE(File::IsFile(Game("game-component-DL").c_str()));
    EXPECT_FALSE(File::IsFile(Game("update.Torrent").c_str()));
    EXPECT_TRUE(File::IsFile(Game("keep.txt").c_str()));
    EXPECT_FALSE(File::IsDirectory(Game("Updates").c_str()));

    EXPECT_FALSE(Launcher::RunLaunchTargetOrGame("--patch=none"));
    // Removes what an earlier start wrote, so the arguments read below can only come from the
    // launch target.
    std::remove(m_echo.c_str());
    std::string error;
    ASSERT_TRUE(Launcher::ParseCommandLine({"--launchtarget=" + Game("Support/KM2Switcher.exe")}, error));
    EXPECT_TRUE(Launcher::RunGameWithPatchResult(false));
    const std::vector<std::string> target = EchoedArguments();
    // The program's name and one argument: the false passed above has become "--patch=failed".
    ASSERT_EQ(target.size(), 2u);
    EXPECT_EQ(target[1], "--patch=failed");
}
