#pragma once
// The half-transparent black overlay that dims the main window, in its outline, while a content
// host runs modally over it. The main window makes it a modeless dialog of its own (template
// kDimTemplateId), moves it over itself and shows or hides it.
#include "Framework/Dialog.h"
#include "Framework/GdiObjects.h"

constexpr UINT kDimTemplateId = 551;

class CDimDlg : public CDialog {
public:
    explicit CDimDlg(CWnd* parent = nullptr) : CDialog(kDimTemplateId, parent) {}

protected:
    bool OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint() override;
    bool OnEraseBkgnd(HDC dc) override;

private:
    void ReplaceRegion();
    void FillBlack(HDC dc) const;

    CRgn m_region;
};

// The overlay's window shape (template 551), registered once.
void RegisterDimTemplate();
