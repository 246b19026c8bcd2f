/*
 * A button that paints itself from skin images and never asks its parent to draw. Mouse and focus
 * messages update a few flags and invalidate the window; the next WM_PAINT turns those flags and
 * the button's own state into a DRAWITEMSTRUCT for the virtual DrawItem. Presses and clicks are
 * left to the underlying button class. The animated button adds a timer and overrides DrawItem to
 * stay blank while it runs.
 */
#include "Window/HXButton.h"

namespace {

// Red and blue are equal, so the value is the same in COLORREF's blue-first order.
constexpr COLORREF kMagenta = 0xFF00FF;

std::unique_ptr<CHXImage> MakeImage(const char* name, COLORREF colour, int x, int y) {
    return std::unique_ptr<CHXImage>(CreateHXImage(name ? name : "", colour, x, y));
}

void DrawImage(CHXImage& image, HDC dc) {
    image.Draw(dc, RECT{0, 0, image.GetWidth(), image.GetHeight()});
}

bool Loaded(const std::unique_ptr<CHXImage>& image) {
    return image && image->IsLoaded();
}

}  // namespace

bool CHXButton::Create(const std::string& caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!CreateEx(0, "Button", caption, style, rect, parent, id))
        return false;
    // A corner cut set before the window existed could not be applied then, so it is applied now.
    ApplyCornerCut();
    return true;
}

void CHXButton::SetImages(const char* normal, const char* hover, const char* pressed, const char* disabled,
                          COLORREF colour, int x, int y) {
    // Assigning frees the image held before, so the set can be replaced at any time.
    m_normal = MakeImage(normal, colour, x, y);
    m_hoverImage = MakeImage(hover, colour, x, y);
    m_pressed = MakeImage(pressed, colour, x, y);
    m_disabled = MakeImage(disabled, colour, x, y);
    if (m_hWnd && IsWindowVisible())
        Repaint(false);
}

void CHXButton::SetOverlayImages(const char* enabled, const char* disabled) {
    m_overlayEnabled = MakeImage(enabled, kMagenta, 0, 0);
    m_overlayDisabled = MakeImage(disabled, kMagenta, 0, 0);
    if (m_hWnd && IsWindowVisible())
        Repaint(false);
}

void CHXButton::ShowOverlay(bool on) {
    m_overlayShown = on;
    if (m_hWnd)
        Repaint(false);
}

// Does not repaint; the new background appears with the next paint.
void CHXButton::SetBackground(HBITMAP bitmap, int x, int y) {
    m_background = {bitmap, x, y};
}

void CHXButton::SetCornerCut(int cut) {
    m_cornerCut = cut;
    ApplyCornerCut();
}

void CHXButton::Repaint(bool erase) {
    Invalidate(erase);
}

void CHXButton::ApplyCornerCut() {
    const int a = m_cornerCut;
    if (!m_hWnd || a <= 0)
        return;
    const RECT window = GetWindowRect();
    const int w = window.right - window.left;
    const int h = window.bottom - window.top;
    // A cut of 3 on a 100 x 20 button gives (0, 3), (3, 0), (97, 0), (100, 3), (100, 16), (97,
    // 19), (3, 19) and (0, 16).
    const POINT points[] = {{0, a},         {a, 0},         {w - a, 0}, {w, a},
                            {w, h - a - 1}, {w - a, h - 1}, {a, h - 1}, {0, h - a - 1}};
    HRGN region = CreatePolygonRgn(points, 8, WINDING);
    if (region)
        SetWindowRgn(m_hWnd, region, TRUE);
}

void CHXButton::DrawItem(const DRAWITEMSTRUCT& item) {
    if (!Loaded(m_normal))
        return;
    CHXImage* image = m_normal.get();
    // The order sets the priority: disabled beats pressed, and pressed beats hover.
    if (item.itemState & ODS_DISABLED)
        image = m_disabled.get();
    else if (item.itemState & ODS_SELECTED)
        image = m_pressed.get();
    else if (m_hover)
        image = m_hoverImage.get();
    // Drawn first, at the normal image's size, so that it shows through the transparent pixels of
    // the state image.
    if (m_background.bitmap)
        m_background.Draw(item.hDC, m_normal->GetWidth(), m_normal->GetHeight());
    if (image)
        DrawImage(*image, item.hDC);
    // Both overlay images must be loaded, although only one of them is drawn.
    if (m_overlayShown && Loaded(m_overlayEnabled) && Loaded(m_overlayDisabled))
        DrawImage(IsWindowEnabled(m_hWnd) ? *m_overlayEnabled : *m_overlayDisabled, item.hDC);
}

// The stand-in's owner-drawn button asks its parent; this one answers itself, as a reflected
// WM_DRAWITEM would.
void CHXButton::PaintSelf() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(m_hWnd, &paint);
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = UINT(GetDlgCtrlID(m_hWnd));
    item.itemAction = ODA_DRAWENTIRE;
    // The pressed state is kept by the underlying button class, so it is asked directly, past this
    // class's WindowProc.
    item.itemState |= (DefWindowProc(BM_GETSTATE, 0, 0) & BST_PUSHED) ? ODS_SELECTED : 0;
    item.itemState |= GetFocus() == m_hWnd ? ODS_FOCUS : 0;
    item.itemState |= IsWindowEnabled(m_hWnd) ? 0 : ODS_DISABLED;
    item.hwndItem = m_hWnd;
    item.hDC = dc;
    ::GetClientRect(m_hWnd, &item.rcItem);
    // A virtual call, which is how CHXAniButton gets to blank the button.
    DrawItem(item);
    EndPaint(m_hWnd, &paint);
}

void CHXButton::OnHoverTracking() {
    if (m_tracking)
        return;
    // One request yields one hover, after 1 ms, and one leave. m_tracking keeps further mouse
    // moves from asking again until WM_MOUSELEAVE clears it.
    TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE | TME_HOVER, m_hWnd, 1};
    m_tracking = TrackMouseEvent(&track) != FALSE;
}

void CHXButton::OnSetFocus(HWND previous) {
    if (m_focusable) {
        m_hasFocus = true;
        Repaint(true);
        return;
    }
    auto* previousButton = dynamic_cast<CHXButton*>(CWnd::FromHandle(previous));
    // Focus goes to the parent when the previous window is gone or is another button that refuses
    // focus; otherwise two such buttons would pass it back and forth without end.
    if (!previous || !::IsWindow(previous) || (previousButton && !previousButton->m_focusable))
        previous = ::GetParent(m_hWnd);
    if (previous)
        ::SetFocus(previous);
}

LRESULT CHXButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The background holder sees every message first, and one it takes goes no further.
    if (m_background.Take(message, wParam, lParam))
        return 0;
    switch (message) {
    case WM_PAINT:
        PaintSelf();
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_MOUSEMOVE:
        OnHoverTracking();
        break;
    case WM_MOUSEHOVER:
        m_hover = true;
        Repaint(true);
        return 0;
    case WM_MOUSELEAVE:
        m_tracking = false;
        if (m_hover) {
            m_hover = false;
            Repaint(true);
        }
        return 0;
    case WM_SETFOCUS:
        OnSetFocus(reinterpret_cast<HWND>(wParam));
        // The button class does not see this message, whereas WM_KILLFOCUS is passed on to it.
        return 0;
    case WM_KILLFOCUS:
        m_hasFocus = false;
        Repaint(true);
        break;
    case WM_SIZE:
        // The octagon is computed from the window size, so a resize needs a new one.
        ApplyCornerCut();
        break;
    default:
        break;
    }
    // The button's own handling (press, capture, click) below the layer's message map.
    return DefWindowProc(message, wParam, lParam);
}

void CHXAniButton::StartAnimation() {
    // Stopping the old timer first makes a restart wait a full interval again.
    KillTimer(kTimerId);
    m_running = true;
    SetTimer(kTimerId, m_interval);
}

void CHXAniButton::StopAnimation() {
    m_frame = 0;
    m_running = false;
    KillTimer(kTimerId);
}

void CHXAniButton::DrawItem(const DRAWITEMSTRUCT& item) {
    if (item.itemState & (ODS_SELECTED | ODS_DISABLED)) {
        // Pressing or disabling the button ends the animation, so its state image shows at once.
        StopAnimation();
        CHXButton::DrawItem(item);
        return;
    }
    if (m_running)
        return;  // no frame images: the button is blank while it runs
    CHXButton::DrawItem(item);
}

void CHXAniButton::Advance() {
    if (m_forward) {
        // With the defaults m_frame goes from -1 to 0, which is above the m_lastFrame of -1, so
        // without looping the first tick stops the animation.
        if (++m_frame > m_lastFrame) {
            if (m_loop)
                m_frame = 0;
            else
                StopAnimation();
        }
        return;
    }
    if (--m_frame < 0) {
        if (m_loop)
            m_frame = m_lastFrame;
        else
            StopAnimation();
    }
}

LRESULT CHXAniButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kTimerId) {
        if (m_running) {
            // Repaint only marks the window; the paint itself comes after Advance. On the tick
            // that stops the animation it therefore finds m_running false and draws the button
            // again.
            Repaint(true);
            Advance();
        }
        return 0;
    }
    if (message == WM_DESTROY)
        KillTimer(kTimerId);
    return CHXButton::WindowProc(message, wParam, lParam);
}
