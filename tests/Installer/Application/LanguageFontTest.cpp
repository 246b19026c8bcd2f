// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"
#undef ERROR

#include "Application/LanguageFont.h"

#include <gtest/gtest.h>

#include <string>

#include "Application/InstallerWindow.h"
#include "Platform/System/Version.h"
#include "Services/SymbolTable.h"

namespace {

// WM_GETFONT returns null for a control that was given no font. That case and a failed GetObjectW
// both give an empty name, which counts as not Gulim.
std::u16string FaceOf(HWND window) {
    LOGFONTW face{};
    HFONT font = HFONT(SendMessageW(window, WM_GETFONT, 0, 0));
    if (!font || !GetObjectW(font, sizeof(face), &face))
        return u"";
    return face.lfFaceName;
}

// Korean page texts need Gulim on every control, nested ones too, on systems outside the NT
// family; every dialog gets the installer's icons.
TEST(ApplyLanguageFont, GulimForKoreanPagesOutsideNTAndTheIconsAlways) {
    // Gulim needs all three conditions: the exact code "Korean", a platform other than NT, and the
    // dialog's first message. The lower-case row shows that case matters. The icons depend on the
    // message alone.
    struct Row {
        const char* languageCode;
        DWORD platform;
        UINT message;
        bool gulim;
        bool icons;
    } rows[] = {
        {"Korean", VER_PLATFORM_WIN32_WINDOWS, WM_INITDIALOG, true, true},
        {"Korean", VER_PLATFORM_WIN32_NT, WM_INITDIALOG, false, true},  // NT has the letters
        {"korean", VER_PLATFORM_WIN32_WINDOWS, WM_INITDIALOG, false, true},
        {"English", VER_PLATFORM_WIN32_WINDOWS, WM_INITDIALOG, false, true},
        {"Korean", VER_PLATFORM_WIN32_WINDOWS, WM_SETTEXT, false, false},  // set up only once
    };
    for (const Row& row : rows) {
        // The row's index labels its failures, because several rows share the same language code.
        const std::string where = std::to_string(&row - rows);
        ::PageLocalization.Clear();
        ::PageLocalization.Set("LanguageCode", row.languageCode);
        Platform::OSVersion version;
        version.platformId = row.platform;
        Platform::SetOSVersion(version);
        HWND parent = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(parent, nullptr);
        HWND first = CreateWindowExW(0, u"Static", u"a", WS_CHILD, 0, 0, 50, 20, parent, nullptr, nullptr, nullptr);
        HWND group = CreateWindowExW(0, u"Static", u"", WS_CHILD, 0, 30, 100, 50, parent, nullptr, nullptr, nullptr);
        // This button is a child of the group and a grandchild of the window, so setting fonts on
        // direct children alone would miss it.
        HWND nested = CreateWindowExW(0, u"Button", u"b", WS_CHILD, 0, 0, 50, 20, group, nullptr, nullptr, nullptr);
        ApplyLanguageFont(parent, row.message);
        for (HWND child : {first, group, nested})
            EXPECT_EQ(FaceOf(child) == u"Gulim", row.gulim) << where;
        // The font goes to the controls; the window itself keeps what it had.
        EXPECT_NE(FaceOf(parent), u"Gulim") << where;
        const HICON big = HICON(SendMessageW(parent, WM_GETICON, ICON_BIG, 0));
        const HICON small = HICON(SendMessageW(parent, WM_GETICON, ICON_SMALL, 0));
        // The null check matters because two missing icons would otherwise compare as equal.
        EXPECT_EQ(big == GetInstallerIcon().large && big != nullptr, row.icons) << where;
        EXPECT_EQ(small == GetInstallerIcon().small && small != nullptr, row.icons) << where;
        // Destroying the parent also destroys its three descendants, so they need no calls of
        // their own.
        DestroyWindow(parent);
    }
    // The version is process-wide, and a row's platform would otherwise carry over into later
    // tests.
    Platform::ResetOSVersion();
    ::PageLocalization.Clear();
}

TEST(ApplyLanguageFont, NamedFontsTakeFaceSizeAndQuality) {
    HFONT font = CreateNamedFont("Gulim", 12, 4);
    ASSERT_NE(font, nullptr);
    LOGFONTW face{};
    ASSERT_TRUE(GetObjectW(font, sizeof(face), &face));
    EXPECT_EQ(std::u16string(face.lfFaceName), u"Gulim");
    // GDI reads a negative height as the height of the characters and a positive one as that of
    // the whole cell, so size 12 is stored as -12.
    EXPECT_EQ(face.lfHeight, -12);
    EXPECT_EQ(face.lfCharSet, DEFAULT_CHARSET);
    EXPECT_EQ(face.lfQuality, 4);
    // Weight 0 leaves the choice to the font mapper.
    EXPECT_EQ(face.lfWeight, 0);
    (void)DeleteObject(font);
    HFONT cut = CreateNamedFont("A face name far longer than thirty-one characters", 9, 0);
    ASSERT_TRUE(GetObjectW(cut, sizeof(face), &face));
    // lfFaceName holds 32 characters including the closing zero, so a longer name is cut to 31 and
    // still ends properly.
    EXPECT_EQ(std::u16string(face.lfFaceName).size(), 31u);
    (void)DeleteObject(cut);
}

}  // namespace
