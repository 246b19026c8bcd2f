#pragma once
// A vertical scroll bar drawn in dark greys, with auto-repeating arrows and page areas and a
// draggable thumb; it tells its parent through posted WM_VSCROLL.
#include "Shared/SkinHandling/HXCustomWnd.h"

class CHXScrollBar : public CHXCustomWnd {
public:
    enum Area { kNone = 0, kUpArrow = 1, kDownArrow = 2, kThumb = 3, kPageUp = 4, kPageDown = 5 };
    static constexpr UINT_PTR kFirstRepeatTimer = 1115;
    static constexpr UINT kFirstRepeatDelay = 250;
    static constexpr UINT_PTR kRepeatTimer = 1116;
    static constexpr UINT kRepeatInterval = 50;

    CHXScrollBar();
    ~CHXScrollBar() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override { Layout(); }

    // False when maximum < minimum; during a thumb drag the range waits for button up.
    bool SetRange(int minimum, int maximum, bool redraw);
    // The previous position; 0 and nothing changed outside the range or during a drag.
    int SetPos(int position, bool redraw);
    void SetPageSize(int page, bool redraw);

    int HitTest(POINT point) const;
    const RECT& ThumbRect() const { return m_rects[kThumb]; }
    int GetPos() const { return m_position; }

private:
    void Layout();
    void PlaceThumb(int top);
    int ThumbValue(int top) const;
    void Notify(int code, int value = 0);
    void NotifyArea(int area);
    bool Dragging() const { return m_capturing && m_pressed == kThumb; }
    bool StillPressed() const;
    void OnButtonDown(POINT point);
    void OnMouseMove(POINT point);
    void OnButtonUp(POINT point);
    void OnTimer(UINT_PTR id);
    void Paint(HDC dc);

    int m_arrowHeight;
    int m_thumbLength;
    RECT m_rects[6] = {};  // indexed by Area
    int m_minimum = 0;
    int m_maximum = 100;
    int m_position = 0;
    POINT m_dragStart = {0, 0};
    int m_dragTop = 0;
    int m_lastTrack = -1;
    int m_lastTop = -1;
    int m_pressed = kNone;
    int m_current = kNone;
    bool m_capturing = false;
    bool m_deferred = false;
    int m_deferredMinimum = 0;
    int m_deferredMaximum = 0;
    int m_page = -1;
    POINT m_mouse = {-1, -1};
};
