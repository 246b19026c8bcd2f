// Painting: update regions and invalidation, WM_PAINT and BeginPaint, the device contexts of
// windows, what the GDI and the pictures draw into, and the system colours.
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Gdi/Surface.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowManager.h"

using Platform::Region;
using Platform::RegionOp;
using namespace Platform::WindowManager;

// Painting.

namespace {
// The area is in client coordinates. It is cut to the client rectangle before it joins the pending
// region, so the update region never reaches past the client area. In a 100 by 50 client,
// (90,40)-(120,80) adds only (90,40)-(100,50). A request to erase sticks: a later call with erase
// false does not take it back.
void AddUpdate(Window& window, const Region& area, bool erase) {
    Lock hold(Windows().lock);
    const Region client =
        Region::FromRect(0, 0, window.client.right - window.client.left, window.client.bottom - window.client.top);
    window.update = Region::Combine(window.update, Region::Combine(area, client, RegionOp::And), RegionOp::Or);
    window.erase = window.erase || erase;
}
}  // namespace

BOOL InvalidateRect(HWND handle, const RECT* rect, BOOL erase) {
    if (!handle) {
        Manager& m = Windows();
        // The list is copied under the lock, so the loop runs over a fixed snapshot whatever
        // happens to topLevel meanwhile.
        const std::vector<HWND> all = [&] {
            Lock hold(m.lock);
            return m.topLevel;
        }();
        for (HWND top : all) {
            InvalidateRect(top, nullptr, erase);
        }
        return TRUE;
    }
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    if (!rect) {
        Lock hold(Windows().lock);
        // The whole client area already covers whatever AddUpdate would add at this size, so it
        // replaces the pending region instead of joining it.
        window->update = Region::FromRect(0, 0, window->client.right - window->client.left,
                                          window->client.bottom - window->client.top);
        window->erase = window->erase || erase;
        return TRUE;
    }
    AddUpdate(*window, Region::FromRect(rect->left, rect->top, rect->right, rect->bottom), erase);
    return TRUE;
}

BOOL InvalidateRgn(HWND handle, HRGN region, BOOL erase) {
    if (!region) {
        return InvalidateRect(handle, nullptr, erase);
    }
    std::shared_ptr<Window> window = FindOrFail(handle);
    const Region* area = Platform::RegionOf(region);
    if (!window || !area) {
        return FALSE;
    }
    AddUpdate(*window, *area, erase);
    return TRUE;
}

BOOL ValidateRect(HWND handle, const RECT* rect) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    Lock hold(Windows().lock);
    // Without a rectangle nothing remains to paint, so the erase and frame requests go too. With
    // one, only that area is subtracted and both flags stay. An erase flag left with an empty
    // region does no harm, as BeginPaint sends no erase message for an empty area.
    if (!rect) {
        window->update = Region();
        window->erase = false;
        window->frame = false;
    } else {
        window->update = Region::Combine(
            window->update, Region::FromRect(rect->left, rect->top, rect->right, rect->bottom), RegionOp::Diff);
    }
    return TRUE;
}

BOOL UpdateWindow(HWND handle) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window) {
        return FALSE;
    }
    // A pending frame is reason enough to paint, even with an empty update region. A hidden window
    // keeps its update state for later.
    if ((!window->update.Empty() || window->frame) && Visible(*window)) {
        Call(handle, WM_PAINT, 0, 0);
    }
    // The paint handler above and those of the children may change the list, so the loop walks a
    // copy. A child destroyed meanwhile just fails its own lookup.
    const std::vector<HWND> children = window->children;
    for (HWND child : children) {
        UpdateWindow(child);
    }
    return TRUE;
}

// RDW_INVALIDATE marks and RDW_UPDATENOW paints, in that order when both are given, so the new
// marks are part of the painting. When both a region and a rectangle are passed, the region wins.
BOOL RedrawWindow(HWND handle, const RECT* rect, HRGN region, UINT flags) {
    if (flags & RDW_INVALIDATE) {
        const BOOL erase = (flags & RDW_ERASE) != 0;
        if (!(region ? InvalidateRgn(handle, region, erase) : InvalidateRect(handle, rect, erase))) {
            return FALSE;
        }
        if (flags & RDW_FRAME) {
            Find(handle)->frame = true;
        }
        if (flags & RDW_ALLCHILDREN) {
            std::shared_ptr<Window> window = Find(handle);
            const std::vector<HWND> children = window->children;
            for (HWND child : children) {
                // The rectangle and region are in this window's coordinates, so children are
                // marked whole instead. RDW_UPDATENOW is taken out because the UpdateWindow call
                // at the end walks down the tree itself, after everything is marked.
                RedrawWindow(child, nullptr, nullptr, flags & ~RDW_UPDATENOW);
            }
        }
    }
    if (flags & RDW_UPDATENOW) {
        return UpdateWindow(handle);
    }
    return TRUE;
}

HDC BeginPaint(HWND handle, PAINTSTRUCT* paint) {
    std::shared_ptr<Window> window = FindOrFail(handle);
    if (!window || !paint) {
        return nullptr;
    }
    Region area;
    bool erase = false;
    bool frame = false;
    {
        // The pending state is taken and cleared in one hold of the lock and before any message
        // goes out. An invalidation made by a handler below then lands in the fresh region and
        // causes another paint instead of being lost.
        Lock hold(Windows().lock);
        area = window->update;
        erase = window->erase;
        frame = window->frame;
        window->update = Region();
        window->erase = false;
        window->frame = false;
    }
    if (frame) {
        Call(handle, WM_NCPAINT, 1, 0);
    }
    // The update region is in client coordinates while the context is limited in window
    // coordinates. With the client area at (8,30), an area of (0,0)-(10,10) becomes
    // (8,30)-(18,40). The unshifted area still supplies rcPaint.
    Region inWindow = area;
    inWindow.Offset(window->client.left, window->client.top);
    HDC dc = Platform::MakeWindowDC(handle, true, &inWindow);
    *paint = PAINTSTRUCT{};
    paint->hdc = dc;
    area.Bounds(&paint->rcPaint.left, &paint->rcPaint.top, &paint->rcPaint.right, &paint->rcPaint.bottom);
    paint->fErase = TRUE;
    if (erase && !area.Empty()) {
        paint->fErase = Call(handle, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
    }
    return dc;
}

// Only the context is left to give up here, since BeginPaint has already cleared the update state.
BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
    if (!paint) {
        return FALSE;
    }
    return DeleteDC(paint->hdc);
}

HDC GetDC(HWND handle) {
    if (!handle) {
        static HWND screen = nullptr;  // GetDC(null): a DC on a window of the screen's size
        // The check runs on every call with a null handle, so the window is made on first use and
        // made again if it has been destroyed since.
        if (!IsWindow(screen)) {
            screen = CreateWindowExW(0, u"Static", nullptr, WS_POPUP, 0, 0, Metric(SM_CXSCREEN), Metric(SM_CYSCREEN),
                                     nullptr, nullptr, nullptr, nullptr);
        }
        handle = screen;
    }
    if (!FindOrFail(handle)) {
        return nullptr;
    }
    return Platform::MakeWindowDC(handle, true, nullptr);
}

HDC GetWindowDC(HWND handle) {
    if (!FindOrFail(handle)) {
        return nullptr;
    }
    return Platform::MakeWindowDC(handle, false, nullptr);
}

int ReleaseDC(HWND, HDC dc) {
    return DeleteDC(dc) ? 1 : 0;
}

// The visible region is given in window coordinates in both cases; only the origin tells client
// drawing from whole-window drawing. Children are not cut out of it. The surface is handed out as
// a pointer, not a copy.
bool Platform::FindWindowTarget(HWND handle, bool client, WindowTarget* target) {
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return false;
    }
    Lock hold(Windows().lock);
    target->surface = &SurfaceOf(*window);
    Region visible = Region::FromRect(0, 0, window->surface.width, window->surface.height);
    if (client) {
        target->originX = window->client.left;
        target->originY = window->client.top;
        visible = Region::Combine(
            visible,
            Region::FromRect(window->client.left, window->client.top, window->client.right, window->client.bottom),
            RegionOp::And);
    } else {
        target->originX = 0;
        target->originY = 0;
    }
    // The window's own region is in window coordinates too, so it is applied unshifted, for client
    // drawing as well.
    if (window->hasRegion) {
        visible = Region::Combine(visible, window->region, RegionOp::And);
    }
    target->visible = std::move(visible);
    return true;
}

// RGB puts red in the lowest byte, so COLOR_HIGHLIGHT, RGB(0, 120, 215), comes back as 0x00D77800.
// An unknown index gives 0, which callers cannot tell from black.
DWORD GetSysColor(int index) {
    switch (index) {
    case COLOR_SCROLLBAR:
        return RGB(200, 200, 200);
    case COLOR_BACKGROUND:
        return RGB(0, 0, 0);
    case COLOR_ACTIVECAPTION:
        return RGB(153, 180, 209);
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME:
        return RGB(100, 100, 100);
    case COLOR_WINDOWTEXT:
    case COLOR_CAPTIONTEXT:
    case COLOR_BTNTEXT:
        return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
        return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT:
        return RGB(255, 255, 255);
    case COLOR_BTNFACE:
        return RGB(240, 240, 240);
    case COLOR_BTNSHADOW:
        return RGB(160, 160, 160);
    case COLOR_GRAYTEXT:
        return RGB(109, 109, 109);
    case COLOR_BTNHIGHLIGHT:
        return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW:
        return RGB(105, 105, 105);
    case COLOR_3DLIGHT:
        return RGB(227, 227, 227);
    default:
        return 0;
    }
}

// Each index gets one brush, made on first request and shared by later callers. They must not
// delete it, because the map would go on returning the dead handle. The map itself is never freed,
// so it outlasts the destruction of static objects.
HBRUSH GetSysColorBrush(int index) {
    static std::map<int, HBRUSH>* brushes = new std::map<int, HBRUSH>;
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    HBRUSH& brush = (*brushes)[index];
    // A new map entry starts as null, and a failed creation leaves it null, so the next call tries
    // again.
    if (!brush) {
        brush = CreateSolidBrush(GetSysColor(index));
    }
    return brush;
}

namespace Platform {
// Picture.cpp: the window's own picture and what of it shows, with its children in z-order.
bool WindowPictureParts(HWND handle, const Surface** surface, bool* hasRegion, const Region** region,
                        std::vector<std::pair<HWND, POINT>>* children) {
    // The surface and region pointers lead into the window's own data and this reference ends on
    // return, so the caller must use them while the window still exists.
    std::shared_ptr<Window> window = Find(handle);
    if (!window) {
        return false;
    }
    {
        Lock hold(Windows().lock);
        *surface = &SurfaceOf(*window);
    }
    *hasRegion = window->hasRegion;
    *region = &window->region;
    children->clear();
    for (auto it = window->children.rbegin(); it != window->children.rend(); ++it) {  // back to front
        std::shared_ptr<Window> child = Find(*it);
        if (child && (child->style & WS_VISIBLE)) {
            // A child's rectangle is relative to the parent's client area, and the sum is its
            // place in the parent's picture. With the client area at (8,30), a child at (10,20) is
            // placed at (18,50).
            children->emplace_back(*it,
                                   POINT{window->client.left + child->rect.left, window->client.top + child->rect.top});
        }
    }
    return true;
}
}  // namespace Platform
