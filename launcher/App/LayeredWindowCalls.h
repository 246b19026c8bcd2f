#pragma once
// The optional calls of "user32.dll", looked up at run time once, when the launcher's application
// object is made (it holds a LayeredWindowCalls), and let go when it is destroyed. A system
// without them, or a run without the lookup, answers 0: the launcher's windows stay opaque and
// rectangular and the display adapter goes unnamed.
#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Window/LayeredWindow.h"

namespace Launcher {

class LayeredWindowCalls {
public:
    // Looks the calls up and makes them the wrappers' for as long as it lives.
    LayeredWindowCalls();
    ~LayeredWindowCalls();
    LayeredWindowCalls(const LayeredWindowCalls&) = delete;
    LayeredWindowCalls& operator=(const LayeredWindowCalls&) = delete;

private:
    HMODULE m_user32;
};

BOOL CallUpdateLayeredWindow(HWND window, HDC screen, POINT* destination, SIZE* size, HDC source, POINT* sourcePoint,
                             COLORREF colourKey, BLENDFUNCTION* blend, DWORD flags);
BOOL CallSetLayeredWindowAttributes(HWND window, COLORREF colourKey, BYTE alpha, DWORD flags);
BOOL CallEnumDisplayDevices(LPCSTR device, DWORD number, DISPLAY_DEVICEA* displayDevice, DWORD flags);

}  // namespace Launcher
