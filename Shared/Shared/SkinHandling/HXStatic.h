#pragma once
// A static text over a background bitmap, with enabled and disabled colours, an underline
// while hovered for links, and an icon.
#include "Shared/SkinHandling/HXCustomWnd.h"

class CHXStatic : public CHXBmpWnd {
public:
    ~CHXStatic() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnDetach() override;
    void Paint(HDC dc) override;

    void SetColors(COLORREF text, COLORREF disabled, COLORREF background);
    // A link also needs the window style SS_NOTIFY, which detaching removes again.
    void SetLink(bool link) { m_link = link; }
    void SetAlwaysUnderline(bool underline) { m_alwaysUnderline = underline; }
    void SetExtraFormat(UINT format) { m_extraFormat = format; }

    // The DrawText flags for a static style and the extra flags.
    static UINT FormatFor(DWORD style, UINT extra);

private:
    HFONT ChooseFont();

    COLORREF m_text = 0xFFFFFF;
    COLORREF m_disabled = 0x7F7F7F;
    COLORREF m_backgroundColour = 0;
    bool m_link = false;
    bool m_tracking = false;
    bool m_hover = false;
    HFONT m_underlined = nullptr;
    UINT m_extraFormat = 0;
    HICON m_icon = nullptr;
    bool m_alwaysUnderline = false;
};
