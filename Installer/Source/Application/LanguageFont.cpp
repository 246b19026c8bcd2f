// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"
#undef ERROR

#include "Application/LanguageFont.h"

#include <algorithm>
#include <string>

#include "Application/InstallerWindow.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Services/SymbolTable.h"

namespace {

constexpr BYTE kAntialiasedQuality = 4;
// A LOGFONTW face name holds 32 UTF-16 units, so 31 leaves room for the terminating zero.
constexpr size_t kFaceNameLength = 31;

}  // namespace

HFONT CreateNamedFont(const char* faceName, int size, BYTE quality) {
    LOGFONTW face{};
    // A negative height asks for the character height without internal leading: size 12 becomes
    // -12, while +12 would mean the whole cell and give smaller letters.
    face.lfHeight = -size;
    face.lfCharSet = DEFAULT_CHARSET;
    face.lfQuality = quality;
    const std::u16string name = Utf8ToWide(faceName ? faceName : "");
    // Longer names are cut; the terminator comes from the zeroed structure, not from the copy.
    std::copy_n(name.begin(), std::min(name.size(), kFaceNameLength), face.lfFaceName);
    return CreateFontIndirectW(&face);
}

BOOL CALLBACK SetChildFont(HWND child, LPARAM) {
    // WM_SETFONT does not hand the font over to the control, so one shared font must outlive all
    // the children that use it.
    static const HFONT font = CreateNamedFont("Gulim", 12, kAntialiasedQuality);  // never freed
    (void)SendMessageW(child, WM_SETFONT, WPARAM(font), TRUE);
    return TRUE;
}

void ApplyLanguageFont(HWND window, UINT message) {
    if (message != WM_INITDIALOG)
        return;
    if (::PageLocalization.Expand("{LanguageCode}") == "Korean" && !IsWindowsNT())
        (void)EnumChildWindows(window, &SetChildFont, 0);
    SetInstallerIcon(window);
}
