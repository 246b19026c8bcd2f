#pragma once
// The skinned frames of the message and progress dialogs, attached to the dialog windows when
// the skin archive is open: CErrorDlg draws the message dialog with its skinned list, scroll bar
// and buttons, CProgressDlg places the progress dialog's controls through a SkinLayout.
#include "Application/SkinLayout.h"
#include "Shared/SkinHandling/ColorEdit.h"
#include "Shared/SkinHandling/HXBmpButton.h"
#include "Shared/SkinHandling/HXProgressBar.h"
#include "Shared/SkinHandling/HXScrollBar.h"
#include "Shared/SkinHandling/SkinBitmaps.h"

class CErrorDlg : public CHXBmpDlg {
public:
    ~CErrorDlg() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;

    CSkinResMng& Skin() { return m_skin; }
    const CHXScrollBar& ScrollBar() const { return m_scroll; }

private:
    void AttachList();
    void AttachButton(CHXBmpButton& button, int id);
    void CopyListScroll();

    CSkinResMng m_skin;
    HWND m_richEdit = nullptr;
    CColorEdit m_edit;
    CHXScrollBar m_scroll;
    CHXBmpButton m_buttons[2];  // 1004, 1005
};

class CProgressDlg : public CHXBmpDlg {
public:
    ~CProgressDlg() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;
    void Paint(HDC dc) override;

    void SetNotes(bool notes) { m_notes = notes; }
    void SetOkButtonImages();

    SkinLayout& Layout() { return m_layout; }
    CSkinResMng& Skin() { return m_skin; }
    CHXProgressBar* ProgressBar() const { return m_progress; }

private:
    SkinLayout m_layout;
    CSkinResMng m_skin;
    CHXProgressBar* m_progress = nullptr;
    bool m_notes = false;
};

struct SkinnedDialogs {
    CErrorDlg error;
    CProgressDlg progress;
};
// The process's pair, made on first use.
SkinnedDialogs& GetSkinnedDialogs();
