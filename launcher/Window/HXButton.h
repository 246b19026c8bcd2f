#pragma once
// The skinned push button: four state images (normal, hover, pressed, disabled) drawn over the
// parent's background, an overlay (the check mark of the skinned check boxes), and an optional
// octagon region. The window is a "Button" of style BS_OWNERDRAW; it draws itself and tells its
// parent of clicks with WM_COMMAND/BN_CLICKED as every button does.
#include <memory>
#include <string>

#include "Framework/GdiObjects.h"
#include "Framework/Wnd.h"
#include "Platform/Window/Controls.h"
#include "Window/SkinDraw.h"
#include "Window/WidgetMessages.h"

class CHXButton : public CWnd {
public:
    static constexpr DWORD kVisibleStyle = WS_CHILD | WS_VISIBLE | BS_OWNERDRAW;  // 0x5000000B
    static constexpr DWORD kHiddenStyle = WS_CHILD | BS_OWNERDRAW;                // 0x4000000B

    CHXButton() = default;
    ~CHXButton() override = default;

    bool Create(const std::string& caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);

    // Skin names; the transparent colour (kPixelColour: the pixel at x, y) is the images' key.
    void SetImages(const char* normal, const char* hover, const char* pressed, const char* disabled, COLORREF colour,
                   int x, int y);
    // Keyed magenta.
    void SetOverlayImages(const char* enabled, const char* disabled);
    void ShowOverlay(bool on);
    bool IsOverlayShown() const { return m_overlayShown; }
    void SetBackground(HBITMAP bitmap, int x, int y);
    // 0: a rectangle; n > 0 cuts every corner by n pixels (an octagon).
    void SetCornerCut(int cut);
    // A button that must never keep the focus hands it back.
    void SetFocusable(bool focusable) { m_focusable = focusable; }
    bool IsFocusable() const { return m_focusable; }
    bool IsHovering() const { return m_hover; }
    bool HasFocusFlag() const { return m_hasFocus; }

    // Draws the state image the item's state asks for; nothing without a normal image.
    virtual void DrawItem(const DRAWITEMSTRUCT& item);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Repaint(bool erase);

private:
    void PaintSelf();
    void OnHoverTracking();
    void OnSetFocus(HWND previous);
    void ApplyCornerCut();

    std::unique_ptr<CHXImage> m_normal, m_hoverImage, m_pressed, m_disabled;
    std::unique_ptr<CHXImage> m_overlayEnabled, m_overlayDisabled;
    ParentBackground m_background;
    bool m_tracking = false;
    bool m_hover = false;
    bool m_overlayShown = false;
    bool m_focusable = true;
    bool m_hasFocus = false;
    int32_t m_cornerCut = 0;
};

// A button that blanks while its animation runs. The launcher sets no frames, so a start blanks
// it for one interval and the first tick stops it.
class CHXAniButton : public CHXButton {
public:
    static constexpr UINT_PTR kTimerId = 6425;

    void StartAnimation();
    void StopAnimation();
    bool IsAnimating() const { return m_running; }
    void SetInterval(UINT milliseconds) { m_interval = milliseconds; }
    void DrawItem(const DRAWITEMSTRUCT& item) override;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Advance();

    UINT m_interval = 100;
    bool m_loop = false;
    int m_frame = -1;
    bool m_forward = true;
    bool m_running = false;
    int m_lastFrame = -1;
};
