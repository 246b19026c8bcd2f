#pragma once
// What the preference pages show and store, apart from their windows: the game settings each
// control stands for, the background-download mode of the two check boxes, the languages the
// game page offers and a language choice, and the scan of the settings folder.
#include <cstdint>
#include <string>
#include <vector>

class GameConfig;

namespace Launcher {

// The game page's controls and their settings.
enum GamePrefControl : int {
    kFullScreen = 1091,
    kTerrainTexture = 1061,
    kAnisotropic = 1062,
    kTerrainHighlight = 1063,
    kTrilinearFilter = 1065,
    kSoundChannels = 1066,
    kSoundHardware = 1067,
};
struct GameSettingControl {
    int id;
    const char* setting;
};
extern const GameSettingControl kGameSettingControls[7];

// The control state (slider position, or 1 for a checked box) that a setting's text gives.
int ControlStateOfSetting(int id, const std::string& value);
// The text a control state stores.
std::string SettingOfControlState(int id, int state);
// Loads every control's state from the settings (a setting that is missing leaves its state);
// states are indexed as kGameSettingControls.
void LoadGameControls(GameConfig& config, int states[7]);
// Sets every setting from the states and saves; "gxWindow" only when the page is visible.
bool StoreGameControls(GameConfig& config, const int states[7], bool pageVisible);

// 0 both, 1 while playing only, 2 after exiting only, 3 neither.
int DownloadModeOfChecks(bool whilePlaying, bool afterExiting);
void ChecksOfDownloadMode(int mode, bool& whilePlaying, bool& afterExiting);

struct LanguageItem {
    int32_t localeIndex;
    std::string text;  // the translated "Lang<code>"
};
// One item per supported locale that has a translated name; none unless at least two locales
// are supported.
std::vector<LanguageItem> ListLanguageItems(const std::vector<int32_t>& supported);
// A language chosen on OK: nothing for -1 or the remembered one; otherwise it is remembered, the
// game's settings get its code, the skin takes its locale and every listener hears of it.
// True when it changed.
bool ApplyLanguageChoice(int32_t chosen, int32_t& remembered, const std::string& gameDirectory);

// The settings files of the folder: its files whose names end "Config.kcf", then those whose
// names end "RunOnce" followed by letters, digits, '-' or '_' and ".kcf" (letter case ignored).
// False for a folder without files.
bool ListGameConfigFiles(const std::string& folder, std::vector<std::string>& out);

}  // namespace Launcher
