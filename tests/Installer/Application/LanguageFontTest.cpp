#include "Application/LanguageFont.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/Gdi.h"
#include "Platform/UserInfo.h"

namespace {

std::u16string FaceOf(HWND window) {
    LOGFONTW face{};
    HFONT font = HFONT(SendMessageW(window, WM_GETFONT, 0, 0));
    if (!font || !GetObjectW(font, sizeof(face), &face))
        return u"";
    return face.lfFaceName;
}

// Korean letters need Gulim on every control; other languages keep the template's font.
TEST(ApplyLanguageFont, EveryChildGetsGulimOnlyUnderKorean) {
    struct Row {
        LANGID language;
        UINT message;
        bool gulim;
    } rows[] = {
        {0x0409, WM_INITDIALOG, false},  // English (United States)
        {0x0412, WM_SETTEXT, false},     // Korean, but the controls are set up only once
        {0x0412, WM_INITDIALOG, true},
    };
    for (const Row& row : rows) {
        Platform::SetUserDefaultLangID(row.language);
        HWND parent = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(parent, nullptr);
        HWND first = CreateWindowExW(0, u"Static", u"a", WS_CHILD, 0, 0, 50, 20, parent, nullptr, nullptr, nullptr);
        HWND second = CreateWindowExW(0, u"Button", u"b", WS_CHILD, 0, 30, 50, 20, parent, nullptr, nullptr, nullptr);
        ApplyLanguageFont(parent, row.message);
        const std::string where = std::to_string(&row - rows);
        EXPECT_EQ(FaceOf(first) == u"Gulim", row.gulim) << where;
        EXPECT_EQ(FaceOf(second) == u"Gulim", row.gulim) << where;
        EXPECT_NE(FaceOf(parent), u"Gulim") << where;
        DestroyWindow(parent);
    }
    Platform::SetUserDefaultLangID(0);
}

}  // namespace
