#include "Application/LanguageFont.h"

#include <algorithm>
#include <iterator>

#include "Platform/Gdi.h"
#include "ScriptEngine/Localization.h"

namespace {

// One font for every dialog, as tall as the first dialog's own; never freed, the dialogs come and
// go for the whole run.
HFONT KoreanFont(HWND window) {
    static const HFONT font = [window] {
        LOGFONTW face{};
        if (HFONT current = HFONT(SendMessageW(window, WM_GETFONT, 0, 0)))
            (void)GetObjectW(current, sizeof(face), &face);
        if (face.lfHeight == 0)
            face.lfHeight = -12;
        face.lfWeight = FW_NORMAL;
        face.lfCharSet = DEFAULT_CHARSET;
        const char16_t name[] = u"Gulim";
        std::copy(std::begin(name), std::end(name), face.lfFaceName);
        return CreateFontIndirectW(&face);
    }();
    return font;
}

}  // namespace

void ApplyLanguageFont(HWND window, UINT message) {
    if (message != WM_INITDIALOG || GetUserLanguageName() != "Korean")
        return;
    const HFONT font = KoreanFont(window);
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        SendMessageW(child, WM_SETFONT, WPARAM(font), FALSE);
}
