// The window system first: its GDI codes include ERROR, which the status levels also name.
#include "Platform/Window/Window.h"
#undef ERROR

#include "Application/StartUp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Services/InstallLocation.h"
#include "Application/InstallerWindow.h"
#include "Application/MessageDialogs.h"
#include "Services/TextUtils.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/LegacyPatch.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Support/FileLayer.h"
#include "Support/TempFolder.h"

namespace {

int64_t g_free = -1;  // below 0: the real disk's

bool SmallDisk(File::Layer* layer, File::OpParams* p) {
    if (g_free < 0)
        return layer->below->ops[p->op](layer->below, p);
    p->value = g_free;
    return true;
}

// The required space is a number in the base its prefix gives, and the disk must have more.
TEST(StartUp, TheRequiredSpaceMustBeLessThanTheFreeSpace) {
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpGetFreeSpace, &SmallDisk}}), true);
    (void)pushed;
    TestSupport::TempFolder temp;
    SetInstallerTempFolder("Z:" + temp.Path());
    ::InstallerLocalization.Define("DiskIsTooFullFor%s", "Not enough room for %s.");
    ::InstallerProductData.Define("DisplayProductName", "Kelmspire II");
    struct Row {
        const char* required;  // null: the product asks for none
        int64_t free;
        bool passes;
    };
    const Row rows[] = {{nullptr, 0, true},
                        {"100", 100, false},
                        {"100", 101, true},
                        {"0x1000", 4096, false},
                        {"0x1000", 4097, true},
                        {"010", 8, false},
                        {"010", 9, true},
                        {"0xffffffff", 0xffffffffll, false},
                        {"0xffffffff", 0x100000000ll, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.required ? row.required : "none") + " with " + std::to_string(row.free));
        ::InstallerProductData.Clear();
        ::InstallerProductData.Define("DisplayProductName", "Kelmspire II");
        if (row.required)
            ::InstallerProductData.Define("UIRequiredSpace", row.required);
        g_free = row.free;
        testing::internal::CaptureStderr();
        const bool passed = CheckRequiredSpace();
        const std::string said = testing::internal::GetCapturedStderr();
        g_free = -1;
        EXPECT_EQ(passed, row.passes);
        EXPECT_EQ(said.find("Not enough room for Kelmspire II.") != std::string::npos, !row.passes) << said;
    }
    g_free = -1;
    SetInstallerTempFolder(std::string());
    ::InstallerProductData.Clear();
    ::InstallerLocalization.Clear();
}

// A lost close ends the loop all the same, and fails the test that waited for it.
void CALLBACK CloseAfterAMinute(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    ADD_FAILURE() << "the main window was not closed";
    PostCloseToMainWindow();
}

// The main window for the test's cycles, closed by a watchdog when a cycle never closes it.
class CycleWindow {
public:
    CycleWindow() {
        std::string error;
        m_created = CreateMainWindow(error);
        EXPECT_TRUE(m_created) << error;
        m_watchdog = SetTimer(nullptr, 0, 60000, CloseAfterAMinute);
    }
    ~CycleWindow() {
        KillTimer(nullptr, m_watchdog);
        DestroyMainWindow();
    }
    bool Created() const { return m_created; }

private:
    bool m_created = false;
    UINT_PTR m_watchdog = 0;
};

// One cycle as start-up runs it, until its end closes the main window; what it wrote to the
// standard error stream.
std::string RunCycle() {
    testing::internal::CaptureStderr();
    RunInstaller();
    EXPECT_TRUE(RunMessageLoop());
    return testing::internal::GetCapturedStderr();
}

// With "optout" the run is the legacy patch's: started for the game beside the installer, its
// thread shows its progress through the UI thread, marks the update applied and closes the main
// window, which ends the cycle with its outcome. Without a game to update nothing starts and
// the cycle ends at once instead of waiting for no one.
TEST(StartUp, WithOptOutTheLegacyPatchRunsAndItsEndClosesTheMainWindow) {
    TestSupport::TempFolder game;
    SetBootstrapPath("Z:" + ToBackslashes(game.Path()) + "\\");
    SetOptionString("optout", "Updates\\update-7.tnk");
    ConnectInstallerServices();
    ResetLegacyPatchStart();
    {
        CycleWindow window;
        ASSERT_TRUE(window.Created());
        EXPECT_NE(RunCycle().find("Kelmspire II.exe"), std::string::npos);
        EXPECT_FALSE(ProgressState::Exists());
        EXPECT_EQ(InstallerExitCode(true), kExitStartUp);

        std::ofstream(game.Join("Kelmspire II.exe")) << "MZ";
        (void)RunCycle();
        // No locale is installed: nothing to patch, and the update counts as applied.
        EXPECT_TRUE(std::filesystem::exists(game.Join("dml-update-7.applied")));
        EXPECT_TRUE(ProgressState::Exists());
        EXPECT_EQ(InstallerExitCode(true), kExitSucceeded);
    }
    ProgressState::Destroy();
    SetLegacyPatchHost(nullptr);
    SetOptionString("optout", std::string());
    SetInstallFolder(std::string());  // the legacy patch's run took the game's folder
    ResetLegacyPatchStart();
}

// The default install folder names no destination: without one, and without AutostartInstall,
// the cycle says where to start the installer from and ends instead of installing there.
TEST(StartUp, TheDefaultFolderAloneStartsNoInstall) {
    ConnectInstallerServices();
    SetInstallFolder("Z:\\Program Files\\Kelmspire II\\");
    {
        CycleWindow window;
        ASSERT_TRUE(window.Created());
        EXPECT_NE(RunCycle().find("StartFromDiscOrLauncher"), std::string::npos);
        EXPECT_FALSE(ProgressState::Exists());
    }
    SetInstallFolder(std::string());
}

}  // namespace
