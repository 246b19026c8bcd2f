// The predefined control classes. They keep the state the skinned controls read and change
// through messages (check state, progress range and position, scroll position, font, text)
// and paint a plain face; the skinned controls draw over them.
#include <algorithm>
#include <map>
#include <mutex>

#include "Platform/Window/Controls.h"
#include "Platform/Window/RichEdit.h"
#include "Platform/Window/Window.h"

namespace {

// One record type serves all control classes, each using only the fields it needs. The defaults
// are what a control reports before any message has set it, such as a range of 0 to 100.
struct ControlState {
    HFONT font = nullptr;
    LRESULT check = 0;
    bool pushed = false;
    int low = 0;
    int high = 100;
    int position = 0;
    SCROLLINFO scroll{sizeof(SCROLLINFO), 0, 0, 100, 0, 0, 0};
    HICON icon = nullptr;
};

// Guards the map and the records in it. The mutex is not recursive and CommonMessage takes it for
// every message, so it must be released before a message is sent: a parent that queries the
// control in reply would otherwise deadlock.
std::mutex& StateLock() {
    static std::mutex lock;
    return lock;
}

// Never deleted, so the map can still be used while other static objects are being destroyed at
// exit.
std::map<HWND, ControlState>& States() {
    static auto* states = new std::map<HWND, ControlState>;
    return *states;
}

// Call with StateLock held. A window seen for the first time gets a default record. The reference
// survives insertions of other windows, as map nodes do not move, but not the erasure of its own
// entry.
ControlState& State(HWND window) {
    return States()[window];
}

// colourMessage (WM_CTLCOLORSTATIC, WM_CTLCOLOREDIT, or 0) asks the parent for the brush and
// text colours first.
void PaintFace(HWND window, bool button, UINT colourMessage) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    HFONT font = nullptr;
    {
        // Only the handle is copied out under the lock, since the code below sends the parent a
        // message.
        std::lock_guard<std::mutex> hold(StateLock());
        font = State(window).font;
    }
    SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    // Set before the parent is asked, so that whatever the parent sets on the device context in
    // its handler stays in force for the text.
    SetTextColor(dc, GetSysColor(IsWindowEnabled(window) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    HBRUSH brush = nullptr;
    if (colourMessage && GetParent(window)) {
        brush = reinterpret_cast<HBRUSH>(SendMessageW(GetParent(window), colourMessage, reinterpret_cast<WPARAM>(dc),
                                                      reinterpret_cast<LPARAM>(window)));
    }
    const bool face = button || colourMessage == WM_CTLCOLORSTATIC;
    const DWORD style = DWORD(GetWindowLongPtrW(window, GWL_STYLE));
    // A parent that returns no brush leaves the system colour: the button face for buttons and
    // statics, the window colour for edits.
    FillRect(dc, &client, brush ? brush : GetSysColorBrush(face ? COLOR_BTNFACE : COLOR_WINDOW));
    if (button) {
        FrameRect(dc, &client, GetSysColorBrush(COLOR_BTNSHADOW));
        // The low four bits of the style hold the button's type as a number, so they are compared
        // as a whole and not tested bit by bit.
        if ((style & 0x0F) == BS_DEFPUSHBUTTON) {
            RECT inner = client;
            InflateRect(&inner, -1, -1);
            FrameRect(dc, &inner, GetSysColorBrush(COLOR_WINDOWFRAME));  // the default button's dark rim
        }
    }
    WCHAR text[512];
    // Longer text is cut to 511 characters, as the terminator takes the last place.
    const int length = GetWindowTextW(window, text, 512);
    UINT format = button ? DT_CENTER | DT_VCENTER | DT_SINGLELINE : DT_WORDBREAK;
    // Edit controls come through here too; on Windows ES_CENTER and ES_RIGHT have the same values
    // as SS_CENTER and SS_RIGHT.
    if (!button && (style & SS_CENTER)) {
        format |= DT_CENTER;
    } else if (!button && (style & SS_RIGHT)) {
        format |= DT_RIGHT;
    }
    DrawTextW(dc, text, length, &client, format);
    EndPaint(window, &paint);
}

LRESULT CommonMessage(HWND window, UINT message, WPARAM wParam, bool* handled) {
    *handled = true;
    std::lock_guard<std::mutex> hold(StateLock());
    ControlState& state = State(window);
    // Messages not listed leave handled false, which sends them on to the class's own procedure.
    switch (message) {
    case WM_SETFONT:
        state.font = reinterpret_cast<HFONT>(wParam);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(state.font);
    case WM_NCDESTROY:
        // The reference state is dead after this, so nothing may use it before the return.
        States().erase(window);
        return 0;
    default:
        *handled = false;
        return 0;
    }
}

void SetPushed(HWND window, bool pushed) {
    {
        std::lock_guard<std::mutex> hold(StateLock());
        // Leaves without a repaint when nothing changes, for instance on a second press before a
        // release.
        if (State(window).pushed == pushed) {
            return;
        }
        State(window).pushed = pushed;
    }
    InvalidateRect(window, nullptr, TRUE);
}

// An owner-drawn button has its parent draw it, told by WM_DRAWITEM.
void PaintOwnerDrawn(HWND window) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = UINT(GetDlgCtrlID(window));
    item.itemAction = ODA_DRAWENTIRE;
    {
        std::lock_guard<std::mutex> hold(StateLock());
        item.itemState |= State(window).pushed ? ODS_SELECTED : 0;
    }
    item.itemState |= GetFocus() == window ? ODS_FOCUS : 0;
    item.itemState |= IsWindowEnabled(window) ? 0 : ODS_DISABLED;
    item.hwndItem = window;
    item.hDC = dc;
    GetClientRect(window, &item.rcItem);
    // The parent draws on item.hDC during this call. SendMessageW returns only when it is done, so
    // EndPaint may then release the context.
    SendMessageW(GetParent(window), WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
    EndPaint(window, &paint);
}

LRESULT ButtonMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case BM_GETCHECK: {
        std::lock_guard<std::mutex> hold(StateLock());
        return State(window).check;
    }
    case BM_SETCHECK: {
        std::lock_guard<std::mutex> hold(StateLock());
        State(window).check = LRESULT(wParam);
        InvalidateRect(window, nullptr, TRUE);
        return 0;
    }
    case BM_GETSTATE: {
        std::lock_guard<std::mutex> hold(StateLock());
        // Combines the check value with the pressed bit: a checked button (1) that is held down
        // (4) reports 5.
        return State(window).check | (State(window).pushed ? BST_PUSHED : 0);
    }
    case BM_SETSTATE:
        SetPushed(window, wParam != 0);
        return 0;
    case BM_SETSTYLE: {
        const auto style = DWORD(GetWindowLongPtrW(window, GWL_STYLE));
        // Replaces only the low word, which holds the button's own styles, and keeps the general
        // window styles above it: 0x50010001 with wParam 0 becomes 0x50010000.
        SetWindowLongPtrW(window, GWL_STYLE, LONG_PTR((style & ~0xFFFFu) | (DWORD(wParam) & 0xFFFFu)));
        if (lParam)
            InvalidateRect(window, nullptr, TRUE);
        return 0;
    }
    // Notifies the parent directly, without the pressed look or the mouse capture of a real click.
    case BM_CLICK:
        SendMessageW(GetParent(window), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window), BN_CLICKED),
                     reinterpret_cast<LPARAM>(window));
        return 0;
    case WM_LBUTTONDOWN:
    // The classes are registered with CS_DBLCLKS, so the second of two quick presses arrives as
    // this message. Without the case it would not press the button.
    case WM_LBUTTONDBLCLK:
        // With the capture the release reaches this window even when the mouse has left it, so the
        // button cannot stay pressed.
        SetCapture(window);
        SetPushed(window, true);
        return 0;
    case WM_LBUTTONUP:
        // A release counts only if the press began on this button and the capture has not been
        // lost since.
        if (GetCapture() == window) {
            ReleaseCapture();
            // The button is up again before the parent hears of the click, because its handler may
            // run for long or destroy the window; nothing touches the window after that message.
            SetPushed(window, false);
            RECT client;
            GetClientRect(window, &client);
            // Letting go outside the button cancels the click. The coordinates are signed, as the
            // captured mouse may be left of or above the window.
            if (PtInRect(&client, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})) {
                SendMessageW(GetParent(window), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window), BN_CLICKED),
                             reinterpret_cast<LPARAM>(window));
            }
        }
        return 0;
    case WM_PAINT:
        if ((GetWindowLongPtrW(window, GWL_STYLE) & 0x0F) == BS_OWNERDRAW) {
            PaintOwnerDrawn(window);
        } else {
            PaintFace(window, true, 0);
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void PaintIcon(HWND window, HICON icon) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    HBRUSH brush = nullptr;
    if (GetParent(window)) {
        brush = reinterpret_cast<HBRUSH>(SendMessageW(GetParent(window), WM_CTLCOLORSTATIC,
                                                      reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(window)));
    }
    FillRect(dc, &client, brush ? brush : GetSysColorBrush(COLOR_BTNFACE));
    // Drawn at the top left corner in the system's icon size, whatever the size of the control.
    if (icon)
        DrawIconEx(dc, 0, 0, icon, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0, nullptr, DI_NORMAL);
    EndPaint(window, &paint);
}

LRESULT StaticMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case STM_SETICON: {
        HICON previous = nullptr;
        {
            std::lock_guard<std::mutex> hold(StateLock());
            // The old icon goes back to the sender; the control destroys neither the old nor the
            // new one.
            previous = State(window).icon;
            State(window).icon = reinterpret_cast<HICON>(wParam);
        }
        InvalidateRect(window, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETICON: {
        std::lock_guard<std::mutex> hold(StateLock());
        return reinterpret_cast<LRESULT>(State(window).icon);
    }
    case WM_SETTEXT:
        // The default procedure handles the text itself. The repaint is added because PaintFace
        // fetches the text only when it draws.
        DefWindowProcW(window, message, wParam, lParam);
        InvalidateRect(window, nullptr, TRUE);
        return TRUE;
    case WM_PAINT:
        // The low five bits hold the type of the static control as a number, so SS_ICON needs an
        // exact comparison.
        if ((GetWindowLongPtrW(window, GWL_STYLE) & 0x1F) == SS_ICON) {
            HICON icon = nullptr;
            {
                std::lock_guard<std::mutex> hold(StateLock());
                icon = State(window).icon;
            }
            PaintIcon(window, icon);
        } else {
            PaintFace(window, false, WM_CTLCOLORSTATIC);
        }
        return 0;
    case WM_NCHITTEST:
        // Without SS_NOTIFY the mouse passes through to the window beneath, so a label does not
        // swallow clicks meant for its parent.
        return (GetWindowLongPtrW(window, GWL_STYLE) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Multiplies in 64 bits, since a width of 2000 times a part of 2000000 already exceeds an int. The
// result is rounded toward zero: 198 * 50 / 100 is 99. The whole must not be 0.
int MulDivSpan(int width, int part, int whole) {
    return int(static_cast<long long>(width) * part / whole);
}

// A sunken track filled from the left up to the position.
void PaintProgress(HWND window, int low, int high, int position) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    FrameRect(dc, &client, GetSysColorBrush(COLOR_BTNSHADOW));
    RECT filled = client;
    InflateRect(&filled, -1, -1);
    const int span = high - low;
    // An empty or reversed range draws no bar, which also keeps the division from meeting a zero
    // span.
    filled.right = span > 0 ? filled.left + MulDivSpan(filled.right - filled.left, position - low, span) : filled.left;
    FillRect(dc, &filled, GetSysColorBrush(COLOR_HIGHLIGHT));
    EndPaint(window, &paint);
}

LRESULT ProgressMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A unique_lock, so that cases can release it before they paint or call the default procedure.
    // The state reference must not be used after that.
    std::unique_lock<std::mutex> hold(StateLock());
    ControlState& state = State(window);
    switch (message) {
    case WM_PAINT: {
        const int low = state.low, high = state.high, position = state.position;
        hold.unlock();
        PaintProgress(window, low, high, position);
        return 0;
    }
    case PBM_SETRANGE: {
        // The old limits are packed as two 16-bit halves: 0 and 100 give 0x00640000.
        const LRESULT previous = MAKELPARAM(state.low, state.high);
        // Both halves are read as unsigned, so this message sets limits from 0 to 65535; negative
        // ones need PBM_SETRANGE32.
        state.low = LOWORD(lParam);
        state.high = HIWORD(lParam);
        return previous;
    }
    case PBM_SETRANGE32: {
        const LRESULT previous = MAKELPARAM(state.low, state.high);
        state.low = int(wParam);
        state.high = int(lParam);
        return previous;
    }
    case PBM_GETRANGE: {
        // The record is optional; the return value alone gives the low limit when wParam is
        // nonzero, else the high one.
        if (auto* range = reinterpret_cast<PBRANGE*>(lParam)) {
            *range = PBRANGE{state.low, state.high};
        }
        return wParam ? state.low : state.high;
    }
    case PBM_SETPOS: {
        const int previous = state.position;
        // std::clamp needs its lower bound first, and the range may have been set reversed, hence
        // min and max. In a range of 0 to 100 a position of 150 is stored as 100.
        state.position = std::clamp(int(wParam), std::min(state.low, state.high), std::max(state.low, state.high));
        hold.unlock();
        InvalidateRect(window, nullptr, TRUE);
        return previous;
    }
    case PBM_DELTAPOS: {
        const int previous = state.position;
        state.position =
            std::clamp(state.position + int(wParam), std::min(state.low, state.high), std::max(state.low, state.high));
        return previous;
    }
    case PBM_GETPOS:
        return state.position;
    default:
        hold.unlock();
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT ScrollMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::unique_lock<std::mutex> hold(StateLock());
    SCROLLINFO& scroll = State(window).scroll;
    switch (message) {
    case SBM_SETSCROLLINFO: {
        const auto* info = reinterpret_cast<const SCROLLINFO*>(lParam);
        // Only the parts named in the mask are replaced; the others keep their stored values.
        if (info->fMask & SIF_RANGE) {
            scroll.nMin = info->nMin;
            scroll.nMax = info->nMax;
        }
        if (info->fMask & SIF_PAGE) {
            scroll.nPage = info->nPage;
        }
        if (info->fMask & SIF_POS) {
            scroll.nPos = info->nPos;
        }
        // The last position is the one where the final page ends at the maximum: range 0 to 100
        // with a page of 10 gives 91, and a page of 0 gives 100. The outer max keeps the bound
        // from falling below nMin when the page exceeds the range. As the clamp runs for any mask,
        // a larger page alone can move the position.
        const int top = std::max(scroll.nMin, scroll.nMax - std::max(int(scroll.nPage) - 1, 0));
        scroll.nPos = std::clamp(scroll.nPos, scroll.nMin, top);
        return scroll.nPos;
    }
    case SBM_GETSCROLLINFO: {
        auto* info = reinterpret_cast<SCROLLINFO*>(lParam);
        const UINT mask = info->fMask;
        *info = scroll;
        // The copy overwrites the whole record, so the sender's own mask is put back.
        info->fMask = mask;
        return TRUE;
    }
    case SBM_SETPOS: {
        const int previous = scroll.nPos;
        scroll.nPos = std::clamp(int(wParam), scroll.nMin, scroll.nMax);
        return previous;
    }
    case SBM_GETPOS:
        return scroll.nPos;
    case SBM_SETRANGE:
        scroll.nMin = int(wParam);
        scroll.nMax = int(lParam);
        return scroll.nPos;
    default:
        hold.unlock();
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT EditMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PaintFace(window, false, WM_CTLCOLOREDIT);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A control's procedure: the messages all controls share, then the class's own.
template <LRESULT (*Own)(HWND, UINT, WPARAM, LPARAM)>
LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled = false;
    const LRESULT common = CommonMessage(window, message, wParam, &handled);
    // WM_NCDESTROY goes on to the class's own procedure as well, so that it and the default
    // procedure can end their part of the window.
    if (handled && message != WM_NCDESTROY) {
        return common;
    }
    return Own(window, message, wParam, lParam);
}

void Register(const char16_t* name, WNDPROC procedure, int background) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_DBLCLKS;
    windowClass.lpfnWndProc = procedure;
    // Windows takes a system colour number plus one in place of a brush; the one keeps
    // COLOR_SCROLLBAR, which is 0, from looking like no brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(background + 1));
    windowClass.lpszClassName = name;
    (void)RegisterClassExW(&windowClass);  // once per process, before any program class
}

}  // namespace

namespace Platform {
LRESULT ListViewMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT HeaderControlMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

void RegisterControlClasses() {
    Register(u"Button", Procedure<ButtonMessage>, COLOR_BTNFACE);
    Register(u"Static", Procedure<StaticMessage>, COLOR_BTNFACE);
    Register(u"Edit", Procedure<EditMessage>, COLOR_WINDOW);
    Register(u"ScrollBar", Procedure<ScrollMessage>, COLOR_SCROLLBAR);
    Register(u"msctls_progress32", Procedure<ProgressMessage>, COLOR_BTNFACE);
    Register(u"SysListView32", Procedure<ListViewMessage>, COLOR_WINDOW);
    Register(u"SysHeader32", Procedure<HeaderControlMessage>, COLOR_BTNFACE);
    // The rich edit classes are registered without the Procedure wrapper, so font messages and
    // WM_NCDESTROY reach RichEditMessage directly and CommonMessage never sees them.
    Register(u"RichEdit20W", Platform::RichEditMessage, COLOR_WINDOW);
    Register(u"RICHEDIT50W", Platform::RichEditMessage, COLOR_WINDOW);
}
}  // namespace Platform
