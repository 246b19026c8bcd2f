/*
 * Runs and paints a vertical scroll bar in a subclassed window. Layout turns range, page and
 * position into five rectangles, two arrows, the thumb and the page areas between them, which hit
 * testing and painting work from. Presses on arrows and page areas, and their repeat timers, only
 * post WM_VSCROLL to the parent, and the position moves when SetPos is called. A dragged thumb
 * follows the mouse instead; meanwhile SetPos is refused and a new range waits for the button to
 * be released.
 */
#include "Shared/SkinHandling/HXScrollBar.h"

#include <algorithm>

namespace {

constexpr COLORREF kEdge = 0x2F2F2F;
constexpr COLORREF kTrack = 0x161616;
constexpr COLORREF kFace = 0x585858;

POINT PointOf(LPARAM lParam) {
    // The signed macros matter: with the mouse captured, points left of or above the window are
    // negative.
    return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
}

void Box(HDC dc, const RECT& rect, COLORREF pen, COLORREF brush) {
    HPEN p = CreatePen(PS_SOLID, 1, pen);
    HBRUSH b = CreateSolidBrush(brush);
    HGDIOBJ oldPen = SelectObject(dc, p);
    HGDIOBJ oldBrush = SelectObject(dc, b);
    Rectangle(dc, rect.left, rect.top, rect.right, rect.bottom);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(p);
    DeleteObject(b);
}

// A tip pixel and three lines of 3, 5 and 7 pixels, below it (step 1) or above it (step -1).
void Glyph(HDC dc, int x, int y, int step) {
    SetPixel(dc, x, y, kEdge);
    for (int i = 1; i <= 3; ++i) {
        const int row = y + i * step;
        for (int dx = -i; dx <= i; ++dx)
            SetPixel(dc, x + dx, row, kEdge);
    }
}

}  // namespace

CHXScrollBar::CHXScrollBar()
    // The arrows are square: as tall as the vertical bar is wide.
    : m_arrowHeight(GetSystemMetrics(SM_CXVSCROLL)), m_thumbLength(GetSystemMetrics(SM_CYVTHUMB)) {}

CHXScrollBar::~CHXScrollBar() {
    DetachIfAttached();
}

void CHXScrollBar::Layout() {
    if (!m_hwnd)
        return;
    // std::clamp needs an upper bound no lower than the lower one, hence the inner max.
    m_position = std::clamp(m_position, m_minimum, std::max(m_minimum, m_maximum));
    RECT c;
    GetClientRect(m_hwnd, &c);
    m_rects[kUpArrow] = RECT{c.left + 1, c.top + 1, c.right - 1, c.top + m_arrowHeight};
    m_rects[kDownArrow] = RECT{c.left + 1, c.bottom - m_arrowHeight, c.right - 1, c.bottom - 1};
    const int trackTop = m_rects[kUpArrow].bottom;
    const int track = m_rects[kDownArrow].top - trackTop;
    const int range = m_maximum - m_minimum;
    int top = trackTop;
    m_thumbLength = track;
    // With a range of 0 to 100, page 20 and a track of 200, the thumb is 40 long; position 50 puts
    // it 160 * 50 / 80 = 100 below the track top. Positions past 80 are held at 80, where the
    // thumb touches the lower arrow. Without a usable page the thumb fills the track.
    if (m_page > 0 && range > 0 && m_page < range) {
        m_thumbLength = m_page * track / range;
        const int q = std::min(m_position, m_maximum - m_page);
        top = trackTop + (track - m_thumbLength) * q / (m_maximum - m_page - m_minimum);
    }
    PlaceThumb(top);
}

void CHXScrollBar::PlaceThumb(int top) {
    const RECT& up = m_rects[kUpArrow];
    const RECT& down = m_rects[kDownArrow];
    m_rects[kThumb] = RECT{up.left, top, up.right, top + m_thumbLength};
    m_rects[kPageUp] = RECT{up.left, up.bottom, up.right, top};
    m_rects[kPageDown] = RECT{up.left, top + m_thumbLength, up.right, down.top};
    m_lastTop = top;
}

int CHXScrollBar::HitTest(POINT point) const {
    // PtInRect leaves out the right and bottom edges, so touching areas never both match and an
    // empty page area never does.
    for (int area : {kUpArrow, kDownArrow, kThumb, kPageUp, kPageDown})
        if (PtInRect(&m_rects[area], point))
            return area;
    return kNone;
}

int CHXScrollBar::ThumbValue(int top) const {
    const int track = m_rects[kDownArrow].top - m_rects[kUpArrow].bottom;
    // Reverses the placement in Layout: with range 0 to 100, page 20, track 200 and thumb 40, a
    // top 100 below the arrow gives 80 * 100 / 160 = 50. A thumb that fills the track has no room
    // to move and reads as 0.
    const int free = track - m_thumbLength;
    if (free == 0)
        return 0;
    const int range = m_maximum - m_minimum;
    const int span = (m_page > 0 && m_page < range) ? range - m_page : range;
    return span * (top - m_rects[kUpArrow].bottom) / free;
}

void CHXScrollBar::Notify(int code, int value) {
    HWND parent = GetParent(m_hwnd);
    // Posted, so the parent handles it after the current input step. The message holds only the
    // low 16 bits of the value: 70000 arrives as 4464.
    if (parent)
        PostMessageW(parent, WM_VSCROLL, MAKEWPARAM(code, value), reinterpret_cast<LPARAM>(m_hwnd));
}

void CHXScrollBar::NotifyArea(int area) {
    // Indexed by the area constants, so the order must match theirs; -1 marks entries that send
    // nothing, such as the thumb.
    static const int kCodes[6] = {-1, SB_LINEUP, SB_LINEDOWN, -1, SB_PAGEUP, SB_PAGEDOWN};
    if (area > kNone && area <= kPageDown && kCodes[area] >= 0)
        Notify(kCodes[area]);
}

bool CHXScrollBar::SetRange(int minimum, int maximum, bool redraw) {
    if (maximum < minimum)
        return false;
    if (Dragging()) {
        // A later call during the same drag overwrites the waiting range; true means accepted, not
        // yet applied.
        m_deferred = true;
        m_deferredMinimum = minimum;
        m_deferredMaximum = maximum;
        return true;
    }
    m_minimum = minimum;
    m_maximum = maximum;
    Layout();
    if (redraw && m_hwnd)
        InvalidateRect(m_hwnd, nullptr, FALSE);
    return true;
}

int CHXScrollBar::SetPos(int position, bool redraw) {
    // A refusal returns 0, which looks the same as a previous position of 0.
    if (position < m_minimum || position > m_maximum || Dragging())
        return 0;
    const int previous = m_position;
    m_position = position;
    Layout();
    if (redraw && m_hwnd)
        InvalidateRect(m_hwnd, nullptr, FALSE);
    return previous;
}

void CHXScrollBar::SetPageSize(int page, bool redraw) {
    m_page = page;
    Layout();
    if (redraw && m_hwnd)
        InvalidateRect(m_hwnd, nullptr, FALSE);
}

bool CHXScrollBar::StillPressed() const {
    // Tests the last mouse point against the current rectangles, so paging stops once the thumb
    // has moved under the pointer.
    return HitTest(m_mouse) == m_pressed && m_current == m_pressed && GetCapture() == m_hwnd;
}

void CHXScrollBar::OnButtonDown(POINT point) {
    SetCapture(m_hwnd);
    m_pressed = HitTest(point);
    m_current = m_pressed;
    NotifyArea(m_pressed);
    if (m_pressed != kNone && m_pressed != kThumb)
        SetTimer(m_hwnd, kFirstRepeatTimer, kFirstRepeatDelay, nullptr);
    if (m_pressed == kThumb) {
        // Both are kept so that the thumb moves by the mouse's offset without jumping: grabbed at
        // 60 with its top at 50, a move to 75 gives top 65.
        m_dragStart = point;
        m_dragTop = m_rects[kThumb].top;
    }
    m_mouse = point;
    m_capturing = true;
    InvalidateRect(m_hwnd, nullptr, FALSE);
}

void CHXScrollBar::OnMouseMove(POINT point) {
    m_current = HitTest(point);
    m_mouse = point;
    if (!Dragging())
        return;
    const int lowest = m_rects[kDownArrow].top - m_thumbLength;
    const int top = std::clamp(int(m_dragTop + (point.y - m_dragStart.y)), int(m_rects[kUpArrow].bottom), lowest);
    const int value = ThumbValue(top);
    if (value != m_lastTrack) {
        m_lastTrack = value;
        Notify(SB_THUMBTRACK, value);
    }
    if (top != m_lastTop) {
        PlaceThumb(top);
        InvalidateRect(m_hwnd, nullptr, FALSE);
    }
}

void CHXScrollBar::OnButtonUp(POINT point) {
    const bool dragged = Dragging();
    ReleaseCapture();
    m_capturing = false;
    if (dragged) {
        // Has to come before the deferred range is applied and before Layout resets m_lastTop, so
        // that the value matches the range the thumb was dragged in.
        Notify(SB_THUMBPOSITION, ThumbValue(m_lastTop));
        if (m_deferred && m_deferredMaximum >= m_deferredMinimum) {
            m_minimum = m_deferredMinimum;
            m_maximum = m_deferredMaximum;
        }
        m_deferred = false;
        Notify(SB_ENDSCROLL);
    }
    // Puts the thumb back where m_position says; it takes the dropped place once SetPos is called
    // with the new value.
    Layout();
    InvalidateRect(m_hwnd, nullptr, FALSE);
    m_mouse = point;
}

void CHXScrollBar::OnTimer(UINT_PTR id) {
    if (id == kFirstRepeatTimer) {
        if (StillPressed())
            NotifyArea(m_pressed);
        // The first delay runs once, then the repeat timer takes over. If the button is already
        // up, the end notice goes out here, since OnButtonUp sends it only for drags.
        KillTimer(m_hwnd, kFirstRepeatTimer);
        if (m_capturing)
            SetTimer(m_hwnd, kRepeatTimer, kRepeatInterval, nullptr);
        else
            Notify(SB_ENDSCROLL);
    } else if (id == kRepeatTimer) {
        if (StillPressed())
            NotifyArea(m_pressed);
        if (!m_capturing) {
            KillTimer(m_hwnd, kRepeatTimer);
            Notify(SB_ENDSCROLL);
        }
    }
}

void CHXScrollBar::Paint(HDC dc) {
    RECT client;
    GetClientRect(m_hwnd, &client);
    Box(dc, client, kEdge, kTrack);
    for (int arrow : {kUpArrow, kDownArrow}) {
        const RECT& r = m_rects[arrow];
        // m_pressed keeps its value after the release, so m_capturing has to be checked too.
        const bool pressed = m_capturing && m_pressed == arrow;
        Box(dc, r, pressed ? kFace : kEdge, kFace);
        const int shift = pressed ? 1 : 0;
        const int centre = (r.left + r.right) / 2 + shift;
        if (arrow == kUpArrow)
            Glyph(dc, centre, r.top + 6 + shift, 1);
        else
            Glyph(dc, centre, r.top + 10 + shift, -1);
    }
    Box(dc, m_rects[kThumb], kEdge, kFace);
}

int CHXScrollBar::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_SIZE:
        Layout();
        InvalidateRect(m_hwnd, nullptr, FALSE);
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(m_hwnd, &paint);
        Paint(dc);
        EndPaint(m_hwnd, &paint);
        return 0;
    }
    case WM_ERASEBKGND:
        *result = 1;
        return 0;
    // Every point counts as client area, so the mouse arrives as the client messages handled
    // below.
    case WM_NCHITTEST:
        *result = HTCLIENT;
        return 0;
    case WM_TIMER:
        OnTimer(wParam);
        return 1;
    case WM_LBUTTONDOWN:
        OnButtonDown(PointOf(lParam));
        return 1;
    case WM_MOUSEMOVE:
        OnMouseMove(PointOf(lParam));
        return 1;
    case WM_LBUTTONUP:
        OnButtonUp(PointOf(lParam));
        return 1;
    default:
        return 1;
    }
}
