// What the preference pages read and store: each control's setting both ways, the settings files
// a whole load and store leaves, the download mode of the two check boxes, the languages offered
// and a language choice, and the settings-folder scan.
#include <gtest/gtest.h>

#include "Dialogs/PreferenceSettings.h"
#include "LauncherFixture.h"
#include "Settings/GameConfig.h"
#include "Shared/Version/VersionFixtures.h"
#include "Window/Listeners.h"

namespace {

using Launcher::ControlStateOfSetting;
using Launcher::SettingOfControlState;

// The fourth column is what the state stores, and it need not equal the value read. "2" for the
// terrain texture reads as state 0, which stores "1", and "48" channels reads as state 0, which
// stores "32".
TEST(PreferenceSettings, EachControlReadsAndStoresItsSetting) {
    struct Row {
        int id;
        const char* value;
        int state;
        const char* stored;
    };
    // Full screen and terrain texture run against their settings, so "0" gives state 1 and state 1
    // stores "0". Anisotropic carries its number through as it is ("4" gives 4), and unreadable
    // text such as "junk" or "yes" falls to state 0.
    const Row rows[] = {
        {Launcher::kFullScreen, "0", 1, "0"},       {Launcher::kFullScreen, "1", 0, "1"},
        {Launcher::kTerrainTexture, "0", 1, "0"},   {Launcher::kTerrainTexture, "2", 0, "1"},
        {Launcher::kAnisotropic, "4", 4, "4"},      {Launcher::kAnisotropic, "junk", 0, "0"},
        {Launcher::kSoundChannels, "64", 1, "64"},  {Launcher::kSoundChannels, "48", 0, "32"},
        {Launcher::kTerrainHighlight, "1", 1, "1"}, {Launcher::kTrilinearFilter, "yes", 0, "0"},
        {Launcher::kSoundHardware, "1", 1, "1"},
    };
    for (const Row& row : rows) {
        // The state that reading must give is also the input of the storing check below, so one
        // row proves both directions without one function's result feeding the other.
        EXPECT_EQ(ControlStateOfSetting(row.id, row.value), row.state) << row.id << " " << row.value;
        EXPECT_EQ(SettingOfControlState(row.id, row.state), row.stored) << row.id << " " << row.state;
    }
}

TEST(PreferenceSettings, TheCheckBoxesGiveTheDownloadModeAndBack) {
    struct Row {
        bool whilePlaying, afterExiting;
        int mode;
    };
    // A cleared first box adds 2 and a cleared second box adds 1: playing off and exiting on gives
    // 2, both off gives 3.
    for (const Row& row : {Row{true, true, 0}, Row{true, false, 1}, Row{false, true, 2}, Row{false, false, 3}}) {
        EXPECT_EQ(Launcher::DownloadModeOfChecks(row.whilePlaying, row.afterExiting), row.mode);
        // Both start as the opposite of the expected answer, so a function that leaves one of its
        // outputs unwritten fails the row.
        bool whilePlaying = !row.whilePlaying;
        bool afterExiting = !row.afterExiting;
        Launcher::ChecksOfDownloadMode(row.mode, whilePlaying, afterExiting);
        EXPECT_EQ(whilePlaying, row.whilePlaying);
        EXPECT_EQ(afterExiting, row.afterExiting);
    }
}

class GamePreferences : public LauncherTests::LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        LoadLocalizedText();
    }
    // Reads the file again at each call, so a test sees what the latest store left on disk.
    std::string Kcf(const char* name) const { return Launcher::ReadTextFile(Game(std::string("KCF/") + name)); }
};

TEST_F(GamePreferences, StoredControlsReachTheRunOnceFileAndFullScreenOnlyWhileVisible) {
    VersionFixtures::WriteFile(Game("KCF/Config.kcf"),
                               "SET gxWindow \"1\"\nSET shadowLevel \"1\"\n"
                               "SET textureFilteringMode \"2\"\nSET Sound_NumChannels \"32\"\n");
    GameConfig config(m_game);
    // No control in these tests has state -1, so a slot that the load skips cannot pass for an
    // unchecked 0.
    int states[7] = {-1, -1, -1, -1, -1, -1, -1};
    Launcher::LoadGameControls(config, states);
    EXPECT_EQ(states[0], 0) << "windowed: full screen unchecked";
    EXPECT_EQ(states[2], 2);
    states[0] = 1;  // full screen
    states[2] = 5;
    states[5] = 1;  // 64 channels
    // The last argument says whether the full-screen control is visible. With false its changed
    // state must not reach the file, while the two other changes must.
    ASSERT_TRUE(Launcher::StoreGameControls(config, states, false));
    const std::string hidden = Kcf("RunOnce_Launcher.kcf");
    EXPECT_EQ(hidden.find("gxWindow"), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("SET textureFilteringMode \"5\""), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("SET Sound_NumChannels \"64\""), std::string::npos) << hidden;

    // The same states are stored again with the control visible; now state 1 comes out as gxWindow
    // "0", the inverted form.
    ASSERT_TRUE(Launcher::StoreGameControls(config, states, true));
    EXPECT_NE(Kcf("RunOnce_Launcher.kcf").find("SET gxWindow \"0\""), std::string::npos);
    // Config.kcf began with gxWindow "1", so finding "0" there would mean that the store wrote to
    // the wrong file.
    EXPECT_EQ(Kcf("Config.kcf").find("gxWindow \"0\""), std::string::npos) << "the game's own file stays";
}

TEST_F(GamePreferences, OnlyNamedLanguagesAreOfferedAndOnlyFromTwoOn) {
    // One language leaves nothing to choose between, so the list is empty even though index 0 has
    // a name.
    EXPECT_TRUE(Launcher::ListLanguageItems({0}).empty());
    // Indexes 5 and 8 drop out for want of a name. The two that stay keep their locale index, so
    // the second item carries 13 and not its place in the list.
    const std::vector<Launcher::LanguageItem> items = Launcher::ListLanguageItems({0, 5, 8, 13});
    ASSERT_EQ(items.size(), 2u) << "enSG and jaJP have no name";
    EXPECT_EQ(items[0].localeIndex, 0);
    EXPECT_EQ(items[0].text, GetLocalizedText("LangenUS"));
    EXPECT_EQ(items[1].localeIndex, 13);
}

// The count lives in the window's own user data, which starts at 0, so two windows of one class
// count apart.
LRESULT CountLanguageChanges(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP + 100)
        SetWindowLongPtrW(window, GWLP_USERDATA, GetWindowLongPtrW(window, GWLP_USERDATA) + 1);
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(GamePreferences, ALanguageChoiceRewritesTheLocaleAndReachesEveryListener) {
    const std::string config = "SET gxWindow \"1\"\nSET locale \"enUS\"\n";
    VersionFixtures::WriteFile(Game("KCF/Config.kcf"), config);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &CountLanguageChanges;
    windowClass.lpszClassName = u"HxLanguageListener";
    (void)RegisterClassExW(&windowClass);
    HWND first =
        CreateWindowExW(0, u"HxLanguageListener", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    HWND second =
        CreateWindowExW(0, u"HxLanguageListener", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    Listeners::RegisterListener(first);
    Listeners::RegisterListener(second);
    // Dispatches whatever waits for this thread's windows before it reads the count, as a posted
    // message reaches the window procedure only through such a loop. The count adds up over calls
    // and is not reset.
    auto heard = [&](HWND window) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        return GetWindowLongPtrW(window, GWLP_USERDATA);
    };

    int32_t remembered = 0;
    // Choice 0 equals the remembered index and -1 is no language; both must return false before
    // anything is written or sent.
    EXPECT_FALSE(Launcher::ApplyLanguageChoice(0, remembered, m_game)) << "the active language";
    EXPECT_FALSE(Launcher::ApplyLanguageChoice(-1, remembered, m_game));
    EXPECT_EQ(Kcf("Config.kcf"), config) << "nothing written";
    EXPECT_EQ(heard(first), 0) << "nothing broadcast";

    EXPECT_TRUE(Launcher::ApplyLanguageChoice(1, remembered, m_game));
    EXPECT_EQ(remembered, 1);
    // The line before the locale comes back unchanged, so the rewrite replaces one setting and
    // keeps the rest of the file.
    EXPECT_EQ(Kcf("Config.kcf"), "SET gxWindow \"1\"\nSET locale \"deDE\"\n");
    EXPECT_EQ(heard(first), 1);
    EXPECT_EQ(heard(second), 1);

    // The windows leave the listener list while their handles are still valid, so no broadcast can
    // go to a destroyed window.
    Listeners::UnregisterListener(first);
    Listeners::UnregisterListener(second);
    DestroyWindow(first);
    DestroyWindow(second);
}

TEST_F(GamePreferences, TheScanTakesTheConfigFileThenTheRunOnceFiles) {
    // The old entry shows that the list is emptied even when the scan fails for want of a folder.
    std::vector<std::string> found = {"left over"};
    EXPECT_FALSE(Launcher::ListGameConfigFiles(Game("KCF"), found)) << "no folder";
    EXPECT_TRUE(found.empty());
    // Case does not matter to the scan: config.KCF and RUNONCE.kcf count. The space in "RunOnce
    // x.kcf", the extra ending of Config.kcf.bak and the unrelated notes.txt keep those three out.
    for (const char* name : {"RunOnce_Launcher.kcf", "config.KCF", "RunOnce-2.kcf", "RunOnce x.kcf", "Config.kcf.bak",
                             "notes.txt", "RUNONCE.kcf"})
        VersionFixtures::WriteFile(Game(std::string("KCF/") + name), "x");
    // This makes a folder whose own name would match, to show that the scan takes files and not
    // directories.
    VersionFixtures::WriteFile(Game("KCF/RunOnceFolder.kcf/inner"), "x");
    ASSERT_TRUE(Launcher::ListGameConfigFiles(Game("KCF"), found));
    std::vector<std::string> names;
    for (const std::string& path : found)
        names.push_back(path.substr(path.rfind('/') + 1));
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "config.KCF");
    // The config file's first place is checked before sorting because that order matters. The
    // others are sorted since a folder lists its files in no fixed order; by byte value 'U' comes
    // before 'u' and '-' before '_'.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names[1], "RUNONCE.kcf");
    EXPECT_EQ(names[2], "RunOnce-2.kcf");
    EXPECT_EQ(names[3], "RunOnce_Launcher.kcf");
}

}  // namespace
