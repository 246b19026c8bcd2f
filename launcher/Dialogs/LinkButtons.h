#pragma once
// The link buttons of the help page and the options menu: their rows (id, place, skin images)
// and which of them a locale shows and enables.
#include <cstdint>
#include <string>
#include <vector>

namespace Launcher {

struct LinkButtonRow {
    int id;
    int x, y, width, height;
    const char* normal;
    const char* hover;
    const char* pressed;
    const char* disabled;
};

// Ended by a row whose id is 0.
extern const LinkButtonRow kHelpButtonRows[];
extern const LinkButtonRow kMenuButtonRows[];

struct LinkButtonState {
    int id;
    int x, y, width, height;
    bool shown;
    bool enabled;
};

// The help page for a locale index: the system information only for zhCN and enCN; no parental
// controls for the Chinese locales, whose repair and system-information buttons move up; a
// link whose translated address begins with "disabled" is disabled.
std::vector<LinkButtonState> HelpButtonStates(int32_t localeIndex);
// The menu: no parental controls for the Chinese locales.
std::vector<LinkButtonState> MenuButtonStates(int32_t localeIndex);
// The translated address of a help link's button, or null for a button without one.
const char* HelpLinkKey(int id);
bool IsDisabledLink(const std::string& address);

}  // namespace Launcher
