/*
 * Provides the button tables of two link pages and works out, for a locale index, which buttons
 * are shown, which are enabled and where they stand. HelpButtonStates and MenuButtonStates first
 * copy a constant table into fresh states, all shown and enabled, and then change single entries
 * found by id. The tables themselves are never altered, so each call starts from the same layout.
 * Disabled links are decided by the translated texts, so the help states depend on the language
 * loaded at the time of the call.
 */
#include "Dialogs/LinkButtons.h"

#include "System/String/String.h"
#include "Texts/LocalizedText.h"

namespace Launcher {

namespace {

constexpr int kRepair = 1054;
constexpr int kSupport = 1055;
constexpr int kParental = 1056;
constexpr int kSystemInfo = 1060;

bool IsChineseLocale(int32_t localeIndex) {
    return localeIndex >= 13 && localeIndex <= 16;  // zhCN, zhTW, enCN, enTW
}

// Copies rows up to the one with id 0, which is not copied itself; a real button can therefore
// never have id 0.
std::vector<LinkButtonState> StatesOf(const LinkButtonRow* rows) {
    std::vector<LinkButtonState> states;
    for (const LinkButtonRow* row = rows; row->id != 0; ++row)
        states.push_back({row->id, row->x, row->y, row->width, row->height, true, true});
    return states;
}

// The pointer leads into the vector and holds only until the vector grows or is destroyed. The
// callers below use it unchecked, so the ids they ask for must stay in the tables.
LinkButtonState* Find(std::vector<LinkButtonState>& states, int id) {
    for (LinkButtonState& state : states)
        if (state.id == id)
            return &state;
    return nullptr;
}

}  // namespace

// The link rows stand 36 apart (115, 151, ... 331). HelpButtonStates repeats two of these y
// values, so moving rows here means changing them there too.
const LinkButtonRow kHelpButtonRows[] = {
    {1057, 62, 115, 248, 30, "btn_community_normal.bmp", "btn_community_over.bmp", "btn_community_down.bmp",
     "btn_community_disabled.bmp"},
    {1058, 62, 151, 248, 30, "btn_forums_normal.bmp", "btn_forums_over.bmp", "btn_forums_down.bmp",
     "btn_forums_disabled.bmp"},
    {1059, 62, 187, 248, 30, "btn_halvorixstore_normal.bmp", "btn_halvorixstore_over.bmp", "btn_halvorixstore_down.bmp",
     "btn_halvorixstore_disabled.bmp"},
    {kSupport, 62, 223, 248, 30, "btn_techsupport_normal.bmp", "btn_techsupport_over.bmp", "btn_techsupport_down.bmp",
     "btn_techsupport_disabled.bmp"},
    {kParental, 62, 259, 248, 30, "btn_parentalcontrols_normal.bmp", "btn_parentalcontrols_over.bmp",
     "btn_parentalcontrols_down.bmp", "btn_parentalcontrols_disabled.bmp"},
    {kRepair, 62, 295, 248, 30, "btn_repairtool_normal.bmp", "btn_repairtool_over.bmp", "btn_repairtool_down.bmp",
     "btn_repairtool_disabled.bmp"},
    {kSystemInfo, 62, 331, 248, 30, "btn_sysinfo_normal.bmp", "btn_sysinfo_over.bmp", "btn_sysinfo_down.bmp",
     "btn_sysinfo_disabled.bmp"},
    {1, 382, 348, 89, 36, "btn_ok_normal.jpg", "btn_ok_over.jpg", "btn_ok_down.jpg", "btn_ok_disabled.jpg"},
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// The parental row is the last link, so hiding it leaves no gap and nothing has to move up.
const LinkButtonRow kMenuButtonRows[] = {
    {1053, 62, 115, 248, 30, "btn_gamepref_normal.bmp", "btn_gamepref_over.bmp", "btn_gamepref_down.bmp",
     "btn_gamepref_disabled.bmp"},
    {1052, 62, 151, 248, 30, "btn_downloaderpref_normal.bmp", "btn_downloaderpref_over.bmp",
     "btn_downloaderpref_down.bmp", "btn_downloaderpref_disabled.bmp"},
    {kParental, 62, 187, 248, 30, "btn_parentalcontrols_normal.bmp", "btn_parentalcontrols_over.bmp",
     "btn_parentalcontrols_down.bmp", "btn_parentalcontrols_disabled.bmp"},
    {1, 382, 348, 89, 36, "btn_ok_normal.jpg", "btn_ok_over.jpg", "btn_ok_down.jpg", "btn_ok_disabled.jpg"},
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// The repair, system-information and OK buttons have no key; their null result keeps them out of
// the disabled-link test.
const char* HelpLinkKey(int id) {
    switch (id) {
    case kSupport:
        return "SupportURL";
    case kParental:
        return "ParentControlURL";
    case 1057:
        return "CommunityURL";
    case 1058:
        return "ForumURL";
    case 1059:
        return "StoreURL";
    default:
        return nullptr;
    }
}

// Only the first eight characters count, in any letter case: "Disabled-x" is disabled, while an
// empty or shorter text is not.
bool IsDisabledLink(const std::string& address) {
    return address.size() >= 8 && String::EqualsNoCase(address.substr(0, 8).c_str(), "disabled");
}

std::vector<LinkButtonState> HelpButtonStates(int32_t localeIndex) {
    std::vector<LinkButtonState> states = StatesOf(kHelpButtonRows);
    LinkButtonState* systemInfo = Find(states, kSystemInfo);
    systemInfo->shown = systemInfo->enabled = localeIndex == 13 || localeIndex == 15;
    // For index 13 the repair button goes from 295 to 259 and system information from 331 to 295;
    // index 14 gets the same places, but its system information stays hidden.
    if (IsChineseLocale(localeIndex)) {
        LinkButtonState* parental = Find(states, kParental);
        parental->shown = parental->enabled = false;
        Find(states, kRepair)->y = 259;  // the second table: both move up into its place
        systemInfo->y = 295;
    }
    // Clears only the enabled flag, so a disabled link keeps its place on the page if the locale
    // shows it.
    for (LinkButtonState& state : states) {
        const char* key = HelpLinkKey(state.id);
        if (key && IsDisabledLink(GetLocalizedText(key)))
            state.enabled = false;
    }
    return states;
}

std::vector<LinkButtonState> MenuButtonStates(int32_t localeIndex) {
    std::vector<LinkButtonState> states = StatesOf(kMenuButtonRows);
    LinkButtonState* parental = Find(states, kParental);
    parental->shown = parental->enabled = !IsChineseLocale(localeIndex);
    return states;
}

}  // namespace Launcher
