/*
 * Draws buttons and dialogs from bitmaps. A button layers its background, one of four state
 * bitmaps, its text and a check overlay, and fits its window region to its size. A dialog composes
 * background, icon and caption off screen, and creates its close and minimize buttons as child
 * windows whose WM_COMMAND it turns into system commands. The caption bitmaps need to be set
 * before attaching, because OnAttach builds the buttons from them. Ownership flags decide whether
 * replacing or detaching frees bitmaps.
 */
#include "Shared/SkinHandling/HXBmpButton.h"

#include <algorithm>

namespace {

constexpr UINT kButtonTextFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
constexpr UINT kCaptionTextFormat = DT_VCENTER | DT_SINGLELINE;
constexpr DWORD kCaptionButtonStyle = WS_CHILD | WS_VISIBLE | BS_OWNERDRAW;
constexpr WPARAM SC_MINIMIZE_COMMAND = SC_MINIMIZE;

// The window owns a region once SetWindowRgn took it; only a refused one is still ours.
void GiveRegion(HWND window, HRGN region, BOOL redraw) {
    if (!SetWindowRgn(window, region, redraw))
        DeleteObject(region);
}

// Frees and clears the handles if they are owned; borrowed ones stay in the array untouched. The
// flag ends up false either way, so a second call does nothing.
void DeleteOwned(bool* owns, HBITMAP* bitmaps, int count) {
    for (int i = 0; i < count; ++i) {
        if (*owns && bitmaps[i])
            DeleteObject(bitmaps[i]);
        if (*owns)
            bitmaps[i] = nullptr;
    }
    *owns = false;
}

// The product is taken in 64 bits, so it cannot overflow. Adding half the denominator rounds
// positive values to the nearest: 8 * 96 / 72 is (768 + 36) / 72 = 11. Division truncates towards
// zero, so -11 * 72 / 96 is (-792 + 48) / 96 = -7.
int MulDivInt(int value, int numerator, int denominator) {
    return int((int64_t(value) * numerator + (denominator / 2)) / denominator);
}

}  // namespace

void InitTextStyle(CHXBmpButton::TextStyle* style) {
    *style = CHXBmpButton::TextStyle{};
}

// Detaches while this class's OnDetach is still the one a virtual call reaches; in a base
// destructor it no longer would be.
CHXBmpButton::~CHXBmpButton() {
    DetachIfAttached();
}

void CHXBmpButton::OnAttach() {
    ModifyStyle(0, BS_OWNERDRAW, false);
}

void CHXBmpButton::DeleteStateBitmaps() {
    DeleteOwned(&m_ownsStates, m_states, 4);
}

void CHXBmpButton::DeleteOverlays() {
    DeleteOwned(&m_ownsOverlays, m_overlays, 2);
}

void CHXBmpButton::OnDetach() {
    DeleteStateBitmaps();
    DeleteOverlays();
    DeleteOwnedBackground();
}

// The new bitmaps stay the caller's, since deleting the old ones clears the ownership flag. Do not
// pass a handle the button already owns: it is deleted before it is stored. Hover, pressed and
// disabled may be null; DrawItem then uses normal.
void CHXBmpButton::SetStateBitmaps(HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled, COLORREF key,
                                   int keyX, int keyY) {
    DeleteStateBitmaps();
    m_states[0] = normal;
    m_states[1] = hover;
    m_states[2] = pressed;
    m_states[3] = disabled;
    m_key = key;
    m_keyX = keyX;
    m_keyY = keyY;
}

// DrawItem draws an overlay only when both are set, so give both or neither.
void CHXBmpButton::SetOverlayBitmaps(HBITMAP enabled, HBITMAP disabled) {
    DeleteOverlays();
    m_overlays[0] = enabled;
    m_overlays[1] = disabled;
}

void CHXBmpButton::SetShape(int cutSize) {
    m_cutSize = cutSize;
    ApplyShape();
}

void CHXBmpButton::ApplyShape() {
    if (!m_hwnd)
        return;
    RECT window;
    GetWindowRect(m_hwnd, &window);
    const int w = window.right - window.left;
    const int h = window.bottom - window.top;
    // The window frees the region it held when it takes the next one.
    m_region = nullptr;
    if (m_elliptic) {
        m_region = CreateEllipticRgn(0, 0, w, h);
        GiveRegion(m_hwnd, m_region, TRUE);
    }
    if (m_cutSize > 0) {
        const int s = m_cutSize;
        // Cuts the corners at 45 degrees. With w 100, h 40 and s 5 the points run (0,5), (5,0),
        // (95,0), (100,5), (100,34), (95,39), (5,39), (0,34). Being set last, this shape replaces
        // the ellipse if both are wanted.
        const POINT octagon[8] = {{0, s},         {s, 0},         {w - s, 0}, {w, s},
                                  {w, h - s - 1}, {w - s, h - 1}, {s, h - 1}, {0, h - s - 1}};
        m_region = CreatePolygonRgn(octagon, 8, WINDING);
        GiveRegion(m_hwnd, m_region, FALSE);
    }
}

void CHXBmpButton::SizeToBitmap() {
    if (!m_states[0])
        return;
    const SIZE size = BitmapSize(m_states[0]);
    SetWindowPos(m_hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    // Needed for a window that already had the bitmap's size, as no WM_SIZE would come to shape
    // it.
    ApplyShape();
}

// kHXBitmapKey stands for "take the colour from the bitmap": the pixel at m_keyX, m_keyY of the
// bitmap being drawn, so the key can differ between states.
COLORREF CHXBmpButton::KeyOf(CSkinMemDC& memory, HBITMAP bitmap) {
    return m_key == kHXBitmapKey ? memory.GetBitmapPixel(bitmap, m_keyX, m_keyY) : m_key;
}

bool CHXBmpButton::DrawItem(const DRAWITEMSTRUCT& item) {
    if (!m_states[0])
        return false;
    HDC dc = GetDC(m_hwnd);
    CSkinMemDC memory(dc);
    // Goes first, so that it shows through where the state bitmap has its key colour.
    if (m_background)
        memory.DrawTransparent(m_background, 0, 0, kHXBitmapKey, -1, -1, m_offsetX, m_offsetY);
    HBITMAP chosen = m_states[0];
    // Disabled wins over pressed, and pressed over hover; a missing bitmap falls back to normal.
    if (item.itemState & ODS_DISABLED)
        chosen = m_states[3];
    else if (item.itemState & ODS_SELECTED)
        chosen = m_states[2];
    else if (m_hover)
        chosen = m_states[1];
    if (!chosen)
        chosen = m_states[0];
    memory.DrawTransparent(chosen, 0, 0, KeyOf(memory, chosen));
    if (m_drawText)
        DrawText(dc, item.itemState);
    if (m_overlays[0] && m_overlays[1] && m_checked) {
        HBITMAP overlay = IsWindowEnabled(m_hwnd) ? m_overlays[0] : m_overlays[1];
        memory.DrawTransparent(overlay, 0, 0, KeyOf(memory, overlay));
    }
    // Done by hand because the destructor would run only at the end of the function, after dc has
    // been released.
    memory.DeleteMemoryDC();
    ReleaseDC(m_hwnd, dc);
    return true;
}

// Draws the window text, up to 512 characters, in layers: shadow, outline, then the text itself on
// top. The DC's font, colour and mode are put back afterwards.
void CHXBmpButton::DrawText(HDC dc, UINT state) {
    WCHAR text[513];
    if (GetWindowTextW(m_hwnd, text, 513) <= 0)
        return;
    HFONT font = m_style.font ? m_style.font : m_defaultFont;
    RECT rect;
    GetClientRect(m_hwnd, &rect);
    COLORREF colour = m_hover ? m_style.hoverColour : m_style.normalColour;
    if (state & ODS_DISABLED) {
        colour = m_style.disabledColour;
    } else if (state & ODS_SELECTED) {
        // Only the pressed state shifts the text, and its shadow and outline move along because
        // they start from the same rectangle.
        colour = m_style.pressedColour;
        OffsetRect(&rect, m_style.pressedShiftX, m_style.pressedShiftY);
    }
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldColour = GetTextColor(dc);
    HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
    auto drawAt = [&](int dx, int dy, COLORREF c) {
        // Works on a copy, so the offsets of successive calls do not add up.
        RECT moved = rect;
        OffsetRect(&moved, dx, dy);
        SetTextColor(dc, c);
        ::DrawTextW(dc, text, -1, &moved, kButtonTextFormat);
    };
    // The shadow is n by n copies, at most 25. Size 2 with offset 3 draws at (3,3), (3,2), (2,3)
    // and (2,2).
    const int n = std::clamp(m_style.shadowSize, 0, 5);
    const int o = m_style.shadowOffset;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            drawAt(o - i, o - j, m_style.shadowColour);
    if (m_style.outline) {
        static const POINT kAround[8] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
        for (const POINT& p : kAround)
            drawAt(p.x, p.y, m_style.outlineColour);
    }
    drawAt(0, 0, colour);
    if (font)
        SelectObject(dc, oldFont);
    SetTextColor(dc, oldColour);
    SetBkMode(dc, oldMode);
}

int CHXBmpButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_SIZE:
        ApplyShape();
        return 0;
    // Answered here and not passed to CHXBmpWnd, so the button control does its own paint
    // handling.
    case WM_PAINT:
        return 1;
    case WM_ERASEBKGND:
        *result = 0;
        return 0;
    // An owner-drawn button keeps no check state in Windows, so m_checked holds it.
    case BM_GETCHECK:
        *result = m_checked ? 1 : 0;
        return 0;
    case BM_SETCHECK:
        m_checked = wParam != 0;
        InvalidateRect(m_hwnd, nullptr, FALSE);
        if (IsWindowVisible(m_hwnd))
            InvalidateRect(m_hwnd, nullptr, FALSE);
        return 1;
    case WM_MOUSEMOVE:
    case WM_MOUSEHOVER:
    case WM_MOUSELEAVE:
        TrackHover(m_hwnd, message, &m_tracking, &m_hover, FALSE);
        return 1;
    case WM_HX_DRAWITEM:
        // Without a normal bitmap nothing is drawn and the message counts as not handled.
        return DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)) ? 0 : 1;
    default:
        return CHXBmpWnd::WindowProc(message, wParam, lParam, result);
    }
}

CHXBmpDlg::~CHXBmpDlg() {
    DetachIfAttached();
}

// 1 is the close button with entries 0 to 3, 2 the minimize button with entries 4 to 7. The same
// number serves as the bit in m_captionFlags that lets CreateCaptionButtons make the button.
void CHXBmpDlg::SetCaptionButtonBitmaps(int which, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled) {
    if (which == 1 || which == 2) {
        HBITMAP* group = m_captionBitmaps + (which - 1) * 4;
        group[0] = normal;
        group[1] = hover;
        group[2] = pressed;
        group[3] = disabled;
        m_captionFlags |= unsigned(which);
    }
    // One flag covers both groups, so after this call OnDetach frees none of the eight bitmaps.
    m_ownsCaptionBitmaps = false;
}

void CHXBmpDlg::UpdateRegion() {
    if (!m_roundTop || !m_background)
        return;
    // The shape follows the background bitmap's size, not the window's. The two top corners are
    // stepped over five rows and the bottom ones stay square.
    const SIZE size = BitmapSize(m_background);
    const int w = size.cx;
    const int h = size.cy;
    const POINT top[17] = {{0, 5},     {1, 4},     {1, 3},     {2, 2},     {3, 1},     {4, 1},
                           {5, 0},     {w - 6, 0}, {w - 5, 1}, {w - 4, 1}, {w - 3, 2}, {w - 1, 3},
                           {w - 1, 4}, {w, 5},     {w, h},     {0, h},     {0, 5}};
    // The old region goes with the window when it takes the new one.
    m_region = CreatePolygonRgn(top, 17, WINDING);
    GiveRegion(m_hwnd, m_region, FALSE);
}

void CHXBmpDlg::CreateCaptionButtons() {
    struct CaptionSlot {
        unsigned flag;
        HWND* window;
        CHXBmpButton* button;
        const WCHAR* text;
        int id;
        HBITMAP* bitmaps;
    };
    const CaptionSlot slots[2] = {{1, &m_closeWindow, &m_close, u"Close", kCloseId, m_captionBitmaps},
                                  {2, &m_minimizeWindow, &m_minimize, u"Minimize", kMinimizeId, m_captionBitmaps + 4}};
    for (const CaptionSlot& slot : slots) {
        // Skips a button that has no bitmaps or already exists, so calling this again adds just
        // what is missing.
        if (!(m_captionFlags & slot.flag) || *slot.window)
            continue;
        *slot.window = CreateWindowExW(0, u"BUTTON", slot.text, kCaptionButtonStyle, 0, 0, 0, 0, m_hwnd,
                                       reinterpret_cast<HMENU>(static_cast<intptr_t>(slot.id)), nullptr, nullptr);
        if (!*slot.window)
            continue;
        // The button only borrows the bitmaps; the dialog keeps them. They must be set and the
        // window attached before SizeToBitmap, since the window is created with size 0 by 0.
        slot.button->SetStateBitmaps(slot.bitmaps[0], slot.bitmaps[1], slot.bitmaps[2], slot.bitmaps[3], kHXMagenta, 0,
                                     0);
        slot.button->Attach(*slot.window);
        slot.button->SizeToBitmap();
    }
}

// Both places are measured from the right edge: in a client 400 wide, close sits at x 373 and
// minimize at 350, whether or not the other exists.
void CHXBmpDlg::PositionCaptionButtons() {
    RECT client;
    GetClientRect(m_hwnd, &client);
    const UINT flags = SWP_NOSIZE | SWP_NOZORDER;
    if (m_closeWindow)
        SetWindowPos(m_closeWindow, nullptr, client.right - 27, client.top + 4, 0, 0, flags);
    if (m_minimizeWindow)
        SetWindowPos(m_minimizeWindow, nullptr, client.right - 27 - 23, client.top + 4, 0, 0, flags);
}

// Makes a heavy version of the default GUI font. On failure m_captionFont stays null and Paint
// uses the system font.
void CHXBmpDlg::CreateCaptionFont() {
    LOGFONTW font{};
    if (!GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font))
        return;
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    if (dpi <= 0)
        return;
    // A negative lfHeight gives the character height, so the sign is put back at the end. At 96
    // dpi, -11 becomes -7, then 1 + 7 = 8, then 11, stored as -11.
    font.lfHeight = -MulDivInt(1 - MulDivInt(font.lfHeight, 72, dpi), dpi, 72);
    font.lfWeight = 900;
    m_captionFont = CreateFontIndirectW(&font);
}

void CHXBmpDlg::OnAttach() {
    // Comes first because the caption buttons are placed by the client width that results from it.
    SizeToBitmap();
    CreateCaptionButtons();
    PositionCaptionButtons();
    CreateCaptionFont();
}

// Runs on WM_DESTROY and again from OnDetach; clearing the handles makes the second run do
// nothing. The wrappers let go before their windows are destroyed.
void CHXBmpDlg::DestroyCaptionButtons() {
    for (CHXBmpButton* button : {&m_close, &m_minimize})
        if (button->GetHwnd())
            button->Detach();
    for (HWND* window : {&m_closeWindow, &m_minimizeWindow}) {
        if (*window && IsWindow(*window))
            DestroyWindow(*window);
        *window = nullptr;
    }
}

void CHXBmpDlg::OnDetach() {
    if (m_icon)
        DestroyIcon(m_icon);
    m_icon = nullptr;
    if (m_captionFont)
        DeleteObject(m_captionFont);
    m_captionFont = nullptr;
    // Before the bitmaps are freed, because the buttons still draw with the same handles.
    DestroyCaptionButtons();
    DeleteOwned(&m_ownsCaptionBitmaps, m_captionBitmaps, 8);
    // The window region is the window's own; it goes with the window.
    m_region = nullptr;
    DeleteOwnedBackground();
}

RECT CHXBmpDlg::CaptionRect() const {
    RECT client;
    GetClientRect(m_hwnd, &client);
    // The icon covers x 8 to 24, so the text starts at 30 beside it, or at 10 without one.
    const int left = m_icon ? 30 : 10;
    return RECT{left, 5, client.right + left, kCaptionHeight};
}

void CHXBmpDlg::Paint(HDC dc) {
    RECT client;
    GetClientRect(m_hwnd, &client);
    HDC buffer = CreateCompatibleDC(dc);
    HBITMAP surface = CreateCompatibleBitmap(dc, client.right, client.bottom);
    HGDIOBJ oldSurface = SelectObject(buffer, surface);
    // Magenta is the see-through colour of the final copy: where the background leaves it showing,
    // TransparentBlt leaves the target's pixels alone.
    HBRUSH magenta = CreateSolidBrush(kHXMagenta);
    FillRect(buffer, &client, magenta);
    DeleteObject(magenta);
    CHXBmpWnd::Paint(buffer);
    if (m_icon)
        DrawIconEx(buffer, 8, 8, m_icon, 16, 16, 0, nullptr, DI_IMAGE);
    WCHAR text[80];
    if (GetWindowTextW(m_hwnd, text, 80) > 0) {
        CSkinMemDC memory(buffer);
        HFONT font = m_captionFont ? m_captionFont : static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
        memory.DrawText(text, CaptionRect(), kCaptionTextFormat, font, 0xFFFFFF, 0, TRANSPARENT);
    }
    TransparentBlt(dc, 0, 0, client.right, client.bottom, buffer, 0, 0, client.right, client.bottom, kHXMagenta);
    // A bitmap cannot be deleted while it is selected into a DC.
    SelectObject(buffer, oldSurface);
    DeleteObject(surface);
    DeleteDC(buffer);
}

// Leaves a menu fitting a window that cannot be resized or maximised. It runs whenever a menu
// opens, because Restore and Minimize swap between enabled and grey with the window's state.
void CHXBmpDlg::TrimSystemMenu() {
    HMENU menu = GetSystemMenu(m_hwnd, FALSE);
    if (!menu)
        return;
    // Items already gone stay gone: a second trim finds nothing to remove.
    (void)RemoveMenu(menu, SC_SIZE, MF_BYCOMMAND);
    (void)RemoveMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
    const bool minimised = IsIconic(m_hwnd);
    EnableMenuItem(menu, SC_RESTORE, MF_BYCOMMAND | (minimised ? MF_ENABLED : MF_GRAYED));
    EnableMenuItem(menu, SC_MINIMIZE, MF_BYCOMMAND | (minimised ? MF_GRAYED : MF_ENABLED));
    EnableMenuItem(menu, SC_MOVE, MF_BYCOMMAND | MF_GRAYED);
    SetMenuDefaultItem(menu, SC_CLOSE, FALSE);
}

void CHXBmpDlg::OpenIconMenu(LPARAM click) {
    TrimSystemMenu();
    // TrackPopupMenu needs its owner in the foreground, and the WM_NULL posted afterwards
    // completes the usual pairing; otherwise the menu may stay open when the user clicks
    // elsewhere.
    SetForegroundWindow(m_hwnd);
    POINT corner{m_iconRect.left, m_iconRect.bottom};
    ClientToScreen(m_hwnd, &corner);
    const UINT command =
        UINT(TrackPopupMenu(GetSystemMenu(m_hwnd, FALSE), TPM_RETURNCMD, corner.x, corner.y, 0, m_hwnd, nullptr));
    PostMessageW(m_hwnd, WM_NULL, 0, 0);
    // TPM_RETURNCMD returns the chosen id, or 0 if the menu was dismissed, which posts nothing.
    // System commands lie from 0xF000 up, and Windows uses their low four bits itself, so these
    // are masked off.
    if (command & 0xF000)
        PostMessageW(m_hwnd, WM_SYSCOMMAND, command & 0xFFF0, click);
}

int CHXBmpDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_DESTROY:
        // The parent gets WM_DESTROY before its children are destroyed, so the button windows
        // still exist here.
        DestroyCaptionButtons();
        return 1;
    case WM_SIZE:
        if (m_background)
            UpdateRegion();
        PositionCaptionButtons();
        return 1;
    case WM_SETTEXT: {
        // Stores the new text first, so the repaint of the caption area requested below picks it
        // up.
        DefWindowProcW(m_hwnd, message, wParam, lParam);
        const RECT caption = CaptionRect();
        InvalidateRect(m_hwnd, &caption, FALSE);
        return 1;
    }
    case WM_COMMAND:
        // Sent as system commands, so the caption buttons take the same path as the system menu's
        // items.
        if (LOWORD(wParam) == kCloseId)
            SendMessageW(m_hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        else if (LOWORD(wParam) == kMinimizeId)
            SendMessageW(m_hwnd, WM_SYSCOMMAND, SC_MINIMIZE_COMMAND, 0);
        return 1;
    case WM_INITMENU:
        TrimSystemMenu();
        return 1;
    case WM_LBUTTONDOWN: {
        const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (m_iconMenu && m_icon && PtInRect(&m_iconRect, p))
            OpenIconMenu(lParam);
        const int y = p.y;
        const bool maximised = IsZoomed(m_hwnd);
        // A press in the caption strip is passed on as one on a title bar, which lets the user
        // drag the window; a maximised window is left in place.
        if (y >= 0 && y < kCaptionHeight && !maximised)
            PostMessageW(m_hwnd, WM_NCLBUTTONDOWN, HTCAPTION, lParam);
        *result = 0;
        return 0;
    }
    case WM_LBUTTONDBLCLK: {
        const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // Double-clicking the icon closes the window, as it does on a standard title bar.
        if (m_icon && PtInRect(&m_iconRect, p))
            SendMessageW(m_hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 1;
    }
    default:
        return CHXBmpWnd::WindowProc(message, wParam, lParam, result);
    }
}
