#pragma once
// The optional layered-window calls of "user32.dll", looked up once at run time: a system
// without them answers 0 and the launcher's windows stay opaque and rectangular.
#include "Platform/LayeredWindow.h"

namespace Launcher {

BOOL CallUpdateLayeredWindow(HWND window, HDC screen, POINT* destination, SIZE* size, HDC source, POINT* sourcePoint,
                             COLORREF colourKey, BLENDFUNCTION* blend, DWORD flags);
BOOL CallSetLayeredWindowAttributes(HWND window, COLORREF colourKey, BYTE alpha, DWORD flags);

}  // namespace Launcher
