#pragma once
// A text label drawn over its piece of a background bitmap: centred when SS_CENTER, otherwise
// word-wrapped, vertically centred and shadowed.
#include <string>

#include "Framework/Wnd.h"
#include "Platform/Window/Controls.h"
#include "Window/SkinDraw.h"

class CTransparentStatic : public CWnd {
public:
    CTransparentStatic() = default;
    ~CTransparentStatic() override = default;

    bool Create(const std::string& text, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    // Takes over the parent's control of that id.
    bool SubclassDlgItem(UINT id, CWnd* parent);

    // The owner loads it (LoadBitmap).
    CHXBitmap& Background() { return m_backgroundBitmap; }
    void SetBackgroundOffset(int x, int y) {
        m_offsetX = x;
        m_offsetY = y;
    }
    void SetTextColor(COLORREF colour) { m_textColour = colour; }

    void Paint(HDC dc);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CHXBitmap m_backgroundBitmap;
    COLORREF m_textColour = 0;
    int m_offsetX = 0;
    int m_offsetY = 0;
};
