// Messages to windows: delivery on the owner's thread, SendMessageW across threads, and the
// default window procedure with the plain frame it draws and hit-tests.
#include <algorithm>
#include <memory>
#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/Process/Thread.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowManager.h"

using namespace Platform::WindowManager;

// Sending and delivering.

LRESULT Platform::DeliverMessage(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    // The shared pointer keeps the window's record alive while its procedure runs, even if the
    // handler destroys the window.
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return 0;
    }
    return window->procedure(handle, message, wParam, lParam);
}

DWORD Platform::WindowThread(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    // Zero stands for no such window; SendMessageW and the input routing test for it.
    return window ? window->thread : 0;
}

bool Platform::MatchesWindowFilter(HWND filter, HWND handle) {
    // A null filter lets all windows through, and a window as filter also takes in the windows
    // inside it.
    return !filter || filter == handle || IsChild(filter, handle);
}

HWND Platform::WindowToPaint(DWORD threadId) {
    Manager& m = Windows();
    Lock hold(m.lock);
    for (auto& [key, window] : m.windows) {
        // A window is due when its update region is not empty or its frame is marked, but not
        // while it or a parent is hidden. The map is keyed by handle, so the lowest handle is
        // served first.
        if (window->thread == threadId && (!window->update.Empty() || window->frame) && Visible(*window)) {
            return window->handle;
        }
    }
    return nullptr;
}

LRESULT SendMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    const DWORD thread = Platform::WindowThread(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // On the owner's thread this is a direct call that bypasses the queue. A window of another
    // thread is handed over instead, because its procedure has to run on its own thread.
    if (thread == GetCurrentThreadId()) {
        return Platform::DeliverMessage(handle, message, wParam, lParam);
    }
    return Platform::SendToThread(thread, handle, message, wParam, lParam);
}

namespace {

// The client rectangle that a plain frame leaves of a window rectangle.
RECT DefaultClient(DWORD style, DWORD exStyle, RECT r) {
    // The first matching style sets the border; the widths do not add up. If the border were 4 and
    // the caption 19, a captioned window of 0,0,200,100 would leave a client area of 4,23,196,96.
    int border = 0;
    if (style & WS_THICKFRAME) {
        border = Metric(SM_CXFRAME);
    } else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) {
        border = Metric(SM_CXDLGFRAME);
    } else if (style & WS_BORDER) {
        border = Metric(SM_CXBORDER);
    }
    InflateRect(&r, -border, -border);
    // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so the whole value is compared; a
    // bare border would pass a simple bit test.
    if ((style & WS_CAPTION) == WS_CAPTION) {
        r.top += Metric(SM_CYCAPTION);
    }
    if (exStyle & WS_EX_CLIENTEDGE) {
        InflateRect(&r, -Metric(SM_CXEDGE), -Metric(SM_CYEDGE));
    }
    // A window smaller than its frame gets an empty client area rather than an inverted one.
    r.bottom = std::max(r.bottom, r.top);
    r.right = std::max(r.right, r.left);
    return r;
}

}  // namespace

// The default window procedure.

namespace {
void PaintFrame(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    // When the client area covers the whole surface there is no frame to draw.
    if (!window || (window->client.left == 0 && window->client.top == 0 &&
                    window->client.right == window->surface.width && window->client.bottom == window->surface.height)) {
        return;
    }
    HDC dc = GetWindowDC(handle);
    // The client area is cut out of the clip, so the fill of the whole window below does not wipe
    // the content.
    ExcludeClipRect(dc, window->client.left, window->client.top, window->client.right, window->client.bottom);
    const RECT all{0, 0, window->surface.width, window->surface.height};
    FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
    if (window->style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME)) {
        FrameRect(dc, &all, GetSysColorBrush(COLOR_WINDOWFRAME));
    }
    if ((window->style & WS_CAPTION) == WS_CAPTION) {
        // The strip starts inside the border, with the same border choice as in HitTest, so what
        // is drawn as caption is also hit as caption.
        const int border = (window->style & WS_THICKFRAME) ? Metric(SM_CXFRAME) : Metric(SM_CXDLGFRAME);
        RECT caption{border, border, all.right - border, border + Metric(SM_CYCAPTION)};
        FillRect(dc, &caption, GetSysColorBrush(COLOR_ACTIVECAPTION));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
        SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        caption.left += 4;
        DrawTextW(dc, window->text.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    ReleaseDC(handle, dc);
}

LRESULT HitTest(HWND handle, LPARAM lParam) {
    std::shared_ptr<Window> window = Find(handle);
    RECT rect;
    GetWindowRect(handle, &rect);
    // The macros extract signed values, so points left of or above the screen's origin stay
    // negative.
    const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    if (!PtInRect(&rect, point)) {
        return HTNOWHERE;
    }
    // The client rectangle is in window coordinates, so the screen point is made relative to the
    // window's corner first.
    const POINT local{point.x - rect.left, point.y - rect.top};
    if (PtInRect(&window->client, local)) {
        return HTCLIENT;
    }
    // Only the part above the client area and inside the border is caption: with a border of 4 and
    // a width of 200, that is x from 4 to 195. The rest of the frame falls through to HTBORDER.
    if ((window->style & WS_CAPTION) == WS_CAPTION && local.y < window->client.top) {
        const int border = (window->style & WS_THICKFRAME) ? Metric(SM_CXFRAME) : Metric(SM_CXDLGFRAME);
        if (local.y >= border && local.x >= border && local.x < rect.right - rect.left - border) {
            return HTCAPTION;
        }
    }
    return HTBORDER;
}
}  // namespace

LRESULT DefWindowProcW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return 0;
    }
    switch (message) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // A value up to 0xFFFF is a number in place of a pointer and must not be read as a string.
        if (create && create->lpszName && reinterpret_cast<uintptr_t>(create->lpszName) > 0xFFFF) {
            window->text = create->lpszName;
        }
        // CreateWindowExW destroys the window when this message returns zero, so the default has
        // to be TRUE.
        return TRUE;
    }
    case WM_NCCALCSIZE: {
        // The rectangle is both input and output: the window's comes in and the client area's
        // replaces it.
        auto* rect = reinterpret_cast<RECT*>(lParam);
        *rect = DefaultClient(window->style, window->exStyle, *rect);
        return 0;
    }
    case WM_NCHITTEST:
        return HitTest(handle, lParam);
    case WM_NCPAINT:
        PaintFrame(handle);
        return 0;
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<LPCWSTR>(lParam);
        window->text = text ? text : u"";
        // The title is drawn as part of the frame, so a captioned window is marked and
        // WindowToPaint can pick it up.
        if ((window->style & WS_CAPTION) == WS_CAPTION) {
            window->frame = true;
        }
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        if (!buffer || wParam == 0) {
            return 0;
        }
        // wParam counts the terminator: a buffer of 4 takes 3 characters of a 5-character title
        // plus the zero, and 3 is returned. A count of 0 was turned away above, as the subtraction
        // would wrap.
        const size_t copied = std::min(window->text.size(), size_t(wParam) - 1);
        std::char_traits<char16_t>::copy(buffer, window->text.data(), copied);
        buffer[copied] = 0;
        return LRESULT(copied);
    }
    case WM_GETTEXTLENGTH:
        return LRESULT(window->text.size());
    case WM_SETICON: {
        // Keeps the index inside the two-element icon array.
        if (wParam > ICON_BIG) {
            return 0;
        }
        const HICON previous = window->icons[wParam];
        window->icons[wParam] = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON:
        return wParam <= ICON_BIG ? reinterpret_cast<LRESULT>(window->icons[wParam]) : 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // The empty paint validates the update region; without it WindowToPaint would keep
        // choosing this window.
        BeginPaint(handle, &paint);
        EndPaint(handle, &paint);
        return 0;
    }
    case WM_ERASEBKGND: {
        const HBRUSH brush = window->windowClass->info.hbrBackground;
        // Without a class brush nothing is filled, and the zero reports that the background was
        // not erased.
        if (!brush) {
            return 0;
        }
        RECT client;
        GetClientRect(handle, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
        return 1;
    }
    case WM_PRINTCLIENT:
        return 0;
    case WM_CLOSE:
        // Closing destroys by default; a window that wants to ask or refuse handles WM_CLOSE
        // itself.
        DestroyWindow(handle);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of the command are reserved for the system and are masked off: 0xF063
        // becomes 0xF060, which is SC_CLOSE. Closing goes by way of WM_CLOSE, so the window can
        // still refuse.
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            SendMessageW(handle, WM_CLOSE, 0, 0);
        } else if ((wParam & 0xFFF0) == SC_MINIMIZE) {
            ShowWindow(handle, SW_MINIMIZE);
        } else if ((wParam & 0xFFF0) == SC_RESTORE) {
            ShowWindow(handle, SW_RESTORE);
        }
        return 0;
    case WM_MOUSEACTIVATE:
        return 1;  // MA_ACTIVATE
    case WM_SETCURSOR:
        return 0;
    case WM_NCACTIVATE:
        return TRUE;
    default:
        return 0;
    }
}
