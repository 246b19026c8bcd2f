#pragma once
// Owner-drawn buttons drawn from state bitmaps, with shaped regions and shadowed, outlined
// text, and the skinned dialog frame with its caption buttons and caption drag.
#include "Shared/SkinHandling/HXCustomWnd.h"

class CHXBmpButton : public CHXBmpWnd {
public:
    struct TextStyle {
        int styleId = -1;
        int shadowOffset = 3;
        int shadowSize = 2;  // used clamped to 0..5
        BYTE outline = 1;
        COLORREF shadowColour = 0;
        COLORREF outlineColour = 0x050B0E;
        COLORREF normalColour = 0x519AAE;
        int pressedShiftX = 2;
        int pressedShiftY = 1;
        COLORREF hoverColour = 0x519AAE;
        COLORREF pressedColour = 0x519AAE;
        COLORREF disabledColour = 0x7F7F7F;
        HFONT font = nullptr;
    };

    ~CHXBmpButton() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;
    void SizeToBitmap() override;

    // The bitmaps stay the caller's.
    void SetStateBitmaps(HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled, COLORREF key = kHXBitmapKey,
                         int keyX = 0, int keyY = 0);
    void SetOverlayBitmaps(HBITMAP enabled, HBITMAP disabled);
    void SetShape(int cutSize);
    void SetElliptic(bool elliptic) { m_elliptic = elliptic; }
    void SetDrawText(bool drawText) { m_drawText = drawText; }
    void SetDefaultFont(HFONT font) { m_defaultFont = font; }
    TextStyle& Style() { return m_style; }

    void ApplyShape();
    // False when there is no normal bitmap.
    bool DrawItem(const DRAWITEMSTRUCT& item);
    void DrawText(HDC dc, UINT state);

    bool IsHovering() const { return m_hover; }
    bool IsChecked() const { return m_checked; }

private:
    void DeleteStateBitmaps();
    void DeleteOverlays();
    COLORREF KeyOf(CSkinMemDC& memory, HBITMAP bitmap);

    bool m_ownsStates = false;
    HBITMAP m_states[4] = {};  // normal, hover, pressed, disabled
    bool m_ownsOverlays = false;
    HBITMAP m_overlays[2] = {};  // enabled, disabled
    bool m_tracking = false;
    bool m_hover = false;
    bool m_checked = false;
    bool m_elliptic = false;
    int m_cutSize = 0;
    HRGN m_region = nullptr;
    bool m_drawText = false;
    HFONT m_defaultFont = nullptr;
    TextStyle m_style;
    COLORREF m_key = kHXBitmapKey;
    int m_keyX = 0;
    int m_keyY = 0;
};

void InitTextStyle(CHXBmpButton::TextStyle* style);

class CHXBmpDlg : public CHXBmpWnd {
public:
    static constexpr int kCloseId = 255;
    static constexpr int kMinimizeId = 254;
    static constexpr int kCaptionHeight = 27;

    ~CHXBmpDlg() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;
    void Paint(HDC dc) override;
    virtual void PositionCaptionButtons();

    // which: 1 close, 2 minimise. The bitmaps stay the caller's.
    void SetCaptionButtonBitmaps(int which, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled);
    void SetIcon(HICON icon) { m_icon = icon; }
    void SetRoundTop(bool roundTop) { m_roundTop = roundTop; }
    // A click on the icon opens the system menu.
    void SetIconMenu(bool iconMenu) { m_iconMenu = iconMenu; }
    // Without Size and Maximize, Restore only while minimised, Minimize only while not, Move
    // grayed, Close the default.
    void TrimSystemMenu();
    void UpdateRegion();

    HWND GetCloseButton() const { return m_closeWindow; }
    HWND GetMinimizeButton() const { return m_minimizeWindow; }
    CHXBmpButton& CloseButton() { return m_close; }

private:
    void CreateCaptionButtons();
    void DestroyCaptionButtons();
    void CreateCaptionFont();
    RECT CaptionRect() const;
    void OpenIconMenu(LPARAM click);

    HICON m_icon = nullptr;
    bool m_roundTop = true;
    bool m_iconMenu = false;
    HRGN m_region = nullptr;
    HWND m_closeWindow = nullptr;
    HWND m_minimizeWindow = nullptr;
    CHXBmpButton m_close;
    CHXBmpButton m_minimize;
    HBITMAP m_captionBitmaps[8] = {};
    bool m_ownsCaptionBitmaps = false;
    RECT m_iconRect = {8, 8, 24, 24};
    unsigned m_captionFlags = 0;
    HFONT m_captionFont = nullptr;
};
