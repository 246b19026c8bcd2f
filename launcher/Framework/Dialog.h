#pragma once
// Dialogs of the class layer: a window made from a registered template (size, styles, title),
// run modally by DoModal (its own message loop until EndDialog, the owner disabled meanwhile) or
// modeless by Create. WM_INITDIALOG reaches OnInitDialog; the OK and Cancel commands and the
// close request reach OnOK and OnCancel, which end a modal dialog.
//
// A dialog is placed as the dialog manager places one: at its template's position, in dialog
// units of the dialog font ("MS Shell Dlg" 8 pt), from the owner's client origin (the screen's
// without an owner, the parent's client for a child); DS_CENTER centres it on the work area.
#include <string>

#include "Framework/MessageBox.h"
#include "Framework/Wnd.h"
#include "Platform/Window/Dialog.h"

struct DialogTemplate {
    int width = 0;  // pixels, as the skins' pictures give the windows' sizes
    int height = 0;
    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    DWORD exStyle = 0;
    std::string title;
    int x = 0;  // dialog units
    int y = 0;
};

// The templates the programs' dialogs are made from, by number.
void RegisterDialogTemplate(UINT id, const DialogTemplate& dialogTemplate);
bool FindDialogTemplate(UINT id, DialogTemplate& dialogTemplate);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr) : m_templateId(templateId), m_parent(parent) {}

    // The code given to EndDialog; -1 when the dialog could not be made.
    virtual INT_PTR DoModal();
    // Modeless: made and initialised, shown when its template says WS_VISIBLE.
    bool Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);
    bool IsModalRunning() const { return m_modal && !m_ended; }
    UINT GetTemplateId() const { return m_templateId; }

protected:
    virtual bool OnInitDialog() { return true; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    bool Make(UINT templateId, CWnd* parent);

    UINT m_templateId;
    CWnd* m_parent;
    bool m_modal = false;
    bool m_ended = false;
    int m_result = 0;
};
