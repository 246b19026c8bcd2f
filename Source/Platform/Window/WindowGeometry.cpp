// Where windows are: rectangles and coordinates, position, size and z-order, showing, minimizing
// and enabling, the window under a point, and window regions.
#include <algorithm>
#include <memory>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Display/Display.h"
#include "Platform/Gdi/Surface.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowManager.h"

using Platform::Region;
using namespace Platform::WindowManager;

// Keeps the rectangles of windows and answers where things are on the screen. A window's rect is
// in its parent's client coordinates and its client rect in its own window coordinates, so
// conversions add up ScreenOrigin and the client offset. SetWindowPos is the central path, used by
// MoveWindow and ShowWindow: it stores the rectangle, recomputes the client area, reorders the
// siblings, flips visibility and then sends the notifications. WindowFromPoint walks the same
// rectangles down the child lists from front to back.
BOOL GetWindowRect(HWND handle, RECT* rect) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !rect) {
        return FALSE;
    }
    Lock hold(Windows().lock);
    const POINT origin = ScreenOrigin(*window);
    *rect = RECT{origin.x, origin.y, origin.x + window->rect.right - window->rect.left,
                 origin.y + window->rect.bottom - window->rect.top};
    return TRUE;
}

// The client rectangle is shifted to start at 0,0: a stored client of 4,23,204,123 is reported as
// 0,0,200,100.
BOOL GetClientRect(HWND handle, RECT* rect) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !rect) {
        return FALSE;
    }
    *rect = RECT{0, 0, window->client.right - window->client.left, window->client.bottom - window->client.top};
    return TRUE;
}

namespace {
// Where the window's client area starts on the screen.
bool ClientOrigin(HWND handle, POINT* origin) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return false;
    }
    Lock hold(Windows().lock);
    // The client offset is relative to the window's corner: a window at 100,50 with a client
    // offset of 4,23 has its client area at 104,73.
    const POINT corner = ScreenOrigin(*window);
    *origin = POINT{corner.x + window->client.left, corner.y + window->client.top};
    return true;
}
}  // namespace

BOOL ClientToScreen(HWND handle, POINT* point) {
    POINT origin;
    if (!point || !ClientOrigin(handle, &origin)) {
        return FALSE;
    }
    point->x += origin.x;
    point->y += origin.y;
    return TRUE;
}

BOOL ScreenToClient(HWND handle, POINT* point) {
    POINT origin;
    if (!point || !ClientOrigin(handle, &origin)) {
        return FALSE;
    }
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

// Runs the point 0,0 through both conversions to get one offset, then adds it to each point. With
// one client area at 100,50 and the other at 30,20 the offset is 70,30, so 5,5 becomes 75,35. A
// null handle on either side stands for the screen and skips that conversion.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
    POINT offset{0, 0};
    if (from && !ClientToScreen(from, &offset)) {
        return 0;
    }
    if (to && !ScreenToClient(to, &offset)) {
        return 0;
    }
    for (UINT i = 0; i < count; ++i) {
        points[i].x += offset.x;
        points[i].y += offset.y;
    }
    // The low word carries the horizontal shift and the high word the vertical one, each cut to 16
    // bits. A shift of 0,0 gives the same 0 as a failure.
    return MAKELPARAM(offset.x, offset.y);
}

BOOL SetWindowPos(HWND handle, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    WINDOWPOS pos{handle, insertAfter, x, y, width, height, flags};
    // The caller's numbers are replaced by the current ones before the comparisons below, so an
    // ignored position or size does not count as a change.
    if (flags & SWP_NOMOVE) {
        pos.x = window->rect.left;
        pos.y = window->rect.top;
    }
    if (flags & SWP_NOSIZE) {
        pos.cx = window->rect.right - window->rect.left;
        pos.cy = window->rect.bottom - window->rect.top;
    }
    // Taken before the style is touched, so showing a visible window or hiding a hidden one counts
    // as no change.
    const bool showing = (flags & SWP_SHOWWINDOW) && !(window->style & WS_VISIBLE);
    const bool hiding = (flags & SWP_HIDEWINDOW) && (window->style & WS_VISIBLE);
    const bool moved = pos.x != window->rect.left || pos.y != window->rect.top;
    const bool sized =
        pos.cx != window->rect.right - window->rect.left || pos.cy != window->rect.bottom - window->rect.top;
    // Sent before the lock is taken. The rectangle is then stored from pos, so position and size
    // edited by the handler are the ones kept.
    Call(handle, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    {
        Lock hold(Windows().lock);
        window->rect = RECT{pos.x, pos.y, pos.x + std::max(pos.cx, 0), pos.y + std::max(pos.cy, 0)};
        // Done under the same lock as the rectangle, so another holder of the lock does not see
        // one changed without the other.
        ResizeSurface(*window);
    }
    // A plain move skips this, as the client rectangle is relative to the window and stays the
    // same.
    if (sized || (flags & SWP_FRAMECHANGED)) {
        CalcClient(handle);
    }
    if (!(flags & SWP_NOZORDER)) {
        Manager& m = Windows();
        Lock hold(m.lock);
        // A window without a parent is ordered among the top-level windows instead.
        std::shared_ptr<Window> parent = Find(window->parent);
        std::vector<HWND>& siblings = parent ? parent->children : m.topLevel;
        // The handle comes out before the search, so it cannot be found as its own neighbour and
        // the position counts only the other siblings.
        siblings.erase(std::remove(siblings.begin(), siblings.end(), handle), siblings.end());
        auto at = siblings.begin();
        if (insertAfter == HWND_BOTTOM) {
            at = siblings.end();
        } else if (insertAfter != HWND_TOP && insertAfter != HWND_TOPMOST && insertAfter != HWND_NOTOPMOST) {
            // The window lands just behind insertAfter: in the list A, B, C, moving C after A
            // gives A, C, B. A handle that is not a sibling puts the window at the front.
            at = std::find(siblings.begin(), siblings.end(), insertAfter);
            at = at == siblings.end() ? siblings.begin() : at + 1;
        }
        siblings.insert(at, handle);
        if (insertAfter == HWND_TOPMOST) {
            window->exStyle |= WS_EX_TOPMOST;
        } else if (insertAfter == HWND_NOTOPMOST) {
            window->exStyle &= ~WS_EX_TOPMOST;
        }
    }
    if (showing) {
        window->style |= WS_VISIBLE;
    }
    if (hiding) {
        window->style &= ~WS_VISIBLE;
    }
    // A plain move is not among the reasons, because the window keeps its own surface wherever it
    // lies.
    if (!(flags & SWP_NOREDRAW) && (showing || sized || (flags & SWP_FRAMECHANGED))) {
        InvalidateAll(*window, true);
    }
    Platform::NoteWindowChanged();
    // Sent once rectangle, client area, order and style are settled, so handlers read the new
    // values. WM_SIZE and WM_MOVE follow from here because DefWindowProcW does not derive them
    // from this message.
    Call(handle, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    if (sized) {
        Call(handle, WM_SIZE, 0,
             MAKELPARAM(window->client.right - window->client.left, window->client.bottom - window->client.top));
    }
    if (moved) {
        Call(handle, WM_MOVE, 0,
             MAKELPARAM(window->rect.left + window->client.left, window->rect.top + window->client.top));
    }
    if (hiding || moved || sized) {
        if (std::shared_ptr<Window> parent = Find(window->parent)) {
            InvalidateAll(*parent, true);  // what the window covered shows again
        }
    }
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(window, nullptr, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

namespace {
// A minimized window keeps its place; the display unmaps it (Display.cpp).
void SetMinimized(HWND handle, Window& window, bool minimized) {
    // Child windows are not minimized here, and a window already in the wanted state gets no
    // second WM_SIZE.
    if ((window.style & WS_CHILD) || ((window.style & WS_MINIMIZE) != 0) == minimized) {
        return;
    }
    if (minimized) {
        window.style |= WS_MINIMIZE;
    } else {
        window.style &= ~WS_MINIMIZE;
        InvalidateAll(window, true);
    }
    Platform::NoteWindowChanged();
    // The size is reported as 0 when minimized, while the stored client rectangle keeps its values
    // and is reported again on restore.
    Call(
        handle, WM_SIZE, minimized ? SIZE_MINIMIZED : SIZE_RESTORED,
        minimized ? 0 : MAKELPARAM(window.client.right - window.client.left, window.client.bottom - window.client.top));
}
}  // namespace

BOOL ShowWindow(HWND handle, int command) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    const bool wasVisible = (window->style & WS_VISIBLE) != 0;
    // The minimized state is settled before visibility, so a hidden window shown with SW_MINIMIZE
    // appears already minimized. A window that was visible returns at the check below.
    if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED || command == SW_RESTORE) {
        SetMinimized(handle, *window, command != SW_RESTORE);
    }
    const bool show = command != SW_HIDE;
    // Commands other than SW_HIDE count as showing. The return value is the visibility before the
    // call, not success.
    if (show == wasVisible) {
        return wasVisible;
    }
    Call(handle, WM_SHOWWINDOW, show, 0);
    const bool activate = show && !(window->style & WS_CHILD) && command != SW_SHOWNA && command != SW_SHOWNOACTIVATE;
    SetWindowPos(handle, nullptr, 0, 0, 0, 0,
                 (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW) | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER |
                     (activate ? 0 : SWP_NOACTIVATE));
    // Activation follows SetWindowPos, so the window is already marked visible when its activation
    // and focus messages arrive.
    if (activate) {
        SetActiveWindow(handle);
    }
    return wasVisible;
}

BOOL IsIconic(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    Lock hold(Windows().lock);
    return window && (window->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL IsZoomed(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    Lock hold(Windows().lock);
    return window && (window->style & WS_MAXIMIZE) ? TRUE : FALSE;
}

// The parents count too: a child with WS_VISIBLE inside a hidden parent is reported as not
// visible.
BOOL IsWindowVisible(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    Lock hold(Windows().lock);
    return window && Visible(*window);
}

BOOL EnableWindow(HWND handle, BOOL enable) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    const bool wasDisabled = (window->style & WS_DISABLED) != 0;
    // The two sides are equal when nothing would change: for an enabled window asked to be enabled
    // both are false. No WM_ENABLE is sent then.
    if (wasDisabled == !enable) {
        return wasDisabled;
    }
    if (enable) {
        window->style &= ~WS_DISABLED;
    } else {
        window->style |= WS_DISABLED;
        // A disabled window must not keep the keyboard, nor may a child inside it, so the calling
        // thread's focus is dropped before WM_ENABLE is sent.
        if (Input().focus == handle || IsChild(handle, Input().focus)) {
            SetFocus(nullptr);
        }
    }
    Call(handle, WM_ENABLE, enable, 0);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND handle) {
    std::shared_ptr<Window> window = Find(handle);
    return window && !(window->style & WS_DISABLED);
}

namespace {
// Window lock held. The deepest visible child of the window under a point in its parent's
// client coordinates, or null.
HWND Hit(const std::vector<HWND>& windows, POINT point) {
    // The list is front first, so the first window that passes the tests hides those behind it.
    for (HWND handle : windows) {
        std::shared_ptr<Window> window = Find(handle);
        if (!window || !(window->style & WS_VISIBLE) || !PtInRect(&window->rect, point)) {
            continue;
        }
        // Each level takes off the window's corner and then the client offset. The point 120,80 in
        // a window at 100,50 is 20,30 locally; with a client offset of 4,23 the children are
        // searched at 16,7.
        const POINT local{point.x - window->rect.left, point.y - window->rect.top};
        // A point cut away by the region falls through to the windows behind.
        if (window->hasRegion && !window->region.Contains(local.x, local.y)) {
            continue;
        }
        // A disabled window takes the hit itself: its children are not searched, and the windows
        // behind it are not reached.
        if (window->style & WS_DISABLED) {
            return handle;
        }
        const POINT inClient{local.x - window->client.left, local.y - window->client.top};
        const HWND child = Hit(window->children, inClient);
        return child ? child : handle;
    }
    return nullptr;
}
}  // namespace

HWND WindowFromPoint(POINT point) {
    Manager& m = Windows();
    Lock hold(m.lock);
    return Hit(m.topLevel, point);
}

int SetWindowRgn(HWND handle, HRGN region, BOOL redraw) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    const Region* shape = region ? Platform::RegionOf(region) : nullptr;
    // A region handle that names no region fails before anything has changed, and the handle is
    // then not deleted.
    if (!window || (region && !shape)) {
        return 0;
    }
    {
        Lock hold(Windows().lock);
        window->hasRegion = shape != nullptr;
        // The shape is copied into the window, which is why the handle can be deleted afterwards.
        window->region = shape ? *shape : Region();
    }
    if (region) {
        (void)DeleteObject(region);  // the window owns the region now
    }
    Platform::NoteWindowChanged();
    if (redraw) {
        InvalidateAll(*window, true);
        if (std::shared_ptr<Window> parent = Find(window->parent)) {
            InvalidateAll(*parent, true);
        }
    }
    return 1;
}

int GetWindowRgn(HWND handle, HRGN region) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    const Region* target = Platform::RegionOf(region);
    if (!window || !target || !window->hasRegion) {
        return ERROR;
    }
    // CombineRgn works on handles, so the stored region gets a temporary one. RGN_COPY replaces
    // what the caller's region held and yields the kind to return.
    HRGN copy = Platform::MakeRegion(window->region);
    const int kind = CombineRgn(region, copy, nullptr, RGN_COPY);
    (void)DeleteObject(copy);  // a temporary of ours
    return kind;
}
