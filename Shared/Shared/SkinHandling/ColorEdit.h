#pragma once
// Coloured list and edit controls: they recolour standard controls for the dark skin and tell
// their parent each time they repaint (0x8780), so that a skinned scroll bar keeps in step.
#include "Shared/SkinHandling/HXCustomWnd.h"

// Posted to the parent with wParam = the control's window on every WM_PAINT.
constexpr UINT WM_HX_REPAINTED = 0x8780;

class CColorListCtrl : public CHXCustomWnd {
public:
    ~CColorListCtrl() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void SetColors(COLORREF text, COLORREF textBackground, COLORREF background);
    void SetFullClient(bool fullClient) { m_fullClient = fullClient; }

private:
    COLORREF m_text = 0;
    COLORREF m_textBackground = 0xFFFFFF;
    COLORREF m_background = 0xFFFFFF;
    bool m_fullClient = false;
};

class CColorEdit : public CHXCustomWnd {
public:
    ~CColorEdit() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void SetFlat(bool flat);
    void SetRegionCut(bool cut) { m_regionCut = cut; }

private:
    bool m_flat = false;
    bool m_regionCut = false;
    HRGN m_region = nullptr;
};
