/*
 * Stores one record of colour key, constant alpha and flags per window, in a map behind a mutex,
 * and turns a handed-over picture into the window's pixels and shape. UpdateLayeredWindow places
 * and sizes the window first, then copies the source, then writes the surface and cuts the region
 * from the same copy. SetLayeredWindowAttributes replaces just the record. Either call overwrites
 * the whole record, so the last one wins, and both end by reporting the change.
 */
#include "Platform/Window/LayeredWindow.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Platform/Display/Display.h"
#include "Platform/Core/LastError.h"
#include "Platform/Gdi/Surface.h"

namespace {

// The defaults describe a fully opaque window. Flags are kept as the last caller gave them, ULW_
// or LWA_; the two sets use the same values for colour key and alpha.
struct Layered {
    COLORREF key = 0;
    BYTE alpha = 255;
    DWORD flags = 0;
};

struct LayeredState {
    std::mutex lock;
    std::map<HWND, Layered> windows;
};

LayeredState& State() {
    static LayeredState state;
    return state;
}

// IsWindow comes first, so the style is read only from a live handle.
bool IsLayered(HWND window) {
    return IsWindow(window) && (DWORD(GetWindowLongPtrW(window, GWL_EXSTYLE)) & WS_EX_LAYERED);
}

// Takes the mutex itself, and std::mutex is not recursive: a caller must not hold it already.
void Remember(HWND window, const Layered& layered) {
    LayeredState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.windows[window] = layered;
}

// What of the picture shows: every pixel but the fully transparent ones (with per-pixel alpha)
// and those of the colour key.
Platform::Region VisiblePart(const Platform::Surface& picture, bool perPixelAlpha, bool keyed, COLORREF key) {
    Platform::Region visible;
    // The key is compared with the low 24 bits of a pixel, so its alpha byte never prevents a
    // match.
    const uint32_t keyPixel = Platform::PixelOf(key);
    for (int32_t y = 0; y < picture.height; ++y) {
        for (int32_t x = 0; x < picture.width;) {
            auto shows = [&](int32_t at) {
                const uint32_t pixel = picture.At(at, y);
                return !(perPixelAlpha && (pixel >> 24) == 0) && !(keyed && (pixel & 0xFFFFFFu) == keyPixel);
            };
            if (!shows(x)) {
                ++x;
                continue;
            }
            // Neighbouring visible pixels become one rectangle with an exclusive right edge. In a
            // row of six with pixels 0 and 3 hidden, the runs are 1 to 3 and 4 to 6.
            int32_t end = x + 1;
            while (end < picture.width && shows(end))
                ++end;
            visible = Platform::Region::Combine(visible, Platform::Region::FromRect(x, y, end, y + 1),
                                                Platform::RegionOp::Or);
            x = end;
        }
    }
    return visible;
}

}  // namespace

BOOL UpdateLayeredWindow(HWND window, HDC, POINT* destination, SIZE* size, HDC source, POINT* sourcePoint,
                         COLORREF colourKey, BLENDFUNCTION* blend, DWORD flags) {
    Platform::DrawTarget from;
    if (!IsLayered(window) || !source || !Platform::ResolveDC(source, &from)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RECT rect;
    (void)GetWindowRect(window, &rect);
    // A null size or destination keeps the window's present one.
    const int width = size ? size->cx : rect.right - rect.left;
    const int height = size ? size->cy : rect.bottom - rect.top;
    const int x = destination ? destination->x : rect.left;
    const int y = destination ? destination->y : rect.top;
    (void)SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    const POINT at = sourcePoint ? *sourcePoint : POINT{0, 0};
    Platform::Surface picture;
    picture.Allocate(width, height);
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t column = 0; column < width; ++column) {
            const int32_t sx = from.originX + at.x + column;
            const int32_t sy = from.originY + at.y + row;
            // Source points outside the surface are skipped and leave the picture's pixel as
            // Allocate made it. With origin 10 and source point 5, column 2 reads x = 17.
            if (sx >= 0 && sy >= 0 && sx < from.surface->width && sy < from.surface->height)
                picture.At(column, row) = from.surface->At(sx, sy);
        }
    }
    // Pixel alpha counts only when the flags and the blend both ask for it; ULW_OPAQUE overrules
    // them.
    const bool perPixelAlpha =
        (flags & ULW_ALPHA) && blend && (blend->AlphaFormat & AC_SRC_ALPHA) && !(flags & ULW_OPAQUE);
    const bool keyed = (flags & ULW_COLORKEY) != 0;
    Layered layered;
    layered.key = colourKey;
    layered.alpha = (flags & ULW_ALPHA) && blend ? blend->SourceConstantAlpha : 255;
    layered.flags = flags;
    Remember(window, layered);
    Platform::WindowTarget target;
    if (Platform::FindWindowTarget(window, false, &target)) {
        // The surface may differ in size from the picture, so the copy stops at the smaller of the
        // two.
        for (int32_t row = 0; row < std::min(height, target.surface->height); ++row)
            for (int32_t column = 0; column < std::min(width, target.surface->width); ++column)
                target.surface->At(column, row) = picture.At(column, row);
    }
    const Platform::Region visible = VisiblePart(picture, perPixelAlpha, keyed, colourKey);
    // A picture with nothing hidden removes the region instead of setting a full rectangle.
    const bool whole = visible == Platform::Region::FromRect(0, 0, width, height);
    (void)SetWindowRgn(window, whole ? nullptr : Platform::MakeRegion(visible), TRUE);
    Platform::NoteWindowChanged();
    return TRUE;
}

BOOL SetLayeredWindowAttributes(HWND window, COLORREF colourKey, BYTE alpha, DWORD flags) {
    if (!IsLayered(window)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Layered layered;
    layered.key = colourKey;
    // Without LWA_ALPHA the alpha argument is ignored and 255 is stored.
    layered.alpha = (flags & LWA_ALPHA) ? alpha : 255;
    layered.flags = flags;
    Remember(window, layered);
    Platform::NoteWindowChanged();
    return TRUE;
}

BOOL GetLayeredWindowAttributes(HWND window, COLORREF* colourKey, BYTE* alpha, DWORD* flags) {
    LayeredState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const auto found = state.windows.find(window);
    // A layered window that has had neither setter called has no record, and the call fails. Each
    // output pointer may be null.
    if (!IsLayered(window) || found == state.windows.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (colourKey)
        *colourKey = found->second.key;
    if (alpha)
        *alpha = found->second.alpha;
    if (flags)
        *flags = found->second.flags;
    return TRUE;
}

BYTE Platform::LayeredWindowAlpha(HWND window) {
    // A window that has dropped WS_EX_LAYERED reads as opaque even while a record for it is
    // stored.
    if (!IsLayered(window))
        return 255;
    LayeredState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const auto found = state.windows.find(window);
    return found == state.windows.end() ? 255 : found->second.alpha;
}
