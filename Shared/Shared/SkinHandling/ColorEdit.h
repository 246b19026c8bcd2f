#pragma once
// Coloured list and edit controls: they recolour standard controls for the dark skin and tell
// their parent each time they repaint (0x8780), so that a skinned scroll bar keeps in step.
#include "Shared/SkinHandling/HXCustomWnd.h"

// Posted to the parent with wParam = the control's window on every WM_PAINT.
constexpr UINT WM_HX_REPAINTED = 0x8780;

// Draws a list view's header: each item filled with the background colour, framed by lines,
// its text in the text colours.
class CColorListHeader : public CHXCustomWnd {
public:
    ~CColorListHeader() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    virtual void PaintItems(HDC dc);
    void SetColors(COLORREF text, COLORREF textBackground, COLORREF background, COLORREF lines);

private:
    COLORREF m_text = 0;
    COLORREF m_textBackground = 0xFFFFFF;
    COLORREF m_background = 0;
    COLORREF m_lines = 0x7F7F7F;
};

// Recolours a report-style list view, draws the rows its owner passes on as WM_DRAWITEM and
// attaches a CColorListHeader to the list's header.
class CColorListCtrl : public CHXCustomWnd {
public:
    static constexpr COLORREF kSelection = 0xC56131;
    static constexpr COLORREF kGrid = 0x393939;

    ~CColorListCtrl() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;
    // Stored, and sent to the list view when it exists.
    void SetColors(COLORREF text, COLORREF textBackground, COLORREF background);
    void SetFullClient(bool fullClient) { m_fullClient = fullClient; }
    CColorListHeader& Header() { return m_header; }

private:
    void SendColors();
    void DrawRow(const DRAWITEMSTRUCT& item);

    COLORREF m_text = 0;
    COLORREF m_textBackground = 0xFFFFFF;
    COLORREF m_background = 0xFFFFFF;
    CColorListHeader m_header;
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
