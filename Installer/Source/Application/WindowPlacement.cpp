#include "Application/WindowPlacement.h"

#include "Platform/Window/SystemParameters.h"
#include "Platform/Window/Window.h"

void CenterWindowOn(HWND window, HWND reference) {
    RECT area = {};
    if (!reference || IsIconic(reference) || !GetWindowRect(reference, &area))
        (void)SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);  // always fills the area
    RECT own = {};
    if (!GetWindowRect(window, &own))
        return;
    const int width = own.right - own.left;
    const int height = own.bottom - own.top;
    // Signed halves, rounding towards zero: a larger window starts left of and above the area.
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;
    (void)SetWindowPos(window, HWND_TOP, x, y, 0, 0, SWP_NOSIZE);  // a window that is gone stays gone
}

void CenterWindowOnWorkArea(HWND window) {
    CenterWindowOn(window, nullptr);
}
