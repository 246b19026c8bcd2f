#pragma once
// A report list and its header in the skin's fixed colours, set at their custom-draw stages.
#include "Framework/Wnd.h"
#include "Platform/Window/Controls.h"

#ifndef CDDS_SUBITEM
#define CDDS_SUBITEM 0x00020000u
#endif
#ifndef HDS_BUTTONS
#define HDS_BUTTONS 0x0002u
#define HDS_FLAT 0x0200u
#endif

class CHeaderCtrlColor : public CWnd {
public:
    COLORREF textColour = RGB(230, 149, 31);
    COLORREF backColour = RGB(61, 61, 61);

    // The answer to the header's NM_CUSTOMDRAW.
    LRESULT CustomDraw(NMCUSTOMDRAW& draw) const;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};

class CListCtrlColor : public CWnd {
public:
    COLORREF textColour = RGB(215, 215, 215);
    COLORREF backColour = RGB(0, 0, 0);

    bool Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    bool SubclassDlgItem(UINT id, CWnd* parent);
    // Flat header in these colours, subclassed by Header().
    bool SetHeaderColors(COLORREF text, COLORREF back);
    CHeaderCtrlColor& Header() { return m_header; }

    // The answer to the list's NM_CUSTOMDRAW.
    LRESULT CustomDraw(NMLVCUSTOMDRAW& draw) const;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CHeaderCtrlColor m_header;
};
