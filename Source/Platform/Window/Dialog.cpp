// Dialogs from templates: reading the template, the dialog window's default procedure, the
// modal loop and the keyboard handling.
#include "Platform/Window/Dialog.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Window/DialogTemplate.h"
#include "Platform/Core/LastError.h"

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
#endif

namespace {

// The record of one dialog window, entered once the window exists and erased at WM_NCDESTROY. The
// record owns the font, and units turns template units into pixels later on.
struct DialogState {
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    HFONT font = nullptr;
    SIZE units{};
};

// One lock guards both maps. It is not recursive, and DefDlgProcW takes it at WM_NCDESTROY, so no
// message may be sent and no window destroyed while it is held.
struct Dialogs {
    std::mutex lock;
    std::map<HWND, DialogState> states;
    std::map<std::pair<HINSTANCE, WORD>, std::vector<BYTE>> templates;
};

Dialogs& All() {
    static auto* dialogs = new Dialogs;  // outlives windows destroyed at exit
    return *dialogs;
}

// Runs the change on the dialog's record under the lock, so the change must not itself call
// anything that takes the lock. Gives false when the window has no record, as after WM_NCDESTROY.
template <typename Change>
bool ChangeState(HWND dialog, Change change) {
    Dialogs& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    auto found = all.states.find(dialog);
    if (found == all.states.end())
        return false;
    change(found->second);
    return true;
}

// Works on a copy, so the caller holds no lock afterwards. A window without a record gives the
// defaults, with ended false and result 0, so ended alone does not tell whether a dialog still
// exists.
DialogState StateOf(HWND dialog) {
    DialogState copy;
    (void)ChangeState(dialog, [&](DialogState& state) { copy = state; });
    return copy;
}

// Reads a template's words: numbers, ordinals (0xFFFF and a number) and texts.
class TemplateReader {
public:
    explicit TemplateReader(const BYTE* at) : m_at(at) {}

    template <typename T>
    T Take() {
        T value;
        // Copied bytewise because a template aligns some fields to words only, which may not suit
        // T.
        std::memcpy(&value, m_at, sizeof value);
        m_at += sizeof value;
        return value;
    }
    // A text, or an ordinal given back as MAKEINTATOM-style pointer in ordinal.
    std::u16string TakeNameOrOrdinal(WORD* ordinal) {
        *ordinal = 0;
        // The first word decides the kind: 0xFFFF means that an ordinal follows, 0 is an empty
        // text, and another value is already the first character. The words 0xFFFF 0x0080 give
        // ordinal 0x0080 and an empty string.
        WORD first = Take<WORD>();
        if (first == 0xFFFF) {
            *ordinal = Take<WORD>();
            return std::u16string();
        }
        std::u16string text;
        for (; first != 0; first = Take<WORD>())
            text.push_back(char16_t(first));
        return text;
    }
    std::u16string TakeText() {
        WORD ordinal = 0;
        return TakeNameOrOrdinal(&ordinal);
    }
    // Counts from the template's start, not from the address: offset 22 moves on to 24, and 24
    // stays.
    void AlignToDword(const BYTE* start) {
        while ((m_at - start) % 4)
            ++m_at;
    }

private:
    const BYTE* m_at;
};

// The predefined classes that a template names by ordinal.
const char16_t* ClassOfOrdinal(WORD ordinal) {
    switch (ordinal) {
    case 0x0080:
        return u"Button";
    case 0x0081:
        return u"Edit";
    case 0x0082:
        return u"Static";
    case 0x0083:
        return u"ListBox";
    case 0x0084:
        return u"ScrollBar";
    default:
        return u"ComboBox";
    }
}

// A point is 1/72 inch, taken here at 96 dots per inch: 8 points are 768 / 72 = 10.67, rounded to
// 11 pixels.
int PixelsOfPoints(WORD pointSize) {
    return MulDiv(pointSize, 96, 72);
}

HFONT CreateTemplateFont(LPCWSTR face, WORD pointSize) {
    LOGFONTW font{};
    // A negative height asks for the character height; a positive one would be matched against the
    // whole cell.
    font.lfHeight = -PixelsOfPoints(pointSize);
    font.lfWeight = 400;
    font.lfCharSet = 1;  // DEFAULT_CHARSET
    std::u16string name(face);
    // Leaves room for the terminator, which the copy below includes through size() + 1.
    name.resize(std::min<size_t>(name.size(), LF_FACESIZE - 1));
    std::char_traits<char16_t>::copy(font.lfFaceName, name.c_str(), name.size() + 1);
    return CreateFontIndirectW(&font);
}

// Base units as Windows takes them from a font: the rounded average width of the 52 Latin
// letters and the font's height.
SIZE UnitsOfFont(HFONT font) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
    static const char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE extent{};
    (void)GetTextExtentPoint32W(dc, kLetters, 52, &extent);
    TEXTMETRICW metrics{};
    (void)GetTextMetricsW(dc, &metrics);
    // The font must be out of the device context before the caller deletes it.
    SelectObject(dc, previous);
    ReleaseDC(nullptr, dc);
    // Dividing by 26 gives twice the average width, and adding 1 before halving rounds it. An
    // extent of 338 gives 13, then 14 / 2 = 7, for an average of 6.5.
    return SIZE{(extent.cx / 26 + 1) / 2, metrics.tmHeight};
}

// A horizontal unit is a quarter of the base width, a vertical one an eighth of the base height.
// The size is scaled apart from the position, so equal controls stay equally large wherever they
// stand. With units of 6 by 12, x 7 and cx 50 give left 11 and right 11 + 75 = 86.
RECT ToPixels(SIZE units, short x, short y, short cx, short cy) {
    const int left = MulDiv(x, units.cx, 4);
    const int top = MulDiv(y, units.cy, 8);
    return RECT{left, top, left + MulDiv(cx, units.cx, 4), top + MulDiv(cy, units.cy, 8)};
}

void EnsureDialogClass() {
    static std::once_flag once;
    // Dialogs may be created from several threads, and the class is to be registered just once.
    std::call_once(once, [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_DBLCLKS;
        windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            return DefDlgProcW(window, message, wParam, lParam);
        };
        // Reserves the window bytes behind DWLP_MSGRESULT, DWLP_DLGPROC and DWLP_USER, which the
        // rest of the code reads and writes.
        windowClass.cbWndExtra = DLGWINDOWEXTRA;
        // A class background may be a system colour index plus one, so that index 0 differs from
        // no brush.
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
        windowClass.lpszClassName = u"#32770";
        (void)RegisterClassExW(&windowClass);
    });
}

// The dialog's window rectangle for a client of the size, at the template's place.
RECT PlaceDialog(DWORD style, DWORD exStyle, HWND owner, const RECT& client) {
    // The frame the stand-in draws is what DefWindowProcW's WM_NCCALCSIZE takes off.
    RECT probe{0, 0, 1000, 1000};
    RECT inner = probe;
    // The first matching style wins, so a sizing frame is not added to a dialog frame.
    const int border = (style & WS_THICKFRAME)                                      ? GetSystemMetrics(SM_CXFRAME)
                       : ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) ? GetSystemMetrics(SM_CXDLGFRAME)
                       : (style & WS_BORDER)                                        ? GetSystemMetrics(SM_CXBORDER)
                                                                                    : 0;
    InflateRect(&inner, -border, -border);
    // WS_CAPTION is made of WS_BORDER and WS_DLGFRAME, so testing for a nonzero result would take
    // a plain border for a caption.
    if ((style & WS_CAPTION) == WS_CAPTION)
        inner.top += GetSystemMetrics(SM_CYCAPTION);
    // What the frame takes off the probe is added to the client size. With a border of 3 and a
    // caption of 19, a client of 330 by 120 needs a window of 336 by 145.
    const int width = (client.right - client.left) + (probe.right - probe.left) - (inner.right - inner.left);
    const int height = (client.bottom - client.top) + (probe.bottom - probe.top) - (inner.bottom - inner.top);
    // Template positions count from the owner's client area. A child keeps them as they are, since
    // CreateWindowExW expects parent coordinates for it; other windows need screen coordinates.
    POINT origin{client.left, client.top};
    if (owner && !(style & WS_CHILD))
        (void)ClientToScreen(owner, &origin);
    // Centres on the screen, not on the owner, and overrides the template's position.
    if (style & DS_CENTER) {
        origin.x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
        origin.y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    }
    return RECT{origin.x, origin.y, origin.x + width, origin.y + height};
}

// Tests the style bits because the dialog is still hidden at this point: IsWindowVisible also
// looks at the parents and would reject each control.
HWND FirstTabStop(HWND dialog) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const auto style = DWORD(GetWindowLongPtrW(child, GWL_STYLE));
        if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED))
            return child;
    }
    return nullptr;
}

// Expects the reader to stand just behind the dialog header. On a failure it stops and leaves the
// controls made so far to the caller, which destroys them with the dialog.
bool CreateControls(HWND dialog, const BYTE* start, TemplateReader& reader, WORD count, SIZE units, HFONT font) {
    for (WORD i = 0; i < count; ++i) {
        reader.AlignToDword(start);
        const auto item = reader.Take<DLGITEMTEMPLATE>();
        WORD ordinal = 0;
        std::u16string className = reader.TakeNameOrOrdinal(&ordinal);
        if (ordinal)
            className = ClassOfOrdinal(ordinal);
        // Resets ordinal as well, so the class must be settled before this call. A title given as
        // an ordinal becomes an empty text.
        std::u16string text = reader.TakeNameOrOrdinal(&ordinal);
        const WORD extra = reader.Take<WORD>();
        reader.AlignToDword(start);  // creation data is not passed on
        for (WORD skipped = 0; skipped < extra; ++skipped)
            (void)reader.Take<BYTE>();
        const RECT place = ToPixels(units, item.x, item.y, item.cx, item.cy);
        // Made hidden whatever the template says, so that the control has its font before it is
        // first shown.
        HWND control = CreateWindowExW(item.dwExtendedStyle, className.c_str(), text.c_str(),
                                       (item.style | WS_CHILD) & ~WS_VISIBLE, place.left, place.top,
                                       place.right - place.left, place.bottom - place.top, dialog,
                                       reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)), nullptr, nullptr);
        if (!control)
            return false;
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // SW_SHOWNA shows the control without activating it.
        if (item.style & WS_VISIBLE)
            ShowWindow(control, SW_SHOWNA);
    }
    return true;
}

// Reads the header, creates the hidden window, records its state, then adds the controls and sends
// WM_INITDIALOG. Both the modal and the modeless functions come through here. A null result means
// that creation failed or that the procedure destroyed the dialog while it was being initialised.
HWND CreateFromTemplate(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC procedure,
                        LPARAM parameter, bool modal) {
    if (!dialogTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    EnsureDialogClass();
    const auto* start = reinterpret_cast<const BYTE*>(dialogTemplate);
    TemplateReader reader(start);
    const auto header = reader.Take<DLGTEMPLATE>();
    WORD ordinal = 0;
    (void)reader.TakeNameOrOrdinal(&ordinal);  // no menus
    // A class given as an ordinal comes back as an empty name and so falls to the standard dialog
    // class below.
    std::u16string className = reader.TakeNameOrOrdinal(&ordinal);
    const std::u16string caption = reader.TakeText();
    HFONT font = nullptr;
    SIZE units{};
    // Point size and face are present only with DS_SETFONT. Reading them without it, or leaving
    // them unread with it, would shift the items that follow.
    if (header.style & DS_SETFONT) {
        const WORD pointSize = reader.Take<WORD>();
        const std::u16string face = reader.TakeText();
        font = CreateTemplateFont(face.c_str(), pointSize);
        units = Platform::DialogBaseUnits(face.c_str(), pointSize);
    } else {
        units = UnitsOfFont(nullptr);
    }
    const RECT client = ToPixels(units, header.x, header.y, header.cx, header.cy);
    const RECT place = PlaceDialog(header.style, header.dwExtendedStyle, owner, client);
    LPCWSTR windowClass = className.empty() ? u"#32770" : className.c_str();
    // WS_VISIBLE is held back until the controls exist and WM_INITDIALOG has been answered.
    HWND dialog = CreateWindowExW(header.dwExtendedStyle, windowClass, caption.c_str(), header.style & ~WS_VISIBLE,
                                  place.left, place.top, place.right - place.left, place.bottom - place.top, owner,
                                  nullptr, instance, nullptr);
    if (!dialog) {
        if (font)
            DeleteObject(font);
        return nullptr;
    }
    {
        // From here the record owns the font, so later failures just destroy the window and
        // WM_NCDESTROY deletes it. The block ends before the next messages go out, since their
        // handlers may need the lock.
        Dialogs& all = All();
        std::lock_guard<std::mutex> hold(all.lock);
        DialogState& state = all.states[dialog];
        state.modal = modal;
        state.font = font;
        state.units = units;
    }
    // Set after creation, so the procedure does not see the messages sent by CreateWindowExW. It
    // does see WM_SETFONT before WM_INITDIALOG.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(procedure));
    if (font)
        SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    if (!CreateControls(dialog, start, reader, header.cdit, units, font)) {
        DestroyWindow(dialog);
        return nullptr;
    }
    HWND focus = FirstTabStop(dialog);
    // A nonzero answer asks for the default focus, and zero means the procedure has set its own.
    // The procedure may also have destroyed the control, hence the second look at it.
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), parameter) && focus && IsWindow(focus))
        SetFocus(focus);
    if (!IsWindow(dialog))
        return nullptr;
    // A procedure that calls EndDialog during WM_INITDIALOG has hidden the dialog already; it must
    // not reappear.
    if ((header.style & WS_VISIBLE) && !StateOf(dialog).ended)
        ShowWindow(dialog, SW_SHOW);
    return dialog;
}

// Finds templates by number; a name given as a string fails with the same error as an unknown
// number.
const DLGTEMPLATE* RegisteredTemplate(HINSTANCE instance, LPCWSTR name) {
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    Dialogs& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    auto found = all.templates.find({instance, WORD(reinterpret_cast<uintptr_t>(name))});
    if (found == all.templates.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<const DLGTEMPLATE*>(found->second.data());  // never moves once registered
}

// The messages whose answer is the dialog procedure's own, not DWLP_MSGRESULT.
bool AnswersDirectly(UINT message) {
    switch (message) {
    case WM_INITDIALOG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        return true;
    default:
        return false;
    }
}

// Class names ignore case, so the letters A to Z are folded before comparing.
bool IsButtonClass(const WCHAR* name) {
    const std::u16string button = u"button";
    std::u16string folded;
    for (; *name; ++name)
        folded.push_back(*name >= u'A' && *name <= u'Z' ? char16_t(*name - u'A' + u'a') : *name);
    return folded == button;
}

// Without a default button the command is IDOK, sent even if no such control exists, with a null
// lParam. A disabled default button swallows the key.
void ClickDefault(HWND dialog) {
    const LRESULT found = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    const int id = HIWORD(found) == DC_HASDEFID ? LOWORD(found) : IDOK;
    HWND button = GetDlgItem(dialog, id);
    if (button && !IsWindowEnabled(button))
        return;
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

}  // namespace

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0)
        return -1;
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = (denominator < 0 ? -denominator : denominator) / 2;
    // The product is 64 bits wide, so multiplying two ints cannot overflow. With a positive
    // denominator, half of it is added away from zero: 7 * 6 / 4 becomes 44 / 4 = 11, and -7 * 6 /
    // 4 becomes -44 / 4 = -11.
    const long long rounded =
        ((product < 0) != (denominator < 0)) ? (product - half) / denominator : (product + half) / denominator;
    return int(rounded);
}

HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC procedure,
                                LPARAM parameter) {
    return CreateFromTemplate(instance, dialogTemplate, owner, procedure, parameter, false);
}

// Runs its own message loop until EndDialog marks the dialog or the window is gone, then gives
// back the result stored by EndDialog. It returns -1 if no dialog came out of creation, and 0 if
// the loop ends without a result.
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC procedure,
                                LPARAM parameter) {
    HWND dialog = CreateFromTemplate(instance, dialogTemplate, owner, procedure, parameter, true);
    if (!dialog)
        return -1;
    // Remembered so that an owner that was disabled before stays disabled afterwards.
    const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled)
        EnableWindow(owner, FALSE);
    // Shows the dialog even if its template lacks WS_VISIBLE, as the message box template does.
    if (!StateOf(dialog).ended)
        ShowWindow(dialog, SW_SHOW);
    MSG message;
    // Both tests are needed: a window destroyed without EndDialog has lost its record, and its
    // state then reads as not ended.
    while (!StateOf(dialog).ended && IsWindow(dialog)) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        // WM_QUIT is meant for the thread's outer loop. This loop has consumed it, so it is posted
        // again with the same exit code.
        if (got == 0) {
            PostQuitMessage(int(message.wParam));
            break;
        }
        if (got < 0)
            break;
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    // Must be read before DestroyWindow, which erases the record through WM_NCDESTROY.
    const INT_PTR result = StateOf(dialog).result;
    // A disabled window cannot be activated, so the owner is enabled before the dialog is
    // destroyed.
    if (ownerWasEnabled)
        EnableWindow(owner, TRUE);
    if (IsWindow(dialog))
        DestroyWindow(dialog);
    return result;
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM parameter) {
    const DLGTEMPLATE* found = RegisteredTemplate(instance, name);
    return found ? CreateDialogIndirectParamW(instance, found, owner, procedure, parameter) : nullptr;
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM parameter) {
    const DLGTEMPLATE* found = RegisteredTemplate(instance, name);
    return found ? DialogBoxIndirectParamW(instance, found, owner, procedure, parameter) : -1;
}

// Marks and hides the dialog but does not destroy it. The modal loop does that after it has read
// the result; the owner of a modeless dialog has to call DestroyWindow.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    if (!ChangeState(dialog, [&](DialogState& state) {
            state.ended = true;
            state.result = result;
        })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    ShowWindow(dialog, SW_HIDE);
    PostMessageW(dialog, WM_NULL, 0, 0);  // wakes the modal loop
    return TRUE;
}

// TRUE means the message is finished, including its dispatch, so the caller must not dispatch it
// again. FALSE is for messages that belong neither to the dialog nor to one of its descendants.
BOOL IsDialogMessageW(HWND dialog, LPMSG message) {
    if (!message || !dialog || (message->hwnd != dialog && !IsChild(dialog, message->hwnd)))
        return FALSE;
    if (message->message == WM_KEYDOWN) {
        switch (message->wParam) {
        case VK_TAB: {
            const bool back = (GetAsyncKeyState(0x10) & 0x8000) != 0;  // VK_SHIFT
            if (HWND next = GetNextDlgTabItem(dialog, GetFocus(), back))
                SetFocus(next);
            return TRUE;
        }
        // Goes to the default button whichever control has the focus.
        case VK_RETURN:
            ClickDefault(dialog);
            return TRUE;
        // Sent whether or not a cancel button exists; without one the lParam is null.
        case VK_ESCAPE:
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
            return TRUE;
        default:
            break;
        }
    }
    // These key codes are also the character codes 9, 13 and 27. The characters are dropped here,
    // so that an edit control does not receive them as input.
    if (message->message == WM_CHAR &&
        (message->wParam == VK_TAB || message->wParam == VK_RETURN || message->wParam == VK_ESCAPE))
        return TRUE;
    TranslateMessage(message);
    DispatchMessageW(message);
    return TRUE;
}

// The dialog procedure sees each message first, and the defaults below apply only if it answers
// zero. While no procedure is set, as during creation, they apply directly.
INT_PTR DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto procedure = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC));
    if (procedure) {
        // Cleared for each message, so a procedure that returns TRUE without setting a result
        // answers 0, not a value left by an earlier message.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
        const INT_PTR handled = procedure(dialog, message, wParam, lParam);
        if (handled)
            return AnswersDirectly(message) ? handled : GetWindowLongPtrW(dialog, DWLP_MSGRESULT);
    }
    switch (message) {
    case WM_INITDIALOG:
        return 0;
    // Closing becomes a cancel command and leaves it to the procedure to end the dialog.
    case WM_CLOSE:
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
        return 0;
    case DM_GETDEFID:
        for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            const auto style = DWORD(GetWindowLongPtrW(child, GWL_STYLE));
            WCHAR name[16] = {};
            // The class has to be checked too, because the same bits mean something else
            // elsewhere: a static control with SS_CENTER also has 1 there.
            if ((style & 0x0F) == BS_DEFPUSHBUTTON && GetClassNameW(child, name, 16) && IsButtonClass(name))
                return MAKELPARAM(GetDlgCtrlID(child), DC_HASDEFID);
        }
        return 0;
    // The controls are gone by now, so nothing in the dialog still draws with the font. It is
    // taken out under the lock and deleted after it. A procedure that answers this message with
    // nonzero keeps the clean-up from running.
    case WM_NCDESTROY: {
        HFONT font = nullptr;
        {
            Dialogs& all = All();
            std::lock_guard<std::mutex> hold(all.lock);
            auto found = all.states.find(dialog);
            if (found != all.states.end()) {
                font = found->second.font;
                all.states.erase(found);
            }
        }
        if (font)
            DeleteObject(font);
        return DefWindowProcW(dialog, message, wParam, lParam);
    }
    default:
        return DefWindowProcW(dialog, message, wParam, lParam);
    }
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SetWindowTextW(control, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size) {
    HWND control = GetDlgItem(dialog, id);
    // Empties the buffer, so the caller finds a valid text even when there is no such control.
    if (!control) {
        if (text && size > 0)
            text[0] = 0;
        return 0;
    }
    return UINT(GetWindowTextW(control, text, size));
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SendMessageW(control, message, wParam, lParam) : 0;
}

// Works with the units recorded at creation. Each edge is scaled by itself, so rounding can differ
// from the placing of controls: with a width unit of 6, edges 1 and 2 become 2 and 3, while a
// control at x 1 with cx 1 spans 2 to 4.
BOOL MapDialogRect(HWND dialog, RECT* rect) {
    if (!rect)
        return FALSE;
    SIZE units{};
    if (!ChangeState(dialog, [&](DialogState& state) { units = state.units; })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    rect->left = MulDiv(rect->left, units.cx, 4);
    rect->right = MulDiv(rect->right, units.cx, 4);
    rect->top = MulDiv(rect->top, units.cy, 8);
    rect->bottom = MulDiv(rect->bottom, units.cy, 8);
    return TRUE;
}

// Collects the usable tab stops among the direct children in window order and steps through them
// as a ring. A disabled or hidden control is left out, so the focus cannot land on it.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> stops;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const auto style = DWORD(GetWindowLongPtrW(child, GWL_STYLE));
        if ((style & WS_TABSTOP) && IsWindowVisible(child) && IsWindowEnabled(child))
            stops.push_back(child);
    }
    if (stops.empty())
        return nullptr;
    size_t at = 0;
    for (; at < stops.size() && stops[at] != control; ++at) {
    }
    // Without a known starting point, such as no focus at all, both directions begin at the first
    // stop.
    if (at == stops.size())
        return stops.front();
    // The size is added before subtracting because the index is unsigned. Going back from 0 among
    // three stops gives (0 + 3 - 1) % 3 = 2.
    return previous ? stops[(at + stops.size() - 1) % stops.size()] : stops[(at + 1) % stops.size()];
}

namespace {

// A 32 by 32 picture of the icon's colours: a frame, a band and a body.
HICON DrawSystemIcon(COLORREF band, COLORREF body) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP colour = CreateCompatibleBitmap(screen, 32, 32);
    HBITMAP mask = CreateCompatibleBitmap(screen, 32, 32);
    HGDIOBJ previous = SelectObject(dc, mask);
    const RECT all{0, 0, 32, 32};
    const RECT shape{2, 4, 30, 28};
    // White in the mask lets the background through and black makes the icon opaque, so only the
    // shape covers what is behind it.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    FillRect(dc, &shape, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SelectObject(dc, colour);
    // The colour picture stays black outside the shape, as the transparent part needs. The band
    // and body lie one pixel inside the shape, and the black left around them is the frame.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    const RECT bandRect{3, 5, 29, 10};
    const RECT bodyRect{3, 10, 29, 27};
    HBRUSH bandBrush = CreateSolidBrush(band);
    HBRUSH bodyBrush = CreateSolidBrush(body);
    FillRect(dc, &bandRect, bandBrush);
    FillRect(dc, &bodyRect, bodyBrush);
    DeleteObject(bandBrush);
    DeleteObject(bodyBrush);
    // Takes the bitmaps out of the device context before they are used for the icon and deleted.
    SelectObject(dc, previous);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    ICONINFO info{TRUE, 16, 16, mask, colour};
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies the bitmaps, so these two still belong to this function.
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

}  // namespace

// Knows just the five system icons of the table, asked for by number and without an instance. Each
// is drawn on first use and then shared, so callers must not destroy the handle.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    struct Look {
        WORD id;
        COLORREF band;
        COLORREF body;
    };
    static const Look kLooks[] = {{32512, RGB(0, 84, 166), RGB(255, 255, 255)},
                                  {32513, RGB(160, 0, 0), RGB(220, 40, 40)},
                                  {32514, RGB(0, 84, 166), RGB(120, 170, 230)},
                                  {32515, RGB(180, 140, 0), RGB(250, 210, 40)},
                                  {32516, RGB(0, 84, 166), RGB(200, 220, 250)}};
    if (instance || !IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    static std::mutex lock;
    static std::map<WORD, HICON> loaded;
    std::lock_guard<std::mutex> hold(lock);
    const WORD id = WORD(reinterpret_cast<uintptr_t>(name));
    for (const Look& look : kLooks) {
        if (look.id == id) {
            // The reference goes into the map, so assigning to it keeps the icon. If drawing
            // failed, the entry stays null and the next call tries again.
            HICON& icon = loaded[id];
            if (!icon)
                icon = DrawSystemIcon(look.band, look.body);
            return icon;
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HICON ExtractIconW(HINSTANCE, LPCWSTR, UINT) {
    return nullptr;
}

namespace {

// Lives on the stack of MessageBoxW while the dialog holds a pointer to it, which works because
// that call does not return before the modal dialog is done.
struct MessageBoxRequest {
    UINT type;
    std::vector<int> buttons;
};

INT_PTR MessageBoxProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        const auto* request = reinterpret_cast<const MessageBoxRequest*>(lParam);
        // Kept in the window, since WM_COMMAND brings no pointer to the request.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        static const LPCWSTR kIcons[] = {nullptr, IDI_ERROR, IDI_QUESTION, IDI_WARNING, IDI_INFORMATION};
        // The icon choice sits in bits 4 to 7 and indexes the table: 0x30 gives 3, the warning
        // icon. Values outside 1 to 4 show no icon.
        const UINT icon = (request->type >> 4) & 0x0F;
        if (icon > 0 && icon < 5)
            SendDlgItemMessageW(dialog, 20, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, kIcons[icon])), 0);
        const size_t chosen = (request->type & MB_DEFBUTTON2) && request->buttons.size() > 1 ? 1 : 0;
        // The focus goes to the chosen button here, and FALSE keeps the dialog code from moving it
        // to the first tab stop.
        SetFocus(GetDlgItem(dialog, request->buttons[chosen]));
        return FALSE;
    }
    if (message == WM_COMMAND) {
        const auto* request = reinterpret_cast<const MessageBoxRequest*>(GetWindowLongPtrW(dialog, DWLP_USER));
        int id = LOWORD(wParam);
        const auto has = [&](int button) {
            return std::find(request->buttons.begin(), request->buttons.end(), button) != request->buttons.end();
        };
        // Escape and the close box arrive as IDCANCEL. A box with a single OK button takes that as
        // OK; for Yes/No the id becomes 0, which matches no button, and the box stays open.
        if (id == IDCANCEL && !has(IDCANCEL))
            id = request->buttons.size() == 1 ? request->buttons[0] : 0;  // Yes/No cannot be escaped
        if (has(id))
            EndDialog(dialog, id);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    MessageBoxRequest request{type, {}};
    // The low four bits select the set of buttons; values not handled here get a single OK.
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        request.buttons = {IDOK, IDCANCEL};
        break;
    case MB_YESNOCANCEL:
        request.buttons = {IDYES, IDNO, IDCANCEL};
        break;
    case MB_YESNO:
        request.buttons = {IDYES, IDNO};
        break;
    default:
        request.buttons = {IDOK};
        break;
    }
    const auto label = [](int id) -> const WCHAR* {
        switch (id) {
        case IDCANCEL:
            return u"Cancel";
        case IDYES:
            return u"&Yes";
        case IDNO:
            return u"&No";
        default:
            return u"OK";
        }
    };
    DialogTemplate::Dialog box{
        DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU,
        0,
        220,
        80,
        caption ? caption : u"Error",
        u"MS Shell Dlg",
        8,
        {DialogTemplate::Control{20, DialogTemplate::kStatic, u"", SS_ICON | WS_VISIBLE, 7, 7, 21, 20, 0},
         DialogTemplate::Control{21, DialogTemplate::kStatic, text ? text : u"", SS_LEFT | WS_VISIBLE, 40, 9, 173, 44,
                                 0}}};
    // Lines the row up at the right: buttons are 50 units wide with 4 between them, and the last
    // ends at 213, 7 short of the box's 220. Two buttons start at 213 - 108 + 4 = 109 and at 163.
    short x = short(213 - 54 * short(request.buttons.size()) + 4);
    for (size_t i = 0; i < request.buttons.size(); ++i, x = short(x + 54)) {
        // Must pick the same button as MessageBoxProcedure does for the focus, so that the default
        // look and the focus agree.
        const bool chosen = i == ((type & MB_DEFBUTTON2) && request.buttons.size() > 1 ? 1u : 0u);
        box.controls.push_back(DialogTemplate::Control{
            WORD(request.buttons[i]), DialogTemplate::kButton, label(request.buttons[i]),
            DWORD(chosen ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP | WS_VISIBLE, x, 59, 50, 14, 0});
    }
    const std::vector<DWORD> bytes = DialogTemplate::Build(box);
    return int(DialogBoxIndirectParamW(nullptr, DialogTemplate::AsTemplate(bytes), owner, MessageBoxProcedure,
                                       reinterpret_cast<LPARAM>(&request)));
}

namespace Platform {

// Copies the bytes, so the caller's memory may go away afterwards. The first registration of an id
// stays and later ones are ignored, because RegisteredTemplate hands out pointers into these bytes
// that are used after the lock is released.
void RegisterDialogTemplate(HINSTANCE instance, WORD id, const void* dialogTemplate, size_t size) {
    Dialogs& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    auto& bytes = all.templates[{instance, id}];
    if (bytes.empty()) {
        const auto* from = static_cast<const BYTE*>(dialogTemplate);
        bytes.assign(from, from + size);
    }
}

SIZE DialogBaseUnits(LPCWSTR face, WORD pointSize) {
    // The stand-in draws the shell faces with a wider family; their dialog units stay those of
    // the face wine draws them with (Liberation Sans, in place of Tahoma), so templates lay out
    // as they do there.
    static const char16_t* const kShellFaces[] = {u"ms shell dlg", u"ms shell dlg 2", u"tahoma"};
    std::u16string folded;
    for (const WCHAR* at = face; at && *at; ++at)
        folded.push_back(*at >= u'A' && *at <= u'Z' ? char16_t(*at - u'A' + u'a') : *at);
    for (const char16_t* shell : kShellFaces) {
        // Fixed units apply at 8 points only; other sizes and faces are measured from a font made
        // for the purpose.
        if (pointSize == 8 && folded == shell)
            return SIZE{6, 12};
    }
    HFONT font = CreateTemplateFont(face, pointSize);
    const SIZE units = UnitsOfFont(font);
    DeleteObject(font);
    return units;
}

}  // namespace Platform
