#pragma once
// A progress bar drawn from a frame bitmap and a fill bitmap, answering the progress bar
// messages from its own fields.
#include "Shared/SkinHandling/HXCustomWnd.h"

class CHXProgressBar : public CHXBmpWnd {
public:
    ~CHXProgressBar() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;
    void Paint(HDC dc) override;
    void SizeToBitmap() override;

    // The bitmaps stay the caller's; a null rectangle keeps the fill rectangle.
    void SetBitmaps(HBITMAP fill, HBITMAP frame, const RECT* fillRect);
    void SetRange(int minimum, int maximum, bool redraw);
    void SetPos(int position, bool redraw);

    // Where the fill ends: an empty range (minimum = maximum) draws an empty bar.
    int FillEdge() const { return m_edge; }

private:
    // Whether the edge moved.
    bool UpdateEdge();
    void DeleteOwnedBitmaps();

    bool m_ownsBitmaps = false;
    HBITMAP m_fill = nullptr;
    HBITMAP m_frame = nullptr;
    RECT m_fillRect = {0, 0, 0, 0};
    int m_minimum = 0;
    int m_maximum = 100;
    int m_position = 0;
    int m_edge = -1;
};
