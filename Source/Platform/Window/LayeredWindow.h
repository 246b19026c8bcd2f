#pragma once
// Layered windows: a WS_EX_LAYERED window whose picture is handed over whole
// (UpdateLayeredWindow, with per-pixel alpha) or drawn as usual and shown with a constant alpha
// or a colour key (SetLayeredWindowAttributes). Pixels that are fully transparent or of the
// colour key leave the window's shape, so clicks and the X display pass through them; the
// constant alpha reaches the X display as the window's opacity, which a compositing display
// applies. "user32.dll" exports the three calls by name (Library.cpp).
#include "Platform/Window/Window.h"

#define ULW_COLORKEY 0x00000001u
#define ULW_ALPHA 0x00000002u
#define ULW_OPAQUE 0x00000004u
#define LWA_COLORKEY 0x00000001u
#define LWA_ALPHA 0x00000002u

// The window's picture becomes size pixels of the source DC from the source point; the
// destination point and size move and size the window. False (ERROR_INVALID_PARAMETER) for a
// window without WS_EX_LAYERED, or without a source.
BOOL UpdateLayeredWindow(HWND window, HDC screen, POINT* destination, SIZE* size, HDC source, POINT* sourcePoint,
                         COLORREF colourKey, BLENDFUNCTION* blend, DWORD flags);
BOOL SetLayeredWindowAttributes(HWND window, COLORREF colourKey, BYTE alpha, DWORD flags);
BOOL GetLayeredWindowAttributes(HWND window, COLORREF* colourKey, BYTE* alpha, DWORD* flags);

namespace Platform {

// The constant alpha the window is shown with (255 for any window that has none).
BYTE LayeredWindowAlpha(HWND window);

}  // namespace Platform
