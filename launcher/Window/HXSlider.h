#pragma once
// The skinned slider (a trackbar): a track, the filled part up to the thumb, and the thumb, over
// the parent's background. It tells its parent of moves with WM_HSCROLL as a trackbar does.
#include "Framework/Wnd.h"
#include "Window/SkinDraw.h"
#include "Window/WidgetGeometry.h"
#include "Window/WidgetMessages.h"

#ifndef TBM_GETPOS
#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)
#define TBM_SETRANGE (WM_USER + 6)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#endif

class CHXSlider : public CWnd {
public:
    CHXSlider() = default;
    ~CHXSlider() override = default;

    bool Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);

    // Skin names, in the current locale.
    void SetImages(const char* thumb, const char* track, const char* fill);
    void SetBackground(HBITMAP bitmap, int x, int y);
    void SetRange(int minimum, int maximum, bool redraw);
    void SetPos(int position);
    int GetPos() const;
    int GetRangeMin() const;
    int GetRangeMax() const;

    // True when the point moved the position.
    virtual bool PositionFromPoint(POINT point);
    // WM_HSCROLL to the parent: code | position << 16.
    virtual void NotifyParent(int code);

    void Paint(HDC dc);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    WidgetGeometry::SliderImages Images() const;
    void OnButtonDown(POINT point);
    void OnDrag(POINT point);
    void OnButtonUp(POINT point);
    void RedrawNow() const;

    CHXBitmap m_thumb, m_track, m_fill;
    ParentBackground m_background;
    int m_minimum = 0;
    int m_maximum = 100;
    int m_position = 0;
    bool m_dragging = false;
    bool m_captured = false;
    bool m_moved = false;
};
