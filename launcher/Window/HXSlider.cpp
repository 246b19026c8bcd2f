/*
 * Turns mouse input and trackbar messages into a position, and draws track, fill and thumb from
 * it. A press captures the mouse, moves update the position while the capture lasts, and the
 * release ends it; m_moved remembers across these steps whether anything changed. The mouse path
 * reports to the parent, while SetPos and the TBM_ messages change the position silently. Mouse
 * handling and painting start only once a thumb image is loaded.
 */
#include "Window/HXSlider.h"

#include <algorithm>

namespace {

constexpr COLORREF kMagenta = 0xFF00FF;

// The macros keep the sign, which matters under capture: 5 pixels left of the window must read as
// -5, not 65531.
POINT PointOf(LPARAM lParam) {
    return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
}

}  // namespace

bool CHXSlider::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, nullptr, "", style, rect, parent, id);
}

void CHXSlider::SetImages(const char* thumb, const char* track, const char* fill) {
    m_thumb.DeleteObject();
    m_track.DeleteObject();
    m_fill.DeleteObject();
    (void)m_thumb.LoadBitmap(thumb, 0);
    (void)m_track.LoadBitmap(track, 0);
    (void)m_fill.LoadBitmap(fill, 0);
}

void CHXSlider::SetBackground(HBITMAP bitmap, int x, int y) {
    m_background = {bitmap, x, y};
}

void CHXSlider::SetRange(int minimum, int maximum, bool redraw) {
    m_minimum = minimum;
    m_maximum = maximum;
    // std::clamp needs its upper bound not below the lower one, hence the max. An inverted range
    // such as 10 to 5 pins the position to 10.
    m_position = std::clamp(m_position, minimum, std::max(minimum, maximum));
    if (redraw && m_hWnd)
        Invalidate(false);
}

void CHXSlider::SetPos(int position) {
    m_position = std::clamp(position, m_minimum, std::max(m_minimum, m_maximum));
    if (m_hWnd)
        Invalidate(false);
}

int CHXSlider::GetPos() const {
    return m_position;
}

int CHXSlider::GetRangeMin() const {
    return m_minimum;
}

int CHXSlider::GetRangeMax() const {
    return m_maximum;
}

WidgetGeometry::SliderImages CHXSlider::Images() const {
    return {m_thumb.Width(), m_thumb.Height(), m_fill.Width(), m_fill.Height()};
}

// Only x counts. An unchanged position returns false, so the callers send no repeated
// notifications for small mouse moves.
bool CHXSlider::PositionFromPoint(POINT point) {
    const RECT client = GetClientRect();
    const int m = WidgetGeometry::SliderPositionAt(point.x, client.right - client.left, client.left, Images(),
                                                   m_minimum, m_maximum);
    if (m == m_position)
        return false;
    SetPos(m);
    return true;
}

// Posted, not sent, so the parent handles it after the mouse handler is done. Position 50 with
// TB_THUMBTRACK gives 0x00320005; just the low 16 bits of the position fit in the upper half.
void CHXSlider::NotifyParent(int code) {
    ::PostMessageW(::GetParent(m_hWnd), WM_HSCROLL, WPARAM(DWORD(code) | (DWORD(m_position) << 16)),
                   reinterpret_cast<LPARAM>(m_hWnd));
}

void CHXSlider::Paint(HDC dc) {
    const RECT client = GetClientRect();
    m_background.Draw(dc, client.right - client.left, client.bottom - client.top);
    const WidgetGeometry::SliderLayout layout =
        WidgetGeometry::LayOutSlider(client.right - client.left, client.bottom - client.top, client.left, client.top,
                                     Images(), m_position, m_minimum, m_maximum);
    CSkinBlitter blitter(dc);
    if (m_track.GetSafeHandle())
        blitter.TransparentBlit(m_track, layout.trackX, layout.trackY, kMagenta, -1, -1, 0, 0, -1, -1);
    // The fill goes over the track from the same corner, cut to the shorter of the computed width
    // and the image: 80 wanted from a 60 wide image draws 60.
    if (m_fill.GetSafeHandle())
        blitter.TransparentBlit(m_fill, layout.trackX, layout.trackY, kMagenta,
                                std::min(layout.fillWidth, m_fill.Width()), m_fill.Height(), 0, 0, -1, -1);
    // Drawn last so that the thumb lies on top. It has no handle test, as WindowProc paints only
    // with a thumb loaded.
    blitter.TransparentBlit(m_thumb, layout.thumbX, layout.thumbY, kMagenta, -1, -1, 0, 0, -1, -1);
}

void CHXSlider::RedrawNow() const {
    RedrawWindow(m_hWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
}

void CHXSlider::OnButtonDown(POINT point) {
    SetCapture(m_hWnd);
    m_captured = true;
    m_dragging = true;
    m_moved = false;
    if (PositionFromPoint(point)) {
        m_moved = true;
        NotifyParent(TB_THUMBTRACK);
    }
    RedrawNow();
}

void CHXSlider::OnDrag(POINT point) {
    if (PositionFromPoint(point)) {
        m_moved = true;
        NotifyParent(TB_THUMBTRACK);
    }
    RedrawNow();
}

// The release point counts as a last move. A press that moves to 40 and a release at 45 with no
// move between post TB_THUMBTRACK for 40 and 45, then TB_THUMBPOSITION for 45; a click that
// changes nothing posts nothing.
void CHXSlider::OnButtonUp(POINT point) {
    ReleaseCapture();
    m_captured = false;
    m_dragging = false;
    if (PositionFromPoint(point)) {
        m_moved = true;
        NotifyParent(TB_THUMBTRACK);
    }
    if (m_moved)
        NotifyParent(TB_THUMBPOSITION);
    m_moved = false;
    RedrawNow();
}

LRESULT CHXSlider::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_background.Take(message, wParam, lParam))
        return 0;
    switch (message) {
    case TBM_GETPOS:
        return m_position;
    case TBM_GETRANGEMIN:
        return m_minimum;
    case TBM_GETRANGEMAX:
        return m_maximum;
    case TBM_SETPOS:
        SetPos(int(lParam));
        return 0;
    case TBM_SETRANGE:
        // Both ends come packed in one LPARAM as signed 16-bit halves, so 0xFFFF means -1. The
        // single-end messages below use the whole value.
        SetRange(int(short(LOWORD(lParam))), int(short(HIWORD(lParam))), wParam != 0);
        return 0;
    case TBM_SETRANGEMIN:
        SetRange(int(lParam), m_maximum, wParam != 0);
        return 0;
    case TBM_SETRANGEMAX:
        SetRange(m_minimum, int(lParam), wParam != 0);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    default:
        break;
    }
    if (!m_thumb.GetSafeHandle())
        return CWnd::WindowProc(message, wParam, lParam);
    switch (message) {
    case WM_PAINT:
        Paint(CPaintDC(m_hWnd));
        return 0;
    case WM_LBUTTONDOWN:
        OnButtonDown(PointOf(lParam));
        return 0;
    case WM_MOUSEMOVE:
        if (m_captured)
            OnDrag(PointOf(lParam));
        return 0;
    case WM_LBUTTONUP:
        if (m_captured)
            OnButtonUp(PointOf(lParam));
        return 0;
    case WM_DESTROY:
        m_thumb.DeleteObject();
        m_track.DeleteObject();
        m_fill.DeleteObject();
        break;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}
