#pragma once
// The skinned progress bar: the empty image over the parent's background, as much of the full
// image's bar as the position reaches, and the window text centred on the bar.
#include <cstdint>
#include <string>
#include <vector>

#include "Framework/Wnd.h"
#include "Window/SkinDraw.h"
#include "Window/WidgetMessages.h"

class CHXProgress : public CWnd {
public:
    CHXProgress() = default;
    ~CHXProgress() override = default;

    bool Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);

    // Skin names (null or empty: that image stays unloaded); bar: the bar inside the images.
    void SetImages(const char* empty, const char* full, const RECT& bar);
    void SetRange(int minimum, int maximum, bool redraw);
    void SetPos(int position, bool redraw);
    int GetPos() const { return m_position; }
    int GetRangeMin() const { return m_minimum; }
    int GetRangeMax() const { return m_maximum; }
    void SetTextColor(COLORREF colour) { m_textColour = colour; }
    void SetBackground(HBITMAP bitmap, int x, int y);
    // Fill widths by step of the range (empty: proportional to the position).
    void SetFillWidths(std::vector<int32_t> widths) { m_widths = std::move(widths); }

    // Everything the window shows, into dc (the client area at its origin).
    void Paint(HDC dc);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Redraw() const { Invalidate(false); }

    CHXBitmap m_empty;
    CHXBitmap m_full;
    COLORREF m_textColour = 0xFFFFFF;
    RECT m_bar{};
    int m_minimum = 0;
    int m_maximum = 100;
    int m_position = 0;
    ParentBackground m_background;
    std::vector<int32_t> m_widths;
};
