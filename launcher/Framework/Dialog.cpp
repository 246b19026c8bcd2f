/*
 * Makes dialogs from templates held in a process-wide table under a lock. Create and DoModal both
 * set the mode and then call Make, which copies the template, places and creates the window
 * hidden, and sends WM_INITDIALOG. The mode must be set first because OnInitDialog may already
 * call EndDialog. That destroys a modeless window at once, but for a modal one only records the
 * result and wakes the loop, leaving the destruction to DoModal.
 */
#include "Framework/Dialog.h"

#include <map>
#include <mutex>

#include "Platform/Window/SystemParameters.h"

namespace {

struct TemplateTable {
    std::mutex lock;
    std::map<UINT, DialogTemplate> templates;
};

TemplateTable& Templates() {
    static TemplateTable table;
    return table;
}

// The dialog font's base units: pixels per 4 horizontal and per 8 vertical dialog units.
SIZE DialogFontUnits() {
    static const SIZE units = Platform::DialogBaseUnits(u"MS Shell Dlg", 8);
    return units;
}

// Works out the outer rectangle in pixels; only the position is in dialog units. With base units
// of 6 by 13, position 10, 10 becomes 15, 16. Centring a width of 400 in a work area from 0 to
// 1920 gives left 760.
RECT PlaceDialog(const DialogTemplate& shape, HWND owner) {
    POINT origin{};
    if (shape.style & DS_CENTER) {
        RECT work{};
        if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
            work = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        origin.x = work.left + (work.right - work.left - shape.width) / 2;
        origin.y = work.top + (work.bottom - work.top - shape.height) / 2;
    } else {
        const SIZE units = DialogFontUnits();
        origin = POINT{MulDiv(shape.x, units.cx, 4), MulDiv(shape.y, units.cy, 8)};
        // A child's position is already relative to its parent's client area, so only other
        // windows need screen coordinates.
        if (owner && !(shape.style & WS_CHILD))
            (void)ClientToScreen(owner, &origin);
    }
    return RECT{origin.x, origin.y, origin.x + shape.width, origin.y + shape.height};
}

}  // namespace

void RegisterDialogTemplate(UINT id, const DialogTemplate& dialogTemplate) {
    TemplateTable& table = Templates();
    std::lock_guard<std::mutex> hold(table.lock);
    table.templates[id] = dialogTemplate;
}

bool FindDialogTemplate(UINT id, DialogTemplate& dialogTemplate) {
    TemplateTable& table = Templates();
    std::lock_guard<std::mutex> hold(table.lock);
    const auto found = table.templates.find(id);
    if (found == table.templates.end())
        return false;
    // Copied out under the lock, so the caller's template is unaffected by a later registration of
    // the same number.
    dialogTemplate = found->second;
    return true;
}

bool CDialog::Make(UINT templateId, CWnd* parent) {
    DialogTemplate shape;
    if (!FindDialogTemplate(templateId, shape))
        return false;
    m_templateId = templateId;
    m_parent = parent;
    // Reset here so that the same object can be run again after it ended.
    m_ended = false;
    const RECT rect = PlaceDialog(shape, parent ? parent->m_hWnd : nullptr);
    // Visibility is held back so that OnInitDialog can set the contents before the window appears.
    if (!CreateEx(shape.exStyle, nullptr, shape.title, shape.style & ~WS_VISIBLE, rect, parent, 0))
        return false;
    (void)SendMessage(WM_INITDIALOG, 0, 0);
    // OnInitDialog may have ended a modeless dialog, which clears m_hWnd, so the handle is tested
    // again here and for the answer.
    if (m_hWnd && (shape.style & WS_VISIBLE))
        ShowWindow(SW_SHOW);
    return m_hWnd != nullptr;
}

bool CDialog::Create(UINT templateId, CWnd* parent) {
    m_modal = false;
    return Make(templateId, parent);
}

INT_PTR CDialog::DoModal() {
    m_modal = true;
    if (!Make(m_templateId, m_parent)) {
        m_modal = false;
        return -1;
    }
    HWND owner = m_parent ? m_parent->m_hWnd : nullptr;
    // An owner that was already disabled is left so afterwards.
    const bool ownerWasEnabled = owner && ::IsWindowEnabled(owner);
    if (ownerWasEnabled)
        ::EnableWindow(owner, FALSE);
    if (m_hWnd && !m_ended)
        ShowWindow(SW_SHOW);
    MSG message{};
    // Skipped when OnInitDialog already ended the dialog; its code is still returned. The null
    // window filter lets the thread's other windows receive their messages too.
    while (m_hWnd && !m_ended) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(message.wParam));  // the outer loop ends too
            m_result = IDCANCEL;
            break;
        }
        if (got < 0)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The owner is enabled before the dialog is destroyed, since Windows cannot hand activation to
    // a disabled window.
    if (ownerWasEnabled)
        ::EnableWindow(owner, TRUE);
    if (m_hWnd)
        (void)DestroyWindow();
    m_modal = false;
    return m_result;
}

void CDialog::EndDialog(int result) {
    m_result = result;
    m_ended = true;
    // A flag alone would go unseen while GetMessageW waits, so the modal case also posts an empty
    // message.
    if (!m_modal && m_hWnd)
        (void)DestroyWindow();
    else if (m_hWnd)
        (void)PostMessage(WM_NULL);  // wakes the modal loop
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog() ? 1 : 0;
    case WM_COMMAND:
        // A derived class sees the command first, and can keep OK or Cancel from ending the dialog
        // by returning true.
        if (OnCommand(wParam, lParam))
            return 0;
        if (LOWORD(wParam) == IDOK) {
            OnOK();
            return 0;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            OnCancel();
            return 0;
        }
        break;
    case WM_CLOSE:
        // The base handling is bypassed, so closing goes through OnCancel and its result code.
        OnCancel();
        return 0;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}
