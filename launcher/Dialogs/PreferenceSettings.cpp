/*
 * Translates between stored settings and control states, and carries out a change of language.
 * LoadGameControls and StoreGameControls walk one table of seven settings and convert each value
 * with a pair of opposite functions, so table order, state order and both conversions must agree.
 * The download mode has a similar pair for its two check boxes. ApplyLanguageChoice updates the
 * stored locale, texts and skin before telling the listeners, and ListGameConfigFiles filters a
 * folder by two patterns.
 */
#include "Dialogs/PreferenceSettings.h"

// Must come before the include: it makes the generic pcre2 names stand for the 8-bit functions,
// which take char strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>

#include "App/Locales.h"
#include "Product/Product.h"
#include "Settings/GameConfig.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "System/File/File.h"
#include "Texts/LocalizedText.h"
#include "Window/Listeners.h"

namespace Launcher {

namespace {

// Must equal kLanguageChangedMessage, which the preference pages handle.
constexpr UINT kLanguageChanged = 0x8000 + 100;  // WM_APP + 100

bool CollectFile(const File::DirectoryEntry* entry) {
    if (!entry->isDirectory)
        static_cast<std::vector<std::string>*>(entry->context)
            ->push_back(std::string(entry->directory) + "/" + entry->name);
    return true;
}

}  // namespace

// The position of a row is its index in the states arrays, so reordering rows means reordering the
// arrays in CGamePrefDlg.
const GameSettingControl kGameSettingControls[7] = {
    {kFullScreen, "gxWindow"},
    {kTerrainTexture, "shadowLevel"},
    {kAnisotropic, "textureFilteringMode"},
    {kTerrainHighlight, "specular"},
    {kTrilinearFilter, "gxTripleBuffer"},
    {kSoundChannels, "Sound_NumChannels"},
    {kSoundHardware, "Sound_EnableHardware"},
};

// Two settings run opposite to their controls: "gxWindow" "0" checks the box, and "shadowLevel"
// "0" puts the slider at 1. The anisotropic value is not limited here, and text that is no number
// gives 0.
int ControlStateOfSetting(int id, const std::string& value) {
    switch (id) {
    case kFullScreen:
        return value == "0" ? 1 : 0;
    case kTerrainTexture:
        return value == "0" ? 1 : 0;
    case kAnisotropic:
        return std::atoi(value.c_str());
    case kSoundChannels:
        return value == "64" ? 1 : 0;
    default:
        return value == "1" ? 1 : 0;
    }
}

// The way back is not exact for unlisted values: "Sound_NumChannels" "24" loads as 0 and is stored
// as "32".
std::string SettingOfControlState(int id, int state) {
    switch (id) {
    case kFullScreen:
        return state ? "0" : "1";
    case kTerrainTexture:
        return state == 1 ? "0" : "1";
    case kAnisotropic:
        return std::to_string(state);
    case kSoundChannels:
        return state == 1 ? "64" : "32";
    default:
        return state ? "1" : "0";
    }
}

void LoadGameControls(GameConfig& config, int states[7]) {
    for (size_t index = 0; index < 7; ++index) {
        std::string value;
        if (config.Get(kGameSettingControls[index].setting, value))
            states[index] = ControlStateOfSetting(kGameSettingControls[index].id, value);
    }
}

bool StoreGameControls(GameConfig& config, const int states[7], bool pageVisible) {
    for (size_t index = 0; index < 7; ++index) {
        const GameSettingControl& control = kGameSettingControls[index];
        if (control.id == kFullScreen && !pageVisible)
            continue;
        (void)config.Set(control.setting, SettingOfControlState(control.id, states[index]));  // absent: none to set
    }
    return config.Save();
}

// Both checked give 0, so the number is not a bit mask. ChecksOfDownloadMode reverses this, and
// clears both boxes for 3 or any unknown mode.
int DownloadModeOfChecks(bool whilePlaying, bool afterExiting) {
    if (whilePlaying && afterExiting)
        return 0;
    if (whilePlaying)
        return 1;
    return afterExiting ? 2 : 3;
}

void ChecksOfDownloadMode(int mode, bool& whilePlaying, bool& afterExiting) {
    whilePlaying = mode == 0 || mode == 1;
    afterExiting = mode == 0 || mode == 2;
}

std::vector<LanguageItem> ListLanguageItems(const std::vector<int32_t>& supported) {
    std::vector<LanguageItem> items;
    if (supported.size() < 2)
        return items;
    for (int32_t index : supported) {
        const std::string key = std::string("Lang") + LocaleIndexToCode(index);
        const std::string text = GetLocalizedText(key.c_str());
        if (!text.empty())  // a language without a name is not offered
            items.push_back({index, text});
    }
    return items;
}

// The order matters: the new code is written before the product's locale index is reset and read
// again, and the broadcast comes last, so that listeners fetching texts find the new language.
bool ApplyLanguageChoice(int32_t chosen, int32_t& remembered, const std::string& gameDirectory) {
    if (chosen == -1 || chosen == remembered)
        return false;
    remembered = chosen;
    (void)WriteConfigLocale(gameDirectory, LocaleIndexToCode(chosen));
    Product* product = GetProduct();
    product->ResetLocaleIndex();
    SelectLocalizedText();
    if (CSkinResMng* skin = GetSkinBitmapManager())
        (void)skin->SetLocale(LocaleIndexToCode(product->GetLocaleIndex()));
    (void)Listeners::BroadcastToListeners(kLanguageChanged, 0, 0);
    return true;
}

bool ListGameConfigFiles(const std::string& folder, std::vector<std::string>& out) {
    out.clear();
    std::vector<std::string> files;
    if (!File::EnumerateDirectory(folder.c_str(), &files, &CollectFile, false) || files.empty())
        return false;
    // Results are grouped by expression, with all matches of the first ahead of those of the
    // second. The "$" ties each match to the end of the path, so "Config.kcf.bak" is left out.
    for (const char* expression : {"Config.kcf$", "RunOnce[a-z0-9\\-\\_]*\\.kcf$"}) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED,
                                            PCRE2_CASELESS, &error, &offset, nullptr);
        if (!pattern)
            return true;
        pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
        for (const std::string& path : files)
            if (pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0, match, nullptr) >= 0)
                out.push_back(path);
        pcre2_match_data_free(match);
        pcre2_code_free(pattern);
    }
    return true;
}

}  // namespace Launcher
